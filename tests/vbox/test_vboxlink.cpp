// The control shell's answers, the board lines, the guest's clock, the
// process listing and the module ports, as the virtual box's host side
// reads them.
#include <gtest/gtest.h>

#include "gpiotrace.h"
#include "vboxlink.h"

namespace {

// One call of sim::takeAnswer: the text gathered so far and the id waited for, then what must come
// back. left is what the call must leave in the buffer, since the same string takes more output
// later and is searched again.
struct AnswerCase {
    const char *name;
    const char *buffer;
    unsigned long id;
    int found;
    const char *out;
    int rc;
    const char *left;
};

// The newline just before a marker belongs to the marker, not to the output: "a\nb\n\n@@vbox-rc 7
// 1\n" gives "a\nb\n" with status 1. An answer with another id is cut away with its output even
// when id 7 has not come: "x\n@@vbox-rc 6 0\ny" is not found, yet only "y" stays. A marker without
// its status must stay whole, so that the next read can complete it.
const AnswerCase answerCases[] = {
    {"plain", "hello\n@@vbox-rc 7 0\n", 7, 1, "hello", 0, ""},
    {"status kept", "\n@@vbox-rc 7 3\n", 7, 1, "", 3, ""},
    {"output without a newline of its own", "abc\n@@vbox-rc 7 0\n", 7, 1, "abc", 0, ""},
    {"two lines", "a\nb\n\n@@vbox-rc 7 1\n", 7, 1, "a\nb\n", 1, ""},
    {"earlier answers dropped", "old\n@@vbox-rc 5 0\nnew\n@@vbox-rc 7 0\n", 7, 1, "new", 0, ""},
    {"marker not complete yet", "out\n@@vbox-rc 7", 7, 0, "", -1, "out\n@@vbox-rc 7"},
    {"only an earlier answer", "x\n@@vbox-rc 6 0\ny", 7, 0, "", -1, "y"},
    {"what follows stays", "a\n@@vbox-rc 7 0\nnext", 7, 1, "a", 0, "next"},
    {"nothing yet", "partial output", 7, 0, "", -1, "partial output"},
};

TEST(VboxLink, ControlShellAnswers)
{
    for (const AnswerCase &c : answerCases) {
        // A fresh copy for each row, because takeAnswer shortens the buffer in place.
        std::string buffer = c.buffer, out;
        // The rows with no answer expect -1, the value set here, so a status from an earlier
        // answer such as id 6 must not show through.
        int rc = -1;
        EXPECT_EQ(sim::takeAnswer(buffer, c.id, &out, &rc), c.found) << c.name;
        EXPECT_EQ(out, c.out) << c.name;
        EXPECT_EQ(rc, c.rc) << c.name;
        EXPECT_EQ(buffer, c.left) << c.name;
    }
}

// The expected fields of one parsed board line. Fields that do not apply to the kind have fixed
// values: 0 for the time, false for lit, -1 for number and level.
struct LineCase {
    const char *line;
    sim::BoardLine::Kind kind;
    double t;
    // False means dark only together with the kind Led; the other kinds carry false as well.
    bool lit;
    int number;
    int level;
};

const LineCase lineCases[] = {
    {"hello 3.250000", sim::BoardLine::Hello, 3.25, false, -1, -1},
    {"led 4.500000 lit", sim::BoardLine::Led, 4.5, true, -1, -1},
    {"led 4.600000 dark", sim::BoardLine::Led, 4.6, false, -1, -1},
    {"line 5.000000 231 1", sim::BoardLine::Line, 5.0, false, 231, 1},
    {"line 5.000000 40 0", sim::BoardLine::Line, 5.0, false, 40, 0},
    {"line 5.000000 40 2", sim::BoardLine::Other, 0, false, -1, -1},
    {"line 5.000000 40", sim::BoardLine::Other, 0, false, -1, -1},
    // A level set carries the line number where the others carry the
    // time: it must never be taken for a clock reading.
    {"set 205 0 12.000000", sim::BoardLine::Other, 0, false, -1, -1},
    {"error 205 7", sim::BoardLine::Other, 0, false, -1, -1},
    {"led 4.6", sim::BoardLine::Other, 0, false, -1, -1},
    {"led 4.6 bright", sim::BoardLine::Other, 0, false, -1, -1},
    {"", sim::BoardLine::Other, 0, false, -1, -1},
};

TEST(VboxLink, BoardLines)
{
    for (const LineCase &c : lineCases) {
        sim::BoardLine b = sim::parseBoardLine(c.line);
        // All the fields are compared for Other too, so a line rejected halfway must not leave a
        // time or number behind that a caller could take for real.
        EXPECT_EQ(b.kind, c.kind) << c.line;
        EXPECT_DOUBLE_EQ(b.guestTime, c.t) << c.line;
        EXPECT_EQ(b.lit, c.lit) << c.line;
        EXPECT_EQ(b.line, c.number) << c.line;
        EXPECT_EQ(b.level, c.level) << c.line;
    }
}

TEST(VboxLink, GuestClockTakesTheLeastDelayedReading)
{
    // The offset is host time minus guest time. A delay on the way can only make that difference
    // larger, so the smallest one seen is nearest the truth: the readings below give 990.30,
    // 990.05 and 990.50, and 990.05 is kept.
    sim::ClockMap clock;
    EXPECT_FALSE(clock.known);
    // The host's time comes first, the guest's second; swapping them would turn the sign of the
    // offset.
    clock.see(1000.30, 10.0); // 0.3 s on the way
    clock.see(1001.05, 11.0); // 0.05 s: better
    clock.see(1002.50, 12.0); // late again
    EXPECT_TRUE(clock.known);
    EXPECT_NEAR(clock.offset, 990.05, 1e-9);
    // A guest time becomes a host time by adding the offset: 20.0 + 990.05 = 1010.05.
    EXPECT_NEAR(clock.toHost(20.0), 1010.05, 1e-9);
}

TEST(VboxLink, ConsoleClientsInTheListing)
{
    // Rows that differ from the plain form on purpose: a carriage return, a trailing space, and a
    // client run through /bin/sh with its name in braces. The grep and sh -c rows contain the full
    // client path too, so finding the path somewhere in a row is not enough to make it a client.
    const char *listing = "PID   USER     TIME  COMMAND\n"
                          "    1 root      0:00 init\n"
                          "  301 root      0:00 /mnt/mtd/bin/telnet_client 168.95.0.12 02\n"
                          "  300 root      0:00 /mnt/mtd/bin/telnet_client 168.95.0.11 01\r\n"
                          "  302 root      0:00 {telnet_client} /bin/sh /mnt/mtd/bin/telnet_client 168.95.0.13 03 \n"
                          "  310 root      0:00 grep /mnt/mtd/bin/telnet_client 168.95.0.14 04\n"
                          "  311 root      0:00 sh -c ps | grep /mnt/mtd/bin/telnet_client 168.95.0.14 04\n";
    std::vector<std::string> expected = {"/mnt/mtd/bin/telnet_client 168.95.0.11 01",
                                         "/mnt/mtd/bin/telnet_client 168.95.0.12 02",
                                         "/mnt/mtd/bin/telnet_client 168.95.0.13 03"};
    EXPECT_EQ(sim::consoleClientsInListing(listing), expected);
    EXPECT_TRUE(sim::consoleClientsInListing("PID USER TIME COMMAND\n").empty());
}

TEST(VboxLink, ModuleAddressesFollowThePortsFile)
{
    using sim::Reach;
    // The position in the result is the module: the first number belongs to module 1, the fourth
    // to module 4. A module without a usable line keeps its place with 0, so the later ones do not
    // move up.
    EXPECT_EQ(sim::forwardPorts("1 40001\n2 40002\n3 40003\n4 40004\n"), "40001 40002 40003 40004");
    EXPECT_EQ(sim::forwardPorts("4 40004\n1 40001\n"), "40001 0 0 40004");
    // Lines that must be ignored: modules 5, 0 and 12 are outside 1 to 4, 70000 is above the
    // highest TCP port 65535, and x is no number. Module 12 must not be read as module 1 or 2.
    EXPECT_EQ(sim::forwardPorts("5 40005\n0 1\n2 70000\n3 x\n12 40012\n"), "0 0 0 0");

    // The forward's port is the module's own answer; "down" is refused; the
    // servers' silent port (unreachable, no power, a silent boot: whatever
    // the mode's name) or no line answers nothing.
    const char *forwards = "40001 40002 40003 40004";
    // The port decides before the mode's name does: "4 40004 boot-silent" is Forward because 40004
    // is module 4's own forward, while "4 50004 boot-silent" is Drop.
    const struct {
        const char *ports;
        std::vector<Reach> reach;
        const char *refused;
    } cases[] = {
        {"1 40001 answer\n2 40002 status:500\n3 40003 stall-after:24576\n4 40004 refuse\n",
         {Reach::Forward, Reach::Forward, Reach::Forward, Reach::Forward}, ""},
        {"1 50001 down\n2 50002 unreachable\n3 50003 power-loss\n4 40004 boot-silent\n",
         {Reach::Refuse, Reach::Drop, Reach::Drop, Reach::Forward}, "1"},
        {"1 40001 answer\n2 40002 answer\n3 40003 answer\n4 50004 boot-silent\n",
         {Reach::Forward, Reach::Forward, Reach::Forward, Reach::Drop}, ""},
        {"4 40004 answer\n1 40001 down\n", {Reach::Refuse, Reach::Drop, Reach::Drop, Reach::Forward}, "1"},
        {"5 40005 down\n2 70000 down\n3 x answer\n", {Reach::Drop, Reach::Drop, Reach::Drop, Reach::Drop}, ""},
    };
    // reach is listed in module order and refused names modules by number, from 1. In the last row
    // module 2 is "down" but its port 70000 is invalid, so the line is dropped and the module is
    // Drop, not Refuse.
    for (const auto &c : cases) {
        EXPECT_EQ(sim::moduleReach(c.ports, forwards), c.reach) << c.ports;
        EXPECT_EQ(sim::refusedModules(sim::moduleReach(c.ports, forwards)), c.refused) << c.ports;
    }
    // Without a forward nothing is its answer.
    EXPECT_EQ(sim::moduleReach("1 40001 answer\n", "0 0 0 0")[0], Reach::Drop);

    // Refused: the guest's own address; no answer: routed to the loopback.
    const struct {
        // The old state is undone before the new one is set up, and the && keeps the second step
        // from running if the first fails. Forward needs no entry in the guest, so moves to or
        // from it take one command, and an unchanged state takes none. Module 3 has the address
        // 168.95.0.13.
        Reach from, to;
        const char *command;
    } moves[] = {
        {Reach::Forward, Reach::Forward, ""},
        {Reach::Forward, Reach::Refuse, "ip addr add 168.95.0.13/32 dev lo"},
        {Reach::Forward, Reach::Drop, "ip route add 168.95.0.13/32 dev lo"},
        {Reach::Refuse, Reach::Forward, "ip addr del 168.95.0.13/32 dev lo"},
        {Reach::Drop, Reach::Forward, "ip route del 168.95.0.13/32 dev lo"},
        {Reach::Refuse, Reach::Drop, "ip addr del 168.95.0.13/32 dev lo && ip route add 168.95.0.13/32 dev lo"},
        {Reach::Drop, Reach::Refuse, "ip route del 168.95.0.13/32 dev lo && ip addr add 168.95.0.13/32 dev lo"},
    };
    for (const auto &m : moves)
        EXPECT_EQ(sim::reachCommand(3, m.from, m.to), m.command) << (int)m.from << " -> " << (int)m.to;
}

TEST(VboxLink, MultiplexerTakesTheChannelWhenEnabled)
{
    // gpio_demo's sequence: enable low, the select bits, enable high. Only
    // the rising enable (as a driven output) switches.
    sim::MuxLines mux;
    // Written by see() when it reports a switch; checked only after the calls that return true.
    int ch = -1;
    // Builds a level report for one line; output is 1 when the guest drives the line and 0 when it
    // is an input.
    auto line = [](int n, int level, int output) {
        sim::BoardLine b;
        b.kind = sim::BoardLine::Line;
        b.line = n;
        b.level = level;
        b.output = output;
        return b;
    };
    EXPECT_FALSE(mux.see(line(99, 0, 0), &ch)); // at start: an input at 0
    EXPECT_FALSE(mux.see(line(96, 1, 1), &ch));
    EXPECT_FALSE(mux.see(line(97, 1, 1), &ch));
    EXPECT_TRUE(mux.see(line(99, 1, 1), &ch));
    EXPECT_EQ(ch, 3);
    EXPECT_FALSE(mux.see(line(99, 1, 1), &ch)); // still enabled: no new switch
    EXPECT_FALSE(mux.see(line(99, 0, 1), &ch));
    EXPECT_FALSE(mux.see(line(96, 0, 1), &ch));
    EXPECT_FALSE(mux.see(line(98, 1, 1), &ch));
    // 97 is still high from the first round, as the select levels are remembered between switches:
    // 2 + 4 = 6.
    EXPECT_TRUE(mux.see(line(99, 1, 1), &ch));
    EXPECT_EQ(ch, 6);
    EXPECT_FALSE(mux.see(line(99, 0, 0), &ch));
    EXPECT_FALSE(mux.see(line(99, 1, 0), &ch)); // an input pulled high drives nothing
    EXPECT_FALSE(mux.see(line(202, 1, 1), &ch));
}

TEST(VboxLink, GpioTraceEvents)
{
    // A value event has no direction and a direction event has no value; the field that does not
    // apply is -1. For directions, output is 1 for "out" and 0 for "in", and the number in
    // parentheses is the kernel's result, where 0 is success.
    const struct {
        const char *text;
        sim::GpioTrace::Kind kind;
        double time;
        int line, value, output;
    } cases[] = {
        {"    ledIndicator-97      [000] .....   123.456789: gpio_value: 202 set 1", sim::GpioTrace::Value,
         123.456789, 202, 1, -1},
        {"   phyReset-120 [000] ..... 130.000001: gpio_direction: 40 in (0)", sim::GpioTrace::Direction, 130.000001,
         40, -1, 0},
        {"   sh-121 [000] d..1. 5.5: gpio_direction: 99 out (0)", sim::GpioTrace::Direction, 5.5, 99, -1, 1},
        // A failed direction change, a read, a broken line: no event.
        {"   sh-121 [000] ..... 5.5: gpio_direction: 99 out (-22)", sim::GpioTrace::None, 0, -1, -1, -1},
        {"   resetButton-99 [000] ..... 7.25: gpio_value: 205 get 1", sim::GpioTrace::None, 0, -1, -1, -1},
        {"   x-1 [000] ..... 7.25: gpio_value: 205 set", sim::GpioTrace::None, 0, -1, -1, -1},
        {"# tracer: nop", sim::GpioTrace::None, 0, -1, -1, -1},
    };
    for (const auto &c : cases) {
        sim::GpioTrace t = sim::parseGpioTrace(c.text);
        EXPECT_EQ(t.kind, c.kind) << c.text;
        // For None only the kind is promised, so the other columns of those rows are fillers.
        if (c.kind == sim::GpioTrace::None)
            continue;
        EXPECT_DOUBLE_EQ(t.time, c.time) << c.text;
        EXPECT_EQ(t.line, c.line) << c.text;
        EXPECT_EQ(t.value, c.value) << c.text;
        EXPECT_EQ(t.output, c.output) << c.text;
    }
}

// A /proc/PID/stat line: after the name, state, ppid, ... num_threads (the
// 20th field), itrealvalue, starttime (ticks of 1/100 s since the boot).
std::string statLine(int pid, const char *comm, int ppid, int threads, long startTicks)
{
    char line[256];
    // The pid also fills the process group and session fields. The fixed numbers between keep the
    // later fields in place: adding or removing one would shift the thread count and the start
    // time.
    snprintf(line, sizeof(line), "%d (%s) S %d %d %d 0 -1 4194560 300 0 0 0 1 2 0 0 20 0 %d 0 %ld 2621440 150 "
             "4294967295 65536 1000000\n", pid, comm, ppid, pid, pid, threads, startTicks);
    return line;
}

TEST(VboxLink, GuestProcessesFromOneReading)
{
    // The first number is the guest's uptime in seconds, against which the start ticks are
    // measured. The sections @stat, @exe, @rss and @fd follow, and the processes are joined across
    // them by pid.
    std::string reading = "500.00 480.00\n@stat\n";
    reading += statLine(1, "init", 0, 1, 0);
    reading += statLine(2, "kthreadd", 0, 1, 0);
    reading += statLine(90, "sh", 1, 1, 900);                 // the control shell
    reading += statLine(95, "boxctl", 1, 1, 950);             // the bus recorder, from /mnt/tools
    reading += statLine(200, "moduleLink", 1, 1, 30000);
    reading += statLine(210, "consoleKeeper", 200, 3, 30100);
    reading += statLine(211, "telnet_client", 210, 1, 30200);
    reading += statLine(220, "moduleFwUpdate", 1, 2, 29000);
    reading += statLine(230, "curl", 220, 1, 49000);          // a transfer of the update
    // The name holds a blank and parentheses of its own, so the fields after it can be found only
    // from the last closing parenthesis. This process has no line under @exe and belongs to the
    // box only through its parent, 230.
    reading += statLine(231, "odd (name) x", 230, 1, 49100);  // what curl started, by its own name
    reading += statLine(240, "ledIndicator", 1, 1, 28000);    // its program replaced on the flash
    reading += statLine(250, "ls", 90, 1, 49990);             // the reading's own command
    // Forms of the link the parser must cope with: none at all for pid 2, a carriage return after
    // 200, and " (deleted)" after 240. curl lies outside /mnt/mtd/bin and counts because 220
    // started it.
    reading += "@exe\n"
               "lrwxrwxrwx    1 root     root             0 Jan  1 00:08 /proc/1/exe -> /bin/busybox\n"
               "lrwxrwxrwx    1 root     root             0 Jan  1 00:08 /proc/2/exe\n"
               "lrwxrwxrwx    1 root     root             0 Jan  1 00:08 /proc/90/exe -> /bin/busybox\n"
               "lrwxrwxrwx    1 root     root             0 Jan  1 00:08 /proc/95/exe -> /mnt/tools/boxctl\n"
               "lrwxrwxrwx    1 root     root             0 Jan  1 00:08 /proc/200/exe -> /mnt/mtd/bin/moduleLink\r\n"
               "lrwxrwxrwx    1 root     root             0 Jan  1 00:08 /proc/210/exe -> /mnt/mtd/bin/consoleKeeper\n"
               "lrwxrwxrwx    1 root     root             0 Jan  1 00:08 /proc/211/exe -> /mnt/mtd/bin/telnet_client\n"
               "lrwxrwxrwx    1 root     root             0 Jan  1 00:08 /proc/220/exe -> /mnt/mtd/bin/moduleFwUpdate\n"
               "lrwxrwxrwx    1 root     root             0 Jan  1 00:08 /proc/230/exe -> /usr/bin/curl\n"
               "lrwxrwxrwx    1 root     root             0 Jan  1 00:08 /proc/240/exe -> /mnt/mtd/bin/ledIndicator (deleted)\n"
               "lrwxrwxrwx    1 root     root             0 Jan  1 00:08 /proc/250/exe -> /bin/busybox\n"
               "lrwxrwxrwx    1 root     root             0 Jan  1 00:08 /proc/300/exe -> /mnt/mtd/bin/resetButton\n"
               "@rss\n"
               "/proc/1/status:RssAnon:\t      40 kB\n"
               "/proc/200/status:RssAnon:\t     312 kB\n"
               "/proc/210/status:RssAnon:\t     128 kB\n"
               "/proc/220/status:RssAnon:\t    1024 kB\n"
               "/proc/230/status:RssAnon:\t     700 kB\n"
               "@fd\n"
               "/proc/1/fd:\n0\n1\n2\n\n"
               "/proc/200/fd:\n0\n1\n2\n3\n4\n\n"
               "/proc/210/fd:\n0\n1\n2\n3\n4\n5\n6\n\n"
               "/proc/211/fd:\n\n"
               "/proc/220/fd:\n0\n1\n2\n3\n";
    std::vector<sim::BoxProcess> procs;
    // 10000 is the host's time of the reading. moduleLink started at 30000 ticks, 300 s after the
    // boot and so 200 s before the reading, which gives 9800.
    ASSERT_TRUE(sim::parseGuestProcesses(reading, 10000, &procs));

    // The box's programs (on the flash, also one replaced there) and what
    // they started; not the control shell, the board's tools, the reading's
    // own command, nor a program (300) whose process ended between the
    // listings.
    struct Want {
        int pid, ppid;
        const char *name;
        double startedAt; // 10000 - (500 - start)
        // 0 where @rss has no line for the process, as for 211, 231 and 240.
        long anonKb;
        // children counts direct children only: 200 has 1, as 211 is the child of 210. fds is 0
        // both for an empty listing (211) and for none (230).
        int fds, threads, children;
    };
    const Want want[] = {
        {200, 1, "moduleLink", 9800, 312, 5, 1, 1},
        {210, 200, "consoleKeeper", 9801, 128, 7, 3, 1},
        {211, 210, "telnet_client", 9802, 0, 0, 1, 0},
        {220, 1, "moduleFwUpdate", 9790, 1024, 4, 2, 1},
        {230, 220, "curl", 9990, 700, 0, 1, 1},
        {231, 230, "odd (name) x", 9991, 0, 0, 1, 0},
        {240, 1, "ledIndicator", 9780, 0, 0, 1, 0},
    };
    // An ASSERT, not an EXPECT: the loop indexes want by the position in procs and would read past
    // the table if there were more processes.
    ASSERT_EQ(procs.size(), sizeof(want) / sizeof(want[0]));
    for (size_t i = 0; i < procs.size(); ++i) {
        const sim::BoxProcess &p = procs[i];
        const Want &w = want[i];
        // Adds the process name to each failure below, which would otherwise not tell which row it
        // came from.
        SCOPED_TRACE(w.name);
        EXPECT_EQ(p.pid, w.pid);
        EXPECT_EQ(p.ppid, w.ppid);
        EXPECT_EQ(p.name, w.name);
        EXPECT_NEAR(p.startedAt, w.startedAt, 1e-6);
        EXPECT_EQ(p.anonKb, w.anonKb);
        EXPECT_EQ(p.fds, w.fds);
        EXPECT_EQ(p.threads, w.threads);
        EXPECT_EQ(p.children, w.children);
    }

    // A reading without the guest's uptime cannot be put on this machine's
    // clock; one with no program of the box has no process.
    EXPECT_FALSE(sim::parseGuestProcesses(reading.substr(reading.find("@stat")), 10000, &procs));
    // init alone, running from /bin/busybox, is a valid reading with nothing to report, so the
    // call succeeds. The vector held seven processes after the first reading; none of them may be
    // left.
    ASSERT_TRUE(sim::parseGuestProcesses("12.5 3.0\n@stat\n" + statLine(1, "init", 0, 1, 0) +
                                             "@exe\n/proc/1/exe -> /bin/busybox\n@rss\n@fd\n",
                                         100, &procs));
    EXPECT_TRUE(procs.empty());
}

} // namespace
