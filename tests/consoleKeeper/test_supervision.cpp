// Console supervision: the listing scan and the per-module check, from
// tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "supervision.h"

namespace {

// The head is 15 characters for a process id of up to five digits and at most 21 for any int, so
// 32 bytes never cut it.
std::string psLine(int pid, const std::string &command)
{
    char head[32];
    snprintf(head, sizeof(head), "%5d root     ", pid);
    return head + command + "\n";
}

// Starts with a word instead of a process id, so on its own it does not count as a process.
const std::string HEADER = "PID   USER     COMMAND\n";
const char *const SELF = "/mnt/mtd/bin/consoleKeeper"; // consoleKeeper's own command line
// Both lines hold the client's name but no path, address or number. They go into listings to show
// that the search for clients does not count itself.
const std::string PIPELINE = psLine(801, "sh -c ps | grep 'telnet_client'") + psLine(803, "grep telnet_client");

std::string boxClient(int module)
{
    return "/mnt/mtd/bin/telnet_client 168.95.0.1" + std::to_string(module) + " 0" + std::to_string(module);
}

// Wraps the array so that it can be returned by value and written in braces in the tables; m[0] is
// module 1.
struct Found {
    int m[4];
};

// Feeds the listing in order to one scan, the last piece being whatever remains. An empty listing
// makes no piece call, so its result is what listingScanStart left.
Found scanInPieces(const std::string &listing, size_t pieceSize)
{
    ListingScan scan;
    listingScanStart(&scan, SELF);
    for (size_t at = 0; at < listing.size(); at += pieceSize)
        listingScanPiece(&scan, listing.data() + at, std::min(pieceSize, listing.size() - at));
    return Found{{scan.found[0], scan.found[1], scan.found[2], scan.found[3]}};
}

} // namespace

TEST(ListingScan, FindsEachModuleTextWhereverThePiecesSplitIt)
{
    // Forty lines of 73 or 74 characters, 2950 in all, which push module 4's client far behind
    // module 1's.
    std::string longOther;
    for (int i = 0; i < 40; ++i)
        longOther += psLine(2000 + i, "/usr/bin/some_daemon --with --a --long --command --line " + std::to_string(i));
    // The space in it shows that the match depends neither on columns nor on what stands before
    // "/mnt".
    const std::string root = "/tmp/box root.Ab3dEf";
    struct Row {
        const char *name;
        // A std::string because one row holds a NUL byte. That literal is given its length, 10 (4
        // + 1 + 4 + 1), or it would end at the NUL.
        std::string listing;
        // Module text counts only when whole: the near misses have another module's number, no
        // path, a short address, a double space or no number, and each must leave all four at 0.
        Found expected;
    } rows[] = {
        {"all four on the box",
         HEADER + psLine(611, boxClient(1)) + psLine(612, boxClient(2)) + psLine(613, boxClient(3)) +
             psLine(614, boxClient(4)) + PIPELINE,
         {{1, 1, 1, 1}}},
        {"under a board root", HEADER + psLine(611, root + boxClient(3)) + psLine(612, "{telnet_client} " + root + boxClient(4)) + PIPELINE,
         {{0, 0, 1, 1}}},
        {"only the listing's own shell and grep", HEADER + PIPELINE, {{0, 0, 0, 0}}},
        {"empty listing", "", {{0, 0, 0, 0}}},
        {"near misses",
         psLine(1, "/mnt/mtd/bin/telnet_client 168.95.0.11 02") + psLine(2, "telnet_client 168.95.0.12 02") +
             psLine(3, "/mnt/mtd/bin/telnet_client 168.95.0.1 03") + psLine(4, "/mnt/mtd/bin/telnet_client  168.95.0.14 04") +
             psLine(5, "/mnt/mtd/bin/telnet_client 168.95.0.11"),
         {{0, 0, 0, 0}}},
        {"any process whose command line holds the text",
         psLine(9, "vi /mnt/mtd/bin/telnet_client 168.95.0.12 02 notes") + psLine(10, boxClient(1) + " extra"),
         {{1, 1, 0, 0}}},
        {"far beyond 511 characters", psLine(611, boxClient(1)) + longOther + psLine(614, boxClient(4)),
         {{1, 0, 0, 1}}},
        {"a NUL byte before a client", std::string("junk\0junk\n", 10) + psLine(612, boxClient(2)),
         {{0, 1, 0, 0}}},
    };
    for (const Row &r : rows) {
        // 40 and 41 are one less than the client text and exactly its length, LISTING_PIECE_MAX +
        // 1 goes just past the limit, and 5000 hands over each of these listings whole.
        for (size_t piece : {(size_t)1, (size_t)2, (size_t)7, (size_t)40, (size_t)41,
                             (size_t)LISTING_PIECE_MAX, (size_t)LISTING_PIECE_MAX + 1, (size_t)5000}) {
            SCOPED_TRACE(std::string(r.name) + ", pieces of " + std::to_string(piece));
            Found got = scanInPieces(r.listing, piece);
            for (int m = 0; m < 4; ++m)
                EXPECT_EQ(got.m[m], r.expected.m[m]) << "module " << m + 1;
        }
    }
}

TEST(ListingScan, EverySplitPointOfAClientLineStillMatches)
{
    std::string line = psLine(613, boxClient(3));
    // Both ends are included, so the 57-character line gives 58 cuts, and the first and last of
    // them pass an empty piece, which must not disturb the match.
    for (size_t cut = 0; cut <= line.size(); ++cut) {
        ListingScan scan;
        listingScanStart(&scan, SELF);
        listingScanPiece(&scan, line.data(), cut);
        listingScanPiece(&scan, line.data() + cut, line.size() - cut);
        EXPECT_EQ(scan.found[2], 1) << "cut at " << cut;
        EXPECT_EQ(scan.found[0] + scan.found[1] + scan.found[3], 0);
    }
}

// Judged: a listing from a "ps" that succeeded, that lists a process and
// shows consoleKeeper's own command line with its path (so it shows whole
// command lines, the clients' arguments included).
TEST(ListingJudged, OnlyASuccessfulListingThatShowsWholeCommandLines)
{
    const std::string full = HEADER + psLine(1, "init") + psLine(611, boxClient(1)) + psLine(702, SELF) + PIPELINE;
    // 355 characters, so recognising the own command line has to carry over many pieces.
    const std::string longSelf = "/tmp/consoleKeeper-" + std::string(300, 'L') + "/boxroot.x/mnt/mtd/bin/consoleKeeper";
    // Has real process lines but no arguments. If it were judged, every client would look missing
    // and be started a second time.
    const std::string procps = "    PID TTY          TIME CMD\n   4711 ?        00:00:00 consoleKeeper\n"
                               "   4712 ?        00:00:00 telnet_client\n   4713 ?        00:00:00 telnet_client\n";
    struct Row {
        const char *name;
        // Whether ps succeeded; 0 refuses even a complete listing.
        int ran;
        // Empty stands for a start without a path, where ownCommandLine gives "" and there is
        // nothing to recognise the listing by.
        std::string self;
        // The own command line must stand in a process line, one that begins with a process id:
        // "12", a tab and the path is accepted, while "ps: " and the same path is not.
        std::string listing;
        int judged;
    } rows[] = {
        {"the box's listing", 1, SELF, full, 1},
        {"a listing without any client", 1, SELF, HEADER + psLine(702, SELF), 1},
        {"a tab after the process id", 1, SELF, std::string("12\t") + SELF + "\n", 1},
        {"no final newline", 1, SELF, HEADER + "  702 root /mnt/mtd/bin/consoleKeeper", 1},
        {"a long own command line", 1, longSelf, HEADER + psLine(702, longSelf) + psLine(611, boxClient(1)), 1},
        {"procps columns: names without paths nor arguments", 1, SELF, procps, 0},
        {"own command line cut short", 1, SELF, HEADER + psLine(702, "/mnt/mtd/bin/consoleKee"), 0},
        {"own name without its path", 1, SELF, HEADER + psLine(702, "consoleKeeper") + psLine(611, boxClient(1)), 0},
        {"started without a path: nothing is judged", 1, "", full, 0},
        {"ps failed after a full listing", 0, SELF, full, 0},
        {"ps failed and printed nothing", 0, SELF, "", 0},
        {"nothing at all", 1, SELF, "", 0},
        {"the header alone", 1, SELF, HEADER, 0},
        {"the own command line in no process line", 1, SELF, std::string("ps: ") + SELF + "\n", 0},
        {"a message, no process", 1, SELF, "ps: can't open '/proc': No such file or directory\n", 0},
        {"numbers that are no process lines", 1, SELF, "123\n 456\n7x 1\n-5 a\n", 0},
    };
    for (const Row &r : rows) {
        for (size_t piece : {(size_t)1, (size_t)3, (size_t)LISTING_PIECE_MAX, (size_t)5000}) {
            SCOPED_TRACE(std::string(r.name) + ", pieces of " + std::to_string(piece));
            ListingScan scan;
            listingScanStart(&scan, r.self.c_str());
            for (size_t at = 0; at < r.listing.size(); at += piece)
                listingScanPiece(&scan, r.listing.data() + at, std::min(piece, r.listing.size() - at));
            // The outcome of ps comes in only after the last piece, so a listing already scanned
            // in full can still be refused.
            EXPECT_EQ(listingJudged(r.ran, &scan), r.judged);
        }
    }
}

// Arguments are joined by single spaces without quotes, so "a" and "b c" become "a b c". A name
// without a slash, or no arguments at all, gives -1.
TEST(OwnCommandLine, ThePathAndArgumentsAsAListingShowsThem)
{
    // 601 characters. At most SELF_LOOK_MAX - 1 of them are kept, and the cut still returns 0.
    const std::string longName = "/" + std::string(600, 'x');
    struct Row {
        std::vector<std::string> args;
        int rc;
        std::string out;
    } rows[] = {
        {{"/mnt/mtd/bin/consoleKeeper"}, 0, "/mnt/mtd/bin/consoleKeeper"},
        {{"./consoleKeeper", "a", "b c"}, 0, "./consoleKeeper a b c"},
        {{"consoleKeeper"}, -1, ""},
        {{}, -1, ""},
        {{longName}, 0, longName.substr(0, SELF_LOOK_MAX - 1)},
    };
    for (const Row &r : rows) {
        std::vector<char *> argv;
        for (const std::string &a : r.args)
            argv.push_back(const_cast<char *>(a.c_str()));
        // Ends the array as main's argv does; it is not part of the count passed, so the empty row
        // passes 0 and a lone null.
        argv.push_back(nullptr);
        // Larger than SELF_LOOK_MAX, so that the cut of the long name comes from that limit and
        // not from the buffer's size.
        char out[SELF_LOOK_MAX + 100];
        EXPECT_EQ(ownCommandLine((int)r.args.size(), argv.data(), out, sizeof(out)), r.rc);
        // Checked for the -1 rows too: a failure must leave an empty string, not leftover bytes.
        EXPECT_EQ(out, r.out);
    }
}

// The inputs count in order: without a judged listing nothing happens, then a missing client is
// restarted, and only for a client that was found does the flag matter.
TEST(ModuleCheck, DecidesFromListingAndFlag)
{
    struct Row {
        int judged, found, flag;
        ModuleCheck expected;
    } rows[] = {
        {0, 0, 0, CHECK_NOTHING}, // no listing to judge by: nothing at all
        {0, 1, 0, CHECK_NOTHING},
        {0, 1, 1, CHECK_NOTHING},
        {1, 0, 0, CHECK_RESTART}, // missing: restart, whatever the flag
        {1, 0, 1, CHECK_RESTART},
        {1, 1, 0, CHECK_SET_READY},
        {1, 1, 1, CHECK_NOTHING}, // already true: no write
    };
    for (const Row &r : rows) {
        // The digits run together on failure: "101" is judged, not found, flag true.
        EXPECT_EQ(moduleCheck(r.judged, r.found, r.flag), r.expected) << r.judged << r.found << r.flag;
    }
}

TEST(ReadyDocument, NamesTheModuleWithABareBoolean)
{
    for (int module = 1; module <= 4; ++module) {
        for (int ready = 0; ready <= 1; ++ready) {
            char doc[256];
            ASSERT_EQ(buildReadyDocument(doc, sizeof(doc), module, ready), 0);
            nlohmann::json expected;
            // The comparison makes this a JSON boolean; a plain ready would be the number 1, which
            // does not equal true.
            expected["system"]["slaveMcu"]["module" + std::to_string(module)]["isReady"] = ready == 1;
            EXPECT_EQ(nlohmann::json::parse(doc), expected);
            // Comparing the text with its own re-dump works because each object has a single key,
            // so key order cannot differ.
            EXPECT_EQ(nlohmann::json::parse(doc).dump(), doc) << "compact, no whitespace";
        }
    }
    // The document for module 1 and true is 52 characters, so 20 bytes cannot hold it. The result
    // must then be -1 and an empty string, never a cut-off document.
    char small[20];
    EXPECT_EQ(buildReadyDocument(small, sizeof(small), 1, 1), -1);
    EXPECT_STREQ(small, "");
}
