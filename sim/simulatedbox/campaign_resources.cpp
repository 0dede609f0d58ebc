#include "campaign_resources.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "board.h"

namespace campaign {

namespace {

// The seconds since this machine's boot.
double uptime()
{
    double up = 0;
    std::string text = sim::readFile("/proc/uptime");
    return sscanf(text.c_str(), "%lf", &up) == 1 ? up : 0;
}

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
    std::string name = argv[0].substr(argv[0].rfind('/') + 1);
    if (name.compare(0, 5, "qemu-") == 0 && argv.size() > 1)
        name = argv[1].substr(argv[1].rfind('/') + 1);
    return name;
}

// Tolerances per cycle, above the noise of one cycle's work.
const double kTolerance[ResourceCount] = {16, 0.2, 0.2, 0.2};

} // namespace

bool readProcess(const std::string &pid, BoxProcess *out)
{
    std::string dir = "/proc/" + pid;
    std::string stat = sim::readFile(dir + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return false;
    // After the name: state ppid ... starttime (the 22nd field).
    std::istringstream fields(stat.substr(paren + 2));
    std::vector<std::string> f;
    std::string w;
    while (fields >> w)
        f.push_back(w);
    if (f.size() < 20)
        return false;
    BoxProcess p;
    p.pid = atoi(pid == "self" ? std::to_string(getpid()).c_str() : pid.c_str());
    p.ppid = atoi(f[1].c_str());
    double ticks = sysconf(_SC_CLK_TCK);
    p.startedAt = sim::timeOfDay() - (uptime() - atof(f[19].c_str()) / ticks);
    p.name = programName(sim::readFile(dir + "/cmdline"));
    std::string status = "\n" + sim::readFile(dir + "/status");
    p.anonKb = statusField(status, "RssAnon");
    p.threads = (int)statusField(status, "Threads");
    p.fds = countEntries(dir + "/fd");
    *out = p;
    return true;
}

std::vector<BoxProcess> boxProcesses(const std::string &root, const std::string &simDir)
{
    std::vector<BoxProcess> all, box;
    std::string mark = "BOX_ROOT=" + root;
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
        all.push_back(p);
        if (p.pid == getpid())
            continue;
        // The programs run with the board's BOX_ROOT; some with an
        // environment of their own (the console clients) run from its flash.
        // The simulators are started from simDir (the console client's
        // stand-in there too, through a link on the flash: told by its
        // command line, not by the file it runs).
        std::string env = std::string(1, '\0') + sim::readFile("/proc/" + pid + "/environ") + '\0';
        std::string argv0 = sim::readFile("/proc/" + pid + "/cmdline");
        argv0 = argv0.substr(0, argv0.find('\0'));
        bool ours = env.find(std::string(1, '\0') + mark + '\0') != std::string::npos ||
                    argv0.compare(0, root.size() + 1, root + "/") == 0;
        if (ours && argv0.compare(0, simDir.size() + 1, simDir + "/") != 0)
            box.push_back(p);
    }
    for (BoxProcess &b : box)
        b.children = (int)std::count_if(all.begin(), all.end(), [&](const BoxProcess &p) { return p.ppid == b.pid; });
    return box;
}

std::map<std::string, Usage> usageByName(const std::vector<BoxProcess> &procs)
{
    std::map<std::string, Usage> out;
    for (const BoxProcess &p : procs) {
        Usage &u = out[p.name];
        u.anonKb += p.anonKb;
        u.fds += p.fds;
        u.threads += p.threads;
        u.children += p.children;
        ++u.processes;
    }
    return out;
}

const char *resourceName(Resource r)
{
    static const char *const names[] = {"anon kB", "fds", "threads", "children"};
    return r < ResourceCount ? names[r] : "?";
}

double usageOf(const Usage &u, Resource r)
{
    switch (r) {
    case AnonKb:
        return (double)u.anonKb;
    case Fds:
        return u.fds;
    case Threads:
        return u.threads;
    case Children:
        return u.children;
    default:
        return 0;
    }
}

double slopeAfterWarmUp(const std::vector<double> &values, int warmUp)
{
    if ((int)values.size() - warmUp < 2)
        return 0;
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = (size_t)warmUp; i < values.size(); ++i) {
        double x = (double)i, y = values[i];
        n += 1;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

bool grows(const std::vector<double> &values, Resource r, int warmUp)
{
    if ((int)values.size() - warmUp < 2)
        return false;
    return slopeAfterWarmUp(values, warmUp) > kTolerance[r] && values.back() > values[(size_t)warmUp];
}

void ResourceTable::add(int cycle, const std::map<std::string, Usage> &usage)
{
    cycles_.push_back(cycle);
    for (const auto &u : usage)
        rows_[u.first][cycle] = u.second;
}

std::string ResourceTable::text(int warmUp, std::vector<std::string> *growing) const
{
    std::string out;
    char cell[64];
    snprintf(cell, sizeof(cell), "%-15s %-9s", "program", "resource");
    out += cell;
    for (int c : cycles_) {
        snprintf(cell, sizeof(cell), " %6d", c);
        out += cell;
    }
    out += "   slope/cycle (after cycle " + std::to_string(warmUp) + ")\n";
    for (const auto &row : rows_) {
        for (int r = 0; r < ResourceCount; ++r) {
            // A program missing from some cycles (the network script, a
            // curl) is shown but not judged: its figures are not one life.
            bool everyCycle = row.second.size() == cycles_.size();
            std::vector<double> values;
            snprintf(cell, sizeof(cell), "%-15s %-9s", row.first.c_str(), resourceName((Resource)r));
            out += cell;
            for (int c : cycles_) {
                auto it = row.second.find(c);
                if (it == row.second.end()) {
                    out += "      -";
                    continue;
                }
                values.push_back(usageOf(it->second, (Resource)r));
                snprintf(cell, sizeof(cell), " %6.0f", values.back());
                out += cell;
            }
            double slope = slopeAfterWarmUp(values, warmUp);
            bool up = everyCycle && grows(values, (Resource)r, warmUp);
            snprintf(cell, sizeof(cell), "   %+.2f%s\n", slope, up ? "  GROWS" : everyCycle ? "" : "  (not every cycle)");
            out += cell;
            if (up && growing != nullptr) {
                snprintf(cell, sizeof(cell), "%s %s %+.2f/cycle", row.first.c_str(), resourceName((Resource)r), slope);
                growing->push_back(cell);
            }
        }
    }
    return out;
}

} // namespace campaign
