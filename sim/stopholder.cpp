// Stopped holders on the simulated board.
#include "stopholder.h"

#include <signal.h>
#include <stdio.h>

#include <fstream>
#include <sstream>

namespace sim {

std::vector<std::string> stopHolderCommand(const std::string &point, const std::string &topic)
{
    // An empty topic fails both bus tests and falls through to the empty result, which
    // startStoppedHolder turns into an error.
    if (point == "bus-record-half" && !topic.empty())
        return {"publish", topic, kStopHolderPayload};
    if (point == "bus-take" && !topic.empty())
        return {"listen", topic, kStopHolderTopic};
    // A store update that changes nothing writes nothing: the holder's
    // update sets a leaf of its own to a value it has not had.
    if (point == "config-rename" || point == "status-rename")
        return {point == "config-rename" ? "config" : "status", "update",
                "{\"stopHolder\":{\"at\":" + std::to_string((long long)(timeOfDay() * 1e6)) + "}}"};
    return {};
}

bool processStopped(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or ')', so only the last
    // ')' ends it: in "12 (a) b) T 1" the state letter T is two characters after that.
    size_t paren = text.rfind(')');
    // A process that is gone leaves the text empty and so counts as not stopped.
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'T';
}

bool startStoppedHolder(Board &board, const std::string &point, const std::string &topic, Process *holder,
                        std::string *why, int timeoutMs)
{
    std::vector<std::string> args = stopHolderCommand(point, topic);
    if (args.empty()) {
        *why = "no pause point \"" + point + "\"" + (topic.empty() ? " (or no topic)" : "");
        return false;
    }
    *holder = board.start("boxctl", args, "holder-" + point, {{"BOX_PAUSE_AT", point}});
    double until = monotonicSeconds() + timeoutMs / 1000.0;
    while (!processStopped(holder->pid)) {
        int status = 0;
        if (board.finished(*holder, &status)) {
            *why = "the holder ended (status " + std::to_string(status) + ") before its pause point: " +
                   readFile(holder->stderrPath);
            return false;
        }
        if (monotonicSeconds() > until) {
            // SIGKILL ends even a stopped process, where SIGTERM would stay pending until it
            // continued.
            board.stop(*holder, SIGKILL);
            board.wait(*holder);
            *why = "the holder did not reach its pause point";
            return false;
        }
        // Published anew each round, so an event sent before the holder listens is followed by
        // another.
        if (point == "bus-take")
            board.run("boxctl", {"publish", kStopHolderTopic, "take"});
        sleepMs(point == "bus-take" ? 100 : 5);
    }
    // The holder stays stopped, with what it holds; ending it is left to the caller.
    return true;
}

} // namespace sim
