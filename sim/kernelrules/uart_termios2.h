/*
 * Passes the kernel's termios2 rate settings as plain integers, sparing callers its conflicting
 * header.
 */
#ifndef UART_TERMIOS2_H
#define UART_TERMIOS2_H

struct LineSettings2 {
    unsigned cflag;
    unsigned ispeed;
    unsigned ospeed;
};

int getTermios2(int fd, struct LineSettings2 *out);
int setCustomRate(int fd, unsigned rate);
unsigned rateBits(unsigned cflag);
unsigned botherBits();

#endif
