// The kernel's extended line settings (kept apart: <asm/termbits.h> cannot
// live beside <termios.h>).
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "uart_termios2.h"

int getTermios2(int fd, struct LineSettings2 *out)
{
    struct termios2 t = {};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return -1;
    out->cflag = t.c_cflag;
    out->ispeed = t.c_ispeed;
    out->ospeed = t.c_ospeed;
    return 0;
}

// As the serial layer sets a custom rate: the rate bits cleared, BOTHER,
// both speeds.
int setCustomRate(int fd, unsigned rate)
{
    struct termios2 t = {};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return -1;
    t.c_cflag &= ~CBAUD;
    t.c_cflag |= BOTHER;
    t.c_ispeed = rate;
    t.c_ospeed = rate;
    return ioctl(fd, TCSETS2, &t);
}

unsigned rateBits(unsigned cflag)
{
    return cflag & CBAUD;
}

unsigned botherBits()
{
    return BOTHER;
}
