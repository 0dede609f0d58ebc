// The lines of a busybox inittab ("id:runlevels:action:process").
#ifndef SIM_INITTAB_H
#define SIM_INITTAB_H

#include <string>
#include <vector>

namespace sim {

struct InitEntry {
    std::string action;  // "respawn", "once", "sysinit", ...
    std::string process; // the command line, as init runs it (through sh when it needs one)
    std::string name;    // the program it is about: the word after "run" of
                         // the box's start-up script, else the file name of
                         // the first word
};

// The entries of an inittab's text, in its order; comment lines (#) and
// blank lines are skipped, as are lines without three colons (said in *bad,
// one line each, when given).
std::vector<InitEntry> parseInittab(const std::string &text, std::string *bad = nullptr);

} // namespace sim

#endif
