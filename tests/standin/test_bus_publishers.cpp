// Many publishers at once while the subscriber reads, on a tmpfs like the
// box's /tmp: a file there grows page by page while a write is in progress,
// so the reader sees records cut anywhere, headers too.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boardroot.h"
#include "platform.h"

namespace {

const long TMPFS_MAGIC_NUMBER = 0x01021994;

// A board root on a tmpfs of its own (mounted when this runs as root), or
// else under /dev/shm.
class TmpfsRootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() == 0) {
            char tmpl[] = "/tmp/bus-tmpfs.XXXXXX";
            ASSERT_NE(mkdtemp(tmpl), nullptr);
            if (mount("tmpfs", tmpl, "tmpfs", 0, "size=64m,mode=0700") == 0) {
                mounted = tmpl;
                root = mounted + "/root";
            } else {
                rmdir(tmpl);
            }
        }
        if (root.empty()) {
            char tmpl[] = "/dev/shm/bus-root.XXXXXX";
            ASSERT_NE(mkdtemp(tmpl), nullptr);
            root = tmpl;
        }
        mkdir(root.c_str(), 0700);
        struct statfs fs;
        ASSERT_EQ(statfs(root.c_str(), &fs), 0);
        if ((long)fs.f_type != TMPFS_MAGIC_NUMBER)
            GTEST_SKIP() << root << " is not on a tmpfs";
        setenv("BOX_ROOT", root.c_str(), 1);
        board_root_reload();
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0) {
        }
        if (!mounted.empty()) {
            umount2(mounted.c_str(), MNT_DETACH);
            rmdir(mounted.c_str());
        }
        unsetenv("BOX_ROOT");
        board_root_reload();
    }
    std::string mounted, root;
};

void count(void *context, const char *payload)
{
    ++(*static_cast<std::map<std::string, int> *>(context))[payload];
}

// The payload of publisher k's event i: its name, then a filler. Most
// records are 4 bytes short of a page, so that a queue cut back to empty
// has the header of its second record across the first page boundary; the
// others move the records across the boundaries anywhere.
std::string payloadOf(int k, int i)
{
    std::string name = std::to_string(k) + ":" + std::to_string(i) + ":";
    const size_t header = 24 + 1; // and the topic "p"
    size_t size = i % 4 != 0 ? 4096 - 4 - header : (size_t)((i * 7919 + k * 104729) % 2900) + name.size();
    return name + std::string(size - name.size(), (char)('a' + (i + k) % 26));
}

// Every publication that returned 0 is delivered exactly once, whole; none
// that failed is delivered.
TEST_F(TmpfsRootTest, EveryAcknowledgedEventOfManyPublishersArrivesExactlyOnce)
{
    const int publishers = 12, events = 1800;
    eventbus *bus = eventbus_open();
    ASSERT_NE(bus, nullptr);
    std::map<std::string, int> got;
    ASSERT_EQ(eventbus_subscribe(bus, "p", count, &got), 0);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> pids;
    for (int k = 0; k < publishers; ++k) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 0) // all start at once, when the pipe closes
                _exit(2);
            std::ofstream failed(root + "/failed." + std::to_string(k));
            for (int i = 0; i < events; ++i) {
                if (eventbus_publish("p", payloadOf(k, i).c_str()) != 0)
                    failed << i << "\n";
                usleep(200); // below the queue's limit: the reader cuts it back between appends
            }
            failed.close();
            _exit(failed ? 0 : 3);
        }
        pids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    size_t running = pids.size();
    while (running > 0) {
        struct pollfd p = {eventbus_fileno(bus), POLLIN, 0};
        poll(&p, 1, 20);
        ASSERT_EQ(eventbus_on_data_available(bus), 0);
        int status;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            --running;
        }
    }
    ASSERT_EQ(eventbus_on_data_available(bus), 0); // what came after the last wake-up
    eventbus_close(bus);

    size_t failures = 0, lost = 0, twice = 0;
    std::set<std::string> published;
    for (int k = 0; k < publishers; ++k) {
        std::set<int> failed;
        std::ifstream in(root + "/failed." + std::to_string(k));
        for (int i; in >> i;)
            failed.insert(i);
        failures += failed.size();
        for (int i = 0; i < events; ++i) {
            std::string payload = payloadOf(k, i);
            published.insert(payload);
            auto it = got.find(payload);
            int n = it == got.end() ? 0 : it->second;
            if (failed.count(i) != 0)
                EXPECT_EQ(n, 0) << "a failed publication was delivered: " << k << ":" << i;
            else if (n == 0)
                ++lost;
            else if (n > 1)
                ++twice;
        }
    }
    for (const auto &e : got)
        EXPECT_EQ(published.count(e.first), 1u) << "delivered, never published: " << e.first.substr(0, 40);
    EXPECT_EQ(lost, 0u) << "acknowledged and never delivered";
    EXPECT_EQ(twice, 0u) << "delivered more than once";
    EXPECT_LT(failures, (size_t)(publishers * events / 2)) << "the queue's limit hid the test";
}

} // namespace
