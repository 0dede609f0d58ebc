// The module bank's state: the four modules, the line towards the
// controller and the multiplexer, shared by the bank's parts (scenario,
// modules' answers, line, records, summary).
#ifndef SIM_MODULEBANK_BANK_H
#define SIM_MODULEBANK_BANK_H

#include <stdio.h>

#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

struct Module {
    int n = 0;
    std::string mac, ip, version = "1.2.15", lineEnd = "\r\n";
    std::string running; // the version it reports: its device's (sim/moduledevice)
    std::set<std::string> silent;
    std::map<std::string, int> delayMs; // per phase; "all" for every phase
    nlohmann::json replies = nlohmann::json::object();
    std::string lineBuf;
    int macQueries = 0;
    std::vector<std::string> commands, provisioning;
    bool rebooted = false;
    // A line that never falls quiet: chatterText every chatterMs (0: never),
    // heard only while the module's channel is selected.
    int chatterMs = 0;
    std::string chatterText = ".";
    double nextChatter = 0;
    // A flooding module: its chatter keeps the line busy (the next text
    // goes out once the last has left), unrecorded; flooded counts the
    // bytes of it that were heard.
    bool flood = false;
    long long flooded = 0;
    // Answers with random bytes (as many as the answer has), from a
    // generator seeded with garbleSeed.
    bool garbled = false;
    std::mt19937 garbleBytes;
    // Noise on the line: [{"cmd": .., "phase": .., "at": N, "byte":
    // "break"|"garbled"}], a NUL (a break) or a 0xff in place of byte N of
    // every answer to that command (full line or first word) in that phase.
    nlohmann::json noise = nlohmann::json::array();
};

// A byte of a module's answer on its way to the controller: it has arrived
// once its last bit has left (at `arrives`, time of day in seconds).
struct WireByte {
    char c;
    double arrives;
    int module;
};

struct Pending {
    double due;
    int module;
    std::string bytes;
};

struct Bank {
    std::string root;
    Module modules[4];
    int selected = 0; // 1..4, 0 = none
    int master = -1, slave = -1, ctl = -1, ackHold = -1;
    std::string ctlBuf, outQueue, nowhere; // outQueue: arrived, to be written
    std::deque<WireByte> wire;             // on the line towards the controller
    double lineFree = 0;                   // when the last byte on it arrives
    int selectSwitchMs = 0;                // the selector's switching time: the old channel stays
                                           // connected this long after its request
    int switchLateMs = 0;                  // a multiplexer that completes its switch this long after
                                           // the selector was acknowledged
    std::string switchRequest;             // the request being carried out, while switchAt is ahead
    double switchAt = 0;
    bool switchAcked = false;              // its selector has its answer already (switchLateMs)
    int selectDelayMs = 0;                 // a slow selector: its acknowledgement comes this late,
    int selectDelayCount = 0;              // for this many selections from the start (0: all)
    int hangUpAfter = 0;                   // hang up after this many commands (0: never)
    int commandsHeard = 0;
    std::string link;
    std::vector<Pending> pending;
    std::vector<int> selects;
    FILE *log = nullptr;
    std::string summaryPath, ackPath;
    int summariesAsked = 0; // summaries written on request (SIGUSR1)
};

#endif
