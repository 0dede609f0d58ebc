// The campaign's model of two daemons of the box, beside boxmodel.h: the
// button listener's acknowledgements on the front LED and the console
// keeper's restarts of the console clients. Pure functions over the board's
// records (the LED's edges, the button's holds, the console clients' starts
// and refusals, the keeper's kills of the clients), written from the box's
// rules without calling its routines.
#ifndef SIM_DAEMONMODEL_H
#define SIM_DAEMONMODEL_H

#include <string>
#include <vector>

#include "boxmodel.h"
#include "checks.h"

namespace model {

// A button hold: the time of day of the press and how long it was held.
struct Press {
    double at, seconds;
};

// How many blinks acknowledge each hold, and the LED's record of them.
// From the mode before each hold (the first: firstMode; a switch makes
// "DHCP" "STATIC" and any other mode "DHCP"): a hold released after 9 to 18
// counted seconds (9.2 to 17.8 s here) switches and blinks 4 times when it
// made DHCP, 2 when it made STATIC; a hold of 19.2 s or more asks for the
// factory default between 18 and 19 s after its press, blinks 3 times and
// ends the listener for the rest of its start-up (its later holds: no
// blink); a hold under 8 s blinks none. Each blink is 1 s dark then 1 s lit
// (within `tolerance`), the first beginning within `slack` s of the
// release (of the factory default's second), and the LED is left lit.
//
// Not judged (the record cannot tell, or the hold's outcome is unsure;
// each named in the result): a hold between the classes (8 to 9.2 s, 17.8
// to 19.2 s: the mode after it unknown, then both 2 and 4 blinks are
// taken); a factory default whose request the bus did not show
// (factoryRequests: the times "UpgradeSlaveVersionQuery" was seen there):
// a request that could not be sent is not acknowledged and leaves the
// listener on, one some subscribers took is, and ends it (the listener of
// that start-up unsure from then on); a hold that a start-up or a killed resetButton (buttonKills)
// ended, or whose blinks they would cut (the mode after it unknown, the
// listener of that start-up unsure from then on); a hold whose blinks
// overlap `busy`, where ledIndicator drives the same LED (the update flag
// on, and its "systemStatusConfigChanged" events, each of which lights the
// LED once), or the next hold's press, or the end of the records; a switch
// in a start-up whose output reported a failed store write
// (failedWritePasses, from 1: such a switch is not acknowledged, and the
// mode after it is unknown).
sim::Check checkButtonBlinks(const std::vector<sim::LedLevel> &levels, const std::vector<Press> &holds,
                             const std::string &firstMode, const std::vector<double> &passStarts,
                             const std::vector<Span> &busy, const std::vector<double> &buttonKills,
                             const std::vector<int> &failedWritePasses, const std::vector<double> &factoryRequests,
                             double end, double tolerance, double slack);

// The stretches in which the update progress flag was on (flagChanges:
// each reading that changed it, time and value), each ended by the flag
// going off or by the next start-up (passStarts), the last by `end`.
std::vector<Span> flagOnStretches(const std::vector<std::pair<double, int>> &flagChanges,
                                  const std::vector<double> &passStarts, double end);

// One line of the console clients' record (telnet_client.log): a client's
// start ("<time> start pid=P ADDRESS NN") or its exit at once because its
// module's console refused it ("<time> refused pid=P ADDRESS NN").
struct ClientRecord {
    double t = 0;
    bool refused = false;
    int pid = 0;
    std::string address, number;
};
std::vector<ClientRecord> clientRecords(const std::string &log);

// The keeper's start-ups as the board saw them: the time of each
// "killall -9 telnet_client" in killall.log.
std::vector<double> keeperStartUps(const std::string &killallLog);

// consoleKeeper kept one console client per module: at each of its
// start-ups (keeperStarts, its kill of every client) it started the four
// clients within 1 s + `slack`, each module's with its own address
// (168.95.0.1N) and number (0N); it started a module's client again only
// after that client ended, within `period` + `slack` of its end and no
// sooner than `period` after the module's last start (its checks are
// `period` apart); every client it started carries its own module's
// address. A start-up of the box (passStarts) ends every client and the
// keeper; a kill of the keeper (keeperKills) ends the keeper alone: a
// restart that falls due after either is its successor's start-up's (not
// judged on its own). Records without a time of day (the virtual box's
// count from its guest's boot) are not judged.
sim::Check checkKeeperRestarts(const std::vector<ClientRecord> &records, const std::vector<double> &keeperStarts,
                               const std::vector<double> &passStarts, const std::vector<double> &keeperKills,
                               double end, double period, double slack);

// The readiness flags in the status store at `end` (ready: module 1-4's
// system.slaveMcu.moduleN.isReady, controllerReady: system.slaveMcu.isReady;
// each 1 true, 0 false, -1 absent or not a boolean). The firmware update
// daemon declares the controller ready at its start: true. consoleKeeper's
// checks (`period` apart) write a module's flag true when its client runs
// and false when it does not: a module whose client's last start since the
// keeper's last start-up came `period` + `slack` or more before `end`
// reads true, one whose last client its console refused that long ago
// reads false. Not judged: a keeper started less than 1 + `period` +
// `slack` before `end` (its first check may be to come), or killed since
// its last start-up; records without a time of day (the virtual box).
sim::Check checkReadiness(const std::vector<ClientRecord> &records, const std::vector<double> &keeperStarts,
                          const std::vector<double> &keeperKills, const int ready[4], int controllerReady, double end,
                          double period, double slack);

// Each factory-default request on the bus ("UpgradeSlaveVersionQuery") as
// its consumer takes it: "Sys Default" and its carriage return, 12
// characters.
sim::Check checkFactoryRequests(const std::vector<std::string> &payloads);

// The versions consoleKeeper published in each start-up (its "FW kvd1=...,
// kvd2=..., ..." line in that start-up's output, keeperOutputs one per
// start-up; a start-up without the line is not judged) are the
// normalisation (sim::normalisedVersion) of what each module answered the
// start-up's version read: the k-th "Version" command of the pass is module
// k's, answered on the channel that heard it; a reply without a
// carriage-return-line-feed pair, or whose first line is not digits and
// dots alone, is not published ("0.0.00"), nor is silence. A pass is not
// judged whose version read the records cannot tell whole (not four
// "Version" commands, a channel not selected, flooded: a module flooded the
// line or sent breaks in the cycle); a module is not whose answer was cut,
// lost or chattered over.
sim::Check checkVersionsEachStartUp(const std::vector<std::vector<SerialRecord>> &passes,
                                    const std::vector<std::string> &keeperOutputs, bool flooded);

} // namespace model

#endif
