// System calls of resetButton's listener per 10 ms sample of an untouched
// button, counted by strace on the listener thread alone.
//   bench_button_syscalls [SECONDS]   (default 20)
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include "board.h"
#include "sim_gpio.h"

namespace {

// The thread of pid that is not its main thread (the listener); -1 if none.
pid_t listenerThread(pid_t pid)
{
    pid_t found = -1;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            pid_t tid = (pid_t)atoi(e->d_name);
            if (tid > 0 && tid != pid)
                found = tid;
        }
        closedir(d);
    }
    return found;
}

// "calls" column of a strace -c summary, per system call.
std::map<std::string, long> callsBySyscall(const std::string &summary)
{
    std::map<std::string, long> out;
    std::istringstream in(summary);
    std::string line;
    while (std::getline(in, line)) {
        double percent, seconds;
        long usecs, calls;
        char name[64];
        // "% time     seconds  usecs/call     calls    errors syscall"; the
        // errors column is empty for calls that never failed.
        if (sscanf(line.c_str(), "%lf %lf %ld %ld %*d %63s", &percent, &seconds, &usecs, &calls, name) == 5 ||
            sscanf(line.c_str(), "%lf %lf %ld %ld %63s", &percent, &seconds, &usecs, &calls, name) == 5) {
            if (strcmp(name, "total") != 0)
                out[name] = calls;
        }
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    int seconds = argc > 1 ? atoi(argv[1]) : 20;
    if (seconds < 1) {
        fprintf(stderr, "usage: %s [SECONDS]\n", argv[0]);
        return 2;
    }
    sim::Board board;
    if (sim::gpioCreateTree(board.root()) != 0)
        return 1;
    sim::Process button = board.start("resetButton", {"DEFAULT", "x"}, "resetButton");
    if (!sim::waitFor([&] { return sim::readFile(button.stdoutPath).find("#Reset") != std::string::npos; }, 10000)) {
        fprintf(stderr, "resetButton did not start sampling\n");
        return 1;
    }
    pid_t tid = listenerThread(button.pid);
    if (tid < 0) {
        fprintf(stderr, "no listener thread\n");
        return 1;
    }
    std::string summary = board.root() + "/strace.txt";
    pid_t tracer = fork();
    if (tracer == 0) {
        execlp("strace", "strace", "-c", "-q", "-o", summary.c_str(), "-p", std::to_string(tid).c_str(),
               (char *)nullptr);
        _exit(127);
    }
    sim::sleepMs(seconds * 1000);
    kill(tracer, SIGINT);
    int status = 0;
    waitpid(tracer, &status, 0);
    std::map<std::string, long> calls = callsBySyscall(sim::readFile(summary));
    long total = 0;
    for (const auto &c : calls)
        total += c.second;
    long samples = calls.count("openat") ? calls["openat"] : calls["open"];
    if (samples <= 0) {
        fprintf(stderr, "no sample counted:\n%s", sim::readFile(summary).c_str());
        return 1;
    }
    printf("measured over %d s on the listener thread (tid %d)\n", seconds, (int)tid);
    for (const auto &c : calls)
        printf("  %-16s %ld\n", c.first.c_str(), c.second);
    printf("samples per second: %.1f\n", (double)samples / seconds);
    printf("system calls per sample: %.2f\n", (double)total / samples);
    board.stop(button);
    board.wait(button, 5000);
    return 0;
}
