/*
 * Checks three parts of the platform library by table: walking JSON tokens by dotted path, the
 * factory records, and the choice of log levels from a text. The token and factory tests use the
 * board root fixture; the token tests fill the configuration store or parse a text, then read
 * values back with fallbacks no row holds as a real value. Tokens are reference counted, so each
 * one obtained is put back. The log levels are state shared by the whole process, so that test
 * sets them afresh for each row and restores the default at the end.
 */
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "boardroot.h"
#include "fixture.h"
#include "logger.h"
#include "platform.h"

namespace {

class TokenTest : public BoardRootTest {};

TEST_F(TokenTest, WalksWithFallbacks)
{
    ASSERT_EQ(user_config_update(R"({"network":{"eth0":{"bootProto":"DHCP","up":true,"mtu":1500}}})"), 0);
    json_token *t = user_config_query_to_json_token("{\"network\":{}}");
    ASSERT_NE(t, nullptr);
    struct {
        const char *path;
        // 7 is the fallback passed to the walk; as a boolean gives 0 or 1, a 7 can only mean that
        // no boolean was found.
        int boolean;
        const char *string;
    } cases[] = {
        {"network.eth0.bootProto", 7, "DHCP"},
        {"network.eth0.up", 1, "fb"},
        {"network.eth0.mtu", 7, "fb"},        // a number is neither
        {"network.eth0.missing", 7, "fb"},
        {"network.eth0.bootProto.deeper", 7, "fb"},
        {"nope", 7, "fb"},
        {"", 7, "fb"},
        {"network..eth0", 7, "fb"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(json_token_object_walk_get_boolean(t, c.path, 7), c.boolean);
        EXPECT_STREQ(json_token_object_walk_get_string(t, c.path, "fb"), c.string);
    }

    // A string handed out stays valid after the token changes.
    const char *before = json_token_object_walk_get_string(t, "network.eth0.bootProto", "");
    EXPECT_EQ(json_token_object_walk_set_string(t, "network.eth0.bootProto", "STATIC"), 0);
    EXPECT_STREQ(before, "DHCP");
    // Neither eth1 nor its leaf exists yet: setting a string creates the missing branch on the
    // way.
    EXPECT_EQ(json_token_object_walk_set_string(t, "network.eth1.new", "x"), 0);
    // The text is compared exactly, with keys in alphabetical order: mtu comes before up, though
    // the update named up first.
    EXPECT_STREQ(json_token_to_string(t),
                 R"({"network":{"eth0":{"bootProto":"STATIC","mtu":1500,"up":true},"eth1":{"new":"x"}}})");

    // The edited branch goes back into the store whole.
    ASSERT_EQ(user_config_update(json_token_to_string(t)), 0);
    // The second reference must keep the token alive after the first is put back, so the walk
    // below still reads it.
    json_token *again = json_token_ref_get(t);
    json_token_ref_put(t);
    EXPECT_STREQ(json_token_object_walk_get_string(again, "network.eth0.bootProto", ""), "STATIC");
    json_token_ref_put(again);

    // A fresh query shows that the edit reached the store, not just the token in memory.
    t = user_config_query_to_json_token("{\"network\":{}}");
    EXPECT_STREQ(json_token_object_walk_get_string(t, "network.eth0.bootProto", ""), "STATIC");
    json_token_ref_put(t);
}

// A text of the caller's own read through the walks: integers, array
// elements by index, and texts that are no JSON object.
TEST_F(TokenTest, ParsedTextWithIntegersAndArrays)
{
    // max is 2^63-1, the largest signed 64-bit value, and over is one more. huge is 2^64-2, which
    // would wrap to -2 if cast, so it can be told from the fallback -1.
    json_token *t = json_token_parse(R"({"size":3000231,"neg":-4,"f":1.5,"list":[{"a":"x"},"y",true],"big":123456789012,"max":9223372036854775807,"over":9223372036854775808,"huge":18446744073709551614})");
    ASSERT_NE(t, nullptr);
    struct {
        const char *path;
        long long integer;
        const char *string;
        int boolean;
    } cases[] = {
        {"size", 3000231, "fb", 7},      {"neg", -4, "fb", 7},          {"big", 123456789012LL, "fb", 7},
        {"f", -1, "fb", 7},              {"list.0.a", -1, "x", 7},      {"list.1", -1, "y", 7},
        {"list.2", -1, "fb", 1},         {"list.3", -1, "fb", 7},       {"list.01", -1, "y", 7},
        {"list.-1", -1, "fb", 7},        {"list.99999999999", -1, "fb", 7}, {"size.0", -1, "fb", 7},
        {"list.a", -1, "fb", 7},         {"max", 9223372036854775807LL, "fb", 7},
        // Integers beyond the result's range are none it can give.
        {"over", -1, "fb", 7},           {"huge", -1, "fb", 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(json_token_object_walk_get_integer(t, c.path, -1), c.integer);
        EXPECT_STREQ(json_token_object_walk_get_string(t, c.path, "fb"), c.string);
        EXPECT_EQ(json_token_object_walk_get_boolean(t, c.path, 7), c.boolean);
    }
    json_token_ref_put(t);
    // The array, the string and the number are valid JSON, but a token's top level must be an
    // object; text after the object is refused too.
    for (const char *bad : {"", "{", "[1,2]", "\"text\"", "{\"a\":1} trailing", "12"})
        EXPECT_EQ(json_token_parse(bad), nullptr) << bad;
    EXPECT_EQ(json_token_parse(nullptr), nullptr);
    EXPECT_EQ(json_token_object_walk_get_integer(nullptr, "a", 5), 5);
}

class FactoryTest : public BoardRootTest {};

TEST_F(FactoryTest, RecordsPresentAbsentAndRefusedNames)
{
    ASSERT_EQ(factory_write_data("ProductID", "KVD-4x4"), 0);
    char *text = nullptr;
    EXPECT_GT(factory_read_data("ProductID", &text), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "KVD-4x4");
    // The text read is handed over to the caller, who releases it with free.
    free(text);

    text = nullptr;
    EXPECT_LE(factory_read_data("BootVer", &text), 0);
    EXPECT_EQ(text, nullptr);

    // ProductID is still stored here, so a refusal comes from the name and not from an empty
    // store.
    for (const char *bad : {"", ".", "..", "a/b", "../ProductID", "/etc/passwd"}) {
        SCOPED_TRACE(bad);
        text = nullptr;
        EXPECT_LE(factory_read_data(bad, &text), 0);
        EXPECT_EQ(text, nullptr);
        EXPECT_NE(factory_write_data(bad, "x"), 0);
    }

    ASSERT_EQ(factory_remove_data("ProductID"), 0);
    text = nullptr;
    EXPECT_LE(factory_read_data("ProductID", &text), 0);
    EXPECT_EQ(text, nullptr);
}

TEST(LoggerTest, LevelsFromTheEnvironmentText)
{
    struct {
        const char *text;
        // Position i stands for level i: "4,5,8" gives "0000110010", with ones at positions 4, 5
        // and 8.
        const char *enabled; // one char per level
        int result;
    } cases[] = {
        {nullptr, "0000110000", 0},
        {"4,5,8", "0000110010", 0},
        {"all", "1111111111", 0},
        {"9", "0000000001", 0},
        {" 4 , 7", "0000100100", 0},
        {"0,0,9", "1000000001", 0},
        // set but empty or unparsable: the default stays
        {"", "0000110000", -1},
        {" ", "0000110000", -1},
        {"x,3,12,-1,7", "0000110000", -1},
        {"4;5", "0000110000", -1},
        {"4,", "0000110000", -1},
        {",4", "0000110000", -1},
        {"4,,5", "0000110000", -1},
        {"10", "0000110000", -1},
        {"ALL", "0000110000", -1},
        {"none", "0000110000", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? std::string("\"") + c.text + "\"" : "(unset)");
        // Every level is switched on first, so a refused text must bring the default back, not
        // merely leave the levels as they were. It runs before the capture, which then holds only
        // the output of the call under test.
        platform::loadLogLevels("all");
        testing::internal::CaptureStderr();
        EXPECT_EQ(platform::loadLogLevels(c.text), c.result);
        std::string said = testing::internal::GetCapturedStderr();
        // An ignored text is said once, on one line; a good one silently.
        if (c.result == 0) {
            EXPECT_EQ(said, "");
        } else {
            // c.text is not null here, as the unset row expects 0. One bad entry voids the whole
            // list: in "x,3,12,-1,7" levels 3 and 7 stay off.
            EXPECT_EQ(said, std::string("BOX_LOG_LEVELS=\"") + c.text +
                                "\" ignored: not \"all\" nor a comma list of levels 0-9; levels 4,5 are logged\n");
        }
        std::string got;
        for (int i = 0; i < LOG_LEVEL_COUNT; ++i)
            got += __logLevels[i].enable ? '1' : '0';
        EXPECT_EQ(got, c.enabled);
    }
    // Puts levels 4 and 5 back for tests that run later in this process.
    platform::loadLogLevels(nullptr);
}

} // namespace
