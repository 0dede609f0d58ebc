// Internal: pause points, where an engineer or a test stops a process in the
// middle of a platform call to see what its peers do meanwhile.
//
// BOX_PAUSE_AT names the points (a comma list) at which a process stops
// itself with SIGSTOP, holding what it holds there, until it gets SIGCONT:
//   bus-record-half  a publisher, its share of a queue's lock held and half
//                    of its record written
//   bus-take         a reader inside its take, its queue's lock held
//   config-rename    a configuration store writer, the store's lock held,
//                    its new tree written and not yet renamed into place
//   status-rename    the same in the status store
// Unset (as on every box in the field), no call ever stops.
#ifndef PLATFORM_PAUSEPOINT_H
#define PLATFORM_PAUSEPOINT_H

namespace platform {

// Whether BOX_PAUSE_AT names the point.
bool pauseWanted(const char *point);
// Stops the process with SIGSTOP when BOX_PAUSE_AT names the point. errno is
// kept.
void pauseAt(const char *point);

} // namespace platform

#endif
