// A stopped holder: a process of the box (boxctl) stopped at one of the
// platform's pause points (BOX_PAUSE_AT, platform/pausepoint.h), holding
// what it holds there, so that tests and the engineer's box see what its
// peers do meanwhile:
//   bus-record-half TOPIC  a publisher of TOPIC, half its record written into
//                          every subscriber's queue
//   bus-take TOPIC         a subscriber of TOPIC stopped inside its take, its
//                          queue locked (it takes at an event of its own
//                          topic "stopHolder", which the start publishes)
//   config-rename          a configuration store writer, the lock held,
//                          before its rename (it sets "stopHolder.at" to
//                          the time in microseconds: an update that changes
//                          nothing would not write)
//   status-rename          the same in the status store
#ifndef SIM_STOPHOLDER_H
#define SIM_STOPHOLDER_H

#include <string>
#include <vector>

#include "board.h"

namespace sim {

// The topic a bus-take holder takes its stopping event on.
const char *const kStopHolderTopic = "stopHolder";
// What a bus-record-half holder publishes: its event is the holder's, no
// program's.
const char *const kStopHolderPayload = "stop-holder";

// The boxctl arguments of the holder at point; empty for an unknown point.
std::vector<std::string> stopHolderCommand(const std::string &point, const std::string &topic);
// Whether the process pid (of this machine) is stopped.
bool processStopped(pid_t pid);
// Starts the holder on board and waits up to timeoutMs for it to stop at
// its point. False (the holder ended or killed, *why set) when it did not.
bool startStoppedHolder(Board &board, const std::string &point, const std::string &topic, Process *holder,
                        std::string *why, int timeoutMs = 10000);

} // namespace sim

#endif
