// The application logger: levels 0..9, enabled through BOX_LOG_LEVELS
// ("4,5,8" or "all"; default "4,5"), messages to standard error as
// "<level> text", one per line.
//
// A value that is set but is neither "all" nor a comma list of levels 0..9
// (blanks around a level allowed) is ignored as a whole: the default stays,
// so a typing error never switches the error messages off, and the program
// says so once on standard error.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "logger.h"
#include "platform.h"

extern "C" {
struct log_level_entry __logLevels[LOG_LEVEL_COUNT] = {
    {0, "0"}, {0, "1"}, {0, "2"}, {0, "3"}, {1, "4"},
    {1, "5"}, {0, "6"}, {0, "7"}, {0, "8"}, {0, "9"},
};
}

namespace {

void setDefaultLevels()
{
    for (auto &entry : __logLevels)
        entry.enable = 0;
    __logLevels[4].enable = 1;
    __logLevels[5].enable = 1;
}

// The levels a comma list names, into wanted; false when an item is not a
// level 0..9.
bool parseLevelList(const char *text, int wanted[LOG_LEVEL_COUNT])
{
    const char *p = text;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (*p < '0' || *p > '9')
            return false;
        int level = *p++ - '0';
        while (*p == ' ' || *p == '\t')
            ++p;
        if (*p != ',' && *p != '\0')
            return false; // two digits, or something else after the level
        wanted[level] = 1;
        if (*p == '\0')
            return true;
        ++p;
    }
}

} // namespace

int platform::loadLogLevels(const char *env)
{
    setDefaultLevels();
    if (env == nullptr)
        return 0;
    if (strcmp(env, "all") == 0) {
        for (auto &entry : __logLevels)
            entry.enable = 1;
        return 0;
    }
    int wanted[LOG_LEVEL_COUNT] = {};
    if (!parseLevelList(env, wanted)) {
        fprintf(stderr,
                "BOX_LOG_LEVELS=\"%.64s\" ignored: not \"all\" nor a comma list of levels 0-9; "
                "levels 4,5 are logged\n",
                env);
        return -1;
    }
    for (int level = 0; level < LOG_LEVEL_COUNT; ++level)
        __logLevels[level].enable = wanted[level];
    return 0;
}

namespace {

__attribute__((constructor)) void loadLogLevelsFromEnvironment()
{
    platform::loadLogLevels(getenv("BOX_LOG_LEVELS")); // once per process
}

} // namespace

extern "C" int __printLog(int level, const char *format, ...)
{
    if (level < 0 || level >= LOG_LEVEL_COUNT || format == nullptr) {
        errno = EINVAL;
        return -1;
    }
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
