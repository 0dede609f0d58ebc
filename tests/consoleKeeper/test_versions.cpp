// Version publication: the normalisation, and what initMasterProcess and
// initProcess write into a real status store on a simulated board.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "board.h"
#include "platform.h"
#include "storetree.h"
#include "versions.h"

using nlohmann::json;

namespace {

using sim::statusTree;

// The value at a dotted path, or null when absent.
json at(const json &tree, const std::string &path)
{
    // Points into the caller's tree, so no subtree is copied until the value found is returned.
    const json *node = &tree;
    size_t start = 0;
    while (true) {
        size_t dot = path.find('.', start);
        // The last name has no dot after it, so it takes the rest of the path: "a.bc" gives "a"
        // with start 0 and then "bc" with start 2.
        std::string name = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // Both tests have to come before the lookup below: indexing a const json object with a
        // missing key is undefined in nlohmann::json, and indexing a string or number by name
        // throws. A missing step and a stored null look the same to the caller.
        if (!node->is_object() || !node->contains(name))
            return json();
        node = &(*node)[name];
        if (dot == std::string::npos)
            return *node;
        start = dot + 1;
    }
}

// Builds a path for at(): module 2 with leaf "version" gives
// "device.deviceVersion.others.mcu2.version". Modules count from 1 here, and a dot inside leaf
// would be taken as one more level.
std::string mcuKey(int module, const char *leaf)
{
    return "device.deviceVersion.others.mcu" + std::to_string(module) + "." + leaf;
}

// One board for the whole suite (a board's set-up and tear-down are slow);
// every test starts from an empty status store and no factory records.
class VersionStore : public ::testing::Test {
protected:
    // The fixture object is built anew for each test, so the board is held in a static member to
    // outlive the single tests. TearDownTestSuite deletes it.
    static void SetUpTestSuite() { board = new sim::Board(); }
    static void TearDownTestSuite()
    {
        delete board;
        board = nullptr;
    }
    void SetUp() override
    {
        board->useInThisProcess();
        freshStore();
        factory_remove_data("AppImgVer");
        factory_remove_data("BootVer");
    }
    // The result of unlink is ignored because the file may not exist yet, and then the store is
    // already as empty as wanted.
    void freshStore() { unlink(board->path("/tmp/platform/status.json").c_str()); }
    // raw must not be null, since a json string cannot be made from a null pointer; callers skip
    // the rows whose key is to be absent. A failed ASSERT in here leaves this helper alone: the
    // test is marked as failed but runs on.
    void setRaw(int module, const char *raw)
    {
        json doc;
        // Each [] on a json value that is still null turns it into an object, so the whole nesting
        // comes into being in this one assignment.
        doc["device"]["deviceVersion"]["others"]["mcu" + std::to_string(module)]["version"] = raw;
        ASSERT_EQ(user_status_update(doc.dump().c_str()), 0);
    }
    static sim::Board *board;
};

sim::Board *VersionStore::board = nullptr;

} // namespace

TEST(ParsingVersion, SplitsAtDotsAndCountsPieces)
{
    // The three last numbers are the values expected after the call, where 7 means that the output
    // was left as the caller had set it.
    struct Row {
        const char *raw;
        int result, major, minor, patch;
    } rows[] = {
        {"1.2.15", 0, 1, 2, 15},
        {"3.1", 0, 3, 1, 0},       // two pieces: patch set to 0
        {"5", 0, 5, 7, 7},         // one piece: the others keep their value
        {"", 0, 7, 7, 7},          // no piece at all
        {"...", 0, 7, 7, 7},
        {"1..2.10", 0, 1, 2, 10},  // a run of dots is one separator
        {".3.4.", 0, 3, 4, 0},     // dots at the ends give no piece
        {"1.2.3.4", 1, 0, 0, 0},   // more than three pieces
        {"1.2.10abc", 0, 1, 2, 10}, // leading digits only
        {"x.2.3", 0, 0, 2, 3},
        {"99999999999.1.1", 0, 2147483647, 1, 1}, // held to 32 bits
        {nullptr, -1, 7, 7, 7},
    };
    for (const Row &r : rows) {
        // No row has 7 in its text, so a 7 afterwards proves that the call did not write that
        // output. This tells "3.1", which sets patch to 0, from "5", which leaves minor and patch
        // alone.
        int major = 7, minor = 7, patch = 7;
        SCOPED_TRACE(r.raw ? r.raw : "(none)");
        EXPECT_EQ(parsingVersion(r.raw, &major, &minor, &patch), r.result);
        EXPECT_EQ(major, r.major);
        EXPECT_EQ(minor, r.minor);
        EXPECT_EQ(patch, r.patch);
    }
}

TEST(GenerateVersion, NormalisesOrRejectsWithItsMessage)
{
    // In the accepted rows with major 1, minor comes out 2 lower and patch 10 lower, so 1.3.25
    // gives 1.1.15; the rejected ones have a minor below 2 or a patch below 10. With major 2 the
    // numbers stay, and a patch of one digit is padded to two. A major of 0 or less is rejected
    // with a message of its own.
    struct Row {
        int major, minor, patch;
        int result;
        const char *text;    // the output; "keep" when it must stay untouched
        const char *message; // printed on standard output
    } rows[] = {
        {1, 2, 10, 0, "1.0.00", "[generateVersion] [125] result=1.0.00\n"},
        {1, 3, 25, 0, "1.1.15", "[generateVersion] [125] result=1.1.15\n"},
        {1, 2, 9, -1, "keep", "[generateVersion] [61] Has a wrong kvd fw version\n"},
        {1, 1, 12, -1, "keep", "[generateVersion] [61] Has a wrong kvd fw version\n"},
        {1, 0, 5, -1, "keep", "[generateVersion] [61] Has a wrong kvd fw version\n"},
        {0, 9, 9, -1, "keep", "[generateVersion] [79] Has a wrong kvd fw version\n"},
        {-3, 2, 10, -1, "keep", "[generateVersion] [79] Has a wrong kvd fw version\n"},
        {2, 2, 10, 0, "2.2.10", "[generateVersion] [125] result=2.2.10\n"},
        {2, 0, 5, 0, "2.0.05", "[generateVersion] [125] result=2.0.05\n"},
        {2, 0, 123, 0, "2.0.123", "[generateVersion] [125] result=2.0.123\n"},
        {1, 2, 19, 0, "1.0.09", "[generateVersion] [125] result=1.0.09\n"},
        // a longer result is cut to the 15 characters of a version text
        {2, 123456789, 123456, 0, "2.123456789.123", "[generateVersion] [125] result=2.123456789.123\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.major) + "." + std::to_string(r.minor) + "." + std::to_string(r.patch));
        // The preset text shows whether a rejected call left the caller's buffer alone.
        char out[VERSION_TEXT_SIZE] = "keep";
        testing::internal::CaptureStdout();
        int result = generateVersion(out, r.major, r.minor, r.patch);
        // Taken before the checks, because gtest reports failures on standard output too and they
        // would end up in the captured text.
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, r.result);
        EXPECT_STREQ(out, r.text);
        // The whole output is compared, so a second message or a missing line end fails as well.
        EXPECT_EQ(printed, r.message);
    }
}

TEST(JsonDocuments, OutsideTextsStayOneStringValue)
{
    // Among the texts is one that closes its string and opens a "system" object. Pasted in without
    // escaping, it would add a key to the document instead of staying a value.
    const char *texts[] = {"V1.2", "a\"b", "back\\slash\\", "\"}},\"system\":{\"x\":{\"y\":\"",
                           "line\r\nnext\ttab\x01", "caf\xc3\xa9", ""};
    struct Key {
        const char *tmpl;
        int module; // 0: a controller key
        const char *path;
    } keys[] = {
        {APP_MAIN_TEMPLATE, 0, "/device/deviceVersion/appMain"},
        {BOOT_MAIN_TEMPLATE, 0, "/device/deviceVersion/bootMain"},
        {MCU_CPU_ID_TEMPLATE, 1, "/device/deviceVersion/others/mcu1/cpuID"},
        {MCU_BOOT_VERSION_TEMPLATE, 2, "/device/deviceVersion/others/mcu2/bootVersion"},
        {MCU_VERSION_TEMPLATE, 4, "/device/deviceVersion/others/mcu4/version"},
    };
    for (const Key &k : keys) {
        for (const char *text : texts) {
            SCOPED_TRACE(std::string(k.path) + " = " + text);
            char doc[DOCUMENT_SIZE];
            ASSERT_EQ(fillStringDocument(doc, sizeof(doc), k.tmpl, k.module, text), 0);
            // Assigning through a JSON pointer to an empty value creates the objects on the way.
            // The expected document thus holds this one key, and comparing whole documents catches
            // any key added beside it.
            json expected;
            expected[json::json_pointer(k.path)] = text;
            EXPECT_EQ(json::parse(doc), expected);
        }
    }
    char doc[DOCUMENT_SIZE];
    ASSERT_EQ(fillStringDocument(doc, sizeof(doc), MCU_VERSION_TEMPLATE, 3, "1.0.00"), 0);
    // Here the text itself is compared, not its parsed meaning, so spacing and key order count
    // too.
    EXPECT_STREQ(doc, "{\"device\":{\"deviceVersion\":{\"others\":{\"mcu3\":{\"version\":\"1.0.00\"}}}}}");
}

TEST(JsonDocuments, ADocumentThatWouldNotFitIsRefusedNotCut)
{
    // The longest text that fits: the template without "%s" plus the text
    // must stay within 255 characters; escaping counts.
    size_t room = DOCUMENT_SIZE - 1 - (strlen(APP_MAIN_TEMPLATE) - 2);
    char doc[DOCUMENT_SIZE];
    // With exactly room characters the document is 255 long and the terminating zero takes the
    // last byte of the buffer.
    EXPECT_EQ(fillStringDocument(doc, sizeof(doc), APP_MAIN_TEMPLATE, 0, std::string(room, 'v').c_str()), 0);
    EXPECT_EQ(strlen(doc), (size_t)DOCUMENT_SIZE - 1);
    EXPECT_EQ(fillStringDocument(doc, sizeof(doc), APP_MAIN_TEMPLATE, 0, std::string(room + 1, 'v').c_str()), -1);
    // The buffer still held the full document of the call before, so the refusal must have emptied
    // it.
    EXPECT_STREQ(doc, "");
    // Each quote takes two characters once escaped, so room / 2 + 1 of them need at least room +
    // 1. With a room of 5 that is 3 quotes, which are 6 characters.
    std::string quotes(room / 2 + 1, '"'); // fits raw, not once escaped
    EXPECT_EQ(fillStringDocument(doc, sizeof(doc), APP_MAIN_TEMPLATE, 0, quotes.c_str()), -1);
    EXPECT_EQ(fillStringDocument(doc, sizeof(doc), APP_MAIN_TEMPLATE, 0, std::string(1000, 'v').c_str()), -1);
    // A module template: its number takes room too.
    size_t moduleRoom = DOCUMENT_SIZE - 1 - (strlen(MCU_VERSION_TEMPLATE) - 4) - 1;
    // moduleRoom leaves out the 4 characters of the two placeholders and then allows 1 for the
    // digit of module 2. A module number of two digits would leave one character less for the
    // text.
    EXPECT_EQ(fillStringDocument(doc, sizeof(doc), MCU_VERSION_TEMPLATE, 2, std::string(moduleRoom, 'v').c_str()), 0);
    EXPECT_EQ(strlen(doc), (size_t)DOCUMENT_SIZE - 1);
    EXPECT_EQ(fillStringDocument(doc, sizeof(doc), MCU_VERSION_TEMPLATE, 2, std::string(moduleRoom + 1, 'v').c_str()), -1);
    EXPECT_STREQ(doc, "");
}

TEST_F(VersionStore, InitVersionNormalisesEachModuleOnItsOwn)
{
    // Good and bad versions are mixed within a group, so a module that fails must not disturb its
    // neighbours. An absent key and a version that generateVersion rejects both end as "0.0.00",
    // while one with more than three pieces leaves an empty text. "5" becomes "5.0.00", so pieces
    // that are not given count as 0.
    struct Group {
        const char *raw[4]; // nullptr: key absent
        const char *expected[4];
    } groups[] = {
        {{"1.2.10", "1.3.25", "1.2.9", "1.1.12"}, {"1.0.00", "1.1.15", "0.0.00", "0.0.00"}},
        {{"2.0.5", "3.1", "5", "0.9.9"}, {"2.0.05", "3.1.00", "5.0.00", "0.0.00"}},
        {{"", nullptr, "1.2.3.4", "1.0.05"}, {"0.0.00", "0.0.00", "", "0.0.00"}},
        {{"2.2.10", "2.0.123", "1..2.10", "1.2.15"}, {"2.2.10", "2.0.123", "1.0.00", "1.0.05"}},
        {{nullptr, nullptr, nullptr, nullptr}, {"0.0.00", "0.0.00", "0.0.00", "0.0.00"}},
    };
    for (const Group &g : groups) {
        SCOPED_TRACE(std::string(g.raw[0] ? g.raw[0] : "(absent)") + " ...");
        // Without this an absent key would still hold the version that the group before stored for
        // that module.
        freshStore();
        for (int m = 0; m < 4; ++m) {
            if (g.raw[m] != nullptr)
                setRaw(m + 1, g.raw[m]);
        }
        // The buffers start zeroed, so a text that initVersion does not write reads as empty in
        // the checks below.
        char fw[4][VERSION_TEXT_SIZE] = {}, boot[4][VERSION_TEXT_SIZE] = {};
        testing::internal::CaptureStdout();
        initVersion(fw[0], fw[1], fw[2], fw[3], boot[0], boot[1], boot[2], boot[3]);
        testing::internal::GetCapturedStdout();
        for (int m = 0; m < 4; ++m) {
            EXPECT_STREQ(fw[m], g.expected[m]) << "module " << m + 1;
            EXPECT_STREQ(boot[m], "1.0.00") << "module " << m + 1;
        }
    }
}

// The program's start-up with both factory records absent: the controller
// keys are left alone and the module keys are written all the same, also
// when the status tree cannot be read.
TEST_F(VersionStore, StartUpPublishesEveryModuleKey)
{
    // The expected version texts are those published in the store, and they match the ones in
    // fwLine: a module without a usable version still gets its key, with an empty string.
    struct Scenario {
        const char *name;
        const char *raw[4]; // nullptr: key absent
        bool brokenTree;
        const char *fwLine, *bootLine, *error;
        const char *version[4], *bootVersion;
    } scenarios[] = {
        {"readable tree", {"1.3.25", "1.2.3.4", "0.9.9", "2.0.5"}, false,
         "[initProcess] [400] FW kvd1=1.1.15, kvd2=, kvd3=0.0.00, kvd4=2.0.05\n",
         "[initProcess] [401] Boot kvd1=1.0.00, kvd2=1.0.00, kvd3=1.0.00, kvd4=1.0.00\n", "",
         {"1.1.15", "", "0.0.00", "2.0.05"}, "1.0.00"},
        {"unreadable tree", {nullptr, nullptr, nullptr, nullptr}, true,
         "[initProcess] [400] FW kvd1=, kvd2=, kvd3=, kvd4=\n",
         "[initProcess] [401] Boot kvd1=, kvd2=, kvd3=, kvd4=\n",
         "initVersion:get_file_data_to_json: ", {"", "", "", ""}, ""},
    };
    for (const Scenario &sc : scenarios) {
        SCOPED_TRACE(sc.name);
        freshStore();
        for (int m = 0; m < 4; ++m) {
            if (sc.raw[m] != nullptr)
                setRaw(m + 1, sc.raw[m]);
        }
        if (sc.brokenTree) {
            // Replaces the whole file with text that does not parse. The checks below read keys
            // from the same store, so start-up has to leave a readable tree behind.
            ASSERT_TRUE(sim::writeFile(board->path("/tmp/platform/status.json"), "{not json"));
        }
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Both parts of the start-up run under one capture: the first deals with the controller
        // keys, the second with the module keys.
        initMasterProcess();
        initProcess();
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        // Searched for rather than compared, since other lines, such as those of generateVersion,
        // go to standard output as well.
        EXPECT_NE(out.find(sc.fwLine), std::string::npos) << out;
        EXPECT_NE(out.find(sc.bootLine), std::string::npos) << out;
        EXPECT_NE(err.find(sc.error), std::string::npos) << err;

        json tree = statusTree();
        // SetUp removed both factory records, so null is right here in both scenarios: the key was
        // not written at all, not even as an empty string.
        EXPECT_EQ(at(tree, "device.deviceVersion.appMain"), json());
        EXPECT_EQ(at(tree, "device.deviceVersion.bootMain"), json());
        for (int m = 1; m <= 4; ++m) {
            SCOPED_TRACE(m);
            EXPECT_EQ(at(tree, mcuKey(m, "cpuID")), "1830");
            EXPECT_EQ(at(tree, mcuKey(m, "bootVersion")), sc.bootVersion);
            // at() gives null for a missing key, and null does not equal an empty string, so this
            // also proves that the key of a failed module was written.
            EXPECT_EQ(at(tree, mcuKey(m, "version")), sc.version[m - 1]);
        }
    }
}

TEST_F(VersionStore, ControllerVersionsComeFromTheFactoryRecords)
{
    size_t room = DOCUMENT_SIZE - 1 - (strlen(APP_MAIN_TEMPLATE) - 2);
    // Digits need no escaping, so one character more is exactly what makes the text too long. The
    // rows keep pointers into these two strings, which therefore have to live as long as the rows.
    const std::string longest(room, '9'), tooLong(room + 1, '9');
    struct Row {
        const char *name;
        const char *app;  // nullptr: record absent
        const char *boot;
        // A default json is null, which is also what at() returns for an absent key, so both cases
        // are checked by the same comparison.
        json appMain, bootMain; // null: not written
        const char *printed;
    } rows[] = {
        {"both absent", nullptr, nullptr, json(), json(), ""},
        {"both present", "V2.3.4", "B1.1", "V2.3.4", "B1.1", "[initMasterProcess] [374] \r\n"},
        {"boot only", nullptr, "B1.1", json(), "B1.1", "[initMasterProcess] [374] \r\n"},
        {"quotes and backslashes", "2.0\",\"bootMain\":\"x", "a\\\"b", "2.0\",\"bootMain\":\"x",
         "a\\\"b", "[initMasterProcess] [374] \r\n"},
        {"longest that fits", longest.c_str(), nullptr, longest, json(), ""},
        {"too long", tooLong.c_str(), nullptr, json(), json(),
         "[initMasterProcess] [370] AppImgVer does not fit its document, not written\r\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        freshStore();
        // SetUp runs once for the test, not for each row. Without these two calls the "boot only"
        // row would still find the AppImgVer of the row before.
        factory_remove_data("AppImgVer");
        factory_remove_data("BootVer");
        if (r.app != nullptr) {
            ASSERT_EQ(factory_write_data("AppImgVer", r.app), 0);
        }
        if (r.boot != nullptr) {
            ASSERT_EQ(factory_write_data("BootVer", r.boot), 0);
        }
        testing::internal::CaptureStdout();
        initMasterProcess();
        // In these rows the [374] line appears just where a boot record is present, and an
        // application record that fits prints nothing.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed);
        json tree = statusTree();
        EXPECT_EQ(at(tree, "device.deviceVersion.appMain"), r.appMain);
        EXPECT_EQ(at(tree, "device.deviceVersion.bootMain"), r.bootMain);
        // The module keys belong to initProcess, which is not called here.
        EXPECT_EQ(at(tree, "device.deviceVersion.others"), json()) << "nothing else is written";
    }
}
