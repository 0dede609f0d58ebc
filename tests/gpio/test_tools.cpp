// phyReset and resetLine run against the simulated board, and every program
// of the GPIO family facing a missing or broken sysfs tree.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board.h"
#include "sim_gpio.h"

namespace {

double monotonic()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

TEST(PhyReset, PulsesPhyThenSwitchInOrder)
{
    // Arguments change nothing; a second run behaves as the first (its
    // exports are refused with EBUSY, unnoticed).
    sim::Board board;
    sim::GpioTree gpio(board.root());
    if (!gpio.model())
        GTEST_SKIP() << "runs on the FUSE GPIO model, which cannot be mounted here: " << gpio.why();
    // Per step: the banner, the level, the kernel's direction echoed by cat
    // (exact bytes), the read-back. A released line is an input: the write
    // of 1 to it is refused, and it reads back what the board gives it, the
    // level of its pull-up (1: the chip out of reset).
    auto expectedOutput = [](const char *released) {
        std::string expected;
        struct Step {
            int line;
            int level;
            const char *direction;
            std::string readBack;
        } steps[] = {{40, 0, "out\n", "GPIOB8 value: 0\n"},
                     {40, 1, "in\n", std::string("GPIOB8 value: ") + released + "\n"},
                     {41, 0, "out\n", "GPIOB9 value: 0\n"},
                     {41, 1, "in\n", std::string("GPIOB9 value: ") + released + "\n"}};
        for (const Step &s : steps)
            expected += "======/sys/class/gpio/gpio" + std::to_string(s.line) + "======\nvalue=" +
                        std::to_string(s.level) + "\n" + s.direction + s.readBack;
        return expected;
    };
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"x", "1"}}) {
        for (int run = 0; run < 2; ++run) {
            std::string out, err;
            double start = monotonic();
            ASSERT_EQ(board.run("phyReset", args, &out, &err), 0);
            double took = monotonic() - start;
            // Four steps, each followed by a 100 ms pause.
            EXPECT_GE(took, 0.4);
            EXPECT_EQ(out, expectedOutput("1"));
            EXPECT_EQ(err, "");
            // Both chips end released: exported inputs, pulled up.
            for (int line : {40, 41}) {
                sim::GpioLineState st = {-1, -1, -1};
                ASSERT_EQ(sim::gpioLineState(board.root(), line, &st), 0);
                EXPECT_EQ(st.exported, 1) << line;
                EXPECT_EQ(st.output, 0) << line;
                EXPECT_EQ(sim::readFile(sim::gpioDirectionPath(board.root(), line)), "in\n");
                EXPECT_EQ(sim::readFile(sim::gpioValuePath(board.root(), line)), "1\n");
            }
        }
    }
    // Released, the line shows what the board puts on it.
    ASSERT_EQ(sim::gpioSetLevel(board.root(), 40, 0), 0);
    EXPECT_EQ(sim::readFile(sim::gpioValuePath(board.root(), 40)), "0\n");
    // Without the pull-ups nothing takes a released line anywhere: it floats
    // at the level it was driven to last (0), and the chips would stay in
    // reset.
    ASSERT_EQ(gpio.reset(), 0);
    for (int line : {40, 41})
        ASSERT_EQ(sim::gpioControl(board.root(), "pull " + std::to_string(line) + " none"), 0);
    std::string out;
    ASSERT_EQ(board.run("phyReset", {}, &out), 0);
    EXPECT_EQ(out, expectedOutput("0"));
}

TEST(ResetLine, CommandLineTable)
{
    const std::string exe = sim::binDir() + "/resetLine";
    const std::string trace = "[main] [119] 1: " + exe + ", 2: ";
    const std::string usage = "Usage: " + exe +
                              " [function name] [level:binary]\n[function name] LED/RESET\n"
                              "[level] 0: low voltage, 1: high voltage, 2: query state\n\n";
    const std::string resetOutput = "[setToResetStatus] [67] cmdStr1: /sys/class/gpio/gpio231/direction\n"
                                    "[setToResetStatus] [81] cmdStr1: /sys/class/gpio/gpio231/value\n"
                                    "[setToResetStatus] [94] cmdStr1: /sys/class/gpio/gpio231/value\n"
                                    "GPIOH7 value1: 1\n";
    struct Row {
        std::vector<std::string> args;
        std::string out;
        int status;
        bool drives;
    } rows[] = {
        {{}, usage, 255, false},
        {{"RESET", "1", "x"}, usage, 255, false},
        {{"RESET"}, trace + "RESET\r\n", 0, false},
        {{"LED"}, trace + "LED\r\n", 0, false},
        {{"LED", "1"}, trace + "LED\r\n[main] [144] No match function to do.\r\n", 0, false},
        {{"reset", "1"}, trace + "reset\r\n[main] [144] No match function to do.\r\n", 0, false},
        {{"RESET", "0"}, trace + "RESET\r\n[main] [127] argv[2]: 0\r\n", 255, false},
        {{"RESET", "2"}, trace + "RESET\r\n[main] [127] argv[2]: 2\r\n", 255, false},
        {{"RESET", "abc"}, trace + "RESET\r\n[main] [127] argv[2]: 0\r\n", 255, false},
        {{"RESET", "1"}, trace + "RESET\r\n[main] [132] argv[2]: 1\r\n" + resetOutput, 0, true},
        {{"RESET", "01"}, trace + "RESET\r\n[main] [132] argv[2]: 1\r\n" + resetOutput, 0, true},
        {{"RESET", " 1x"}, trace + "RESET\r\n[main] [132] argv[2]: 1\r\n" + resetOutput, 0, true},
    };
    sim::Board board;
    sim::GpioTree gpio(board.root());
    if (!gpio.model())
        GTEST_SKIP() << "runs on the FUSE GPIO model, which cannot be mounted here: " << gpio.why();
    for (const Row &r : rows) {
        std::string name;
        for (const auto &a : r.args)
            name += "'" + a + "' ";
        ASSERT_EQ(gpio.reset(), 0);
        std::string out;
        EXPECT_EQ(board.run("resetLine", r.args, &out), r.status) << name;
        EXPECT_EQ(out, r.out) << name;
        // Refused command lines touch no line at all.
        sim::GpioLineState st = {-1, -1, -1};
        ASSERT_EQ(sim::gpioLineState(board.root(), 231, &st), 0);
        EXPECT_EQ(st.exported, r.drives ? 1 : 0) << name;
        EXPECT_EQ(st.output, r.drives ? 1 : 0) << name;
        EXPECT_EQ(st.value, r.drives ? 1 : 0) << name;
        if (r.drives) { // right after another run (export refused) it succeeds again
            EXPECT_EQ(board.run("resetLine", r.args, &out), r.status) << name;
            EXPECT_EQ(out, r.out) << name;
            EXPECT_EQ(sim::readFile(sim::gpioDirectionPath(board.root(), 231)), "out\n") << name;
        }
    }
}

// The failures below break the GPIO tree in ways the kernel's interface has
// no rule for (no driver, a line's folder missing, a value file that cannot
// be opened): they run on the plain file tree.
enum Breakage { NO_TREE, NO_LINE_40, VALUE_40_UNWRITABLE };

// Breaks the GPIO tree of a board (rebuilt first, so one board serves
// several rows).
void breakTree(const sim::Board &board, Breakage how)
{
    ASSERT_EQ(sim::gpioRemoveTree(board.root()), 0);
    if (how == NO_TREE)
        return;
    ASSERT_EQ(sim::gpioCreateTree(board.root()), 0);
    std::string dir = board.path("/sys/class/gpio/gpio40");
    ASSERT_EQ(unlink((dir + "/value").c_str()), 0);
    if (how == NO_LINE_40) {
        ASSERT_EQ(unlink((dir + "/direction").c_str()), 0);
        ASSERT_EQ(rmdir(dir.c_str()), 0);
    } else {
        ASSERT_EQ(mkdir((dir + "/value").c_str(), 0755), 0); // cannot be opened for writing
    }
}

TEST(GpioFailure, ProgramsEndWithStatusOneAndTheMessage)
{
    const std::string bin = sim::binDir();
    struct Row {
        const char *program;
        std::vector<std::string> args;
        Breakage how;
        std::string out;
    } rows[] = {
        {"phyReset", {}, NO_TREE, "Cannot open export file.\n"},
        {"phyReset", {}, NO_LINE_40, "======/sys/class/gpio/gpio40======\nvalue=0\nCannot open direction file.\n"},
        {"phyReset", {}, VALUE_40_UNWRITABLE,
         "======/sys/class/gpio/gpio40======\nvalue=0\noutCannot write value.\n"},
        {"resetLine",
         {"RESET", "1"},
         NO_TREE,
         "[main] [119] 1: " + bin + "/resetLine, 2: RESET\r\n[main] [132] argv[2]: 1\r\nCannot open export file.\n"},
        {"resetButton",
         {"DEFAULT", "x"},
         NO_TREE,
         "[main] [382] 1: " + bin + "/resetButton, 2: DEFAULT\r\nCannot open export file.\n"},
    };
    sim::Board board;
    for (const Row &r : rows) {
        breakTree(board, r.how);
        std::string out;
        EXPECT_EQ(board.run(r.program, r.args, &out, nullptr, 10000), 1) << r.program;
        EXPECT_EQ(out, r.out) << r.program;
    }
}

// Starts ledIndicator and publishes until it has done its first LED work
// and ended: its exit status (-1 if it did not end), its standard output.
int ledDaemonAtFirstLedWork(sim::Board &board, std::string *out)
{
    sim::Process p = board.start("ledIndicator", {}, "led");
    // The daemon touches the LED only after an event; publish until it has
    // subscribed and acted.
    auto exited = [&] {
        siginfo_t info = {};
        return waitid(P_PID, p.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == p.pid;
    };
    EXPECT_TRUE(sim::waitFor(
        [&] {
            if (exited())
                return true;
            board.run("boxctl", {"publish", "systemStatusConfigChanged", "x"});
            return false;
        },
        5000, 100));
    int status = board.wait(p, 5000);
    *out = sim::readFile(p.stdoutPath);
    return status;
}

TEST(GpioFailure, LedDaemonEndsWithStatusOneAtItsFirstLedWork)
{
    sim::Board board;
    breakTree(board, NO_TREE);
    std::string out;
    EXPECT_EQ(ledDaemonAtFirstLedWork(board, &out), 1);
    EXPECT_EQ(out, "Cannot open export file.\n");
}

// A line a kernel driver holds (on the model): the export is refused with
// EBUSY, unnoticed, no gpioN appears, and the program meets it at the
// direction file: "Cannot open direction file." and status 1, as for a
// missing line. Lines handled before it keep what they were given.
TEST(GpioHeldLine, EachProgramEndsAtTheDirectionFile)
{
    const std::string bin = sim::binDir();
    const std::string banner40 = "======/sys/class/gpio/gpio40======\nvalue=";
    struct Row {
        const char *program;
        std::vector<std::string> args;
        int held;
        std::string out;
    } rows[] = {
        {"phyReset", {}, 40, banner40 + "0\nCannot open direction file.\n"},
        // The PHY's pulse completes; the switch's line is never touched.
        {"phyReset",
         {},
         41,
         banner40 + "0\nout\nGPIOB8 value: 0\n" + banner40 + "1\nin\nGPIOB8 value: 1\n" +
             "======/sys/class/gpio/gpio41======\nvalue=0\nCannot open direction file.\n"},
        {"resetLine",
         {"RESET", "1"},
         231,
         "[main] [119] 1: " + bin + "/resetLine, 2: RESET\r\n[main] [132] argv[2]: 1\r\n"
         "[setToResetStatus] [67] cmdStr1: /sys/class/gpio/gpio231/direction\nCannot open direction file.\n"},
        {"resetButton",
         {"DEFAULT", "x"},
         205,
         "[main] [382] 1: " + bin + "/resetButton, 2: DEFAULT\r\n"
         "[initResetDefault] [109] cmdStr: /sys/class/gpio/gpio205/direction\nCannot open direction file.\n"},
        {"ledIndicator", {}, 202, "Cannot open direction file.\n"},
        {"ledIndicator", {}, 203, "Cannot open direction file.\n"},
    };
    sim::Board board;
    sim::GpioTree gpio(board.root());
    if (!gpio.model())
        GTEST_SKIP() << "runs on the FUSE GPIO model, which cannot be mounted here: " << gpio.why();
    for (const Row &r : rows) {
        const std::string name = std::string(r.program) + " with line " + std::to_string(r.held) + " held";
        ASSERT_EQ(gpio.reset(), 0);
        for (int line : sim::gpioLines())
            ASSERT_EQ(sim::gpioControl(board.root(), "held " + std::to_string(line) + " 0"), 0);
        ASSERT_EQ(sim::gpioControl(board.root(), "held " + std::to_string(r.held) + " 1"), 0) << name;
        std::string out;
        int status = r.program == std::string("ledIndicator") ? ledDaemonAtFirstLedWork(board, &out)
                                                              : board.run(r.program, r.args, &out, nullptr, 10000);
        EXPECT_EQ(status, 1) << name;
        EXPECT_EQ(out, r.out) << name;
        struct stat st;
        EXPECT_NE(stat(sim::gpioDirectionPath(board.root(), r.held).c_str(), &st), 0) << name;
        sim::GpioLineState state = {-1, -1, -1};
        ASSERT_EQ(sim::gpioLineState(board.root(), r.held, &state), 0);
        EXPECT_EQ(state.exported, 0) << name;
        if (r.held == 41) { // the PHY, released before: an input pulled up, out of reset
            EXPECT_EQ(sim::readFile(sim::gpioValuePath(board.root(), 40)), "1\n");
        }
    }
}

// A value file whose reads fail or return nothing (on the model): the
// read-back cannot tell that from a low line and prints 0, and the tool goes
// on and ends with 0; the lines are driven as without the fault.
TEST(GpioValueUnreadable, ReadBackPrintsZeroAndTheToolGoesOn)
{
    const std::string bin = sim::binDir();
    const std::string banner40 = "======/sys/class/gpio/gpio40======\nvalue=";
    const std::string banner41 = "======/sys/class/gpio/gpio41======\nvalue=";
    struct Row {
        const char *program;
        std::vector<std::string> args;
        int line;
        int fault; // an errno, or -1: reads return nothing
        std::string out;
    } rows[] = {
        {"phyReset", {}, 40, EIO,
         banner40 + "0\nout\nGPIOB8 value: 0\n" + banner40 + "1\nin\nGPIOB8 value: 0\n" + banner41 +
             "0\nout\nGPIOB9 value: 0\n" + banner41 + "1\nin\nGPIOB9 value: 1\n"},
        {"phyReset", {}, 41, -1,
         banner40 + "0\nout\nGPIOB8 value: 0\n" + banner40 + "1\nin\nGPIOB8 value: 1\n" + banner41 +
             "0\nout\nGPIOB9 value: 0\n" + banner41 + "1\nin\nGPIOB9 value: 0\n"},
        {"resetLine", {"RESET", "1"}, 231, EIO,
         "[main] [119] 1: " + bin + "/resetLine, 2: RESET\r\n[main] [132] argv[2]: 1\r\n"
         "[setToResetStatus] [67] cmdStr1: /sys/class/gpio/gpio231/direction\n"
         "[setToResetStatus] [81] cmdStr1: /sys/class/gpio/gpio231/value\n"
         "[setToResetStatus] [94] cmdStr1: /sys/class/gpio/gpio231/value\n"
         "GPIOH7 value1: 0\n"},
    };
    sim::Board board;
    sim::GpioTree gpio(board.root());
    if (!gpio.model())
        GTEST_SKIP() << "runs on the FUSE GPIO model, which cannot be mounted here: " << gpio.why();
    for (const Row &r : rows) {
        const std::string name = std::string(r.program) + " with the value of line " + std::to_string(r.line) +
                                 " unreadable";
        ASSERT_EQ(gpio.reset(), 0);
        ASSERT_EQ(sim::gpioSetReadFault(board.root(), r.line, r.fault), 0) << name;
        std::string out;
        EXPECT_EQ(board.run(r.program, r.args, &out, nullptr, 10000), 0) << name;
        EXPECT_EQ(out, r.out) << name;
        ASSERT_EQ(sim::gpioSetReadFault(board.root(), r.line, 0), 0) << name;
        sim::GpioLineState state = {-1, -1, -1};
        ASSERT_EQ(sim::gpioLineState(board.root(), r.line, &state), 0);
        EXPECT_EQ(state.value, 1) << name; // driven high, or released and pulled up
    }
}

} // namespace

// The model against the record of a real kernel: the same probe, run on the
// mounted model, answers every operation as the virtual box's kernel did
// (sim/kernelrules/gpio.rules, recorded by sim/kernelrules/record), but for
// the one answer where gpio-mockup is no board: a pulled-up line turned back
// into an input keeps the low level it was driven to there (the mockup
// applies its pull only when the pull is written or the line released); on
// the board, and in the model, the pull-up takes it to 1 at once.
TEST(GpioKernelRules, TheModelAnswersTheProbeAsTheKernelDid)
{
    sim::Board board;
    sim::GpioTree gpio(board.root());
    if (!gpio.model())
        GTEST_SKIP() << "runs on the FUSE GPIO model, which cannot be mounted here: " << gpio.why();
    std::string record = sim::readFile(sim::sourceDir() + "/sim/kernelrules/gpio.rules");
    ASSERT_FALSE(record.empty());
    const std::string released = "read value of the pulled-up line after \"out\" then \"in\" -> ok ";
    const std::string mockup = released + "\"0\\n\"\n", onTheBoard = released + "\"1\\n\"\n";
    size_t at = record.find(mockup);
    ASSERT_NE(at, std::string::npos) << "the record no longer shows gpio-mockup's answer";
    std::string expected = record;
    expected.replace(at, mockup.size(), onTheBoard);
    // Line 100 held by a driver, 205 pulled up as on the board.
    ASSERT_EQ(sim::gpioControl(board.root(), "held 100 1"), 0);
    std::string out, err;
    ASSERT_EQ(board.run(sim::simDir() + "/gpio_rules", {board.root() + "/sys/class/gpio", "20", "205", "100"}, &out,
                        &err),
              0)
        << err;
    EXPECT_EQ(out, expected);
}
