// The engineer's box at its prompt, driven through a pseudo-terminal as an
// engineer types: start, a 10.5 s button hold (the mode switch and the
// blinks), module 3 taken down, an update (the 70 s path after the failed
// upload, the controller's reboot and start-up), the history, quit.
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "board.h"

namespace {

class Prompt {
public:
    explicit Prompt(const std::string &history)
    {
        pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            setenv("SIM_BOX_HISTORY", history.c_str(), 1);
            std::string program = sim::simDir() + "/simbox";
            execl(program.c_str(), program.c_str(), "--interactive", (char *)nullptr);
            _exit(127);
        }
    }
    ~Prompt()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0)
            close(fd_);
    }
    // Reads until `text` appears after what earlier waits took (anywhere:
    // in all that was read, for what happens at the same moment as
    // another); false when the program ends or the limit (a fault path)
    // passes first.
    bool waitFor(const std::string &text, double limitSeconds, bool anywhere = false)
    {
        double deadline = sim::monotonicSeconds() + limitSeconds;
        for (;;) {
            size_t at = seen_.find(text, anywhere ? 0 : from_);
            if (at != std::string::npos) {
                from_ = std::max(from_, at + text.size());
                return true;
            }
            double left = deadline - sim::monotonicSeconds();
            if (left <= 0)
                return false;
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, (int)(left * 1000) + 1) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(fd_, buf, sizeof(buf));
            if (n <= 0 && errno != EINTR)
                return false;
            if (n > 0)
                seen_.append(buf, (size_t)n);
        }
    }
    void type(const std::string &text) { ASSERT_EQ(write(fd_, text.data(), text.size()), (ssize_t)text.size()); }
    int exitStatus()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const std::string &seen() const { return seen_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string seen_;
    size_t from_ = 0;
};

TEST(EngineersBox, AnInteractiveSessionThroughAPseudoTerminal)
{
    std::string dir = sim::makeTempDir("boxprompt");
    {
        Prompt box(dir + "/history");
        ASSERT_TRUE(box.waitFor("the box is up", 120)) << box.seen();
        ASSERT_TRUE(box.waitFor("box> ", 30)) << box.seen();

        box.type("button hold 10.5\r");
        ASSERT_TRUE(box.waitFor("button pressed, to be released in 10.5 s (addressing mode now DHCP)", 30));
        // Typed while the box talks: the line stays whole.
        box.type("config network.eth0.boot");
        ASSERT_TRUE(box.waitFor("resetButton| Now DHCP->STATIC", 60)) << box.seen();
        ASSERT_TRUE(box.waitFor("button released", 30, true)) << box.seen();
        ASSERT_TRUE(box.waitFor("LED: blinking from", 30)) << box.seen();
        ASSERT_TRUE(box.waitFor("resetButton| Blink 2 Time!!!", 30)) << box.seen();
        box.type("Proto\r");
        ASSERT_TRUE(box.waitFor("\"STATIC\"", 30)) << box.seen();

        box.type("module 3 down\r");
        ASSERT_TRUE(box.waitFor("module 3: web server down, serial port {\"silent\":true}", 30)) << box.seen();
        box.type("update\r");
        ASSERT_TRUE(box.waitFor("publishing \"CURLUpdatePath\"", 60)) << box.seen();
        ASSERT_TRUE(box.waitFor("progress flag now on", 30)) << box.seen();
        ASSERT_TRUE(box.waitFor("update module 3 failed", 60)) << box.seen();
        ASSERT_TRUE(box.waitFor("curl update failed(error count=1),please wait NUC977 update done", 60)) << box.seen();
        // The 70 s wait, then the controller's own reboot and start-up.
        ASSERT_TRUE(box.waitFor("nuc977 now reboot", 150)) << box.seen();
        ASSERT_TRUE(box.waitFor("controller reboot: every program stops", 30)) << box.seen();
        ASSERT_TRUE(box.waitFor("start-up after the reboot", 30)) << box.seen();
        ASSERT_TRUE(box.waitFor("the box is up", 120)) << box.seen();

        box.type("show led\r");
        ASSERT_TRUE(box.waitFor("blinking:", 30)) << box.seen();
        // One step back in the history (Ctrl-P) recalls the last line.
        box.type("help quit\r");
        ASSERT_TRUE(box.waitFor("stop everything and leave", 30)) << box.seen();
        box.type("\x10\r");
        ASSERT_TRUE(box.waitFor("stop everything and leave", 30)) << box.seen();
        box.type("quit\r");
        ASSERT_TRUE(box.waitFor("stopping every program and simulator", 60)) << box.seen();
        EXPECT_EQ(box.exitStatus(), 0);
        // The partly typed line came back whole after the box's lines.
        EXPECT_NE(box.seen().find("config network.eth0.bootProto"), std::string::npos);
    }
    std::string history = sim::readFile(dir + "/history");
    EXPECT_NE(history.find("module 3 down"), std::string::npos) << history;
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST(EngineersBox, EndOfInputAndCtrlCStopTheBox)
{
    std::string dir = sim::makeTempDir("boxprompt");
    for (const char *stopWith : {"\x04", "\x03"}) {
        SCOPED_TRACE(stopWith[0] == 4 ? "Ctrl-D" : "Ctrl-C");
        Prompt box(dir + "/history");
        ASSERT_TRUE(box.waitFor("box> ", 120)) << box.seen();
        box.type(stopWith);
        ASSERT_TRUE(box.waitFor("stopping every program and simulator", 60)) << box.seen();
        EXPECT_EQ(box.exitStatus(), stopWith[0] == 4 ? 0 : 130);
    }
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

} // namespace
