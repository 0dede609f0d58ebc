// Internal: the event bus's guesses whether the processes behind its files
// still run.
#ifndef PLATFORM_BUSLIVENESS_H
#define PLATFORM_BUSLIVENESS_H

#include <stdint.h>

namespace platform {

// A process that may still be running: it exists (a zombie too) or it is
// not ours to signal. errno is kept.
bool processMayRun(int32_t pid);

// A "t." folder (named "t.<pid>.<...>") left in base by a process that died
// inside eventbus_open: its owner is gone and it is older than a few seconds.
bool staleBuildingDir(const char *base, const char *name);

} // namespace platform

#endif
