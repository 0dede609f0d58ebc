// The stores' merge of an update and projection of a query.
#include "treemerge.h"

using nlohmann::json;

namespace platform {

void merge(json &tree, const json &doc)
{
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (it.value().is_object()) {
            json &child = tree[it.key()];
            if (!child.is_object())
                child = json::object();
            merge(child, it.value());
        } else {
            tree[it.key()] = it.value();
        }
    }
}

json project(const json &query, const json *tree)
{
    json result = json::object();
    for (auto it = query.begin(); it != query.end(); ++it) {
        const json *sub = nullptr;
        if (tree != nullptr && tree->is_object()) {
            auto found = tree->find(it.key());
            if (found != tree->end())
                sub = &*found;
        }
        if (it.value().is_object() && !it.value().empty())
            result[it.key()] = project(it.value(), sub);
        else if (sub != nullptr)
            result[it.key()] = *sub;
        else if (it.value().is_object())
            result[it.key()] = json::object(); // a missing branch reads empty
        // a missing leaf stays missing: the value the query names it with is
        // not the tree's
    }
    return result;
}

} // namespace platform
