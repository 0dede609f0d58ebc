// The simulated box: the box's programs as separate processes on a
// simulated board, meeting only through the stores, the bus, /tmp, the GPIO
// lines and the processes they start, as on the box.
//
//   simbox [--vm] [--keep] [--break PART]... [--scenario NAME | --script FILE | --interactive]
//   simbox --campaign SEED [--cycles N | --minutes M] [--from CYCLE] [--out DIR] [--vm] [--break PART]...
//
// A scenario is a script of the engineer's box (sim/scenarios/NAME.box, the
// command language of command.h); --script runs any such file, and
// --interactive gives the box at a prompt (monitor.h). The session
// (session.h) keeps the world around the box turning: the bus, the outside
// publisher of the progress flag, the LED, the controller's own reboot and
// its start-up again. After a script the box's state, a summary and the
// named checks it ran are printed (scenario.h; the checks are the pure
// functions of checks.h over the board's records).
//
// The same runs play on the simulated board (default) or, with --vm, on the
// virtual box: the cross-built programs at their real paths on an ARM Linux
// kernel under qemu-system-arm (sim/vbox/). Both boards implement BoxBoard
// (sim/boxboard.h). --break breaks a part of the box for the whole run ("led",
// "led-dies", "config", "mux", "tmp", "flash", "route", "journal"), to see the checks
// fail.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "campaign_checks.h"
#include "campaign_run.h"
#include "monitor.h"
#include "nativeboard.h"
#include "reference.h"
#include "scenario.h"
#include "script.h"
#include "session.h"
#include "virtualboard.h"

namespace {

void onSignal(int)
{
    sim::stopRequested = 1;
}

std::string scenarioDir()
{
    return sim::sourceDir() + "/sim/scenarios";
}

} // namespace

int main(int argc, char **argv)
{
    sim::Arguments args;
    std::string error;
    if (sim::parseArguments(std::vector<std::string>(argv + 1, argv + argc), scenarioDir(), &args, &error) != 0) {
        fprintf(stderr, "simbox: %s\n(simbox --help lists every option and scenario)\n", error.c_str());
        return 2;
    }
    if (args.help) {
        fputs(sim::usageText(scenarioDir()).c_str(), stdout);
        return 0;
    }
    if (args.reference) {
        // The checks and steps are the ones a session registers.
        sim::NativeBoard board;
        sim::Session session(board, [](const std::string &) {});
        sim::addScenarioMachinery(session);
        campaign::addCampaignChecks(session);
        fputs(sim::referenceMarkdown(session, scenarioDir()).c_str(), stdout);
        return 0;
    }
    const bool keep = args.keep, vm = args.vm, interactive = args.interactive;
    const std::vector<std::string> &broken = args.broken;
    const std::string &script = args.script, &title = args.title;
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (args.campaign) {
        campaign::Options camp;
        camp.seed = args.seed;
        camp.cycles = args.cycles;
        camp.minutes = args.minutes;
        camp.firstCycle = args.firstCycle;
        camp.folder = args.folder;
        camp.broken = broken;
        camp.virtualBox = vm;
        return campaign::runCampaign(camp);
    }
    int rc = 1;
    try {
        std::unique_ptr<sim::BoxBoard> board;
        if (vm)
            board.reset(new sim::VirtualBoard());
        else
            board.reset(new sim::NativeBoard());
        if (keep)
            board->keepRoot();
        for (const std::string &b : broken)
            if (!board->breakPart(b)) {
                fprintf(stderr, "simbox: this board cannot break \"%s\"\n", b.c_str());
                return 2;
            }
        sim::Session session(*board, interactive ? sim::monitorPrint
                                                 : [](const std::string &l) { printf("%s\n", l.c_str()); });
        sim::addScenarioMachinery(session);
        campaign::addCampaignChecks(session);
        if (interactive) {
            sim::Command start;
            start.verb = "start";
            session.execute(start);
            const char *hist = getenv("SIM_BOX_HISTORY");
            const char *home = getenv("HOME");
            rc = sim::runMonitor(session,
                                 hist != nullptr ? hist : home != nullptr ? std::string(home) + "/.sim_box_history" : "");
        } else {
            std::string description = sim::scriptDescription(sim::readFile(script));
            session.say(title + (description.empty() ? "" : ": " + description));
            rc = sim::runScript(session, script);
            if (rc == 130 || rc == 2 || !session.started()) {
                session.stop();
            } else {
                sim::EndState end = sim::takeEndState(session);
                session.stop();
                int failed = sim::printSummary(session, end, title);
                if (rc != 0 && failed == 0)
                    printf("\nThe run stopped early (see the lines above). The programs' output is under "
                           "ROOT/sim/log%s.\n",
                           keep ? "" : " (--keep keeps the board root)");
                if (failed > 0)
                    rc = 1;
            }
        }
        if (keep)
            printf("\nBoard root kept: %s\n", board->root().c_str());
    } catch (const std::exception &e) {
        fprintf(stderr, "simbox: %s\n", e.what());
    }
    // The board stops everything it started and removes its root.
    return rc;
}
