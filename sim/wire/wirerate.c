/* The byte time of a serial line (see wirerate.h). Kept apart from
 * <termios.h>: the kernel's extended settings come from <asm/termbits.h>. */
#include "wirerate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

/* The rate of a standard rate code, for a kernel that reports no speed. */
static unsigned rateOfCode(unsigned code)
{
    static const struct {
        unsigned code, rate;
    } table[] = {{B50, 50},       {B75, 75},       {B110, 110},     {B134, 134},     {B150, 150},
                 {B200, 200},     {B300, 300},     {B600, 600},     {B1200, 1200},   {B1800, 1800},
                 {B2400, 2400},   {B4800, 4800},   {B9600, 9600},   {B19200, 19200}, {B38400, 38400},
                 {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};
    for (unsigned i = 0; i < sizeof(table) / sizeof(table[0]); ++i)
        if (table[i].code == code)
            return table[i].rate;
    return 0;
}

long long wireByteNanosecondsOf(unsigned cflag, unsigned ospeed)
{
    unsigned code = cflag & CBAUD;
    if (code == B0)
        return 0;
    unsigned rate = code == BOTHER || ospeed != 0 ? ospeed : rateOfCode(code);
    if (rate == 0)
        return 0;
    unsigned dataBits = 5 + ((cflag & CSIZE) == CS6) + 2 * ((cflag & CSIZE) == CS7) + 3 * ((cflag & CSIZE) == CS8);
    unsigned bits = 1 + dataBits + ((cflag & PARENB) ? 1 : 0) + ((cflag & CSTOPB) ? 2 : 1);
    return (long long)bits * 1000000000LL / rate;
}

long long wireByteNanoseconds(int fd)
{
    struct termios2 t = {0};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return 0;
    return wireByteNanosecondsOf(t.c_cflag, t.c_ospeed);
}
