// The scenarios' machinery around a session: the named checks and steps
// the scenario scripts (sim/scenarios/*.box) use, each check one of the pure
// functions of checks.h over the board's records, and the summary printed at
// the end of a script's run.
#ifndef SIM_SCENARIO_H
#define SIM_SCENARIO_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "session.h"

namespace sim {

// Registers the checks (macs, images, module-reboots, controller-reboot,
// tmp-emptied, flash-kept, no-images, no-reboot, package-kept, versions,
// clients, blinks, reset-lines, mode-switched, network-once) and the steps
// (files, reset-tools).
void addScenarioMachinery(Session &session);

// The box's state at the end of a run, taken while it still runs.
struct EndState {
    std::vector<std::string> clients;
    nlohmann::json status, config;
};
EndState takeEndState(Session &session);

// The summary (modules, controller, LED timeline, events) and the checks
// run; returns the number of failed checks.
int printSummary(Session &session, const EndState &end, const std::string &title);

// The first comment line of a scenario script (its description).
std::string scriptDescription(const std::string &text);

} // namespace sim

#endif
