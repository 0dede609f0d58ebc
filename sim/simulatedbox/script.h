// Box scripts: the command language's lines from a file, run one after the
// other against the session. Every line is parsed before anything starts
// (a bad line, or a check or step the session does not have, stops the run
// before the box starts, exit status 2); the box
// starts before the first command that needs it; the first failed wait or
// expectation, or a command that could not be done, ends the run (exit
// status 1); a failed `check` is reported and the run goes on (exit status 1
// at the end).
#ifndef SIM_SCRIPT_H
#define SIM_SCRIPT_H

#include <string>
#include <vector>

#include "session.h"

namespace sim {

struct ScriptLine {
    int number;
    Command command;
};

// Parses a script's text; errors as "NAME:LINE: reason" in *errors, in
// line order. With a session, a check or step it does not have is an error
// of its line too.
std::vector<ScriptLine> parseScript(const std::string &text, const std::string &name,
                                    std::vector<std::string> *errors, const Session *session = nullptr);

// Runs the script file; returns the exit status.
int runScript(Session &session, const std::string &path);

} // namespace sim

#endif
