// The fault campaign's invariants as named checks of the engineer's box
// (`check NAME`, `help check`), each one of the pure functions of
// campaign_invariants.h over what the session and the board show: daemons,
// no-leftovers, tmp-each-start-up, flash-own, updates-rebooted,
// update-images, versions-flooded, factory-defaults, mode-switches; and
// the model's (boxmodel.h, updatemodel.h): provisioning, config-store,
// update-waits, led-cycle, fail-counts, journal-reports, progress-flag. The
// campaign's cycles end with them (with the scenarios' clients, versions
// and macs); a person can run any of them at the prompt or in a script.
#ifndef SIM_CAMPAIGN_CHECKS_H
#define SIM_CAMPAIGN_CHECKS_H

#include "session.h"

namespace campaign {

void addCampaignChecks(sim::Session &session);

} // namespace campaign

#endif
