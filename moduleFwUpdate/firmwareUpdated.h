/*
 * moduleFwUpdate: the firmware package walk and the module update driver.
 *
 * The walk reads a package child by child, checks every header against the
 * format and the box's factory "ProductID", and collects the data of the
 * module children into the module image file /tmp/LPC1830.BIN. The driver
 * reacts to "CURLUpdatePath", runs the walk, uploads the module image to the
 * four modules with /bin/curl, asks them to reboot and reboots the
 * controller.
 */
#ifndef MODULEFWUPDATE_FIRMWAREUPDATED_H
#define MODULEFWUPDATE_FIRMWAREUPDATED_H

#include <stddef.h>
#include <stdio.h>

#include "fwheader.h"
#include "platform.h"

/* A message to the application logger, formatted only when its level is
 * enabled. */
#define FW_LOG(level, ...)                                                     \
    do {                                                                       \
        if (__logLevels[(level)].enable)                                       \
            __printLog((level), __VA_ARGS__);                                  \
    } while (0)

#define FW_PACKAGE_PATH "/tmp/fw1830.bin"
#define FW_TMP_DIR "/tmp"
#define FW_MODULE_IMAGE_NAME "LPC1830.BIN"
#define FW_MODULE_IMAGE_PATH "/tmp/LPC1830.BIN"
#define FW_CURL_PATH "/bin/curl"
#define FW_PASSWORD_PATH "/mnt/mtd/etc/moduleWebPassword"
#define FW_MODULE_COUNT 4

/* One child in memory: its header as read and the buffer of its data (owned
 * by the record, null when none; dataMapSize is the size of its mapping when
 * it is a mapping of its own, 0 when it came from malloc). dataCheckSum is
 * the sum computed over the data when it was read. */
struct fwHeader {
    struct fwChildHeader h;
    unsigned char *data;
    size_t dataMapSize;
    unsigned short dataCheckSum;
};

/* Walk counters, set to 0 at the start of every walk. */
extern long long shiftSize;      /* package bytes consumed, headers included */
extern long totoalWiteSize;      /* data bytes saved */
extern long long totalFileSize;  /* the package's size */
extern int curlUpdateFailCount;  /* failed module uploads in this run */

/* ---- the package walk ---- */
int openFwFile(const char *path);
int readNextChildFw(int fd, struct fwHeader *pFwHeader);
int fwHeaderCheck(const struct fwHeader *pFwHeader);
int dofwSaveFile(struct fwHeader *pFwHeader, FILE *fd1830);
int doWriteFileToCurlPath(const char *path);

/* Removes whatever stands at the (mapped) path, then creates a new empty
 * file there exclusively without following links. A descriptor or -1. */
int createFreshFile(const char *mappedPath);

/* ---- the module update driver ---- */
void firmwareUpdateChanged(void *userData, const char *payload);
void curlFWUpdate(void);

/* Pure pieces of the driver, tested on their own. */
enum curlRequestKind { CURL_UPLOAD = 0, CURL_REBOOT = 1 };

/* The argument list curl is started with (argv[0] included, null-ended)
 * for module 1..4; texts live in `store`. imagePath is the path curl opens
 * for the upload. The credentials are not in it: they go to curl's standard
 * input (see curlCredentialsConfig). 0 on success, -1 when a text does not
 * fit. */
#define CURL_MAX_ARGS 24
struct curlArgs {
    char store[2048];
    char *argv[CURL_MAX_ARGS];
    int argc;
};
int buildCurlArgs(enum curlRequestKind kind, int module, const char *curlPath, const char *imagePath,
                  struct curlArgs *out);

/* The command line shown in the "[CURL]" messages, with the password's
 * place shown as four asterisks. 0 on success, -1 when it does not fit. */
int formatCurlCommandLine(enum curlRequestKind kind, int module, char *out, size_t outSize);

/* The curl configuration text that carries the credentials on curl's
 * standard input: user = "root:PASSWORD" with '\\' and '"' escaped.
 * 0 on success, -1 when it does not fit or the password holds a control
 * character. */
int curlCredentialsConfig(const char *password, char *out, size_t outSize);

/* Reads the setting moduleWebPassword (the first line of the file, without
 * its line end) into out. 0 on success, -1 when the file is missing,
 * unreadable or empty. */
int readModuleWebPassword(char *out, size_t outSize);

/* Sleeps whole seconds, resuming after signals. */
void sleepSeconds(int seconds);

/* Progress flag document filled with "true" or "false". */
int formatProgressDocument(int isOn, char *out, size_t outSize);

#endif
