// moduleFwUpdate end to end: the daemon on the simulated board, woken by
// "CURLUpdatePath" (boxctl publish), walking a package built with fwpkg and
// uploading through the real curl (the board's curl shim) to the simulated
// module web servers.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "platform.h"

namespace {

const char kPackage[] = "/tmp/fw1830.bin";
const char kGreen[] = "\e[0;32;32m[firmwareUpdateChanged] ";
const char kTrueDocument[] = "cmdStr={\"system\":{\"update\":{\"progressEvent\": {\"isOn\": true}}}}\e[m\n";

std::string password()
{
    std::string p = sim::readFile(sim::sourceDir() + "/moduleFwUpdate/moduleWebPassword");
    return p.substr(0, p.find('\n'));
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

std::string field(const std::string &line, const std::string &key)
{
    std::string tagged = "\t" + line + "\t";
    size_t at = tagged.find("\t" + key + "=");
    if (at == std::string::npos)
        return "<none>";
    at += key.size() + 2;
    return tagged.substr(at, tagged.find('\t', at) - at);
}

// Checks that the pieces appear in the text in this order.
void expectInOrder(const std::string &text, const std::vector<std::string> &pieces)
{
    size_t at = 0;
    for (const std::string &p : pieces) {
        size_t found = text.find(p, at);
        ASSERT_NE(found, std::string::npos) << "missing (in order): " << p << "\n--- output ---\n" << text;
        at = found + p.size();
    }
}

// The upload's whole-call limit for the image of buildPackage().
const char kUploadMaxTime[] = "62";

std::string uploadLine(int m)
{
    std::string host = "168.95.0.1" + std::to_string(m);
    return "\e[1;32m[CURL] [UPDATE] [KVD Module " + std::to_string(m) +
           "]: \r\n/bin/curl -i --fail --connect-timeout 10 --speed-limit 1 --speed-time 120 --max-time " +
           kUploadMaxTime +
           " -w '\\nsent %{size_upload} bytes\\n' -X POST -F name=@/tmp/LPC1830.BIN --header 'Accept: text/html, "
           "application/xhtml+xml, image/jxr, */*' --header 'Referer: http://" +
           host + "/' --header 'Connection: Keep-Alive' --header 'Cache-Control: no-cache' 'http://root:****@" +
           host + "/action.html'\e[m\r\n";
}

std::string rebootLine(int m)
{
    std::string host = "168.95.0.1" + std::to_string(m);
    return "\e[1;32m[CURL] [REBOOT] [KVD Module " + std::to_string(m) +
           "]: \r\n/bin/curl -i --fail --connect-timeout 10 --speed-limit 1 --speed-time 8 --max-time 30 -X GET --header "
           "'Referer: http://" + host + "/' 'http://root:****@" + host +
           "/aj.html?a=command&cmd=REBOOT&_=1505182672275'\e[m\r\n";
}

// Calls fn with the pid and the argument list (words NUL-separated) of
// every live process.
void forEachProcess(const std::function<void(pid_t, std::string &)> &fn)
{
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::string state = sim::readFile(std::string("/proc/") + e->d_name + "/stat");
        size_t close = state.rfind(')');
        if (close == std::string::npos || (close + 2 < state.size() && state[close + 2] == 'Z'))
            continue;
        std::string cmdline = sim::readFile(std::string("/proc/") + e->d_name + "/cmdline");
        fn((pid_t)atoi(e->d_name), cmdline);
    }
    closedir(d);
}

// The pids of the running processes whose argument list holds every one
// of the texts.
std::vector<pid_t> processesWith(const std::vector<std::string> &texts)
{
    std::vector<pid_t> found;
    forEachProcess([&](pid_t pid, std::string &cmdline) {
        for (const std::string &t : texts)
            if (cmdline.find(t) == std::string::npos)
                return;
        found.push_back(pid);
    });
    return found;
}

// Watches every process's argument list for a text while it runs.
class ArgvWatch {
public:
    // Only the processes of the board at root count: another board's tests
    // on this machine may put the same password in an argument list of
    // their own on purpose.
    ArgvWatch(std::string secret, const std::string &root)
        : secret_(std::move(secret)), rootEntry_("BOX_ROOT=" + root)
    {
        thread_ = std::thread([this]() {
            while (!stop_) {
                scan();
                sim::sleepMs(5);
            }
        });
    }
    ~ArgvWatch() { finish(); }
    void finish()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    int scans() const { return scans_; }
    const std::string &seen() const { return seen_; }

private:
    void scan()
    {
        forEachProcess([this](pid_t pid, std::string &cmdline) {
            if (cmdline.find(secret_) != std::string::npos && seen_.empty() && ofThisBoard(pid)) {
                for (char &c : cmdline)
                    c = c == '\0' ? ' ' : c;
                seen_ = cmdline;
            }
        });
        scans_++;
    }
    bool ofThisBoard(pid_t pid) const
    {
        std::string environ = sim::readFile("/proc/" + std::to_string(pid) + "/environ");
        for (size_t at = 0; at < environ.size();) {
            size_t end = environ.find('\0', at);
            if (end == std::string::npos)
                end = environ.size();
            if (environ.compare(at, end - at, rootEntry_) == 0)
                return true;
            at = end + 1;
        }
        return false;
    }
    std::string secret_;
    std::string rootEntry_;
    std::atomic<bool> stop_{false};
    std::atomic<int> scans_{0};
    std::string seen_;
    std::thread thread_;
};

class Daemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        board.useInThisProcess();
        ASSERT_EQ(factory_write_data("ProductID", "KVD-4X"), 0);
        // The setting the install step ships, as on the box.
        ASSERT_TRUE(sim::writeFile(board.path("/mnt/mtd/etc/moduleWebPassword"),
                                   sim::readFile(sim::sourceDir() + "/moduleFwUpdate/moduleWebPassword"), 0600));
    }
    void TearDown() override
    {
        if (web.pid > 0) {
            board.stop(web);
            board.wait(web, 5000);
        }
        if (daemon.pid > 0) {
            board.stop(daemon, SIGKILL);
            board.wait(daemon, 5000);
        }
    }

    void startWebServers(const std::vector<std::string> &modes)
    {
        std::vector<std::string> args = {board.root()};
        args.insert(args.end(), modes.begin(), modes.end());
        web = board.start(sim::simDir() + "/moduleWebServers", args, "webmodules");
        ASSERT_TRUE(sim::waitFor([&]() { return access(board.path("/sim/webmodules/ports").c_str(), R_OK) == 0; },
                                 10000))
            << sim::readFile(web.stderrPath);
    }

    void startDaemon()
    {
        daemon = board.start("moduleFwUpdate", {}, "daemon");
        ASSERT_TRUE(sim::waitFor(
            [&]() {
                int ready = 0;
                user_status_query_boolean("{\"system\":{\"slaveMcu\":{\"isReady\":false}}}", &ready);
                return ready == 1;
            },
            10000))
            << sim::readFile(daemon.stderrPath);
    }

    // Builds /tmp/fw1830.bin: a controller child and two module children;
    // gives the module image the modules must receive.
    std::string buildPackage(const std::string &moduleProduct = "KVD-4X")
    {
        std::string a(20000, '\0'), b(5000, '\0'), c(3000, 'c');
        for (size_t i = 0; i < a.size(); i++)
            a[i] = (char)(i * 13 + 5);
        for (size_t i = 0; i < b.size(); i++)
            b[i] = (char)(i * 3 + 1);
        sim::writeFile(board.path("/sim/work/a.bin"), a);
        sim::writeFile(board.path("/sim/work/b.bin"), b);
        sim::writeFile(board.path("/sim/work/nuc.bin"), c);
        std::string err;
        EXPECT_EQ(board.run(sim::binDir() + "/fwpkg",
                            {"create", board.path(kPackage), "--child", board.path("/sim/work/nuc.bin"), "--cpu",
                             "NUC977", "--child", board.path("/sim/work/a.bin"), "--product", moduleProduct,
                             "--child", board.path("/sim/work/b.bin")},
                            nullptr, &err),
                  0)
            << err;
        return a + b;
    }

    // Builds /tmp/fw1830.bin from (data, cpu) children; gives the module
    // image the modules must receive.
    std::string buildPackageOf(const std::vector<std::pair<std::string, std::string>> &children)
    {
        std::vector<std::string> args = {"create", board.path(kPackage)};
        std::string image;
        for (size_t i = 0; i < children.size(); i++) {
            std::string file = board.path("/sim/work/child" + std::to_string(i) + ".bin");
            EXPECT_TRUE(sim::writeFile(file, children[i].first));
            args.insert(args.end(), {"--child", file, "--cpu", children[i].second});
            if (children[i].second != "NUC977")
                image += children[i].first;
        }
        std::string err;
        EXPECT_EQ(board.run(sim::binDir() + "/fwpkg", args, nullptr, &err), 0) << err;
        return image;
    }

    void publish(const std::string &payload)
    {
        std::string err;
        ASSERT_EQ(board.run("boxctl", {"publish", "CURLUpdatePath", payload}, nullptr, &err), 0) << err;
    }

    // The query document carries false: the status store answers with the
    // document's own value when the branch is missing from the tree.
    int progressFlag()
    {
        int on = 0;
        user_status_query_boolean("{\"system\":{\"update\":{\"progressEvent\":{\"isOn\":false}}}}", &on);
        return on;
    }

    std::string out() { return sim::readFile(daemon.stdoutPath); }
    bool exists(const std::string &boxPath) { return access(board.path(boxPath).c_str(), F_OK) == 0; }

    void expectNoPasswordAnywhere()
    {
        std::string secret = password();
        for (const std::string &file : {daemon.stdoutPath, daemon.stderrPath, board.path("/sim/log/curl.log"),
                                        board.path("/sim/log/webmodules.log"), web.stdoutPath, web.stderrPath})
            EXPECT_EQ(sim::readFile(file).find(secret), std::string::npos) << file;
    }

    sim::Board board;
    sim::Process web, daemon;
};

TEST_F(Daemon, ValidPackageAllModulesAnswer)
{
    std::string image = buildPackage();
    startWebServers({});
    startDaemon();
    ArgvWatch watch(password(), board.root());
    double start = sim::monotonicSeconds();
    publish(kPackage);
    ASSERT_TRUE(sim::waitFor([&]() { return exists("/sim/log/reboot.log"); }, 60000)) << out();
    double took = sim::monotonicSeconds() - start;
    watch.finish();

    std::vector<std::string> want = {std::string(kGreen) + "params=/tmp/fw1830.bin\e[m\n",
                                     std::string(kGreen) + kTrueDocument,
                                     std::string(kGreen) + "filePath=/tmp/fw1830.bin\e[m\n",
                                     "\e[0;36m[doWriteFileToCurlPath]\e[m\n",
                                     std::string(kGreen) + "get correct file.\e[m\n"};
    for (int m = 1; m <= 4; m++)
        want.push_back(uploadLine(m));
    want.push_back("update successful.\r\n");
    for (int m = 1; m <= 4; m++)
        want.push_back(rebootLine(m));
    want.push_back(std::string(kGreen) + "curl update process done.\e[m\n");
    want.push_back(std::string(kGreen) + "nuc977 now reboot...\e[m\n");
    ASSERT_TRUE(sim::waitFor([&]() { return out().find("nuc977 now reboot...") != std::string::npos; }, 5000));
    expectInOrder(out(), want);
    EXPECT_EQ(out().find("failed"), std::string::npos) << out();
    // 5 s after the walk, 2 s after the uploads, 2 s before the reboot.
    EXPECT_GE(took, 9.0);
    EXPECT_LT(took, 60.0);

    EXPECT_FALSE(exists(kPackage));
    EXPECT_EQ(progressFlag(), 1);
    EXPECT_EQ(lines(sim::readFile(board.path("/sim/log/reboot.log"))).size(), 1u);

    // Each module received exactly the module image, then its reboot
    // request, in module order.
    std::string digest;
    ASSERT_EQ(board.run("/usr/bin/sha256sum", {board.path("/tmp/LPC1830.BIN")}, &digest), 0);
    digest = digest.substr(0, 64);
    EXPECT_EQ(sim::readFile(board.path("/tmp/LPC1830.BIN")), image);
    std::vector<std::string> requests = lines(sim::readFile(board.path("/sim/log/webmodules.log")));
    ASSERT_EQ(requests.size(), 8u);
    for (int m = 1; m <= 4; m++) {
        const std::string &up = requests[(size_t)m - 1], &rb = requests[(size_t)m + 3];
        EXPECT_EQ(field(up, "module"), std::to_string(m));
        EXPECT_EQ(field(up, "request"), "upload");
        EXPECT_EQ(field(up, "status"), "200");
        EXPECT_EQ(field(up, "filename"), "LPC1830.BIN");
        EXPECT_EQ(field(up, "size"), std::to_string(image.size()));
        EXPECT_EQ(field(up, "sha256"), digest);
        EXPECT_EQ(sim::readFile(board.path("/sim/log/webmodules/module" + std::to_string(m) + ".image")), image);
        EXPECT_EQ(field(rb, "module"), std::to_string(m));
        EXPECT_EQ(field(rb, "request"), "reboot");
        EXPECT_EQ(field(rb, "status"), "200");
        EXPECT_EQ(field(rb, "query"), "a=command&cmd=REBOOT&_=1505182672275");
    }

    // curl was started with the argument list, credentials on its input.
    std::vector<std::string> calls = lines(sim::readFile(board.path("/sim/log/curl.log")));
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_EQ(calls[0], std::string("-i\t--fail\t--connect-timeout\t10\t--speed-limit\t1\t--speed-time\t120\t--max-time\t") +
                            kUploadMaxTime + "\t-w\t\\nsent %{size_upload} bytes\\n\t-X\tPOST\t-F\tname=@" +
                            board.path("/tmp/LPC1830.BIN") +
                            "\t--header\tAccept: text/html, application/xhtml+xml, image/jxr, */*\t--header\t"
                            "Referer: http://168.95.0.11/\t--header\tConnection: Keep-Alive\t--header\t"
                            "Cache-Control: no-cache\t-K\t-\thttp://168.95.0.11/action.html");
    EXPECT_EQ(calls[7], "-i\t--fail\t--connect-timeout\t10\t--speed-limit\t1\t--speed-time\t8\t--max-time\t30\t-X\tGET\t--header\tReferer: http://168.95.0.14/\t-K\t-\t"
                        "http://168.95.0.14/aj.html?a=command&cmd=REBOOT&_=1505182672275");
    expectNoPasswordAnywhere();
    EXPECT_GT(watch.scans(), 10);
    EXPECT_EQ(watch.seen(), "") << "password in a process's argument list";
}

// The one test that waits out the 70 s: module 2 answers every request with
// 401 (an HTTP error is a failed upload), module 3 is down.
TEST_F(Daemon, FailedUploadsWaitSeventySeconds)
{
    std::string image = buildPackage();
    startWebServers({"2=refuse", "3=down"});
    startDaemon();
    publish(kPackage);
    std::string red = "\e[0;32;31m[firmwareUpdateChanged] curl update failed(error count=2),please wait NUC977 "
                      "update done...\e[m\n";
    ASSERT_TRUE(sim::waitFor([&]() { return out().find(red) != std::string::npos; }, 60000)) << out();
    double redAt = sim::monotonicSeconds();
    ASSERT_TRUE(sim::waitFor([&]() { return exists("/sim/log/reboot.log"); }, 90000)) << out();
    double waited = sim::monotonicSeconds() - redAt;
    EXPECT_GE(waited, 69.5);
    EXPECT_LT(waited, 80.0);

    ASSERT_TRUE(sim::waitFor([&]() { return out().find("nuc977 now reboot...") != std::string::npos; }, 5000));
    expectInOrder(out(), {uploadLine(1), uploadLine(2), "update module 2 failed. fail count=1\r\n", uploadLine(3),
                          "update module 3 failed. fail count=2\r\n", uploadLine(4), "update successful.\r\n",
                          rebootLine(1), rebootLine(2), "reboot kvd module 2 failed.\r\n", rebootLine(3),
                          "reboot kvd module 3 failed.\r\n", rebootLine(4), red,
                          std::string(kGreen) + "curl update process done.\e[m\n",
                          std::string(kGreen) + "nuc977 now reboot...\e[m\n"});
    for (const char *absent : {"update module 1 failed", "update module 4 failed", "reboot kvd module 1 failed",
                               "reboot kvd module 4 failed"})
        EXPECT_EQ(out().find(absent), std::string::npos) << absent;

    std::vector<std::string> requests = lines(sim::readFile(board.path("/sim/log/webmodules.log")));
    std::vector<std::string> seen;
    for (const std::string &r : requests)
        seen.push_back(field(r, "module") + " " + field(r, "request") + " " + field(r, "status"));
    std::vector<std::string> want = {"1 upload 200", "2 upload 401", "4 upload 200",
                                     "1 reboot 200", "2 reboot 401", "4 reboot 200"};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(sim::readFile(board.path("/sim/log/webmodules/module4.image")), image);
    EXPECT_FALSE(exists("/sim/log/webmodules/module2.image"));
    EXPECT_EQ(lines(sim::readFile(board.path("/sim/log/curl.log"))).size(), 8u);
    expectNoPasswordAnywhere();
}

std::string bigData(size_t size, unsigned seed)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i++) {
        seed = seed * 1103515245u + 12345u;
        data[i] = (char)(seed >> 16);
    }
    return data;
}

// Children of several MiB: a 5 MiB controller child (skipped) and module
// children of 3 MiB and 2 MiB, whose image reaches every module whole.
TEST_F(Daemon, LargeChildrenEndToEnd)
{
    std::string image = buildPackageOf({{bigData(5u << 20, 1), "NUC977"},
                                        {bigData(3u << 20, 2), "LPC1830"},
                                        {bigData(2u << 20, 3), "LPC1830"}});
    ASSERT_EQ(image.size(), 5u << 20);
    startWebServers({});
    startDaemon();
    publish(kPackage);
    ASSERT_TRUE(sim::waitFor([&]() { return exists("/sim/log/reboot.log"); }, 90000)) << out();
    EXPECT_EQ(out().find("failed"), std::string::npos) << out();
    EXPECT_FALSE(exists(kPackage));
    EXPECT_TRUE(sim::readFile(board.path("/tmp/LPC1830.BIN")) == image);
    std::string digest;
    ASSERT_EQ(board.run("/usr/bin/sha256sum", {board.path("/tmp/LPC1830.BIN")}, &digest), 0);
    digest = digest.substr(0, 64);
    std::vector<std::string> requests = lines(sim::readFile(board.path("/sim/log/webmodules.log")));
    ASSERT_EQ(requests.size(), 8u);
    for (int m = 1; m <= 4; m++) {
        const std::string &up = requests[(size_t)m - 1];
        EXPECT_EQ(field(up, "module"), std::to_string(m));
        EXPECT_EQ(field(up, "request"), "upload");
        EXPECT_EQ(field(up, "status"), "200");
        EXPECT_EQ(field(up, "size"), std::to_string(image.size()));
        EXPECT_EQ(field(up, "sha256"), digest);
        EXPECT_TRUE(sim::readFile(board.path("/sim/log/webmodules/module" + std::to_string(m) + ".image")) == image);
        EXPECT_EQ(field(requests[(size_t)m + 3], "request"), "reboot");
    }
}

// A package holding only the controller's image: nothing goes to the
// modules, the package is removed, the controller reboots.
TEST_F(Daemon, EmptyModuleImageUploadsNothing)
{
    buildPackageOf({{bigData(4000, 4), "NUC977"}});
    startWebServers({});
    startDaemon();
    publish(kPackage);
    ASSERT_TRUE(sim::waitFor([&]() { return exists("/sim/log/reboot.log"); }, 30000)) << out();
    ASSERT_TRUE(sim::waitFor([&]() { return out().find("nuc977 now reboot...") != std::string::npos; }, 5000));
    expectInOrder(out(), {std::string(kGreen) + "get correct file.\e[m\n",
                          std::string(kGreen) + "module image empty: nothing uploaded, no module reboot request\e[m\n",
                          std::string(kGreen) + "curl update process done.\e[m\n",
                          std::string(kGreen) + "nuc977 now reboot...\e[m\n"});
    EXPECT_EQ(out().find("[CURL]"), std::string::npos);
    EXPECT_FALSE(exists("/sim/log/curl.log"));
    EXPECT_FALSE(exists("/sim/log/webmodules.log") && sim::readFile(board.path("/sim/log/webmodules.log")) != "");
    EXPECT_FALSE(exists(kPackage));
    EXPECT_EQ(progressFlag(), 1);
    EXPECT_EQ(lines(sim::readFile(board.path("/sim/log/reboot.log"))).size(), 1u);
}

// No password setting on the board: the package stays for a retry.
TEST_F(Daemon, MissingPasswordSettingKeepsThePackage)
{
    buildPackage();
    std::string package = sim::readFile(board.path(kPackage));
    startWebServers({}); // they read the setting when they start
    ASSERT_EQ(unlink(board.path("/mnt/mtd/etc/moduleWebPassword").c_str()), 0);
    startDaemon();
    publish(kPackage);
    ASSERT_TRUE(sim::waitFor([&]() { return out().find("package not used") != std::string::npos; }, 10000)) << out();
    sim::sleepMs(300);
    EXPECT_NE(sim::readFile(daemon.stderrPath).find("<4> [firmwareUpdateChanged] module web password setting"),
              std::string::npos);
    EXPECT_EQ(out().find("[doWriteFileToCurlPath]"), std::string::npos);
    EXPECT_EQ(progressFlag(), 1);
    EXPECT_EQ(sim::readFile(board.path(kPackage)), package);
    EXPECT_FALSE(exists("/sim/log/curl.log"));
    EXPECT_FALSE(exists("/sim/log/reboot.log"));
}

TEST_F(Daemon, RejectedPackageKeepsFlagAndPackage)
{
    buildPackage("OTHER-PRODUCT");
    std::string package = sim::readFile(board.path(kPackage));
    startWebServers({});
    startDaemon();
    double start = sim::monotonicSeconds();
    publish(kPackage);
    ASSERT_TRUE(sim::waitFor([&]() { return out().find("get wrong file.") != std::string::npos; }, 30000)) << out();
    EXPECT_GE(sim::monotonicSeconds() - start, 5.0);
    expectInOrder(out(), {std::string(kGreen) + "params=/tmp/fw1830.bin\e[m\n",
                          std::string(kGreen) + "filePath=/tmp/fw1830.bin\e[m\n",
                          std::string(kGreen) + "get wrong file.\e[m\n"});
    EXPECT_NE(sim::readFile(daemon.stderrPath).find("<4> [fwHeaderCheck] fw file productID mismatch(KVD-4X:OTHER-PRODUCT)!"),
              std::string::npos);
    EXPECT_EQ(progressFlag(), 1);
    EXPECT_EQ(sim::readFile(board.path(kPackage)), package);
    EXPECT_FALSE(exists("/sim/log/curl.log"));
    EXPECT_FALSE(exists("/sim/log/reboot.log"));

    // Another payload turns the flag off again.
    publish("/tmp/other.bin");
    ASSERT_TRUE(sim::waitFor([&]() { return progressFlag() == 0; }, 10000)) << out();
}

TEST_F(Daemon, OtherPayloadsTurnTheFlagOff)
{
    buildPackage();
    std::string package = sim::readFile(board.path(kPackage));
    startWebServers({});
    startDaemon();
    const char *payloads[] = {"/tmp/other.bin", "", "/tmp/fw1830.bin\n", "tmp/fw1830.bin", "/tmp/fw1830.bin "};
    int seen = 0;
    for (const char *payload : payloads) {
        SCOPED_TRACE(payload);
        ASSERT_EQ(user_status_update("{\"system\":{\"update\":{\"progressEvent\":{\"isOn\":true}}}}"), 0);
        publish(payload);
        ++seen;
        auto cmdStrCount = [&]() {
            std::string text = out();
            int n = 0;
            for (size_t at = text.find("cmdStr="); at != std::string::npos; at = text.find("cmdStr=", at + 1))
                n++;
            return n;
        };
        ASSERT_TRUE(sim::waitFor([&]() { return cmdStrCount() == seen; }, 10000)) << out();
        EXPECT_NE(out().find(std::string(kGreen) + "params=" + payload + "\e[m\n"), std::string::npos);
        // The document is printed before it is written (a full output
        // buffer can show it first).
        EXPECT_TRUE(sim::waitFor([&]() { return progressFlag() == 0; }, 10000));
    }
    expectInOrder(out(), {std::string(kGreen) + "params=/tmp/other.bin\e[m\n",
                          std::string(kGreen) +
                              "cmdStr={\"system\":{\"update\":{\"progressEvent\": {\"isOn\": false}}}}\e[m\n"});
    EXPECT_EQ(out().find("[doWriteFileToCurlPath]"), std::string::npos);
    EXPECT_EQ(sim::readFile(board.path(kPackage)), package);
    EXPECT_FALSE(exists("/sim/log/curl.log"));
}

// An event whose wake-up never came (its publisher killed between its
// append and its wake-up, or the wake-up taken by another): the daemon
// reads its queue within its 1 s round all the same.
TEST_F(Daemon, AnEventWithoutAWakeUpIsHandledAllTheSame)
{
    startWebServers({});
    startDaemon();
    ASSERT_EQ(user_status_update("{\"system\":{\"update\":{\"progressEvent\":{\"isOn\":true}}}}"), 0);
    ASSERT_EQ(kill(daemon.pid, SIGSTOP), 0);
    publish("/tmp/other.bin");
    const std::string bus = board.path("/tmp/platform/bus"), prefix = "c." + std::to_string(daemon.pid) + ".";
    int drained = 0;
    if (DIR *d = opendir(bus.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0)
                continue;
            int fifo = open((bus + "/" + e->d_name + "/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            char buf[64];
            for (ssize_t n; fifo >= 0 && (n = read(fifo, buf, sizeof(buf))) > 0;)
                drained += (int)n;
            if (fifo >= 0)
                close(fifo);
        }
        closedir(d);
    }
    ASSERT_GT(drained, 0) << "no wake-up to take away";
    ASSERT_EQ(kill(daemon.pid, SIGCONT), 0);
    ASSERT_TRUE(sim::waitFor([&]() { return out().find("params=/tmp/other.bin") != std::string::npos; }, 5000))
        << out();
    EXPECT_TRUE(sim::waitFor([&]() { return progressFlag() == 0; }, 5000));
}

// One module (module 2) in each way a module web server can fail, the
// other three answering; every mode on a board of its own, all at once.
// Per mode: what the daemon printed about it (and curl's reason), the time
// from the event to the controller reboot request, and what is left in
// /tmp. The daemon is moduleFwUpdate with a stall limit of 8 s
// (shortStallDaemon.cpp); FW_TABLE_DAEMON=moduleFwUpdate runs the box's
// own (120 s: about 9 minutes).
struct ModeRun {
    std::string mode;
    std::unique_ptr<sim::Board> board;
    sim::Process web, daemon;
    double published = 0, rebootAt = 0;
};

// A second package and its event arrive while the uploads run. The
// controller's reboot is asked once: the event is told that no further
// update is handled, no module gets a second image or a second reboot
// request, and the second package stays.
TEST_F(Daemon, EventDuringTheUploadsIsNotHandledAfterTheReboot)
{
    std::string image = buildPackage();
    startWebServers({});
    startDaemon();
    publish(kPackage);
    ASSERT_TRUE(sim::waitFor([&]() { return out().find("[CURL] [UPDATE] [KVD Module 1]") != std::string::npos; },
                             30000))
        << out();
    std::string second = buildPackageOf({{std::string(7000, 'B'), "LPC1830"}});
    publish(kPackage);
    auto requests = [&]() { return lines(sim::readFile(board.path("/sim/log/webmodules.log"))).size(); };
    ASSERT_TRUE(sim::waitFor(
        [&]() { return out().find("no further update handled") != std::string::npos || requests() > 8; }, 60000))
        << out();
    EXPECT_EQ(requests(), 8u) << out();
    EXPECT_EQ(lines(sim::readFile(board.path("/sim/log/reboot.log"))).size(), 1u);
    std::string told = std::string(kGreen) + "controller reboot requested: no further update handled\e[m\n";
    size_t at = out().find(told);
    ASSERT_NE(at, std::string::npos) << out();
    EXPECT_GT(at, out().find("nuc977 now reboot..."));
    EXPECT_EQ(out().find(told, at + 1), std::string::npos) << "said once";
    EXPECT_EQ(sim::readFile(board.path("/sim/log/webmodules/module4.image")), image);
    EXPECT_EQ(sim::readFile(board.path(kPackage)).size(), 256u + 7000u);
}

// A module that takes its image, then reboots on the reboot request
// without answering it (it accepts and goes silent): the request ends on
// its own stall limit (8 s, about 13 s with curl's 5 s measure), not the
// upload's 120 s, and the controller's reboot follows.
TEST_F(Daemon, RebootRequestThatGetsNoAnswerIsBounded)
{
    buildPackage();
    startWebServers({});
    startDaemon();
    publish(kPackage);
    ASSERT_TRUE(sim::waitFor([&]() { return out().find("[CURL] [UPDATE] [KVD Module 4]") != std::string::npos; },
                             30000))
        << out();
    int control = open(board.path("/sim/webmodules/control").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(control, 0);
    ASSERT_EQ(write(control, "2=hang\n", 7), 7);
    close(control);
    ASSERT_TRUE(sim::waitFor(
        [&]() { return sim::readFile(board.path("/sim/webmodules/ports")).find(" hang") != std::string::npos; },
        10000));
    ASSERT_TRUE(sim::waitFor([&]() { return out().find("update successful.") != std::string::npos; }, 30000))
        << out();
    double start = sim::monotonicSeconds();
    ASSERT_TRUE(sim::waitFor([&]() { return exists("/sim/log/reboot.log"); }, 150000)) << out();
    double took = sim::monotonicSeconds() - start;
    EXPECT_NE(out().find("reboot kvd module 2 failed.\r\n"), std::string::npos) << out();
    EXPECT_EQ(out().find("update module 2 failed"), std::string::npos) << out();
    // 8 s of stall at least, then 2 s before the controller's reboot.
    EXPECT_GE(took, 10.0);
    EXPECT_LT(took, 45.0);
}

// The daemon killed during module 2's upload (to a module that never
// answers): its curl dies with it. Started again, the daemon finds no
// update running (the flag goes off) and reports the one cut short.
TEST_F(Daemon, KilledDuringAnUploadLeavesNoUploadAndIsReportedAtTheNextStart)
{
    buildPackage();
    startWebServers({"2=hang"});
    startDaemon();
    publish(kPackage);
    // This board's upload to module 2 (other boards may upload at the same
    // time): its image path names the board.
    const std::vector<std::string> upload2 = {"168.95.0.12/action.html", "name=@" + board.path("/tmp/LPC1830.BIN")};
    ASSERT_TRUE(sim::waitFor([&]() { return !processesWith(upload2).empty(); }, 30000)) << out();
    ASSERT_EQ(progressFlag(), 1);
    board.stop(daemon, SIGKILL);
    board.wait(daemon, 5000);
    daemon.pid = -1;
    bool gone = sim::waitFor([&]() { return processesWith(upload2).empty(); }, 10000);
    for (pid_t p : processesWith(upload2))
        kill(p, SIGKILL);
    EXPECT_TRUE(gone) << "module 2's upload went on after the daemon was killed";

    daemon = board.start("moduleFwUpdate", {}, "daemon2");
    EXPECT_TRUE(sim::waitFor([&]() { return progressFlag() == 0; }, 10000)) << "progress flag still on";
    const std::string sentence = "the last firmware update did not finish: module 1 image received, not rebooted, module 2 interrupted "
                                 "during its upload, modules 3 and 4 not reached";
    ASSERT_TRUE(sim::waitFor([&]() { return out().find(sentence) != std::string::npos; }, 10000))
        << out() << sim::readFile(daemon.stderrPath) << sim::readFile(board.path("/mnt/mtd/var/moduleFwUpdate.journal"));
    EXPECT_NE(sim::readFile(daemon.stderrPath).find("<4> [reportLastUpdate] " + sentence), std::string::npos);
    json_token *t = user_status_query_to_json_token("{\"system\":{\"update\":{}}}");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(json_token_object_walk_get_string(t, "system.update.lastUpdate.report", ""), sentence.c_str());
    json_token_ref_put(t);
}

// A module that answers an upload's head with its final 200 (here to
// curl's "Expect: 100-continue", which curl sends for an image over 1 MiB)
// takes none of the image while curl ends content: the daemon counts the
// upload as failed from curl's own count of the bytes it sent.
TEST_F(Daemon, ModuleThatAnswersBeforeTheBodyIsAFailedUpload)
{
    std::string image = buildPackageOf({{bigData(1500000, 9), "LPC1830"}});
    startWebServers({"2=early-answer"});
    startDaemon();
    double start = sim::monotonicSeconds();
    publish(kPackage);
    ASSERT_TRUE(sim::waitFor([&]() { return exists("/sim/log/reboot.log"); }, 150000)) << out();
    printf("early-answer: event to the controller's reboot %.1f s\n", sim::monotonicSeconds() - start);
    expectInOrder(out(), {uploadLine(1).substr(0, 40), "\e[0;32;31m[curlFWUpdate] module 2: curl sent 0 bytes for an image of 1500000 bytes\e[m\r\n",
                          "update module 2 failed. fail count=1\r\n",
                          "curl update failed(error count=1),please wait NUC977 update done..."});
    EXPECT_EQ(out().find("update module 1 failed"), std::string::npos) << out();
    EXPECT_EQ(out().find("reboot kvd module 2 failed"), std::string::npos) << out();
    std::string log = sim::readFile(board.path("/sim/log/webmodules.log"));
    EXPECT_NE(log.find("module=2\trequest=upload\tmode=early-answer\tstatus=200\treceived=0"), std::string::npos)
        << log;
    EXPECT_NE(out().find("sent 1500"), std::string::npos) << "curl's count is in its output" << out();
    std::string record = sim::readFile(board.path("/mnt/mtd/var/moduleFwUpdate.journal"));
    EXPECT_NE(record.find("{\"reboot\":\"done\",\"upload\":\"done\"},{\"reboot\":\"done\",\"upload\":\"failed\"}"),
              std::string::npos)
        << record;
}

// A flash whose fsync never returns: the journal's write is given up
// after its bound, the record goes, and the update runs to the
// controller's reboot as if there were no journal.
TEST_F(Daemon, AFlashThatStallsDoesNotHoldTheUpdate)
{
    buildPackage();
    startWebServers({});
    std::string mark = board.path("/sim/work/fsync-stalled");
    daemon = board.start("moduleFwUpdate", {}, "daemon", sim::withFaults({{"SIM_STALL_FSYNC_MARK", mark}}));
    ASSERT_TRUE(sim::waitFor(
        [&]() { return sim::readFile(board.path("/tmp/platform/status.json")).find("\"isReady\":true") != std::string::npos; },
        20000))
        << sim::readFile(daemon.stderrPath);
    double start = sim::monotonicSeconds();
    publish(kPackage);
    ASSERT_TRUE(sim::waitFor([&]() { return exists("/sim/log/reboot.log"); }, 90000)) << out();
    double took = sim::monotonicSeconds() - start;
    EXPECT_TRUE(exists("/sim/work/fsync-stalled")) << "the journal's write reached the flash's sync";
    // 9 s of the daemon's own waits, 10 s given to the stalled write, 10 s
    // to the sync of the record's removal.
    EXPECT_GE(took, 9.0);
    EXPECT_LT(took, 60.0);
    ASSERT_TRUE(sim::waitFor([&]() { return out().find("nuc977 now reboot...") != std::string::npos; }, 5000));
    std::string said = std::string("\e[0;32;31m[firmwareUpdateChanged] update journal ") +
                       "/mnt/mtd/var/moduleFwUpdate.journal not written within 10000 ms: record removed, this update "
                       "goes on without one\e[m\n";
    expectInOrder(out(), {said, std::string(kGreen) + "get correct file.\e[m\n", uploadLine(1), rebootLine(4)});
    EXPECT_EQ(out().find("update journal", out().find(said) + said.size()), std::string::npos) << "said once";
    EXPECT_EQ(lines(sim::readFile(board.path("/sim/log/webmodules.log"))).size(), 8u);
    EXPECT_FALSE(exists("/mnt/mtd/var/moduleFwUpdate.journal"));
}

// Where a power cut right before the accepted update's record lands would
// find the daemon (its journal stopped just before the rename): nothing
// of the acceptance is said yet, so every "get correct file." a console
// shows has its record on the flash.
TEST_F(Daemon, TheAcceptedUpdateIsOnTheFlashBeforeItIsSaid)
{
    buildPackage();
    startWebServers({});
    std::string mark = board.path("/sim/work/stopped-before-rename");
    daemon = board.start("moduleFwUpdate", {}, "daemon",
                         sim::withFaults({{"SIM_STOP_RENAME_SUFFIX", "/moduleFwUpdate.journal"}, {"SIM_STOP_MARK", mark}}));
    ASSERT_TRUE(sim::waitFor(
        [&]() { return sim::readFile(board.path("/tmp/platform/status.json")).find("\"isReady\":true") != std::string::npos; },
        20000))
        << sim::readFile(daemon.stderrPath);
    publish(kPackage);
    ASSERT_TRUE(sim::waitFor([&]() { return sim::readFile(mark) != ""; }, 30000)) << out();
    std::string seen = out();
    pid_t stopped = (pid_t)atoi(sim::readFile(mark).c_str());
    EXPECT_NE(seen.find("[doWriteFileToCurlPath]"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("get correct file."), std::string::npos) << "said before its record was on the flash";
    EXPECT_FALSE(exists("/sim/log/curl.log"));
    // The power goes there.
    if (stopped > 0 && stopped != daemon.pid)
        sim::signalBoardProcess(stopped, SIGKILL, board.root());
    board.stop(daemon, SIGKILL);
    board.wait(daemon, 5000);
    daemon.pid = -1;
}

// A journal writer that outlives the daemon (its flash call not returned
// when the daemon was killed) holds no part of the daemon: the next start
// runs, it is not told that another instance runs.
TEST_F(Daemon, AJournalWriterLeftBehindDoesNotStopTheNextStart)
{
    buildPackage();
    startWebServers({});
    std::string mark = board.path("/sim/work/fsync-stalled");
    daemon = board.start("moduleFwUpdate", {}, "daemon", sim::withFaults({{"SIM_STALL_FSYNC_MARK", mark}}));
    ASSERT_TRUE(sim::waitFor(
        [&]() { return sim::readFile(board.path("/tmp/platform/status.json")).find("\"isReady\":true") != std::string::npos; },
        20000))
        << sim::readFile(daemon.stderrPath);
    publish(kPackage);
    ASSERT_TRUE(sim::waitFor([&]() { return exists("/sim/work/fsync-stalled"); }, 30000)) << out();
    // The daemon ends while its writer waits on the flash; the writer stays,
    // in the daemon's process group.
    pid_t group = daemon.pid;
    board.stop(daemon, SIGKILL);
    board.wait(daemon, 5000);
    daemon.pid = -1;

    // The update had raised the flag; a daemon that runs lowers it.
    ASSERT_EQ(progressFlag(), 1);
    sim::Process next = board.start("moduleFwUpdate", {}, "daemon-next");
    ASSERT_TRUE(sim::waitFor([&]() { return board.finished(next) || progressFlag() == 0; }, 20000));
    std::string said = sim::readFile(next.stderrPath);
    kill(-group, SIGKILL);
    EXPECT_FALSE(board.finished(next)) << said;
    EXPECT_EQ(said.find("already running"), std::string::npos) << said;
    if (!board.finished(next))
        board.stop(next, SIGKILL);
    board.wait(next, 5000);
}

std::string leftInTmp(sim::Board &board)
{
    std::string out;
    DIR *d = opendir(board.path("/tmp").c_str());
    while (d != nullptr) {
        struct dirent *e = readdir(d);
        if (e == nullptr)
            break;
        std::string name = e->d_name;
        if (name == "." || name == ".." || name == "platform")
            continue;
        struct stat st;
        stat(board.path("/tmp/" + name).c_str(), &st);
        out += (out.empty() ? "" : ", ") + name + " (" + std::to_string((long long)st.st_size) + " B)";
    }
    if (d != nullptr)
        closedir(d);
    return out.empty() ? "nothing" : out;
}

TEST(ModuleFailures, EveryWebServerModeEndsTheUpdateWithTheControllerReboot)
{
    const char *chosen = getenv("FW_TABLE_DAEMON");
    bool shipped = chosen != nullptr && std::string(chosen) == "moduleFwUpdate";
    std::string daemonPath = shipped ? sim::binDir() + "/moduleFwUpdate" : sim::simDir() + "/moduleFwUpdate_shortStall";
    int stall = shipped ? 120 : 8;
    const char *modes[] = {"answer", "refuse", "status:500", "down",  "unreachable", "hang",
                           "stall",  "reset",  "slow",       "trickle", "power-loss", "flash:100000",
                           "boot-silent"};
    std::vector<ModeRun> runs;
    std::string image = bigData(300000, 7);
    for (const char *mode : modes) {
        ModeRun r;
        r.mode = mode;
        r.board.reset(new sim::Board());
        sim::Board &b = *r.board;
        ASSERT_TRUE(sim::writeFile(b.path("/mnt/mtd/etc/moduleWebPassword"),
                                   sim::readFile(sim::sourceDir() + "/moduleFwUpdate/moduleWebPassword"), 0600));
        ASSERT_TRUE(sim::writeFile(b.path("/sim/work/child.bin"), image));
        std::string err;
        ASSERT_EQ(b.run("boxctl", {"factory", "set", "ProductID", "KVD-4X"}, nullptr, &err), 0) << err;
        ASSERT_EQ(b.run(sim::binDir() + "/fwpkg", {"create", b.path(kPackage), "--child", b.path("/sim/work/child.bin")},
                        nullptr, &err),
                  0)
            << err;
        // A module that boots silently is met in its boot: it reboots on a
        // request of its own just before the event, for longer than the
        // update takes.
        bool booting = r.mode == "boot-silent";
        std::vector<std::string> webArgs = {b.root(), std::string("2=") + mode};
        if (booting)
            webArgs.insert(webArgs.end(), {"--boot-seconds", "600"});
        r.web = b.start(sim::simDir() + "/moduleWebServers", webArgs, "webmodules");
        r.daemon = b.start(daemonPath, {}, "daemon");
        runs.push_back(std::move(r));
    }
    for (ModeRun &r : runs) {
        sim::Board &b = *r.board;
        ASSERT_TRUE(sim::waitFor(
            [&]() {
                return access(b.path("/sim/webmodules/ports").c_str(), R_OK) == 0 &&
                       sim::readFile(b.path("/tmp/platform/status.json")).find("\"isReady\":true") != std::string::npos;
            },
            20000))
            << r.mode << sim::readFile(r.daemon.stderrPath) << sim::readFile(r.web.stderrPath);
        std::string err;
        if (r.mode == "boot-silent") {
            auto port2 = [&]() {
                std::string ports = sim::readFile(b.path("/sim/webmodules/ports"));
                size_t at = ports.find("\n2 ");
                return at == std::string::npos ? std::string() : ports.substr(at + 1, ports.find(' ', at + 3) - at - 1);
            };
            std::string before = port2();
            ASSERT_EQ(b.run(b.path("/bin/curl"), {"-s", "-o", "/dev/null", "--fail", "-u", "root:" + password(),
                                                 "http://168.95.0.12/aj.html?a=command&cmd=REBOOT&_=1"},
                            nullptr, &err),
                      0)
                << err;
            ASSERT_TRUE(sim::waitFor(
                [&]() { return sim::readFile(b.path("/sim/log/webmodules.log")).find("module=2\trequest=reboot") != std::string::npos; },
                20000));
            // The module's own request is not the daemon's.
            unlink(b.path("/sim/log/webmodules.log").c_str());
            unlink(b.path("/sim/log/curl.log").c_str());
            // Its address answers nothing from now on.
            ASSERT_TRUE(sim::waitFor([&]() { return port2() != before; }, 20000));
        }
        ASSERT_EQ(b.run("boxctl", {"publish", "CURLUpdatePath", kPackage}, nullptr, &err), 0) << err;
        r.published = sim::monotonicSeconds();
    }
    // Bounded: 5 s + 2 s + 70 s of the daemon's own waits, each of module
    // 2's two calls at most its limit (curl measures a stall over 5 s
    // windows: up to 6 s more; a trickling module is cut by the whole-call
    // limits, the upload's growing with the image), the three other
    // modules' quick calls.
    double uploadMax = (shipped ? 60 : 10) + (double)image.size() / 16384 + 1;
    double bound = 77 + std::max(2.0 * (std::max(stall, 10) + 6), uploadMax + 30 + 2) + 30;
    std::ostringstream table;
    table << "| module 2 | what the daemon printed about it | event to reboot request | left in /tmp |\n"
          << "|---|---|---|---|\n";
    // Every board's reboot request, seen as it comes.
    size_t rebooted = 0;
    sim::waitFor(
        [&]() {
            for (ModeRun &r : runs) {
                if (r.rebootAt == 0 && access(r.board->path("/sim/log/reboot.log").c_str(), F_OK) == 0) {
                    r.rebootAt = sim::monotonicSeconds();
                    rebooted++;
                }
            }
            return rebooted == runs.size();
        },
        (int)((bound + 60) * 1000), 50);
    for (ModeRun &r : runs) {
        SCOPED_TRACE(r.mode);
        sim::Board &b = *r.board;
        ASSERT_NE(r.rebootAt, 0) << sim::readFile(r.daemon.stdoutPath);
        double took = r.rebootAt - r.published;
        ASSERT_TRUE(sim::waitFor(
            [&]() { return sim::readFile(r.daemon.stdoutPath).find("nuc977 now reboot...") != std::string::npos; },
            5000));
        std::string out = sim::readFile(r.daemon.stdoutPath), err = sim::readFile(r.daemon.stderrPath);
        // A slow module (its answers take 20 s, moving all the while) is
        // never cut.
        bool fails = r.mode != "answer" && r.mode != "slow";
        // The lines about the failure, then curl's reasons (each once).
        std::string printed;
        std::vector<std::string> reasons;
        for (const std::string &line : lines(out + err)) {
            std::string l = line;
            size_t red = l.find("curl update failed(");
            if (red != std::string::npos)
                l = l.substr(red);
            for (const char *strip : {"\e[0;32;31m", "\e[m", "\r"})
                for (size_t at; (at = l.find(strip)) != std::string::npos;)
                    l.erase(at, strlen(strip));
            if (l.compare(0, 6, "curl: ") == 0) {
                if (std::find(reasons.begin(), reasons.end(), l) == reasons.end())
                    reasons.push_back(l);
            } else if (l.find("module 2 failed") != std::string::npos || red != std::string::npos) {
                printed += (printed.empty() ? "" : "<br>") + l;
            }
        }
        for (const std::string &reason : reasons)
            printed += "<br>" + reason;
        // A module with too small a flash refuses the image and takes its
        // reboot request.
        bool rebootFails = fails && r.mode.compare(0, 6, "flash:") != 0;
        if (fails) {
            EXPECT_NE(out.find("update module 2 failed. fail count=1\r\n"), std::string::npos) << out;
            EXPECT_EQ(out.find("reboot kvd module 2 failed.\r\n") != std::string::npos, rebootFails) << out;
            EXPECT_NE(out.find("curl update failed(error count=1),please wait NUC977 update done..."),
                      std::string::npos)
                << out;
            EXPECT_GE(took, 77.0);
        } else {
            EXPECT_EQ(out.find("failed"), std::string::npos) << out << err;
        }
        if (r.mode == "slow") {
            std::string log = sim::readFile(b.path("/sim/log/webmodules.log"));
            EXPECT_NE(log.find("module=2\trequest=upload\tmode=slow\tstatus=200"), std::string::npos) << log;
            EXPECT_NE(log.find("module=2\trequest=reboot\tmode=slow\tstatus=200"), std::string::npos) << log;
            EXPECT_GE(took, 5 + 2 + 2 + 2 * 20);
        }
        EXPECT_LT(took, bound);
        // The three other modules took the image and the reboot request.
        std::vector<std::string> requests = lines(sim::readFile(b.path("/sim/log/webmodules.log")));
        int good = 0;
        for (const std::string &q : requests)
            good += field(q, "module") != "2" && field(q, "status") == "200" && field(q, "mode") == "<none>";
        EXPECT_EQ(good, 6) << sim::readFile(b.path("/sim/log/webmodules.log"));
        EXPECT_FALSE(access(b.path(kPackage).c_str(), F_OK) == 0);
        EXPECT_EQ(sim::readFile(b.path("/tmp/LPC1830.BIN")), image);
        char took_s[32];
        snprintf(took_s, sizeof(took_s), "%.1f s", took);
        table << "| " << r.mode << " | " << (printed.empty() ? "(no failure)" : printed) << " | "
              << took_s << " | " << leftInTmp(b) << " |\n";
    }
    for (ModeRun &r : runs) {
        r.board->stop(r.web);
        r.board->wait(r.web, 10000);
        r.board->stop(r.daemon, SIGKILL);
        r.board->wait(r.daemon, 10000);
    }
    printf("stall limit %d s, connect limit 10 s\n%s", stall, table.str().c_str());
    RecordProperty("table", table.str());
}

} // namespace
