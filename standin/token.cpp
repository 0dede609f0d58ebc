/*
 * Implements a reference-counted JSON document behind plain C calls, with dotted paths such as
 * "a.b.c" to reach its values. Text comes in through the parse call, which accepts nothing but a
 * JSON object; each getter walks the path and gives the caller's fallback when the value is
 * missing or of another type. Strings handed out are copies kept in the token, so they last until
 * the final reference is put back. The setter splits the path itself, as it has to create the
 * steps that walk would report missing.
 */
#include "token.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>

using nlohmann::json;

namespace platform {

json_token *makeToken(json doc)
{
    try {
        json_token *t = new json_token;
        t->doc = std::move(doc);
        return t;
    } catch (...) {
        return nullptr;
    }
}

bool splitPath(const char *path, std::vector<std::string> &names)
{
    names.clear();
    if (path == nullptr || path[0] == '\0')
        return false;
    std::string current;
    for (const char *p = path;; ++p) {
        // The end of the text closes a name just as a dot does, so "a.", ".a" and "a..b" all meet
        // an empty name and are refused.
        if (*p == '.' || *p == '\0') {
            if (current.empty())
                return false;
            names.push_back(current);
            current.clear();
            if (*p == '\0')
                break;
        } else {
            current += *p;
        }
    }
    return true;
}

const json *walk(const json &doc, const char *path)
{
    std::vector<std::string> names;
    if (!splitPath(path, names))
        return nullptr;
    const json *node = &doc;
    for (const std::string &name : names) {
        if (node->is_array() && name.find_first_not_of("0123456789") == std::string::npos) {
            // With at most 9 digits the largest index tried is 999999999, so std::stoul cannot
            // overflow. The name is not empty either: splitPath refuses that.
            if (name.size() > 9 || std::stoul(name) >= node->size())
                return nullptr;
            node = &(*node)[std::stoul(name)];
            continue;
        }
        if (!node->is_object())
            return nullptr;
        auto it = node->find(name);
        if (it == node->end())
            return nullptr;
        node = &*it;
    }
    return node;
}

} // namespace platform

extern "C" json_token *json_token_parse(const char *text)
{
    if (text == nullptr)
        return nullptr;
    try {
        json doc = json::parse(text, nullptr, false);
        if (!doc.is_object())
            return nullptr;
        return platform::makeToken(std::move(doc));
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
}

extern "C" long long json_token_object_walk_get_integer(json_token *token, const char *path, long long fallback)
{
    if (token == nullptr)
        return fallback;
    try {
        const json *v = platform::walk(token->doc, path);
        // True for signed and unsigned values alike, but 1.0 is a float and gives the fallback.
        if (v == nullptr || !v->is_number_integer())
            return fallback;
        // An unsigned integer above the result's range is none it can give.
        if (v->is_number_unsigned() && v->get<unsigned long long>() > (unsigned long long)LLONG_MAX)
            return fallback;
        return v->get<long long>();
    } catch (...) {
        return fallback;
    }
}

extern "C" int json_token_object_walk_get_boolean(json_token *token, const char *path, int fallback)
{
    if (token == nullptr)
        return fallback;
    const json *v = platform::walk(token->doc, path);
    if (v == nullptr || !v->is_boolean())
        return fallback;
    return v->get<bool>() ? 1 : 0;
}

extern "C" const char *json_token_object_walk_get_string(json_token *token, const char *path,
                                                         const char *fallback)
{
    if (token == nullptr)
        return fallback;
    try {
        const json *v = platform::walk(token->doc, path);
        if (v == nullptr || !v->is_string())
            return fallback;
        // A list does not move its elements, so pointers given out earlier stay good when another
        // text is added.
        token->given.push_back(v->get<std::string>());
        return token->given.back().c_str();
    } catch (...) {
        return fallback;
    }
}

extern "C" int json_token_object_walk_set_string(json_token *token, const char *path, const char *text)
{
    if (token == nullptr || text == nullptr) {
        errno = EINVAL;
        return -1;
    }
    try {
        std::vector<std::string> names;
        if (!platform::splitPath(path, names)) {
            errno = EINVAL;
            return -1;
        }
        json *node = &token->doc;
        for (const std::string &name : names) {
            // Whatever stands in the way, a number or an array too, gives place to an object:
            // setting "a.b" to "x" in {"a":5} leaves {"a":{"b":"x"}}. A name just created by
            // operator[] is null and is turned into an object here as well.
            if (!node->is_object())
                *node = json::object();
            node = &(*node)[name];
        }
        *node = std::string(text);
        return 0;
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

extern "C" const char *json_token_to_string(json_token *token)
{
    if (token == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    try {
        // The setter does not check its bytes, so invalid UTF-8 is replaced here instead of making
        // dump throw.
        token->given.push_back(token->doc.dump(-1, ' ', false, json::error_handler_t::replace));
        return token->given.back().c_str();
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
}

extern "C" json_token *json_token_ref_get(json_token *token)
{
    if (token != nullptr)
        token->refs.fetch_add(1);
    return token;
}

extern "C" void json_token_ref_put(json_token *token)
{
    // fetch_sub gives the count before the subtraction, so 1 means this was the last reference.
    if (token != nullptr && token->refs.fetch_sub(1) == 1)
        delete token;
}
