// The programs' shared helpers: the modules' address plan and the whole
// reads of files.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "boxfile.h"
#include "busloop.h"
#include "kvdmodules.h"

namespace {

TEST(KvdModules, AddressPlanOfEveryModuleAndNoOther)
{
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
        memset(out, 'x', sizeof(out));
        EXPECT_EQ(kvdModuleAddress(c.module, out, c.size), c.result);
        EXPECT_STREQ(out, c.text);
    }
    EXPECT_STREQ(KVD_ADDRESS(3), "168.95.0.13");
    EXPECT_STREQ(KVD_MAC(3), "02-4e-7a-00-00-03");
}

class FileTextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/common-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        unlink((dir + "/file").c_str());
        unlink((dir + "/link").c_str());
        rmdir(dir.c_str());
    }
    void write(const std::string &text)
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
    char buf[8];
    write("abc\n");
    EXPECT_EQ(readFileText((dir + "/file").c_str(), buf, sizeof(buf), 0), 4);
    EXPECT_STREQ(buf, "abc\n");
    write("0123456789");
    EXPECT_EQ(readFileText((dir + "/file").c_str(), buf, sizeof(buf), 0), 7);
    EXPECT_STREQ(buf, "0123456");
    write("");
    EXPECT_EQ(readFileText((dir + "/file").c_str(), buf, sizeof(buf), 0), 0);
    EXPECT_STREQ(buf, "");

    errno = 0;
    EXPECT_EQ(readFileText((dir + "/missing").c_str(), buf, sizeof(buf), 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_STREQ(buf, "");
    ASSERT_EQ(symlink((dir + "/file").c_str(), (dir + "/link").c_str()), 0);
    EXPECT_EQ(readFileText((dir + "/link").c_str(), buf, sizeof(buf), O_NOFOLLOW), -1);
    EXPECT_EQ(readFileText(dir.c_str(), buf, sizeof(buf), 0), -1); // a folder cannot be read
    EXPECT_STREQ(buf, "");
}

// The event-bus daemons' loop: a failing wait is retried after a signal,
// else said once per run of failures and paused; a dispatch short of
// memory is said once and tried again, a connection gone is opened again,
// anything else ends the daemon.
TEST(BusLoop, FailedWaitsAndDispatches)
{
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
        if (d.err == 0)
            busDispatchWorked(&memoryShort);
        else
            EXPECT_EQ(busFailureAction(d.err, &memoryShort), d.action) << "dispatch " << i;
        i++;
    }
}

} // namespace
