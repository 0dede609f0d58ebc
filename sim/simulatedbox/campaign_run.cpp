/*
 * Runs the fault campaign: for each cycle it generates a script, plays it on a fresh board and
 * gathers the outcome and the resources held at the end. runCampaign owns the loop, the files and
 * the resource table; runCycle owns one board and session and hands back a CycleResult. The result
 * code is 0 when all went well, 1 for a failed cycle, growth or an unwritable script, and 130 when
 * stopped, which wins over an earlier failure.
 */
#include "campaign_run.h"

#include <malloc.h>
#include <stdio.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "campaign_checks.h"
#include "campaign_generator.h"
#include "campaign_resources.h"
#include "hostprocesses.h"
#include "nativeboard.h"
#include "scenario.h"
#include "script.h"
#include "session.h"
#include "virtualboard.h"

namespace campaign {

namespace {

// Growth needs two values after these, so a campaign of fewer than four cycles reports none.
const int kWarmUp = 2;

// Picks by plain, case-sensitive text the lines worth repeating on the console when a cycle fails;
// the log gets the others too.
bool notable(const std::string &line)
{
    for (const char *mark : {"FAILED", "stops here", "gave up", "seen:"})
        if (line.find(mark) != std::string::npos)
            return true;
    return false;
}

// rc starts as failed, so a cycle that returns before its script ran counts as a failure.
struct CycleResult {
    int rc = 1;
    double seconds = 0;
    std::map<std::string, Usage> usage;
    std::vector<std::string> failures; // the lines that tell what failed
    std::string root;                  // kept when the cycle failed
};

CycleResult runCycle(const std::string &script, const std::string &logPath, const Options &o)
{
    CycleResult r;
    double begin = sim::timeOfDay();
    // Without a log the cycle still runs; each use of log below tests for null.
    FILE *log = fopen(logPath.c_str(), "w");
    if (log != nullptr)
        setvbuf(log, nullptr, _IOLBF, 0); // readable while the cycle runs
    // Declared before the session, so the board is destroyed after the session that refers to it.
    std::unique_ptr<sim::BoxBoard> made;
    if (o.virtualBox)
        made.reset(new sim::VirtualBoard());
    else
        made.reset(new sim::NativeBoard());
    sim::BoxBoard &board = *made;
    for (const std::string &b : o.broken)
        if (!board.breakPart(b)) {
            r.failures.push_back("this board cannot break \"" + b + "\"");
            if (log != nullptr)
                fclose(log);
            return r;
        }
    sim::Session session(board, [&](const std::string &line) {
        if (log != nullptr)
            fprintf(log, "%s\n", line.c_str());
        if (notable(line))
            r.failures.push_back(line);
    });
    sim::addScenarioMachinery(session);
    addCampaignChecks(session);
    r.rc = sim::runScript(session, script);
    // Read after the script has ended but before session.stop(), so the figures are those of the
    // running box. If the box was not started, usage stays empty.
    std::vector<BoxProcess> procs;
    if (session.started() && board.processes(&procs))
        r.usage = usageByName(procs);
    session.stop();
    // The root is kept for rc 1 alone; a stopped cycle (130) leaves r.root empty.
    if (r.rc == 1) { // failed (not stopped)
        board.keepRoot();
        r.root = board.root();
    }
    if (log != nullptr)
        fclose(log);
    r.seconds = sim::timeOfDay() - begin;
    return r;
}

} // namespace

int runCampaign(const Options &o)
{
    // mkdir makes the last folder of the path only, and one that already exists is used again. If
    // it could not be made, writing the first script below fails and ends the campaign.
    std::string folder = o.folder.empty() ? sim::sourceDir() + "/build/campaign-" + std::to_string(o.seed) : o.folder;
    mkdir(folder.c_str(), 0755);
    std::string breaks;
    for (const std::string &b : o.broken)
        breaks += " --break " + b;
    // A failed cycle replays on the board it failed on.
    std::string replayFlags = breaks + (o.virtualBox ? " --vm" : "");
    printf("fault campaign, seed %u%s: %s%s; scripts and logs in %s\n", o.seed,
           o.virtualBox ? ", on the virtual box" : "",
           o.cycles > 0 ? (std::to_string(o.cycles) + " cycles").c_str()
                        : (std::to_string((int)o.minutes) + " minutes").c_str(),
           breaks.empty() ? "" : (", broken on purpose:" + breaks).c_str(), folder.c_str());
    double begin = sim::timeOfDay();
    ResourceTable table;
    std::vector<std::string> failed; // how to replay each failed cycle
    int rc = 0, done = 0;
    // The three tests at the top end the loop between cycles. With firstCycle 5 and cycles 3 it
    // runs 5, 6 and 7; with a time limit, a cycle begun just before the limit still runs to its
    // end.
    for (int c = o.firstCycle;; ++c) {
        if (o.cycles > 0 && c >= o.firstCycle + o.cycles)
            break;
        if (o.cycles <= 0 && sim::timeOfDay() - begin >= o.minutes * 60)
            break;
        if (sim::stopRequested) {
            rc = 130;
            break;
        }
        CycleScript cs = cycleScript(o.seed, c, !o.virtualBox, o.virtualBox);
        std::string script = folder + "/cycle-" + std::to_string(c) + ".box";
        std::string logPath = folder + "/cycle-" + std::to_string(c) + ".log";
        // The script goes to a file of its own before it is played, which is what lets the replay
        // command name it later.
        if (!sim::writeFile(script, cs.text)) {
            printf("cannot write %s\n", script.c_str());
            return 1;
        }
        std::vector<std::string> steps;
        for (StepKind k : cs.steps)
            steps.push_back(stepName(k));
        CycleResult r = runCycle(script, logPath, o);
        ++done;
        // The engineer's box itself runs every cycle: what it holds between
        // cycles, with no board up. Its memory is its heap in use: the heap
        // a cycle's large reads (logs, summaries) freed stays in its RSS as
        // the allocator's high-water mark, which steps up now and then
        // without anything being held.
        BoxProcess self;
        if (sim::readProcess("self", &self)) {
            struct mallinfo2 heap = mallinfo2();
            Usage u;
            // uordblks is what is in use in the allocator's arenas and hblkhd what it mapped
            // separately for large blocks; the sum is turned from bytes into kB.
            u.anonKb = (long)((heap.uordblks + heap.hblkhd) / 1024);
            u.fds = self.fds, u.threads = self.threads, u.processes = 1;
            // Filed beside the box's programs, so the table judges its growth by the same rule.
            r.usage["(simbox heap)"] = u;
        }
        printf("cycle %d: %s in %.0f s; steps %s; faults %s\n", c, r.rc == 0 ? "ok" : r.rc == 130 ? "stopped" : "FAILED", r.seconds,
               sim::joined(steps, "none").c_str(), sim::joined(cs.faults, "none").c_str());
        fflush(stdout);
        // Leaves before table.add, so the figures of a cycle cut short do not enter the slopes.
        if (r.rc == 130 || sim::stopRequested) {
            rc = 130;
            break;
        }
        // Failed cycles are added too. One that ended without figures leaves gaps in the programs'
        // rows, which are then shown but not judged.
        table.add(c, r.usage);
        if (r.rc != 0) {
            for (const std::string &l : r.failures)
                printf("  %s\n", l.c_str());
            char replay[512];
            snprintf(replay, sizeof(replay), "cycle %d: sim/box --script %s%s (board root kept: %s)", c, script.c_str(),
                     replayFlags.c_str(), r.root.c_str());
            failed.push_back(replay);
            printf("  seed %u, cycle %d failed; lines in %s\n  replay: sim/box --script %s%s\n  board root kept: %s\n",
                   o.seed, c, logPath.c_str(), script.c_str(), replayFlags.c_str(), r.root.c_str());
            // The loop goes on after a failure, so one run can collect several failed cycles.
            rc = 1;
        }
    }
    // Filled by table.text inside the printf below, so the test for growth must come after it.
    std::vector<std::string> growing;
    printf("\nResources at the end of each cycle (the box's programs; (simbox heap): the engineer's box between cycles, "
           "its memory the heap it has in use):\n%s",
           table.text(kWarmUp, &growing).c_str());
    if (!growing.empty()) {
        printf("\nGrowing after cycle %d: %s\n", kWarmUp, sim::joined(growing, "none").c_str());
        // Growth turns success into failure but leaves 130 as it is.
        rc = rc == 0 ? 1 : rc;
    }
    if (!failed.empty()) {
        printf("\nFailed cycles of seed %u:\n", o.seed);
        for (const std::string &f : failed)
            printf("  %s\n", f.c_str());
    }
    printf("\n%d cycles in %.1f min: %s\n", done, (sim::timeOfDay() - begin) / 60,
           rc == 0 ? "every invariant held, nothing grew" : rc == 130 ? "stopped" : "FAILED");
    fflush(stdout);
    return rc;
}

} // namespace campaign
