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
#define FW_MODULE_COUNT KVD_MODULE_COUNT

enum curlRequestKind { CURL_UPLOAD = 0, CURL_REBOOT = 1 };

/* The limits every curl call runs under, so that a module that never
 * answers cannot hold the update: the connection must be made within
 * connectSeconds (curl's --connect-timeout), and a transfer is given up
 * when, over stallSeconds, less than 1 byte per second moved either way
 * (--speed-limit 1 --speed-time: curl measures the bytes sent and
 * received together over its last 5 seconds). A slow transfer that moves
 * is never cut. Such a call ends with a non-zero status (28): a failed
 * call.
 *
 * A reboot request has a stall limit of its own, rebootStallSeconds: a
 * module may reboot on the request without answering it, and its answer
 * is a few hundred bytes that an answering module sends at once. Such a
 * request ends about rebootStallSeconds + 5 s after it was sent, so with
 * four such modules the controller's reboot still comes within a minute of
 * the last upload (2 s + 4 x 13 s + 2 s; 70 s more after a failed upload).
 * A module that answers slowly but keeps moving is not cut. */
struct curlLimits {
    int connectSeconds;
    int stallSeconds;
    int rebootStallSeconds;
};
#define FW_CURL_CONNECT_SECONDS 10
#define FW_CURL_STALL_SECONDS 120
#define FW_CURL_STALL_BYTES_PER_SECOND 1
#define FW_CURL_REBOOT_STALL_SECONDS 8

/* The daemon's limits: FW_CURL_CONNECT_SECONDS, FW_CURL_STALL_SECONDS and
 * FW_CURL_REBOOT_STALL_SECONDS. */
struct curlLimits curlDaemonLimits(void);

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
 * limits. imagePath is the path curl opens for the upload. The credentials
 * are not in it: they go to curl's standard input (see
 * curlCredentialsConfig). 0 on success, -1 when a text does not fit. */
int buildCurlArgs(enum curlRequestKind kind, int module, const char *curlPath, const char *imagePath,
                  const struct curlLimits *limits, struct curlArgs *out);

/* The command line shown in the "[CURL]" messages, with the password's
 * place shown as four asterisks. 0 on success, -1 when it does not fit. */
int formatCurlCommandLine(enum curlRequestKind kind, int module, const struct curlLimits *limits, char *out,
                          size_t outSize);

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
