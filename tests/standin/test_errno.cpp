// Every platform call that fails sets errno, so a perror-style report names
// the reason, never "Success" nor a reason left over from an earlier call.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "platform.h"

namespace {

// Runs a table of platform calls that must fail and checks the errno each one leaves behind. A row
// pairs a lambda, which makes the call and reports whether it failed, with the expected errno. The
// loop walks the rows in order, changes the board root when the scenario changes, and runs each
// lambda twice with a different errno planted beforehand. The scenarios build on one another and
// are not undone, so rows must stay grouped and in enum order. Lambdas that clean up after the
// call must put its errno back, since the loop reads errno as soon as they return.
class PlatformErrnoTest : public BoardRootTest {};

void ignore(void *, const char *) {}

// The loop prepares each state on top of the one before: TREES_ARE_FOLDERS unlinks the
// configuration file that BROKEN_TREES wrote, and a FRESH_ROOT row placed after the others would
// run on a spoilt root.
enum Scenario { FRESH_ROOT, BROKEN_TREES, TREES_ARE_FOLDERS, BAD_ROOT };

struct Row {
    Scenario scenario;
    const char *call;
    // A lambda whose own preparation fails returns false, so the row fails instead of passing on
    // an errno that the preparation left.
    std::function<bool()> fails; // runs the call; true when it reports failure
    // Must differ from 0 and ENOENT, the two values planted before the call; otherwise a call that
    // never touched errno could pass.
    int error;
};

TEST_F(PlatformErrnoTest, EveryFailedCallSetsErrno)
{
    int value = 0;
    char *text = nullptr;
    // One byte over the limit, so it is the smallest payload that has to be refused with EMSGSIZE.
    const std::string oversized(EVENTBUS_MAX_PAYLOAD + 1, 'x');
    // Runs call on a connection whose folder was removed behind its back;
    // true when it reports failure (errno is the call's).
    auto onGoneConnection = [this](int (*call)(eventbus *)) {
        eventbus *bus = eventbus_open();
        if (bus == nullptr)
            return false;
        // The single quote closes before c.*, so the shell keeps the root literal but still
        // expands the pattern to the connection folders.
        std::string cmd = "rm -rf '" + escaped(root) + "/tmp/platform/bus/'c.*";
        if (system(cmd.c_str()) != 0)
            return false;
        // Opening the bus and running the shell may have changed errno, so a stale value is
        // planted again right before the call under test. Both passes of these rows therefore
        // start from ENOENT.
        errno = ENOENT;
        int rc = call(bus);
        // Saved before the close, which may make system calls of its own, and restored after it.
        int error = errno;
        eventbus_close(bus);
        errno = error;
        return rc != 0;
    };
    const Row rows[] = {
        {FRESH_ROOT, "status query that is not JSON", [] { return user_status_query_to_json_token("not json") == nullptr; }, EINVAL},
        {FRESH_ROOT, "configuration query that is an array", [] { return user_config_query_to_json_token("[1]") == nullptr; }, EINVAL},
        {FRESH_ROOT, "status query of nothing", [] { return user_status_query_to_json_token(nullptr) == nullptr; }, EINVAL},
        {FRESH_ROOT, "status update that is a number", [] { return user_status_update("42") != 0; }, EINVAL},
        {FRESH_ROOT, "configuration update cut short", [] { return user_config_update("{\"a\":") != 0; }, EINVAL},
        {FRESH_ROOT, "configuration update of nothing", [] { return user_config_update(nullptr) != 0; }, EINVAL},
        {FRESH_ROOT, "boolean query that names no leaf", [&] { return user_status_query_boolean("{\"a\":{}}", &value) != 0; }, EINVAL},
        {FRESH_ROOT, "boolean query that is not JSON", [&] { return user_status_query_boolean("{", &value) != 0; }, EINVAL},
        {FRESH_ROOT, "boolean query without a place for the value", [] { return user_status_query_boolean("{\"a\":true}", nullptr) != 0; }, EINVAL},
        {FRESH_ROOT, "subscribe without a connection", [] { return eventbus_subscribe(nullptr, "t", ignore, nullptr) != 0; }, EINVAL},
        {FRESH_ROOT, "subscribe to a topic with a newline",
         [] {
             eventbus *bus = eventbus_open();
             int rc = eventbus_subscribe(bus, "a\nb", ignore, nullptr);
             int error = errno;
             eventbus_close(bus);
             errno = error;
             // The null check matters because subscribing without a connection also fails with
             // EINVAL: a failed open would otherwise pass for a refused topic.
             return bus != nullptr && rc != 0;
         },
         EINVAL},
        {FRESH_ROOT, "descriptor of no connection", [] { return eventbus_fileno(nullptr) < 0; }, EINVAL},
        {FRESH_ROOT, "dispatch of no connection", [] { return eventbus_on_data_available(nullptr) != 0; }, EINVAL},
        {FRESH_ROOT, "dispatch of a connection whose folder is gone",
         [&] { return onGoneConnection([](eventbus *bus) { return eventbus_on_data_available(bus); }); }, ENOTCONN},
        {FRESH_ROOT, "subscribe on a connection whose folder is gone",
         [&] { return onGoneConnection([](eventbus *bus) { return eventbus_subscribe(bus, "t", ignore, nullptr); }); },
         ENOTCONN},
        {FRESH_ROOT, "log at level 10", [] { return __printLog(10, "x") != 0; }, EINVAL},
        {FRESH_ROOT, "log at level -1", [] { return __printLog(-1, "x") != 0; }, EINVAL},
        {FRESH_ROOT, "publish to an empty topic", [] { return eventbus_publish("", "x") != 0; }, EINVAL},
        {FRESH_ROOT, "publish of nothing", [] { return eventbus_publish("t", nullptr) != 0; }, EINVAL},
        {FRESH_ROOT, "publish of an oversized payload", [&] { return eventbus_publish("t", oversized.c_str()) != 0; }, EMSGSIZE},
        {FRESH_ROOT, "factory record outside its folder", [&] { return factory_read_data("../x", &text) < 0; }, EINVAL},
        {FRESH_ROOT, "factory read without a place for the text", [] { return factory_read_data("ProductID", nullptr) < 0; }, EINVAL},
        {FRESH_ROOT, "factory write of a bad name", [] { return factory_write_data("a/b", "x") != 0; }, EINVAL},
        {FRESH_ROOT, "factory write of nothing", [] { return factory_write_data("ProductID", nullptr) != 0; }, EINVAL},
        {FRESH_ROOT, "factory removal of an empty name", [] { return factory_remove_data("") != 0; }, EINVAL},
        {FRESH_ROOT, "token set at an empty path",
         [] {
             json_token *t = user_status_query_to_json_token("{}");
             if (t == nullptr)
                 return false;
             // The query that made the token succeeded but may still have changed errno, so the
             // stale value is planted anew.
             errno = ENOENT;
             int rc = json_token_object_walk_set_string(t, "", "x");
             int error = errno;
             json_token_ref_put(t);
             errno = error;
             return rc != 0;
         },
         EINVAL},
        {FRESH_ROOT, "text of no token", [] { return json_token_to_string(nullptr) == nullptr; }, EINVAL},

        {BROKEN_TREES, "configuration query of a broken tree", [] { return user_config_query_to_json_token("{}") == nullptr; }, EIO},
        {BROKEN_TREES, "configuration update of a broken tree", [] { return user_config_update("{\"a\":1}") != 0; }, EIO},
        {BROKEN_TREES, "status query of a broken tree", [] { return user_status_query_to_json_token("{\"a\":{}}") == nullptr; }, EIO},
        {BROKEN_TREES, "boolean query of a broken tree", [&] { return user_status_query_boolean("{\"a\":true}", &value) != 0; }, EIO},

        {TREES_ARE_FOLDERS, "configuration query of a tree that is a folder", [] { return user_config_query_to_json_token("{}") == nullptr; }, EISDIR},
        {TREES_ARE_FOLDERS, "configuration update of a tree that is a folder", [] { return user_config_update("{\"a\":1}") != 0; }, EISDIR},
        {TREES_ARE_FOLDERS, "factory record that is a folder", [&] { return factory_read_data("ProductID", &text) < 0; }, EISDIR},

        {BAD_ROOT, "configuration update", [] { return user_config_update("{\"a\":1}") != 0; }, EINVAL},
        {BAD_ROOT, "configuration query", [] { return user_config_query_to_json_token("{}") == nullptr; }, EINVAL},
        {BAD_ROOT, "status update", [] { return user_status_update("{\"a\":1}") != 0; }, EINVAL},
        {BAD_ROOT, "status query", [] { return user_status_query_to_json_token("{\"a\":{}}") == nullptr; }, EINVAL},
        {BAD_ROOT, "boolean query", [&] { return user_status_query_boolean("{\"a\":true}", &value) != 0; }, EINVAL},
        {BAD_ROOT, "bus open", [] { return eventbus_open() == nullptr; }, EINVAL},
        {BAD_ROOT, "publish", [] { return eventbus_publish("t", "x") != 0; }, EINVAL},
        {BAD_ROOT, "factory read", [&] { return factory_read_data("ProductID", &text) < 0; }, EINVAL},
        {BAD_ROOT, "factory write", [] { return factory_write_data("ProductID", "x") != 0; }, EINVAL},
        {BAD_ROOT, "factory removal", [] { return factory_remove_data("ProductID") != 0; }, EINVAL},
    };

    // Matches no enum value, so the first row counts as a change of scenario; FRESH_ROOT has no
    // branch below because it needs no preparation.
    int scenario = -1;
    for (const Row &r : rows) {
        if (r.scenario != scenario) {
            scenario = r.scenario;
            if (scenario == BROKEN_TREES) {
                // Valid updates come first so that both files and their folders exist; the streams
                // then overwrite them with text that does not parse. Both passes of every row here
                // meet the same broken files, so a failing update must leave them as they are.
                ASSERT_EQ(user_config_update("{\"a\":1}"), 0);
                ASSERT_EQ(user_status_update("{\"a\":1}"), 0);
                std::ofstream(root + "/mnt/mtd/platform/config.json") << "{\"a\":";
                std::ofstream(root + "/tmp/platform/status.json") << "garbage";
            } else if (scenario == TREES_ARE_FOLDERS) {
                ASSERT_EQ(unlink((root + "/mnt/mtd/platform/config.json").c_str()), 0);
                ASSERT_EQ(mkdir((root + "/mnt/mtd/platform/config.json").c_str(), 0755), 0);
                // Writing another record makes sure the factory folder exists, as mkdir creates
                // only the last part of a path.
                ASSERT_EQ(factory_write_data("Other", "x"), 0);
                ASSERT_EQ(mkdir((root + "/mnt/mtd/platform/factory/ProductID").c_str(), 0755), 0);
            } else if (scenario == BAD_ROOT) {
                // A relative path is refused as a root, so each call in this group must give
                // EINVAL. The reload makes the platform take up the changed variable.
                setenv("BOX_ROOT", "relative/root", 1);
                board_root_reload();
            }
        }
        // A reason left over from an earlier call, and no reason at all:
        // neither may show through.
        for (int stale : {ENOENT, 0}) {
            SCOPED_TRACE(std::string(r.call) + (stale == 0 ? ", errno 0 before" : ", errno ENOENT before"));
            // Cleared on each pass so that the free below never gets a pointer already freed;
            // freeing null does nothing.
            text = nullptr;
            // Capturing works through files and can change errno, so it starts before the stale
            // value is planted and ends only after the result is saved.
            testing::internal::CaptureStderr();
            errno = stale;
            bool failed = r.fails();
            int error = errno;
            testing::internal::GetCapturedStderr();
            // EXPECT rather than ASSERT, so one wrong call does not hide the rows after it. For
            // "log at level 10", for instance, both passes must report failure and leave EINVAL,
            // whether errno was ENOENT or 0 before.
            EXPECT_TRUE(failed);
            EXPECT_EQ(error, r.error) << "errno " << strerror(error) << ", expected " << strerror(r.error);
            free(text);
        }
    }
}

} // namespace
