// The module web servers failing in the middle of an upload (reset after N
// bytes, stall after N bytes), a module that reboots on the reboot request
// without answering it, and the ways a real module answers unlike a kind
// one (a final answer before the body, an answer that trickles for ever,
// a silent loss of power, a silent boot, a small flash), through this
// machine's curl on loopback; what each module then holds as a device
// (sim/moduledevice).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "moduledevice.h"

namespace {

const char kPassword[] = "test-password";

struct Servers {
    sim::Board board;
    sim::Process web;

    explicit Servers(const std::vector<std::string> &modes, const std::string &bootSeconds = "30")
    {
        EXPECT_TRUE(sim::writeFile(board.path("/mnt/mtd/etc/moduleWebPassword"), std::string(kPassword) + "\n", 0600));
        std::vector<std::string> args = {board.root()};
        args.insert(args.end(), modes.begin(), modes.end());
        args.insert(args.end(), {"--boot-seconds", bootSeconds});
        web = board.start(sim::simDir() + "/moduleWebServers", args, "webmodules");
        EXPECT_TRUE(sim::waitFor([&] { return access(board.path("/sim/webmodules/ports").c_str(), R_OK) == 0; }, 20000))
            << sim::readFile(web.stderrPath);
    }
    ~Servers() { board.stop(web); board.wait(web, 20000); }

    int port(int module)
    {
        std::istringstream in(sim::readFile(board.path("/sim/webmodules/ports")));
        int n, p;
        std::string mode;
        while (in >> n >> p >> mode)
            if (n == module)
                return p;
        return -1;
    }
    // curl against module n's page, started (not waited for), with the
    // options given before the target.
    sim::Process curl(int module, bool upload, const std::string &tag, std::vector<std::string> options = {},
                      const std::string &image = "/sim/work/image.bin")
    {
        std::string base = "http://root:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(port(module));
        std::vector<std::string> args = {"-s", "-o", "/dev/null"};
        args.insert(args.end(), options.begin(), options.end());
        if (upload)
            args.insert(args.end(), {"-F", "name=@" + board.path(image), base + "/action.html"});
        else
            args.push_back(base + "/aj.html?a=command&cmd=REBOOT&_=1505182672275");
        return board.start("/usr/bin/curl", args, tag);
    }
    bool logShows(const std::string &text)
    {
        return sim::readFile(board.path("/sim/log/webmodules.log")).find(text) != std::string::npos;
    }
    void control(const std::string &line)
    {
        int fd = open(board.path("/sim/webmodules/control").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, (line + "\n").data(), line.size() + 1), (ssize_t)line.size() + 1);
        close(fd);
    }
    sim::ModuleDevice device(int n) { return sim::loadModuleDevice(board.root(), n); }
};

std::string image(size_t size = 200000)
{
    std::string data = sim::moduleImageStamp("1.3.0");
    for (int i = 0; data.size() < size; ++i)
        data += (char)(i * 7);
    return data;
}

const int kWait = 60000; // a loaded 2-core machine starts curl within this

TEST(WebModules, UploadCutInItsMiddle)
{
    struct {
        const char *mode;
        const char *status; // what the record says
        bool curlEndsAlone; // reset: curl ends at once; stall: it hangs until the connection ends
    } cases[] = {{"reset-after:4096", "reset", true}, {"stall-after:4096", "none", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        Servers s({std::string("2=") + c.mode});
        ASSERT_TRUE(sim::writeFile(s.board.path("/sim/work/image.bin"), image()));
        sim::Process curl = s.curl(2, true, "curl-upload");
        ASSERT_TRUE(sim::waitFor([&] { return s.logShows("module=2\trequest=upload"); }, kWait))
            << sim::readFile(s.board.path("/sim/log/webmodules.log"));
        std::string log = sim::readFile(s.board.path("/sim/log/webmodules.log"));
        EXPECT_NE(log.find(std::string("module=2\trequest=upload\tmode=") +
                           std::string(c.mode).substr(0, std::string(c.mode).find(':')) + "\tstatus=" + c.status +
                           "\treceived=4096\tsize="),
                  std::string::npos)
            << log;
        sim::ModuleDevice d = s.device(2);
        // The image's own bytes: the 4096 of the body less the part's head,
        // of the image's 200000 (not the body's size).
        EXPECT_EQ(d.image, "part");
        EXPECT_GT(d.imageBytes, 3800);
        EXPECT_LT(d.imageBytes, 4096);
        EXPECT_EQ(d.imageSize, 200000);
        int status = -1;
        if (!c.curlEndsAlone) {
            // Still held: the upload neither ends nor is answered.
            EXPECT_FALSE(s.board.finished(curl, &status));
            s.control("2=answer"); // ends the connection in progress
        }
        status = s.board.wait(curl, kWait);
        EXPECT_NE(status, 0) << "curl must see the upload fail";
        EXPECT_NE(status, -1) << "curl never ended";
        // After a reboot the module still runs what it was set up with.
        s.control("power-cut");
        ASSERT_TRUE(sim::waitFor([&] { return s.device(2).boots == 1; }, kWait));
        EXPECT_EQ(sim::deviceVersion(s.device(2), "1.2.15"), "1.2.15");
        EXPECT_NE(s.device(2).note.find(" of the 200000 bytes"), std::string::npos) << s.device(2).note;
    }
}

TEST(WebModules, RebootWithoutAnAnswerThenUnreachableForItsBoot)
{
    Servers s({"3=reboot-silent"});
    ASSERT_TRUE(sim::writeFile(s.board.path("/sim/work/image.bin"), image()));
    sim::Process upload = s.curl(3, true, "curl-upload");
    EXPECT_EQ(s.board.wait(upload, kWait), 0) << "its uploads are answered";
    EXPECT_EQ(s.device(3).image, "whole");
    EXPECT_EQ(s.device(3).imageVersion, "1.3.0");

    sim::Process reboot = s.curl(3, false, "curl-reboot");
    ASSERT_TRUE(sim::waitFor([&] { return s.logShows("module=3\trequest=reboot\tmode=reboot-silent\tstatus=none"); },
                             kWait));
    sim::ModuleDevice d = s.device(3);
    EXPECT_EQ(d.firmware, "1.3.0");
    EXPECT_TRUE(sim::deviceBooting(d, sim::timeOfDay())) << "boot time 30 s";
    EXPECT_FALSE(s.board.finished(reboot)) << "the reboot request got an answer";

    // While it boots nothing answers: a second request is reset at once.
    sim::Process during = s.curl(3, false, "curl-during-boot");
    int status = s.board.wait(during, kWait);
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1);
    EXPECT_TRUE(s.logShows("module=3\trequest=any\tmode=booting\tstatus=reset"));

    s.control("3=answer");
    EXPECT_NE(s.board.wait(reboot, kWait), -1);
}

TEST(WebModules, AnAnsweredRebootRunsTheImageAfterItsBoot)
{
    Servers s({}, "0");
    ASSERT_TRUE(sim::writeFile(s.board.path("/sim/work/image.bin"), image()));
    sim::Process upload = s.curl(1, true, "curl-upload");
    ASSERT_EQ(s.board.wait(upload, kWait), 0);
    sim::Process reboot = s.curl(1, false, "curl-reboot");
    ASSERT_EQ(s.board.wait(reboot, kWait), 0);
    EXPECT_TRUE(s.logShows("module=1\trequest=reboot\tstatus=200"));
    sim::ModuleDevice d = s.device(1);
    EXPECT_EQ(d.firmware, "1.3.0");
    EXPECT_EQ(d.boots, 1);
    EXPECT_EQ(d.note, "rebooted into version 1.3.0 from the image it received");
    // The other modules were not touched.
    EXPECT_EQ(s.device(2).boots, 0);
}

// The modes of a real module, one row each: what curl (with the daemon's
// kinds of limits) sees of it, and what the module's record says.
TEST(WebModules, ModesOfARealModule)
{
    struct Row {
        const char *what;
        std::vector<std::string> modes; // command line after ROOT
        std::function<void(Servers &)> run;
    };
    const std::string sent = "%{size_upload}";
    Row rows[] = {
        {"early-answer: a final 200 to Expect: 100-continue, none of the body taken",
         {"1=early-answer"},
         [&](Servers &s) {
             ASSERT_TRUE(sim::writeFile(s.board.path("/sim/work/big.bin"), image(3000231)));
             sim::Process c = s.curl(1, true, "curl-early", {"--fail", "-w", sent}, "/sim/work/big.bin");
             EXPECT_EQ(s.board.wait(c, kWait), 0) << "curl is content";
             EXPECT_EQ(sim::readFile(c.stdoutPath), "0") << "but sent nothing of the body";
             EXPECT_TRUE(s.logShows("module=1\trequest=upload\tmode=early-answer\tstatus=200\treceived=0\tsize="));
             EXPECT_EQ(s.device(1).image, "");
         }},
        {"trickle: an answer that keeps moving for ever, cut only by a whole-call limit",
         {"2=trickle"},
         [&](Servers &s) {
             double start = sim::monotonicSeconds();
             sim::Process c = s.curl(2, false, "curl-trickle",
                                     {"--speed-limit", "1", "--speed-time", "3", "--max-time", "8", "-w",
                                      "%{size_download}"});
             EXPECT_EQ(s.board.wait(c, kWait), 28);
             EXPECT_GE(sim::monotonicSeconds() - start, 7.5) << "the stall limit alone would have cut it";
             EXPECT_GE(atoi(sim::readFile(c.stdoutPath).c_str()), 12) << sim::readFile(c.stdoutPath);
             EXPECT_TRUE(s.logShows("module=2\trequest=reboot\tmode=trickle\tstatus=200"));
         }},
        {"power-loss: the upload in progress left half-open, new connections unanswered",
         {},
         [&](Servers &s) {
             // 4 s of upload at its rate: cut in its middle.
             ASSERT_TRUE(sim::writeFile(s.board.path("/sim/work/big.bin"), image(400000)));
             sim::Process c = s.curl(3, true, "curl-upload",
                                     {"--limit-rate", "100K", "--speed-limit", "1", "--speed-time", "4"},
                                     "/sim/work/big.bin");
             sim::sleepMs(1500);
             s.control("3=power-loss");
             ASSERT_TRUE(sim::waitFor([&] { return s.logShows("module=3\trequest=any\tmode=power-loss"); }, kWait));
             double lost = sim::monotonicSeconds();
             EXPECT_EQ(s.board.wait(c, kWait), 28) << "a stall, not a reset or a close";
             EXPECT_GE(sim::monotonicSeconds() - lost, 3.0);
             ASSERT_TRUE(sim::waitFor([&] { return sim::readFile(s.board.path("/sim/webmodules/ports")).find(" power-loss") != std::string::npos; }, kWait));
             double start = sim::monotonicSeconds();
             sim::Process again = s.curl(3, false, "curl-again", {"--connect-timeout", "2"});
             EXPECT_EQ(s.board.wait(again, kWait), 28) << "no answer to the connection";
             EXPECT_GE(sim::monotonicSeconds() - start, 1.5);
             EXPECT_EQ(s.device(3).boots, 1) << "it starts again from what it holds when its power is back";
         }},
        {"--boot-silent: while it boots, a connection gets no answer until curl's connect limit",
         {"--boot-silent"},
         [&](Servers &s) {
             int front = s.port(4);
             sim::Process r = s.curl(4, false, "curl-reboot");
             ASSERT_EQ(s.board.wait(r, kWait), 0);
             ASSERT_TRUE(sim::deviceBooting(s.device(4), sim::timeOfDay()));
             // The ports file follows the boot.
             ASSERT_TRUE(sim::waitFor([&] { return s.port(4) > 0 && s.port(4) != front; }, kWait));
             double start = sim::monotonicSeconds();
             sim::Process during = s.curl(4, false, "curl-during-boot", {"--connect-timeout", "2"});
             EXPECT_EQ(s.board.wait(during, kWait), 28);
             EXPECT_GE(sim::monotonicSeconds() - start, 1.5);
             EXPECT_FALSE(s.logShows("mode=booting\tstatus=reset"));
         }},
        {"flash:N: an image larger than the module's flash refused at its head",
         {"1=flash:100000"},
         [&](Servers &s) {
             sim::Process big = s.curl(1, true, "curl-big", {"--fail"});
             EXPECT_EQ(s.board.wait(big, kWait), 22);
             EXPECT_TRUE(s.logShows("module=1\trequest=upload\tmode=flash\tstatus=413\treceived=0\tsize="));
             EXPECT_EQ(s.device(1).image, "");
             ASSERT_TRUE(sim::writeFile(s.board.path("/sim/work/small.bin"), image(50000)));
             sim::Process small = s.curl(1, true, "curl-small", {"--fail"}, "/sim/work/small.bin");
             EXPECT_EQ(s.board.wait(small, kWait), 0);
             EXPECT_EQ(s.device(1).image, "whole");
         }},
    };
    for (Row &r : rows) {
        SCOPED_TRACE(r.what);
        Servers s(r.modes);
        ASSERT_TRUE(sim::writeFile(s.board.path("/sim/work/image.bin"), image()));
        r.run(s);
    }
}

} // namespace
