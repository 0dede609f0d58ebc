// The application logger: levels 0..9, enabled through BOX_LOG_LEVELS
// ("4,5,8" or "all"; default "4,5"), messages to standard error as
// "<level> text", one per line.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "logger.h"
#include "platform.h"

extern "C" {
// Indexed by level, so entry n must stay at position n. The initial flags match what loadLogLevels
// sets for null.
struct log_level_entry __logLevels[LOG_LEVEL_COUNT] = {
    {0, "0"}, {0, "1"}, {0, "2"}, {0, "3"}, {1, "4"},
    {1, "5"}, {0, "6"}, {0, "7"}, {0, "8"}, {0, "9"},
};
}

void platform::loadLogLevels(const char *env)
{
    for (auto &entry : __logLevels)
        entry.enable = 0;
    if (env == nullptr) {
        __logLevels[4].enable = 1;
        __logLevels[5].enable = 1;
        return;
    }
    if (strcmp(env, "all") == 0) {
        for (auto &entry : __logLevels)
            entry.enable = 1;
        return;
    }
    const char *p = env;
    // Each pass consumes a number or skips to the next comma, so the loop ends on malformed text
    // too. In "4,x,12,8" the x is skipped, 12 is out of range and ignored, and 4 and 8 are
    // enabled.
    while (*p != '\0') {
        char *end = nullptr;
        long level = strtol(p, &end, 10);
        if (end == p) { // not a number: skip to the next comma
            end = (char *)strchrnul(p, ',');
        } else if (level >= 0 && level < LOG_LEVEL_COUNT) {
            __logLevels[level].enable = 1;
        }
        p = *end == ',' ? end + 1 : end;
    }
}

namespace {

// Runs before main, so the flags already reflect the environment when main starts.
__attribute__((constructor)) void loadLogLevelsFromEnvironment()
{
    platform::loadLogLevels(getenv("BOX_LOG_LEVELS"));
}

} // namespace

// Does not look at the enable flags. Text beyond 2047 bytes is cut, and trailing line ends are
// stripped because the output adds its own.
extern "C" int __printLog(int level, const char *format, ...)
{
    if (level < 0 || level >= LOG_LEVEL_COUNT || format == nullptr)
        return -1;
    char message[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof(message), format, ap);
    va_end(ap);
    size_t len = strlen(message);
    while (len > 0 && (message[len - 1] == '\n' || message[len - 1] == '\r'))
        message[--len] = '\0';
    fprintf(stderr, "<%d> %s\n", level, message);
    return 0;
}
