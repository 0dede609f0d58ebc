// The GPIO line operations against the simulated sysfs tree, in process.
#include <gtest/gtest.h>
#include <limits.h>

#include "board.h"
#include "boardroot.h"
#include "gpio.h"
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

class GpioOps : public ::testing::Test {
protected:
    void SetUp() override { board.useInThisProcess(); }
    std::string value(int line) { return sim::readFile(sim::gpioValuePath(board.root(), line)); }
    std::string direction(int line) { return sim::readFile(sim::gpioDirectionPath(board.root(), line)); }
    std::string exported() { return sim::readFile(board.path("/sys/class/gpio/export")); }
    sim::GpioRoot board;
};

TEST_F(GpioOps, LedLinesAreDirectedAndDriven)
{
    EXPECT_EQ(initLED(), 0);
    EXPECT_EQ(direction(202), "out");
    EXPECT_EQ(direction(203), "out");
    EXPECT_EQ(exported(), "203"); // both exported, 203 last
    EXPECT_EQ(setHighVoltage(), 0);
    EXPECT_EQ(value(202), "1");
    EXPECT_EQ(value(203), "0");
    EXPECT_EQ(setLowVoltage(), 0);
    EXPECT_EQ(value(202), "0");
    EXPECT_EQ(value(203), "0");
    // An already exported line is exported again without complaint.
    EXPECT_EQ(initLED(), 0);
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
        EXPECT_EQ(exported(), "205");
        EXPECT_EQ(direction(205).substr(0, 2), "in");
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
        EXPECT_EQ(exported(), "") << level;
        EXPECT_EQ(value(231), "0\n") << level;
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(setToResetStatus(1), 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[setToResetStatus] [67] cmdStr1: /sys/class/gpio/gpio231/direction\n"
              "[setToResetStatus] [81] cmdStr1: /sys/class/gpio/gpio231/value\n"
              "[setToResetStatus] [94] cmdStr1: /sys/class/gpio/gpio231/value\n"
              "GPIOH7 value1: 1\n");
    EXPECT_EQ(direction(231), "out");
    EXPECT_EQ(value(231), "1");
}

} // namespace
