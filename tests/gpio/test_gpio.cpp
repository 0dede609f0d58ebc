// The GPIO model's rules, and the GPIO line operations in process against
// the mounted model.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board.h"
#include "boardroot.h"
#include "gpio.h"
#include "gpio_model_control.h"
#include "gpio_fs_args.h"
#include "gpio_model.h"
#include "sim_gpio.h"

namespace {

TEST(GpioNames, PortLetterAndPinOfEveryBoardLine)
{
    struct Row {
        int line;
        char port;
        int pin;
    } rows[] = {{40, 'B', 8}, {41, 'B', 9}, {202, 'G', 10}, {203, 'G', 11}, {205, 'G', 13},
                {231, 'H', 7}, {0, 'A', 0}, {287, 'I', 31}};
    for (const Row &r : rows) {
        // Both start at values that no row expects, so a call that returns 0 without filling them
        // in fails the comparison.
        char port = 0;
        int pin = -1;
        ASSERT_EQ(gpioPortName(r.line, &port, &pin), 0) << r.line;
        EXPECT_EQ(port, r.port) << r.line;
        EXPECT_EQ(pin, r.pin) << r.line;
    }
    char port;
    int pin;
    // 288 = 9 * 32 is the first number past port I, and -1 is the first below port A. These two
    // calls pin both ends of the accepted range.
    EXPECT_EQ(gpioPortName(288, &port, &pin), -1);
    EXPECT_EQ(gpioPortName(-1, &port, &pin), -1);
}

// Leading white space and one sign are taken, digits count up to the first other character, and
// text without digits gives 0. The two long rows ask for more than atoi promises: C leaves an
// out-of-range result undefined, while here it must stop at INT_MAX or INT_MIN.
TEST(GpioNames, TextConvertsAsAtoi)
{
    struct Row {
        const char *text;
        int value;
    } rows[] = {{"1\n", 1}, {"0\n", 0}, {"", 0}, {"  7", 7}, {"01", 1}, {"1x", 1}, {"abc", 0},
                {"-3", -3}, {"+4", 4}, {"\n\t12", 12}, {"99999999999", INT_MAX}, {"-99999999999", INT_MIN}};
    for (const Row &r : rows)
        EXPECT_EQ(gpioTextToInt(r.text), r.value) << "'" << r.text << "'";
}

// The kernel's rules, as the model gives them, one step at a time.
TEST(GpioModelRules, StepTable)
{
    enum Op { EXPORT, UNEXPORT, DIRECTION, VALUE, OUTSIDE, READ_DIRECTION, READ_VALUE };
    // The rows are one continuous story on a single model, so a row's expectation depends on the
    // rows above it. Inserting, removing or moving one can change what later rows should see.
    struct Step {
        Op op;
        // Used by the direction, value and outside steps. EXPORT and UNEXPORT name their line in
        // the text alone, as the sysfs files do, so the number here only helps the reader of those
        // rows.
        int line;
        const char *text; // written, or expected read
        // For a read, 0 means success with exactly the bytes of text, and a negative number is the
        // error that must come back.
        int result;       // write: 0 or -errno; OUTSIDE: the level
    } steps[] = {
        {READ_VALUE, 205, "", -ENOENT},             // not exported: no gpio205
        {EXPORT, 205, "205", 0},
        {READ_DIRECTION, 205, "in\n", 0},           // a fresh line: input at 0
        {READ_VALUE, 205, "0\n", 0},
        {EXPORT, 205, "205", -EBUSY},               // second export
        {EXPORT, 205, "205\n", -EBUSY},
        {VALUE, 205, "1", -EPERM},                  // a value to an input
        {OUTSIDE, 205, "", 1},                      // the board's level shows on an input
        {READ_VALUE, 205, "1\n", 0},
        {DIRECTION, 205, "out", 0},                 // "out" drives low
        {READ_VALUE, 205, "0\n", 0},
        {READ_DIRECTION, 205, "out\n", 0},
        {OUTSIDE, 205, "", 1},                      // a driven output ignores the board
        {READ_VALUE, 205, "0\n", 0},
        {VALUE, 205, "1", 0},
        {READ_VALUE, 205, "1\n", 0},
        {VALUE, 205, "7\n", 0},                     // any non-zero is high
        {READ_VALUE, 205, "1\n", 0},
        {VALUE, 205, "x", -EINVAL},
        {VALUE, 205, " 1", -EINVAL},
        {DIRECTION, 205, "out", 0},                 // "out" over a high output: low
        {READ_VALUE, 205, "0\n", 0},
        {DIRECTION, 205, "high", 0},
        {READ_VALUE, 205, "1\n", 0},
        {READ_DIRECTION, 205, "out\n", 0},
        {DIRECTION, 205, "in", 0},                  // back to input keeps the last level
        {READ_VALUE, 205, "1\n", 0},
        {READ_DIRECTION, 205, "in\n", 0},
        {DIRECTION, 205, "low\n", 0},
        {READ_VALUE, 205, "0\n", 0},
        {DIRECTION, 205, "int", -EINVAL},            // what "in" over "out" leaves in a plain file
        {DIRECTION, 205, "in\n\n", -EINVAL},
        {DIRECTION, 205, "IN", -EINVAL},
        {DIRECTION, 205, "", -EINVAL},
        {READ_DIRECTION, 205, "out\n", 0},
        {UNEXPORT, 205, "205", 0},
        {READ_DIRECTION, 205, "", -ENOENT},
        {UNEXPORT, 205, "205", -EINVAL},            // not exported
        {EXPORT, 288, "288", -EINVAL},              // beyond the nine chips
        {EXPORT, 300, "300", -EINVAL},
        {EXPORT, -1, "-1", -EINVAL},
        {EXPORT, 0, "abc", -EINVAL},
        {EXPORT, 0, " 40", -EINVAL},
        {EXPORT, 287, "287", 0},                    // last line of port I
        {EXPORT, 40, "0x28", 0},                    // the kernel takes hex too
        {READ_DIRECTION, 40, "in\n", 0},
    };
    sim::GpioModel m;
    sim::gpioModelInit(&m);
    int i = 0;
    for (const Step &s : steps) {
        char buf[16] = {0};
        // The length leaves out the terminating null, so "205\n" is written as 4 bytes and the
        // empty direction text as 0 bytes. For a read step the same number is the count of bytes
        // expected back.
        size_t n = strlen(s.text);
        switch (s.op) {
        case EXPORT:
            EXPECT_EQ(sim::gpioModelExport(&m, s.text, n), s.result) << "step " << i;
            break;
        case UNEXPORT:
            EXPECT_EQ(sim::gpioModelUnexport(&m, s.text, n), s.result) << "step " << i;
            break;
        case DIRECTION:
            EXPECT_EQ(sim::gpioModelWriteDirection(&m, s.line, s.text, n), s.result) << "step " << i;
            break;
        case VALUE:
            EXPECT_EQ(sim::gpioModelWriteValue(&m, s.line, s.text, n), s.result) << "step " << i;
            break;
        case OUTSIDE:
            // The result column holds the level to apply here, not an expected return value. The
            // call itself must return 0 even when the line is a driven output and the level does
            // not show.
            EXPECT_EQ(sim::gpioModelSetOutside(&m, s.line, s.result), 0) << "step " << i;
            break;
        case READ_DIRECTION:
        case READ_VALUE: {
            int got = s.op == READ_VALUE ? sim::gpioModelReadValue(&m, s.line, buf, sizeof(buf))
                                         : sim::gpioModelReadDirection(&m, s.line, buf, sizeof(buf));
            // A read returns its byte count, so a successful row turns its 0 into the length of
            // the text: "in\n" must return 3 and "1\n" must return 2. An error row compares the
            // negative errno as it stands.
            EXPECT_EQ(got, s.result == 0 ? (int)n : s.result) << "step " << i;
            // A negative result must not reach the string constructor, which would take it as a
            // huge unsigned length.
            if (got >= 0) {
                EXPECT_EQ(std::string(buf, got), s.text) << "step " << i;
            }
            break;
        }
        }
        ++i;
    }
}

// A fault belongs to one line and lasts until it is replaced, so the same model goes through an
// empty read, an error and back to normal.
TEST(GpioModelRules, ReadFaultsOnTheValueFile)
{
    sim::GpioModel m;
    sim::gpioModelInit(&m);
    ASSERT_EQ(sim::gpioModelExport(&m, "205", 3), 0);
    char buf[16];
    ASSERT_EQ(sim::gpioModelSetReadFault(&m, 205, sim::GPIO_FAULT_EMPTY), 0);
    // An empty read is a success of 0 bytes, as at the end of a file, and so differs from the
    // negative errno checked next.
    EXPECT_EQ(sim::gpioModelReadValue(&m, 205, buf, sizeof(buf)), 0);
    ASSERT_EQ(sim::gpioModelSetReadFault(&m, 205, EIO), 0);
    EXPECT_EQ(sim::gpioModelReadValue(&m, 205, buf, sizeof(buf)), -EIO);
    EXPECT_EQ(sim::gpioModelReadDirection(&m, 205, buf, sizeof(buf)), 3); // only the value file
    ASSERT_EQ(sim::gpioModelSetReadFault(&m, 205, sim::GPIO_FAULT_NONE), 0);
    // With the fault cleared the fresh input reads "0\n" again, which is 2 bytes: the faults hid
    // the level and did not change it.
    EXPECT_EQ(sim::gpioModelReadValue(&m, 205, buf, sizeof(buf)), 2);
}

// The GPIO operations in this process against the mounted model.
class GpioOps : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp returns at once and keeps the test body from running, so the bodies
        // below can rely on a mounted model and on the board being in use in this process.
        if (!board.model())
            GTEST_SKIP() << "runs on the FUSE GPIO model, which cannot be mounted here: " << board.tree().why();
        board.useInThisProcess();
    }
    // Reads through the mounted file rather than from the model's memory, so the text keeps the
    // newline that the file gives: "1\n", not "1".
    std::string value(int line) { return sim::readFile(sim::gpioValuePath(board.root(), line)); }
    std::string direction(int line) { return sim::readFile(sim::gpioDirectionPath(board.root(), line)); }
    // Asks for the line's state without needing its gpioN folder, so it also answers for a line
    // that was not exported.
    int exported(int line)
    {
        // If the query fails and leaves the fields alone, the -1 returned matches neither the 0
        // nor the 1 that callers expect. The check below is an EXPECT because ASSERT cannot be
        // used in a function that returns a value.
        sim::GpioLineState st = {-1, -1, -1};
        EXPECT_EQ(sim::gpioLineState(board.root(), line, &st), 0);
        return st.exported;
    }
    // GoogleTest builds a new fixture object for each test, so every test here gets its own
    // GpioRoot.
    sim::GpioRoot board;
};

TEST_F(GpioOps, TheMountedTreeAnswersAsTheKernel)
{
    const std::string gpio = board.path("/sys/class/gpio");
    // The chips, as the kernel lists them.
    for (int chip = 0; chip < 9; ++chip) {
        // The folder carries the chip's first line number, not its index: chip 2 is gpiochip64,
        // with base 64 and label GPIOC.
        std::string dir = gpio + "/gpiochip" + std::to_string(chip * 32);
        EXPECT_EQ(sim::readFile(dir + "/base"), std::to_string(chip * 32) + "\n");
        EXPECT_EQ(sim::readFile(dir + "/ngpio"), "32\n");
        EXPECT_EQ(sim::readFile(dir + "/label"), std::string("GPIO") + "ABCDEFGHI"[chip] + "\n");
    }
    struct stat st;
    EXPECT_NE(stat((gpio + "/gpio40").c_str(), &st), 0); // nothing exported yet
    EXPECT_EQ(open((gpio + "/export").c_str(), O_RDONLY), -1); // write-only
    EXPECT_EQ(errno, EACCES);
    // The rows run in order on one tree. The gpio40 files exist only between the accepted export
    // and the accepted unexport, which is why the same value write first meets EPERM on an input
    // and at the end ENOENT.
    struct Row {
        std::string file;
        std::string text;
        // A positive errno, or 0 for success; the model's own functions return the same codes
        // negated.
        int err;
    } rows[] = {
        {"/export", "40", 0},
        {"/export", "40", EBUSY},
        {"/export", "300", EINVAL},
        {"/export", "288", EINVAL},
        {"/gpio40/value", "1", EPERM},
        {"/gpio40/direction", "int", EINVAL},
        {"/gpio40/direction", "high", 0},
        {"/gpio40/value", "0", 0},
        {"/unexport", "40", 0},
        {"/unexport", "40", EINVAL},
        {"/gpio40/value", "1", ENOENT},
    };
    for (const Row &r : rows)
        EXPECT_EQ(sim::gpioWriteFile(gpio + r.file, r.text), r.err) << r.file << " '" << r.text << "'";
    // A new file cannot be made in the tree.
    EXPECT_FALSE(sim::writeFile(gpio + "/gpio99", "1"));
}

// The two LED lines are 202 and 203. Both become outputs, but only 202 follows the high and low
// calls below; 203 stays at 0 throughout.
TEST_F(GpioOps, LedLinesAreDirectedAndDriven)
{
    EXPECT_EQ(initLED(), 0);
    EXPECT_EQ(direction(202), "out\n");
    EXPECT_EQ(direction(203), "out\n");
    EXPECT_EQ(exported(202), 1);
    EXPECT_EQ(exported(203), 1);
    EXPECT_EQ(setHighVoltage(), 0);
    EXPECT_EQ(value(202), "1\n");
    EXPECT_EQ(value(203), "0\n");
    EXPECT_EQ(setLowVoltage(), 0);
    EXPECT_EQ(value(202), "0\n");
    EXPECT_EQ(value(203), "0\n");
    // Exported again: the kernel refuses (EBUSY) and the operation goes on;
    // "out" drives the lit LED low.
    EXPECT_EQ(setHighVoltage(), 0);
    EXPECT_EQ(initLED(), 0);
    EXPECT_EQ(value(202), "0\n");
    EXPECT_EQ(direction(202), "out\n");
}

TEST_F(GpioOps, ResetDefaultTraceOnlyWhenSwitchedOn)
{
    for (int trace : {0, 1}) {
        gpioTraceResetDefault = trace;
        testing::internal::CaptureStdout();
        EXPECT_EQ(initResetDefault(), 0);
        // Text still in the stdio buffer has to reach the captured descriptor before the capture
        // ends, or the comparison could miss it.
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        // The output is compared byte for byte, so the bracketed number is part of the fixed text
        // and has no tie to line numbers in this test.
        EXPECT_EQ(out, trace ? "[initResetDefault] [109] cmdStr: /sys/class/gpio/gpio205/direction\n" : "");
        EXPECT_EQ(exported(205), 1);
        EXPECT_EQ(direction(205), "in\n");
        EXPECT_EQ(value(205), "1\n"); // the button released: the board's pull-up
    }
    // The switch is a global of this process, so leaving it at 1 would add output to later tests.
    // The loop uses only EXPECT checks, which do not return early, so this line is reached even
    // after a mismatch.
    gpioTraceResetDefault = 0;
}

TEST_F(GpioOps, ResetStatusRefusesEveryLevelButOne)
{
    for (int level : {0, 2, -1, 7}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(setToResetStatus(level), -1);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << level;
        EXPECT_EQ(exported(231), 0) << level;
    }
    for (int run = 0; run < 2; ++run) { // the second export is refused: no matter
        testing::internal::CaptureStdout();
        EXPECT_EQ(setToResetStatus(1), 0);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "[setToResetStatus] [67] cmdStr1: /sys/class/gpio/gpio231/direction\n"
                  "[setToResetStatus] [81] cmdStr1: /sys/class/gpio/gpio231/value\n"
                  "[setToResetStatus] [94] cmdStr1: /sys/class/gpio/gpio231/value\n"
                  "GPIOH7 value1: 1\n");
        EXPECT_EQ(direction(231), "out\n");
        EXPECT_EQ(value(231), "1\n");
    }
}

} // namespace

namespace {

// The board's pulls: what an input reads after each step, per pull. A pulled
// line turned into an input takes the board's level at once; a line without
// a pull floats at its last level (what gpio-mockup does for every line).
TEST(GpioModelRules, PullsDecideWhatAReleasedLineReads)
{
    enum Op { PULL, EXPORT, DIRECTION, OUTSIDE, UNEXPORT, RESET };
    struct Step {
        Op op;
        const char *text; // DIRECTION: the text; PULL: up/down/none
        int level;        // OUTSIDE: the level
        // The value is read after every step, not only after the ones that change it, so a row
        // also states what a step must leave alone.
        const char *reads; // gpio40/value afterwards ("" not exported)
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"pull-up: released after low, after high",
         {{PULL, "up", 0, ""}, {EXPORT, "", 0, "1\n"}, {DIRECTION, "out", 0, "0\n"}, {DIRECTION, "in", 0, "1\n"},
          {DIRECTION, "high", 0, "1\n"}, {DIRECTION, "in", 0, "1\n"}}},
        {"pull-down: released after high",
         {{PULL, "down", 0, ""}, {EXPORT, "", 0, "0\n"}, {DIRECTION, "high", 0, "1\n"}, {DIRECTION, "in", 0, "0\n"}}},
        {"no pull: the line keeps what it was driven to",
         {{EXPORT, "", 0, "0\n"}, {DIRECTION, "high", 0, "1\n"}, {DIRECTION, "in", 0, "1\n"},
          {DIRECTION, "low", 0, "0\n"}, {DIRECTION, "in", 0, "0\n"}}},
        {"pull-up with the board pulling the line low (a pressed button)",
         {{PULL, "up", 0, ""}, {EXPORT, "", 0, "1\n"}, {OUTSIDE, "", 0, "0\n"}, {DIRECTION, "high", 0, "1\n"},
          {DIRECTION, "in", 0, "0\n"}, {OUTSIDE, "", 1, "1\n"}}},
        {"a pull set on a released input shows at once, a driven output ignores it",
         {{EXPORT, "", 0, "0\n"}, {PULL, "up", 0, "1\n"}, {DIRECTION, "out", 0, "0\n"}, {PULL, "up", 0, "0\n"},
          {PULL, "none", 0, "0\n"}, {DIRECTION, "in", 0, "0\n"}}},
        {"a reset keeps the pull: a fresh line reads its level",
         {{PULL, "up", 0, ""}, {EXPORT, "", 0, "1\n"}, {DIRECTION, "out", 0, "0\n"}, {RESET, "", 0, ""},
          {EXPORT, "", 0, "1\n"}, {DIRECTION, "out", 0, "0\n"}, {UNEXPORT, "", 0, ""}, {EXPORT, "", 0, "0\n"}}},
    };
    for (const Case &c : cases) {
        // Each case needs a new model, since a reset would not do: it keeps the pulls, and one
        // case's pull-up would carry over into the next.
        sim::GpioModel m;
        sim::gpioModelInit(&m);
        int i = 0;
        for (const Step &s : c.steps) {
            switch (s.op) {
            case PULL: {
                // Text other than "up" and "down" falls through to no pull, so a misspelt word in
                // the table would quietly test the unpulled line.
                int pull = strcmp(s.text, "up") == 0     ? sim::GPIO_PULL_UP
                           : strcmp(s.text, "down") == 0 ? sim::GPIO_PULL_DOWN
                                                         : sim::GPIO_PULL_NONE;
                // A failed ASSERT leaves the whole test function, so the remaining steps and cases
                // do not run on a model in an unexpected state.
                ASSERT_EQ(sim::gpioModelSetPull(&m, 40, pull), 0) << c.name << " step " << i;
                break;
            }
            case EXPORT:
                ASSERT_EQ(sim::gpioModelExport(&m, "40", 2), 0) << c.name << " step " << i;
                break;
            case UNEXPORT:
                // Unexporting is not a reset. In the last case the line was driven low before this
                // step, and a new export still reads "0\n" despite the pull-up.
                ASSERT_EQ(sim::gpioModelUnexport(&m, "40", 2), 0) << c.name << " step " << i;
                break;
            case DIRECTION:
                ASSERT_EQ(sim::gpioModelWriteDirection(&m, 40, s.text, strlen(s.text)), 0) << c.name << " step " << i;
                break;
            case OUTSIDE:
                // The outside level wins over the pull and is remembered while the line is driven.
                // In the button case the line is set to 0, driven high to read 1, and reads 0
                // again as soon as it is an input.
                ASSERT_EQ(sim::gpioModelSetOutside(&m, 40, s.level), 0) << c.name << " step " << i;
                break;
            case RESET:
                // A reset unexports the line, so the read that follows must fail, and it brings
                // the level back to the pull's: the next export reads "1\n" although the line was
                // last driven low.
                sim::gpioModelReset(&m);
                break;
            }
            char buf[16] = {0};
            int got = sim::gpioModelReadValue(&m, 40, buf, sizeof(buf));
            // A failed read becomes the empty string, which is how the table writes "not
            // exported". No read fault is set in this test, so an empty read cannot be mistaken
            // for it.
            EXPECT_EQ(got < 0 ? std::string() : std::string(buf, got), s.reads) << c.name << " step " << i;
            ++i;
        }
    }
    sim::GpioModel m;
    sim::gpioModelInit(&m);
    // Setting up the model reports a bad line or an unknown pull with a plain -1, unlike the file
    // operations, which return a negative errno.
    EXPECT_EQ(sim::gpioModelSetPull(&m, 288, sim::GPIO_PULL_UP), -1);
    EXPECT_EQ(sim::gpioModelSetPull(&m, 40, 3), -1);
}

// A line a kernel driver holds cannot be exported: EBUSY, and no gpioN.
TEST(GpioModelRules, ALineHeldByADriverCannotBeExported)
{
    sim::GpioModel m;
    sim::gpioModelInit(&m);
    ASSERT_EQ(sim::gpioModelSetHeld(&m, 231, 1), 0);
    char buf[16];
    EXPECT_EQ(sim::gpioModelExport(&m, "231", 3), -EBUSY);
    // The refused export must leave nothing behind: the direction file stays absent for reading
    // and writing, and there is nothing to unexport.
    EXPECT_EQ(sim::gpioModelExported(&m, 231), 0);
    EXPECT_EQ(sim::gpioModelReadDirection(&m, 231, buf, sizeof(buf)), -ENOENT);
    EXPECT_EQ(sim::gpioModelWriteDirection(&m, 231, "out", 3), -ENOENT);
    EXPECT_EQ(sim::gpioModelUnexport(&m, "231", 3), -EINVAL);
    sim::gpioModelReset(&m); // the driver is still there after a reboot
    EXPECT_EQ(sim::gpioModelExport(&m, "231", 3), -EBUSY);
    ASSERT_EQ(sim::gpioModelSetHeld(&m, 231, 0), 0);
    // Once the driver lets go, the same export succeeds. The line is now taken the other way
    // round, which the next check depends on.
    EXPECT_EQ(sim::gpioModelExport(&m, "231", 3), 0);
    // A line exported through sysfs cannot be taken by a driver.
    EXPECT_EQ(sim::gpioModelSetHeld(&m, 231, 1), -1);
    EXPECT_EQ(sim::gpioModelSetHeld(&m, 300, 1), -1);
}

// The control protocol, command by command, with the state each leaves.
TEST(GpioControlProtocol, CommandTable)
{
    // The commands share one model and run in order. A missing word, an extra word or a line out
    // of range is a bad command, while a complete command with an unknown pull or fault gets its
    // own message.
    struct Row {
        const char *command;
        // In the replies to get, the last field is the level: it goes to 1 with the pull-up, to 0
        // with the outside level, and back to 1 after the reset, which drops the outside level.
        const char *reply;
    } rows[] = {
        {"get 40", "ok 0 in 0"},
        {"pull 40 up", "ok"},
        {"get 40", "ok 0 in 1"},
        {"pull 40 sideways", "error bad pull"},
        {"pull 40", "error bad command"},
        {"level 40 0", "ok"},
        {"get 40", "ok 0 in 0"},
        {"level 40 2", "error bad command"},
        {"fault 40 5", "ok"},
        {"fault 40 empty", "ok"},
        {"fault 40 none", "ok"},
        {"fault 40 5x", "error bad fault"},
        {"fault 40 0", "error bad fault"},
        {"held 231 1", "ok"},
        {"held 231 yes", "error bad command"},
        {"get 288", "error bad command"},
        {"get -1", "error bad command"},
        {"get 40 extra", "error bad command"},
        {"reset now", "error bad command"},
        {"", "error bad command"},
        {"reset", "ok"},
        {"get 40", "ok 0 in 1"}, // the pull-up stays across a reset
    };
    sim::GpioModel m;
    sim::gpioModelInit(&m);
    for (const Row &r : rows)
        EXPECT_EQ(sim::gpioModelCommand(&m, r.command), r.reply) << r.command;
    EXPECT_EQ(sim::gpioModelExport(&m, "231", 3), -EBUSY); // held stays too
    ASSERT_EQ(sim::gpioModelCommand(&m, "held 231 0"), "ok");
    // The hold has to be released first, or this export would be refused. Exporting then sets up
    // the opposite conflict, where the hold is refused with a message of its own.
    ASSERT_EQ(sim::gpioModelExport(&m, "231", 3), 0);
    EXPECT_EQ(sim::gpioModelCommand(&m, "held 231 1"), "error line exported");
}

// sim_gpio_fs's command line: what each form sets up.
TEST(GpioFsArgs, CommandLineTable)
{
    struct Row {
        std::vector<std::string> args;
        // 0 for an accepted command line and 2 for a refused one. Rows with 2 leave the remaining
        // columns empty, and those are not compared.
        int rc;
        std::string mountpoint, control;
        std::vector<sim::GpioLinePull> pulls;
        std::vector<int> held;
    } rows[] = {
        {{"/mnt"}, 0, "/mnt", "", {}, {}},
        {{"/mnt", "--control", "/c", "--pull-up", "20", "--pull-down", "21", "--held", "22"},
         0, "/mnt", "/c", {{20, sim::GPIO_PULL_UP}, {21, sim::GPIO_PULL_DOWN}}, {22}},
        {{"--root", "/r"}, 0, "/r/sys/class/gpio", "/r/sim/gpio.ctl",
         {{40, sim::GPIO_PULL_UP}, {41, sim::GPIO_PULL_UP}, {205, sim::GPIO_PULL_UP}}, {}},
        {{"--root", "/r", "--pull-none", "40", "--held", "231"}, 0, "/r/sys/class/gpio", "/r/sim/gpio.ctl",
         {{40, sim::GPIO_PULL_UP}, {41, sim::GPIO_PULL_UP}, {205, sim::GPIO_PULL_UP}, {40, sim::GPIO_PULL_NONE}},
         {231}},
        {{}, 2, "", "", {}, {}},
        {{"/a", "/b"}, 2, "", "", {}, {}},
        {{"--root", "r"}, 2, "", "", {}, {}},
        {{"--root", "/r", "/mnt"}, 2, "", "", {}, {}},
        {{"--root", "/r", "--control", "/c"}, 2, "", "", {}, {}},
        {{"/mnt", "--pull-up", "288"}, 2, "", "", {}, {}},
        {{"/mnt", "--pull-up", "4x"}, 2, "", "", {}, {}},
        {{"/mnt", "--held", ""}, 2, "", "", {}, {}},
        {{"/mnt", "--pull-up"}, 2, "", "", {}, {}},
        {{"/mnt", "--sideways"}, 2, "", "", {}, {}},
    };
    for (const Row &r : rows) {
        std::vector<std::string> words = {"sim_gpio_fs"};
        words.insert(words.end(), r.args.begin(), r.args.end());
        // The pointers refer to the characters inside words, so words must not grow or change once
        // they are taken. An empty argument still yields a valid pointer to its terminating null,
        // which the row with an empty held line needs.
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(&w[0]);
        // The array ends in a null pointer, as main's argv does, but the count passed below is
        // that of words and leaves it out.
        argv.push_back(nullptr);
        std::string name;
        for (const std::string &w : r.args)
            name += w + " ";
        sim::GpioFsArgs args;
        std::string error;
        ASSERT_EQ(sim::gpioFsParseArgs((int)words.size(), argv.data(), &args, &error), r.rc) << name;
        if (r.rc != 0) {
            // A refused command line must explain itself; the search accepts whatever text stands
            // around the usage line.
            EXPECT_NE(error.find("usage: sim_gpio_fs"), std::string::npos) << name;
            continue;
        }
        EXPECT_EQ(args.mountpoint, r.mountpoint) << name;
        EXPECT_EQ(args.control, r.control) << name;
        // The sizes have to agree before the loop, which uses one index for both lists.
        ASSERT_EQ(args.pulls.size(), r.pulls.size()) << name;
        for (size_t i = 0; i < r.pulls.size(); ++i) {
            EXPECT_EQ(args.pulls[i].line, r.pulls[i].line) << name << i;
            EXPECT_EQ(args.pulls[i].pull, r.pulls[i].pull) << name << i;
        }
        EXPECT_EQ(args.held, r.held) << name;
    }
    // The later pull of a line wins; held lines refuse export.
    char *argv[] = {(char *)"sim_gpio_fs", (char *)"--root", (char *)"/r", (char *)"--pull-none", (char *)"40",
                    (char *)"--held", (char *)"231", nullptr};
    sim::GpioFsArgs args;
    std::string error;
    // Seven words, without the closing null pointer.
    ASSERT_EQ(sim::gpioFsParseArgs(7, argv, &args, &error), 0);
    sim::GpioModel m;
    sim::gpioModelInit(&m);
    ASSERT_EQ(sim::gpioFsApplyArgs(args, &m), 0);
    sim::gpioModelReset(&m);
    EXPECT_EQ(m.lines[40].pull, sim::GPIO_PULL_NONE);
    EXPECT_EQ(m.lines[41].value, 1);
    EXPECT_EQ(m.lines[205].value, 1);
    EXPECT_EQ(sim::gpioModelExport(&m, "231", 3), -EBUSY);
}

} // namespace
