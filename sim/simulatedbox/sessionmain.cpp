// boxsession: the engineer's box by hand or by script.
//
//   boxsession --interactive [--vm] [--keep]
//   boxsession --script FILE [--vm] [--keep]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "monitor.h"
#include "nativeboard.h"
#include "script.h"
#include "session.h"
#include "virtualboard.h"

namespace {

// Only sets the flag, which is all a handler may safely do here; the session's waits see it and
// end.
void onSignal(int)
{
    sim::stopRequested = 1;
}

int usage()
{
    fprintf(stderr, "usage: boxsession --interactive|--script FILE [--vm] [--keep]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    bool keep = false, vm = false, interactive = false;
    std::string script;
    // A trailing --script with no file after it matches no branch and ends in the usage text; of
    // several --script options the last one counts.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--keep") == 0)
            keep = true;
        else if (strcmp(argv[i], "--vm") == 0)
            vm = true;
        else if (strcmp(argv[i], "--interactive") == 0)
            interactive = true;
        else if (strcmp(argv[i], "--script") == 0 && i + 1 < argc)
            script = argv[++i];
        else
            return usage();
    }
    // Exactly one mode must be given: with neither, both sides are false, with both, both are
    // true, and either way they are equal.
    if (interactive == !script.empty())
        return usage();
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // Writing to a pipe whose reader has gone then fails with EPIPE instead of killing the
    // program.
    signal(SIGPIPE, SIG_IGN);
    // Line buffering brings each line out as it happens, also when stdout is a pipe or a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Stays 1 when an exception skips the assignments below.
    int rc = 1;
    try {
        // Declared before the session, which keeps a reference to it, so it is destroyed after it.
        std::unique_ptr<sim::BoxBoard> board;
        if (vm)
            board.reset(new sim::VirtualBoard());
        else
            board.reset(new sim::NativeBoard());
        if (keep)
            board->keepRoot();
        sim::Session session(*board, interactive ? sim::monitorPrint : [](const std::string &l) {
            printf("%s\n", l.c_str());
        });
        if (interactive) {
            sim::Command start;
            start.verb = "start";
            // A start that merely failed still opens the prompt; only a stop request ends here,
            // with 130 (128 + SIGINT's 2) for any of the three signals.
            if (session.execute(start) != sim::Outcome::Done && sim::stopRequested) {
                session.stop();
                return 130;
            }
            const char *hist = getenv("SIM_BOX_HISTORY");
            const char *home = getenv("HOME");
            std::string history = hist != nullptr ? hist : home != nullptr ? std::string(home) + "/.sim_box_history" : "";
            rc = sim::runMonitor(session, history);
        } else {
            rc = sim::runScript(session, script);
            session.stop();
        }
        if (keep)
            printf("Board root kept: %s\n", board->root().c_str());
    } catch (const std::exception &e) {
        fprintf(stderr, "boxsession: %s\n", e.what());
    }
    return rc;
}
