// Internal: the stores' pure tree operations.
#ifndef PLATFORM_TREEMERGE_H
#define PLATFORM_TREEMERGE_H

#include <nlohmann/json.hpp>

namespace platform {

// Merges doc into tree: objects merge key by key; anything else replaces
// what stood at its key.
void merge(nlohmann::json &tree, const nlohmann::json &doc);

// The query document with each innermost empty object (or leaf) filled with
// what the tree holds at that place. A missing branch reads empty; a leaf
// the tree lacks is left out.
nlohmann::json project(const nlohmann::json &query, const nlohmann::json *tree);

} // namespace platform

#endif
