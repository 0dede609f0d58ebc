// Drives the sequencer state machine through a whole pass without a port
// and without real time: four scripted modules behind a virtual
// multiplexer, quiet ticks counted instead of waited for, on a virtual
// clock (a quiet tick is 200 ms; scripted replies take no time).
#ifndef TESTS_MODULELINK_VIRTUAL_BANK_H
#define TESTS_MODULELINK_VIRTUAL_BANK_H

#include <map>
#include <string>
#include <vector>

#include "initialKVD.h"

struct VirtualModule {
    std::string mac;          // first line of the MAC reply
    std::string version = "1.2.15";
    std::string lineEnd = "\r\n";
    bool silentMac = false, silentVersion = false, silentProvision = false, silentStatus = false;
    int versionLateTicks = 0; // the version reply comes after this many quiet ticks
    int macLateTicks = 0;     // the same for the reply to its first MAC query
    // A byte every chatterMs (0: never) while its channel is selected, at
    // most chatterLimit of them after each selection (-1: no limit).
    int chatterMs = 0;
    std::string chatterText = "\n";
    int chatterLimit = -1;
    std::map<std::string, std::string> raw; // command -> exact reply bytes
};

struct Printed {
    int tick;        // quiet ticks seen before it was printed
    std::string text;
};

struct VirtualPass {
    VirtualModule modules[4];
    // results
    std::map<int, std::string> traffic; // channel (1..4, 0 = none) -> bytes written
    std::vector<std::string> order;     // "ch:cmd" in write order
    std::vector<Printed> prints;
    std::vector<std::string> published;
    std::vector<std::pair<int, std::string>> translated;
    std::vector<int> selects;
    std::vector<int> sleeps;
    int keeperStarts = 0;
    int ended = 0;
    int endStatus = -1;
    int ticks = 0;       // quiet ticks: 200 ms waits without activity
    int forcedTicks = 0; // quiet ticks the sequencer took after 2 s of activity
    long nowMs = 0;      // virtual time
    // Drain order: a selection not right after a drain, a drain not right
    // before a selection (both must stay 0), and the drains seen.
    int undrainedSelects = 0;
    int strayDrains = 0;
    int drains = 0;

    VirtualPass();
    void run(int maxSteps = 2000);
    std::string allPrinted() const;
    int tickOf(const std::string &needle) const; // -1 when never printed

private:
    int channel_ = 0;
    std::string input_; // bytes waiting on the port
    int lastAction_ = -1;
    long nextChatterMs_ = 0;
    int chatterLeft_ = 0;
    struct Late {
        int dueTick;
        int module;
        std::string bytes;
    };
    std::vector<Late> late_;
    int macQueries_[4] = {0, 0, 0, 0};
    void perform(LinkActions &a, LinkState &s);
    void selected(int channel);
    void moduleHears(int module, const std::string &cmd);
};

#endif
