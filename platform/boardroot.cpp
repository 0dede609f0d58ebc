/*
 * Turns absolute box paths, alone or inside a shell command, into paths under a root directory
 * taken from BOX_ROOT. The root is read on first use and kept in static variables guarded by a
 * mutex; after that only board_root_reload reads it again. The mapping calls empty the output
 * buffer before anything else can fail, and refuse to map while the root is invalid. With
 * BOX_BOARD_ROOT at 0 they copy their input instead, and board_make_dirs builds on board_path in
 * both cases.
 */
#include "boardroot.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <mutex>
#include <string>

#include "errors.h"

#ifndef BOX_BOARD_ROOT
#define BOX_BOARD_ROOT 1
#endif

#if BOX_BOARD_ROOT

namespace {

std::mutex rootMutex;
bool rootLoaded = false;
bool rootValid = true;
char rootText[PATH_MAX];

// Needs rootMutex held, as root and board_root_reload do, because it rewrites all the shared root
// variables.
void loadRoot()
{
    const char *env = getenv("BOX_ROOT");
    rootValid = true;
    rootText[0] = '\0';
    if (env != nullptr && env[0] != '\0') {
        size_t len = strlen(env);
        if (env[0] != '/' || len >= sizeof(rootText)) {
            fprintf(stderr, "BOX_ROOT must be an absolute directory path: %s\n", env);
            rootValid = false;
        } else {
            memcpy(rootText, env, len + 1);
            // Box paths bring their own leading slash: /srv/board/ is cut to /srv/board, so /tmp/x
            // maps to /srv/board/tmp/x.
            while (len > 1 && rootText[len - 1] == '/')
                rootText[--len] = '\0';
            if (len == 1) /* "/" is the real root */
                rootText[0] = '\0';
        }
    }
    rootLoaded = true;
}

const char *root(bool *valid)
{
    std::lock_guard<std::mutex> lock(rootMutex);
    if (!rootLoaded)
        loadRoot();
    *valid = rootValid;
    return rootText;
}

// True at the start of the text or right after one of the listed characters. In of=/tmp/x the
// first slash follows = and counts; the second follows a letter and does not.
bool startsShellWord(const char *command, size_t i)
{
    if (i == 0)
        return true;
    return strchr(" \t\n><|;&(=", command[i - 1]) != nullptr;
}

using platform::failWith;

// The null device is the machine's own, not a part of the board.
bool isDevNull(const char *word)
{
    // strchr also finds the terminating NUL, so /dev/null at the very end of a command matches,
    // while /dev/nullx does not.
    return strncmp(word, "/dev/null", 9) == 0 && strchr(" \t\n><|;&)", word[9]) != nullptr;
}

} // namespace

extern "C" const char *board_root(void)
{
    bool valid;
    const char *r = root(&valid);
    return r;
}

extern "C" void board_root_reload(void)
{
    std::lock_guard<std::mutex> lock(rootMutex);
    loadRoot();
}

extern "C" int board_path(const char *boxPath, char *out, size_t outSize)
{
    if (out == nullptr || outSize == 0)
        return failWith(EINVAL);
    out[0] = '\0';
    bool valid;
    const char *r = root(&valid);
    if (!valid || boxPath == nullptr || boxPath[0] != '/')
        return failWith(EINVAL);
    int n = snprintf(out, outSize, "%s%s", r, boxPath);
    // snprintf returns the full length it needed, so n equal to outSize already means a truncated
    // path.
    if (n < 0 || (size_t)n >= outSize) {
        out[0] = '\0';
        return failWith(ENAMETOOLONG);
    }
    return 0;
}

extern "C" int board_shell_command(const char *command, char *out, size_t outSize)
{
    if (out == nullptr || outSize == 0)
        return failWith(EINVAL);
    out[0] = '\0';
    bool valid;
    const char *r = root(&valid);
    if (!valid || command == nullptr)
        return failWith(EINVAL);

    // A single quote cannot stand inside single quotes, so each one closes the quoting, adds an
    // escaped quote and reopens it: /a'b becomes '/a'\''b'. An empty root leaves this empty and
    // the command unchanged.
    std::string quotedRoot;
    if (r[0] != '\0') {
        quotedRoot = "'";
        for (const char *p = r; *p; ++p) {
            if (*p == '\'')
                quotedRoot += "'\\''";
            else
                quotedRoot += *p;
        }
        quotedRoot += "'";
    }

    std::string result;
    char quote = 0;
    for (size_t i = 0; command[i] != '\0'; ++i) {
        char c = command[i];
        if (quote != 0) {
            if (c == quote)
                quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '\\' && command[i + 1] != '\0') {
            // The escaped character is copied unexamined, so an escaped quote here does not open a
            // quoted section.
            result += c;
            c = command[++i];
        } else if (c == '/' && startsShellWord(command, i) && !isDevNull(command + i)) {
            result += quotedRoot;
        }
        result += c;
    }
    if (result.size() >= outSize)
        return failWith(E2BIG);
    memcpy(out, result.c_str(), result.size() + 1);
    return 0;
}

#else // the box's own build: every path is the path itself

namespace {

using platform::failWith;

int copyText(const char *text, char *out, size_t outSize, int tooLong)
{
    size_t len = strlen(text);
    if (len >= outSize)
        return failWith(tooLong);
    memcpy(out, text, len + 1);
    return 0;
}

} // namespace

extern "C" const char *board_root(void)
{
    return "";
}

extern "C" void board_root_reload(void) {}

extern "C" int board_path(const char *boxPath, char *out, size_t outSize)
{
    if (out == nullptr || outSize == 0)
        return failWith(EINVAL);
    out[0] = '\0';
    if (boxPath == nullptr || boxPath[0] != '/')
        return failWith(EINVAL);
    return copyText(boxPath, out, outSize, ENAMETOOLONG);
}

extern "C" int board_shell_command(const char *command, char *out, size_t outSize)
{
    if (out == nullptr || outSize == 0)
        return failWith(EINVAL);
    out[0] = '\0';
    if (command == nullptr)
        return failWith(EINVAL);
    return copyText(command, out, outSize, E2BIG);
}

#endif

extern "C" int board_make_dirs(const char *boxDir)
{
    char path[PATH_MAX];
    if (board_path(boxDir, path, sizeof(path)) != 0)
        return -1;
    size_t len = strlen(path);
    // Starts at 1 to keep the leading slash and runs to the terminator so the last directory is
    // made too: /tmp/bus makes /tmp, then /tmp/bus.
    for (size_t i = 1; i <= len; ++i) {
        if (path[i] == '/' || path[i] == '\0') {
            char saved = path[i];
            path[i] = '\0';
            if (mkdir(path, 0755) != 0 && errno != EEXIST) {
                int error = errno;
                fprintf(stderr, "mkdir %s: %s\n", path, strerror(error));
                return failWith(error);
            }
            path[i] = saved;
        }
    }
    return 0;
}
