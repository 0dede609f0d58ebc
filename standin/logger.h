// Internal: the logger's level parsing, for tests.
#ifndef PLATFORM_LOGGER_H
#define PLATFORM_LOGGER_H

namespace platform {
// Sets __logLevels from a BOX_LOG_LEVELS text ("4,5,8", "all"); null gives
// the default "4,5". 0 when the text was taken; -1 when it is not "all" nor a
// comma list of levels 0..9 (empty included): the default "4,5" is then set
// and one line on standard error says the text was ignored.
int loadLogLevels(const char *text);
}

#endif
