/*
 * A TCG plugin for qemu-arm (user mode) that counts the guest instructions
 * a program executes. Each translated block adds its instruction count to
 * one counter when it runs (an inline add: the count does not depend on
 * the machine's load; the threads of a threaded program share the counter
 * without atomics, so one that runs alongside another may lose a few).
 *
 *   qemu-arm -cpu arm926 -plugin libinsncount.so,out=FILE[,every=MS] PROGRAM
 *
 * FILE holds one line, "insns N ns T": N instructions counted by the host's
 * monotonic time T (nanoseconds). It is written when the program ends and,
 * with every=MS, also at a system call of the program when MS milliseconds
 * have passed since the last time (an idle daemon's wait is a system
 * call), so that a reader can take the count of a daemon that never ends.
 * The line has a fixed width and is rewritten in place: a reader sees the
 * previous line or the new one. Without out= the count goes to qemu's log
 * (standard error) when the program ends.
 */
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <qemu-plugin.h>

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

static uint64_t insns;
static int outFd = -1;
static int64_t everyNs = -1;
static int64_t lastNs;

static int64_t monotonicNs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static void report(int64_t now)
{
    char line[64];
    int n = snprintf(line, sizeof(line), "insns %20" PRIu64 " ns %20" PRId64 "\n", insns, now);
    if (outFd >= 0) {
        if (pwrite(outFd, line, (size_t)n, 0) != n)
            qemu_plugin_outs("insncount: cannot write the count\n");
    } else {
        qemu_plugin_outs(line);
    }
}

static void onTranslate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    (void)id;
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &insns, qemu_plugin_tb_n_insns(tb));
}

static void onSyscall(qemu_plugin_id_t id, unsigned int vcpu, int64_t num, uint64_t a1, uint64_t a2, uint64_t a3,
                      uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8)
{
    (void)id, (void)vcpu, (void)num, (void)a1, (void)a2, (void)a3, (void)a4, (void)a5, (void)a6, (void)a7, (void)a8;
    int64_t now = monotonicNs();
    if (now - lastNs >= everyNs) {
        lastNs = now;
        report(now);
    }
}

static void onExit(qemu_plugin_id_t id, void *data)
{
    (void)id, (void)data;
    report(monotonicNs());
    if (outFd >= 0)
        close(outFd);
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv)
{
    if (info->system_emulation) {
        fprintf(stderr, "insncount: for user mode only\n");
        return -1;
    }
    for (int i = 0; i < argc; i++) {
        if (strncmp(argv[i], "out=", 4) == 0) {
            outFd = open(argv[i] + 4, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (outFd < 0) {
                perror(argv[i] + 4);
                return -1;
            }
        } else if (strncmp(argv[i], "every=", 6) == 0) {
            everyNs = (int64_t)atoi(argv[i] + 6) * 1000000;
        } else {
            fprintf(stderr, "insncount: unknown argument %s (out=FILE, every=MS)\n", argv[i]);
            return -1;
        }
    }
    lastNs = monotonicNs();
    qemu_plugin_register_vcpu_tb_trans_cb(id, onTranslate);
    if (everyNs >= 0 && outFd >= 0)
        qemu_plugin_register_vcpu_syscall_cb(id, onSyscall);
    qemu_plugin_register_atexit_cb(id, onExit, NULL);
    return 0;
}
