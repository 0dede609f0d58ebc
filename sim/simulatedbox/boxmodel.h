// A model of the box for the fault campaign: pure functions that take what
// the board recorded around the box (the module bank's serial log per
// module: what each module was sent and answered; the module web servers'
// requests; the controller's reboots; the bus) and the stores the box left,
// and say whether the box did what its rules ask. The model is written from
// the rules themselves (the module address plan, the provisioning commands,
// the status reply table, the update's waits) and never calls the box's own
// routines, so a slip in them cannot hide in the model too.
#ifndef SIM_BOXMODEL_H
#define SIM_BOXMODEL_H

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "checks.h"

namespace model {

// One record of the module bank's log, as the model reads it.
struct SerialRecord {
    double t = 0;
    std::string ev;    // cmd, tx, cut, lost, chatter, hangup, select, ...
    int ch = 0;        // the module (0: none)
    std::string phase; // of a cmd: mac, version, provision, status, reboot
    std::string text;  // a cmd's command, or the bytes of tx, cut, lost
};
std::vector<SerialRecord> serialRecords(const std::string &bankLog);

// The records of each start-up pass (passStarts: when each began; a pass
// ends where the next begins), each command's phase read from the command
// and its place in the pass (the bank's own label counts a module's MAC
// queries over its whole run). Records before the first pass are left out.
std::vector<std::vector<SerialRecord>> byPass(const std::vector<SerialRecord> &records,
                                              const std::vector<double> &passStarts);

// The address plan: module n's fixed MAC text and static address.
std::string fixedMac(int n);
std::string ownAddress(int n);
// The four provisioning commands of module n, in order: its MAC (sent only
// when its MAC was wrong), DHCP off, its static address with the netmask
// and gateway, the IP time-out.
std::vector<std::string> provisioningCommands(int n);

// Whether the MAC check must find module n's MAC wrong, from what it
// answered "ROrvMac" with: a reply holding a carriage-return-line-feed pair
// whose first line (after any leading line ends) is there and lacks the
// fixed MAC text.
bool macWrong(const std::string &reply, int n);

// Provisioning, per start-up pass: every command a module heard names only
// its own MAC and address (no module another's); the provisioning commands
// it heard are its own four; in a pass that went past the version read
// (and whose port did not hang up before the provisioning) every module
// heard its DHCP-off, static-address and time-out commands; and it heard
// its MAC command exactly when its MAC answer was wrong (judged only where
// the answer reached the controller whole: no chatter, cut or loss on its
// channel in that pass). A pass whose multiplexer did not reach every
// channel (a selector missing or hanging) is not judged. flooded: a module
// flooded the line or sent breaks on it in the cycle
// (its bytes are not in the bank's log, and behind a slow multiplexer they
// reach a neighbour's answer): no MAC answer is judged whole.
sim::Check checkProvisioning(const std::vector<std::vector<SerialRecord>> &passes, bool flooded);

// The translation of one module's status reply lines into settings of the
// configuration store: dotted key -> value (later lines win), by the reply
// table: "HDCPSet1 on|off", "AudioOut1 on|off", "VOUTMute1 on|off" (equal
// lines), "PrefTimg ", "VOUT1 ", "BASS1 ", "TREBLE1 " (contained, the
// number after the key), "DSP Wake", "DSP Dead...reset". The optical
// output's volume is always 3.
std::map<std::string, nlohmann::json> translation(const std::string &reply, int n);

// The configuration store after the start-ups: every module setting it
// holds (under video.vidIn.hdmiIn, video.vidOut.hdmiOut, audio.audOut,
// system.boardTest) is one that module's own status replies produced in
// some pass (nothing from another module, nothing no module said); and
// each module's settings are those of the last pass in which its whole
// status reply reached the controller (every query answered, in one burst,
// nothing cut or lost, no chatter), unless a later pass's partial reply
// changed them (no reply counts as whole in a cycle a module flooded the
// line in, or in a pass whose multiplexer did not reach every channel: its
// replies may stand under any module).
sim::Check checkConfigStore(const std::vector<std::vector<SerialRecord>> &passes, const nlohmann::json &config,
                            bool flooded);

// One firmware update as the board saw it.
struct UpdateSeen {
    double publishedAt = 0; // "CURLUpdatePath" on the bus
    bool accepted = false;  // the daemon took the package ("get correct file.")
    bool cut = false;       // a power cut ended it
    bool rebootAsked = false; // the daemon said "now reboot" after its verdict
    std::vector<sim::WebRecord> requests; // the web servers' records in it (with t=)
    double rebootAt = 0;    // the controller's first reboot after its last request (0: none)
    // Modules whose web server was put in another mode during the update (a
    // module put down between its two requests leaves no record of the
    // second: a refused connection reaches no server).
    std::set<int> webChanged;
};

// The update's waits, within `tolerance` seconds: its uploads begin 5 s
// after the package came (not before, and not more than `slack` later);
// the controller reboot follows the last module request by 2 s when every
// upload was answered 200, by 70 s when one was not (a module the web
// servers never saw, or an error); an accepted update not cut by a power
// cut sends an upload and a reboot request to every module in turn, 1 to
// 4, and reboots the controller, each module its web server saw there both
// an upload and a reboot request (a module whose web server changed mode in
// the update is not judged so); a rejected one sends nothing and does not
// reboot.
sim::Check checkUpdateWaits(const std::vector<UpdateSeen> &updates, double tolerance, double slack);

// A stretch of time (times of day).
struct Span {
    double from, to;
};

// The LED over the whole cycle: while the update progress flag is on
// (flagChanges: each reading of the flag that changed it, time and value;
// a start-up ends what was on, its last 3.5 s left out: a power cut came
// before it) it blinks 1 s lit / 1 s dark within `tolerance`
// (sim::checkUpdateBlinks over each stretch of 4 s or more);
// otherwise it is lit from 2 s after each start-up's status is in place
// (upAt: the times its "systemStatusConfigChanged" was published) until 5 s
// before the next start-up, no dark stretch longer than 1.5 s (allowing 3 s
// for the LED thread to end its last blink after the flag goes off).
// `others`: stretches in which another program drives the LED (the
// button's holds and their acknowledgements), left out of both; `end`: the
// end of the records.
sim::Check checkLedOverCycle(const std::vector<sim::LedLevel> &levels,
                             const std::vector<std::pair<double, int>> &flagChanges,
                             const std::vector<double> &passStarts, const std::vector<double> &upAt,
                             const std::vector<Span> &others, double end, double tolerance);

} // namespace model

#endif
