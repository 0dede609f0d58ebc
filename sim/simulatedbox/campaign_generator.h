// The fault campaign's generator: one stretch of the box's life, written as
// an engineer's-box script (sim/simulatedbox/command.h), from a seed and a
// cycle number alone. The same seed and cycle give the same text on every
// machine (the generator draws from its own mt19937 stream, no library
// distribution), so a failing cycle replays from its script or from its two
// numbers.
//
// A cycle: faults of the serial side, the consoles and the module bank set
// before the start (or before a controller reboot, as they take effect at
// the next start-up), the start-up, then a random mix of steps: updates (a
// good package, a rejected one), module faults on the web side starting and
// ending at random times (also in the middle of an update and of an
// upload's body), button presses and holds of each class (short, 9-18 s,
// 19 s and more), controller reboots, power cuts (at random times, in the
// middle of an upload), a platform lock's holder stopped during a hold or
// an update, a full /tmp during an update or a factory-default hold; at the
// end every module up again and the campaign's invariants (`check`
// lines).
//
// Every fault the generator can put in is one row of faultTable(): a new
// fault command of the engineer's box is a new row.
#ifndef SIM_CAMPAIGN_GENERATOR_H
#define SIM_CAMPAIGN_GENERATOR_H

#include <string>
#include <vector>

namespace campaign {

// Where a fault acts, and so when the generator may put it in.
enum class FaultSide {
    Web,    // a module's web server: at run time, also during an update
    Serial, // a module's serial side or its console: taken at the next start-up
    Bank,   // the module bank as a whole: taken at the next start-up
};

struct FaultRow {
    const char *name;
    FaultSide side;
    const char *on;  // the command that puts it in; %d: the module
    const char *off; // the command that ends it; %d: the module
    // Seconds an update may take longer while it lasts (the reboot bound
    // grows by it): the transfers it can hold up, up to curl's limits.
    int updateCost;
    int weight; // how often it is drawn, against the others of its side
    bool beforeStartOnly; // only before the first start-up
    // Its commands start the module bank again (a module down is silent on
    // the serial port too), which the box refuses while a start-up uses the
    // port: it ends only while the box is up.
    bool restartsBank;
    // The start-up it was in leaves what the box heard of the module
    // unknowable (a flooding module's answers drown): the cycle ends with a
    // controller reboot after it ends, so the invariants judge a start-up
    // that could hear every module.
    bool needsCleanStartUp;
    // Played on the virtual box too: its module bank takes serial settings
    // only before the box's first start and is not started again, so a row
    // whose commands restart the bank is left out of its scripts.
    bool onVirtualBox = !restartsBank;
};

const std::vector<FaultRow> &faultTable();

// The steps of the box's life a cycle is made of.
enum class StepKind {
    UpdateGood,
    UpdateRejected,
    HoldShort,
    HoldSwitch,
    HoldFactory,
    Reboot,
    WebFault,
    PowerCut,       // at a random time, also in the middle of an update
    PowerCutUpload, // in the middle of a module's upload
    HolderStopped,  // a platform lock's holder stopped during a hold or an update
    TmpFull,        // /tmp full during an update or a factory-default hold
    DaemonKilled,   // a daemon killed (SIGKILL), also in an update or a hold; init brings it back
                    // (drawn from a stream of its own: the kinds above are drawn as before)
    Count
};
const char *stepName(StepKind kind);

// The invariants every cycle ends with (names of the engineer's box's
// checks).
const std::vector<std::string> &cycleInvariants();

struct CycleScript {
    std::string text;                // the script
    std::vector<std::string> faults; // the rows drawn, by name, in order
    std::vector<StepKind> steps;     // the steps drawn, in order
};

// tmpFillable: the board can fill /tmp (`platform tmp full`; the virtual
// box refuses it): else the full-/tmp step keeps its update or hold, without
// the filler. virtualBox: only the fault rows the virtual box plays.
CycleScript cycleScript(unsigned seed, int cycle, bool tmpFillable = true, bool virtualBox = false);

} // namespace campaign

#endif
