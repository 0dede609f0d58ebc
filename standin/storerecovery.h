// Internal: what a store's writer, under the store's lock, clears away
// before it writes: the temporary files of writers that died before their
// rename, and (status store) a tree that cannot be read.
#ifndef PLATFORM_STORERECOVERY_H
#define PLATFORM_STORERECOVERY_H

#include "storefile.h"

namespace platform {

// Removes the temporary files "<tree>.tmp.<pid>" of writers that are gone
// (on flash they would pile up for ever). Called with the store's lock
// held, so no live writer is half-way.
void removeDeadTemporaries(const StoreInfo &s);

// Moves the unreadable tree file aside to "<file>.broken", saying so. 0, or
// -1 (errno error) after a message when it cannot be moved.
int setBrokenTreeAside(const StoreInfo &s, const char *file, const std::string &why, int error);

} // namespace platform

#endif
