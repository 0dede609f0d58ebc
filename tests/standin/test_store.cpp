#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fileio.h"
#include "fixture.h"
#include "storefile.h"
#include "storelock.h"
#include "platform.h"
#include "storetree.h"

using nlohmann::json;

namespace {

using sim::configTree;
using sim::statusTree;

class StoreTest : public BoardRootTest {};

struct MergeCase {
    const char *name;
    std::vector<const char *> updates;
    const char *expected;
};

TEST_F(StoreTest, MergeTable)
{
    const MergeCase cases[] = {
        {"nested merge keeps siblings",
         {R"({"system":{"slaveMcu":{"module1":{"isReady":true}}}})",
          R"({"system":{"slaveMcu":{"module2":{"isReady":false}}}})",
          R"({"system":{"slaveMcu":{"isReady":true}}})"},
         R"({"system":{"slaveMcu":{"isReady":true,"module1":{"isReady":true},"module2":{"isReady":false}}}})"},
        {"leaf overwritten",
         {R"({"a":{"b":1,"c":"x"}})", R"({"a":{"b":2}})"},
         R"({"a":{"b":2,"c":"x"}})"},
        {"new branch beside an old one",
         {R"({"a":{"b":1}})", R"({"d":{"e":{"f":"g"}}})"},
         R"({"a":{"b":1},"d":{"e":{"f":"g"}}})"},
        {"scalar replaced by object and back",
         {R"({"a":{"b":1}})", R"({"a":{"b":{"c":true}}})", R"({"a":{"b":"plain"}})"},
         R"({"a":{"b":"plain"}})"},
        {"quotes, backslashes and control characters survive",
         {R"({"v":{"s":"say \"hi\" \\ back\\slash\r\n"}})"},
         R"({"v":{"s":"say \"hi\" \\ back\\slash\r\n"}})"},
        {"empty object names nothing",
         {R"({"a":{"b":1}})", R"({"a":{}})"},
         R"({"a":{"b":1}})"},
    };
    for (const MergeCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = root + "/tmp/platform/status.json";
        unlink(file.c_str());
        for (const char *u : c.updates)
            ASSERT_EQ(user_status_update(u), 0) << u;
        EXPECT_EQ(statusTree(), json::parse(c.expected));
    }
}

// An update that changes nothing writes nothing: the tree file keeps its
// inode (a write renames a new file into place) and the lock file is not
// touched; one that changes a value, its type or its form writes.
TEST_F(StoreTest, AnUpdateThatChangesNothingWritesNothing)
{
    auto fileText = [](const std::string &path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    struct Case {
        const char *name, *before, *update;
        bool writes;
    } cases[] = {
        {"the same leaf again", R"({"a":{"b":1,"c":"x"}})", R"({"a":{"b":1}})", false},
        {"the same leaves in another order", R"({"a":{"b":1,"c":"x"}})", R"({"a":{"c":"x","b":1}})", false},
        {"an empty object", R"({"a":{"b":1}})", R"({"a":{}})", false},
        {"another value", R"({"a":{"b":1}})", R"({"a":{"b":2}})", true},
        {"the same number in another form", R"({"a":{"b":1}})", R"({"a":{"b":1.0}})", true},
        {"the same text as a number", R"({"a":{"b":"1"}})", R"({"a":{"b":1}})", true},
        {"a new leaf", R"({"a":{"b":1}})", R"({"a":{"d":false}})", true},
        {"a leaf made a branch", R"({"a":{"b":1}})", R"({"a":{"b":{}}})", true},
    };
    for (bool config : {true, false}) {
        const std::string dir = root + (config ? "/mnt/mtd/platform/" : "/tmp/platform/");
        const std::string file = dir + (config ? "config.json" : "status.json");
        const std::string lock = dir + (config ? "config.lock" : "status.lock");
        auto update = [config](const char *doc) { return config ? user_config_update(doc) : user_status_update(doc); };
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(config ? "configuration: " : "status: ") + c.name);
            unlink(file.c_str());
            ASSERT_EQ(update(c.before), 0);
            struct stat treeBefore, lockBefore, treeAfter, lockAfter;
            ASSERT_EQ(stat(file.c_str(), &treeBefore), 0);
            ASSERT_EQ(stat(lock.c_str(), &lockBefore), 0);
            std::string lockText = fileText(lock);
            ASSERT_EQ(update(c.update), 0);
            ASSERT_EQ(stat(file.c_str(), &treeAfter), 0);
            ASSERT_EQ(stat(lock.c_str(), &lockAfter), 0);
            EXPECT_EQ(treeAfter.st_ino != treeBefore.st_ino, c.writes);
            EXPECT_EQ(fileText(lock) != lockText, c.writes) << "the lock was taken";
        }
    }
    // A missing tree is written even for an update that names nothing.
    unlink((root + "/tmp/platform/status.json").c_str());
    ASSERT_EQ(user_status_update("{}"), 0);
    EXPECT_EQ(access((root + "/tmp/platform/status.json").c_str(), F_OK), 0);
}

TEST_F(StoreTest, RefusesDocumentsThatAreNotObjects)
{
    for (const char *doc : {"", "not json", "[1,2]", "42", "{\"a\":", "\"text\""}) {
        SCOPED_TRACE(doc);
        EXPECT_NE(user_status_update(doc), 0);
        EXPECT_NE(user_config_update(doc), 0);
    }
    EXPECT_NE(user_status_update(nullptr), 0);
    EXPECT_EQ(statusTree(), json::object());
}

TEST_F(StoreTest, QueriesReturnTheNamedBranchFromTheRoot)
{
    ASSERT_EQ(user_status_update(R"({"system":{"update":{"progressEvent":{"isOn":true}}},"device":{"x":1}})"), 0);
    json_token *t = user_status_query_to_json_token("{\"system\":{}}");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(json::parse(json_token_to_string(t)),
              json::parse(R"({"system":{"update":{"progressEvent":{"isOn":true}}}})"));
    EXPECT_EQ(json_token_object_walk_get_boolean(t, "system.update.progressEvent.isOn", 0), 1);
    json_token_ref_put(t);

    // A branch that does not exist: an empty branch, every walk gives its fallback.
    t = user_status_query_to_json_token("{\"network\":{}}");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(json_token_to_string(t), "{\"network\":{}}");
    EXPECT_STREQ(json_token_object_walk_get_string(t, "network.eth0.bootProto", "none"), "none");
    json_token_ref_put(t);

    EXPECT_EQ(user_status_query_to_json_token("not json"), nullptr);
}

TEST_F(StoreTest, QueryBoolean)
{
    ASSERT_EQ(user_status_update(R"({"system":{"slaveMcu":{"module1":{"isReady":true},"module2":{"isReady":false},"module3":{"isReady":"true"}}}})"), 0);
    struct {
        const char *doc;
        int expected;
    } cases[] = {
        {R"({"system":{"slaveMcu":{"module1":{"isReady":false}}}})", 1},
        {R"({"system":{"slaveMcu":{"module2":{"isReady":true}}}})", 0},
        {R"({"system":{"slaveMcu":{"module3":{"isReady":false}}}})", 0}, // not a boolean
        {R"({"system":{"slaveMcu":{"module4":{"isReady":false}}}})", 0}, // absent
        {R"({"system":{"slaveMcu":{"module4":{"isReady":true}}}})", 0},  // absent: not the query's value
        {R"({"device":{"isReady":true}})", 0},                            // absent branch
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.doc);
        int value = -7;
        EXPECT_EQ(user_status_query_boolean(c.doc, &value), 0);
        EXPECT_EQ(value, c.expected);
    }
}

TEST_F(StoreTest, ConfigurationAndStatusAreSeparateTreesInTheirPlaces)
{
    ASSERT_EQ(user_config_update(R"({"network":{"eth0":{"bootProto":"DHCP"}}})"), 0);
    ASSERT_EQ(user_status_update(R"({"device":{"a":1}})"), 0);
    EXPECT_EQ(configTree(), json::parse(R"({"network":{"eth0":{"bootProto":"DHCP"}}})"));
    EXPECT_EQ(statusTree(), json::parse(R"({"device":{"a":1}})"));
    struct stat st;
    EXPECT_EQ(stat((root + "/mnt/mtd/platform/config.json").c_str(), &st), 0);
    EXPECT_EQ(stat((root + "/tmp/platform/status.json").c_str(), &st), 0);
}

TEST_F(StoreTest, BrokenTreeFiles)
{
    ASSERT_EQ(user_config_update(R"({"a":{"b":1}})"), 0);
    ASSERT_EQ(user_status_update(R"({"a":{"b":1}})"), 0);
    std::ofstream(root + "/mnt/mtd/platform/config.json") << "{\"a\":";
    std::ofstream(root + "/tmp/platform/status.json") << "garbage";

    // Configuration: refused until an engineer repairs it, file left alone.
    EXPECT_EQ(user_config_query_to_json_token("{\"a\":{}}"), nullptr);
    EXPECT_NE(user_config_update(R"({"a":{"c":2}})"), 0);
    std::ifstream in(root + "/mnt/mtd/platform/config.json");
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "{\"a\":");

    // Status: a query fails, the next update starts again from an empty
    // tree and keeps the broken file aside.
    EXPECT_EQ(user_status_query_to_json_token("{\"a\":{}}"), nullptr);
    int value = 5;
    EXPECT_NE(user_status_query_boolean(R"({"a":{"b":true}})", &value), 0);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(user_status_update(R"({"a":{"c":2}})"), 0);
    EXPECT_EQ(statusTree(), json::parse(R"({"a":{"c":2}})"));
    struct stat st;
    EXPECT_EQ(stat((root + "/tmp/platform/status.json.broken").c_str(), &st), 0);
}

// Tree files over a tree's limit (8 MiB, as a runaway writer might leave):
// a reader refuses them (EFBIG) without taking them into memory; the
// configuration is left alone, the status store starts again; and no
// update ever writes a tree over the limit.
TEST_F(StoreTest, ATreeOverItsLimitIsNeitherReadNorWritten)
{
    ASSERT_EQ(user_config_update(R"({"a":1})"), 0);
    ASSERT_EQ(user_status_update(R"({"a":1})"), 0);
    const std::string big = "{\"big\":\"" + std::string(8 << 20, 'x') + "\"}";
    for (const char *file : {"/mnt/mtd/platform/config.json", "/tmp/platform/status.json"})
        std::ofstream(root + file) << big;
    int results[2];
    ASSERT_EQ(pipe(results), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        long before = maxResidentKb();
        int refused = 0;
        json_token *c = user_config_query_to_json_token("{}");
        refused += c == nullptr && errno == EFBIG;
        json_token *t = user_status_query_to_json_token("{\"a\":{}}");
        refused += t == nullptr && errno == EFBIG;
        int value = 1;
        refused += user_status_query_boolean(R"({"a":true})", &value) != 0 && errno == EFBIG && value == 0;
        long grew = maxResidentKb() - before;
        _exit(write(results[1], &grew, sizeof(grew)) == (ssize_t)sizeof(grew) ? refused : 255);
    }
    close(results[1]);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3) << "not every read was refused with EFBIG";
    long grewKb = -1;
    ASSERT_EQ(read(results[0], &grewKb, sizeof(grewKb)), (ssize_t)sizeof(grewKb));
    close(results[0]);
    if (RESIDENT_SIZE_TELLS) {
        EXPECT_LT(grewKb, 4 * 1024) << "a tree over the limit was taken into memory";
    }

    EXPECT_NE(user_config_update(R"({"a":2})"), 0);
    struct stat st;
    ASSERT_EQ(stat((root + "/mnt/mtd/platform/config.json").c_str(), &st), 0);
    EXPECT_EQ((size_t)st.st_size, big.size()) << "the configuration was not left alone";
    EXPECT_EQ(user_status_update(R"({"a":2})"), 0);
    EXPECT_EQ(statusTree().dump().substr(0, 80), R"({"a":2})"); // a failure prints no 8 MiB

    // An update that would make the tree too large is refused; the tree stays.
    const std::string tooLarge = "{\"b\":\"" + std::string(platform::TREE_LIMIT, 'y') + "\"}";
    errno = 0;
    EXPECT_EQ(user_status_update(tooLarge.c_str()), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(statusTree().dump().substr(0, 80), R"({"a":2})"); // a failure prints no 8 MiB
    const std::string fits = "{\"b\":\"" + std::string(platform::TREE_LIMIT / 2, 'y') + "\"}";
    EXPECT_EQ(user_status_update(fits.c_str()), 0);
}

// Several processes write leaves of one branch at once: none is lost.
TEST_F(StoreTest, ConcurrentWritersLoseNoUpdate)
{
    const int writers = 4, leaves = 250;
    std::vector<pid_t> pids;
    for (int w = 0; w < writers; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < leaves; ++i) {
                char doc[128];
                snprintf(doc, sizeof(doc), "{\"system\":{\"slaveMcu\":{\"w%d_%d\":%d}}}", w, i, i);
                failures += user_status_update(doc) != 0;
            }
            _exit(failures == 0 ? 0 : 1);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    json tree = statusTree();
    ASSERT_TRUE(tree["system"]["slaveMcu"].is_object());
    EXPECT_EQ(tree["system"]["slaveMcu"].size(), (size_t)(writers * leaves));
    for (int w = 0; w < writers; ++w)
        for (int i = 0; i < leaves; ++i)
            EXPECT_EQ(tree["system"]["slaveMcu"]["w" + std::to_string(w) + "_" + std::to_string(i)], i);
}

// A writer killed at any moment leaves the previous or the new tree.
TEST_F(StoreTest, WriterKilledMidUpdateLeavesAParsableTree)
{
    std::string big(4000, 'x');
    for (bool config : {false, true}) {
        for (int round = 0; round < 40; ++round) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                for (int i = 0;; ++i) {
                    std::string doc = "{\"k\":{\"n" + std::to_string(i % 50) + "\":\"" + big + "\"}}";
                    if (config)
                        user_config_update(doc.c_str());
                    else
                        user_status_update(doc.c_str());
                }
            }
            usleep(1000 + (round * 733) % 9000);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            json_token *t = config ? user_config_query_to_json_token("{\"k\":{}}")
                                   : user_status_query_to_json_token("{\"k\":{}}");
            ASSERT_NE(t, nullptr) << "round " << round;
            json_token_ref_put(t);
        }
        // A later update still works (no stale lock).
        EXPECT_EQ(config ? user_config_update("{\"after\":1}") : user_status_update("{\"after\":1}"), 0);
    }
}

// A writer stopped with the store's lock held, before its rename
// (BOX_PAUSE_AT): another writer waits the store's limit (status 1 s,
// configuration 5 s, as it syncs to flash), then fails with EWOULDBLOCK and
// a message naming the lock; readers are not held up at all; once the
// stopped one goes on, both its update and the next land.
TEST_F(StoreTest, AWriterStoppedWithTheLockHeldCostsTheOthersTheStoresLimitThenAFailure)
{
    struct Row {
        bool config;
        const char *point, *lock;
        double limit;
    } rows[] = {{false, "status-rename", "/tmp/platform/status.lock", 1.0},
                {true, "config-rename", "/mnt/mtd/platform/config.lock", 5.0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.point);
        auto update = [&r](const char *doc) { return r.config ? user_config_update(doc) : user_status_update(doc); };
        pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            setenv("BOX_PAUSE_AT", r.point, 1);
            _exit(update("{\"held\":1}") == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(holder, &status, WUNTRACED), holder);
        ASSERT_TRUE(WIFSTOPPED(status)) << "the writer did not stop at its pause point";

        json_token *t = r.config ? user_config_query_to_json_token("{}") : user_status_query_to_json_token("{}");
        EXPECT_NE(t, nullptr) << "a reader was held up";
        if (t != nullptr)
            json_token_ref_put(t);

        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        testing::internal::CaptureStderr();
        int rc = update("{\"meanwhile\":1}");
        int error = errno;
        std::string err = testing::internal::GetCapturedStderr();
        clock_gettime(CLOCK_MONOTONIC, &t1);
        double waited = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(error, EWOULDBLOCK);
        EXPECT_GE(waited, r.limit - 0.01); // the limit counts in milliseconds
        EXPECT_LT(waited, r.limit + 10.0) << "the limit does not end the wait";
        EXPECT_NE(err.find(std::string("lock ") + root + r.lock + " not had within "),
                  std::string::npos)
            << err;

        kill(holder, SIGCONT);
        ASSERT_EQ(waitpid(holder, &status, 0), holder);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_EQ(update("{\"after\":1}"), 0);
        json tree = r.config ? configTree() : statusTree();
        EXPECT_EQ(tree, json::parse(R"({"held":1,"after":1})"));
    }
}

long long nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// A writer that comes while another updates many times in a row (each time
// holding the lock 400 ms, 2.4 s in all, past the status store's 1 s
// limit) has its turn after the update in progress: the other, coming back
// at once for its next one, queues behind it.
TEST_F(StoreTest, AWriterThatComesBackAtOnceQueuesBehindTheOneWaiting)
{
    const int updates = 6;
    pid_t busy = fork();
    ASSERT_GE(busy, 0);
    if (busy == 0) {
        setenv("BOX_PAUSE_AT", "status-rename", 1);
        int failures = 0;
        for (int i = 0; i < updates; ++i)
            failures += user_status_update(("{\"busy\":" + std::to_string(i) + "}").c_str()) != 0;
        _exit(failures == 0 ? 0 : 1);
    }
    pid_t queued = -1;
    for (int i = 0; i < updates; ++i) {
        int status = 0;
        ASSERT_EQ(waitpid(busy, &status, WUNTRACED), busy);
        ASSERT_TRUE(WIFSTOPPED(status)) << "update " << i << " did not stop before its rename";
        if (i == 0) {
            queued = fork();
            ASSERT_GE(queued, 0);
            if (queued == 0) {
                long long t0 = nowMs();
                int rc = user_status_update("{\"queued\":1}");
                _exit(rc != 0 ? 1 : nowMs() - t0 < 1000 ? 0 : 2);
            }
        }
        usleep(400 * 1000);
        kill(busy, SIGCONT);
    }
    int status = 0;
    ASSERT_EQ(waitpid(busy, &status, 0), busy);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(waitpid(queued, &status, 0), queued);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the queued writer gave up (1) or waited for more than one update (2): " << WEXITSTATUS(status);
    EXPECT_EQ(statusTree(), json::parse(R"({"busy":5,"queued":1})"));
}

// Writers that take the lock again as soon as they let it go: a writer
// that comes meanwhile is not starved, it gets its turn within the store's
// limit.
TEST_F(StoreTest, AWriterBehindWritersThatTakeTheLockAgainAtOnceIsNotStarved)
{
    struct Row {
        bool config;
        double limit;
    } rows[] = {{false, 1.0}, {true, 5.0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.config ? "configuration store" : "status store");
        auto update = [&r](const std::string &doc) {
            return r.config ? user_config_update(doc.c_str()) : user_status_update(doc.c_str());
        };
        const int writers = 4;
        std::vector<pid_t> pids;
        for (int k = 0; k < writers; ++k) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                long long end = nowMs() + 2500;
                int failures = 0;
                while (nowMs() < end)
                    failures += update("{\"w" + std::to_string(k) + "\":1}") != 0;
                _exit(failures == 0 ? 0 : 1);
            }
            pids.push_back(pid);
        }
        usleep(300 * 1000);
        double longest = 0;
        for (int i = 0; i < 3; ++i) {
            long long t0 = nowMs();
            EXPECT_EQ(update("{\"meanwhile\":" + std::to_string(i) + "}"), 0) << i;
            longest = std::max(longest, (double)(nowMs() - t0) / 1000.0);
            usleep(100 * 1000);
        }
        EXPECT_LT(longest, r.limit);
        for (pid_t pid : pids) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer's update failed";
        }
        EXPECT_EQ((r.config ? configTree() : statusTree())["meanwhile"], 2);
    }
}

// The lock's wait ends at its limit whatever the others do: a holder that
// never lets go, a writer ahead that never finishes, a holder that lets go
// (taken), writers one after another that together take longer.
TEST_F(StoreTest, TheLockWaitEndsAtItsLimitWhateverTheOthersDo)
{
    const int waitMs = 1000;
    const std::string path = root + "/test.lock";
    auto openLock = [&] { return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644); };
    struct Row {
        const char *what;
        int holdMs;   // how long the holder keeps the lock (-1: until the end)
        int queued;   // writers queued behind the holder, ahead of the one measured, each holding 300 ms
        int rc;
        double waited; // seconds, at least
    } rows[] = {
        {"a holder that never lets go", -1, 0, -1, 1.0},
        {"a writer ahead waits behind it", -1, 1, -1, 1.0},
        {"let go within the limit", 400, 0, 0, 0.4},
        {"writers ahead that take longer", 100, 5, -1, 1.0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        int holder = openLock();
        ASSERT_GE(holder, 0);
        ASSERT_EQ(platform::takeInTurn(holder, nowMs() + waitMs), 0);
        std::atomic<bool> done{false};
        std::vector<std::thread> queued;
        std::atomic<int> inLine{0};
        for (int q = 0; q < r.queued; ++q) {
            queued.emplace_back([&] {
                int fd = openLock();
                ++inLine;
                if (platform::takeInTurn(fd, nowMs() + 10000) == 0)
                    usleep(300 * 1000);
                close(fd);
            });
            while (inLine < q + 1) // queued in this order
                usleep(1000);
            usleep(20 * 1000);
        }
        std::thread release([&] {
            if (r.holdMs >= 0) {
                usleep((useconds_t)r.holdMs * 1000);
                close(holder);
            }
        });
        int fd = openLock();
        ASSERT_GE(fd, 0);
        long long t0 = nowMs();
        int rc = platform::takeInTurn(fd, t0 + waitMs);
        int error = rc == 0 ? 0 : errno;
        double waited = (double)(nowMs() - t0) / 1000.0;
        close(fd);
        release.join();
        if (r.holdMs < 0)
            close(holder);
        for (std::thread &t : queued)
            t.join();
        EXPECT_EQ(rc, r.rc);
        EXPECT_EQ(error, r.rc == 0 ? 0 : EWOULDBLOCK);
        EXPECT_GE(waited, r.waited - 0.01);
        EXPECT_LT(waited, r.waited + (r.rc == 0 ? 0.5 : 0.2)) << "the limit does not end the wait";
        unlink(path.c_str());
    }
}

// Names of the files in a folder that start with prefix.
std::vector<std::string> filesStartingWith(const std::string &dir, const std::string &prefix)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

pid_t deadPid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

// A writer killed between creating its temporary tree file and renaming it
// leaves the file behind; the next writer removes those whose writer is
// gone, and nothing else.
TEST_F(StoreTest, NextWriterRemovesTemporaryFilesOfGoneWriters)
{
    for (bool config : {true, false}) {
        SCOPED_TRACE(config ? "configuration store" : "status store");
        auto update = [config](const char *doc) { return config ? user_config_update(doc) : user_status_update(doc); };
        ASSERT_EQ(update("{\"a\":1}"), 0);
        const std::string dir = root + (config ? "/mnt/mtd/platform" : "/tmp/platform");
        const std::string tree = config ? "config.json" : "status.json";
        const std::string dead = std::to_string(deadPid()), live = std::to_string(getppid());
        struct {
            std::string name;
            bool kept;
        } rows[] = {
            {tree + ".tmp." + dead, false},
            {tree + ".tmp." + live, true},  // its writer lives
            {tree + ".tmp." + dead + "x", true},
            {tree + ".tmp.abc", true},
            {tree + ".tmp.-" + dead, true},
            {"other.json.tmp." + dead, true},
            {tree + ".broken", true},
        };
        for (const auto &r : rows)
            std::ofstream(dir + "/" + r.name) << "{\"left\":1}";
        ASSERT_EQ(update("{\"b\":2}"), 0);
        for (const auto &r : rows) {
            struct stat st;
            EXPECT_EQ(stat((dir + "/" + r.name).c_str(), &st) == 0, r.kept) << r.name;
            unlink((dir + "/" + r.name).c_str());
        }
    }

    // Writers really killed at any moment: the next update leaves no
    // temporary file behind.
    std::string big(4000, 'x');
    int left = 0;
    for (int round = 0; round < 20; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0;; ++i)
                user_config_update(("{\"k\":{\"n" + std::to_string(i % 50) + "\":\"" + big + "\"}}").c_str());
        }
        usleep(1000 + (round * 733) % 9000);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        left += (int)filesStartingWith(root + "/mnt/mtd/platform", "config.json.tmp.").size();
    }
    ASSERT_EQ(user_config_update("{\"after\":1}"), 0);
    EXPECT_EQ(filesStartingWith(root + "/mnt/mtd/platform", "config.json.tmp."), std::vector<std::string>{})
        << left << " left by the killed writers";
}

} // namespace
