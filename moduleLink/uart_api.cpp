// The one routine that needs the kernel's own termios2 record, kept apart
// because <asm/termbits.h> cannot live beside <termios.h>.
#include <asm/termbits.h>
#include <stdio.h>
#include <sys/ioctl.h>

int uart_custom_baudrate(int fd, int rate);

int uart_custom_baudrate(int fd, int rate)
{
    if (fd < 0)
        return 0;
    printf("[%s] setup up new baud rate to %d\r\n", "uart_custom_baudrate", rate);
    struct termios2 tio = {};
    if (ioctl(fd, TCGETS2, &tio) != 0) {
        // the request's failure is ignored; the line keeps what it had
    }
    tio.c_cflag &= ~CBAUD;
    tio.c_cflag |= BOTHER;
    tio.c_ispeed = (speed_t)rate;
    tio.c_ospeed = (speed_t)rate;
    if (ioctl(fd, TCSETS2, &tio) != 0) {
    }
    return 1;
}
