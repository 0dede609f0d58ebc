// The fault campaign's invariants: pure functions over what the board
// shows (its processes, listings, the programs' output, the button's holds,
// the bus), each saying whether the box's life so far kept the rule and
// what it saw. The engineer's box offers each as a named check
// (campaign_checks.h), so a person can run one by hand.
#ifndef SIM_CAMPAIGN_INVARIANTS_H
#define SIM_CAMPAIGN_INVARIANTS_H

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "checks.h"
#include "campaign_resources.h"

namespace campaign {

// Every daemon the box runs once it is up (ledIndicator, resetButton,
// moduleFwUpdate, consoleKeeper) has a process.
const std::vector<std::string> &boxDaemons();
sim::Check checkDaemonsRunning(const std::vector<BoxProcess> &procs, const std::vector<std::string> &daemons);

// No process of the box started before the last start-up (what a reboot
// left running). lastStartUp: the time of day the start-up began; passes:
// how many start-ups the run had (with one there was no reboot).
sim::Check checkNoLeftovers(const std::vector<BoxProcess> &procs, double lastStartUp, int passes);

// /tmp held nothing of the box's at any start-up: one listing ("./PATH"
// lines) per start-up, in order; a start-up that could not be listed
// fails. `filler` ("./NAME"): the file that fills /tmp on purpose, not the
// box's.
sim::Check checkTmpEachStartUp(const std::vector<std::vector<std::string>> &listings, int passes,
                               const std::string &filler);

// The flash holds only what is installed there and what the box itself
// writes: its programs (bin/), its settings and the network script (etc/,
// etc/init.d/), the configuration store and the factory records (platform/).
sim::Check checkFlashOwn(const std::vector<std::string> &listing);

// Every package accepted ("get correct file." in moduleFwUpdate's output of
// a start-up) ended with the controller reboot or a power cut: either the
// daemon asked for the reboot ("now reboot") and a start-up followed, or a
// power cut ended that start-up and the next one reported the update that
// did not finish ("[reportLastUpdate] the last firmware update did not
// finish"). outputs: moduleFwUpdate's output per start-up, in order;
// cutPasses: the start-ups (from 1) a power cut ended.
sim::Check checkUpdatesRebooted(const std::vector<std::string> &outputs, const std::vector<int> &cutPasses);

// Each module an update says it sent the package's image to received that
// image: in every start-up whose update went on to "now reboot", each
// module not reported failed ("update module N failed") answered an upload
// of the image sent in that start-up (sentImages: the start-up, from 1,
// and the module image's sha256) on its own web server.
sim::Check checkImagesReceived(const std::vector<std::string> &outputs,
                               const std::vector<std::pair<int, std::string>> &sentImages,
                               const std::vector<sim::WebRecord> &web);

// The published versions of a start-up in which the modules `flooding`
// flooded the line (raw: each module's answer to "Version" in that
// start-up, sim::rawVersions): a flooding module's answer may drown in its
// flood (it then publishes none, "0.0.00") or be its own; every other
// module's is its own (checkPublishedVersions).
sim::Check checkVersionsBesideFlooding(std::map<int, std::string> raw, const nlohmann::json &status,
                                       const std::vector<int> &flooding);

// A button hold as the engineer's box made it: seconds from the press to
// the release.
struct Hold {
    double at;      // time of day of the press
    double seconds; // how long it was held
};

// The listener's classes in wall-clock time: the factory default fires
// between 18 and 19 s after the hold's start, a switch needs more than 8 s
// (9 s or more always switches).
const double kFactorySeconds = 18, kSwitchSeconds = 8;

// No factory default without a hold that long: the factory defaults
// resetButton began ("Now is Reset Default Mode." in its output of each
// start-up) and those that reached the bus ("UpgradeSlaveVersionQuery"
// events) are each no more than the holds of kFactorySeconds or more.
sim::Check checkFactoryDefaults(const std::vector<Hold> &holds, const std::vector<std::string> &buttonOutputs,
                                int busRequests);

// No addressing switch without a hold of kSwitchSeconds up to
// kFactorySeconds, and the stored mode is what the switches whose store
// write succeeded made of the first one (each switch that read the mode,
// "Now DHCP->STATIC" or "Now STATIC->DHCP", makes "DHCP" "STATIC" and any
// other mode "DHCP", whichever line it printed) (a failed write, "user_config_update(
// ...) failed!", leaves it as it was, and is not acknowledged by blinks:
// "Blink N Time!!!" before the next "Now is ..." line).
//
// And every hold clearly inside the class (9.2 to 17.8 s, released with no
// start-up from its press to 2 s after its release: a reboot or power cut
// ends a hold) switched ("Now is IP Mode Change."), unless a factory
// default went out before it since resetButton last started: the listener
// ends after a factory default and the button is not watched until the
// program starts again. passStarts: when each start-up began, and each
// other end of a hold such as resetButton killed (time of day); both also
// start the listener again. factoryDefaults: when each factory default
// request went out on the bus (time of day).
sim::Check checkModeSwitches(const std::vector<Hold> &holds, const std::vector<std::string> &buttonOutputs,
                             const std::string &firstMode, const std::string &modeNow,
                             const std::vector<double> &passStarts = {},
                             const std::vector<double> &factoryDefaults = {});

} // namespace campaign

#endif
