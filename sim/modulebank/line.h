// The serial line between the controller and the modules, and the
// multiplexer that connects one module to it: the controller's bytes reach
// the selected module, the modules' answers travel at the line's rate, a
// switch cuts off what is still on the line.
#ifndef SIM_MODULEBANK_LINE_H
#define SIM_MODULEBANK_LINE_H

#include <string>

#include "bank.h"

// Takes in what the controller wrote (the pseudo-terminal's master side).
void drainMaster(Bank &b);
// Passes the bytes that have arrived on to the controller's side.
void flushOut(Bank &b);
// Chattering modules speak on their period; only the selected one is heard.
void runChatter(Bank &b);
// Sends the delayed answers that are due.
void runDue(Bank &b);
// A selector's request "CHANNEL TAG": switches and acknowledges (not when
// acknowledged already: a late switch).
void selectChannel(Bank &b, const std::string &request, bool acknowledged);
// Carries out the selectors' requests gathered in ctlBuf, one at a time:
// at once, or after the selector's switching time (selectSwitchMs), or
// acknowledged at once and switched switchLateMs later, when runSwitch()
// finds the time has passed.
void takeRequests(Bank &b);
void runSwitch(Bank &b);

#endif
