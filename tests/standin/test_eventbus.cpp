#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "platform.h"

namespace {

class EventBusTest : public BoardRootTest {
protected:
    static void collect(void *context, const char *payload)
    {
        static_cast<std::vector<std::string> *>(context)->push_back(payload);
    }
    static bool readable(eventbus *bus, int timeoutMs = 0)
    {
        struct pollfd p = {eventbus_fileno(bus), POLLIN, 0};
        return poll(&p, 1, timeoutMs) == 1;
    }
    // Publishes from another process, so the events cross a process boundary.
    static void publishFromChild(const std::vector<std::pair<std::string, std::string>> &events)
    {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            for (const auto &e : events)
                failures += eventbus_publish(e.first.c_str(), e.second.c_str()) != 0;
            _exit(failures);
        }
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
    }
    std::string busDir() const { return root + "/tmp/platform/bus"; }
    // The folder of the only open connection.
    std::string connectionDir()
    {
        std::string found;
        if (DIR *d = opendir(busDir().c_str())) {
            while (struct dirent *e = readdir(d))
                if (strncmp(e->d_name, "c.", 2) == 0)
                    found = busDir() + "/" + e->d_name;
            closedir(d);
        }
        return found;
    }
    static std::string readQueue(const std::string &dir)
    {
        std::ifstream in(dir + "/queue", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void writeQueue(const std::string &dir, const std::string &bytes)
    {
        int fd = open((dir + "/queue").c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
        close(fd);
    }
    // A pid that no process has any more.
    static pid_t deadPid()
    {
        pid_t pid = fork();
        if (pid == 0)
            _exit(0);
        waitpid(pid, nullptr, 0);
        return pid;
    }
    size_t connections()
    {
        size_t n = 0;
        if (DIR *d = opendir((root + "/tmp/platform/bus").c_str())) {
            while (struct dirent *e = readdir(d))
                n += e->d_name[0] == 'c';
            closedir(d);
        }
        return n;
    }
};

TEST_F(EventBusTest, DeliversInOrderAcrossProcessesOnlyForSubscribedTopics)
{
    eventbus *bus = eventbus_open();
    ASSERT_NE(bus, nullptr);
    std::vector<std::string> a, b;
    ASSERT_EQ(eventbus_subscribe(bus, "CURLUpdatePath", collect, &a), 0);
    ASSERT_EQ(eventbus_subscribe(bus, "systemStatusConfigChanged", collect, &b), 0);
    EXPECT_FALSE(readable(bus));

    std::string big(4096, 'p');
    big[100] = '\r';
    publishFromChild({{"CURLUpdatePath", "/tmp/fw1830.bin"},
                      {"UpgradeSlaveVersionQuery", "Sys Default\r"},
                      {"systemStatusConfigChanged", ""},
                      {"CURLUpdatePath", "Sys Default\r"},
                      {"CURLUpdatePath", big}});
    EXPECT_TRUE(readable(bus));
    EXPECT_TRUE(a.empty()); // callbacks run only inside the dispatch call
    ASSERT_EQ(eventbus_on_data_available(bus), 0);
    EXPECT_FALSE(readable(bus)); // nothing waits any more
    EXPECT_EQ(a, (std::vector<std::string>{"/tmp/fw1830.bin", "Sys Default\r", big}));
    EXPECT_EQ(b, (std::vector<std::string>{""}));

    // Dispatch with nothing waiting is a success that calls nobody.
    ASSERT_EQ(eventbus_on_data_available(bus), 0);
    EXPECT_EQ(a.size(), 3u);
    eventbus_close(bus);
    EXPECT_EQ(connections(), 0u);
}

TEST_F(EventBusTest, PublishNeedsNoSubscriberAndRefusesOversizedPayloads)
{
    EXPECT_EQ(eventbus_publish("nobody", "listens"), 0);
    std::string limit(EVENTBUS_MAX_PAYLOAD, 'x');
    EXPECT_EQ(eventbus_publish("t", limit.c_str()), 0);
    std::string over(EVENTBUS_MAX_PAYLOAD + 1, 'x');
    EXPECT_NE(eventbus_publish("t", over.c_str()), 0);
    EXPECT_NE(eventbus_publish("", "x"), 0);
    EXPECT_NE(eventbus_publish("bad\ntopic", "x"), 0);
}

// Two subscribers, one of them with its queue full: the publication says
// some took it and others did not; with both full, that nobody took it.
TEST_F(EventBusTest, APublicationTellsNobodyTookItFromSomeDidNot)
{
    eventbus *a = eventbus_open(), *b = eventbus_open();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::vector<std::string> gotA, gotB;
    ASSERT_EQ(eventbus_subscribe(a, "t", collect, &gotA), 0);
    ASSERT_EQ(eventbus_subscribe(b, "t", collect, &gotB), 0);
    std::vector<std::string> dirs;
    if (DIR *d = opendir(busDir().c_str())) {
        while (struct dirent *e = readdir(d))
            if (strncmp(e->d_name, "c.", 2) == 0)
                dirs.push_back(busDir() + "/" + e->d_name);
        closedir(d);
    }
    ASSERT_EQ(dirs.size(), 2u);
    EXPECT_EQ(eventbus_publish("t", "both"), 0);
    ASSERT_EQ(truncate((dirs[0] + "/queue").c_str(), 1024 * 1024), 0);
    errno = 0;
    EXPECT_EQ(eventbus_publish("t", "one"), EVENTBUS_PUBLISH_PARTIAL);
    EXPECT_EQ(errno, ENOSPC);
    ASSERT_EQ(truncate((dirs[1] + "/queue").c_str(), 1024 * 1024), 0);
    errno = 0;
    EXPECT_EQ(eventbus_publish("t", "none"), -1);
    EXPECT_EQ(errno, ENOSPC);
    eventbus_close(a);
    eventbus_close(b);
}

// With few descriptors left, a publication either reaches the subscriber or
// fails: a connection it could not open, or whose topics it could not read,
// is one it did not reach.
TEST_F(EventBusTest, APublicationWithoutDescriptorsForItsSubscriberFails)
{
    eventbus *bus = eventbus_open();
    ASSERT_NE(bus, nullptr);
    std::vector<std::string> got;
    ASSERT_EQ(eventbus_subscribe(bus, "t", collect, &got), 0);
    for (int limit = 3; limit <= 8; ++limit) {
        SCOPED_TRACE(limit);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int fd = 3; fd < 1024; ++fd)
                close(fd);
            struct rlimit r = {(rlim_t)limit, (rlim_t)limit};
            setrlimit(RLIMIT_NOFILE, &r);
            _exit(eventbus_publish("t", ("limit " + std::to_string(limit)).c_str()) == 0 ? 0 : 1);
        }
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        got.clear();
        ASSERT_EQ(eventbus_on_data_available(bus), 0);
        EXPECT_EQ(WEXITSTATUS(status) == 0, got.size() == 1) << "acknowledged " << (WEXITSTATUS(status) == 0);
    }
    // Enough descriptors: it arrives.
    EXPECT_EQ(got, std::vector<std::string>{"limit 8"});
    eventbus_close(bus);
}

// A queue filled by a burst while a publisher was in the middle of a record
// (so the reader took it all but could not cut it back) and a publisher
// whose event is then dropped: the drop wakes the reader, which cuts the
// queue back; the events after it arrive.
TEST_F(EventBusTest, AQueueLeftFullAfterABurstIsCutBackAtTheNextDrop)
{
    eventbus *bus = eventbus_open();
    ASSERT_NE(bus, nullptr);
    std::vector<std::string> got;
    ASSERT_EQ(eventbus_subscribe(bus, "t", collect, &got), 0);
    const std::string dir = connectionDir();
    const std::string payload(8000, 'b');
    int burst = 0;
    while (eventbus_publish("t", payload.c_str()) == 0)
        ++burst;
    while (eventbus_publish("t", "x") == 0) // to the last byte
        ++burst;
    ASSERT_GT(burst, 100);
    int writer = open((dir + "/queue").c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(flock(writer, LOCK_SH), 0); // a publisher in the middle of a record
    ASSERT_EQ(eventbus_on_data_available(bus), 0);
    EXPECT_EQ(got.size(), (size_t)burst);
    close(writer); // ... whose event did not fit: no wake-up from it
    EXPECT_FALSE(readable(bus));
    EXPECT_NE(eventbus_publish("t", "dropped"), 0);
    EXPECT_EQ(errno, ENOSPC);
    ASSERT_TRUE(readable(bus)) << "a drop wakes the reader";
    got.clear();
    ASSERT_EQ(eventbus_on_data_available(bus), 0);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(readQueue(dir).size(), 0u);
    ASSERT_EQ(eventbus_publish("t", "after"), 0);
    ASSERT_EQ(eventbus_on_data_available(bus), 0);
    EXPECT_EQ(got, std::vector<std::string>{"after"});
    eventbus_close(bus);
}

// A queue file far over its limit (40 MiB, sparse, an event at its end):
// the reader takes it a part of at most the limit at a time, each take
// waking it for the next, says so once, and the event at the end arrives;
// the queue is cut back then. It never has much more than a part in memory.
TEST_F(EventBusTest, AQueueOverItsLimitIsReadAPartAtATime)
{
    int results[2];
    ASSERT_EQ(pipe(results), 0);
    std::string errPath = root + "/reader.err";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        eventbus *bus = eventbus_open();
        std::vector<std::string> got;
        if (bus == nullptr || eventbus_subscribe(bus, "t", collect, &got) != 0 || eventbus_publish("t", "last") != 0)
            _exit(2);
        const std::string dir = connectionDir(), record = readQueue(dir);
        int queue = open((dir + "/queue").c_str(), O_WRONLY);
        if (queue < 0 || ftruncate(queue, 0) != 0 ||
            pwrite(queue, record.data(), record.size(), 40 << 20) != (ssize_t)record.size())
            _exit(3);
        close(queue);
        long before = maxResidentKb();
        int rounds = 0;
        while (got.empty() && rounds < 100 && readable(bus)) {
            if (eventbus_on_data_available(bus) != 0)
                _exit(4);
            ++rounds;
        }
        std::string text = std::to_string(rounds) + " " + std::to_string(maxResidentKb() - before) + " " +
                           std::to_string(readQueue(dir).size()) + " " + (got.empty() ? "-" : got[0]);
        if (write(results[1], text.data(), text.size()) != (ssize_t)text.size())
            _exit(5);
        _exit(0);
    }
    close(results[1]);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    char buf[256] = {0};
    ASSERT_GT(read(results[0], buf, sizeof(buf) - 1), 0);
    close(results[0]);
    int rounds = 0;
    long grewKb = 0, left = 0;
    char first[64] = {0};
    ASSERT_EQ(sscanf(buf, "%d %ld %ld %63s", &rounds, &grewKb, &left, first), 4) << buf;
    EXPECT_STREQ(first, "last");
    EXPECT_GE(rounds, 40) << "more than the limit was read at once";
    EXPECT_EQ(left, 0) << "not cut back once read to its end";
    if (RESIDENT_SIZE_TELLS) {
        EXPECT_LT(grewKb, 16 * 1024) << "the reader took the queue's size into memory";
    }
    std::ifstream in(errPath);
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(err, "eventbus: queue of " + std::to_string((40 << 20) + 24 + 1 + 4) /* a header, "t", "last" */ +
                       " bytes, more than its limit of 1048576: read 1048576 bytes at a time\n");
}

// A subscriber busy elsewhere (not dispatching) never holds a publisher up,
// and afterwards receives everything in order.
TEST_F(EventBusTest, BusySubscriberDoesNotBlockPublishers)
{
    eventbus *bus = eventbus_open();
    ASSERT_NE(bus, nullptr);
    std::vector<std::string> got;
    ASSERT_EQ(eventbus_subscribe(bus, "t", collect, &got), 0);
    std::vector<std::pair<std::string, std::string>> events;
    for (int i = 0; i < 300; ++i)
        events.emplace_back("t", std::to_string(i) + std::string(2000, 'z'));
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    publishFromChild(events);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    // Generous bound: a blocked publisher would hang here forever.
    EXPECT_LT(t1.tv_sec - t0.tv_sec, 10);
    ASSERT_EQ(eventbus_on_data_available(bus), 0);
    ASSERT_EQ(got.size(), 300u);
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ(got[i], events[i].second);
    eventbus_close(bus);
}

// A reader stopped (or hung) inside its take, its queue locked, never holds
// a publisher up: after a short wait the event is dropped for that
// connection with a message giving that reason, the publication fails with
// it, and the other connections get the event. Once the lock is free,
// events arrive again.
TEST_F(EventBusTest, AQueueLockHeldByAStoppedReaderIsPassedByAndThePublicationFails)
{
    eventbus *stuck = eventbus_open();
    ASSERT_NE(stuck, nullptr);
    std::string stuckDir = connectionDir();
    eventbus *other = eventbus_open();
    ASSERT_NE(other, nullptr);
    std::vector<std::string> gotStuck, gotOther;
    ASSERT_EQ(eventbus_subscribe(stuck, "t", collect, &gotStuck), 0);
    ASSERT_EQ(eventbus_subscribe(other, "t", collect, &gotOther), 0);

    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int fd = open((stuckDir + "/queue").c_str(), O_RDWR);
        if (fd < 0 || flock(fd, LOCK_EX) != 0)
            _exit(1);
        raise(SIGSTOP);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, WUNTRACED), holder);
    ASSERT_TRUE(WIFSTOPPED(status));

    // The publisher runs in a process of its own, so a publisher that waits
    // for ever fails the test instead of hanging it.
    std::string errPath = root + "/publisher.err";
    pid_t publisher = fork();
    ASSERT_GE(publisher, 0);
    if (publisher == 0) {
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        _exit(eventbus_publish("t", "while stuck") == EVENTBUS_PUBLISH_PARTIAL && errno == EWOULDBLOCK ? 0 : 1);
    }
    bool ended = false;
    for (int i = 0; i < 3000 && !ended; ++i) { // fault path only: 30 s
        ended = waitpid(publisher, &status, WNOHANG) == publisher;
        if (!ended)
            usleep(10000);
    }
    if (!ended) {
        kill(publisher, SIGKILL);
        waitpid(publisher, nullptr, 0);
    }
    EXPECT_TRUE(ended) << "the publisher waited on the held lock";
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(errPath);
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(err, "eventbus: queue " + stuckDir +
                       " is locked by another process for more than 200 ms (stopped or hung), "
                       "event dropped for that connection\n");

    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_EQ(eventbus_on_data_available(other), 0);
    EXPECT_EQ(gotOther, std::vector<std::string>({"while stuck"}));
    ASSERT_EQ(eventbus_publish("t", "free again"), 0);
    ASSERT_EQ(eventbus_on_data_available(stuck), 0);
    EXPECT_EQ(gotStuck, std::vector<std::string>({"free again"}));
    eventbus_close(stuck);
    eventbus_close(other);
}

// A publisher stopped half-way through its record (BOX_PAUSE_AT), with and
// without a wake-up pending for the reader: the reader takes at once what
// is complete, the other publishers' events arrive, none is dropped; once
// the stopped one goes on, nothing torn is delivered and the queue is cut
// back again.
TEST_F(EventBusTest, APublisherStoppedHalfWayThroughItsRecordHoldsUpNobody)
{
    for (bool wakeUpPending : {false, true}) {
        SCOPED_TRACE(wakeUpPending ? "a wake-up pending" : "no wake-up pending");
        eventbus *bus = eventbus_open();
        ASSERT_NE(bus, nullptr);
        std::vector<std::string> got;
        ASSERT_EQ(eventbus_subscribe(bus, "t", collect, &got), 0);
        const std::string dir = connectionDir();
        if (wakeUpPending) {
            ASSERT_EQ(eventbus_publish("t", "before"), 0);
        }
        pid_t stopped = fork();
        ASSERT_GE(stopped, 0);
        if (stopped == 0) {
            setenv("BOX_PAUSE_AT", "bus-record-half", 1);
            _exit(eventbus_publish("t", std::string(1000, 's').c_str()) == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(stopped, &status, WUNTRACED), stopped);
        ASSERT_TRUE(WIFSTOPPED(status)) << "the publisher did not stop at its pause point";

        // Each call here would wait for ever on a lock before; the test's
        // own limit ends it.
        alarm(60);
        std::vector<std::pair<std::string, std::string>> later;
        for (int i = 0; i < 20; ++i)
            later.emplace_back("t", "later " + std::to_string(i));
        publishFromChild(later); // none dropped: the child exits 0
        ASSERT_TRUE(readable(bus));
        ASSERT_EQ(eventbus_on_data_available(bus), 0);
        std::vector<std::string> expected;
        if (wakeUpPending)
            expected.push_back("before");
        for (const auto &e : later)
            expected.push_back(e.second);
        EXPECT_EQ(got, expected);

        kill(stopped, SIGCONT);
        ASSERT_EQ(waitpid(stopped, &status, 0), stopped);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        got.clear();
        ASSERT_EQ(eventbus_publish("t", "after"), 0);
        ASSERT_EQ(eventbus_on_data_available(bus), 0);
        EXPECT_EQ(got, std::vector<std::string>{"after"}) << "a torn record was delivered";
        EXPECT_EQ(readQueue(dir).size(), 0u) << "the queue was not cut back";
        alarm(0);
        eventbus_close(bus);
    }
}

// No descriptor of the platform reaches a program started while a
// connection is open: all are close-on-exec.
TEST_F(EventBusTest, NoDescriptorOfTheBusReachesAStartedProgram)
{
    eventbus *bus = eventbus_open();
    ASSERT_NE(bus, nullptr);
    std::vector<std::string> got;
    ASSERT_EQ(eventbus_subscribe(bus, "t", collect, &got), 0);
    ASSERT_EQ(eventbus_publish("t", "x"), 0);
    // The started shell lists the targets of its own descriptors.
    std::string list = root + "/fds";
    std::string cmd = "for f in /proc/$$/fd/*; do readlink \"$f\" || :; done > '" + escaped(list) + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::ifstream in(list);
    std::string line, leaked;
    while (std::getline(in, line))
        if (line.find(root) != std::string::npos && line != list)
            leaked += line + "\n";
    EXPECT_EQ(leaked, "");
    eventbus_close(bus);
}

// A subscriber that died without closing leaves nothing that makes
// publishers fail or hang; its queue is cleared away.
TEST_F(EventBusTest, DeadSubscriberIsCleanedAway)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        eventbus *bus = eventbus_open();
        if (bus == nullptr || eventbus_subscribe(bus, "t", collect, nullptr) != 0)
            _exit(1);
        kill(getpid(), SIGKILL);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(connections(), 1u);
    EXPECT_EQ(eventbus_publish("t", "anyone?"), 0);
    EXPECT_EQ(connections(), 0u);
    EXPECT_EQ(eventbus_publish("t", "again"), 0);
}

TEST_F(EventBusTest, SeveralConnectionsEachGetTheirCopy)
{
    eventbus *one = eventbus_open();
    eventbus *two = eventbus_open();
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    std::vector<std::string> got1, got2;
    ASSERT_EQ(eventbus_subscribe(one, "t", collect, &got1), 0);
    ASSERT_EQ(eventbus_subscribe(two, "t", collect, &got2), 0);
    ASSERT_EQ(eventbus_publish("t", "x"), 0);
    EXPECT_TRUE(readable(one));
    EXPECT_TRUE(readable(two));
    ASSERT_EQ(eventbus_on_data_available(one), 0);
    EXPECT_FALSE(readable(one));
    EXPECT_TRUE(readable(two));
    ASSERT_EQ(eventbus_on_data_available(two), 0);
    EXPECT_EQ(got1, std::vector<std::string>{"x"});
    EXPECT_EQ(got2, std::vector<std::string>{"x"});
    eventbus_close(one);
    eventbus_close(two);
}

// Queues built from the records real publishers wrote, torn and spoilt in
// every way: each good record arrives whole, once, in order.
TEST_F(EventBusTest, TornAndBadRecordsAreSkippedAndNoGoodRecordAfterThemIsLost)
{
    eventbus *bus = eventbus_open();
    ASSERT_NE(bus, nullptr);
    std::vector<std::string> got;
    ASSERT_EQ(eventbus_subscribe(bus, "t", collect, &got), 0);
    const std::string dir = connectionDir();
    ASSERT_FALSE(dir.empty());

    auto recordOf = [&](const std::string &payload, bool fromChild) {
        if (fromChild)
            publishFromChild({{"t", payload}});
        else
            EXPECT_EQ(eventbus_publish("t", payload.c_str()), 0);
        std::string bytes = readQueue(dir);
        writeQueue(dir, "");
        return bytes;
    };
    const std::string pa = "A" + std::string(EVENTBUS_MAX_PAYLOAD - 1, 'a'), pb = "/tmp/fw1830.bin",
                      pc = "C" + std::string(5000, 'c'), pd = "D" + std::string(3000, 'd');
    const std::string a = recordOf(pa, true), b = recordOf(pb, true), c = recordOf(pc, true);
    const std::string d = recordOf(pd, false); // its writer (this process) lives
    ASSERT_GT(a.size(), pa.size());
    ASSERT_GT(b.size(), pb.size());
    std::string aBadPayload = a, aBadHead = a;
    aBadPayload[a.size() - 100] ^= 0x01;
    aBadHead[5] ^= 0x40;

    struct Row {
        std::string name, queue;
        std::vector<std::string> delivered;
        bool writing; // a publisher holds the queue, as in the middle of a record
    };
    std::vector<Row> rows = {
        {"whole records", a + b + c, {pa, pb, pc}, false},
        {"a bad payload", aBadPayload + b, {pb}, false},
        {"a bad header", a + aBadHead + b, {pa, pb}, false},
        {"bytes that are no record", std::string("xyz\0\0\0junk\0e", 12) + a, {pa}, false},
        {"torn records at both ends", a.substr(0, 9000) + b + c.substr(0, 30), {pb}, false},
        {"torn at the end, a publisher writing", a + d.substr(0, 1000), {pa}, true},
        {"a header cut at the end, a publisher writing", b + d.substr(0, 10), {pb}, true},
        {"torn in the middle, a publisher writing", d.substr(0, 1000) + b, {pb}, true},
    };
    for (size_t cut : {(size_t)1, (size_t)4, (size_t)10, (size_t)23, (size_t)24, (size_t)25, (size_t)200,
                       (size_t)4096, a.size() - 1}) {
        rows.push_back({"torn in the middle at " + std::to_string(cut), a.substr(0, cut) + b + c, {pb, pc}, false});
        rows.push_back({"torn at the end at " + std::to_string(cut), b + a.substr(0, cut), {pb}, false});
        rows.push_back({"being written, cut at " + std::to_string(cut), b + a.substr(0, cut), {pb}, true});
    }
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        writeQueue(dir, r.queue);
        got.clear();
        int holder = r.writing ? open((dir + "/queue").c_str(), O_WRONLY | O_APPEND) : -1;
        if (r.writing) {
            ASSERT_EQ(flock(holder, LOCK_SH), 0);
        }
        ASSERT_EQ(eventbus_on_data_available(bus), 0);
        EXPECT_EQ(got, r.delivered);
        if (!r.writing) {
            EXPECT_EQ(readQueue(dir).size(), 0u);
            continue;
        }
        // The publisher goes on (here: another's record follows), or it
        // died (its lock is gone): the torn record is skipped, and what
        // follows it arrives.
        EXPECT_EQ(readQueue(dir).size(), r.queue.size()) << "cut back under a publisher";
        ASSERT_EQ(write(holder, c.data(), c.size()), (ssize_t)c.size());
        close(holder);
        got.clear();
        ASSERT_EQ(eventbus_on_data_available(bus), 0);
        EXPECT_EQ(got, std::vector<std::string>{pc});
        EXPECT_EQ(readQueue(dir).size(), 0u);
    }
    eventbus_close(bus);
}

// A publisher that cannot write its whole record (here: a file size limit,
// as a full /tmp would do) cuts the queue back to where its record began:
// the records before and after it arrive, nothing of it.
TEST_F(EventBusTest, APublisherThatCannotWriteItsWholeRecordCutsTheQueueBack)
{
    eventbus *bus = eventbus_open();
    ASSERT_NE(bus, nullptr);
    std::vector<std::string> got;
    ASSERT_EQ(eventbus_subscribe(bus, "t", collect, &got), 0);
    const std::string dir = connectionDir();
    ASSERT_EQ(eventbus_publish("t", "before"), 0);
    const size_t before = readQueue(dir).size();

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {10000, 10000};
        setrlimit(RLIMIT_FSIZE, &limit);
        int rc = eventbus_publish("t", std::string(EVENTBUS_MAX_PAYLOAD, 'x').c_str());
        _exit(rc == -1 && errno == ENOSPC ? 0 : 1);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the publication did not fail with ENOSPC";
    EXPECT_EQ(readQueue(dir).size(), before) << "the cut record is gone";

    ASSERT_EQ(eventbus_publish("t", "after"), 0);
    ASSERT_EQ(eventbus_on_data_available(bus), 0);
    EXPECT_EQ(got, (std::vector<std::string>{"before", "after"}));
    eventbus_close(bus);
}

// Publishers killed with signal 9 at any moment of their publications, while
// the subscriber dispatches: every payload delivered is exact, and of each
// publisher's events exactly a first part arrives in order, all of them
// when it was not killed.
TEST_F(EventBusTest, PublishersKilledMidWriteCostOnlyTheirOwnEvents)
{
    eventbus *bus = eventbus_open();
    ASSERT_NE(bus, nullptr);
    std::vector<std::string> got;
    ASSERT_EQ(eventbus_subscribe(bus, "k", collect, &got), 0);
    const int publishers = 200, together = 4, events = 10;
    auto payloadOf = [](int p, int e) {
        std::string text = std::to_string(p) + "." + std::to_string(e) + ":";
        unsigned x = (unsigned)(p * 131 + e * 7 + 1);
        while (text.size() < EVENTBUS_MAX_PAYLOAD) {
            x = x * 1103515245u + 12345u;
            text += (char)('a' + (x >> 16) % 26);
        }
        return text;
    };
    std::vector<bool> completed(publishers, false);
    unsigned seed = 12345;
    auto micros = [] {
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return (long)t.tv_sec * 1000000L + t.tv_nsec / 1000;
    };
    int killed = 0;
    for (int first = 0; first < publishers; first += together) {
        // Each publisher of the group is killed at its own moment, so the
        // others go on appending after a torn record.
        std::vector<std::pair<long, pid_t>> kills;
        std::map<pid_t, int> running;
        long start = micros();
        for (int p = first; p < first + together; ++p) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                for (int e = 0; e < events; ++e)
                    eventbus_publish("k", payloadOf(p, e).c_str());
                _exit(0);
            }
            running[pid] = p;
            seed = seed * 1103515245u + 12345u;
            kills.emplace_back(start + (long)((seed >> 16) % 4000), pid);
        }
        std::sort(kills.begin(), kills.end());
        for (const auto &k : kills) {
            while (micros() < k.first) {
                if (readable(bus)) {
                    ASSERT_EQ(eventbus_on_data_available(bus), 0);
                }
            }
            kill(k.second, SIGKILL);
        }
        for (const auto &r : running) {
            int status;
            ASSERT_EQ(waitpid(r.first, &status, 0), r.first);
            completed[r.second] = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            killed += !completed[r.second];
        }
        // A group's events stay well within the queue's 1 MiB.
        ASSERT_EQ(eventbus_on_data_available(bus), 0);
    }
    ASSERT_EQ(eventbus_on_data_available(bus), 0);

    std::vector<int> arrived(publishers, 0);
    for (const std::string &payload : got) {
        int p = -1, e = -1;
        ASSERT_EQ(sscanf(payload.c_str(), "%d.%d:", &p, &e), 2) << payload.substr(0, 40);
        ASSERT_TRUE(p >= 0 && p < publishers && e >= 0 && e < events) << payload.substr(0, 40);
        EXPECT_EQ(payload, payloadOf(p, e)) << "payload " << p << "." << e << " is not exact";
        EXPECT_EQ(e, arrived[p]) << "publisher " << p << ": an event lost or repeated before " << e;
        arrived[p] = e + 1;
    }
    for (int p = 0; p < publishers; ++p) {
        if (completed[p]) {
            EXPECT_EQ(arrived[p], events) << "publisher " << p << " was not killed";
        }
    }
    EXPECT_GT(killed, 0) << "no publisher was killed: the test proved nothing";
    eventbus_close(bus);
}

// A subscriber that does not dispatch holds at most 1 MiB of events; what
// does not fit is dropped for that connection only, with a message.
TEST_F(EventBusTest, QueueHoldsAtMostOneMiBPerConnection)
{
    eventbus *stuck = eventbus_open();
    eventbus *other = eventbus_open();
    ASSERT_NE(stuck, nullptr);
    ASSERT_NE(other, nullptr);
    std::vector<std::string> got, otherGot;
    ASSERT_EQ(eventbus_subscribe(stuck, "t", collect, &got), 0);
    ASSERT_EQ(eventbus_subscribe(other, "t", collect, &otherGot), 0);
    const int published = 80;
    std::vector<std::string> payloads;
    size_t failed = 0;
    testing::internal::CaptureStderr();
    for (int i = 0; i < published; ++i) {
        payloads.push_back(std::to_string(i) + std::string(EVENTBUS_MAX_PAYLOAD - 3, 'q'));
        if (eventbus_publish("t", payloads.back().c_str()) != 0) {
            EXPECT_EQ(errno, ENOSPC);
            ++failed;
        }
        if (i % 8 == 7) {
            ASSERT_EQ(eventbus_on_data_available(other), 0);
        }
    }
    std::string err = testing::internal::GetCapturedStderr();
    struct stat st;
    std::string queue;
    if (DIR *d = opendir(busDir().c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string q = busDir() + "/" + e->d_name + "/queue";
            if (strncmp(e->d_name, "c.", 2) == 0 && stat(q.c_str(), &st) == 0 && st.st_size > 0)
                queue = q;
        }
        closedir(d);
    }
    ASSERT_EQ(stat(queue.c_str(), &st), 0);
    EXPECT_LE(st.st_size, 1024 * 1024);
    EXPECT_GT(st.st_size, 1024 * 1024 - 2 * (EVENTBUS_MAX_PAYLOAD + 200));
    ASSERT_EQ(eventbus_on_data_available(stuck), 0);
    ASSERT_LT(got.size(), (size_t)published);
    EXPECT_GE(got.size(), (size_t)60);
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], payloads[i]);
    size_t dropped = 0;
    for (size_t at = err.find("event dropped for that connection"); at != std::string::npos;
         at = err.find("event dropped for that connection", at + 1))
        ++dropped;
    EXPECT_EQ(dropped, published - got.size()) << err;
    EXPECT_EQ(failed, dropped) << "a dropped event was reported as sent";
    EXPECT_EQ(otherGot.size(), (size_t)published) << "the other connection lost nothing";

    // Dispatching makes room again.
    got.clear();
    EXPECT_EQ(eventbus_publish("t", "after"), 0);
    ASSERT_EQ(eventbus_on_data_available(stuck), 0);
    EXPECT_EQ(got, std::vector<std::string>{"after"});
    eventbus_close(stuck);
    eventbus_close(other);
}

// Leftovers of dead processes go at the next publish of any topic, and at
// the next open: connections nobody reads any more, and "t." folders whose
// owner is gone and that are a few seconds old.
TEST_F(EventBusTest, DeadConnectionsAndStaleBuildingFoldersGoWhateverTheirTopics)
{
    auto deadConnection = [&](const char *topic) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            eventbus *bus = eventbus_open();
            if (bus == nullptr || eventbus_subscribe(bus, topic, collect, nullptr) != 0)
                _exit(1);
            kill(getpid(), SIGKILL);
        }
        ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    };
    auto buildingDir = [&](pid_t owner, int n, int ageSeconds) {
        std::string dir = busDir() + "/t." + std::to_string(owner) + "." + std::to_string(n) + ".5eed";
        EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
        EXPECT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
        std::ofstream(dir + "/queue") << "";
        struct timeval times[2];
        gettimeofday(&times[0], nullptr);
        times[0].tv_sec -= ageSeconds;
        times[1] = times[0];
        EXPECT_EQ(utimes(dir.c_str(), times), 0);
        return dir;
    };
    auto exists = [](const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    };

    eventbus *live = eventbus_open(); // a live connection of another topic stays
    ASSERT_NE(live, nullptr);
    ASSERT_EQ(eventbus_subscribe(live, "other", collect, nullptr), 0);
    for (auto how : {"publish", "open"}) {
        SCOPED_TRACE(how);
        deadConnection("other");
        ASSERT_EQ(connections(), 2u);
        pid_t gone = deadPid();
        std::string stale = buildingDir(gone, 1, 60);
        std::string fresh = buildingDir(gone, 2, 0);         // may still be in the making
        std::string owned = buildingDir(getpid(), 3, 60);    // its owner lives
        std::string foreign = buildingDir(getppid(), 4, 60); // its owner lives
        eventbus *opened = nullptr;
        if (std::string(how) == "publish") {
            ASSERT_EQ(eventbus_publish("t", "x"), 0);
            EXPECT_EQ(connections(), 1u);
        } else {
            opened = eventbus_open();
            ASSERT_NE(opened, nullptr);
            EXPECT_EQ(connections(), 2u); // the live one and the new one
        }
        EXPECT_FALSE(exists(stale));
        EXPECT_TRUE(exists(fresh));
        EXPECT_TRUE(exists(owned));
        EXPECT_TRUE(exists(foreign));
        for (const std::string &dir : {fresh, owned, foreign}) {
            unlink((dir + "/fifo").c_str());
            unlink((dir + "/queue").c_str());
            rmdir(dir.c_str());
        }
        eventbus_close(opened);
    }
    eventbus_close(live);
}

} // namespace
