/*
 * Serial port layer: open a tty with chosen line settings, read and write it
 * with optional software XON/XOFF flow control, RS-485 switch, close.
 *
 * Routines print their failures on standard output and report them through
 * their result; nothing here raises.
 */
#ifndef MODULELINK_UART_FLOWCTRL_H
#define MODULELINK_UART_FLOWCTRL_H

#include <termios.h>

#define UART_TX_QUEUE_SIZE 2048
#define UART_XOFF 0x13
#define UART_XON 0x11

/* flow_mode values */
#define UART_FLOW_NONE 0
#define UART_FLOW_RTSCTS 1
#define UART_FLOW_XONXOFF 2

struct uart_port {
    int fd;                                   /* descriptor of the open device */
    struct termios saved_termios;             /* settings found at open time */
    int flow_mode;                            /* 0 none, 1 RTS/CTS, 2 XON/XOFF */
    unsigned char tx_queue[UART_TX_QUEUE_SIZE]; /* held output while stopped */
    int tx_stopped;                           /* 1 after XOFF in flow mode 2 */
    int tx_queued;                            /* bytes waiting in tx_queue */
};

/* Opens path with the given settings; null on failure (message printed).
 * The descriptor is close-on-exec: no program the caller starts holds the
 * port. */
struct uart_port *uart_open2(const char *path, int rate, int dataBits, int stopBits, int parity,
                             int flowCtrl);
/* Older open with fixed settings (19200 8N1); ends the process with status 1
 * when the device cannot be opened. */
struct uart_port *uart_open1(const char *path, int rate, int dataBits, int stopBits, int parity,
                             int flowCtrl);
/* 0; -1 (and nothing done) without a port. */
int uart_init(struct uart_port *port);
/* The settings uart_open2 applies, and the flow mode it records. */
void uart_make_termios(struct termios *newtermios, int rate, int dataBits, int stopBits, int parity,
                       int flowCtrl, int *flowMode);
int uart_fileno2(const struct uart_port *port);
void uart_close2(struct uart_port *port);

/* Bytes read, or -1. In flow mode 2 an XOFF read stops the transmit side;
 * an XON read while stopped restarts it and sends the queue (a send cut
 * short by a signal or a partial write is taken up again), keeping what
 * the line refuses at the front of the queue. */
int uart_read(struct uart_port *port, void *buf, int size);
/* Running: bytes written, or -1 (also when bytes an XON's send left queued
 * still cannot go: nothing new is sent behind them). Stopped: 0 when
 * queued, 2 when the queue has no room for all of them (nothing queued),
 * -1 for nothing to queue. */
int uart_write(struct uart_port *port, const void *data, int len);
/* 0. Appends the byte to the queue; a full queue keeps what it holds and
 * the byte is refused. */
int uart_flow_ctrl_push_char(struct uart_port *port, unsigned char c);
int uart_write_sw_flowctrl_stop(struct uart_port *port);
int uart_write_sw_flowctrl_send(struct uart_port *port);
int setRTS(int fd, int on);

/* uart_api: sets a non-standard rate exactly (TCGETS2/TCSETS2). 1 for any
 * descriptor that is not negative, 0 otherwise. */
int uart_custom_baudrate(int fd, int rate);

#endif
