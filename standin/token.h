// Internal: the token record shared by the stores and the token calls.
#ifndef PLATFORM_TOKEN_H
#define PLATFORM_TOKEN_H

#include <atomic>
#include <list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform.h"

struct json_token {
    std::atomic<int> refs{1};
    nlohmann::json doc;
    // Texts handed out by walk_get_string and to_string: each stays valid
    // until the token is freed, whatever the caller does with the token.
    std::list<std::string> given;
};

namespace platform {

json_token *makeToken(nlohmann::json doc);
// Splits "a.b.c" into its names; false for an empty path or an empty name.
bool splitPath(const char *path, std::vector<std::string> &names);
// The value at the dotted path, or null when any step is missing.
const nlohmann::json *walk(const nlohmann::json &doc, const char *path);

} // namespace platform

#endif
