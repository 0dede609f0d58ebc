// Reads the kernel's extended line settings (kept apart: <asm/termbits.h>
// cannot live beside <termios.h>).
#include <asm/termbits.h>
#include <sys/ioctl.h>

int probeTermios2(int fd, unsigned *cflag, unsigned *ispeed, unsigned *ospeed);
unsigned probeBother();

int probeTermios2(int fd, unsigned *cflag, unsigned *ispeed, unsigned *ospeed)
{
    struct termios2 t = {};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return -1;
    *cflag = t.c_cflag;
    *ispeed = t.c_ispeed;
    *ospeed = t.c_ospeed;
    return 0;
}

unsigned probeBother()
{
    return BOTHER;
}
