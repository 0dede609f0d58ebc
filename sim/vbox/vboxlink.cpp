/*
 * Turns text from the guest and from the module web servers into values, and builds the address
 * commands that go back to the guest. Output that takeAnswer cuts from the control line is what
 * consoleClientsInListing and parseGuestProcesses read. Board reports go through parseBoardLine
 * first and then to ClockMap and MuxLines, which keep state between calls and so need the reports
 * in order of arrival. For module addresses, forwardPorts gives the ports fixed at boot,
 * moduleReach compares a later ports file with them, and reachCommand turns one module's change
 * into a shell command.
 */
#include "vboxlink.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

namespace sim {

// Each marker line closes one answer, and what stands before it is that answer's output. With id
// 7, "hi\n@@vbox-rc 7 0\n" gives "hi" and status 0. A marker whose newline has not arrived stays
// in the buffer, so the caller can append more and ask again.
int takeAnswer(std::string &buffer, unsigned long id, std::string *out, int *rc)
{
    size_t mark;
    while ((mark = buffer.find("@@vbox-rc ")) != std::string::npos) {
        size_t eol = buffer.find('\n', mark);
        if (eol == std::string::npos)
            return 0;
        unsigned long got = 0;
        int status = -1;
        // A marker that does not parse counts as id 0, so for a nonzero id it is dropped together
        // with the text before it.
        if (sscanf(buffer.c_str() + mark, "@@vbox-rc %lu %d", &got, &status) != 2)
            got = 0;
        std::string text = buffer.substr(0, mark);
        // Erased before the id is compared: a late answer to a request given up on must leave the
        // buffer, or the loop would find the same marker again.
        buffer.erase(0, eol + 1);
        if (got != id)
            continue;
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        if (out != nullptr)
            *out = text;
        if (rc != nullptr)
            *rc = status;
        return 1;
    }
    return 0;
}

// A line that fails a check keeps kind Other and the default fields; "set" and "error" lines end
// that way too.
BoardLine parseBoardLine(const std::string &line)
{
    BoardLine b;
    char kind[16] = {0}, state[16] = {0};
    double t = 0;
    int n = sscanf(line.c_str(), "%15s %lf %15s", kind, &t, state);
    if (n >= 2 && strcmp(kind, "hello") == 0) {
        b.kind = BoardLine::Hello;
        b.guestTime = t;
    } else if (strcmp(kind, "line") == 0) {
        int number = -1, level = -1;
        char dir[8] = {0};
        int got = sscanf(line.c_str(), "line %lf %d %d %7s", &t, &number, &level, dir);
        // The direction is optional: with three fields, or a fourth that is neither "out" nor
        // "in", output stays -1.
        if (got >= 3 && number >= 0 && (level == 0 || level == 1)) {
            b.kind = BoardLine::Line;
            b.guestTime = t;
            b.line = number;
            b.level = level;
            if (got == 4)
                b.output = strcmp(dir, "out") == 0 ? 1 : strcmp(dir, "in") == 0 ? 0 : -1;
        }
    } else if (n == 3 && strcmp(kind, "led") == 0 && (strcmp(state, "lit") == 0 || strcmp(state, "dark") == 0)) {
        b.kind = BoardLine::Led;
        b.guestTime = t;
        b.lit = strcmp(state, "lit") == 0;
    }
    return b;
}

// The select levels are remembered as they come and read only when the enable line rises, so they
// must be reported before it. With 96 high, 97 low and 98 high, the channel is 1 + 0 + 4 = 5.
bool MuxLines::see(const BoardLine &line, int *channel)
{
    if (line.kind != BoardLine::Line || line.line < 96 || line.line > 99)
        return false;
    level[line.line - 96] = line.level;
    if (line.line != 99)
        return false;
    int on = line.level == 1 && line.output == 1;
    bool rose = on && !enabled;
    enabled = on;
    if (rose)
        *channel = level[0] + 2 * level[1] + 4 * level[2];
    return rose;
}

// The offset only ever falls: after 990.3, a difference of 990.1 replaces it and 990.4 does not. A
// new boot needs a fresh ClockMap, because the guest's clock starts again and the larger
// differences would never be taken.
void ClockMap::see(double hostTime, double guestTime)
{
    if (!known || hostTime - guestTime < offset) {
        offset = hostTime - guestTime;
        known = true;
    }
}

std::vector<std::string> consoleClientsInListing(const std::string &listing)
{
    std::vector<std::string> found;
    std::istringstream in(listing);
    std::string line;
    const std::string client = "/mnt/mtd/bin/telnet_client";
    while (std::getline(in, line)) {
        size_t at = line.find(client);
        if (at == std::string::npos)
            continue;
        // The client runs as its own program (or as a script through sh);
        // "grep ... telnet_client" and the like are the listing's commands.
        std::string before = line.substr(0, at);
        if (before.find("grep") != std::string::npos || before.find("ps") != std::string::npos)
            continue;
        std::string cmd = line.substr(at);
        // Padding and the tty's carriage return are cut so that the same client gives the same
        // text in every listing.
        while (!cmd.empty() && (cmd.back() == ' ' || cmd.back() == '\r'))
            cmd.pop_back();
        found.push_back(cmd);
    }
    std::sort(found.begin(), found.end());
    return found;
}

namespace {

// Module N's port and mode from the ports file; false for a line that
// names no module 1-4 with a valid port.
bool portLine(const std::string &line, int *module, std::string *port, std::string *mode)
{
    std::istringstream fields(line);
    std::string n;
    if (!(fields >> n >> *port))
        return false;
    // Callers reuse one string for all lines, and a read that fails at the end of the line leaves
    // it as it was; without the clear, the previous line's mode would carry over.
    if (!(fields >> *mode))
        mode->clear();
    char *end = nullptr;
    long m = strtol(n.c_str(), &end, 10);
    long p = strtol(port->c_str(), &end, 10);
    // By now end belongs to the port, so that test rejects "80x". The module number is held by its
    // length of one and its range, as a letter converts to 0.
    if (n.size() != 1 || m < 1 || m > 4 || *end != '\0' || p <= 0 || p >= 65536)
        return false;
    *module = (int)m;
    return true;
}

} // namespace

std::string forwardPorts(const std::string &addressesFile)
{
    // A module with no valid line keeps "0", and the last line for a module wins: "2 8082" alone
    // gives "0 8082 0 0".
    std::string byModule[4] = {"0", "0", "0", "0"};
    std::istringstream in(addressesFile);
    std::string line, port, rest;
    int m = 0;
    while (std::getline(in, line))
        if (portLine(line, &m, &port, &rest))
            byModule[m - 1] = port;
    return byModule[0] + " " + byModule[1] + " " + byModule[2] + " " + byModule[3];
}

std::vector<Reach> moduleReach(const std::string &portsFile, const std::string &forwards)
{
    std::vector<Reach> out(4, Reach::Drop);
    std::istringstream wanted(forwards);
    std::string forward[4];
    for (std::string &f : forward)
        wanted >> f;
    std::istringstream in(portsFile);
    std::string line, port, mode;
    int m = 0;
    // "down" is tested before the port, so a module that is down is refused even on its forwarded
    // port. A forward of "0" matches no line, since portLine rejects port 0.
    while (std::getline(in, line))
        if (portLine(line, &m, &port, &mode))
            out[m - 1] = mode == "down" ? Reach::Refuse : port == forward[m - 1] ? Reach::Forward : Reach::Drop;
    return out;
}

std::string refusedModules(const std::vector<Reach> &reach)
{
    std::string out;
    for (size_t i = 0; i < reach.size(); ++i)
        if (reach[i] == Reach::Refuse)
            out += (out.empty() ? "" : " ") + std::to_string(i + 1);
    return out;
}

std::string reachCommand(int module, Reach from, Reach to)
{
    if (from == to)
        return "";
    const std::string address = "168.95.0." + std::to_string(10 + module) + "/32 dev lo";
    // Refused: the address is the guest's own, with no listener (its stack
    // answers with a reset). No answer: the address is routed to the
    // loopback, where a packet for another host is dropped, so a connect
    // waits for its limit (an "unreachable" or "blackhole" route fails it
    // at once).
    std::string undo = from == Reach::Refuse ? "ip addr del " + address
                       : from == Reach::Drop ? "ip route del " + address
                                             : "";
    // Forward needs no entry in the guest, so a change from or to it has one half only. Between
    // the other two, the old entry is removed first and the new one is added only if that worked:
    // module 3 from Refuse to Drop is "ip addr del ... && ip route add ...".
    std::string make = to == Reach::Refuse ? "ip addr add " + address
                       : to == Reach::Drop ? "ip route add " + address
                                           : "";
    return undo.empty() ? make : make.empty() ? undo : undo + " && " + make;
}

// Each listing goes through a pipe: on the control line's tty busybox's ls
// would put several names on a line.
const char *const kGuestProcessesCommand =
    "cat /proc/uptime; echo @stat; cat /proc/[0-9]*/stat 2>/dev/null; echo @exe; "
    "ls -l /proc/[0-9]*/exe 2>/dev/null | cat; echo @rss; grep ^RssAnon: /proc/[0-9]*/status 2>/dev/null; "
    "echo @fd; ls /proc/[0-9]*/fd 2>/dev/null | cat";

namespace {

// The pid in "/proc/PID/..." at `at`; 0 when there is none.
int procPid(const std::string &line, size_t at)
{
    if (line.compare(at, 6, "/proc/") != 0)
        return 0;
    char *end = nullptr;
    long pid = strtol(line.c_str() + at + 6, &end, 10);
    // The number must end at a slash, so "/proc/self/exe" and a pattern the shell left unexpanded
    // both give 0.
    return end != nullptr && *end == '/' && pid > 0 ? (int)pid : 0;
}

struct GuestStat {
    int ppid = 0, threads = 0;
    double startedSeconds = 0; // since the guest's boot
    std::string comm;
};

// "PID (COMM) STATE PPID ..." (the name may hold spaces and parentheses).
bool parseStat(const std::string &line, int *pid, GuestStat *out)
{
    // The first " (" and the last ")" bound the name: "42 (a) b) S 1 ..." yields "a) b".
    size_t open = line.find(" ("), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    *pid = atoi(line.c_str());
    std::istringstream fields(line.substr(close + 1));
    std::vector<std::string> f;
    std::string w;
    while (fields >> w)
        f.push_back(w);
    // After the name: state ppid ... num_threads (the 20th field)
    // itrealvalue starttime (the 22nd, in the kernel's USER_HZ ticks: 100).
    if (*pid <= 0 || f.size() < 20)
        return false;
    out->comm = line.substr(open + 2, close - open - 2);
    // f[0] is the third field of the line, so f[i] is field i + 3; the size check above makes
    // f[19] readable. A start of 12345 ticks becomes 123.45 seconds.
    out->ppid = atoi(f[1].c_str());
    out->threads = atoi(f[17].c_str());
    out->startedSeconds = atof(f[19].c_str()) / 100;
    return true;
}

} // namespace

// Collects each section into a map by pid, then picks the box's processes, then joins the maps.
// The result is in pid order, and is left empty when false is returned.
bool parseGuestProcesses(const std::string &reading, double hostTime, std::vector<BoxProcess> *out)
{
    out->clear();
    std::istringstream in(reading);
    std::string line, section;
    double uptime = -1;
    std::map<int, GuestStat> stats;
    std::map<int, std::string> programs; // pid: the file its process runs
    std::map<int, long> anon;
    std::map<int, int> fds;
    int fdPid = 0;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Lines before the first marker belong to the uptime, which has no marker of its own.
        if (line.size() > 1 && line[0] == '@' && line.find(' ') == std::string::npos) {
            section = line.substr(1);
            continue;
        }
        if (section.empty()) {
            if (uptime < 0 && sscanf(line.c_str(), "%lf", &uptime) != 1)
                uptime = -1;
        } else if (section == "stat") {
            int pid = 0;
            GuestStat st;
            if (parseStat(line, &pid, &st))
                stats[pid] = st;
        } else if (section == "exe") {
            // "lrwxrwxrwx 1 root root 0 Jan  1 00:00 /proc/PID/exe -> FILE"
            size_t at = line.find("/proc/"), arrow = line.find(" -> ");
            int pid = at == std::string::npos ? 0 : procPid(line, at);
            if (pid > 0 && arrow != std::string::npos) {
                std::string file = line.substr(arrow + 4);
                const std::string deleted = " (deleted)";
                // The kernel adds this suffix once a running program's file has been removed or
                // replaced; left on, it would become part of the process's name.
                if (file.size() > deleted.size() && file.compare(file.size() - deleted.size(), deleted.size(), deleted) == 0)
                    file.erase(file.size() - deleted.size());
                programs[pid] = file;
            }
        } else if (section == "rss") {
            // "/proc/PID/status:RssAnon:\t    120 kB"
            size_t key = line.find(":RssAnon:");
            int pid = procPid(line, 0);
            // The 9 skips ":RssAnon:", and atol passes over the blanks before the number.
            if (pid > 0 && key != std::string::npos)
                anon[pid] = atol(line.c_str() + key + 9);
        } else if (section == "fd") {
            // "/proc/PID/fd:" heads each folder's names.
            if (line.size() > 4 && line.compare(line.size() - 4, 4, "/fd:") == 0) {
                // A heading without a pid sets 0, so the names under it are not counted for the
                // folder before.
                fdPid = procPid(line, 0);
                if (fdPid > 0)
                    fds[fdPid] = 0;
            } else if (!line.empty() && fdPid > 0) {
                ++fds[fdPid];
            }
        }
    }
    if (uptime < 0)
        return false;
    // The box's programs, then what they started, and so on down.
    std::set<int> box;
    for (const auto &p : programs)
        if (p.second.compare(0, 9, "/mnt/mtd/") == 0 && stats.count(p.first))
            box.insert(p.first);
    // Repeated until a pass adds nothing, because the map runs in pid order and a child can have a
    // lower pid than its parent. The insert stands before the || so that it is carried out even
    // when more is already true.
    for (bool more = true; more;) {
        more = false;
        for (const auto &s : stats)
            if (!box.count(s.first) && box.count(s.second.ppid))
                more = box.insert(s.first).second || more;
    }
    for (int pid : box) {
        const GuestStat &st = stats[pid];
        BoxProcess p;
        p.pid = pid;
        p.ppid = st.ppid;
        // A process taken in through its parent may have no known program; the lookup then gives
        // an empty text and the name falls back to the one in its stat line.
        const std::string &file = programs[pid];
        p.name = file.compare(0, 9, "/mnt/mtd/") == 0 ? file.substr(file.rfind('/') + 1) : st.comm;
        // The process's age is taken off the host's time: read at 1000 with an uptime of 50, a
        // start at 20 gives 970.
        p.startedAt = hostTime - (uptime - st.startedSeconds);
        // The sections are read one after another, so a process may have gone before this one was
        // taken; it then counts as 0.
        p.anonKb = anon.count(pid) ? anon[pid] : 0;
        p.fds = fds.count(pid) ? fds[pid] : 0;
        p.threads = st.threads;
        for (const auto &s : stats)
            p.children += s.second.ppid == pid;
        out->push_back(p);
    }
    return true;
}

} // namespace sim
