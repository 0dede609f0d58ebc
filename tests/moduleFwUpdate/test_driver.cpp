// The update driver in this process, with its waits, shell commands and
// curl runs recorded instead of done: the progress lines, the empty
// module image, the fail count of each update, the password setting read
// before the walk, a package too large for the memory left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "board.h"
#include "boardroot.h"
#include "firmwareUpdated.h"
#include "platform.h"

namespace {

const char kGreen[] = "\e[0;32;32m[firmwareUpdateChanged] ";

// What the fake operations saw.
struct Seen {
    std::vector<int> sleeps;
    std::function<void(int)> onSleep;           // before a sleep of that many seconds
    std::function<void(const std::string &)> onCurl; // before a request ("upload N")
    std::vector<std::string> journals;          // the journal's report at each request
    std::vector<std::string> shell;
    std::vector<std::string> curl; // "upload N" / "reboot N"
    std::vector<std::string> configs;
    int failUpload = 0; // module whose upload fails (0: none)
    int shortBody = 0;  // module to which curl sends no body (0: none)
    int rebootStatus = 0;
    std::string root;
};
Seen gSeen;

void fakeSleep(int s)
{
    gSeen.sleeps.push_back(s);
    if (gSeen.onSleep)
        gSeen.onSleep(s);
}

int fakeShell(const char *command)
{
    gSeen.shell.push_back(command);
    if (strcmp(command, "rm -Rf /tmp/fw1830.bin") == 0)
        return unlink((gSeen.root + "/tmp/fw1830.bin").c_str()) == 0 ? 0 : 256;
    if (strcmp(command, "reboot") == 0)
        return gSeen.rebootStatus;
    return 127 << 8;
}

int fakeCurl(const curlArgs *args, const char *config, long long *sent)
{
    // An upload sends the image whole (and the form's framing).
    *sent = -1;
    for (int i = 0; i < args->argc; i++) {
        struct stat st;
        if (strncmp(args->argv[i], "name=@", 6) == 0 && stat(args->argv[i] + 6, &st) == 0)
            *sent = (long long)st.st_size + 200;
    }
    std::string target = args->argv[args->argc - 1];
    int module = target[strlen("http://168.95.0.1")] - '0';
    bool upload = target.find("/action.html") != std::string::npos;
    std::string request = std::string(upload ? "upload " : "reboot ") + std::to_string(module);
    gSeen.curl.push_back(request);
    gSeen.configs.push_back(config);
    fwUpdateJournal j;
    char report[512] = "";
    if (fwJournalRead(&j) == 0)
        fwJournalReport(&j, report, sizeof(report));
    gSeen.journals.push_back(report);
    if (gSeen.onCurl)
        gSeen.onCurl(request);
    if (upload && module == gSeen.shortBody)
        *sent = 0;
    return upload && module == gSeen.failUpload ? 22 : 0;
}

std::string childData(size_t index, size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i++)
        data[i] = (char)((i * 11 + index * 29) & 0xFF);
    return data;
}

class Driver : public ::testing::Test {
protected:
    static void SetUpTestSuite() { board_ = new sim::Board(); }
    static void TearDownTestSuite()
    {
        delete board_;
        board_ = nullptr;
    }
    void SetUp() override
    {
        saved4 = __logLevels[4].enable;
        __logLevels[4].enable = 1;
        reset();
    }
    void TearDown() override
    {
        __logLevels[4].enable = saved4;
        curlUpdateFailCount = 0;
    }

    // A fresh board /tmp, the factory record, a good password setting, the
    // fake operations.
    void reset()
    {
        namespace fs = std::filesystem;
        std::error_code ec;
        for (const auto &entry : fs::directory_iterator(board.path("/tmp"), ec))
            if (entry.path().filename() != "platform")
                fs::remove_all(entry.path(), ec);
        fs::remove_all(board.path("/mnt/mtd/etc/moduleWebPassword"), ec);
        fs::remove_all(board.path("/sim/fakeproc"), ec);
        fs::remove_all(board.path(FW_JOURNAL_DIR), ec);
        board.useInThisProcess();
        ASSERT_EQ(factory_write_data("ProductID", "KVD-4X"), 0);
        setPassword("Kv4-test-pass\n");
        gSeen = Seen();
        gSeen.root = board.root();
        memset(&run, 0, sizeof(run));
        run.ops.sleepSeconds = fakeSleep;
        run.ops.runShell = fakeShell;
        run.ops.runCurl = fakeCurl;
        run.ops.curlLimits = curlDaemonLimits();
    }

    void setPassword(const std::string &text)
    {
        ASSERT_TRUE(sim::writeFile(board.path("/mnt/mtd/etc/moduleWebPassword"), text, 0600));
    }

    // Builds /tmp/fw1830.bin from (size, cpu) children.
    void buildPackage(const std::vector<std::pair<size_t, std::string>> &children)
    {
        std::vector<std::string> args = {"create", board.path("/tmp/fw1830.bin")};
        for (size_t i = 0; i < children.size(); i++) {
            std::string file = board.path("/sim/work/c" + std::to_string(i));
            ASSERT_TRUE(sim::writeFile(file, childData(i, children[i].first)));
            args.insert(args.end(), {"--child", file, "--cpu", children[i].second});
        }
        std::string err;
        ASSERT_EQ(board.run(sim::binDir() + "/fwpkg", args, nullptr, &err), 0) << err;
    }

    // Runs the driver on a payload; gives stdout, stderr in *err.
    std::string handle(const char *payload, std::string *err = nullptr)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        fwUpdateHandle(&run, payload);
        std::string e = testing::internal::GetCapturedStderr();
        if (err != nullptr)
            *err = e;
        return testing::internal::GetCapturedStdout();
    }

    int progressFlag()
    {
        int on = 0;
        user_status_query_boolean("{\"system\":{\"update\":{\"progressEvent\":{\"isOn\":false}}}}", &on);
        return on;
    }
    bool exists(const std::string &boxPath) { return access(board.path(boxPath).c_str(), F_OK) == 0; }

    static sim::Board *board_;
    sim::Board &board = *board_;
    fwUpdateRun run;
    int saved4 = 0;
};
sim::Board *Driver::board_ = nullptr;

const std::vector<std::string> kAllRequests = {"upload 1", "upload 2", "upload 3", "upload 4",
                                               "reboot 1", "reboot 2", "reboot 3", "reboot 4"};

// The package path turns the flag on and says so with the "true" document,
// as another payload does with "false".
TEST_F(Driver, ProgressDocumentPrintedForBothValues)
{
    buildPackage({{1000, "LPC1830"}});
    gSeen.rebootStatus = 256; // the controller stays up: the next event is handled
    std::string out = handle("/tmp/fw1830.bin");
    std::string on = std::string(kGreen) + "cmdStr={\"system\":{\"update\":{\"progressEvent\": {\"isOn\": true}}}}\e[m\n";
    EXPECT_EQ(out.find(std::string(kGreen) + "params=/tmp/fw1830.bin\e[m\n" + on + kGreen + "filePath=/tmp/fw1830.bin"),
              0u)
        << out;
    EXPECT_EQ(gSeen.curl, kAllRequests);
    EXPECT_EQ(gSeen.configs[0], "user = \"root:Kv4-test-pass\"\n");
    EXPECT_EQ(run.config[0], '\0') << "credentials wiped after the update";

    out = handle("/tmp/other.bin");
    EXPECT_EQ(out, std::string(kGreen) + "params=/tmp/other.bin\e[m\n" + kGreen +
                       "cmdStr={\"system\":{\"update\":{\"progressEvent\": {\"isOn\": false}}}}\e[m\n");
    EXPECT_EQ(progressFlag(), 0);
}

// An empty module image is not sent anywhere and no module is told to
// reboot; the package goes, the controller still reboots after 2 s.
TEST_F(Driver, EmptyModuleImageUploadsNothing)
{
    struct Row {
        const char *title;
        std::vector<std::pair<size_t, std::string>> children;
    } rows[] = {
        {"only controller children", {{3000, "NUC977"}, {500, "NUC977"}}},
        {"a module child of size 0", {{3000, "NUC977"}, {0, "LPC1830"}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.title);
        reset();
        buildPackage(r.children);
        std::string out = handle("/tmp/fw1830.bin");
        EXPECT_TRUE(gSeen.curl.empty());
        EXPECT_NE(out.find(std::string(kGreen) + "get correct file.\e[m\n" + kGreen +
                           "module image empty: nothing uploaded, no module reboot request\e[m\n" + kGreen +
                           "curl update process done.\e[m\n" + kGreen + "nuc977 now reboot...\e[m\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("[CURL]"), std::string::npos);
        EXPECT_EQ(out.find("update successful."), std::string::npos);
        EXPECT_EQ(gSeen.shell, (std::vector<std::string>{"rm -Rf /tmp/fw1830.bin", "reboot"}));
        EXPECT_EQ(gSeen.sleeps, (std::vector<int>{5, 2}));
        EXPECT_FALSE(exists("/tmp/fw1830.bin"));
        EXPECT_EQ(progressFlag(), 1);
    }
}

// Each update counts its own failed uploads: after an update with a failed
// upload whose controller reboot failed, the next good update waits 2 s.
TEST_F(Driver, FailCountStartsAtZeroForEveryUpdate)
{
    buildPackage({{1000, "LPC1830"}});
    gSeen.failUpload = 2;
    gSeen.rebootStatus = 256;
    std::string out = handle("/tmp/fw1830.bin");
    EXPECT_NE(out.find("update module 2 failed. fail count=1\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("curl update failed(error count=1)"), std::string::npos);
    EXPECT_NE(out.find("nuc977 reboot failed"), std::string::npos);
    EXPECT_EQ(gSeen.sleeps, (std::vector<int>{5, 2, 70}));

    buildPackage({{1000, "LPC1830"}});
    gSeen.failUpload = 0;
    gSeen.rebootStatus = 0;
    gSeen.sleeps.clear();
    gSeen.curl.clear();
    out = handle("/tmp/fw1830.bin");
    EXPECT_EQ(curlUpdateFailCount, 0);
    EXPECT_EQ(out.find("failed"), std::string::npos) << out;
    EXPECT_EQ(gSeen.sleeps, (std::vector<int>{5, 2, 2}));
    EXPECT_EQ(gSeen.curl, kAllRequests);

    // A count left over from anywhere else does not count either.
    buildPackage({{1000, "LPC1830"}});
    curlUpdateFailCount = 3;
    gSeen.sleeps.clear();
    run.rebootRequested = 0; // as after the controller's reboot
    out = handle("/tmp/fw1830.bin");
    EXPECT_EQ(out.find("error count"), std::string::npos) << out;
    EXPECT_EQ(gSeen.sleeps, (std::vector<int>{5, 2, 2}));
}

// Without a usable password setting the package is kept for a retry: the
// red line and the level-4 log, no walk, no curl, no reboot, flag on.
TEST_F(Driver, UnusablePasswordSettingKeepsThePackage)
{
    struct Row {
        const char *title;
        std::function<void(sim::Board &)> setting;
    } rows[] = {
        {"missing", [](sim::Board &b) { unlink(b.path("/mnt/mtd/etc/moduleWebPassword").c_str()); }},
        {"unreadable (a folder)",
         [](sim::Board &b) {
             unlink(b.path("/mnt/mtd/etc/moduleWebPassword").c_str());
             mkdir(b.path("/mnt/mtd/etc/moduleWebPassword").c_str(), 0700);
         }},
        {"empty", [](sim::Board &b) { sim::writeFile(b.path("/mnt/mtd/etc/moduleWebPassword"), "\n", 0600); }},
        {"over-long",
         [](sim::Board &b) {
             sim::writeFile(b.path("/mnt/mtd/etc/moduleWebPassword"), std::string(300, 'p') + "\n", 0600);
         }},
        {"a control character",
         [](sim::Board &b) { sim::writeFile(b.path("/mnt/mtd/etc/moduleWebPassword"), "pa\x01ss\n", 0600); }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.title);
        reset();
        buildPackage({{1000, "LPC1830"}});
        std::string package = sim::readFile(board.path("/tmp/fw1830.bin"));
        r.setting(board);
        std::string err, out = handle("/tmp/fw1830.bin", &err);
        EXPECT_NE(out.find("\e[0;32;31m[firmwareUpdateChanged] module web password setting "
                           "/mnt/mtd/etc/moduleWebPassword missing or unusable: package not used\e[m\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(err.find("<4> [firmwareUpdateChanged] module web password setting /mnt/mtd/etc/moduleWebPassword "
                           "missing or unusable: package not used!"),
                  std::string::npos)
            << err;
        EXPECT_EQ(out.find("[doWriteFileToCurlPath]"), std::string::npos);
        EXPECT_TRUE(gSeen.curl.empty());
        EXPECT_TRUE(gSeen.shell.empty());
        EXPECT_EQ(sim::readFile(board.path("/tmp/fw1830.bin")), package);
        EXPECT_EQ(progressFlag(), 1);
        rmdir(board.path("/mnt/mtd/etc/moduleWebPassword").c_str());
    }
}

// A package whose module image does not fit the memory left is refused as
// a rejected package; the log line gives what is compared. What is left is
// MemAvailable less an eighth of MemTotal (8 MiB here).
TEST_F(Driver, ImageTooLargeForTheMemoryLeftIsRefused)
{
    buildPackage({{4u << 20, "NUC977"}, {1536u * 1024, "LPC1830"}});
    std::string package = sim::readFile(board.path("/tmp/fw1830.bin"));
    std::string fake = board.path("/sim/fakeproc");
    ASSERT_TRUE(sim::writeFile(fake + "/proc/meminfo", "MemTotal: 65536 kB\nMemAvailable: 10240 kB\n"));
    run.ops.memoryRoot = fake.c_str();
    std::string err, out = handle("/tmp/fw1830.bin", &err);
    EXPECT_NE(err.find("<4> [doWriteFileToCurlPath] module image of 1572864 bytes + 1048576 bytes headroom = "
                       "2621440 bytes needed, memory left 2097152 bytes: package not used!"),
              std::string::npos)
        << err;
    EXPECT_NE(out.find(std::string(kGreen) + "get wrong file.\e[m\n"), std::string::npos) << out;
    EXPECT_TRUE(gSeen.curl.empty());
    EXPECT_TRUE(gSeen.shell.empty());
    EXPECT_EQ(gSeen.sleeps, (std::vector<int>{5}));
    EXPECT_EQ(sim::readFile(board.path("/tmp/fw1830.bin")), package);
    EXPECT_EQ(progressFlag(), 1);

    // The same package fits with 3 MiB left: the controller child does not
    // count.
    ASSERT_TRUE(sim::writeFile(fake + "/proc/meminfo", "MemTotal: 65536 kB\nMemAvailable: 11264 kB\n"));
    gSeen.sleeps.clear();
    out = handle("/tmp/fw1830.bin");
    EXPECT_NE(out.find("get correct file."), std::string::npos) << out;
    EXPECT_EQ(gSeen.curl, kAllRequests);
}

// Without the memory figures the check cannot be made: one level-4 line
// says so, and why, and the update goes on.
TEST_F(Driver, UnknownMemoryFiguresAreSaidOnce)
{
    const struct {
        const char *meminfo; // null: no file
        const char *line;
    } rows[] = {
        {"MemTotal: 65536 kB\nMemFree: 1024 kB\n",
         "<4> [doWriteFileToCurlPath] memory left unknown (no MemAvailable in /proc/meminfo): not checked\n"},
        {nullptr, "<4> [doWriteFileToCurlPath] memory left unknown (/proc/meminfo: No such file or directory): not "
                  "checked\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        reset();
        buildPackage({{3000, "LPC1830"}, {2000, "LPC1830"}});
        gSeen.rebootStatus = 256;
        std::string fake = board.path("/sim/fakeproc");
        ASSERT_TRUE(sim::writeFile(fake + "/proc/self/cgroup", ""));
        if (r.meminfo != nullptr) {
            ASSERT_TRUE(sim::writeFile(fake + "/proc/meminfo", r.meminfo));
        }
        run.ops.memoryRoot = fake.c_str();
        std::string err, out = handle("/tmp/fw1830.bin", &err);
        size_t at = err.find(r.line);
        EXPECT_NE(at, std::string::npos) << err;
        EXPECT_EQ(err.find(r.line, at + 1), std::string::npos) << err;
        EXPECT_NE(out.find("get correct file."), std::string::npos) << out;
        EXPECT_EQ(gSeen.curl, kAllRequests);
    }
    run.ops.memoryRoot = nullptr;
}

} // namespace

namespace {

// As `cat TEXT > PATH` does: the same file, truncated and written.
void writeInPlace(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
}

std::string gOtherPackage;
void storeOtherByRename()
{
    std::string path = gSeen.root + "/tmp/fw1830.bin";
    ASSERT_TRUE(sim::writeFile(path + ".new", gOtherPackage));
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

} // namespace

// A second package stored at the package's path while an update runs is
// the next update's: it is never removed by this one, and nothing of it
// or of the walked package is sent. Stored during the 5 s wait (a second
// upload, or the rest of a package its publisher was still writing when
// the walk found a whole child at its end), the update stops before the
// uploads and keeps the package; stored during the walk, the walk is
// rejected. Either way the package stays for its own event.
TEST_F(Driver, PackageStoredAgainIsLeftForItsOwnEvent)
{
    struct Row {
        const char *title;
        int when; // 0: not stored again, 1: during the wait in place, 2: during the walk by rename, 3: in place,
                  // 4: the rest appended during the wait
        bool walkAccepted;
    } rows[] = {
        {"not stored again", 0, true},
        {"during the 5 s wait, in place", 1, true},
        {"during the walk, by rename", 2, false},
        {"during the walk, in place", 3, false},
        {"its last child appended during the 5 s wait", 4, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.title);
        reset();
        buildPackage({{2000, "LPC1830"}, {1000, "LPC1830"}});
        std::string first = sim::readFile(board.path("/tmp/fw1830.bin"));
        buildPackage({{1000, "LPC1830"}, {2000, "LPC1830"}});
        gOtherPackage = sim::readFile(board.path("/tmp/fw1830.bin"));
        if (r.when == 4) {
            // The whole package: the first one and one more child.
            buildPackage({{2000, "LPC1830"}, {1000, "LPC1830"}, {1500, "LPC1830"}});
            gOtherPackage = sim::readFile(board.path("/tmp/fw1830.bin"));
            ASSERT_EQ(gOtherPackage.compare(0, first.size(), first), 0);
        }
        ASSERT_TRUE(sim::writeFile(board.path("/tmp/fw1830.bin"), first));
        std::string path = board.path("/tmp/fw1830.bin");
        if (r.when == 1)
            gSeen.onSleep = [path](int s) {
                if (s == 5)
                    writeInPlace(path, gOtherPackage);
            };
        if (r.when == 4)
            gSeen.onSleep = [path, first](int s) {
                if (s != 5)
                    return;
                std::ofstream out(path, std::ios::binary | std::ios::app);
                out << gOtherPackage.substr(first.size());
            };
        run.ops.afterWalkChild = nullptr;
        if (r.when == 2)
            run.ops.afterWalkChild = [](void *, int index) {
                if (index == 0)
                    storeOtherByRename();
            };
        if (r.when == 3)
            run.ops.afterWalkChild = [](void *, int index) {
                if (index == 0)
                    writeInPlace(gSeen.root + "/tmp/fw1830.bin", gOtherPackage);
            };
        std::string out = handle("/tmp/fw1830.bin");
        if (r.when == 0) {
            EXPECT_NE(out.find("get correct file."), std::string::npos) << out;
            EXPECT_FALSE(exists("/tmp/fw1830.bin"));
            EXPECT_EQ(gSeen.shell, (std::vector<std::string>{"rm -Rf /tmp/fw1830.bin", "reboot"}));
            continue;
        }
        EXPECT_EQ(out.find("get correct file."), std::string::npos) << out;
        EXPECT_TRUE(sim::readFile(path) == gOtherPackage) << "the second package was removed or changed";
        EXPECT_TRUE(gSeen.shell.empty()) << "nothing removed, no reboot";
        EXPECT_TRUE(gSeen.curl.empty());
        fwUpdateJournal j;
        EXPECT_EQ(fwJournalRead(&j), 1) << "no update recorded";
        if (r.walkAccepted)
            EXPECT_NE(out.find("\e[0;32;31m[firmwareUpdateChanged] /tmp/fw1830.bin stored again since the walk: not "
                               "used, kept for its own event\e[m\n"),
                      std::string::npos)
                << out;
        else
            EXPECT_NE(out.find("get wrong file."), std::string::npos) << out;
    }
    run.ops.afterWalkChild = nullptr;
}

// The module image replaced while module 1 takes it (by rename, or in
// place with its size and modification time put back): module 1's upload
// counts as failed and no other module is sent anything but the image the
// walk made, which is no longer there.
TEST_F(Driver, ImageReplacedDuringAnUploadIsNotSentOn)
{
    for (bool byRename : {true, false}) {
        SCOPED_TRACE(byRename ? "by rename" : "in place");
        reset();
        buildPackage({{3000, "LPC1830"}});
        std::string image = board.path("/tmp/LPC1830.BIN");
        gSeen.rebootStatus = 256;
        gSeen.onCurl = [image, byRename](const std::string &request) {
            if (request != "upload 1")
                return;
            std::string other(3000, 'x');
            if (byRename) {
                ASSERT_TRUE(sim::writeFile(image + ".other", other));
                ASSERT_EQ(rename((image + ".other").c_str(), image.c_str()), 0);
            } else {
                struct stat st;
                ASSERT_EQ(stat(image.c_str(), &st), 0);
                writeInPlace(image, other);
                struct timespec times[2] = {st.st_atim, st.st_mtim};
                ASSERT_EQ(utimensat(AT_FDCWD, image.c_str(), times, 0), 0);
            }
        };
        curlUpdateFailCount = 0;
        std::string out = handle("/tmp/fw1830.bin");
        EXPECT_EQ(gSeen.curl, (std::vector<std::string>{"upload 1", "reboot 1", "reboot 2", "reboot 3", "reboot 4"}))
            << out;
        EXPECT_NE(out.find("[curlFWUpdate] module image /tmp/LPC1830.BIN changed during the upload to module 1"),
                  std::string::npos)
            << out;
        for (int m = 2; m <= 4; m++)
            EXPECT_NE(out.find("[curlFWUpdate] module image /tmp/LPC1830.BIN changed since the walk: not sent to "
                               "module " + std::to_string(m)),
                      std::string::npos)
                << out;
        EXPECT_EQ(curlUpdateFailCount, 4);
        EXPECT_NE(std::find(gSeen.sleeps.begin(), gSeen.sleeps.end(), 70), gSeen.sleeps.end());
        fwUpdateJournal j;
        ASSERT_EQ(fwJournalRead(&j), 0);
        char report[512];
        ASSERT_EQ(fwJournalReport(&j, report, sizeof(report)), 0);
        EXPECT_STREQ(report, "the last firmware update finished: modules 1 to 4 upload failed");
    }
}

// An upload whose body curl did not send whole (a module that answered
// before it took it) is a failed upload, whatever curl's status.
TEST_F(Driver, UploadWhoseBodyWasNotSentWholeFails)
{
    buildPackage({{3000, "LPC1830"}});
    gSeen.rebootStatus = 256;
    gSeen.shortBody = 2;
    std::string out = handle("/tmp/fw1830.bin");
    EXPECT_EQ(gSeen.curl, kAllRequests);
    EXPECT_NE(out.find("\e[0;32;31m[curlFWUpdate] module 2: curl sent 0 bytes for an image of 3000 bytes\e[m\r\n"
                       "update module 2 failed. fail count=1\r\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(curlUpdateFailCount, 1);
}

// A journal write that fails (here: a folder where its temporary file must
// go) removes the record rather than leave it telling a step that is long
// over; once a write succeeds again the record is whole and true again. A
// record whose "reported" mark cannot be written is removed, not said at
// every start.
TEST_F(Driver, FailedJournalWriteLeavesNoFalseRecord)
{
    buildPackage({{3000, "LPC1830"}});
    gSeen.rebootStatus = 256;
    std::string tmp = board.path(std::string(FW_JOURNAL_PATH) + ".new");
    std::vector<int> found;
    gSeen.onCurl = [&](const std::string &request) {
        fwUpdateJournal j;
        found.push_back(fwJournalRead(&j));
        if (request == "upload 2") {
            ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
        }
    };
    std::string err;
    std::string out = handle("/tmp/fw1830.bin", &err);
    // At upload 2 the record (written before the request) stands; the next
    // write fails and removes it.
    EXPECT_EQ(found, (std::vector<int>{0, 0, 1, 1, 1, 1, 1, 1}));
    fwUpdateJournal j;
    EXPECT_EQ(fwJournalRead(&j), 1) << "a record of a step long over was left";
    std::string said = "\e[0;32;31m[firmwareUpdateChanged] update journal " FW_JOURNAL_PATH
                       " not written: record removed until a write succeeds\e[m\n";
    EXPECT_NE(out.find(said), std::string::npos) << out;
    EXPECT_EQ(out.find(said, out.find(said) + 1), std::string::npos) << "said once";
    EXPECT_NE(err.find("<4> [firmwareUpdateChanged] update journal"), std::string::npos) << err;
    EXPECT_NE(out.find("nuc977 now reboot..."), std::string::npos) << "the update went on";

    // The next update, with the flash writable again from its reboot
    // requests on: the record tells the whole update.
    reset();
    buildPackage({{3000, "LPC1830"}});
    gSeen.rebootStatus = 256;
    gSeen.onCurl = [&](const std::string &request) {
        if (request == "upload 1") {
            ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
        }
        if (request == "reboot 1") {
            ASSERT_EQ(rmdir(tmp.c_str()), 0);
        }
    };
    handle("/tmp/fw1830.bin");
    ASSERT_EQ(fwJournalRead(&j), 0);
    char report[512];
    ASSERT_EQ(fwJournalReport(&j, report, sizeof(report)), 0);
    EXPECT_STREQ(report, "the last firmware update finished: modules 1 to 4 updated");

    // Its "reported" mark cannot be written: reported once, then removed.
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fwJournalReportAtStart();
    fwJournalReportAtStart();
    out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "\e[0;32;32m[reportLastUpdate] the last firmware update finished: modules 1 to 4 updated\e[m\n");
    EXPECT_EQ(fwJournalRead(&j), 1);
    rmdir(tmp.c_str());
}

// Nothing at the journal's paths can hold the update: a FIFO at the
// record's path reads as no record, one at its temporary's path is
// replaced.
TEST_F(Driver, FifosAtTheJournalsPathsHoldNothing)
{
    ASSERT_EQ(board_make_dirs(FW_JOURNAL_DIR), 0);
    std::string record = board.path(FW_JOURNAL_PATH);
    ASSERT_EQ(mkfifo(record.c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((record + ".new").c_str(), 0644), 0);
    fwUpdateJournal j;
    EXPECT_EQ(fwJournalRead(&j), -1);
    buildPackage({{3000, "LPC1830"}});
    gSeen.rebootStatus = 256;
    std::string out = handle("/tmp/fw1830.bin");
    EXPECT_EQ(gSeen.curl, kAllRequests);
    ASSERT_EQ(fwJournalRead(&j), 0) << out;
    struct stat st;
    ASSERT_EQ(lstat(record.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(lstat((record + ".new").c_str(), &st), 0);
}

// Once the controller's reboot is asked, no further update is handled:
// the first event after it is told so, once; nothing is walked, sent,
// removed or written.
TEST_F(Driver, NoUpdateAfterTheRebootIsAsked)
{
    buildPackage({{1000, "LPC1830"}});
    handle("/tmp/fw1830.bin");
    ASSERT_EQ(gSeen.shell, (std::vector<std::string>{"rm -Rf /tmp/fw1830.bin", "reboot"}));
    buildPackage({{1000, "LPC1830"}});
    gSeen = Seen();
    gSeen.root = board.root();
    std::string out = handle("/tmp/fw1830.bin");
    EXPECT_EQ(out, std::string(kGreen) + "controller reboot requested: no further update handled\e[m\n");
    EXPECT_EQ(handle("/tmp/fw1830.bin"), "");
    EXPECT_EQ(handle("/tmp/other.bin"), "");
    EXPECT_TRUE(gSeen.curl.empty());
    EXPECT_TRUE(gSeen.shell.empty());
    EXPECT_TRUE(gSeen.sleeps.empty());
    EXPECT_TRUE(exists("/tmp/fw1830.bin"));
    EXPECT_EQ(progressFlag(), 1);
}

// The journal on the flash follows the update step by step: at each
// request it tells what a start after a cut there would report; at the
// end it tells the finished update and names the package.
TEST_F(Driver, JournalFollowsTheUpdate)
{
    buildPackage({{3000, "NUC977"}, {1000, "LPC1830"}});
    long long size = (long long)sim::readFile(board.path("/tmp/fw1830.bin")).size();
    gSeen.failUpload = 3;
    handle("/tmp/fw1830.bin");
    const std::string cut = "the last firmware update did not finish: ";
    std::vector<std::string> want = {
        cut + "module 1 interrupted during its upload, modules 2 to 4 not reached",
        cut + "module 1 image received, not rebooted, module 2 interrupted during its upload, modules 3 and 4 not "
              "reached",
        cut + "modules 1 and 2 image received, not rebooted, module 3 interrupted during its upload, module 4 not "
              "reached",
        cut + "modules 1 and 2 image received, not rebooted, module 3 upload failed, module 4 interrupted during its "
              "upload",
        cut + "module 1 interrupted during its reboot request, module 2 image received, not rebooted, module 3 "
              "upload failed, module 4 image received, not rebooted",
        cut + "module 1 updated, module 2 interrupted during its reboot request, module 3 upload failed, module 4 "
              "image received, not rebooted",
        // Module 3's reboot request is still sent; its failed upload
        // stands.
        cut + "modules 1 and 2 updated, module 3 upload failed, module 4 image received, not rebooted",
        cut + "modules 1 and 2 updated, module 3 upload failed, module 4 interrupted during its reboot request",
    };
    EXPECT_EQ(gSeen.journals, want);
    fwUpdateJournal j;
    ASSERT_EQ(fwJournalRead(&j), 0);
    char report[512];
    ASSERT_EQ(fwJournalReport(&j, report, sizeof(report)), 0);
    EXPECT_STREQ(report, "the last firmware update finished: modules 1 and 2 updated, module 3 upload failed, "
                         "module 4 updated");
    EXPECT_EQ(j.packageSize, size);
    EXPECT_EQ(j.reported, 0);
}

namespace {

class JournalAtStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        board.useInThisProcess();
        saved4 = __logLevels[4].enable;
        __logLevels[4].enable = 1;
    }
    void TearDown() override { __logLevels[4].enable = saved4; }

    // The report at start: what it printed and logged.
    std::string report(std::string *err)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        fwJournalReportAtStart();
        *err = testing::internal::GetCapturedStderr();
        return testing::internal::GetCapturedStdout();
    }
    std::string lastUpdate()
    {
        json_token *t = user_status_query_to_json_token("{\"system\":{\"update\":{}}}");
        std::string s = t != nullptr ? json_token_to_string(t) : "";
        if (t != nullptr)
            json_token_ref_put(t);
        return s;
    }
    sim::Board board;
    int saved4 = 0;
};

TEST_F(JournalAtStart, UnreportedRecordIsReportedOnce)
{
    std::string err;
    EXPECT_EQ(report(&err), "") << "no journal: nothing to say";
    fwUpdateJournal j;
    fwJournalStart(&j, 5512);
    j.upload[0] = FW_STEP_DONE;
    j.upload[1] = FW_STEP_RUNNING;
    ASSERT_EQ(fwJournalWrite(&j), 0);
    const std::string sentence = "the last firmware update did not finish: module 1 image received, not rebooted, module 2 interrupted "
                                 "during its upload, modules 3 and 4 not reached";
    EXPECT_EQ(report(&err), "\e[0;32;31m[reportLastUpdate] " + sentence + "\e[m\n");
    EXPECT_NE(err.find("<4> [reportLastUpdate] " + sentence), std::string::npos) << err;
    EXPECT_NE(lastUpdate().find("\"lastUpdate\":{\"finished\":false,\"modules\":[\"image received, not rebooted\",\"interrupted during its "
                                "upload\",\"not reached\",\"not reached\"],\"report\":\"" +
                                sentence + "\"}"),
              std::string::npos)
        << lastUpdate();
    fwUpdateJournal back;
    ASSERT_EQ(fwJournalRead(&back), 0);
    EXPECT_EQ(back.reported, 1);
    EXPECT_EQ(back.upload[1], FW_STEP_RUNNING);
    EXPECT_EQ(report(&err), "") << "said once";
    EXPECT_EQ(err, "");
    // Written atomically: no temporary file is left beside it.
    EXPECT_NE(access(board.path(std::string(FW_JOURNAL_PATH) + ".new").c_str(), F_OK), 0);

    // A record that is no record is said to be unreadable, and left.
    ASSERT_TRUE(sim::writeFile(board.path(FW_JOURNAL_PATH), "{\"package\":"));
    EXPECT_EQ(report(&err), "");
    EXPECT_NE(err.find("<4> [reportLastUpdate] update journal " FW_JOURNAL_PATH " unreadable: not reported"),
              std::string::npos)
        << err;
    EXPECT_EQ(sim::readFile(board.path(FW_JOURNAL_PATH)), "{\"package\":");
}

} // namespace
