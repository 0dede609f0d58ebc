// The serial port layer on real pseudo-terminals: line settings, custom
// rates, software flow control, RS-485 switch, the fixed-settings open.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "uart_flowctrl.h"

int probeTermios2(int fd, unsigned *cflag, unsigned *ispeed, unsigned *ospeed);
unsigned probeBother();

namespace {

struct Pty {
    int master = -1;
    std::string slave;
    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
            slave = ptsname(master);
        fcntl(master, F_SETFL, O_NONBLOCK);
    }
    ~Pty()
    {
        if (master >= 0)
            close(master);
    }
    std::string readAll(int waitMs = 200)
    {
        std::string out;
        struct pollfd p = {master, POLLIN, 0};
        while (poll(&p, 1, out.empty() ? waitMs : 20) > 0) {
            char buf[4096];
            ssize_t n = read(master, buf, sizeof(buf));
            if (n <= 0)
                break;
            out.append(buf, (size_t)n);
        }
        return out;
    }
    void send(const std::string &bytes) { ASSERT_EQ(write(master, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
};

struct SettingsRow {
    int rate, dataBits, stopBits, parity, flow;
    tcflag_t cflag; // besides CREAD and CLOCAL
    int flowMode;
};

const SettingsRow kSettings[] = {
    {115200, 8, 1, 0, 0, CS8 | B115200, 0},
    {9600, 7, 2, 1, 1, CS7 | CSTOPB | PARENB | PARODD | CRTSCTS | B9600, 1},
    {19200, 9, 0, 2, 2, CS8 | PARENB | B19200, 2},
    {0, 5, 1, 0, 0, CS5 | B0, 0},
    {12345, 6, 1, 0, 0, CS6 | B9600, 0},
    {230400, 8, 1, 0, 3, CS8 | B230400, 0},
    {50, 8, 1, 7, 0, CS8 | PARENB | B50, 0},
};

class OpenSettings : public ::testing::TestWithParam<SettingsRow> {};

TEST_P(OpenSettings, AppliesExactlyTheTableSettings)
{
    const SettingsRow &r = GetParam();
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    testing::internal::CaptureStdout();
    uart_port *port = uart_open2(pty.slave.c_str(), r.rate, r.dataBits, r.stopBits, r.parity, r.flow);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_NE(port, nullptr);
    struct termios t;
    ASSERT_EQ(tcgetattr(port->fd, &t), 0);
    // A pseudo-terminal always reports 8 bits without parity: compare the
    // rest of the word here and the whole word as built below.
    const tcflag_t ptyFixed = CSIZE | PARENB | PARODD;
    EXPECT_EQ(t.c_cflag & ~ptyFixed, (CREAD | CLOCAL | r.cflag) & ~ptyFixed);
    struct termios built;
    int flowMode = -1;
    uart_make_termios(&built, r.rate, r.dataBits, r.stopBits, r.parity, r.flow, &flowMode);
    EXPECT_EQ(built.c_cflag, CREAD | CLOCAL | r.cflag);
    EXPECT_EQ(flowMode, r.flowMode);
    EXPECT_EQ(t.c_iflag, (tcflag_t)(IGNPAR | INPCK));
    EXPECT_EQ(t.c_oflag, (tcflag_t)(OPOST | ONLCR));
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(port->flow_mode, r.flowMode);
    EXPECT_EQ(port->tx_stopped, 0);
    EXPECT_EQ(port->tx_queued, 0);
    EXPECT_EQ(uart_fileno2(port), port->fd);
    // Closing leaves the line as it was set.
    int other = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    uart_close2(port);
    struct termios after;
    ASSERT_EQ(tcgetattr(other, &after), 0);
    EXPECT_EQ(after.c_cflag, t.c_cflag);
    EXPECT_EQ(after.c_iflag, t.c_iflag);
    close(other);
}

INSTANTIATE_TEST_SUITE_P(Table, OpenSettings, ::testing::ValuesIn(kSettings));

TEST(UartOpen2, CustomRatesAreSetExactlyThroughTheExtendedSettings)
{
    for (int rate : {3600, 7200, 14400, 28800}) {
        Pty pty;
        testing::internal::CaptureStdout();
        uart_port *port = uart_open2(pty.slave.c_str(), rate, 8, 1, 0, 0);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "[uart_custom_baudrate] setup up new baud rate to " + std::to_string(rate) + "\r\n");
        ASSERT_NE(port, nullptr);
        unsigned cflag = 0, ispeed = 0, ospeed = 0;
        ASSERT_EQ(probeTermios2(port->fd, &cflag, &ispeed, &ospeed), 0);
        EXPECT_EQ(cflag & CBAUD, probeBother());
        EXPECT_EQ(ispeed, (unsigned)rate);
        EXPECT_EQ(ospeed, (unsigned)rate);
        EXPECT_EQ(cflag & ~CBAUD, (unsigned)(CREAD | CLOCAL | CS8));
        uart_close2(port);
    }
    // Rate 0 sets no custom rate and prints nothing; unknown rates neither.
    for (int rate : {0, 14401}) {
        Pty pty;
        testing::internal::CaptureStdout();
        uart_port *port = uart_open2(pty.slave.c_str(), rate, 8, 1, 0, 0);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_NE(port, nullptr);
        unsigned cflag = 0, ispeed = 0, ospeed = 0;
        ASSERT_EQ(probeTermios2(port->fd, &cflag, &ispeed, &ospeed), 0);
        EXPECT_NE(cflag & CBAUD, probeBother());
        uart_close2(port);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(uart_custom_baudrate(-1, 14400), 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(UartOpen2, FailuresReturnNoPortWithTheirMessage)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(uart_open2("/nonexistent/ttyS10", 115200, 8, 1, 0, 0), nullptr);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[uart_open2] open uart dev /nonexistent/ttyS10 failed!\r\n");
    // Not a terminal: the settings cannot be read.
    testing::internal::CaptureStdout();
    EXPECT_EQ(uart_open2("/dev/null", 115200, 8, 1, 0, 0), nullptr);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[uart_open2] tcgetattr() failed!\r\n");
    EXPECT_EQ(uart_fileno2(nullptr), -1);
    EXPECT_EQ(uart_init(nullptr), -1);
    uart_close2(nullptr); // no port: nothing to do
}

// ---- Software flow control --------------------------------------------------

struct FlowPort {
    Pty pty;
    uart_port *port = nullptr;
    FlowPort() { port = uart_open2(pty.slave.c_str(), 115200, 8, 1, 0, 2); }
    ~FlowPort() { uart_close2(port); }
    void waitReadable()
    {
        struct pollfd p = {port->fd, POLLIN, 0};
        poll(&p, 1, 1000);
    }
    // Stops the transmit side (XOFF) and queues 2000 letters from `first`.
    std::string stopAndQueue(char first)
    {
        std::string got, queued;
        pty.send("\x13");
        readPort(got);
        for (int i = 0; i < 2000; ++i)
            queued += (char)(first + i % 26);
        EXPECT_EQ(uart_write(port, queued.data(), 2000), 0);
        return queued;
    }
    // Fills the line with 'F' until it stays full (the pseudo-terminal frees
    // room a moment late); the port must be non-blocking. Returns the count.
    size_t fillLine()
    {
        std::string filler(512, 'F');
        size_t filled = 0;
        for (int quiet = 0; quiet < 3;) {
            ssize_t n = write(port->fd, filler.data(), filler.size());
            if (n > 0) {
                filled += (size_t)n;
                quiet = 0;
            } else {
                quiet++;
                usleep(10000);
            }
        }
        return filled;
    }
    int readPort(std::string &got)
    {
        char buf[64];
        int n = uart_read(port, buf, sizeof(buf));
        if (n > 0)
            got.assign(buf, (size_t)n);
        return n;
    }
};

TEST(UartFlow, XoffQueuesWritesAndXonSendsThem)
{
    FlowPort f;
    ASSERT_NE(f.port, nullptr);
    ASSERT_EQ(f.port->flow_mode, 2);
    f.pty.send(std::string("ab\x13" "cd"));
    std::string got;
    ASSERT_EQ(f.readPort(got), 5);
    EXPECT_EQ(got, "ab\x13" "cd"); // the flow characters stay in the data
    EXPECT_EQ(f.port->tx_stopped, 1);
    EXPECT_EQ(uart_write(f.port, "0123456789", 10), 0);
    EXPECT_EQ(f.port->tx_queued, 10);
    EXPECT_EQ(f.pty.readAll(50), "");
    f.pty.send("\x11");
    ASSERT_EQ(f.readPort(got), 1);
    EXPECT_EQ(f.port->tx_stopped, 0);
    EXPECT_EQ(f.port->tx_queued, 0);
    EXPECT_EQ(f.pty.readAll(), "0123456789");
    // Running again: writes go straight out.
    EXPECT_EQ(uart_write(f.port, "xyz", 3), 3);
    EXPECT_EQ(f.pty.readAll(), "xyz");
}

TEST(UartFlow, QueueLimitsAndRepeatedFlowCharacters)
{
    FlowPort f;
    ASSERT_NE(f.port, nullptr);
    std::string got;
    f.pty.send("\x11"); // XON while running: nothing
    f.readPort(got);
    EXPECT_EQ(f.port->tx_stopped, 0);
    EXPECT_EQ(f.pty.readAll(50), "");
    f.pty.send("\x13");
    f.readPort(got);
    std::string block(2040, 'q');
    EXPECT_EQ(uart_write(f.port, block.data(), 2040), 0);
    f.pty.send("\x13"); // XOFF while stopped: nothing
    f.readPort(got);
    EXPECT_EQ(f.port->tx_stopped, 1);
    EXPECT_EQ(f.port->tx_queued, 2040);
    EXPECT_EQ(uart_write(f.port, "123456789", 9), 2);
    EXPECT_EQ(f.port->tx_queued, 2040);
    EXPECT_EQ(uart_write(f.port, "12345678", 8), 0);
    EXPECT_EQ(f.port->tx_queued, 2048);
    EXPECT_EQ(uart_write(f.port, "", 0), 2 - 3); // nothing to queue: -1
    // A full queue keeps what it holds; the pushed byte is refused.
    EXPECT_EQ(uart_flow_ctrl_push_char(f.port, 'N'), 0);
    EXPECT_EQ(f.port->tx_queued, 2048);
    EXPECT_EQ(std::string((const char *)f.port->tx_queue, 2048), block + "12345678");
    uart_init(f.port);
    EXPECT_EQ(f.port->tx_queued, 0);
    EXPECT_EQ(f.port->tx_stopped, 0);
    EXPECT_EQ(f.port->flow_mode, 2);
}

// The queue is sent on XON with one write; what the line does not take then
// stays queued, in order, ahead of later data, and leaves on later XONs.
TEST(UartFlow, XonKeepsWhatTheLineDidNotTake)
{
    FlowPort f;
    ASSERT_NE(f.port, nullptr);
    ASSERT_EQ(fcntl(f.port->fd, F_SETFL, fcntl(f.port->fd, F_GETFL) | O_NONBLOCK), 0);
    std::string got;
    std::string queued = f.stopAndQueue('a');

    // The line is full (the pseudo-terminal frees room a moment late: fill
    // until it stays full), so the write on XON takes little or nothing.
    size_t filled = f.fillLine();
    f.pty.send("\x11");
    f.waitReadable();
    ASSERT_EQ(f.readPort(got), 1);
    EXPECT_EQ(f.port->tx_stopped, 0);
    int left = f.port->tx_queued;
    ASSERT_GT(left, 0);
    ASSERT_LE(left, 2000);
    EXPECT_EQ(std::string((const char *)f.port->tx_queue, (size_t)left), queued.substr((size_t)(2000 - left)));
    // Running with bytes still queued: they go first; while the line still
    // refuses them nothing new is sent (-1), else the new data goes behind
    // them (its count). Only the values a running port gives.
    int r = uart_write(f.port, "NEW", 3);
    EXPECT_TRUE(r == -1 || r == 3) << r;
    const std::string sentNew = r == 3 ? "NEW" : "";

    // The peer reads a little at a time and lets the port go on each time:
    // the queue leaves in pieces (some writes partial), nothing lost or
    // reordered.
    std::string wire;
    for (int round = 0; round < 2000 && f.port->tx_queued > 0; ++round) {
        char buf[700];
        ssize_t n = read(f.pty.master, buf, sizeof(buf));
        if (n > 0)
            wire.append(buf, (size_t)n);
        f.pty.send("\x13\x11");
        f.waitReadable();
        f.readPort(got);
    }
    EXPECT_EQ(f.port->tx_queued, 0);
    wire += f.pty.readAll();
    EXPECT_EQ(wire, std::string(filled, 'F') + queued + sentNew);
    // Nothing waits any more: writes go straight out again.
    EXPECT_EQ(uart_write(f.port, "xyz", 3), 3);
    EXPECT_EQ(f.pty.readAll(), "xyz");
}

void onSignal(int) {}

// A send the line holds up (blocking port, line full) and signals keep
// interrupting: the queue's send is taken up again after every cut, so the
// whole queue leaves on one XON, and a write behind it gives its count.
TEST(UartFlow, XonSendInterruptedBySignalsSendsTheWholeQueue)
{
    FlowPort f;
    ASSERT_NE(f.port, nullptr);
    std::string got;
    std::string queued = f.stopAndQueue('A');
    int flags = fcntl(f.port->fd, F_GETFL);
    ASSERT_EQ(fcntl(f.port->fd, F_SETFL, flags | O_NONBLOCK), 0);
    size_t filled = f.fillLine();
    ASSERT_EQ(fcntl(f.port->fd, F_SETFL, flags), 0); // blocking again

    struct sigaction sa, old;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = onSignal; // no SA_RESTART: a blocked write is cut short
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    const size_t want = filled + 2000 + 3;
    std::atomic<bool> done{false};
    std::string wire;
    pthread_t self = pthread_self();
    std::thread peer([&] {
        // Reads the line a little at a time, signalling the writer between.
        for (int round = 0; round < 20000 && wire.size() < want; ++round) {
            if (!done)
                pthread_kill(self, SIGUSR1);
            char buf[97];
            ssize_t n = read(f.pty.master, buf, sizeof(buf));
            if (n > 0)
                wire.append(buf, (size_t)n);
            usleep(500);
        }
    });
    f.pty.send("\x11");
    f.waitReadable();
    int r = f.readPort(got);
    while (r < 0 && errno == EINTR)
        r = f.readPort(got);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(f.port->tx_queued, 0);
    int w;
    while ((w = uart_write(f.port, "NEW", 3)) < 0 && errno == EINTR) {
    }
    EXPECT_EQ(w, 3);
    done = true;
    peer.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(wire, std::string(filled, 'F') + queued + "NEW");
}

// No program the caller starts may hold the port.
TEST(UartOpen, PortIsCloseOnExec)
{
    Pty pty;
    uart_port *port = uart_open2(pty.slave.c_str(), 115200, 8, 1, 0, 0);
    ASSERT_NE(port, nullptr);
    EXPECT_NE(fcntl(port->fd, F_GETFD) & FD_CLOEXEC, 0);
    uart_close2(port);
    port = uart_open1(pty.slave.c_str(), 115200, 8, 1, 0, 0);
    ASSERT_NE(port, nullptr);
    EXPECT_NE(fcntl(port->fd, F_GETFD) & FD_CLOEXEC, 0);
    uart_close2(port);
}

TEST(UartFlow, FlowCharactersOnDemandAndOutsideFlowMode)
{
    Pty pty;
    uart_port *port = uart_open2(pty.slave.c_str(), 115200, 8, 1, 0, 0);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(uart_write_sw_flowctrl_stop(port), 0);
    EXPECT_EQ(uart_write_sw_flowctrl_send(port), 0);
    EXPECT_EQ(pty.readAll(), "\x13\x11");
    EXPECT_EQ(port->tx_stopped, 0);
    pty.send("\x13");
    char buf[8];
    EXPECT_EQ(uart_read(port, buf, sizeof(buf)), 1);
    EXPECT_EQ(port->tx_stopped, 0); // flow mode 0 ignores XOFF
    uart_close2(port);
}

TEST(UartRs485, RefusedRequestIsReported)
{
    Pty pty;
    int fd = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(setRTS(fd, 1), 0);
    EXPECT_EQ(setRTS(fd, 0), 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ioctl TIOCGRS485 error.\nioctl TIOCGRS485 error.\n");
    close(fd);
}

TEST(UartOpen1, FixedSettingsWhateverTheRate)
{
    for (int flow : {0, 1, 2}) {
        Pty pty;
        uart_port *port = uart_open1(pty.slave.c_str(), 115200, 7, 2, 1, flow);
        ASSERT_NE(port, nullptr);
        struct termios t;
        ASSERT_EQ(tcgetattr(port->fd, &t), 0);
        EXPECT_EQ(t.c_cflag, (tcflag_t)(CREAD | CLOCAL | CS8 | B19200 | (flow == 1 ? CRTSCTS : 0)));
        EXPECT_EQ(t.c_iflag, (tcflag_t)IGNPAR);
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);
        EXPECT_EQ(port->flow_mode, flow);
        EXPECT_EQ(port->tx_queued, 0);
        uart_close2(port);
    }
}

TEST(UartOpen1DeathTest, MissingDeviceEndsTheProcess)
{
    EXPECT_EXIT(uart_open1("/nonexistent/ttyS10", 19200, 8, 1, 0, 0), ::testing::ExitedWithCode(1),
                "/nonexistent/ttyS10");
}

} // namespace
