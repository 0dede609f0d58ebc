// The virtual box's host side, apart from I/O: the control shell's answers,
// the board lines' reports, the guest's clock, the process list, the
// guest's processes and the modules' addresses.
#ifndef SIM_VBOXLINK_H
#define SIM_VBOXLINK_H

#include <string>
#include <vector>

#include "boxboard.h"

namespace sim {

// Takes the answer to request `id` from the start of what the control
// shell sent: its output (without the newline before the marker) and its
// status. Answers to earlier requests are dropped. 1 when found (consumed
// from buffer), 0 when not there yet.
int takeAnswer(std::string &buffer, unsigned long id, std::string *out, int *rc);

// A line from vbox-lines: "hello T", "led T lit|dark", "line T N LEVEL
// [in|out]", "set LINE LEVEL T", "error ...".
struct BoardLine {
    enum Kind { Other, Hello, Led, Line } kind = Other;
    double guestTime = 0; // Hello, Led, Line
    bool lit = false;     // Led
    int line = -1;        // Line: the GPIO line, its level and direction
    int level = -1;
    int output = -1;      // 1 out, 0 in, -1 not said
};

// The multiplexer on the board's lines: select lines 96-98 (the channel's
// bits, 96 the lowest) and the enable line 99; the channel is taken when
// the enable line rises as a driven output. Fed every "line" report; true
// (and *channel) when the multiplexer takes a channel.
struct MuxLines {
    int level[4] = {0, 0, 0, 0};
    int enabled = 0;
    bool see(const BoardLine &line, int *channel);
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

// The guest's processes in one reading: the command that takes it (one
// round trip of the control shell, a few busybox commands), and what the
// reading says. The box's processes are those whose program is on the flash
// (/mnt/mtd/...), and the processes they started (curl, the channel
// selector's shell); the control shell, the board's watchers and tools are
// not. Start times are the guest's (since its boot, from /proc/uptime in the
// same reading) put on this machine's clock: hostTime is this machine's time
// of day when the reading was taken. False when the reading has no uptime.
extern const char *const kGuestProcessesCommand;
bool parseGuestProcesses(const std::string &reading, double hostTime, std::vector<BoxProcess> *out);

// How a module's address answers the controller: through the forward to
// its web server (which plays the module's mode), refused at once (nothing
// listens: a module that is down), or not at all (no answer to a connect:
// no power, a silent boot, an absent host).
enum class Reach { Forward, Refuse, Drop };

// The web servers' addresses file ("N PORT" lines: what module N's address
// leads to while its web server answers) as "P1 P2 P3 P4": the port each
// module's 168.95.0.1N:80 is forwarded to, 0 for none.
std::string forwardPorts(const std::string &addressesFile);
// Each module's reach from the web servers' ports file ("N PORT MODE"
// lines, rewritten at every change of mode or silent boot) against the
// forwards: the forward's port is Forward, "down" Refuse, any other port
// (the servers' silent listener) or no line Drop.
std::vector<Reach> moduleReach(const std::string &portsFile, const std::string &forwards);
// The modules refused ("3 4"), as the guest's start-up takes them.
std::string refusedModules(const std::vector<Reach> &reach);
// The guest's shell command that takes module N's address from one reach
// to another ("" when they are the same).
std::string reachCommand(int module, Reach from, Reach to);

} // namespace sim

#endif
