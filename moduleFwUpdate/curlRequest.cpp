// The curl requests to the modules' web servers.
#include "curlRequest.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "boardroot.h"
#include "boxfile.h"
#include "packageWalk.h"

namespace {

const char kAccept[] = "Accept: text/html, application/xhtml+xml, image/jxr, */*";
const char kRebootQuery[] = "a=command&cmd=REBOOT&_=1505182672275";

// Appends one formatted word. The texts lie back to back in store and argv points into it, so a
// plain copy of a curlArgs would still point into the original. On failure argc and the words
// already listed stay as they were.
int addWord(struct curlArgs *a, int quoted, const char *format, ...) __attribute__((format(printf, 3, 4)));
int addWord(struct curlArgs *a, int quoted, const char *format, ...)
{
    // The last slot is kept for the null pointer that execv needs at the end, so 32 slots hold at
    // most 31 words.
    if (a->argc >= CURL_MAX_ARGS - 1)
        return -1;
    size_t used = 0;
    // The next text starts after the previous word's NUL: with "/bin/curl" alone in store, used is
    // 0 + 9 + 1 = 10.
    if (a->argc > 0)
        used = (size_t)(a->argv[a->argc - 1] - a->store) + strlen(a->argv[a->argc - 1]) + 1;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(a->store + used, sizeof(a->store) - used, format, ap);
    va_end(ap);
    // vsnprintf returns the full length wanted, without the NUL, so a result equal to the space
    // left already means the word was cut.
    if (n < 0 || (size_t)n >= sizeof(a->store) - used)
        return -1;
    a->argv[a->argc] = a->store + used;
    a->quoted[a->argc++] = (unsigned char)quoted;
    a->argv[a->argc] = nullptr;
    return 0;
}

// The words in order, the program first. forShow: the form printed in the
// "[CURL]" lines (credentials in the target, the password as asterisks);
// otherwise the form curl is started with (credentials on its standard
// input, "-K -").
int curlWordList(enum curlRequestKind kind, int module, const char *curlPath, const char *imagePath,
                 long long imageBytes, const struct curlLimits *limits, int forShow, struct curlArgs *a)
{
    a->argc = 0;
    a->argv[0] = nullptr;
    if (module < 1 || module > KVD_MODULE_COUNT || limits == nullptr || limits->connectSeconds <= 0 ||
        limits->stallSeconds <= 0 || limits->rebootStallSeconds <= 0 || limits->uploadBaseSeconds <= 0 ||
        limits->uploadBytesPerSecond <= 0 || limits->rebootMaxSeconds <= 0 || imageBytes < 0)
        return -1;
    char host[32];
    if (kvdModuleAddress(module, host, sizeof(host)) != 0)
        return -1;
    int bad = 0;
    bad |= addWord(a, 0, "%s", curlPath);
    bad |= addWord(a, 0, "-i");
    // An HTTP error status (a 401 for wrong credentials) means the module
    // did not take the image or the request: curl must report it.
    bad |= addWord(a, 0, "--fail");
    // Every call is bounded (see curlLimits).
    bad |= addWord(a, 0, "--connect-timeout");
    bad |= addWord(a, 0, "%d", limits->connectSeconds);
    bad |= addWord(a, 0, "--speed-limit");
    bad |= addWord(a, 0, "%d", FW_CURL_STALL_BYTES_PER_SECOND);
    bad |= addWord(a, 0, "--speed-time");
    bad |= addWord(a, 0, "%d", kind == CURL_UPLOAD ? limits->stallSeconds : limits->rebootStallSeconds);
    bad |= addWord(a, 0, "--max-time");
    bad |= addWord(a, 0, "%lld",
                   kind == CURL_UPLOAD ? curlUploadMaxSeconds(limits, imageBytes) : (long long)limits->rebootMaxSeconds);
    if (kind == CURL_UPLOAD) {
        // How much of the body went: a module that answers before it
        // takes the body (a final answer to "Expect: 100-continue") gets
        // none of it, and curl still ends with 0.
        bad |= addWord(a, 0, "-w");
        bad |= addWord(a, 1, "%s", FW_CURL_SENT_FORMAT);
    }
    bad |= addWord(a, 0, "-X");
    bad |= addWord(a, 0, "%s", kind == CURL_UPLOAD ? "POST" : "GET");
    if (kind == CURL_UPLOAD) {
        bad |= addWord(a, 0, "-F");
        bad |= addWord(a, 0, "name=@%s", imagePath);
        bad |= addWord(a, 0, "--header");
        bad |= addWord(a, 1, "%s", kAccept);
    }
    bad |= addWord(a, 0, "--header");
    bad |= addWord(a, 1, "Referer: http://%s/", host);
    if (kind == CURL_UPLOAD) {
        bad |= addWord(a, 0, "--header");
        bad |= addWord(a, 1, "Connection: Keep-Alive");
        bad |= addWord(a, 0, "--header");
        bad |= addWord(a, 1, "Cache-Control: no-cache");
    }
    if (!forShow) {
        bad |= addWord(a, 0, "-K");
        bad |= addWord(a, 0, "-");
    }
    const char *userInfo = forShow ? "root:****@" : "";
    if (kind == CURL_UPLOAD)
        bad |= addWord(a, 1, "http://%s%s/action.html", userInfo, host);
    else
        bad |= addWord(a, 1, "http://%s%s/aj.html?%s", userInfo, host, kRebootQuery);
    if (bad != 0) {
        a->argc = 0;
        a->argv[0] = nullptr;
        return -1;
    }
    return 0;
}

} // namespace

struct curlLimits curlDaemonLimits(void)
{
    struct curlLimits limits = {FW_CURL_CONNECT_SECONDS,     FW_CURL_STALL_SECONDS,
                                FW_CURL_REBOOT_STALL_SECONDS, FW_CURL_UPLOAD_BASE_SECONDS,
                                FW_CURL_UPLOAD_BYTES_PER_SECOND, FW_CURL_REBOOT_MAX_SECONDS};
    return limits;
}

long long curlUploadMaxSeconds(const struct curlLimits *limits, long long imageBytes)
{
    long long rate = limits->uploadBytesPerSecond > 0 ? limits->uploadBytesPerSecond : 1;
    return (long long)limits->uploadBaseSeconds + (imageBytes < 0 ? 0 : imageBytes) / rate + 1;
}

long long curlSentBytes(const char *outputTail)
{
    const char *line = nullptr;
    for (const char *p = strstr(outputTail, "sent "); p != nullptr; p = strstr(p + 1, "sent "))
        if (p == outputTail || p[-1] == '\n')
            line = p;
    long long sent = -1;
    char end[8];
    if (line == nullptr || sscanf(line, "sent %lld byte%7[s]", &sent, end) != 2 || sent < 0)
        return -1;
    return sent;
}

int buildCurlArgs(enum curlRequestKind kind, int module, const char *curlPath, const char *imagePath,
                  long long imageBytes, const struct curlLimits *limits, struct curlArgs *out)
{
    return curlWordList(kind, module, curlPath, imagePath, imageBytes, limits, 0, out);
}

int formatCurlCommandLine(enum curlRequestKind kind, int module, long long imageBytes,
                          const struct curlLimits *limits, char *out, size_t outSize)
{
    struct curlArgs words;
    if (outSize == 0)
        return -1;
    out[0] = '\0';
    if (curlWordList(kind, module, FW_CURL_PATH, FW_MODULE_IMAGE_PATH, imageBytes, limits, 1, &words) != 0)
        return -1;
    size_t used = 0;
    for (int i = 0; i < words.argc; i++) {
        const char *format = words.quoted[i] ? " '%s'" : " %s";
        int n = snprintf(out + used, outSize - used, i == 0 ? "%s" : format, words.argv[i]);
        if (n < 0 || (size_t)n >= outSize - used) {
            out[0] = '\0';
            return -1;
        }
        used += (size_t)n;
    }
    return 0;
}

// Builds the line in place, with a backslash before each quote or backslash: the password a"b
// becomes user = "root:a\"b" and a line end. A failure can leave part of the password in out
// without a NUL, so the caller has to wipe the buffer, as loadCredentials does.
int curlCredentialsConfig(const char *password, char *out, size_t outSize)
{
    const char head[] = "user = \"root:";
    size_t used = 0;
    if (outSize < sizeof(head))
        return -1;
    memcpy(out, head, sizeof(head) - 1);
    used = sizeof(head) - 1;
    for (const char *p = password; *p != '\0'; p++) {
        unsigned char c = (unsigned char)*p;
        // A line end inside the password would start a new line of curl's configuration, so
        // control characters are refused, not escaped.
        if (c < 0x20 || c == 0x7f)
            return -1;
        if (c == '\\' || c == '"') {
            if (used + 1 >= outSize)
                return -1;
            out[used++] = '\\';
        }
        if (used + 1 >= outSize)
            return -1;
        out[used++] = (char)c;
    }
    // Three bytes are still to come: the closing quote, the line end and the NUL.
    if (used + 3 > outSize)
        return -1;
    out[used++] = '"';
    out[used++] = '\n';
    out[used] = '\0';
    return 0;
}

int readModuleWebPassword(char *out, size_t outSize)
{
    char mapped[1024];
    if (outSize < 2)
        return -1;
    out[0] = '\0';
    if (board_path(FW_PASSWORD_PATH, mapped, sizeof(mapped)) != 0)
        return -1;
    ssize_t got = readFileText(mapped, out, outSize, 0);
    if (got <= 0) {
        memset(out, 0, outSize);
        return -1;
    }
    size_t n = (size_t)got;
    size_t len = strcspn(out, "\r\n");
    if (len == n && n == outSize - 1) {
        // No line end within the field: a longer line than any password.
        memset(out, 0, outSize);
        return -1;
    }
    memset(out + len, 0, n - len);
    return len > 0 ? 0 : -1;
}
