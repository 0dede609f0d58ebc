/*
 * Exercises the event bus through its public calls, with publishers and subscribers in the same or
 * in separate processes. Each test opens a connection, subscribes a callback and publishes; the
 * events then wait in that connection until eventbus_on_data_available runs the callbacks in the
 * caller's thread. Received payloads are gathered in vectors handed over as the callback context.
 * The fixture gives every test a fresh board root, so the bus folder starts without connections
 * from earlier tests, and counting its entries shows whether closed or dead subscribers were
 * removed.
 */
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "platform.h"

namespace {

class EventBusTest : public BoardRootTest {
protected:
    // Copies the payload into the vector given at subscription, so the checks do not depend on how
    // long the bus keeps the text.
    static void collect(void *context, const char *payload)
    {
        static_cast<std::vector<std::string> *>(context)->push_back(payload);
    }
    // With the default timeout of 0 this only looks and never waits. A poll error also gives
    // false.
    static bool readable(eventbus *bus, int timeoutMs = 0)
    {
        struct pollfd p = {eventbus_fileno(bus), POLLIN, 0};
        return poll(&p, 1, timeoutMs) == 1;
    }
    // Publishes from another process, so the events cross a process boundary.
    static void publishFromChild(const std::vector<std::pair<std::string, std::string>> &events)
    {
        // The child leaves through _exit so that it runs none of the test program's exit handlers
        // and flushes no inherited output buffers. Its status carries the number of failed
        // publishes, and the parent waits for it, so publishing is over when this returns.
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
    // Counts the entries of the bus folder whose names begin with 'c'. A folder that does not
    // exist counts as 0.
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

    // A long payload with a carriage return inside must arrive whole, neither split nor trimmed.
    std::string big(4096, 'p');
    big[100] = '\r';
    // Of these five events three go to a and one, with an empty payload, to b; the one for the
    // topic without a subscription reaches neither.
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
    // The limit is inclusive and leaves out the terminator: exactly EVENTBUS_MAX_PAYLOAD
    // characters pass, one more is refused.
    std::string limit(EVENTBUS_MAX_PAYLOAD, 'x');
    EXPECT_EQ(eventbus_publish("t", limit.c_str()), 0);
    std::string over(EVENTBUS_MAX_PAYLOAD + 1, 'x');
    EXPECT_NE(eventbus_publish("t", over.c_str()), 0);
    EXPECT_NE(eventbus_publish("", "x"), 0);
    EXPECT_NE(eventbus_publish("bad\ntopic", "x"), 0);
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
    // About 600 KB in all pile up unread. The leading number makes each payload different, so a
    // lost or swapped event shows in the comparison below.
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

// A subscriber that died without closing leaves nothing that makes
// publishers fail or hang; its queue is cleared away.
TEST_F(EventBusTest, DeadSubscriberIsCleanedAway)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // SIGKILL gives the child no chance to call eventbus_close. If its set-up fails it exits
    // normally instead, which the parent's WIFSIGNALED check catches.
    if (pid == 0) {
        eventbus *bus = eventbus_open();
        if (bus == nullptr || eventbus_subscribe(bus, "t", collect, nullptr) != 0)
            _exit(1);
        kill(getpid(), SIGKILL);
    }
    int status;
    // Waiting reaps the child, so by the time of the publish its process is gone and not merely a
    // zombie.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The dead connection's entry stays until the next publish, which removes it and still
    // succeeds.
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
    // Dispatching one connection takes only its own copy; the other stays readable until it is
    // dispatched itself.
    ASSERT_EQ(eventbus_on_data_available(one), 0);
    EXPECT_FALSE(readable(one));
    EXPECT_TRUE(readable(two));
    ASSERT_EQ(eventbus_on_data_available(two), 0);
    EXPECT_EQ(got1, std::vector<std::string>{"x"});
    EXPECT_EQ(got2, std::vector<std::string>{"x"});
    eventbus_close(one);
    eventbus_close(two);
}

} // namespace
