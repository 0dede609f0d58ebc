// The programs' shared helpers: the modules' address plan and the whole
// reads of files.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "boxfile.h"
#include "busloop.h"
#include "kvdmodules.h"

namespace {

TEST(KvdModules, AddressPlanOfEveryModuleAndNoOther)
{
    // The address text has 11 characters and needs 12 bytes with its terminator, so for module 2 a
    // size of 11 is refused and 12 is just enough. Modules 0 and 5 stand on either side of the
    // valid range.
    struct {
        int module;
        size_t size;
        int result;
        const char *text;
    } cases[] = {
        {1, 16, 0, "168.95.0.11"}, {4, 16, 0, "168.95.0.14"}, {0, 16, -1, ""},
        {5, 16, -1, ""},           {2, 11, -1, ""},           {2, 12, 0, "168.95.0.12"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.module);
        char out[16];
        // Filled with 'x' so that the empty text expected after a refusal must have been written
        // by the function, not left over.
        memset(out, 'x', sizeof(out));
        EXPECT_EQ(kvdModuleAddress(c.module, out, c.size), c.result);
        EXPECT_STREQ(out, c.text);
    }
    // The constant forms follow the same plan as the function: the last part of the address is 10
    // plus the module number.
    EXPECT_STREQ(KVD_ADDRESS(3), "168.95.0.13");
    EXPECT_STREQ(KVD_MAC(3), "02-4e-7a-00-00-03");
}

// Gives each test a fresh folder, `dir`, kept without a trailing slash; names are added to it with
// a leading one.
class FileTextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this must be a writable array, not a
        // pointer to a literal.
        char tmpl[] = "/tmp/common-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        // rmdir removes only an empty folder, so a test that creates another name must add it
        // here. Names a test did not create just make unlink fail, which is ignored.
        for (const char *name : {"/file", "/link", "/file.new", "/other"})
            unlink((dir + name).c_str());
        rmdir(dir.c_str());
    }
    // Replaces the file's content through O_TRUNC. A failed ASSERT here leaves this helper but not
    // the test that called it.
    void writeFile(const std::string &text)
    {
        int fd = open((dir + "/file").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(writeFull(fd, text.data(), text.size()), (ssize_t)text.size());
        close(fd);
    }
    std::string dir;
};

TEST_F(FileTextTest, WholeCutToTheFieldOrRefused)
{
    // Eight bytes hold seven characters and the terminator: "0123456789" comes back as "0123456"
    // with a result of 7, and no error.
    char buf[8];
    writeFile("abc\n");
    EXPECT_EQ(readFileText((dir + "/file").c_str(), buf, sizeof(buf), 0), 4);
    EXPECT_STREQ(buf, "abc\n");
    writeFile("0123456789");
    EXPECT_EQ(readFileText((dir + "/file").c_str(), buf, sizeof(buf), 0), 7);
    EXPECT_STREQ(buf, "0123456");
    // An empty file gives 0 and a failed read -1; the buffer is an empty string in both, so
    // callers must look at the result.
    writeFile("");
    EXPECT_EQ(readFileText((dir + "/file").c_str(), buf, sizeof(buf), 0), 0);
    EXPECT_STREQ(buf, "");

    errno = 0;
    EXPECT_EQ(readFileText((dir + "/missing").c_str(), buf, sizeof(buf), 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_STREQ(buf, "");
    ASSERT_EQ(symlink((dir + "/file").c_str(), (dir + "/link").c_str()), 0);
    // The same link would be followed with flags of 0; O_NOFOLLOW makes the open fail on it.
    EXPECT_EQ(readFileText((dir + "/link").c_str(), buf, sizeof(buf), O_NOFOLLOW), -1);
    EXPECT_EQ(readFileText(dir.c_str(), buf, sizeof(buf), 0), -1); // a folder cannot be read
    EXPECT_STREQ(buf, "");
}

// What stands at the temporary's path (an old temporary, a FIFO nobody
// reads, a link to another file) goes; the other file is left alone.
TEST_F(FileTextTest, ReplacedWholeThroughAFreshTemporary)
{
    std::string file = dir + "/file", tmp = dir + "/file.new", other = dir + "/other";
    writeFile("old");
    // `make` prepares what stands at the temporary's path and returns 0 on success.
    struct {
        const char *what;
        int (*make)(const std::string &tmp, const std::string &other);
    } cases[] = {
        {"nothing", [](const std::string &, const std::string &) { return 0; }},
        {"an old temporary",
         [](const std::string &t, const std::string &) {
             int fd = open(t.c_str(), O_WRONLY | O_CREAT, 0600);
             return fd < 0 || writeFull(fd, "stale", 5) != 5 ? -1 : close(fd);
         }},
        {"a FIFO", [](const std::string &t, const std::string &) { return mkfifo(t.c_str(), 0600); }},
        {"a link", [](const std::string &t, const std::string &o) {
             int fd = open(o.c_str(), O_WRONLY | O_CREAT, 0600);
             // The comma expression closes the new, empty file and yields the result of symlink,
             // so the temporary's path now points at `other`.
             return fd < 0 ? -1 : (close(fd), symlink(o.c_str(), t.c_str()));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.make(tmp, other), 0);
        std::string text = std::string("new after ") + c.what;
        ASSERT_EQ(replaceFile(file.c_str(), tmp.c_str(), dir.c_str(), text.data(), text.size(), 0644), 0);
        char buf[64];
        EXPECT_EQ(readFileText(file.c_str(), buf, sizeof(buf), 0), (ssize_t)text.size());
        EXPECT_EQ(std::string(buf), text);
        EXPECT_NE(access(tmp.c_str(), F_OK), 0);
    }
    char buf[8];
    // The link case created this file empty, so 0 shows that nothing was written through the link;
    // -1 would mean that it was gone.
    EXPECT_EQ(readFileText(other.c_str(), buf, sizeof(buf), 0), 0);

    errno = 0;
    EXPECT_EQ(replaceFile((dir + "/no/file").c_str(), (dir + "/no/file.new").c_str(), nullptr, "x", 1, 0644), -1);
    EXPECT_EQ(errno, ENOENT);
}

// The event-bus daemons' loop: a failing wait is retried after a signal,
// else said once per run of failures and paused; a dispatch short of
// memory is said once and tried again, a connection gone is opened again,
// anything else ends the daemon.
TEST(BusLoop, FailedWaitsAndDispatches)
{
    // The steps share one `failing` state, so their order matters. A signal does not end a run of
    // failures: after EBADF was said, EINTR and then ENOMEM still give a pause without a report. A
    // wait that returns 0 ends the run, and the next ENOMEM is reported again.
    struct Step {
        int result;
        int err;
        busWait action;
    } steps[] = {
        {1, 0, BUS_WAIT_CHECK},         {0, 0, BUS_WAIT_CHECK},         {-1, EINTR, BUS_WAIT_RETRY},
        {-1, EBADF, BUS_WAIT_REPORT_PAUSE}, {-1, EBADF, BUS_WAIT_PAUSE}, {-1, EINTR, BUS_WAIT_RETRY},
        {-1, ENOMEM, BUS_WAIT_PAUSE},   {0, 0, BUS_WAIT_CHECK},         {-1, ENOMEM, BUS_WAIT_REPORT_PAUSE},
    };
    int failing = 0, i = 0;
    for (const Step &s : steps)
        EXPECT_EQ(busWaitAction(s.result, s.err, &failing), s.action) << "step " << i++;

    struct Dispatch {
        int err; // 0: a dispatch that worked
        busFailure action;
    } dispatches[] = {
        {ENOMEM, BUS_RETRY_REPORT_PAUSE}, {ENOMEM, BUS_RETRY_PAUSE}, {0, BUS_END}, {ENOMEM, BUS_RETRY_REPORT_PAUSE},
        {ENOTCONN, BUS_SUBSCRIBE_AGAIN},  {EIO, BUS_END},            {EBADF, BUS_END},
    };
    int memoryShort = 0;
    i = 0;
    for (const Dispatch &d : dispatches) {
        // A dispatch that worked clears the memory shortage, so the ENOMEM after it is reported
        // afresh. The action in that row is not compared.
        if (d.err == 0)
            busDispatchWorked(&memoryShort);
        else
            EXPECT_EQ(busFailureAction(d.err, &memoryShort), d.action) << "dispatch " << i;
        i++;
    }
}

} // namespace
