// The interactive monitor of the engineer's box: a prompt with line editing
// and history (GNU readline's callback interface) that takes the command
// language's lines while the world around the box keeps turning; what the box
// does is printed above the line being typed, which stays as it was.
#ifndef SIM_MONITOR_H
#define SIM_MONITOR_H

#include <string>

#include "session.h"

namespace sim {

// Prints one line of output: above the prompt while the prompt is shown.
void monitorPrint(const std::string &line);

// Takes commands until quit, end of input or a stop request; the history is
// read from and saved to historyFile ("" for none). Returns the program's
// exit status.
int runMonitor(Session &session, const std::string &historyFile);

} // namespace sim

#endif
