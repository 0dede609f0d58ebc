// The stores' whole trees as JSON values, for tests and the simulated box
// (through the platform calls, as any program sees them).
#ifndef SIM_STORETREE_H
#define SIM_STORETREE_H

#include <nlohmann/json.hpp>

#include "platform.h"

namespace sim {

// The whole tree, or null when the store cannot be read.
inline nlohmann::json storeTree(json_token *token)
{
    if (token == nullptr)
        return nlohmann::json();
    nlohmann::json tree = nlohmann::json::parse(json_token_to_string(token), nullptr, false);
    json_token_ref_put(token);
    return tree.is_discarded() ? nlohmann::json() : tree;
}

inline nlohmann::json statusTree()
{
    return storeTree(user_status_query_to_json_token("{}"));
}

inline nlohmann::json configTree()
{
    return storeTree(user_config_query_to_json_token("{}"));
}

} // namespace sim

#endif
