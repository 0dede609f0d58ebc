/*
 * The requests moduleFwUpdate sends to the modules' web servers with
 * /bin/curl: the argument lists, the command lines shown in the "[CURL]"
 * lines, the credentials curl reads on its standard input, and the setting
 * moduleWebPassword they come from.
 */
#ifndef MODULEFWUPDATE_CURLREQUEST_H
#define MODULEFWUPDATE_CURLREQUEST_H

#include <stddef.h>

#include "kvdmodules.h"

#define FW_CURL_PATH "/bin/curl"
#define FW_PASSWORD_PATH "/mnt/mtd/etc/moduleWebPassword"

enum curlRequestKind { CURL_UPLOAD = 0, CURL_REBOOT = 1 };

/* The limits every curl call runs under, so that a module that never
 * answers, or answers for ever, cannot hold the update:
 *  - the connection must be made within connectSeconds (curl's
 *    --connect-timeout);
 *  - a transfer is given up when, over stallSeconds, less than 1 byte per
 *    second moved either way (--speed-limit 1 --speed-time: curl measures
 *    the bytes sent and received together over its last 5 seconds);
 *  - the whole call ends after its own limit (--max-time): for an upload
 *    uploadBaseSeconds plus one second per uploadBytesPerSecond bytes of
 *    the image (a module that takes and writes its image at 16 KiB/s on
 *    average, far below what its flash does, still ends in time: a 3 MB
 *    image may take 4 minutes); for a reboot request rebootMaxSeconds.
 * Such a call ends with a non-zero status (28): a failed call.
 *
 * A reboot request has limits of its own: a module may reboot on the
 * request without answering it, and its answer is a few hundred bytes that
 * an answering module sends at once. A silent one ends about
 * rebootStallSeconds + 5 s after it was sent, one that trickles its answer
 * after rebootMaxSeconds, so with four such modules the controller's
 * reboot still comes within about two minutes of the last upload
 * (2 s + 4 x 30 s + 2 s; 70 s more after a failed upload). A module whose
 * 200-byte answer takes 20 s is not cut. */
struct curlLimits {
    int connectSeconds;
    int stallSeconds;
    int rebootStallSeconds;
    int uploadBaseSeconds;
    int uploadBytesPerSecond;
    int rebootMaxSeconds;
};
#define FW_CURL_CONNECT_SECONDS 10
#define FW_CURL_STALL_SECONDS 120
#define FW_CURL_STALL_BYTES_PER_SECOND 1
#define FW_CURL_REBOOT_STALL_SECONDS 8
#define FW_CURL_UPLOAD_BASE_SECONDS 60
#define FW_CURL_UPLOAD_BYTES_PER_SECOND 16384
#define FW_CURL_REBOOT_MAX_SECONDS 30

/* The daemon's limits: the FW_CURL_ values above. */
struct curlLimits curlDaemonLimits(void);

/* The whole-call limit of an upload of an image of imageBytes bytes under
 * the limits (seconds, at least uploadBaseSeconds + 1). */
long long curlUploadMaxSeconds(const struct curlLimits *limits, long long imageBytes);

/* What an upload's curl prints last (its --write-out): a line of its own,
 * "sent N bytes", N the bytes of the request body it sent. */
#define FW_CURL_SENT_FORMAT "\\nsent %{size_upload} bytes\\n"

/* The body bytes curl says it sent, from the end of its output (the last
 * "sent N bytes" line); -1 when the text holds no such line. */
long long curlSentBytes(const char *outputTail);

/* An argument list (argv[0] included, null-ended) whose texts live in
 * `store`; quoted[i] marks the words shown in single quotes. */
#define CURL_MAX_ARGS 32
struct curlArgs {
    char store[2048];
    char *argv[CURL_MAX_ARGS];
    unsigned char quoted[CURL_MAX_ARGS];
    int argc;
};

/* The argument list curl is started with for module 1..4, under the
 * limits. imagePath is the path curl opens for the upload, imageBytes its
 * size (for the upload's whole-call limit). The credentials
 * are not in it: they go to curl's standard input (see
 * curlCredentialsConfig). 0 on success, -1 when a text does not fit. */
int buildCurlArgs(enum curlRequestKind kind, int module, const char *curlPath, const char *imagePath,
                  long long imageBytes, const struct curlLimits *limits, struct curlArgs *out);

/* The command line shown in the "[CURL]" messages, with the password's
 * place shown as four asterisks. 0 on success, -1 when it does not fit. */
int formatCurlCommandLine(enum curlRequestKind kind, int module, long long imageBytes,
                          const struct curlLimits *limits, char *out, size_t outSize);

/* The curl configuration text that carries the credentials on curl's
 * standard input: user = "root:PASSWORD" with '\\' and '"' escaped.
 * 0 on success, -1 when it does not fit or the password holds a control
 * character. */
int curlCredentialsConfig(const char *password, char *out, size_t outSize);

/* Reads the setting moduleWebPassword (the first line of the file, without
 * its line end) into out. 0 on success, -1 when the file is missing,
 * unreadable, empty or longer than out holds. */
int readModuleWebPassword(char *out, size_t outSize);

#endif
