// Checks of what a firmware update leaves behind, over the board's records
// (pure, as checks.h): the versions the modules report after their reboot,
// and the report a daemon gives at its start of an update that did not
// finish (the status store's system.update.lastUpdate and its output).
#ifndef SIM_UPDATECHECKS_H
#define SIM_UPDATECHECKS_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "checks.h"

namespace sim {

// After the reboot each updated module answered "Version" with the
// package's version (rawAfter: the answers of the start-up after the
// reboot), and the status store shows its normalised form.
Check checkVersionsArePackages(const std::map<int, std::string> &rawAfter, const nlohmann::json &status,
                               const std::string &packageVersion, const std::vector<int> &updated);

// What a module's line of system.update.lastUpdate.modules says.
extern const char *const kModuleUpdated;          // "updated"
extern const char *const kModuleImageReceived;    // "image received, not rebooted"
extern const char *const kModuleInterruptedUpload; // "interrupted during its upload"
extern const char *const kModuleNotReached;        // "not reached"

// After an interrupted update the next start reported it: the status store's
// system.update.lastUpdate says not finished, its "modules" are `expected`
// (module 1 first), and its "report" sentence is in the daemon's output
// beginning "the last firmware update did not finish".
Check checkInterruptedReport(const nlohmann::json &status, const std::string &daemonOutput,
                             const std::vector<std::string> &expected);

// The flash's file system after a power cut (flash-check.txt: "status N"
// and e2fsck -fn's output): clean (0), or with nothing wrong but what a
// file system without a journal, not cleanly unmounted, leaves and a preen
// pass mends (free block and inode counts "count wrong", block and inode
// "bitmap differences"); any other problem (an inode, a directory, a
// file's blocks), or no record, fails it.
Check checkFlashClean(const std::string &record);

// The update progress flag is off (false, not merely absent).
Check checkFlagOff(const nlohmann::json &status);

} // namespace sim

#endif
