// Internal: the logger's level parsing, for tests.
#ifndef PLATFORM_LOGGER_H
#define PLATFORM_LOGGER_H

namespace platform {
// Sets __logLevels from a BOX_LOG_LEVELS text ("4,5,8", "all"); null gives
// the default "4,5".
void loadLogLevels(const char *text);
}

#endif
