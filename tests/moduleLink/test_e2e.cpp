// The real moduleLink binary against the simulated module bank: one full
// pass per row, each on its own board. Checks the bytes each channel
// received, the console, the stores and whether consoleKeeper was started.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <signal.h>
#include <sys/resource.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "hex.h"

using nlohmann::json;

namespace {

const std::string kStatus10 =
    "ROrvMac\rIPCFG\rHDCPSet1 sta\rPrefTimg sta\rAudioOut1 sta\rVOUTMute1 sta\rVOUT1 sta\r"
    "BASS1 sta\rTREBLE1 sta\rDspwake\r";

std::string provisioning(int n, bool withMac)
{
    std::string d = std::to_string(n);
    return (withMac ? "SOrvMac 02-4e-7a-00-00-0" + d + "\r" : std::string()) +
           "IPDHCP off\rIPStatic 168.95.0.1" + d + " 255.255.0.0 168.95.0.10\rIPTimeout 240\r";
}

std::string healthy(int n, bool withMac = false)
{
    return "ROrvMac\rVersion\r" + provisioning(n, withMac) + kStatus10;
}


json readJson(const std::string &path)
{
    json j = json::parse(sim::readFile(path), nullptr, false);
    return j.is_discarded() ? json() : j;
}

struct Row {
    const char *name;
    const char *scenario; // the bank's scenario; nullptr: no bank, no port
    int expectRc;
    std::vector<std::string> printed;
    std::vector<std::string> notPrinted;
    std::map<int, std::string> traffic; // exact bytes per channel, 0 = none selected
    std::vector<int> versions;          // modules whose version reached the status store
    bool keeper;
    bool sigint = false;
    bool refuseStores = false;
    int waitMs = 60000; // for moduleLink to end
    bool pacedCpu = false; // the pass may use at most 5 % of one core
    int wire = 0;          // 1: on the paced wire; 2: the same with tcdrain() returning at once
    int sigintEveryUs = 0; // a storm of SIGINT at this period for the whole pass
    // The storm goes to moduleLink's process group (a Ctrl-C on the
    // console), from the moment the sigintFromSelect-th selector run has
    // begun (0: from the start), sigintCount signals (0: to the end).
    bool sigintGroup = false;
    int sigintFromSelect = 0;
    int sigintCount = 0;
    // The channel selector: "missing", "noexec" (not executable), or a mode
    // of the stub ("failing", "hang"); empty: the stub as it is.
    const char *selector = "";
};

void PrintTo(const Row &r, std::ostream *os)
{
    *os << r.name;
}

const Row kRows[] = {
    {"AllHealthy", "{}", 0,
     {"[writeKVDWithCase] [636] KVD1 MAC already set.\r\n ", "[writeKVDWithCase] [712] KVD4 MAC already set.\r\n ",
      "\x1b[0;36m Get KVD4 IP=168.95.0.14 255.255.0.0 168.95.0.10, MAC=02-4e-7a-00-00-04 \x1b[m \r\n",
      "Get all value from KVD4 modules.\r\n", "Init complete...\nClose...\n"},
     {"wrong", "fail", "fac boot", "Reboot"},
     {{1, healthy(1)}, {2, healthy(2)}, {3, healthy(3)}, {4, healthy(4)}},
     {1, 2, 3, 4}, true},
    {"WrongMacOnModule2", R"({"modules":{"2":{"mac":"02-4e-7a-00-00-07"}}})", 0,
     {"@@@KVD2 MAC 02-4e-7a-00-00-07\r\n\x1b[0;36m -_- Get wrong KVD2 MAC! \x1b[m \r\n"},
     {"KVD2 MAC already set", "KVD2 MAC incorrect"},
     {{1, healthy(1)}, {2, healthy(2, true)}, {3, healthy(3)}, {4, healthy(4)}},
     {1, 2, 3, 4}, true},
    {"LfOnlyMacReply", R"({"modules":{"3":{"replies":{"ROrvMac":{"text":"02-4e-7a-00-00-03\n"}}}}})", 0,
     {"\x1b[0;36m -_- Get wrong KVD3 MAC! \x1b[m \r\n", "[688] KVD3 MAC already set."},
     {"@@@KVD3"},
     {{1, healthy(1)}, {2, healthy(2)}, {3, healthy(3)}, {4, healthy(4)}},
     {1, 2, 3, 4}, true},
    {"VersionWithALetter", R"({"modules":{"1":{"version":"V1.2"}}})", 0,
     {"\x1b[0;36m -_- Get wrong KVD1 version! \x1b[m \r\n"}, {}, {}, {2, 3, 4}, true},
    {"Module3SilentInVersionRead", R"({"modules":{"3":{"silent":["version"]}}})", 0,
     {"\x1b[0;36m Get KVD3 version fail! \x1b[m \r\n"}, {}, {{3, healthy(3)}, {4, healthy(4)}}, {1, 2, 4}, true},
    {"Module1LateThenModule2FailsAtItsFirstTick",
     R"({"modules":{"1":{"delayMs":{"version":300}},"2":{"delayMs":{"version":300}}}})", 0,
     {"\x1b[0;36m Get KVD2 version fail! \x1b[m \r\n"}, {"KVD1 version fail", "KVD3 version fail"}, {},
     {1, 3, 4}, true},
    {"NoProvisioningReply",
     R"({"modules":{"1":{"silent":["provision"]},"2":{"silent":["provision"]},"3":{"silent":["provision"]},"4":{"silent":["provision"]}}})",
     0, {"\x1b[0;36m Get KVD4 IP or MAC fail!(Write Part) \x1b[m \r\nGet all value from KVD1 modules."},
     {"Get KVD4 IP="}, {{1, healthy(1)}, {4, healthy(4)}}, {1, 2, 3, 4}, true},
    {"Modules2And4SilentInStatusRead",
     R"({"modules":{"2":{"silent":["status"]},"4":{"silent":["status"]}}})", 0,
     {"\x1b[0;36m Get KVD2 IP or MAC fail!(Read Part) \x1b[m \r\n",
      "\x1b[0;36m Get KVD4 IP or MAC fail!(Read Part) \x1b[m \r\nGet all value from KVD5 modules.\r\n"
      "Reboot KVD modules.\r\n\x1b[0;32;32m Init complete... \x1b[m \nClose...\n"},
     {"Init complete...\n"},
     {{0, kStatus10}, {1, healthy(1) + "fac boot\r"}, {2, healthy(2) + "fac boot\r"},
      {3, healthy(3) + "fac boot\r"}, {4, healthy(4) + "fac boot\r"}},
     {1, 2, 3, 4}, true},
    {"Module2SilentOnMacQuery", R"({"modules":{"2":{"silent":["mac"]}}})", 0,
     {"\x1b[0;36m Get KVD2 MAC fail! \x1b[m \r\n", "[663] KVD2 MAC already set.", "Init complete...\n"},
     {"Get wrong KVD2"}, {{2, healthy(2)}, {3, healthy(3)}}, {1, 2, 3, 4}, true},
    {"SigintDuringThePass", "{}", 0, {"Init complete...\nClose...\n"}, {},
     {{1, healthy(1)}, {2, healthy(2)}, {3, healthy(3)}, {4, healthy(4)}}, {1, 2, 3, 4}, true, true},
    // consoleKeeper needs no serial port: it is started all the same, no
    // channel is selected, the exit status tells of the failure.
    {"PortMissing", nullptr, 1,
     {"] open uart dev ", "/dev/ttyS10 failed!\r\nModule link pass abandoned"}, {"Init complete"}, {}, {}, true},
    // Module 1 answers its MAC query 300 ms late; module 2, with a foreign
    // MAC, 250 ms late: its MAC check has its own two quiet ticks, so the
    // foreign MAC is seen and module 2 gets its MAC command.
    {"MacLateThenForeignMacOnModule2",
     R"({"modules":{"1":{"delayMs":{"mac":300}},"2":{"mac":"02-4e-7a-00-00-09","delayMs":{"mac":250}}}})", 0,
     {"@@@KVD2 MAC 02-4e-7a-00-00-09\r\n\x1b[0;36m -_- Get wrong KVD2 MAC! \x1b[m \r\n", "Init complete...\n"},
     {"MAC fail", "KVD2 MAC already set"},
     {{1, healthy(1)}, {2, healthy(2, true)}, {3, healthy(3)}, {4, healthy(4)}},
     {1, 2, 3, 4}, true},
    // Module 2 sends a line feed every 150 ms, so the line is never quiet
    // while it is selected: after 2 s its replies are judged all the same
    // and the pass ends.
    {"ChatteringModule2", R"({"modules":{"2":{"chatter":{"everyMs":150,"text":"\n"}}}})", 0,
     {"\x1b[0;36m ^_^ Get correct KVD2 MAC! \x1b[m \r\n", "Get all value from KVD2 modules.\r\n",
      "Init complete...\nClose...\n"},
     {"fail", "KVD2 IP or MAC wrong", "wrong KVD2"},
     {{2, healthy(2)}},
     {1, 2, 3, 4}, true, false, false, 30000},
    {"BadRepliesAndRefusingStores",
     R"({"modules":{
        "1":{"replies":{"ROrvMac":{"hex":"00ff0d0aff"},"TREBLE1 sta":{"text":"TREBLE1 ","repeat":300}}},
        "2":{"replies":{"Version":{"hex":"ff","repeat":600},"HDCPSet1 sta":{"hex":"0a0d0000"}}},
        "3":{"replies":{"IPCFG":{"text":"IP 168.95.0.13 ","repeat":200},"Dspwake":null}},
        "4":{"replies":{"IPTimeout":{"text":"X","repeat":3000},"VOUT1 sta":{"text":"VOUT1 \u00ff\r\n"}}}}})",
     0, {"Get wrong KVD2 version!", "user_config_update VOUT1 1\r\n", "Init complete...\n"}, {}, {}, {}, true,
     false, true},
    // The bank hangs up the port when module 1 has heard its version query:
    // every read fails from then on. No reply is judged, every later step
    // times out at the tick's pace, the end steps run, consoleKeeper starts.
    {"BankHangsUpMidPass", R"({"hangUpAfterCommands":5})", 0,
     {"\x1b[0;36m Get KVD1 version fail! \x1b[m \r\n", "\x1b[0;36m Get KVD4 IP or MAC fail!(Write Part) \x1b[m",
      "\x1b[0;36m Get KVD4 IP or MAC fail!(Read Part) \x1b[m \r\nGet all value from KVD5 modules.\r\n"
      "Reboot KVD modules.\r\n\x1b[0;32;32m Init complete... \x1b[m \nClose...\n"},
     {"wrong"}, {}, {}, true, false, false, 60000, true},
    // Module 3 answers every command with random bytes: each of its replies
    // is judged wrong, nothing of it is published or translated.
    {"GarbledModule3", R"({"modules":{"3":{"garbled":{"seed":7}}}})", 0,
     {"\x1b[0;36m -_- Get wrong KVD3 MAC! \x1b[m \r\n", "\x1b[0;36m -_- Get wrong KVD3 version! \x1b[m \r\n",
      "\x1b[0;36m Get KVD3 IP or MAC wrong! \x1b[m \r\n", "Init complete...\nClose...\n"},
     {"fail", "wrong KVD1", "wrong KVD2", "wrong KVD4"},
     {{1, healthy(1)}, {2, healthy(2)}, {4, healthy(4)}}, {1, 2, 4}, true},
    // The first two selector runs take 2.1 s, and module 1 answers its MAC
    // query after one quiet tick: the reply's time starts when the query
    // has been written, so the selector's run is no quiet tick of its own
    // and the late answer is still heard.
    {"SlowSelectorThenLateMac", R"({"selectDelayMs":2100,"selectDelayCount":2,"modules":{"1":{"delayMs":{"mac":300}}}})",
     0, {"\x1b[0;36m ^_^ Get correct KVD1 MAC! \x1b[m \r\n", "Init complete...\nClose...\n"},
     {"fail", "wrong"},
     {{1, healthy(1)}, {2, healthy(2)}, {3, healthy(3)}, {4, healthy(4)}}, {1, 2, 3, 4}, true},
    // On a wire that takes its time (86.8 us a byte): the drain before every
    // selection keeps each module's bytes on its own channel, the healthy
    // pass and end B alike.
    {"AllHealthyOnPacedWire", "{}", 0, {"Init complete...\nClose...\n"}, {"wrong", "fail", "fac boot"},
     {{1, healthy(1)}, {2, healthy(2)}, {3, healthy(3)}, {4, healthy(4)}}, {1, 2, 3, 4}, true,
     false, false, 60000, false, 1},
    {"EndBOnPacedWire", R"({"modules":{"4":{"silent":["status"]}}})", 0,
     {"Reboot KVD modules.\r\n\x1b[0;32;32m Init complete... \x1b[m \nClose...\n"}, {"Init complete...\n"},
     {{0, kStatus10}, {1, healthy(1) + "fac boot\r"}, {2, healthy(2) + "fac boot\r"},
      {3, healthy(3) + "fac boot\r"}, {4, healthy(4) + "fac boot\r"}},
     {1, 2, 3, 4}, true, false, false, 60000, false, 1},
    // The same wire with the drain skipped (tcdrain returns at once, as on a
    // pseudo-terminal): the tail of a module's provisioning burst is still
    // on the wire when the multiplexer switches and reaches the next module.
    // The wire runs at 4800 bit/s here (a burst takes 200 ms): at 115200 a
    // burst is gone in 8.3 ms, and on a loaded machine the simulated
    // selector may take longer than that, which would hide the fault.
    {"DrainSkippedOnPacedWire", "{}", 0, {"Init complete..."}, {}, {}, {1, 2, 3, 4}, true,
     false, false, 60000, false, 2},
    // Module 1 floods the line (a text whenever the last has left) and the
    // multiplexer takes 50 ms to switch, as a slow one on a board may: what
    // module 1 sent meanwhile waits in the port when module 2 is asked, and
    // must not be taken for its reply. Module 1's own replies drown (its
    // version is one never published: a loaded machine may let it through).
    // A storm of SIGINT (a wait it interrupts is taken up again) while
    // module 2 answers its version in 150 ms, inside the two quiet ticks it
    // has: every reply is heard at either pace.
    {"SigintEvery50msModule2VersionIn150ms", R"({"modules":{"2":{"delayMs":{"version":150}}}})", 0,
     {"Init complete...\nClose...\n"}, {"wrong", "fail"},
     {{1, healthy(1)}, {2, healthy(2)}, {3, healthy(3)}, {4, healthy(4)}}, {1, 2, 3, 4}, true,
     false, false, 60000, false, 0, 50000},
    {"SigintEvery1msModule2VersionIn150ms", R"({"modules":{"2":{"delayMs":{"version":150}}}})", 0,
     {"Init complete...\nClose...\n"}, {"wrong", "fail"},
     {{1, healthy(1)}, {2, healthy(2)}, {3, healthy(3)}, {4, healthy(4)}}, {1, 2, 3, 4}, true,
     false, false, 60000, false, 0, 1000},
    // A break on the line (a NUL byte) at the start of module 2's status
    // answer: it costs nothing of the status behind it.
    {"BreakAtTheStartOfModule2sStatusAnswer",
     R"({"modules":{"2":{"noise":{"cmd":"ROrvMac","phase":"status","at":0,"byte":"break"}}}})", 0,
     {"Get all value from KVD2 modules.\r\n", "Init complete...\nClose...\n"}, {"wrong", "fail"},
     {{1, healthy(1)}, {2, healthy(2)}, {3, healthy(3)}, {4, healthy(4)}}, {1, 2, 3, 4}, true},
    // A real break replaces the byte under it: module 2's version "1.2" and
    // "15" around a break, module 3's volume "VOUT1 " and "5". Neither is
    // put together into a value ("1.215", volume 5): the version is judged
    // wrong, the volume line is left out, the rest of the status stored.
    {"BreaksInPlaceOfABytesOfModule2sVersionAndModule3sVolume",
     R"({"modules":{"2":{"noise":{"cmd":"Version","at":3,"byte":"break"}},
                   "3":{"noise":{"cmd":"VOUT1 sta","at":6,"byte":"break"}}}})", 0,
     {"\x1b[0;36m -_- Get wrong KVD2 version! \x1b[m \r\n", "Init complete...\nClose...\n"},
     {"wrong KVD1", "wrong KVD3", "wrong KVD4", "fail", "IP or MAC wrong"},
     {{1, healthy(1)}, {2, healthy(2)}, {3, healthy(3)}, {4, healthy(4)}}, {1, 3, 4}, true},
    // A selector that cannot be run (missing: the shell's 127; not
    // executable: 126) or that hangs proves that no switch happened: the
    // pass ends as without a port, nothing is written to any module.
    {"SelectorMissing", "{}", 1,
     {"Module link pass abandoned: the channel selector \"/mnt/mtd/bin/gpio_demo 1\" cannot be run.\r\n"},
     {"Init complete", "Get"}, {}, {}, true, false, false, 60000, false, 0, 0, false, 0, 0, "missing"},
    {"SelectorNotExecutable", "{}", 1,
     {"Module link pass abandoned: the channel selector \"/mnt/mtd/bin/gpio_demo 1\" cannot be run.\r\n"},
     {"Init complete", "Get"}, {}, {}, true, false, false, 60000, false, 0, 0, false, 0, 0, "noexec"},
    {"SelectorHangs", "{}", 1,
     {"Module link pass abandoned: the channel selector \"/mnt/mtd/bin/gpio_demo 1\" did not end within 4000 ms.\r\n"},
     {"Init complete", "Get"}, {}, {}, true, false, false, 30000, false, 0, 0, false, 0, 0, "hang"},
    // A selector that switches and then reports a failure of its own: its
    // status is not used, the pass is a healthy one.
    {"SelectorReportingAFailureAfterItsSwitch", "{}", 0, {"Init complete...\nClose...\n"}, {"wrong", "fail"},
     {{1, healthy(1)}, {2, healthy(2)}, {3, healthy(3)}, {4, healthy(4)}}, {1, 2, 3, 4}, true,
     false, false, 60000, false, 0, 0, false, 0, 0, "failing"},
    // A Ctrl-C on the console reaches moduleLink's whole process group. Ten
    // of them, 1 ms apart, from the start of the status read's switch to
    // channel 2 (the 20th selector run), once cut that run short: module
    // 2's status was read from module 1 (its own bass, treble and volume
    // here) into analogOutB. A storm at 1 ms and at 20 ms for the whole
    // pass once let only a few switches happen.
    {"CtrlCToTheGroupDuringTheStatusReadsSwitchToChannel2",
     R"({"modules":{"1":{"replies":{"BASS1 sta":"BASS1 1","TREBLE1 sta":"TREBLE1 -1","VOUT1 sta":"VOUT1 21"}}}})", 0,
     {"Init complete...\nClose...\n"}, {"wrong", "fail"},
     {{1, healthy(1)}, {2, healthy(2)}, {3, healthy(3)}, {4, healthy(4)}}, {1, 2, 3, 4}, true,
     false, false, 60000, false, 0, 1000, true, 20, 10},
    {"CtrlCStormToTheGroupEvery1ms", "{}", 0, {"Init complete...\nClose...\n"}, {"wrong", "fail"},
     {{1, healthy(1)}, {2, healthy(2)}, {3, healthy(3)}, {4, healthy(4)}}, {1, 2, 3, 4}, true,
     false, false, 60000, false, 0, 1000, true},
    {"CtrlCStormToTheGroupEvery20ms", "{}", 0, {"Init complete...\nClose...\n"}, {"wrong", "fail"},
     {{1, healthy(1)}, {2, healthy(2)}, {3, healthy(3)}, {4, healthy(4)}}, {1, 2, 3, 4}, true,
     false, false, 60000, false, 0, 20000, true},
    // Module 3 is silent but for a NUL (a break) every 170 ms: NULs alone
    // are no activity, so it times out as a silent module does (its quiet
    // ticks once took 2 s each, 24 s more), and the log says it once.
    {"NulTrickleOnSilentModule3", R"({"modules":{"3":{"silent":true,"chatter":{"everyMs":170,"hex":"00"}}}})", 0,
     {"\x1b[0;36m Get KVD3 MAC fail! \x1b[m \r\n", "\x1b[0;36m Get KVD3 version fail! \x1b[m \r\n",
      "\x1b[0;36m Get KVD3 IP or MAC fail!(Read Part) \x1b[m \r\n", "Init complete...\nClose...\n"},
     {"wrong"}, {{1, healthy(1)}, {2, healthy(2)}, {4, healthy(4)}}, {1, 2, 4}, true,
     false, false, 15000},
    // A multiplexer that completes its switch 1 ms after the selector has
    // returned, on the paced wire: the line settles before the next module
    // is asked, so no command reaches the old module. With module 1
    // flooding meanwhile, what it sent after the selector returned is no
    // part of module 2's replies (module 1's own version, which a loaded
    // machine may let through the flood, is one that is never published).
    {"LateSwitchOnPacedWire", R"({"switchLateMs":1})", 0, {"Init complete...\nClose...\n"}, {"wrong", "fail"},
     {{1, healthy(1)}, {2, healthy(2)}, {3, healthy(3)}, {4, healthy(4)}}, {1, 2, 3, 4}, true,
     false, false, 60000, false, 1},
    {"FloodingModule1WithALateSwitch", R"({"switchLateMs":2,"modules":{"1":{"flood":true,"version":"V9"}}})", 0,
     {"\x1b[0;36m ^_^ Get correct KVD2 MAC! \x1b[m \r\n", "Get all value from KVD4 modules.\r\n",
      "Init complete...\nClose...\n"},
     {"wrong KVD2", "wrong KVD3", "wrong KVD4", "KVD2 version fail", "KVD3 version fail", "KVD4 version fail",
      "KVD2 IP or MAC", "KVD3 IP or MAC", "KVD4 IP or MAC", "Reboot"},
     {{2, healthy(2)}, {3, healthy(3)}, {4, healthy(4)}}, {2, 3, 4}, true, false, false, 60000, false, 1},
    {"FloodingModule1WithASlowSelector", R"({"selectSwitchMs":50,"modules":{"1":{"flood":true,"version":"V9"}}})", 0,
     {"\x1b[0;36m ^_^ Get correct KVD2 MAC! \x1b[m \r\n", "Get all value from KVD4 modules.\r\n",
      "Init complete...\nClose...\n"},
     {"wrong KVD2", "wrong KVD3", "wrong KVD4", "KVD2 version fail", "KVD3 version fail", "KVD4 version fail",
      "KVD2 IP or MAC", "KVD3 IP or MAC", "KVD4 IP or MAC", "Reboot"},
     {{2, healthy(2)}, {3, healthy(3)}, {4, healthy(4)}}, {2, 3, 4}, true, false, false, 60000, false, 1},
};

class ModuleLinkPass : public ::testing::TestWithParam<Row> {};

TEST_P(ModuleLinkPass, AgainstTheModuleBank)
{
    const Row &r = GetParam();
    sim::Board board;
    ASSERT_TRUE(sim::writeFile(board.path("/mnt/mtd/bin/consoleKeeper"),
                               sim::readFile(sim::sourceDir() + "/sim/modulebank/consoleKeeper-stub"), 0755));
    if (r.refuseStores) {
        // Locks that cannot be opened: both stores refuse every document.
        ASSERT_EQ(system(("mkdir -p '" + board.path("/tmp/platform/status.lock") + "' '" +
                          board.path("/mnt/mtd/platform/config.lock") + "'")
                             .c_str()),
                  0);
    }
    sim::Process bank;
    if (r.scenario != nullptr) {
        ASSERT_TRUE(sim::writeFile(board.path("/sim/scenario.json"), r.scenario));
        bank = board.start(sim::simDir() + "/kvdbank", {"--scenario", board.path("/sim/scenario.json")}, "bank");
        ASSERT_TRUE(sim::waitFor([&] { return access(board.path("/dev/ttyS10").c_str(), F_OK) == 0; }, 10000))
            << sim::readFile(bank.stderrPath);
    }
    const std::string selector = board.path("/mnt/mtd/bin/gpio_demo"), mode = r.selector;
    if (mode == "missing") {
        ASSERT_EQ(unlink(selector.c_str()), 0);
    } else if (mode == "noexec") {
        ASSERT_EQ(chmod(selector.c_str(), 0644), 0);
    } else if (!mode.empty()) {
        ASSERT_TRUE(sim::writeFile(board.path("/sim/selector-mode"), mode + "\n"));
    }
    struct rusage before;
    getrusage(RUSAGE_CHILDREN, &before);
    double started = sim::monotonicSeconds();
    std::map<std::string, std::string> env;
    if (r.wire != 0)
        env = sim::withPacedWire(r.wire == 2 ? std::map<std::string, std::string>{{"SIM_WIRE_SKIP_DRAIN", "1"},
                                                                                  {"SIM_WIRE_RATE", "4800"}}
                                             : std::map<std::string, std::string>{});
    sim::Process link = board.start("moduleLink", {}, "moduleLink", env);
    if (r.sigint) {
        for (int i = 0; i < 3; ++i) {
            sim::sleepMs(700);
            kill(link.pid, SIGINT);
        }
    }
    std::string outPath = link.stdoutPath, errPath = link.stderrPath;
    if (r.sigintEveryUs > 0) {
        // Until moduleLink has ended, seen without reaping it (its pid stays
        // its own while the storm runs).
        std::atomic<bool> ended(false);
        std::thread storm([&] {
            // From the moment moduleLink catches SIGINT (before, it would end it).
            auto catches = [&] {
                std::string st = sim::readFile("/proc/" + std::to_string(link.pid) + "/status");
                size_t at = st.find("SigCgt:");
                return at != std::string::npos && (strtoull(st.c_str() + at + 7, nullptr, 16) & (1ull << (SIGINT - 1)));
            };
            while (!ended && !catches())
                usleep(1000);
            const std::string selections = board.path("/sim/log/gpio_demo.log");
            while (!ended && r.sigintFromSelect > 0) {
                std::string log = sim::readFile(selections);
                if (std::count(log.begin(), log.end(), '\n') >= r.sigintFromSelect)
                    break;
                usleep(200);
            }
            for (int sent = 0; !ended && (r.sigintCount == 0 || sent < r.sigintCount); ++sent) {
                kill(r.sigintGroup ? -link.pid : link.pid, SIGINT);
                usleep((useconds_t)r.sigintEveryUs);
            }
        });
        sim::waitFor(
            [&] {
                siginfo_t info;
                memset(&info, 0, sizeof(info));
                return waitid(P_PID, (id_t)link.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == link.pid;
            },
            r.waitMs, 5);
        ended = true;
        storm.join();
    }
    int rc = board.wait(link, r.waitMs);
    double wall = sim::monotonicSeconds() - started;
    if (r.pacedCpu) {
        // moduleLink and the selector runs it waited for (all reaped now).
        struct rusage after;
        getrusage(RUSAGE_CHILDREN, &after);
        double cpu = (double)(after.ru_utime.tv_sec - before.ru_utime.tv_sec + after.ru_stime.tv_sec -
                              before.ru_stime.tv_sec) +
                     (double)(after.ru_utime.tv_usec - before.ru_utime.tv_usec + after.ru_stime.tv_usec -
                              before.ru_stime.tv_usec) / 1e6;
        EXPECT_LT(cpu, 0.05 * wall) << "CPU " << cpu << " s over " << wall << " s";
        printf("pass: %.2f s wall, %.3f s CPU (%.1f %%)\n", wall, cpu, 100 * cpu / wall);
    }
    if (r.scenario != nullptr) {
        board.stop(bank, SIGTERM);
        EXPECT_EQ(board.wait(bank, 10000), 0);
    }
    std::string out = sim::readFile(outPath), err = sim::readFile(errPath);
    EXPECT_EQ(rc, r.expectRc) << out << err;

    for (const auto &p : r.printed)
        EXPECT_NE(out.find(p), std::string::npos) << "missing: " << p;
    for (const auto &p : r.notPrinted)
        EXPECT_EQ(out.find(p), std::string::npos) << "unexpected: " << p;

    // Traffic per channel, from the bank's record.
    std::map<int, std::string> traffic;
    std::vector<json> events;
    if (r.scenario != nullptr) {
        std::string log = sim::readFile(board.path("/sim/log/modulebank.log"));
        size_t start = 0;
        while (start < log.size()) {
            size_t nl = log.find('\n', start);
            json ev = json::parse(log.substr(start, nl - start), nullptr, false);
            ASSERT_FALSE(ev.is_discarded());
            events.push_back(ev);
            if (ev["ev"] == "rx")
                traffic[ev["ch"].get<int>()] += sim::fromHex(ev["hex"].get<std::string>());
            start = nl == std::string::npos ? log.size() : nl + 1;
        }
    }
    for (const auto &t : r.traffic)
        EXPECT_EQ(traffic[t.first], t.second) << "channel " << t.first;
    if (r.wire == 2) {
        // The four bursts leave in one stream, in order, nothing lost; each
        // byte reaches the channel selected when it arrives, so bytes of
        // module n's burst are recorded on channel n+1 (or later), never on
        // an earlier one.
        std::string stream, bursts;
        std::vector<int> channelOf, ownerOf;
        for (const auto &ev : events) {
            if (ev["ev"] != "rx")
                continue;
            std::string bytes = sim::fromHex(ev["hex"].get<std::string>());
            stream += bytes;
            channelOf.insert(channelOf.end(), bytes.size(), ev["ch"].get<int>());
        }
        for (int n = 1; n <= 4; ++n) {
            bursts += provisioning(n, false);
            ownerOf.insert(ownerOf.end(), provisioning(n, false).size(), n);
        }
        size_t at = stream.find(bursts);
        ASSERT_NE(at, std::string::npos) << stream;
        int crossed = 0;
        for (size_t i = 0; i < bursts.size(); ++i) {
            EXPECT_GE(channelOf[at + i], ownerOf[i]) << i;
            crossed += channelOf[at + i] == ownerOf[i] + 1 ? 1 : 0;
        }
        printf("%d bytes of module n's burst reached channel n+1\n", crossed);
        EXPECT_GT(crossed, 0);
    } else if (r.traffic.count(0) == 0 && r.scenario != nullptr) {
        EXPECT_EQ(traffic.count(0), 0u) << traffic[0];
    }
    // The MAC command goes only to a module whose MAC reply was read and wrong.
    for (int n = 1; n <= 4; ++n) {
        bool sent = traffic[n].find("SOrvMac") != std::string::npos;
        bool wrongMac = out.find("@@@KVD" + std::to_string(n)) != std::string::npos &&
                        out.find("-_- Get wrong KVD" + std::to_string(n) + " MAC") != std::string::npos;
        EXPECT_EQ(sent, wrongMac) << n;
    }

    // Versions in the status store.
    json status = readJson(board.path("/tmp/platform/status.json"));
    std::vector<int> versions;
    for (int n = 1; n <= 4; ++n) {
        std::string key = "mcu" + std::to_string(n);
        if (status.is_object() && status.contains("device") &&
            status["device"]["deviceVersion"]["others"].contains(key)) {
            EXPECT_EQ(status["device"]["deviceVersion"]["others"][key]["version"], "1.2.15");
            versions.push_back(n);
        }
    }
    EXPECT_EQ(versions, r.versions);

    std::string keeperLog = sim::readFile(board.path("/sim/log/consoleKeeper.log"));
    if (r.keeper) {
        // Started in the background: give it a moment to record itself.
        sim::waitFor([&] { return !sim::readFile(board.path("/sim/log/consoleKeeper.log")).empty(); }, 5000);
        keeperLog = sim::readFile(board.path("/sim/log/consoleKeeper.log"));
        EXPECT_EQ(std::count(keeperLog.begin(), keeperLog.end(), '\n'), 1) << keeperLog;
    } else {
        EXPECT_EQ(keeperLog, "");
    }
    if (r.scenario == nullptr) {
        EXPECT_EQ(sim::readFile(board.path("/sim/log/gpio_demo.log")), ""); // no channel selected
    }

    std::string name = r.name;
    if (name == "AllHealthy") {
        json config = readJson(board.path("/mnt/mtd/platform/config.json"));
        for (const char *letter : {"A", "B", "C", "D"}) {
            std::string a = std::string("analogOut") + letter, o = std::string("opticalOut") + letter;
            EXPECT_EQ(config["audio"]["audOut"]["analogOut"][a]["audioSinkControl"],
                      (json{{"mute", false}, {"volume", 25}, {"bass", 4}, {"treble", -2}}));
            EXPECT_EQ(config["audio"]["audOut"]["opticalOut"][o]["audioSinkControl"],
                      (json{{"mute", false}, {"volume", 3}, {"bass", 4}, {"treble", -2}}));
            EXPECT_EQ(config["video"]["vidOut"]["hdmiOut"][std::string("hdmiOut") + letter]["audioMute"], false);
        }
        for (int n = 1; n <= 4; ++n) {
            std::string d = std::to_string(n);
            EXPECT_EQ(config["video"]["vidIn"]["hdmiIn"]["hdmiIn" + d], (json{{"hdcpSet", "on"}, {"prefTimg", 3}}));
            EXPECT_EQ(config["system"]["boardTest"]["module" + d]["dspStatus"], true);
        }
        json summary = readJson(board.path("/sim/log/modulebank-summary.json"));
        EXPECT_EQ(summary["selects"], (json{1, 1, 2, 2, 3, 3, 4, 4, 1, 1, 2, 3, 4, 1, 1, 2, 3, 4, 1, 2, 3, 4}));
        EXPECT_EQ(summary["modules"]["3"]["provisioning"],
                  (json{"IPDHCP off", "IPStatic 168.95.0.13 255.255.0.0 168.95.0.10", "IPTimeout 240"}));
    }
    if (name == "BreakAtTheStartOfModule2sStatusAnswer") {
        json config = readJson(board.path("/mnt/mtd/platform/config.json"));
        EXPECT_EQ(config["video"]["vidIn"]["hdmiIn"]["hdmiIn2"], (json{{"hdcpSet", "on"}, {"prefTimg", 3}}));
        EXPECT_EQ(config["audio"]["audOut"]["analogOut"]["analogOutB"]["audioSinkControl"],
                  (json{{"mute", false}, {"volume", 25}, {"bass", 4}, {"treble", -2}}));
        EXPECT_NE(err.find("<4> [linkOnRead] [540] KVD2: 1 NUL byte(s) read, a break on the line (1 in this pass)\n"),
                  std::string::npos)
            << err;
    }
    if (name == "BreaksInPlaceOfABytesOfModule2sVersionAndModule3sVolume") {
        json config = readJson(board.path("/mnt/mtd/platform/config.json"));
        json analogC = config["audio"]["audOut"]["analogOut"]["analogOutC"]["audioSinkControl"];
        EXPECT_EQ(analogC, (json{{"mute", false}, {"bass", 4}, {"treble", -2}})) << analogC;
        EXPECT_FALSE(config["audio"]["audOut"]["opticalOut"]["opticalOutC"]["audioSinkControl"].contains("volume"));
        EXPECT_EQ(config["audio"]["audOut"]["analogOut"]["analogOutB"]["audioSinkControl"]["volume"], 25);
    }
    if (name == "CtrlCToTheGroupDuringTheStatusReadsSwitchToChannel2") {
        json config = readJson(board.path("/mnt/mtd/platform/config.json"));
        EXPECT_EQ(config["audio"]["audOut"]["analogOut"]["analogOutA"]["audioSinkControl"],
                  (json{{"mute", false}, {"volume", 21}, {"bass", 1}, {"treble", -1}}));
        for (const char *letter : {"B", "C", "D"})
            EXPECT_EQ(config["audio"]["audOut"]["analogOut"][std::string("analogOut") + letter]["audioSinkControl"],
                      (json{{"mute", false}, {"volume", 25}, {"bass", 4}, {"treble", -2}}))
                << letter;
    }
    if (std::string(r.selector) == "missing" || std::string(r.selector) == "noexec" ||
        std::string(r.selector) == "hang") {
        for (const auto &t : traffic)
            EXPECT_EQ(t.second, "") << "channel " << t.first; // not a byte to any module
    }
    if (std::string(r.selector) == "hang") {
        EXPECT_GE(wall, 3.9);
    }
    if (name == "NulTrickleOnSilentModule3") {
        size_t lines = 0;
        for (size_t at = err.find("[linkOnRead] [540] "); at != std::string::npos;
             at = err.find("[linkOnRead] [540] ", at + 1))
            ++lines;
        EXPECT_EQ(lines, 1u) << err;
        EXPECT_NE(err.find("[linkOnRead] [540] KVD3: 1 NUL byte(s) read, a break on the line (1 in this pass)"),
                  std::string::npos)
            << err;
    }
    if (name == "WrongMacOnModule2" || name == "MacLateThenForeignMacOnModule2") {
        json summary = readJson(board.path("/sim/log/modulebank-summary.json"));
        EXPECT_EQ(summary["modules"]["2"]["mac"], "02-4e-7a-00-00-02"); // the module took its fixed MAC
    }
    if (name == "Module3SilentInVersionRead") {
        // Two quiet ticks of 200 ms between asking module 3 and asking module 4.
        double asked3 = 0, asked4 = 0;
        for (const auto &ev : events) {
            if (ev["ev"] == "cmd" && ev["cmd"] == "Version" && ev["ch"] == 3)
                asked3 = ev["t"];
            if (ev["ev"] == "cmd" && ev["cmd"] == "Version" && ev["ch"] == 4)
                asked4 = ev["t"];
        }
        EXPECT_GE(asked4 - asked3, 0.39);
    }
    if (name == "Module1LateThenModule2FailsAtItsFirstTick") {
        bool lost = false; // module 2's late answer came after its channel was left
        for (const auto &ev : events)
            lost = lost || (ev["ev"] == "lost" && ev["ch"] == 2);
        EXPECT_TRUE(lost);
    }
    if (r.refuseStores) {
        EXPECT_NE(err.find("user_config_update: "), std::string::npos) << err;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ModuleLinkPass, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });

} // namespace

namespace {

// The configuration store's writes that a pass made, from an strace record
// (-f -y) of it: renames onto the tree file, temporaries created, fsyncs of
// a configuration file and writes of its lock file.
struct StoreWrites {
    int renames = 0, temporaries = 0, fsyncs = 0, lockWrites = 0;
};

StoreWrites configWritesIn(const std::string &trace, const std::string &tree)
{
    StoreWrites w;
    const std::string dir = tree.substr(0, tree.rfind('/'));
    const std::string lock = dir + "/config.lock";
    for (size_t start = 0; start < trace.size();) {
        size_t nl = trace.find('\n', start);
        std::string line = trace.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? trace.size() : nl + 1;
        if (line.find("rename") != std::string::npos && line.find(", \"" + tree + "\"") != std::string::npos)
            w.renames++;
        if (line.find("open") != std::string::npos && line.find("\"" + tree + ".tmp.") != std::string::npos &&
            line.find("O_CREAT") != std::string::npos)
            w.temporaries++;
        if (line.find("fsync(") != std::string::npos &&
            (line.find("<" + dir + "/") != std::string::npos || line.find("<" + dir + ">") != std::string::npos))
            w.fsyncs++;
        if ((line.find("write(") != std::string::npos || line.find("pwrite64(") != std::string::npos) &&
            line.find("<" + lock + ">") != std::string::npos)
            w.lockWrites++;
    }
    return w;
}

} // namespace

// Two start-ups of the real moduleLink with the same module settings: the
// first stores every document (a write each), the second finds them all
// stored and leaves the configuration store's flash alone: at most 4
// writes, no temporary, sync or lock-file write beyond them.
TEST(ModuleLinkStoreWrites, ASecondStartUpWithTheSameSettingsWritesTheConfigurationStoreAtMostFourTimes)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "needs strace (Debian package strace)";
    sim::Board board;
    ASSERT_TRUE(sim::writeFile(board.path("/mnt/mtd/bin/consoleKeeper"),
                               sim::readFile(sim::sourceDir() + "/sim/modulebank/consoleKeeper-stub"), 0755));
    ASSERT_TRUE(sim::writeFile(board.path("/sim/scenario.json"), "{}"));
    sim::Process bank = board.start(sim::simDir() + "/kvdbank", {"--scenario", board.path("/sim/scenario.json")}, "bank");
    ASSERT_TRUE(sim::waitFor([&] { return access(board.path("/dev/ttyS10").c_str(), F_OK) == 0; }, 10000))
        << sim::readFile(bank.stderrPath);
    const std::string tree = board.path("/mnt/mtd/platform/config.json");
    // The leak checker cannot run under ptrace (a sanitizer build).
    const char *asan = getenv("ASAN_OPTIONS");
    const std::string asanOptions = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    StoreWrites passes[2];
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "first start-up" : "second start-up");
        std::string trace = board.path("/sim/log/moduleLink-" + std::to_string(pass) + ".strace");
        sim::Process link = board.start("/usr/bin/strace",
                                        {"-f", "-qq", "-y", "-o", trace, "-e",
                                         "trace=rename,renameat,renameat2,open,openat,fsync,fdatasync,write,pwrite64",
                                         sim::binDir() + "/moduleLink"},
                                        "moduleLink-" + std::to_string(pass), {{"ASAN_OPTIONS", asanOptions}});
        ASSERT_EQ(board.wait(link, 120000), 0) << sim::readFile(link.stdoutPath) << sim::readFile(link.stderrPath);
        ASSERT_NE(sim::readFile(link.stdoutPath).find("Init complete...\n"), std::string::npos)
            << sim::readFile(link.stdoutPath);
        passes[pass] = configWritesIn(sim::readFile(trace), tree);
        printf("configuration store on start-up %d: %d renames, %d temporaries, %d fsyncs, %d lock-file writes\n",
               pass + 1, passes[pass].renames, passes[pass].temporaries, passes[pass].fsyncs,
               passes[pass].lockWrites);
    }
    board.stop(bank, SIGTERM);
    EXPECT_EQ(board.wait(bank, 10000), 0);
    // The count is seen: the first start-up wrote every document.
    EXPECT_GE(passes[0].renames, 40);
    EXPECT_EQ(passes[0].temporaries, passes[0].renames);
    EXPECT_LE(passes[1].renames, 4);
    EXPECT_EQ(passes[1].temporaries, passes[1].renames);
    EXPECT_LE(passes[1].fsyncs, 2 * passes[1].renames);
    EXPECT_LE(passes[1].lockWrites, passes[1].renames);
}

std::map<int, std::string> trafficOf(const std::string &log)
{
    std::map<int, std::string> rx;
    for (size_t start = 0; start < log.size();) {
        size_t nl = log.find('\n', start);
        json ev = json::parse(log.substr(start, nl - start), nullptr, false);
        EXPECT_FALSE(ev.is_discarded());
        if (ev.is_object() && ev["ev"] == "rx")
            rx[ev["ch"].get<int>()] += sim::fromHex(ev["hex"].get<std::string>());
        start = nl == std::string::npos ? log.size() : nl + 1;
    }
    return rx;
}

// A selector that stopped waiting leaves the bank's acknowledgement of its
// switch behind; the next selector must not take it for its own, or it
// returns before its own switch and every byte after it reaches the
// previous channel. The multiplexer takes 300 ms to switch here, so a
// selector that took the stale answer would return well before it.
TEST(ModuleBankSelector, AnAcknowledgementMeantForAnotherSelectorIsNotTaken)
{
    sim::Board board;
    ASSERT_TRUE(sim::writeFile(board.path("/sim/scenario.json"), R"({"selectSwitchMs":300})"));
    sim::Process bank = board.start(sim::simDir() + "/kvdbank", {"--scenario", board.path("/sim/scenario.json")}, "bank");
    ASSERT_TRUE(sim::waitFor([&] { return access(board.path("/dev/ttyS10").c_str(), F_OK) == 0; }, 10000));
    int port = open(board.path("/dev/ttyS10").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(port, 0);
    // The answer to a selector (pid 1: never this test's) that went away.
    int ack = open(board.path("/sim/modulebank/ack").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(ack, 0);
    ASSERT_EQ(write(ack, "ok 1\n", 5), 5);
    close(ack);
    ASSERT_EQ(board.run(board.path("/mnt/mtd/bin/gpio_demo"), {"2"}, nullptr, nullptr, 10000), 0);
    ASSERT_EQ(write(port, "Version\r", 8), 8);
    sim::sleepMs(300);
    close(port);
    board.stop(bank, SIGTERM);
    EXPECT_EQ(board.wait(bank, 10000), 0);

    std::map<int, std::string> rx = trafficOf(sim::readFile(board.path("/sim/log/modulebank.log")));
    EXPECT_EQ(rx[2], "Version\r");
    EXPECT_EQ(rx[0], "");
}

// The selector never waits for ever: its answer waits in the FIFO for a
// selector that reads it late, and a bank that runs but stopped answering
// ends the selector after 5 s with a record in the bank's log.
TEST(ModuleBankSelector, ALateReaderGetsItsAnswerAndASilentBankEndsTheSelector)
{
    sim::Board board;
    sim::Process bank = board.start(sim::simDir() + "/kvdbank", {}, "bank");
    ASSERT_TRUE(sim::waitFor([&] { return access(board.path("/dev/ttyS10").c_str(), F_OK) == 0; }, 10000));
    // A request whose selector reads the answer 2.5 s later.
    int ctl = open(board.path("/sim/modulebank/ctl").c_str(), O_WRONLY);
    ASSERT_GE(ctl, 0);
    ASSERT_EQ(write(ctl, "2 424242\n", 9), 9);
    close(ctl);
    sim::sleepMs(2500);
    int ack = open(board.path("/sim/modulebank/ack").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(ack, 0);
    std::string answer;
    ASSERT_TRUE(sim::waitFor(
        [&] {
            char buf[64];
            ssize_t n = read(ack, buf, sizeof(buf));
            if (n > 0)
                answer.append(buf, (size_t)n);
            return answer.find('\n') != std::string::npos;
        },
        10000));
    close(ack);
    EXPECT_EQ(answer, "ok 424242\n");
    board.stop(bank, SIGTERM);
    EXPECT_EQ(board.wait(bank, 10000), 0);

    // A bank that runs (a process asleep) and never reads its requests nor
    // answers: its FIFOs are there, the answer never comes.
    sim::Process silent = board.start("/bin/sleep", {"60"}, "silent-bank");
    ASSERT_TRUE(sim::writeFile(board.path("/sim/modulebank/pid"), std::to_string(silent.pid) + "\n"));
    ASSERT_EQ(mkfifo(board.path("/sim/modulebank/ctl").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(board.path("/sim/modulebank/ack").c_str(), 0600), 0);
    double start = sim::monotonicSeconds();
    int rc = board.run(board.path("/mnt/mtd/bin/gpio_demo"), {"3"}, nullptr, nullptr, 60000);
    double took = sim::monotonicSeconds() - start;
    EXPECT_NE(rc, -1); // ended by itself
    EXPECT_GE(took, 4.5);
    EXPECT_NE(sim::readFile(board.path("/sim/log/modulebank.log")).find(R"({"ev":"selector-timeout","arg":"3",)"),
              std::string::npos);
    board.stop(silent, SIGKILL);
    board.wait(silent, 10000);
}

// A channel selector drives select lines: it never waits on the modules. A
// bank that was stopped, or died and is not reaped yet (a zombie passes
// kill -0), costs a selector nothing (it once cost 5 s each, 128 s a pass);
// the selector records why in the bank's log.
TEST(ModuleBankSelector, ABankThatDoesNotRunCostsTheSelectorNothing)
{
    sim::Board board;
    sim::Process bank = board.start(sim::simDir() + "/kvdbank", {}, "bank");
    ASSERT_TRUE(sim::waitFor([&] { return access(board.path("/dev/ttyS10").c_str(), F_OK) == 0; }, 10000));
    const std::string stat = "/proc/" + std::to_string(bank.pid) + "/stat";
    auto state = [&] {
        std::string st = sim::readFile(stat);
        size_t close = st.rfind(')');
        return close == std::string::npos || close + 2 >= st.size() ? '?' : st[close + 2];
    };
    struct Case {
        int signal;
        char state;
    };
    for (const Case &c : {Case{SIGSTOP, 'T'}, Case{SIGKILL, 'Z'}}) {
        kill(bank.pid, c.signal);
        ASSERT_TRUE(sim::waitFor([&] { return state() == c.state; }, 10000)) << state();
        double start = sim::monotonicSeconds();
        EXPECT_EQ(board.run(board.path("/mnt/mtd/bin/gpio_demo"), {"2"}, nullptr, nullptr, 60000), 0);
        // Far below the 5 s a selector waits for a bank that runs.
        EXPECT_LT(sim::monotonicSeconds() - start, 2.5) << c.state;
        std::string record = std::string(R"({"ev":"selector-no-bank","arg":"2","state":")") + c.state + "\"";
        EXPECT_NE(sim::readFile(board.path("/sim/log/modulebank.log")).find(record), std::string::npos) << record;
    }
    // The dead bank is found by whoever started it, and reaped.
    std::vector<sim::Process> simulators = {bank};
    EXPECT_EQ(sim::firstEnded(board, simulators), "bank (signal 9)");
    EXPECT_TRUE(simulators.empty());
    EXPECT_EQ(state(), '?');
}

// The bank writes its summary when asked (sim::bankSummary) and when it
// stops, never on its own while it runs: a summary rewritten after every
// command held up the bank's reads.
TEST(ModuleBankSummary, WrittenWhenAskedAndAtTheEnd)
{
    sim::Board board;
    sim::Process bank = board.start(sim::simDir() + "/kvdbank", {}, "bank");
    ASSERT_TRUE(sim::waitFor([&] { return access(board.path("/dev/ttyS10").c_str(), F_OK) == 0; }, 10000));
    int port = open(board.path("/dev/ttyS10").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(port, 0);
    ASSERT_EQ(board.run(board.path("/mnt/mtd/bin/gpio_demo"), {"2"}), 0);
    ASSERT_EQ(write(port, "SOrvMac 02-4e-7a-00-00-77\r", 26), 26);
    ASSERT_TRUE(sim::waitFor(
        [&] { return sim::readFile(board.path("/sim/log/modulebank.log")).find("SOrvMac") != std::string::npos; },
        10000));
    const std::string path = board.path("/sim/log/modulebank-summary.json");
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    json asked = json::parse(sim::bankSummary(board.root()), nullptr, false);
    EXPECT_EQ(asked["asked"], 1);
    EXPECT_EQ(asked["selects"], (json{2}));
    EXPECT_EQ(asked["modules"]["2"]["mac"], "02-4e-7a-00-00-77");
    json again = json::parse(sim::bankSummary(board.root()), nullptr, false);
    EXPECT_EQ(again["asked"], 2);

    ASSERT_EQ(board.run(board.path("/mnt/mtd/bin/gpio_demo"), {"3"}), 0);
    close(port);
    board.stop(bank, SIGTERM);
    EXPECT_EQ(board.wait(bank, 10000), 0);
    json last = readJson(path);
    EXPECT_EQ(last["selects"], (json{2, 3}));
    // A bank that has stopped is not asked: its last summary is the answer.
    EXPECT_EQ(json::parse(sim::bankSummary(board.root(), 100), nullptr, false), last);
}

namespace {

// Starts a module bank on the board with the scenario; the port opened.
struct BankOnBoard {
    sim::Board board;
    sim::Process bank;
    int port = -1;
    explicit BankOnBoard(const std::string &scenario)
    {
        sim::writeFile(board.path("/sim/scenario.json"), scenario);
        bank = board.start(sim::simDir() + "/kvdbank", {"--scenario", board.path("/sim/scenario.json")}, "bank");
        if (sim::waitFor([&] { return access(board.path("/dev/ttyS10").c_str(), F_OK) == 0; }, 10000))
            port = open(board.path("/dev/ttyS10").c_str(), O_RDWR | O_NOCTTY);
    }
    ~BankOnBoard()
    {
        if (port >= 0)
            close(port);
        board.stop(bank, SIGTERM);
        board.wait(bank, 10000);
    }
    // What the port brings until n bytes came (or 10 s passed).
    std::string read(size_t n)
    {
        std::string got;
        sim::waitFor(
            [&] {
                char buf[256];
                struct pollfd pfd = {port, POLLIN, 0};
                if (poll(&pfd, 1, 10) > 0) {
                    ssize_t k = ::read(port, buf, sizeof(buf));
                    if (k > 0)
                        got.append(buf, (size_t)k);
                }
                return got.size() >= n;
            },
            10000, 1);
        return got;
    }
};

} // namespace

// A break or a garbled byte on a real line takes the place of the byte
// under it: the answer keeps its length.
TEST(ModuleBankNoise, ReplacesTheByteUnderIt)
{
    struct Row {
        const char *noise;
        std::string answer;
    };
    const Row rows[] = {
        {R"({"cmd":"Version","at":3,"byte":"break"})", std::string("1.2\0" "15\r\n", 8)},
        {R"({"cmd":"Version","at":0,"byte":"garbled"})", "\xff.2.15\r\n"},
        {R"({"cmd":"Version","at":100,"byte":"break"})", std::string("1.2.15\r\0", 8)},
        {R"({"cmd":"ROrvMac","at":3,"byte":"break"})", "1.2.15\r\n"}, // another command's answers only
    };
    for (const Row &r : rows) {
        BankOnBoard b(std::string(R"({"modules":{"2":{"noise":)") + r.noise + "}}}");
        ASSERT_GE(b.port, 0);
        struct termios t;
        ASSERT_EQ(tcgetattr(b.port, &t), 0);
        cfmakeraw(&t);
        ASSERT_EQ(tcsetattr(b.port, TCSANOW, &t), 0);
        ASSERT_EQ(b.board.run(b.board.path("/mnt/mtd/bin/gpio_demo"), {"2"}), 0);
        ASSERT_EQ(write(b.port, "Version\r", 8), 8);
        EXPECT_EQ(sim::toHex(b.read(r.answer.size())), sim::toHex(r.answer)) << r.noise;
    }
}

// A multiplexer that completes its switch after the selector returned: the
// selector comes back at once, and until the switch what the controller
// writes still reaches the old channel (none here: channel 0).
TEST(ModuleBankSelector, ALateSwitchComesAfterTheSelectorReturned)
{
    BankOnBoard b(R"({"switchLateMs":2000})");
    ASSERT_GE(b.port, 0);
    double start = sim::monotonicSeconds();
    ASSERT_EQ(b.board.run(b.board.path("/mnt/mtd/bin/gpio_demo"), {"2"}), 0);
    ASSERT_EQ(write(b.port, "Version\r", 8), 8);
    double wrote = sim::monotonicSeconds() - start;
    // Written before the switch (the selector takes far less than 2 s)...
    ASSERT_LT(wrote, 1.8);
    // ... and after it.
    ASSERT_TRUE(sim::waitFor(
        [&] {
            return sim::readFile(b.board.path("/sim/log/modulebank.log")).find(R"("ev":"select")") != std::string::npos;
        },
        10000));
    ASSERT_EQ(write(b.port, "ROrvMac\r", 8), 8);
    ASSERT_TRUE(sim::waitFor(
        [&] { return trafficOf(sim::readFile(b.board.path("/sim/log/modulebank.log")))[2] == "ROrvMac\r"; },
        10000));
    std::map<int, std::string> rx = trafficOf(sim::readFile(b.board.path("/sim/log/modulebank.log")));
    EXPECT_EQ(rx[0], "Version\r");
    EXPECT_NE(sim::readFile(b.board.path("/sim/log/modulebank.log")).find(R"("late":true)"), std::string::npos);
}

// The selector's modes, as the board file asks: a row each.
TEST(ModuleBankSelector, ModesOfTheStub)
{
    struct Row {
        const char *mode;
        int rc;        // -1: still running at the limit (then ended)
        bool switched; // the bank recorded the selection
    };
    const Row rows[] = {{"", 0, true}, {"failing", 1, true}, {"hang", -1, false}};
    for (const Row &r : rows) {
        BankOnBoard b("{}");
        ASSERT_GE(b.port, 0);
        if (r.mode[0] != '\0') {
            ASSERT_TRUE(sim::writeFile(b.board.path("/sim/selector-mode"), std::string(r.mode) + "\n"));
        }
        EXPECT_EQ(b.board.run(b.board.path("/mnt/mtd/bin/gpio_demo"), {"3"}, nullptr, nullptr, 1500), r.rc) << r.mode;
        bool switched = sim::readFile(b.board.path("/sim/log/modulebank.log")).find(R"("arg":"3")") != std::string::npos;
        EXPECT_EQ(switched, r.switched) << r.mode;
        EXPECT_EQ(sim::readFile(b.board.path("/sim/log/gpio_demo.log")), "3\n") << r.mode;
    }
}
