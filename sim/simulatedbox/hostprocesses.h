// The simulated board's processes, from /proc of this machine: every
// program of the box is a process here, with the board's BOX_ROOT in its
// environment (or run from the board's flash).
#ifndef SIM_HOSTPROCESSES_H
#define SIM_HOSTPROCESSES_H

#include <string>
#include <vector>

#include "boxboard.h"

namespace sim {

// One process from its /proc entry (pid: "self" or a number); false when it
// is gone.
bool readProcess(const std::string &pid, BoxProcess *out);

// The processes of the board rooted at `root`, apart from the simulators
// (their programs under simDir) and this process.
std::vector<BoxProcess> boxProcesses(const std::string &root, const std::string &simDir);

} // namespace sim

#endif
