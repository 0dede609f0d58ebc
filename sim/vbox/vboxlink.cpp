/*
 * Turns text from the guest and the ports file into values, with no I/O of its own. Control shell
 * bytes pile up in a caller's buffer until takeAnswer cuts a finished answer out. Board reports go
 * through parseBoardLine first, and its result feeds the two stateful parts, MuxLines and
 * ClockMap, which therefore need the reports in order of arrival and a fresh object for each boot.
 * The ports file is read by two functions that share one line parser, so both accept the same
 * lines.
 */
#include "vboxlink.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <sstream>

namespace sim {

int takeAnswer(std::string &buffer, unsigned long id, std::string *out, int *rc)
{
    size_t mark;
    while ((mark = buffer.find("@@vbox-rc ")) != std::string::npos) {
        size_t eol = buffer.find('\n', mark);
        // The marker line is still arriving: the buffer stays untouched, so the next call sees it
        // whole.
        if (eol == std::string::npos)
            return 0;
        unsigned long got = 0;
        int status = -1;
        // Request numbers start at 1, so 0 makes an unreadable marker count as another request's
        // answer, dropped with its text.
        if (sscanf(buffer.c_str() + mark, "@@vbox-rc %lu %d", &got, &status) != 2)
            got = 0;
        std::string text = buffer.substr(0, mark);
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

bool MuxLines::see(const BoardLine &line, int *channel)
{
    if (line.kind != BoardLine::Line || line.line < 96 || line.line > 99)
        return false;
    // Select levels are only stored here; they take effect when 99 rises. With 96 = 1, 97 = 0 and
    // 98 = 1 the channel is 1 + 0 + 4 = 5.
    level[line.line - 96] = line.level;
    if (line.line != 99)
        return false;
    int on = line.level == 1 && line.output == 1;
    // A repeated report of 99 high takes no channel again; it must first go low or stop being an
    // output.
    bool rose = on && !enabled;
    enabled = on;
    if (rose)
        *channel = level[0] + 2 * level[1] + 4 * level[2];
    return rose;
}

void ClockMap::see(double hostTime, double guestTime)
{
    // Each difference is the true offset plus a delay. Guest 10.0 seen at 1000.3 gives 990.3,
    // guest 12.0 seen at 1002.1 gives 990.1, which replaces it.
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
    // The callers reuse mode from line to line, and a failed read at the line's end leaves it
    // unchanged: without the clearing, a line with no mode would inherit an earlier "down".
    if (!(fields >> *mode))
        mode->clear();
    char *end = nullptr;
    long m = strtol(n.c_str(), &end, 10);
    long p = strtol(port->c_str(), &end, 10);
    // By now end belongs to the port, so "80x" is refused; the one-character rule keeps out module
    // texts such as "01".
    if (n.size() != 1 || m < 1 || m > 4 || *end != '\0' || p <= 0 || p >= 65536)
        return false;
    *module = (int)m;
    return true;
}

} // namespace

std::string modulePorts(const std::string &portsFile)
{
    std::string byModule[4] = {"0", "0", "0", "0"};
    std::istringstream in(portsFile);
    std::string line, port, mode;
    int m = 0;
    // A missing mode counts as forwarded: "1 8081" and "3 8083 down" give "8081 0 0 0".
    while (std::getline(in, line))
        if (portLine(line, &m, &port, &mode) && mode != "down" && mode != "unreachable")
            byModule[m - 1] = port;
    return byModule[0] + " " + byModule[1] + " " + byModule[2] + " " + byModule[3];
}

std::string refusedModules(const std::string &portsFile)
{
    std::string out;
    std::istringstream in(portsFile);
    std::string line, port, mode;
    int m = 0;
    while (std::getline(in, line))
        if (portLine(line, &m, &port, &mode) && mode == "down")
            out += (out.empty() ? "" : " ") + std::to_string(m);
    return out;
}

} // namespace sim
