/*
 * GPIO line operations of the board, on the sysfs GPIO interface under
 * /sys/class/gpio (mapped through the board root).
 *
 * Every operation is bound to fixed lines, opens, writes and closes the
 * sysfs files afresh on every call, exports its lines again every time and
 * prints its diagnostics on standard output. A sysfs file that must be
 * written and cannot be opened ends the whole process with status 1.
 *
 * Board lines: 40 PHY reset (B8), 41 switch reset (B9), 202 front LED (G10),
 * 203 second LED line (G11), 205 reset-default button (G13), 231 reset
 * control line (H7).
 */
#ifndef GPIO_GPIO_H
#define GPIO_GPIO_H

enum {
    GPIO_LINE_IP101G = 40,
    GPIO_LINE_IP175 = 41,
    GPIO_LINE_LED = 202,
    GPIO_LINE_LED2 = 203,
    GPIO_LINE_RESET_DEFAULT = 205,
    GPIO_LINE_RESET_CONTROL = 231,
};

/* Exports 202 and 203 and sets both to "out". 0. */
int initLED(void);
/* 202 gets 1, 203 gets 0 (LED lit). 0. */
int setHighVoltage(void);
/* 202 gets 0, 203 gets 0 (LED dark). 0. */
int setLowVoltage(void);
/* Exports 205 and sets it to "in". 0. */
int initResetDefault(void);
/* Line 40 (IP101G PHY reset): level 0 "out" and 0 (held in reset), any
 * other level "in" (released) and the level; echoes the direction, reads
 * the line back, then waits 100 ms. 0. */
int initIP101G(int level);
/* As initIP101G for line 41 (IP175 switch reset). */
int initIP175(int level);
/* Line 231 "out" and 1; the level must be 1. 0, or -1 (nothing touched). */
int setToResetStatus(int level);

/* The trace line of initResetDefault ("cmdStr: <direction path>") is printed
 * only while this is non-zero; resetButton switches it on at start. */
extern int gpioTraceResetDefault;

/* Port letter ('A' to 'I') and pin of a line as the messages show it.
 * 0, or -1 for a line outside ports A to I. */
int gpioPortName(int line, char *port, int *pin);

/* Converts a text as atoi does (leading blanks, optional sign, digits up to
 * the first non-digit, 0 without digits), clamped to the int range. */
int gpioTextToInt(const char *text);

#endif
