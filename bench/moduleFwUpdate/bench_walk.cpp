// The package walk benchmark driver (see run-bench.sh).
//
//   fwwalk_bench walk [--sample]
//     walks /tmp/fw1830.bin of the board root in BOX_ROOT once and prints
//     "seconds result anon_before_kib anon_peak_kib peak_rss_kib". With
//     --sample a second thread reads RssAnon (the process's anonymous
//     memory) every 100 us while the walk runs, for its peak; without it
//     the anonymous figures read 0.
//   fwwalk_bench time OUTFILE PROGRAM [ARGS...]
//     runs PROGRAM with its standard output into OUTFILE and prints
//     "wall_seconds cpu_seconds status" (CPU time: user + system of the
//     program, which a busy machine does not inflate the way it does the
//     wall time).
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "packageWalk.h"

namespace {

double monotonic()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

long rssAnonKib()
{
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof(line), f) != nullptr)
        if (sscanf(line, "RssAnon: %ld kB", &kib) == 1)
            break;
    fclose(f);
    return kib;
}

std::atomic<bool> gStop{false};
std::atomic<long> gPeak{0};

void *sampler(void *)
{
    while (!gStop) {
        long kib = rssAnonKib();
        if (kib > gPeak)
            gPeak = kib;
        struct timespec ts = {0, 100000};
        nanosleep(&ts, nullptr);
    }
    return nullptr;
}

int walk(bool sample)
{
    FILE *saved = stdout;
    stdout = fopen("/dev/null", "w");
    long before = sample ? rssAnonKib() : 0;
    pthread_t thread;
    if (sample) {
        gPeak = before;
        pthread_create(&thread, nullptr, sampler, nullptr);
        struct timespec ts = {0, 2000000}; // the sampler is running
        nanosleep(&ts, nullptr);
        before = gPeak;
    }
    double t0 = monotonic();
    int result = doWriteFileToCurlPath(FW_PACKAGE_PATH);
    double t1 = monotonic();
    if (sample) {
        gStop = true;
        pthread_join(thread, nullptr);
    }
    fclose(stdout);
    stdout = saved;
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    printf("%.6f %d %ld %ld %ld\n", t1 - t0, result, before, sample ? gPeak.load() : 0L, ru.ru_maxrss);
    return result == 1 ? 0 : 1;
}

int timeProgram(const char *outFile, char **argv)
{
    double t0 = monotonic();
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(outFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0)
            _exit(127);
        execvp(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (pid < 0 || wait4(pid, &status, 0, &ru) < 0)
        return 1;
    double wall = monotonic() - t0;
    double cpu = (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    printf("%.6f %.6f %d\n", wall, cpu, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "walk") == 0)
        return walk(argc > 2 && strcmp(argv[2], "--sample") == 0);
    if (argc >= 4 && strcmp(argv[1], "time") == 0)
        return timeProgram(argv[2], argv + 3);
    fprintf(stderr, "usage: fwwalk_bench walk [--sample] | time OUTFILE PROGRAM [ARGS...]\n");
    return 2;
}
