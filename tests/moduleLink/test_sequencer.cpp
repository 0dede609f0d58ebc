// The sequencer state machine over whole passes in virtual time: traffic per
// channel, console lines, published versions, translations, quiet ticks, and
// the drain before every channel selection.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include "initialKVD.h"
#include "linkSelector.h"
#include "virtual_bank.h"

namespace {

const std::string kStatus10 =
    "ROrvMac\rIPCFG\rHDCPSet1 sta\rPrefTimg sta\rAudioOut1 sta\rVOUTMute1 sta\rVOUT1 sta\r"
    "BASS1 sta\rTREBLE1 sta\rDspwake\r";

std::string mac(int n)
{
    return "02-4e-7a-00-00-0" + std::to_string(n);
}

std::string provisioning(int n, bool withMac)
{
    std::string ip = "168.95.0.1" + std::to_string(n);
    return (withMac ? "SOrvMac " + mac(n) + "\r" : std::string()) + "IPDHCP off\rIPStatic " + ip +
           " 255.255.0.0 168.95.0.10\rIPTimeout 240\r";
}

std::string versionDoc(int n, const std::string &v)
{
    return "{\"device\":{\"deviceVersion\":{\"others\":{\"mcu" + std::to_string(n) +
           "\":{\"version\":\"" + v + "\"}}}}}";
}

// Every selection of the pass comes right after a drain, and every drain
// right before a selection.
void expectDrainedSelects(const VirtualPass &pass)
{
    EXPECT_EQ(pass.undrainedSelects, 0);
    EXPECT_EQ(pass.strayDrains, 0);
    EXPECT_EQ(pass.drains, (int)pass.selects.size());
}

int count(const std::string &hay, const std::string &needle)
{
    int c = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        ++c;
    return c;
}

TEST(Sequencer, HealthyPassMatchesThePrescribedTrafficAndPacing)
{
    VirtualPass pass;
    pass.run();
    ASSERT_EQ(pass.ended, 1);
    EXPECT_EQ(pass.endStatus, 0);
    expectDrainedSelects(pass);
    for (int n = 1; n <= 4; ++n)
        EXPECT_EQ(pass.traffic[n], "ROrvMac\rVersion\r" + provisioning(n, false) + kStatus10) << n;
    EXPECT_EQ(pass.traffic.count(0), 0u);
    EXPECT_EQ(pass.selects, (std::vector<int>{1, 1, 2, 2, 3, 3, 4, 4, 1, 1, 2, 3, 4, 1, 1, 2, 3, 4, 1,
                                              2, 3, 4}));
    // One quiet tick closes each of the 13 replies; nothing else waits.
    EXPECT_EQ(pass.ticks, 13);
    std::string out = pass.allPrinted();
    EXPECT_NE(out.find("[writeKVDWithCase] [636] KVD1 MAC already set.\r\n "), std::string::npos);
    EXPECT_NE(out.find("[writeKVDWithCase] [663] KVD2 MAC already set.\r\n "), std::string::npos);
    EXPECT_NE(out.find("[writeKVDWithCase] [688] KVD3 MAC already set.\r\n "), std::string::npos);
    EXPECT_NE(out.find("[writeKVDWithCase] [712] KVD4 MAC already set.\r\n "), std::string::npos);
    EXPECT_EQ(count(out, " ^_^ Get correct KVD"), 4);
    EXPECT_NE(out.find("@@@KVD3 MAC 02-4e-7a-00-00-03\r\n"), std::string::npos);
    EXPECT_NE(out.find("\x1b[0;36m Get KVD4 IP=168.95.0.14 255.255.0.0 168.95.0.10, MAC=02-4e-7a-00-00-04 "
                       "\x1b[m \r\n"),
              std::string::npos);
    for (int n = 1; n <= 4; ++n)
        EXPECT_NE(out.find("Get all value from KVD" + std::to_string(n) + " modules.\r\n"), std::string::npos);
    EXPECT_EQ(pass.published, (std::vector<std::string>{versionDoc(1, "1.2.15"), versionDoc(2, "1.2.15"),
                                                        versionDoc(3, "1.2.15"), versionDoc(4, "1.2.15")}));
    ASSERT_EQ(pass.translated.size(), 4u);
    for (int n = 1; n <= 4; ++n) {
        EXPECT_EQ(pass.translated[n - 1].first, n);
        EXPECT_NE(pass.translated[n - 1].second.find("VOUT1 25\r\n"), std::string::npos);
    }
    EXPECT_EQ(pass.keeperStarts, 1);
    EXPECT_EQ(pass.prints.back().text, "Close...\n");
    EXPECT_EQ(pass.prints[pass.prints.size() - 2].text, "Init complete...\n");
    EXPECT_EQ(out.find("fac boot"), std::string::npos);
    EXPECT_TRUE(pass.sleeps.empty());
}

// One row per deviation from the healthy pass.
struct Case {
    const char *name;
    void (*setup)(VirtualPass &);
    std::vector<std::string> printed;    // must appear
    std::vector<std::string> notPrinted; // must not appear
    std::map<int, std::string> traffic;  // exact bytes per channel (only the listed ones)
    std::vector<int> publishedModules;
    int ticks;                           // total quiet ticks of the pass (-1: not checked)
    bool endB;
    int forcedTicks = 0;                 // quiet ticks taken after 2 s of activity
};

std::string healthy(int n, bool withMac = false)
{
    return "ROrvMac\rVersion\r" + provisioning(n, withMac) + kStatus10;
}

const Case kCases[] = {
    {"WrongMacOnModule2",
     [](VirtualPass &p) { p.modules[1].mac = "02-4e-7a-00-00-07"; },
     {"@@@KVD2 MAC 02-4e-7a-00-00-07\r\n", "\x1b[0;36m -_- Get wrong KVD2 MAC! \x1b[m \r\n"},
     {"KVD2 MAC already set", "KVD2 MAC incorrect"},
     {{1, healthy(1)}, {2, healthy(2, true)}, {3, healthy(3)}, {4, healthy(4)}},
     {1, 2, 3, 4}, 13, false},
    {"WrongMacOnModule1SaysIncorrect",
     [](VirtualPass &p) { p.modules[0].mac = "ff-ff-ff-ff-ff-ff"; },
     {"KVD1 MAC incorrect.\r\n\x1b[0;36m -_- Get wrong KVD1 MAC! \x1b[m \r\n"},
     {"KVD1 MAC already set"},
     {{1, healthy(1, true)}, {2, healthy(2)}},
     {1, 2, 3, 4}, 13, false},
    {"LfOnlyMacReplyIsWrongButSetsNoFlag",
     [](VirtualPass &p) { p.modules[2].lineEnd = "\n"; },
     {"\x1b[0;36m -_- Get wrong KVD3 MAC! \x1b[m \r\n", "[688] KVD3 MAC already set."},
     {"@@@KVD3"},
     {{3, "ROrvMac\rVersion\r" + provisioning(3, false) + kStatus10}},
     {1, 2, 4}, 13, false},
    {"MacReplyOfLineEndsOnlyIsCorrect",
     [](VirtualPass &p) { p.modules[3].raw["ROrvMac"] = "\r\n\r\n"; },
     {"\x1b[0;36m ^_^ Get correct KVD4 MAC! \x1b[m \r\n"},
     {"@@@KVD4", "Get wrong KVD4"},
     {{4, healthy(4)}},
     {1, 2, 3, 4}, 13, false},
    {"VersionWithALetterPublishesNothing",
     [](VirtualPass &p) { p.modules[0].version = "V1.2"; },
     {"\x1b[0;36m -_- Get wrong KVD1 version! \x1b[m \r\n"},
     {},
     {},
     {2, 3, 4}, 13, false},
    {"Module3SilentInVersionRead",
     [](VirtualPass &p) { p.modules[2].silentVersion = true; },
     {"\x1b[0;36m Get KVD3 version fail! \x1b[m \r\n"},
     {},
     {{4, healthy(4)}},
     {1, 2, 4}, 14, false},
    {"Module1LateMakesSilentModule2FailAtItsFirstTick",
     [](VirtualPass &p) {
         p.modules[0].versionLateTicks = 1;
         p.modules[1].silentVersion = true;
     },
     {"\x1b[0;36m Get KVD2 version fail! \x1b[m \r\n"},
     {"KVD1 version fail"},
     {},
     {1, 3, 4}, 14, false},
    {"NoProvisioningReplyTimesOutAtTwelveTicks",
     [](VirtualPass &p) {
         for (auto &m : p.modules)
             m.silentProvision = true;
     },
     {"\x1b[0;36m Get KVD4 IP or MAC fail!(Write Part) \x1b[m \r\n"},
     {"Get KVD4 IP=168.95.0.14"},
     {{1, healthy(1)}},
     {1, 2, 3, 4}, 8 + 12 + 4, false},
    {"ProvisioningReplyWithoutTheAddressGivesUpSilently",
     [](VirtualPass &p) { p.modules[3].raw["IPStatic 168.95.0.14 255.255.0.0 168.95.0.10"] = "OK\r\n"; },
     {},
     {"Get KVD4 IP=168.95.0.14", "(Write Part)"},
     {{1, healthy(1)}, {4, healthy(4)}},
     {1, 2, 3, 4}, 8 + 12 + 4, false},
    {"Module2SilentInStatusRead",
     [](VirtualPass &p) { p.modules[1].silentStatus = true; },
     {"\x1b[0;36m Get KVD2 IP or MAC fail!(Read Part) \x1b[m \r\n", "Get all value from KVD3 modules."},
     {},
     {{2, healthy(2)}, {3, healthy(3)}},
     {1, 2, 3, 4}, 12 + 8, false},
    {"Module4SilentInStatusReadEndsWithModuleReboot",
     [](VirtualPass &p) { p.modules[3].silentStatus = true; },
     {"\x1b[0;36m Get KVD4 IP or MAC fail!(Read Part) \x1b[m \r\n", "Get all value from KVD5 modules.\r\n",
      "Reboot KVD modules.\r\n", "\x1b[0;32;32m Init complete... \x1b[m \n", "Close...\n"},
     {"Init complete...\n"},
     {{0, kStatus10}, {1, healthy(1) + "fac boot\r"}, {4, healthy(4) + "fac boot\r"}},
     {1, 2, 3, 4}, 12 + 8, true},
    {"Module2SilentOnMacQueryIsGivenUp",
     [](VirtualPass &p) { p.modules[1].silentMac = true; },
     {"\x1b[0;36m Get KVD2 MAC fail! \x1b[m \r\n", "[663] KVD2 MAC already set."},
     {"Get wrong KVD2"},
     {{2, healthy(2)}, {3, healthy(3)}},
     {1, 2, 3, 4}, 14, false},
    {"Module4SilentOnMacQueryMovesToVersionRead",
     [](VirtualPass &p) { p.modules[3].silentMac = true; },
     {"\x1b[0;36m Get KVD4 MAC fail! \x1b[m \r\n"},
     {},
     {{1, healthy(1)}, {4, healthy(4)}},
     {1, 2, 3, 4}, 14, false},
    // Module 1's late MAC reply does not use up module 2's MAC check: module
    // 2's late reply is judged, its foreign MAC gets it its MAC command.
    {"LateMacOfModule1LeavesModule2ItsOwnTime",
     [](VirtualPass &p) {
         p.modules[0].macLateTicks = 1;
         p.modules[1].mac = "02-4e-7a-00-00-09";
         p.modules[1].macLateTicks = 1;
     },
     {"@@@KVD2 MAC 02-4e-7a-00-00-09\r\n\x1b[0;36m -_- Get wrong KVD2 MAC! \x1b[m \r\n"},
     {"MAC fail", "KVD2 MAC already set"},
     {{1, healthy(1)}, {2, healthy(2, true)}, {3, healthy(3)}, {4, healthy(4)}},
     {1, 2, 3, 4}, 15, false},
    // A module that never falls quiet (a byte every 150 ms): after 2 s of
    // awaiting its reply without a quiet tick, that moment counts as one, so
    // its MAC, version and status replies are judged and the pass ends.
    {"ChatteringModule2IsJudgedAfterTwoSeconds",
     [](VirtualPass &p) { p.modules[1].chatterMs = 150; },
     {"\x1b[0;36m ^_^ Get correct KVD2 MAC! \x1b[m \r\n", "Init complete...\n"},
     {"fail", "wrong"},
     {{1, healthy(1)}, {2, healthy(2)}, {3, healthy(3)}, {4, healthy(4)}},
     {1, 2, 3, 4}, 10, false, 3},
    // Module 4 chatters and leaves the provisioning unanswered: each 2 s
    // counts as one quiet tick of the provisioning judgement, so the pass
    // gives up on it silently after the twelfth (24 s), then reads the status.
    {"ChatteringModule4WithoutProvisioningReplyGivesUpAfterTwelveTimesTwoSeconds",
     [](VirtualPass &p) {
         p.modules[3].chatterMs = 150;
         p.modules[3].silentProvision = true;
     },
     {"Get all value from KVD4 modules.", "Init complete...\n"},
     {"Get KVD4 IP=", "(Write Part)", "fail"},
     {{4, healthy(4)}},
     {1, 2, 3, 4}, 9, false, 1 + 1 + 12 + 1},
    // Replies that end within 2 s are judged at the quiet tick after them,
    // as always: 13 bytes, 150 ms apart, end 1950 ms after the query.
    {"ReplyEndingWithinTwoSecondsWaitsForItsQuietTick",
     [](VirtualPass &p) {
         p.modules[0].chatterMs = 150;
         p.modules[0].chatterLimit = 13;
     },
     {"\x1b[0;36m ^_^ Get correct KVD1 MAC! \x1b[m \r\n"},
     {"fail", "wrong"},
     {{1, healthy(1)}},
     {1, 2, 3, 4}, 13, false, 0},
    {"ReplyGoingOnPastTwoSecondsIsJudgedThen",
     [](VirtualPass &p) {
         p.modules[0].chatterMs = 150;
         p.modules[0].chatterLimit = 14;
     },
     {"\x1b[0;36m ^_^ Get correct KVD1 MAC! \x1b[m \r\n"},
     {"fail", "wrong"},
     {{1, healthy(1)}},
     {1, 2, 3, 4}, 10, false, 3},
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class SequencerCase : public ::testing::TestWithParam<Case> {};

TEST_P(SequencerCase, Runs)
{
    const Case &c = GetParam();
    VirtualPass pass;
    c.setup(pass);
    pass.run();
    ASSERT_EQ(pass.ended, 1);
    EXPECT_EQ(pass.endStatus, 0);
    EXPECT_EQ(pass.keeperStarts, 1);
    expectDrainedSelects(pass);
    EXPECT_EQ(pass.forcedTicks, c.forcedTicks);
    std::string out = pass.allPrinted();
    for (const auto &p : c.printed)
        EXPECT_NE(out.find(p), std::string::npos) << "missing: " << p;
    for (const auto &p : c.notPrinted)
        EXPECT_EQ(out.find(p), std::string::npos) << "unexpected: " << p;
    for (const auto &t : c.traffic)
        EXPECT_EQ(pass.traffic[t.first], t.second) << "channel " << t.first;
    std::vector<int> published;
    for (const auto &doc : pass.published)
        published.push_back(doc[strlen("{\"device\":{\"deviceVersion\":{\"others\":{\"mcu")] - '0');
    EXPECT_EQ(published, c.publishedModules);
    if (c.ticks >= 0) {
        EXPECT_EQ(pass.ticks, c.ticks);
    }
    EXPECT_EQ(pass.sleeps, c.endB ? std::vector<int>{500} : std::vector<int>{});
    // "SOrvMac" goes only to modules whose MAC reply was read and wrong.
    for (int n = 1; n <= 4; ++n) {
        bool sent = pass.traffic[n].find("SOrvMac") != std::string::npos;
        bool flagged = out.find("@@@KVD" + std::to_string(n)) != std::string::npos &&
                       out.find("-_- Get wrong KVD" + std::to_string(n) + " MAC") != std::string::npos;
        EXPECT_EQ(sent, flagged) << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SequencerCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// Time-out tick counts, counted from the send.
TEST(SequencerTimeouts, FireAtThePrescribedQuietTick)
{
    {
        VirtualPass p;
        p.modules[2].silentVersion = true;
        p.run();
        // MAC replies: 4 ticks; versions 1 and 2: 2 ticks; module 3 fails at the second.
        EXPECT_EQ(p.tickOf("Get KVD3 version fail!"), 4 + 2 + 2);
    }
    {
        VirtualPass p;
        for (auto &m : p.modules)
            m.silentProvision = true;
        p.run();
        EXPECT_EQ(p.tickOf("(Write Part)"), 8 + 12);
    }
    {
        VirtualPass p;
        p.modules[1].silentStatus = true;
        p.run();
        EXPECT_EQ(p.tickOf("Get KVD2 IP or MAC fail!(Read Part)"), 9 + 1 + 8);
    }
    {
        VirtualPass p;
        p.modules[0].silentMac = true;
        p.run();
        EXPECT_EQ(p.tickOf("Get KVD1 MAC fail!"), 2);
        expectDrainedSelects(p);
    }
    {
        // The MAC check counts its own quiet ticks from its own query: module
        // 1 answers after one tick (judged at the second), module 2 still
        // gets two.
        VirtualPass p;
        p.modules[0].macLateTicks = 1;
        p.modules[1].silentMac = true;
        p.run();
        EXPECT_EQ(p.tickOf("Get KVD2 MAC fail!"), 2 + 2);
        expectDrainedSelects(p);
    }
}

// ---- Single events ----------------------------------------------------------

struct Machine {
    LinkState s;
    LinkActions a;
    Machine()
    {
        linkInit(&s);
        linkActionsClear(&a);
    }
    std::string printed() const
    {
        std::string all;
        for (int i = 0; i < a.count; ++i)
            if (a.items[i].type == ACT_PRINT)
                all += a.items[i].text;
        return all;
    }
};

TEST(SequencerRead, StrayBytesArePrintedInScratchSizedPiecesAndDropped)
{
    Machine m;
    m.s.sendPending = 0; // nothing awaited
    EXPECT_EQ(linkReadSize(&m.s), 255);
    linkOnRead(&m.s, "abc", 3, &m.a);
    EXPECT_EQ(m.printed(), "\t0[Read]totalLen=3  len=3, bufDump=abc\n");
    EXPECT_EQ(m.s.recvLen, 0);
    EXPECT_EQ(m.s.rxPending, 0);
    linkActionsClear(&m.a);
    std::string flood(255, '\xff');
    linkOnRead(&m.s, flood.data(), 255, &m.a);
    ASSERT_EQ(m.a.count, 1);
    EXPECT_EQ(std::string(m.a.items[0].text), "\t0[Read]totalLen=255  len=255, bufDump=" + flood + "\n");
}

TEST(SequencerRead, ReplyBytesNeverOverrunTheReceiveField)
{
    Machine m;
    m.s.waitVersion = 1;
    m.s.sendPending = 0;
    std::string junk(700, 'x');
    junk[3] = '\0';
    int fed = 0;
    while (fed < 700) {
        int want = linkReadSize(&m.s);
        ASSERT_GT(want, 0);
        int n = std::min(want, 700 - fed);
        linkOnRead(&m.s, junk.data() + fed, n, &m.a);
        fed += n;
    }
    EXPECT_EQ(m.s.recvLen, 511);
    EXPECT_EQ(m.s.recvBuf[511], '\0');
    EXPECT_EQ(m.s.rxPending, 1);
    ASSERT_EQ(m.a.count, 1); // the NUL's log line
    EXPECT_EQ(m.a.items[0].type, ACT_LOG);
    // A read that brings nothing (failed, or the line hung up) is no
    // activity: no judgement of an empty buffer follows, nothing printed.
    for (int n : {-1, 0}) {
        Machine f;
        f.s.waitMac = 1;
        linkOnRead(&f.s, nullptr, n, &f.a);
        EXPECT_EQ(f.s.rxPending, 0);
        EXPECT_EQ(f.s.recvLen, 0);
        Machine stray;
        linkOnRead(&stray.s, nullptr, n, &stray.a);
        EXPECT_EQ(stray.a.count, 0);
    }
}

// A break on the line reads as a NUL byte: it is never part of the text
// protocol. A real break replaces the byte under it, so in an awaited reply
// it leaves the mark in front of the byte after it (the text on both sides
// is never put together); in stray bytes it is dropped. NULs are no
// activity, and the log line is said once per module.
TEST(SequencerRead, BreaksMarkTheReplyAndAreNoActivity)
{
    const std::string mark(1, LINK_BREAK_MARK);
    struct Row {
        const char *what;
        std::vector<std::string> reads; // one linkOnRead each
        int awaited;
        std::string kept; // in recvBuf, or shown in the stray lines
        int rxPending;
        int activity; // the bytes the reads returned, all together
        int breaks;
    };
    const Row rows[] = {
        {"a break in place of a version's dot", {std::string("1.2\0" "15\r\n", 8)}, 1, "1.2" + mark + "15\r\n", 1, 7, 1},
        {"the break at the end of one read, the rest in the next", {std::string("VOUT1 \0", 7), " 5\r\n"}, 1,
         "VOUT1 " + mark + " 5\r\n", 1, 10, 1},
        {"a status answer behind a break", {std::string("\0" "2-4e-7a-00-00-02\r\n", 19)}, 1,
         mark + "2-4e-7a-00-00-02\r\n", 1, 18, 1},
        {"a run of breaks is one mark", {std::string("1.\0\0\0" "2.15\r\n", 11)}, 1, "1." + mark + "2.15\r\n", 1, 8, 3},
        {"breaks alone bring no reply and are no activity", {std::string("\0\0\0", 3), std::string("\0", 1)}, 1, "", 0,
         0, 4},
        {"a trailing break marks nothing", {std::string("1.2.15\r\n\0", 9)}, 1, "1.2.15\r\n", 1, 8, 1},
        {"no break", {"1.2.15\r\n"}, 1, "1.2.15\r\n", 1, 8, 0},
        {"stray bytes", {std::string("ab\0c", 4)}, 0, "\t0[Read]totalLen=4  len=4, bufDump=abc\n", 0, 3, 1},
    };
    for (const Row &r : rows) {
        Machine m;
        m.s.moduleNo = 2;
        m.s.waitStatus = r.awaited;
        m.s.sendPending = 0;
        int activity = 0;
        for (const std::string &read : r.reads)
            activity += linkOnRead(&m.s, read.data(), (int)read.size(), &m.a);
        EXPECT_EQ(r.awaited ? std::string(m.s.recvBuf, (size_t)m.s.recvLen) : m.printed(), r.kept) << r.what;
        EXPECT_EQ(m.s.rxPending, r.rxPending) << r.what;
        EXPECT_EQ(activity, r.activity) << r.what;
        EXPECT_EQ(m.s.breaksRead, r.breaks) << r.what;
        std::string logged;
        for (int i = 0; i < m.a.count; ++i)
            if (m.a.items[i].type == ACT_LOG && m.a.items[i].value == 4)
                logged += m.a.items[i].text;
        // Said at the first read with a break, with its count.
        int first = 0;
        for (const std::string &read : r.reads)
            if (first == 0)
                first = (int)std::count(read.begin(), read.end(), '\0');
        EXPECT_EQ(logged, r.breaks == 0 ? std::string()
                                        : "[linkOnRead] [540] KVD2: " + std::to_string(first) +
                                              " NUL byte(s) read, a break on the line (" + std::to_string(first) +
                                              " in this pass)\r\n")
            << r.what;
    }
    // Once per module, however often its line breaks; the next module's
    // first break is said again.
    Machine m;
    m.s.waitVersion = 1;
    m.s.sendPending = 0;
    int lines = 0;
    for (int module : {1, 1, 1, 2, 2}) {
        m.s.moduleNo = module;
        linkOnRead(&m.s, "\0", 1, &m.a);
        lines = m.a.count;
    }
    EXPECT_EQ(lines, 2);
    EXPECT_EQ(m.s.breaksRead, 5);
    // A new reply starts without a break waiting for its first byte.
    Machine w;
    w.s.waitMac = 1;
    linkOnRead(&w.s, "\0", 1, &w.a);
    EXPECT_EQ(w.s.breakPending, 1);
    w.s.waitMac = 0;
    w.s.sendPending = 1;
    w.s.linkPhase = PHASE_VERSION;
    linkOnWritable(&w.s, &w.a);
    linkOnRead(&w.s, "1.2.15\r\n", 8, &w.a);
    EXPECT_EQ(std::string(w.s.recvBuf), "1.2.15\r\n");
}

TEST(SequencerRead, LinesWithABreakAreLeftOut)
{
    const std::string mark(1, LINK_BREAK_MARK);
    struct Row {
        std::string text, kept;
    };
    const Row rows[] = {
        {"IP 168.95.0.12 255.255.0.0 168.95.0.10\r\nMAC 02-4e\r\n", "IP 168.95.0.12 255.255.0.0 168.95.0.10\r\nMAC 02-4e\r\n"},
        {"VOUT1 " + mark + " 5\r\nBASS1 4\r\n", "BASS1 4\r\n"},
        {"BASS1 4\r\nVOUT1 " + mark + "5", "BASS1 4\r\n"},
        {mark + "2-4e-7a-00-00-02\r\nIP 168.95.0.12\r\n", "IP 168.95.0.12\r\n"},
        {"\r\n\r\nA\n" + mark + "\n\nB", "\r\n\r\nA\nB"},
        {mark, ""},
        {"", ""},
    };
    for (const Row &r : rows) {
        char out[KVD_RECV_SIZE];
        int len = linkWithoutBrokenLines(r.text.c_str(), out, (int)sizeof(out));
        EXPECT_EQ(std::string(out), r.kept) << r.text;
        EXPECT_EQ(len, (int)r.kept.size()) << r.text;
    }
    char small[5];
    EXPECT_EQ(linkWithoutBrokenLines("abcdefgh\r\n", small, (int)sizeof(small)), 4);
    EXPECT_STREQ(small, "abcd");
}

// A reply in which a break was received is damaged where it came: the
// halves on both sides are never put together into a wrong value.
TEST(SequencerJudgement, RepliesWithABreakAreJudgedDamaged)
{
    VirtualPass pass;
    pass.modules[1].raw["Version"] = std::string("1.2\0" "15\r\n", 8); // not "1.215"
    pass.modules[2].raw["VOUT1 sta"] = std::string("VOUT1 \0" "5\r\n", 10); // not volume 5
    pass.modules[3].raw["ROrvMac"] = std::string("02-4e-7a-00-00-0\0\r\n", 19);
    pass.run();
    ASSERT_EQ(pass.ended, 1);
    std::string out = pass.allPrinted();
    EXPECT_NE(out.find("\x1b[0;36m -_- Get wrong KVD2 version! \x1b[m \r\n"), std::string::npos);
    EXPECT_EQ(pass.published, (std::vector<std::string>{versionDoc(1, "1.2.15"), versionDoc(3, "1.2.15"),
                                                        versionDoc(4, "1.2.15")}));
    // Module 4's MAC line is damaged: judged wrong, so it gets its MAC.
    EXPECT_NE(out.find("\x1b[0;36m -_- Get wrong KVD4 MAC! \x1b[m \r\n"), std::string::npos);
    EXPECT_EQ(pass.traffic[4], healthy(4, true));
    ASSERT_EQ(pass.translated.size(), 4u) << out;
    EXPECT_EQ(pass.translated[2].first, 3);
    EXPECT_EQ(pass.translated[2].second.find("VOUT1"), std::string::npos);
    EXPECT_NE(pass.translated[2].second.find("BASS1 4\r\n"), std::string::npos);
    EXPECT_NE(pass.translated[1].second.find("VOUT1 25\r\n"), std::string::npos);
}

// A line that only ever sends NULs (a break every 150 ms) is a silent one:
// no quiet tick is held off by it, the pass takes as many as for silence.
TEST(SequencerRead, ANulTrickleIsSilence)
{
    std::vector<int> ticks, forced;
    std::vector<std::string> printed;
    for (bool trickle : {false, true}) {
        VirtualPass pass;
        pass.modules[2].silentMac = pass.modules[2].silentVersion = pass.modules[2].silentStatus = true;
        if (trickle) {
            pass.modules[2].chatterMs = 150;
            pass.modules[2].chatterText = std::string(1, '\0');
        }
        pass.run();
        ASSERT_EQ(pass.ended, 1);
        ticks.push_back(pass.ticks);
        forced.push_back(pass.forcedTicks);
        printed.push_back(pass.allPrinted());
    }
    EXPECT_EQ(ticks[1], ticks[0]);
    EXPECT_EQ(forced, (std::vector<int>{0, 0}));
    EXPECT_EQ(printed[1], printed[0]);
}

TEST(SequencerJudgement, MacJudgementCutsTheReplyTo127Bytes)
{
    Machine m;
    m.s.waitMac = 1;
    // The MAC line sits beyond the 127 bytes that are judged: no CR LF seen.
    std::string reply = std::string(126, 'z') + "\r\n02-4e-7a-00-00-01\r\n";
    linkOnRead(&m.s, reply.data(), (int)reply.size(), &m.a);
    updateMAC(&m.s, &m.a);
    EXPECT_NE(m.printed().find(" -_- Get wrong KVD1 MAC! "), std::string::npos);
    EXPECT_EQ(m.s.kvdMAC1Flag, 0);
}

TEST(SequencerJudgement, BinaryRepliesAreJudgedAsText)
{
    VirtualPass pass;
    pass.modules[0].raw["ROrvMac"] = std::string("\x00\xff\r\n", 4);
    pass.modules[1].raw["Version"] = std::string(600, '\xff') + "\r\n";
    pass.modules[2].raw["Version"] = "1.2\x01\r\n";
    pass.modules[3].raw["IPCFG"] = std::string(2000, '7');
    pass.run();
    ASSERT_EQ(pass.ended, 1);
    expectDrainedSelects(pass);
    std::string out = pass.allPrinted();
    EXPECT_NE(out.find("wrong KVD2 version"), std::string::npos);
    EXPECT_NE(out.find("wrong KVD3 version"), std::string::npos);
    for (const auto &t : pass.translated)
        EXPECT_LE(t.second.size(), 511u);
}

TEST(SequencerProvisioning, BurstWalksTheCommandTable)
{
    Machine m;
    m.s.linkPhase = PHASE_PROVISION;
    m.s.kvdMAC3Flag = 1;
    writeKVDWithCase(&m.s, &m.a);
    EXPECT_EQ(m.s.cmdIndex, 16);
    EXPECT_EQ(m.s.moduleNo, 4);
    std::string written;
    std::vector<int> selected;
    for (int i = 0; i < m.a.count; ++i) {
        if (m.a.items[i].type == ACT_WRITE)
            written += m.a.items[i].text;
        if (m.a.items[i].type == ACT_SELECT)
            selected.push_back(m.a.items[i].value);
    }
    EXPECT_EQ(written, provisioning(1, false) + provisioning(2, false) + provisioning(3, true) +
                           provisioning(4, false));
    EXPECT_EQ(selected, (std::vector<int>{2, 3, 4}));
    for (int i = 0; i < m.a.count; ++i)
        if (m.a.items[i].type == ACT_SELECT) {
            ASSERT_GT(i, 0);
            EXPECT_EQ(m.a.items[i - 1].type, ACT_DRAIN);
            EXPECT_EQ(m.a.items[i - 2].type, ACT_WRITE); // the module's last command
        }
    EXPECT_EQ(strlen(cmdStr[1]), 26u);
    EXPECT_EQ(strlen(cmdStr[2]), 11u);
    EXPECT_EQ(strlen(cmdStr[3]), 45u);
    EXPECT_EQ(strlen(cmdStr[4]), 14u);
    EXPECT_STREQ(cmdStr[0], "");
    EXPECT_STREQ(cmdStr[17], "");
}

// ---- Ends and the action list --------------------------------------------

std::vector<int> types(const LinkActions &a)
{
    std::vector<int> out;
    for (int i = 0; i < a.count; ++i)
        out.push_back(a.items[i].type);
    return out;
}

TEST(SequencerEnds, PortMissingStartsConsoleKeeperAndSelectsNoChannel)
{
    Machine m;
    linkNoPort(&m.s, &m.a);
    EXPECT_EQ(types(m.a), (std::vector<int>{ACT_START_KEEPER, ACT_PRINT, ACT_END}));
    EXPECT_EQ(m.printed(), "Module link pass abandoned: the serial port cannot be opened.\r\n");
    EXPECT_EQ(m.a.items[2].value, 1);
    EXPECT_EQ(m.s.ended, 1);
    linkActionsClear(&m.a);
    linkOnQuietTick(&m.s, &m.a);
    linkOnWritable(&m.s, &m.a);
    EXPECT_EQ(m.a.count, 0);
}

// A selection that fails ends the pass as a missing port does, with a line
// that names the selector; nothing more is done.
TEST(SequencerEnds, ASelectorThatFailsEndsThePass)
{
    struct Row {
        int outcome;
        const char *line;
    };
    const Row rows[] = {
        {SELECTOR_CANNOT_RUN,
         "Module link pass abandoned: the channel selector \"/mnt/mtd/bin/gpio_demo 2\" cannot be run.\r\n"},
        {SELECTOR_HUNG,
         "Module link pass abandoned: the channel selector \"/mnt/mtd/bin/gpio_demo 2\" did not end within 4000 ms.\r\n"},
        {SELECTOR_INCOMPLETE,
         "Module link pass abandoned: the channel selector \"/mnt/mtd/bin/gpio_demo 2\" was cut short by a signal.\r\n"},
    };
    for (const Row &r : rows) {
        Machine m;
        m.s.moduleNo = 2;
        m.s.waitMac = 1;
        linkSelectorFailed(&m.s, 2, r.outcome, &m.a);
        EXPECT_EQ(types(m.a), (std::vector<int>{ACT_START_KEEPER, ACT_PRINT, ACT_END})) << r.outcome;
        EXPECT_LE(m.a.count, LINK_ACTS_SELECTOR_FAILED);
        EXPECT_EQ(m.printed(), r.line);
        EXPECT_EQ(m.a.items[2].value, 1);
        linkActionsClear(&m.a);
        linkOnQuietTick(&m.s, &m.a);
        linkOnRead(&m.s, "x\r\n", 3, &m.a);
        linkOnQuietTick(&m.s, &m.a);
        EXPECT_EQ(m.a.count, 0);
    }
}

TEST(SequencerEnds, StartDrainsBeforeItSelectsChannel1)
{
    Machine m;
    linkStart(&m.s, &m.a);
    EXPECT_EQ(types(m.a), (std::vector<int>{ACT_DRAIN, ACT_SELECT}));
    EXPECT_EQ(m.a.items[1].value, 1);
}

// The list is sized for the worst event: the status queries sent with
// moduleNo 5 (module 4 silent), followed by the reboot end. It fills the list
// exactly; the other heavy events fit their bounds.
TEST(SequencerActions, WorstEventsFitTheList)
{
    {
        Machine m;
        m.s.linkPhase = PHASE_STATUS;
        m.s.moduleNo = 5;
        linkOnWritable(&m.s, &m.a);
        EXPECT_EQ(m.a.count, LINK_ACTS_STATUS_SEND);
        EXPECT_EQ(m.a.count, LINK_MAX_ACTIONS);
        EXPECT_EQ(m.a.items[m.a.count - 1].type, ACT_END);
    }
    {
        Machine m;
        m.s.linkPhase = PHASE_PROVISION;
        m.s.kvdMAC1Flag = m.s.kvdMAC2Flag = m.s.kvdMAC3Flag = m.s.kvdMAC4Flag = 1;
        linkOnWritable(&m.s, &m.a);
        EXPECT_EQ(m.a.count, LINK_ACTS_BURST);
    }
    for (int module : {1, 4}) {
        // A wrong MAC: five lines for module 1 (with "incorrect"), four for
        // module 4, which moves on to the next phase (two selections).
        Machine m;
        m.s.moduleNo = module;
        m.s.waitMac = 1;
        m.s.sendPending = 0;
        const char reply[] = "ff-ff-ff-ff-ff-ff\r\n";
        linkOnRead(&m.s, reply, (int)strlen(reply), &m.a);
        linkOnQuietTick(&m.s, &m.a);
        EXPECT_EQ(m.a.count, module == 1 ? 5 + LINK_ACTS_SELECT : 4 + 2 * LINK_ACTS_SELECT) << module;
        EXPECT_LE(m.a.count, LINK_ACTS_MAC_JUDGEMENT) << module;
    }
}

TEST(SequencerActionsDeathTest, AnEventBeyondTheListFailsLoudly)
{
    Machine m;
    m.s.sendPending = 0; // stray bytes: one printed line each
    EXPECT_DEATH(
        {
            for (int i = 0; i <= LINK_MAX_ACTIONS; ++i)
                linkOnRead(&m.s, "x", 1, &m.a);
        },
        "more than [0-9]+ actions for one event");
}

} // namespace
