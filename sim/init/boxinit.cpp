/*
 * Puts the box's start-up files on a simulated board, runs sim_init on an inittab and reads back
 * its log. installBoxStartup has to come before installedInittab, which reads the file it wrote.
 * startBoxInit takes its text from the caller, not from the flash, and the Process it returns is
 * what stopBoxInit ends.
 */
#include "boxinit.h"

#include <stdio.h>
#include <unistd.h>

#include <sstream>

namespace sim {

bool installBoxStartup(const Board &board)
{
    std::string keeper = readFile(binDir() + "/consoleKeeper");
    if (keeper.empty() || !writeFile(board.path("/mnt/mtd/bin/consoleKeeper"), keeper, 0755))
        return false;
    for (const char *program : {"ledIndicator", "resetButton", "moduleFwUpdate", "moduleLink"}) {
        std::string link = board.path(std::string("/mnt/mtd/bin/") + program);
        // symlink fails on an existing name, so a link from an earlier install goes first.
        unlink(link.c_str());
        if (symlink((binDir() + "/" + program).c_str(), link.c_str()) != 0)
            return false;
    }
    std::string script = readFile(sourceDir() + "/install/init.d/S50boxprograms");
    std::string inittab = readFile(sourceDir() + "/install/inittab");
    return !script.empty() && !inittab.empty() &&
           writeFile(board.path("/mnt/mtd/etc/init.d/S50boxprograms"), script, 0755) &&
           writeFile(board.path("/mnt/mtd/etc/inittab"), inittab);
}

std::string installedInittab(const Board &board)
{
    return readFile(board.path("/mnt/mtd/etc/inittab"));
}

Process startBoxInit(Board &board, const std::string &text, int pass)
{
    std::string inittab = board.path("/sim/inittab");
    if (!writeFile(inittab, text))
        return Process();
    return board.start(simDir() + "/sim_init", {inittab, std::to_string(pass)}, "init-" + std::to_string(pass));
}

void stopBoxInit(Board &board, Process &init)
{
    // A Process that never started has no pid to signal.
    if (init.pid <= 0)
        return;
    board.stop(init, 15);
    board.wait(init, 2000); // killed at the limit
}

std::vector<InitRecord> initRecords(const Board &board)
{
    std::vector<InitRecord> out;
    std::istringstream in(readFile(board.path("/sim/log/init.log")));
    std::string line;
    while (std::getline(in, line)) {
        InitRecord r;
        char what[16], name[64];
        int n = sscanf(line.c_str(), "%lf %15s %63s %d %d", &r.time, what, name, &r.pid, &r.status);
        // A start line has four fields and leaves status at 0; an end line has five, such as "12.5
        // end moduleLink 40 137". Shorter lines are dropped.
        if (n < 4)
            continue;
        r.start = std::string(what) == "start";
        r.name = name;
        out.push_back(r);
    }
    return out;
}

} // namespace sim
