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
        char port = 0;
        int pin = -1;
        ASSERT_EQ(gpioPortName(r.line, &port, &pin), 0) << r.line;
        EXPECT_EQ(port, r.port) << r.line;
        EXPECT_EQ(pin, r.pin) << r.line;
    }
    char port;
    int pin;
    EXPECT_EQ(gpioPortName(288, &port, &pin), -1);
    EXPECT_EQ(gpioPortName(-1, &port, &pin), -1);
}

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
    struct Step {
        Op op;
        int line;
        const char *text; // written, or expected read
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
            EXPECT_EQ(sim::gpioModelSetOutside(&m, s.line, s.result), 0) << "step " << i;
            break;
        case READ_DIRECTION:
        case READ_VALUE: {
            int got = s.op == READ_VALUE ? sim::gpioModelReadValue(&m, s.line, buf, sizeof(buf))
                                         : sim::gpioModelReadDirection(&m, s.line, buf, sizeof(buf));
            EXPECT_EQ(got, s.result == 0 ? (int)n : s.result) << "step " << i;
            if (got >= 0) {
                EXPECT_EQ(std::string(buf, got), s.text) << "step " << i;
            }
            break;
        }
        }
        ++i;
    }
}

TEST(GpioModelRules, ReadFaultsOnTheValueFile)
{
    sim::GpioModel m;
    sim::gpioModelInit(&m);
    ASSERT_EQ(sim::gpioModelExport(&m, "205", 3), 0);
    char buf[16];
    ASSERT_EQ(sim::gpioModelSetReadFault(&m, 205, sim::GPIO_FAULT_EMPTY), 0);
    EXPECT_EQ(sim::gpioModelReadValue(&m, 205, buf, sizeof(buf)), 0);
    ASSERT_EQ(sim::gpioModelSetReadFault(&m, 205, EIO), 0);
    EXPECT_EQ(sim::gpioModelReadValue(&m, 205, buf, sizeof(buf)), -EIO);
    EXPECT_EQ(sim::gpioModelReadDirection(&m, 205, buf, sizeof(buf)), 3); // only the value file
    ASSERT_EQ(sim::gpioModelSetReadFault(&m, 205, sim::GPIO_FAULT_NONE), 0);
    EXPECT_EQ(sim::gpioModelReadValue(&m, 205, buf, sizeof(buf)), 2);
}

// The GPIO operations in this process against the mounted model.
class GpioOps : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!board.model())
            GTEST_SKIP() << "runs on the FUSE GPIO model, which cannot be mounted here: " << board.tree().why();
        board.useInThisProcess();
    }
    std::string value(int line) { return sim::readFile(sim::gpioValuePath(board.root(), line)); }
    std::string direction(int line) { return sim::readFile(sim::gpioDirectionPath(board.root(), line)); }
    int exported(int line)
    {
        sim::GpioLineState st = {-1, -1, -1};
        EXPECT_EQ(sim::gpioLineState(board.root(), line, &st), 0);
        return st.exported;
    }
    sim::GpioRoot board;
};

TEST_F(GpioOps, TheMountedTreeAnswersAsTheKernel)
{
    const std::string gpio = board.path("/sys/class/gpio");
    // The chips, as the kernel lists them.
    for (int chip = 0; chip < 9; ++chip) {
        std::string dir = gpio + "/gpiochip" + std::to_string(chip * 32);
        EXPECT_EQ(sim::readFile(dir + "/base"), std::to_string(chip * 32) + "\n");
        EXPECT_EQ(sim::readFile(dir + "/ngpio"), "32\n");
        EXPECT_EQ(sim::readFile(dir + "/label"), std::string("GPIO") + "ABCDEFGHI"[chip] + "\n");
    }
    struct stat st;
    EXPECT_NE(stat((gpio + "/gpio40").c_str(), &st), 0); // nothing exported yet
    EXPECT_EQ(open((gpio + "/export").c_str(), O_RDONLY), -1); // write-only
    EXPECT_EQ(errno, EACCES);
    struct Row {
        std::string file;
        std::string text;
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
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, trace ? "[initResetDefault] [109] cmdStr: /sys/class/gpio/gpio205/direction\n" : "");
        EXPECT_EQ(exported(205), 1);
        EXPECT_EQ(direction(205), "in\n");
        EXPECT_EQ(value(205), "1\n"); // the button released: the board's pull-up
    }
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
