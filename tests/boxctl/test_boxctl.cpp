// boxctl as a program, against a simulated board root.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "board.h"

namespace {

// Walks the three stores through write and read. Exit code 0 means done and 1 a request that was
// understood but could not be met, such as a missing key.
TEST(BoxctlTest, StoresAndFactoryFromTheCommandLine)
{
    sim::Board board;
    std::string out, err;
    // ASSERT is used for the writes because the reads after them mean nothing if the value was
    // never stored.
    ASSERT_EQ(board.run("boxctl", {"status", "update", R"({"a":{"b":1}})"}), 0);
    EXPECT_EQ(board.run("boxctl", {"status", "get", "a.b"}, &out), 0);
    EXPECT_EQ(out, "1\n");
    // Without a path the whole store is printed, as compact JSON on one line.
    EXPECT_EQ(board.run("boxctl", {"status", "get"}, &out), 0);
    EXPECT_EQ(out, "{\"a\":{\"b\":1}}\n");
    EXPECT_EQ(board.run("boxctl", {"status", "get", "a.c"}, &out, &err), 1);
    EXPECT_NE(err.find("a.c"), std::string::npos);
    // An argument that is not JSON gives 1, not the 2 of a malformed command line.
    EXPECT_EQ(board.run("boxctl", {"status", "update", "nope"}, &out, &err), 1);

    ASSERT_EQ(board.run("boxctl", {"config", "update", R"({"network":{"eth0":{"bootProto":"DHCP"}}})"}), 0);
    EXPECT_EQ(board.run("boxctl", {"config", "get", "network.eth0"}, &out), 0);
    EXPECT_EQ(out, "{\"bootProto\":\"DHCP\"}\n");

    ASSERT_EQ(board.run("boxctl", {"factory", "set", "ProductID", "AVB-1"}), 0);
    EXPECT_EQ(board.run("boxctl", {"factory", "get", "ProductID"}, &out), 0);
    EXPECT_EQ(out, "AVB-1\n");
    ASSERT_EQ(board.run("boxctl", {"factory", "unset", "ProductID"}), 0);
    EXPECT_EQ(board.run("boxctl", {"factory", "get", "ProductID"}), 1);
    // A name holding a path gives 1, the same code as a name without a value.
    EXPECT_EQ(board.run("boxctl", {"factory", "get", "../x"}), 1);
}

// Exit code 2 is kept apart from 1: it means that the command line itself is wrong, and the usage
// text goes to stderr. A count of 0 falls under it, as does an unknown option.
TEST(BoxctlTest, BadCommandLinesGiveUsage)
{
    sim::Board board;
    const std::vector<std::vector<std::string>> bad = {
        {}, {"status"}, {"status", "put", "x"}, {"publish", "t"}, {"listen"},
        {"listen", "t", "--count", "0"}, {"listen", "t", "--bogus"}, {"factory", "get"}};
    for (const auto &args : bad) {
        std::string err;
        EXPECT_EQ(board.run("boxctl", args, nullptr, &err), 2);
        EXPECT_NE(err.find("usage"), std::string::npos);
    }
}

TEST(BoxctlTest, ListenSeesPublishedEventsExactly)
{
    sim::Board board;
    sim::Process listener = board.start("boxctl", {"listen", "UpgradeSlaveVersionQuery", "t2", "--count", "2",
                                                   "--timeout", "20"},
                                        "listen");
    // The listener prints "listening" before any event. Publishing before that line is seen could
    // send an event while nobody is subscribed, and the count of 2 would never be reached.
    ASSERT_TRUE(sim::waitFor([&] { return sim::readFile(listener.stdoutPath) == "listening\n"; }, 10000));
    // Must neither be printed nor use up one of the two events the listener waits for.
    ASSERT_EQ(board.run("boxctl", {"publish", "other", "ignored"}), 0);
    // The carriage return has to survive the way through the bus and come out escaped as \r, so
    // that an event stays on one line of output.
    ASSERT_EQ(board.run("boxctl", {"publish", "UpgradeSlaveVersionQuery", "Sys Default\r"}), 0);
    ASSERT_EQ(board.run("boxctl", {"publish", "t2", "quote\" back\\"}), 0);
    EXPECT_EQ(board.wait(listener, 10000), 0);
    EXPECT_EQ(sim::readFile(listener.stdoutPath),
              "listening\n"
              "{\"topic\":\"UpgradeSlaveVersionQuery\",\"payload\":\"Sys Default\\r\"}\n"
              "{\"topic\":\"t2\",\"payload\":\"quote\\\" back\\\\\"}\n");

    // Running out of time without an event is a normal end with code 0, so a listener's exit code
    // alone does not prove that events arrived.
    sim::Process timed = board.start("boxctl", {"listen", "t", "--timeout", "0.3"}, "timed");
    EXPECT_EQ(board.wait(timed, 10000), 0);
}

// A full /tmp: an event a subscriber's queue cannot take is not reported as
// sent (the publication fails, naming the reason); a topic nobody
// subscribes to is still a success. With room again, events arrive.
TEST(BoxctlTest, APublicationThatAFullTmpDroppedFails)
{
    // 1 << 20 is 1048576 bytes, 1 MiB, little enough to fill quickly.
    sim::Board board("", true, 1 << 20);
    // Without a tmpfs of its own the loops below would fill the /tmp of the machine running the
    // tests.
    if (!board.tmpIsSized())
        GTEST_SKIP() << "needs a tmpfs of its own for /tmp (root)";
    // With a count of 1 the first event delivered ends the listener, so a dropped event that
    // arrived after all would show in its output in place of "again".
    sim::Process listener =
        board.start("boxctl", {"listen", "UpgradeSlaveVersionQuery", "--count", "1", "--timeout", "30"}, "listen");
    ASSERT_TRUE(sim::waitFor([&] { return sim::readFile(listener.stdoutPath) == "listening\n"; }, 10000));
    std::string fill = board.path("/tmp/fill");
    int fd = open(fill.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    static const char block[4096] = {0};
    while (write(fd, block, sizeof(block)) > 0) {
    }
    // A write of a whole block can fail with less than a block left; single bytes use up the rest.
    while (write(fd, block, 1) > 0) {
    }
    // Closing does not free the space: the file stays and keeps /tmp full until the unlink below.
    close(fd);

    std::string err;
    EXPECT_EQ(board.run("boxctl", {"publish", "UpgradeSlaveVersionQuery", "Sys Default\r"}, nullptr, &err), 1);
    EXPECT_NE(err.find("No space left on device, event dropped for that connection"), std::string::npos) << err;
    // The reason must be the lack of space, not a full queue, since the listener has nothing
    // waiting.
    EXPECT_EQ(err.find("is full"), std::string::npos) << "the queue is not full: /tmp is " << err;
    EXPECT_EQ(board.run("boxctl", {"publish", "nobodyListens", "x"}), 0);

    ASSERT_EQ(unlink(fill.c_str()), 0);
    EXPECT_EQ(board.run("boxctl", {"publish", "UpgradeSlaveVersionQuery", "again"}), 0);
    EXPECT_EQ(board.wait(listener, 10000), 0);
    EXPECT_EQ(sim::readFile(listener.stdoutPath),
              "listening\n{\"topic\":\"UpgradeSlaveVersionQuery\",\"payload\":\"again\"}\n");
}

// A topic named twice is subscribed once: each event is printed once.
TEST(BoxctlTest, ListenToATopicNamedTwiceSeesEachEventOnce)
{
    sim::Board board;
    // The count of 2 makes a double subscription visible: "one" printed twice would end the
    // listener before "two" came.
    sim::Process listener =
        board.start("boxctl", {"listen", "t", "u", "t", "--count", "2", "--timeout", "20"}, "listen");
    ASSERT_TRUE(sim::waitFor([&] { return sim::readFile(listener.stdoutPath) == "listening\n"; }, 10000));
    ASSERT_EQ(board.run("boxctl", {"publish", "t", "one"}), 0);
    ASSERT_EQ(board.run("boxctl", {"publish", "t", "two"}), 0);
    EXPECT_EQ(board.wait(listener, 10000), 0);
    EXPECT_EQ(sim::readFile(listener.stdoutPath),
              "listening\n"
              "{\"topic\":\"t\",\"payload\":\"one\"}\n"
              "{\"topic\":\"t\",\"payload\":\"two\"}\n");
}

// Publishers at once while a listener reads: each publication is counted
// by what it returned, and every one taken reaches the listener.
TEST(BoxctlTest, ManyPublishersAtOnceWhileAListenerReads)
{
    sim::Board board;
    // 240 is 12 publishers times 20 events, so the listener ends by itself once the last one has
    // arrived.
    sim::Process listener = board.start("boxctl", {"listen", "t", "--count", "240", "--timeout", "60"}, "listen");
    ASSERT_TRUE(sim::waitFor([&] { return sim::readFile(listener.stdoutPath) == "listening\n"; }, 10000));
    std::string out;
    EXPECT_EQ(board.run("boxctl", {"publish", "t", "p", "--publishers", "12", "--count", "20"}, &out), 0);
    EXPECT_EQ(out, "12 publishers, 20 events each: 240 taken by every subscriber, 0 by some, 0 by none\n");
    EXPECT_EQ(board.wait(listener, 30000), 0);
    std::string lines = sim::readFile(listener.stdoutPath);
    // 240 events and the "listening" line make 241. This count shows that none was lost or
    // doubled, which the exit code cannot.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 241);
    EXPECT_EQ(board.run("boxctl", {"publish", "t", "p", "--publishers", "0"}), 2);
}

} // namespace
