/*
 * Turns a script's text into numbered commands and runs them in order against a session. runScript
 * parses the whole file first, with the session at hand to check names, and returns 2 on any error
 * before a command is executed. After that each command goes through Session::execute, with a
 * start put in front of the first one that needs the box. The outcome of each command decides
 * whether the loop goes on and what status is returned.
 */
#include "script.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <sstream>

#include "board.h"

namespace sim {

std::vector<ScriptLine> parseScript(const std::string &text, const std::string &name,
                                    std::vector<std::string> *errors, const Session *session)
{
    std::vector<ScriptLine> out;
    std::istringstream in(text);
    std::string line;
    // n counts blank and comment lines too, so the numbers in messages match the file.
    for (int n = 1; std::getline(in, line); ++n) {
        Command cmd;
        std::string error;
        ParseResult r = parseCommand(line, &cmd, &error);
        // unknownName leaves error empty for a name the session has. Its text then takes the same
        // path as a syntax error, and the command is not added.
        if (r == ParseResult::Command && session != nullptr)
            error = session->unknownName(cmd);
        if (r == ParseResult::Bad || !error.empty())
            errors->push_back(name + ":" + std::to_string(n) + ": " + error);
        else if (r == ParseResult::Command)
            out.push_back(ScriptLine{n, cmd});
    }
    return out;
}

int runScript(Session &session, const std::string &path)
{
    std::vector<std::string> errors;
    // Tested before reading so that errno can explain the refusal; an unreadable script ends with
    // 2, like one with bad lines.
    if (access(path.c_str(), R_OK) != 0) {
        session.say("cannot read the script " + path + ": " + strerror(errno));
        return 2;
    }
    std::vector<ScriptLine> lines = parseScript(readFile(path), path, &errors, &session);
    if (!errors.empty()) {
        for (const std::string &e : errors)
            session.say(e);
        return 2;
    }
    int rc = 0;
    // The name without its directories, for the echoed commands: "sim/scenarios/a.box" gives
    // "a.box", and a path without a slash is kept whole.
    std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    for (const ScriptLine &l : lines) {
        // Looked at before each command; the status for both cases is set after the loop.
        if (stopRequested || session.halted())
            break;
        if (session.needsBox(l.command) && !session.started()) {
            Command start;
            start.verb = "start";
            if (session.execute(start) != Outcome::Done) {
                rc = 1;
                break;
            }
        }
        session.say(name + ":" + std::to_string(l.number) + "> " + l.command.line);
        Outcome o = session.execute(l.command);
        // Quitting keeps rc, so a check that failed earlier still gives 1.
        if (o == Outcome::Quit)
            break;
        // Only a check that ran and failed lets the script go on. One that ended with another
        // outcome than Done falls through to the stop below.
        if (o == Outcome::Failed && l.command.verb == "check") {
            rc = 1;
            continue;
        }
        if (o != Outcome::Done) {
            session.say(name + ":" + std::to_string(l.number) + ": " +
                        (o == Outcome::Failed ? "failed" : "could not be done") + "; the script stops here");
            rc = 1;
            break;
        }
    }
    // An interruption overrides the status gathered so far. 130 is 128 + 2, the shell's convention
    // for a program ended by Ctrl-C.
    if (stopRequested) {
        session.say("interrupted: stopping everything");
        rc = 130;
    } else if (session.halted()) {
        rc = 1;
    }
    return rc;
}

} // namespace sim
