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

// The usage and the scenarios: to standard output when asked for
// (--help), else to standard error.
void usage(FILE *to = stderr)
{
    fprintf(to, "usage: simbox [--vm] [--keep] [--break led|led-dies|config|mux|tmp|flash|route|journal]... "
                "[--scenario NAME | --script FILE | --interactive]\n"
                "       simbox --campaign SEED [--cycles N | --minutes M] [--from CYCLE] [--out DIR] [--vm] [--break PART]...\n"
                "scenarios (%s):\n",
            scenarioDir().c_str());
    std::vector<std::string> names;
    if (DIR *d = opendir(scenarioDir().c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".box") == 0)
                names.push_back(n.substr(0, n.size() - 4));
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &n : names)
        fprintf(to, "  %-17s %s\n", n.c_str(),
                sim::scriptDescription(sim::readFile(scenarioDir() + "/" + n + ".box")).c_str());
}

} // namespace

int main(int argc, char **argv)
{
    bool keep = false, vm = false, interactive = false;
    std::vector<std::string> broken; // parts broken on purpose, to see the checks fail
    std::string script, title;
    campaign::Options camp;
    bool inCampaign = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        } else if (strcmp(argv[i], "--keep") == 0) {
            keep = true;
        } else if (strcmp(argv[i], "--vm") == 0) {
            vm = true;
        } else if (strcmp(argv[i], "--interactive") == 0) {
            interactive = true;
        } else if (strcmp(argv[i], "--break") == 0 && i + 1 < argc) {
            broken.push_back(argv[++i]);
        } else if (strcmp(argv[i], "--scenario") == 0 && i + 1 < argc) {
            std::string name = argv[++i];
            script = scenarioDir() + "/" + name + ".box";
            title = "scenario " + name;
            if (name.find('/') != std::string::npos || access(script.c_str(), R_OK) != 0) {
                usage();
                return 2;
            }
        } else if (strcmp(argv[i], "--campaign") == 0 && i + 1 < argc) {
            inCampaign = true;
            camp.seed = (unsigned)strtoul(argv[++i], nullptr, 10);
        } else if (strcmp(argv[i], "--cycles") == 0 && i + 1 < argc) {
            camp.cycles = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--minutes") == 0 && i + 1 < argc) {
            camp.minutes = atof(argv[++i]);
        } else if (strcmp(argv[i], "--from") == 0 && i + 1 < argc) {
            camp.firstCycle = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            camp.folder = argv[++i];
        } else if (strcmp(argv[i], "--script") == 0 && i + 1 < argc) {
            script = argv[++i];
            title = "script " + script;
        } else {
            usage();
            return 2;
        }
    }
    if (inCampaign && (interactive || !script.empty() || camp.firstCycle < 1)) {
        fprintf(stderr, "simbox: the campaign runs alone (no script, no prompt)\n");
        usage();
        return 2;
    }
    if (inCampaign && camp.cycles <= 0 && camp.minutes <= 0)
        camp.cycles = 3;
    if (interactive && !script.empty()) {
        usage();
        return 2;
    }
    if (!interactive && script.empty()) {
        script = scenarioDir() + "/default.box";
        title = "scenario default";
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (inCampaign) {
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
