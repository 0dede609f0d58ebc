// uart_rules [TTY]: asks a serial driver (default /dev/ttyS10) what the
// box's serial layer asks of it and prints one line per operation:
//     <operation> -> <result>
// (result "ok", "ok \"<what was read back>\"" or the errno name). The
// settings: raw 8N1 with CREAD|CLOCAL, IGNPAR|INPCK, OPOST|ONLCR, VMIN 1,
// applied with TCSADRAIN at 115200; the custom rates 3600, 7200, 14400 and
// 28800 through TCGETS2/TCSETS2 (BOTHER), read back; the RS-485 requests.
// Writes no byte to the line.
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "uart_termios2.h"

namespace {

// strerrorname_np gives the symbol, such as ENOTTY, and null for a number it does not know.
const char *errnoName(int e)
{
    const char *name = strerrorname_np(e);
    return name != nullptr ? name : "E?";
}

// e is looked at only when rc is nonzero, so a stale errno does no harm after a success.
void result(const char *what, int rc, int e)
{
    printf("%s -> %s\n", what, rc == 0 ? "ok" : errnoName(e));
}

// Expects bits already masked to the rate field. BOTHER is compared outside the cases because
// botherBits() is a run-time call, not a constant.
const char *rateName(unsigned bits)
{
    switch (bits) {
    case B9600: return "B9600";
    case B115200: return "B115200";
    case B230400: return "B230400";
    case B0: return "B0";
    default: return bits == botherBits() ? "BOTHER" : "other";
    }
}

void showSettings2(int fd, const char *what)
{
    struct LineSettings2 s;
    if (getTermios2(fd, &s) != 0) {
        printf("%s -> %s\n", what, errnoName(errno));
        return;
    }
    printf("%s -> ok \"rate bits %s, ispeed %u, ospeed %u\"\n", what, rateName(rateBits(s.cflag)), s.ispeed,
           s.ospeed);
}

} // namespace

int main(int argc, char **argv)
{
    const char *tty = argc > 1 ? argv[1] : "/dev/ttyS10";
    if (argc > 2) {
        fprintf(stderr, "usage: uart_rules [TTY]\n");
        return 2;
    }
    // Line buffering sends out each finished line even into a pipe, so the results so far are
    // visible if a later call blocks.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int fd = open(tty, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // A good descriptor is rarely 0, so it is mapped to the 0 or -1 that result() expects.
    result("open O_RDWR|O_NOCTTY (blocking)", fd >= 0 ? 0 : -1, errno);
    if (fd < 0)
        return 1;
    struct termios saved;
    result("tcgetattr", tcgetattr(fd, &saved), errno);

    struct termios t;
    memset(&t, 0, sizeof(t));
    // The flag words assigned below replace what cfmakeraw leaves. Output processing is therefore
    // on, while input stays unprocessed apart from the parity flags.
    cfmakeraw(&t);
    t.c_iflag = IGNPAR | INPCK;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CREAD | CLOCAL | B115200 | CS8;
    t.c_lflag = 0;
    t.c_line = 0;
    memset(t.c_cc, 0, sizeof(t.c_cc));
    // With VMIN 1 and VTIME 0 a read waits for at least one byte, with no timer.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    result("tcflush TCIFLUSH", tcflush(fd, TCIFLUSH), errno);
    result("tcsetattr TCSADRAIN 115200 8N1 raw", tcsetattr(fd, TCSADRAIN, &t), errno);
    struct termios back;
    // tcsetattr reports success if it could make any of the changes, so only reading back shows
    // whether all of them took.
    if (tcgetattr(fd, &back) == 0) {
        printf("read back with tcgetattr -> ok \"iflag %s, oflag %s, cflag %s, lflag %s, VMIN %d, VTIME %d, "
               "speed %s\"\n",
               back.c_iflag == (IGNPAR | INPCK) ? "IGNPAR|INPCK" : "changed",
               back.c_oflag == (OPOST | ONLCR) ? "OPOST|ONLCR" : "changed",
               (back.c_cflag & ~CBAUD) == (CREAD | CLOCAL | CS8) ? "CREAD|CLOCAL|CS8" : "changed",
               back.c_lflag == 0 ? "0" : "changed", back.c_cc[VMIN], back.c_cc[VTIME],
               cfgetospeed(&back) == B115200 ? "B115200" : "changed");
    } else {
        printf("read back with tcgetattr -> %s\n", errnoName(errno));
    }
    showSettings2(fd, "read back with TCGETS2");

    const unsigned rates[] = {3600, 7200, 14400, 28800};
    char what[128];
    for (unsigned rate : rates) {
        // Going to B9600 first keeps one pass from hiding behind the last: if TCSETS2 then fails
        // for 7200, the read back shows B9600 and not the BOTHER left by 3600.
        struct termios at9600 = t;
        at9600.c_cflag = (t.c_cflag & ~CBAUD) | B9600;
        snprintf(what, sizeof(what), "tcsetattr TCSADRAIN B9600 (before %u)", rate);
        result(what, tcsetattr(fd, TCSADRAIN, &at9600), errno);
        snprintf(what, sizeof(what), "TCSETS2 BOTHER %u", rate);
        result(what, setCustomRate(fd, rate), errno);
        snprintf(what, sizeof(what), "read back with TCGETS2 after %u", rate);
        showSettings2(fd, what);
        struct termios old;
        snprintf(what, sizeof(what), "read back with tcgetattr after %u", rate);
        if (tcgetattr(fd, &old) == 0)
            printf("%s -> ok \"speed bits %s\"\n", what, rateName(cfgetospeed(&old)));
        else
            printf("%s -> %s\n", what, errnoName(errno));
    }
    // Both rates also have a standard constant. The read back tells whether BOTHER was kept: a
    // change to B115200 prints by name, one to B1000000 prints as "other".
    result("TCSETS2 BOTHER 1000000", setCustomRate(fd, 1000000), errno);
    showSettings2(fd, "read back with TCGETS2 after 1000000");
    result("TCSETS2 BOTHER 115200", setCustomRate(fd, 115200), errno);
    showSettings2(fd, "read back with TCGETS2 after BOTHER 115200");

    struct serial_rs485 rs;
    memset(&rs, 0, sizeof(rs));
    result("TIOCGRS485", ioctl(fd, TIOCGRS485, &rs), errno);
    memset(&rs, 0, sizeof(rs));
    // The enable bit decides the mode, so the zeroed struct sent afterwards is the disable
    // request.
    rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    result("TIOCSRS485 enable, RTS on send", ioctl(fd, TIOCSRS485, &rs), errno);
    memset(&rs, 0, sizeof(rs));
    result("TIOCSRS485 disable", ioctl(fd, TIOCSRS485, &rs), errno);

    result("tcsetattr TCSANOW the settings found at open", tcsetattr(fd, TCSANOW, &saved), errno);
    result("close", close(fd), errno);
    // Refused operations show only in the printed lines; the exit status is 1 for a failed open
    // and 2 for bad usage.
    return 0;
}
