/*
 * Takes a snapshot of running processes from the text files under /proc. readProcess turns one
 * entry into a BoxProcess, with the parent and start time from stat, the name from cmdline, memory
 * and threads from status, and the open descriptors from fd. boxProcesses runs it over the numeric
 * entries, keeps the board's own and then fills in their child counts. Nothing is kept between
 * calls, and a process can end between two reads, so the values need not belong to one instant.
 */
#include "hostprocesses.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "board.h"

namespace sim {

namespace {

// The seconds since this machine's boot.
double uptime()
{
    double up = 0;
    std::string text = readFile("/proc/uptime");
    return sscanf(text.c_str(), "%lf", &up) == 1 ? up : 0;
}

// A directory that cannot be opened counts as 0, the same as an empty one.
int countEntries(const std::string &dir)
{
    int n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

long statusField(const std::string &status, const char *key)
{
    // The newline before the key ties the match to a line's start, so the caller puts one before
    // the text for the first line to match too.
    size_t at = status.find(std::string("\n") + key + ":");
    return at == std::string::npos ? 0 : atol(status.c_str() + at + strlen(key) + 2);
}

// The program's file name from its command line (under qemu-arm, the
// program it runs).
std::string programName(const std::string &cmdline)
{
    std::vector<std::string> argv;
    std::istringstream in(cmdline);
    std::string a;
    while (std::getline(in, a, '\0'))
        argv.push_back(a);
    if (argv.empty())
        return "";
    // Without a slash, rfind gives npos and adding 1 wraps to 0, which keeps the whole word.
    std::string name = argv[0].substr(argv[0].rfind('/') + 1);
    if (name.compare(0, 5, "qemu-") == 0 && argv.size() > 1)
        name = argv[1].substr(argv[1].rfind('/') + 1);
    return name;
}

} // namespace

bool readProcess(const std::string &pid, BoxProcess *out)
{
    std::string dir = "/proc/" + pid;
    std::string stat = readFile(dir + "/stat");
    // The name may itself hold spaces or parentheses, so the last one ends it.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return false;
    // After the name: state ppid ... starttime (the 22nd field).
    std::istringstream fields(stat.substr(paren + 2));
    std::vector<std::string> f;
    std::string w;
    while (fields >> w)
        f.push_back(w);
    // f[0] is field 3, so the start time, field 22, is f[19].
    if (f.size() < 20)
        return false;
    BoxProcess p;
    p.pid = atoi(pid == "self" ? std::to_string(getpid()).c_str() : pid.c_str());
    p.ppid = atoi(f[1].c_str());
    double ticks = sysconf(_SC_CLK_TCK);
    // At 100 ticks a second, a start of 5000 and an uptime of 80 give an age of 30 s.
    p.startedAt = timeOfDay() - (uptime() - atof(f[19].c_str()) / ticks);
    p.name = programName(readFile(dir + "/cmdline"));
    std::string status = "\n" + readFile(dir + "/status");
    p.anonKb = statusField(status, "RssAnon");
    p.threads = (int)statusField(status, "Threads");
    p.fds = countEntries(dir + "/fd");
    *out = p;
    return true;
}

std::vector<BoxProcess> boxProcesses(const std::string &root, const std::string &simDir)
{
    std::vector<BoxProcess> all, box;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return box;
    std::vector<std::string> pids;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9')
            pids.push_back(e->d_name);
    closedir(d);
    for (const std::string &pid : pids) {
        BoxProcess p;
        if (!readProcess(pid, &p))
            continue;
        // Added before the filters, so that simulators count as children too.
        all.push_back(p);
        if (p.pid == getpid())
            continue;
        // The simulators are started from simDir (the console client's
        // stand-in there too, through a link on the flash: told by its
        // command line, not by the file it runs).
        std::string argv0 = readFile("/proc/" + pid + "/cmdline");
        argv0 = argv0.substr(0, argv0.find('\0'));
        if (ofBoard(p.pid, root) && argv0.compare(0, simDir.size() + 1, simDir + "/") != 0)
            box.push_back(p);
    }
    for (BoxProcess &b : box)
        b.children = (int)std::count_if(all.begin(), all.end(), [&](const BoxProcess &p) { return p.ppid == b.pid; });
    return box;
}

} // namespace sim
