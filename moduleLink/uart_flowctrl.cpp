/*
 * Opens a tty, applies its line settings and moves bytes through it, with XON/XOFF handled in user
 * space. The opening routines allocate the uart_port that the other calls share, and uart_close2
 * releases it. In XON/XOFF mode control passes from the read side to the write side: uart_read
 * notices XOFF and XON and sets tx_stopped, and uart_write then either writes directly or queues.
 * The transmit side therefore restarts only if the caller keeps reading. Nothing here locks, so
 * calls on one port must not overlap.
 */
#include "uart_flowctrl.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Gives the termios code for a rate. A rate that is neither listed nor custom, such as 460800,
// also runs at 9600.
speed_t rateCode(int rate)
{
    switch (rate) {
    case 0: return B0;
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B9600; // also the custom rates, set exactly afterwards
    }
}

// Rates without a termios code of their own. uart_open2 first applies the 9600 fallback, then has
// uart_custom_baudrate replace the speed.
bool isCustomRate(int rate)
{
    return rate == 3600 || rate == 7200 || rate == 14400 || rate == 28800;
}

tcflag_t sizeBits(int dataBits)
{
    switch (dataBits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

// Sends the queue: one send, taken up again where a signal or a partial
// write cut it short, until the whole queue has gone or the line refuses
// more. What has not gone stays at the front of the queue, in order.
// Returns 0 when the queue is empty, -1 otherwise.
int sendQueue(struct uart_port *port)
{
    // Counts the bytes gone so far. With 10 queued, a write that takes 4 and then one that fails
    // leave sent at 4; the other 6 move to the front and the result is -1.
    int sent = 0;
    while (sent < port->tx_queued) {
        ssize_t n = write(port->fd, port->tx_queue + sent, (size_t)(port->tx_queued - sent));
        if (n > 0)
            sent += (int)n;
        else if (!(n < 0 && errno == EINTR))
            break;
    }
    // The two ranges can overlap, which memmove allows and memcpy does not.
    memmove(port->tx_queue, port->tx_queue + sent, (size_t)(port->tx_queued - sent));
    port->tx_queued -= sent;
    return port->tx_queued == 0 ? 0 : -1;
}

// Queues the bytes behind what waits: 2 when they do not all fit (nothing
// queued), -1 for nothing to queue, 0 when queued.
int queueBytes(struct uart_port *port, const void *data, int len)
{
    // Room is checked for the whole block before a byte is stored, so a message is never queued in
    // part. With 2000 waiting, 48 more fit the 2048 and 49 give 2. The check is also needed
    // because uart_flow_ctrl_push_char returns 0 even for a byte it refuses.
    if (port->tx_queued + len > UART_TX_QUEUE_SIZE)
        return 2;
    if (len <= 0)
        return -1;
    const unsigned char *bytes = (const unsigned char *)data;
    for (int i = 0; i < len; ++i)
        uart_flow_ctrl_push_char(port, bytes[i]);
    return 0;
}

} // namespace

// Only fills in the caller's structure and touches no device. Parity 0 is none, 1 is odd and any
// other value is even; stop bits other than 2 mean one.
void uart_make_termios(struct termios *newtermios, int rate, int dataBits, int stopBits, int parity,
                       int flowCtrl, int *flowMode)
{
    memset(newtermios, 0, sizeof(*newtermios));
    cfmakeraw(newtermios);
    // INPCK turns on input parity checking and IGNPAR drops the bytes that fail it.
    newtermios->c_iflag = IGNPAR | INPCK;
    // ONLCR takes effect only with OPOST: each "\n" written leaves the port as "\r\n", so the line
    // carries more bytes than uart_write reports.
    newtermios->c_oflag = OPOST | ONLCR;
    tcflag_t cflag = CREAD | CLOCAL | rateCode(rate) | sizeBits(dataBits);
    if (stopBits == 2)
        cflag |= CSTOPB;
    if (parity == 1)
        cflag |= PARENB | PARODD;
    else if (parity != 0)
        cflag |= PARENB;
    *flowMode = UART_FLOW_NONE;
    if (flowCtrl == 1) {
        cflag |= CRTSCTS;
        *flowMode = UART_FLOW_RTSCTS;
    } else if (flowCtrl == 2) {
        // XON and XOFF reach the reader untouched (IXON/IXOFF stay off):
        // uart_read handles them itself.
        *flowMode = UART_FLOW_XONXOFF;
    }
    newtermios->c_cflag = cflag;
    newtermios->c_lflag = 0;
    newtermios->c_line = 0;
    memset(newtermios->c_cc, 0, sizeof(newtermios->c_cc));
    // A blocking read waits for the first byte, without a timeout, then returns what is there.
    // Callers that must not block should wait with select first.
    newtermios->c_cc[VMIN] = 1;
    newtermios->c_cc[VTIME] = 0;
}

// Resets only the transmit state; fd, flow_mode and saved_termios stay as they are, so it may run
// before or after they are set.
int uart_init(struct uart_port *port)
{
    if (port == NULL)
        return -1;
    memset(port->tx_queue, 0, sizeof(port->tx_queue));
    port->tx_stopped = 0;
    port->tx_queued = 0;
    return 0;
}

// On each failure after the allocation, what was acquired so far is released before null is
// returned, so the caller has nothing to clean up.
struct uart_port *uart_open2(const char *path, int rate, int dataBits, int stopBits, int parity,
                             int flowCtrl)
{
    struct uart_port *uart = (struct uart_port *)calloc(1, sizeof(struct uart_port));
    if (uart == NULL)
        return NULL;
    uart_init(uart);

    uart->fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (uart->fd < 0) {
        printf("[%s] open uart dev %s failed!\r\n", "uart_open2", path);
        free(uart);
        return NULL;
    }
    if (tcgetattr(uart->fd, &uart->saved_termios) != 0) {
        printf("[%s] tcgetattr() failed!\r\n", "uart_open2");
        close(uart->fd);
        free(uart);
        return NULL;
    }

    struct termios newtermios;
    uart_make_termios(&newtermios, rate, dataBits, stopBits, parity, flowCtrl, &uart->flow_mode);

    // Drops input that arrived under the old settings. TCSADRAIN then lets pending output finish
    // before the new settings apply.
    tcflush(uart->fd, TCIFLUSH);
    if (tcsetattr(uart->fd, TCSADRAIN, &newtermios) != 0) {
        printf("[%s] tcsetattr(uart->fd, TCSADRAIN, &newtermios) failed!\r\n", "uart_open2");
        close(uart->fd);
        free(uart);
        return NULL;
    }
    // Must come after tcsetattr, which would otherwise put the 9600 fallback back over the exact
    // rate.
    if (isCustomRate(rate))
        uart_custom_baudrate(uart->fd, rate);
    return uart;
}

// Of the settings only flowCtrl is used. Unlike uart_open2, output is not translated, as c_oflag
// stays 0.
struct uart_port *uart_open1(const char *path, int rate, int dataBits, int stopBits, int parity,
                             int flowCtrl)
{
    (void)rate;
    (void)dataBits;
    (void)stopBits;
    (void)parity;
    struct uart_port *uart = (struct uart_port *)calloc(1, sizeof(struct uart_port));
    if (uart == NULL)
        return NULL;
    uart->fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (uart->fd < 0) {
        perror(path);
        exit(1);
    }
    if (tcgetattr(uart->fd, &uart->saved_termios) != 0) {
    }
    struct termios newtermios;
    memset(&newtermios, 0, sizeof(newtermios));
    newtermios.c_iflag = IGNPAR;
    newtermios.c_cflag = CREAD | CLOCAL | CS8 | B19200;
    if (flowCtrl == 1) {
        newtermios.c_cflag |= CRTSCTS;
        uart->flow_mode = UART_FLOW_RTSCTS;
    } else if (flowCtrl == 2) {
        uart->flow_mode = UART_FLOW_XONXOFF;
    } else {
        uart->flow_mode = UART_FLOW_NONE;
    }
    // With both values 0 a read returns at once, giving 0 when no input waits, so here 0 does not
    // mean end of file.
    newtermios.c_cc[VMIN] = 0;
    newtermios.c_cc[VTIME] = 0;
    tcflush(uart->fd, TCIFLUSH);
    if (tcsetattr(uart->fd, TCSANOW, &newtermios) != 0) {
    }
    uart_init(uart);
    return uart;
}

int uart_fileno2(const struct uart_port *port)
{
    return port == NULL ? -1 : port->fd;
}

// The port is freed as well, so the pointer must not be used afterwards. Bytes still in tx_queue
// are dropped.
void uart_close2(struct uart_port *port)
{
    if (port == NULL)
        return;
    close(port->fd);
    free(port);
}

// Flow control bytes are acted on but not removed: they stay in buf and in the count, so the
// caller must expect 0x11 and 0x13 among the data.
int uart_read(struct uart_port *port, void *buf, int size)
{
    if (port == NULL || buf == NULL || size < 0)
        return -1;
    ssize_t n = read(port->fd, buf, (size_t)size);
    if (n < 0)
        return -1;
    if (port->flow_mode == UART_FLOW_XONXOFF) {
        const unsigned char *bytes = (const unsigned char *)buf;
        // Bytes are taken in order of arrival, so an XOFF followed by an XON in one read ends with
        // the transmit side running.
        for (ssize_t i = 0; i < n; ++i) {
            if (bytes[i] == UART_XOFF) {
                port->tx_stopped = 1;
            } else if (bytes[i] == UART_XON && port->tx_stopped == 1) {
                // The result of sendQueue is not needed: what stays queued is tried again by the
                // next uart_write. A further XON would not send it, since tx_stopped is already 0.
                port->tx_stopped = 0;
                if (port->tx_queued > 0)
                    sendQueue(port);
            }
        }
    }
    return (int)n;
}

int uart_write(struct uart_port *port, const void *data, int len)
{
    if (port == NULL || data == NULL)
        return -1;
    if (port->tx_stopped == 0) {
        // Bytes an XON's send could not pass on go first; when the line
        // still refuses them, the new data is not sent either (order kept)
        // and the caller is told it failed.
        if (port->tx_queued > 0 && sendQueue(port) != 0)
            return -1;
        if (len < 0)
            return -1;
        // A count below len is possible; the rest is not queued, so the caller has to send it
        // again.
        ssize_t n = write(port->fd, data, (size_t)len);
        return n < 0 ? -1 : (int)n;
    }
    return queueBytes(port, data, len);
}

// Stores one byte without sending it. The result is 0 in either case, so a caller that must know
// whether the byte was kept has to check tx_queued first.
int uart_flow_ctrl_push_char(struct uart_port *port, unsigned char c)
{
    if (port->tx_queued < 0)
        port->tx_queued = 0;
    // A full queue keeps what it holds: the new byte is refused.
    if (port->tx_queued >= UART_TX_QUEUE_SIZE)
        return 0;
    port->tx_queue[port->tx_queued++] = c;
    return 0;
}

// Asks the other side to pause. The byte is written directly, past tx_queue and tx_stopped, so it
// goes out even while our own output is held.
int uart_write_sw_flowctrl_stop(struct uart_port *port)
{
    unsigned char c = UART_XOFF;
    return write(port->fd, &c, 1) == 1 ? 0 : -1;
}

int uart_write_sw_flowctrl_send(struct uart_port *port)
{
    unsigned char c = UART_XON;
    return write(port->fd, &c, 1) == 1 ? 0 : -1;
}

// Returns 1 on success and 0 on failure, unlike the 0 and -1 of the routines above. RS-485 mode is
// enabled in both cases; `on` decides only the two RTS flags.
int setRTS(int fd, int on)
{
    struct serial_rs485 rs485;
    memset(&rs485, 0, sizeof(rs485));
    if (on)
        rs485.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND;
    else
        rs485.flags = SER_RS485_ENABLED;
    if (ioctl(fd, TIOCSRS485, &rs485) < 0) {
        printf("ioctl TIOCGRS485 error.\n");
        return 0;
    }
    return 1;
}
