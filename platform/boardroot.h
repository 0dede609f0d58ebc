/*
 * The board root: the one place that turns the box's absolute paths into
 * the paths used on this machine.
 *
 * BOX_ROOT unset or empty: every path is used as it is (the real box).
 * BOX_ROOT set to an absolute directory: every absolute path of the board
 * (/dev/ttyS10, /sys/class/gpio/..., /mnt/mtd/..., /tmp/..., /bin/curl and
 * the platform's own files) is taken under it.
 *
 * The box's own build (BOX_BOARD_ROOT=OFF) compiles the mapping out: BOX_ROOT
 * is not read, board_path and board_shell_command copy their text as it is.
 *
 * Texts that travel between programs (event payloads such as
 * "/tmp/fw1830.bin", store values, texts looked for in a process listing)
 * are always box paths, never mapped ones: a program maps a path only at
 * the moment it opens, creates or runs it.
 */
#ifndef PLATFORM_BOARDROOT_H
#define PLATFORM_BOARDROOT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The root in use: "" for the real box. Never null. An invalid BOX_ROOT
 * (not absolute) is reported once on standard error and the root is then
 * taken as invalid: every mapping fails. */
const char *board_root(void);

/* Maps an absolute box path into out. 0 on success; -1 when the path is not
 * absolute or the root is invalid (errno EINVAL), or the result does not fit
 * (ENAMETOOLONG); out then holds an empty string. */
int board_path(const char *boxPath, char *out, size_t outSize);

/* Maps a shell command text: every word outside quotes that starts with '/'
 * gets the root in front of it, the root quoted for the shell (a root with
 * spaces or quotes works). Words inside quotes, commands named without a
 * path and /dev/null are left alone. 0 on success, -1 when the root is invalid
 * (errno EINVAL) or the result does not fit (E2BIG). */
int board_shell_command(const char *command, char *out, size_t outSize);

/* Creates the box directory (and its parents) under the root. 0 on success;
 * -1 with errno set otherwise. */
int board_make_dirs(const char *boxDir);

/* Re-reads BOX_ROOT (tests change it within one process). */
void board_root_reload(void);

#ifdef __cplusplus
}
#endif

#endif
