// The virtual box's host side, apart from I/O: the control shell's answers,
// the board lines' reports, the guest's clock, the process list and the
// module ports.
#ifndef SIM_VBOXLINK_H
#define SIM_VBOXLINK_H

#include <string>
#include <vector>

namespace sim {

// Takes the answer to request `id` from the start of what the control
// shell sent: its output (without the newline before the marker) and its
// status. Answers to earlier requests are dropped. 1 when found (consumed
// from buffer), 0 when not there yet.
int takeAnswer(std::string &buffer, unsigned long id, std::string *out, int *rc);

// A line from vbox-lines: "hello T", "led T lit|dark", "line T N LEVEL",
// "set LINE LEVEL T", "error ...".
struct BoardLine {
    enum Kind { Other, Hello, Led, Line } kind = Other;
    double guestTime = 0; // Hello, Led, Line
    bool lit = false;     // Led
    int line = -1;        // Line: the GPIO line and its level
    int level = -1;
};
BoardLine parseBoardLine(const std::string &line);

// The guest's monotonic clock mapped onto this machine's time of day: the
// smallest difference seen is the one with the least delay on the way.
struct ClockMap {
    bool known = false;
    double offset = 0;
    void see(double hostTime, double guestTime);
    double toHost(double guestTime) const { return guestTime + offset; }
};

// The console clients in a busybox ps listing: "/mnt/mtd/bin/telnet_client
// ADDRESS NN" texts, sorted; a listing command's own line is no client.
std::vector<std::string> consoleClientsInListing(const std::string &listing);

// The web servers' ports file ("N PORT MODE" lines) as "P1 P2 P3 P4", 0
// for a module without a line.
std::string modulePorts(const std::string &portsFile);

} // namespace sim

#endif
