// The control shell's answers, the board lines, the guest's clock, the
// process listing and the module ports, as the virtual box's host side
// reads them.
#include <gtest/gtest.h>

#include "gpiotrace.h"
#include "vboxlink.h"

namespace {

// Feeds fixed text and hand-made events to the sim parsers and checks the results against values
// worked out by hand. Most tests walk a table and put the row's name or input text into the
// failure message, so a broken row can be found without a debugger. The clock and multiplexer
// tests instead drive one object through a series of calls; each result there depends on the calls
// before it, so their order is part of the test.
struct AnswerCase {
    const char *name;
    const char *buffer;
    unsigned long id;
    int found;
    const char *out;
    int rc;
    const char *left;
};

// The newline before the marker belongs to the marker, not to the output: "a\nb\n\n@@vbox-rc 7
// 1\n" gives "a\nb\n", while "hello\n@@vbox-rc 7 0\n" gives "hello". An earlier id's answer is
// removed even when the wanted one has not arrived, which is why "y" alone is left.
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
        // The call edits the buffer in place, so each row works on its own copy. out starts empty
        // and rc at -1, the values expected when no answer is found.
        std::string buffer = c.buffer, out;
        int rc = -1;
        EXPECT_EQ(sim::takeAnswer(buffer, c.id, &out, &rc), c.found) << c.name;
        EXPECT_EQ(out, c.out) << c.name;
        EXPECT_EQ(rc, c.rc) << c.name;
        EXPECT_EQ(buffer, c.left) << c.name;
    }
}

// -1 in number or level means that the line carries no such field.
struct LineCase {
    const char *line;
    sim::BoardLine::Kind kind;
    double t;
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
        EXPECT_EQ(b.kind, c.kind) << c.line;
        EXPECT_DOUBLE_EQ(b.guestTime, c.t) << c.line;
        EXPECT_EQ(b.lit, c.lit) << c.line;
        EXPECT_EQ(b.line, c.number) << c.line;
        EXPECT_EQ(b.level, c.level) << c.line;
    }
}

TEST(VboxLink, GuestClockTakesTheLeastDelayedReading)
{
    sim::ClockMap clock;
    EXPECT_FALSE(clock.known);
    // The offset is host time minus guest time, and delay can only make it larger, so the smallest
    // wins: 990.30, then 990.05, then 990.50 leaves 990.05. Guest time 20.0 thus maps to 1010.05.
    clock.see(1000.30, 10.0); // 0.3 s on the way
    clock.see(1001.05, 11.0); // 0.05 s: better
    clock.see(1002.50, 12.0); // late again
    EXPECT_TRUE(clock.known);
    EXPECT_NEAR(clock.offset, 990.05, 1e-9);
    EXPECT_NEAR(clock.toHost(20.0), 1010.05, 1e-9);
}

TEST(VboxLink, ConsoleClientsInTheListing)
{
    // Process 301 is listed before 300, one row ends in a carriage return, and one shows the
    // client run through /bin/sh with a trailing space. The two grep rows contain the same path
    // but are not clients.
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

TEST(VboxLink, ModulePorts)
{
    // A module that is down is not forwarded: its address refuses; one that
    // cannot be reached is neither (a connection times out).
    const struct {
        // Each row is module number, port and state. Ports come back as four slots in module
        // order, with 0 for a module that is absent, down or unreachable; "refuse" keeps its port,
        // and only "down" puts a module in the refused list. Row order does not matter. The last
        // table row holds only entries to be ignored: modules outside 1 to 4, port 70000 and a
        // port that is no number.
        const char *file;
        const char *ports;
        const char *refused;
    } cases[] = {
        {"1 40001 answer\n2 40002 answer\n3 40003 down\n4 40004 refuse\n", "40001 40002 0 40004", "3"},
        {"1 40001 down\n2 40002 unreachable\n3 40003 answer\n4 40004 down\n", "0 0 40003 0", "1 4"},
        {"4 40004 answer\n1 40001 answer\n", "40001 0 0 40004", ""},
        {"", "0 0 0 0", ""},
        {"5 40005 down\n0 1 answer\n2 70000 down\n3 x answer\n12 40012 answer\n", "0 0 0 0", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sim::modulePorts(c.file), c.ports) << c.file;
        EXPECT_EQ(sim::refusedModules(c.file), c.refused) << c.file;
    }
}

TEST(VboxLink, MultiplexerTakesTheChannelWhenEnabled)
{
    // gpio_demo's sequence: enable low, the select bits, enable high. Only
    // the rising enable (as a driven output) switches.
    sim::MuxLines mux;
    int ch = -1;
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
    EXPECT_TRUE(mux.see(line(99, 1, 1), &ch));
    EXPECT_EQ(ch, 6);
    EXPECT_FALSE(mux.see(line(99, 0, 0), &ch));
    EXPECT_FALSE(mux.see(line(99, 1, 0), &ch)); // an input pulled high drives nothing
    EXPECT_FALSE(mux.see(line(202, 1, 1), &ch));
}

TEST(VboxLink, GpioTraceEvents)
{
    // -1 marks what an event does not tell: a value event has no direction, a direction event no
    // level. The number in brackets is the result of the change, so "out (0)" is a successful
    // switch to output, not a level of 0.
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
        // For a rejected line only the kind is compared; the other columns are fillers.
        if (c.kind == sim::GpioTrace::None)
            continue;
        EXPECT_DOUBLE_EQ(t.time, c.time) << c.text;
        EXPECT_EQ(t.line, c.line) << c.text;
        EXPECT_EQ(t.value, c.value) << c.text;
        EXPECT_EQ(t.output, c.output) << c.text;
    }
}

} // namespace
