// The box's start-up on a simulated board: what the install step puts on the
// flash for it, and the box's init (sim_init) playing its inittab.
#ifndef SIM_BOXINIT_H
#define SIM_BOXINIT_H

#include <string>
#include <vector>

#include "board.h"

namespace sim {

// Puts on the board's flash the start-up script and the inittab as the
// install step ships them, the programs where the script runs them (links to
// the build's) and consoleKeeper where moduleLink starts it (a
// copy). False when one cannot be written.
bool installBoxStartup(const Board &board);

// The installed inittab's text.
std::string installedInittab(const Board &board);

// Starts the box's init for start-up pass `pass` with the inittab `text`
// (written to ROOT/sim/inittab): output under ROOT/sim/log/init-PASS.
Process startBoxInit(Board &board, const std::string &text, int pass);
// Ends it (SIGTERM: it ends what it runs), waiting up to 2 s, then killing it.
void stopBoxInit(Board &board, Process &init);

// What init recorded (ROOT/sim/log/init.log): each start and end of a line.
struct InitRecord {
    double time = 0;   // unix time
    bool start = true; // start, or end
    std::string name;
    int pid = 0;
    int status = 0; // of an end: the exit status, or 128 + the signal
};
std::vector<InitRecord> initRecords(const Board &board);

} // namespace sim

#endif
