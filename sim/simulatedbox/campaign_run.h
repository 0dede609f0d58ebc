// The fault campaign: cycle after cycle of the box's life on a fresh
// board (the simulated board, or the virtual box: a fresh machine), each cycle the script the generator writes for the seed
// and the cycle (campaign_generator.h), run as `--script` runs it and ended
// by the invariants (campaign_checks.h). Each cycle's script and the
// session's lines are kept in the campaign's folder (cycle-N.box,
// cycle-N.log); a failing cycle prints its seed, its script and how to
// replay it and keeps its board root; the campaign goes on with the next
// cycle and lists the failed ones at the end. After every cycle
// the box's daemons' resources are taken (campaign_resources.h); the
// campaign fails when one of them grows after the first two cycles, and
// prints the table.
#ifndef SIM_CAMPAIGN_RUN_H
#define SIM_CAMPAIGN_RUN_H

#include <string>
#include <vector>

namespace campaign {

struct Options {
    unsigned seed = 0;
    int cycles = 0;       // 0: as many as fit in `minutes`
    double minutes = 0;   // 0: `cycles` cycles
    int firstCycle = 1;
    std::string folder;   // the scripts and logs ("" : build/campaign-SEED)
    std::vector<std::string> broken; // parts of the box broken on purpose (simbox --break)
    bool virtualBox = false;         // on the virtual box (simbox --vm), not the simulated board
};

// The exit status: 0 every cycle passed and nothing grew, 1 a failure, 130
// stopped.
int runCampaign(const Options &options);

} // namespace campaign

#endif
