#include "gpio.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "boardroot.h"
#include "boxtime.h"

int gpioTraceResetDefault = 0;

namespace {

const char gpioPortTable[] = "ABCDEFGHI";
const char exportPath[] = "/sys/class/gpio/export";

// Ends the process after a sysfs file that must be written could not be
// opened. Every thread goes with it; nothing else is cleaned up.
[[noreturn]] void gpioFail(const char *message)
{
    printf("%s\n", message);
    fflush(stdout);
    _exit(1);
}

// Opens a box path through the board root, close-on-exec (a program that
// another thread starts meanwhile must not hold a line's file). A path that
// cannot be mapped counts as a file that cannot be opened.
FILE *openBoxFile(const char *boxPath, const char *mode)
{
    char path[1024];
    char cloexecMode[8];
    if (board_path(boxPath, path, sizeof(path)) != 0 ||
        snprintf(cloexecMode, sizeof(cloexecMode), "%se", mode) >= (int)sizeof(cloexecMode))
        return nullptr;
    return fopen(path, cloexecMode);
}

// "/sys/class/gpio/gpio%d/<leaf>" into a 256-byte field; -1 when cut.
int linePath(char (&out)[256], int line, const char *format)
{
    int n = snprintf(out, sizeof(out), format, line);
    if (n < 0 || n >= (int)sizeof(out)) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

int directionPath(char (&out)[256], int line)
{
    return linePath(out, line, "/sys/class/gpio/gpio%d/direction");
}

int valuePath(char (&out)[256], int line)
{
    return linePath(out, line, "/sys/class/gpio/gpio%d/value");
}

void exportLine(int line)
{
    FILE *f = openBoxFile(exportPath, "w");
    if (f == nullptr)
        gpioFail("Cannot open export file.");
    // The kernel refuses a line that is already exported; that is harmless
    // and not examined.
    fprintf(f, "%d", line);
    fclose(f);
}

void setDirection(int line, int output)
{
    char path[256];
    FILE *f = directionPath(path, line) == 0 ? openBoxFile(path, "rb+") : nullptr;
    if (f == nullptr)
        gpioFail("Cannot open direction file.");
    if (output)
        fwrite("out", 1, 3, f);
    else
        fwrite("in", 1, 2, f);
    fclose(f);
}

void setValue(int line, int value)
{
    char path[256];
    FILE *f = valuePath(path, line) == 0 ? openBoxFile(path, "w") : nullptr;
    if (f == nullptr)
        gpioFail("Cannot write value.");
    // A value written to an input line is refused by the kernel; not examined.
    fprintf(f, "%d", value);
    fclose(f);
}

void readBack(int line, const char *label)
{
    char path[256];
    FILE *f = valuePath(path, line) == 0 ? openBoxFile(path, "rb") : nullptr;
    if (f == nullptr) {
        printf("Cannot open value file.\n");
        return;
    }
    char buf[10];
    memset(buf, 0, sizeof(buf));
    size_t got = fread(buf, 1, sizeof(buf) - 1, f);
    (void)got;
    char port = '?';
    int pin = 0;
    gpioPortName(line, &port, &pin);
    printf("GPIO%c%d %s: %d\n", port, pin, label, gpioTextToInt(buf));
    fclose(f);
}

// Runs "cat <direction path>" through the shell; the kernel's "in" or "out"
// lands on standard output after everything printed so far.
void echoDirection(int line)
{
    char command[256], mapped[1024];
    int n = snprintf(command, sizeof(command), "cat /sys/class/gpio/gpio%d/direction", line);
    if (n < 0 || n >= (int)sizeof(command))
        return;
    if (board_shell_command(command, mapped, sizeof(mapped)) != 0)
        return;
    fflush(stdout);
    int status = system(mapped);
    (void)status;
}

int pulseResetLine(int line, int level)
{
    exportLine(line);
    printf("======/sys/class/gpio/gpio%d======\n", line);
    printf("value=%d\n", level);
    setDirection(line, level == 0);
    echoDirection(line);
    setValue(line, level);
    readBack(line, "value");
    fflush(stdout);
    sleepMicroseconds(100000UL);
    return 0;
}

} // namespace

int gpioPortName(int line, char *port, int *pin)
{
    if (line < 0 || line / 32 >= (int)(sizeof(gpioPortTable) - 1))
        return -1;
    *port = gpioPortTable[line / 32];
    *pin = line % 32;
    return 0;
}

int gpioTextToInt(const char *text)
{
    const char *p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
        ++p;
    int negative = 0;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (value <= (long long)INT_MAX + 1)
            value = value * 10 + (*p - '0');
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return (int)value;
}

int initLED(void)
{
    exportLine(GPIO_LINE_LED);
    exportLine(GPIO_LINE_LED2);
    setDirection(GPIO_LINE_LED, 1);
    setDirection(GPIO_LINE_LED2, 1);
    return 0;
}

int setHighVoltage(void)
{
    setValue(GPIO_LINE_LED, 1);
    setValue(GPIO_LINE_LED2, 0);
    return 0;
}

int setLowVoltage(void)
{
    setValue(GPIO_LINE_LED, 0);
    setValue(GPIO_LINE_LED2, 0);
    return 0;
}

int initResetDefault(void)
{
    exportLine(GPIO_LINE_RESET_DEFAULT);
    if (gpioTraceResetDefault) {
        char path[256];
        directionPath(path, GPIO_LINE_RESET_DEFAULT);
        printf("[%s] [%d] cmdStr: %s\n", "initResetDefault", 109, path);
    }
    setDirection(GPIO_LINE_RESET_DEFAULT, 0);
    return 0;
}

int initIP101G(int level)
{
    return pulseResetLine(GPIO_LINE_IP101G, level);
}

int initIP175(int level)
{
    return pulseResetLine(GPIO_LINE_IP175, level);
}

int setToResetStatus(int level)
{
    if (level != 1)
        return -1;
    char direction[256], value[256];
    directionPath(direction, GPIO_LINE_RESET_CONTROL);
    valuePath(value, GPIO_LINE_RESET_CONTROL);
    exportLine(GPIO_LINE_RESET_CONTROL);
    printf("[%s] [%d] cmdStr1: %s\n", "setToResetStatus", 67, direction);
    setDirection(GPIO_LINE_RESET_CONTROL, 1);
    printf("[%s] [%d] cmdStr1: %s\n", "setToResetStatus", 81, value);
    setValue(GPIO_LINE_RESET_CONTROL, 1);
    printf("[%s] [%d] cmdStr1: %s\n", "setToResetStatus", 94, value);
    readBack(GPIO_LINE_RESET_CONTROL, "value1");
    return 0;
}
