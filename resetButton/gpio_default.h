// The reset-default button listener: hold timing, IP-mode change, factory
// default request, and the program's main routine.
#ifndef RESETBUTTON_GPIO_DEFAULT_H
#define RESETBUTTON_GPIO_DEFAULT_H

#include <time.h>

// Where a hold stands, as the listener sees it. The transitions are
// buttonStep's table:
//
//   state            pressed sample                 release edge
//   BUTTON_UP        -> BUTTON_DOWN                 -> BUTTON_UP, released
//   BUTTON_DOWN      -> BUTTON_HELD (timed from it)  -> BUTTON_UP, released
//   BUTTON_HELD      more than 18 counted seconds:  -> BUTTON_UP, released;
//                    -> BUTTON_SPENT, factory        an IP-mode change after
//                    default; else stays            more than 8 counted s
//   BUTTON_SPENT     stays (counts for nothing)     -> BUTTON_UP, released
//   BUTTON_UNSEEN    stays (counts for nothing)     -> BUTTON_UP, released
//
// A released sample that repeats the previous level changes nothing. The
// listener starts in BUTTON_UNSEEN with no previous level (-1), so its first
// sample, when released, is a release edge; when pressed, the hold began
// before the listener started (the program was started again in the middle
// of it) and its length is unknown: it counts for nothing until the release,
// never as a shorter hold of another class.
// BUTTON_SPENT is the rest of a hold that asked for a factory default: the
// listener ends when the request went out; when it could not be sent the
// listener goes on, and the hold counts for nothing until the button is
// released (no second request, no IP-mode change at its release), so the
// user can let go and hold again to retry.
enum ButtonState {
    BUTTON_UP,    // released, or nothing sampled yet
    BUTTON_DOWN,  // first pressed sample of a hold: timed from the next one
    BUTTON_HELD,  // a hold being timed
    BUTTON_SPENT, // held on after a factory default
    BUTTON_UNSEEN, // at the start: a hold already in progress is not timed
};

// What one sample is, for the state machine.
enum ButtonInput {
    BUTTON_IN_PRESSED,      // level 0
    BUTTON_IN_RELEASE_EDGE, // not 0, and not the previous sample's level
    BUTTON_IN_RELEASED,     // not 0, the previous sample's level
};

// One transition: the state after `input` in `state`, with the BUTTON_
// bits of what to do in *actions. counted: the hold's counted seconds
// (diffTime) as of this sample when pressed in BUTTON_HELD, as of the last
// pressed sample at a release edge.
ButtonState buttonStep(ButtonState state, ButtonInput input, int counted, int *actions);

// Timing state of the listener, private to its thread. Times are taken on
// CLOCK_MONOTONIC, so a step of the time of day (NTP, `date`) during a hold
// changes nothing.
struct ButtonTimer {
    ButtonState state;
    int previous;             // value at the previous sample; -1 at start
    struct timespec start;    // start of the timed hold (valid in BUTTON_HELD)
    struct timespec current;  // time of the current pressed sample
    int diffTime;             // counted seconds of the current hold
    int noLevel;              // 1 while the line's reads yield no level
    struct timespec gapStart; // when the reads stopped yielding a level
    int gapPasses;            // passes of the current run without a level
};

void buttonTimerInit(ButtonTimer *timer);

// The level in a read of the button's value file: leading blanks, an
// optional sign and at least one digit, converted as atoi does. 0 with
// *value set, or -1 when the text holds no digit (an empty read).
int buttonParseLevel(const char *text, int *value);

// Result bits of buttonSample.
enum {
    BUTTON_RELEASED = 1,        // release edge (or first sample released):
                                // the timer has been cleared; print the line
    BUTTON_IP_MODE_CHANGE = 2,  // run the IP-mode change (before the line)
    BUTTON_FACTORY_DEFAULT = 4, // run the factory default; the listener ends
                                // once the request is sent
};

// Passes without a level after which the line is set up again (about 1 s
// at one pass per 10 ms), and again after as many more while it lasts.
#define BUTTON_SETUP_AGAIN_PASSES 100

// Whether a pass needs the time of its sample: a pressed sample, a sample
// that ends a gap without a level inside a timed hold, and the first pass
// of such a gap. A released sample at idle needs none, so an idle pass makes
// no clock call (on the box's ARM926 that is a system call). hasLevel: the
// read gave a level, value.
int buttonNeedsTime(const ButtonTimer *timer, int hasLevel, int value);

// Feeds one sample: value is the button line's level (0 pressed), now the
// monotonic time of the sample. Returns the BUTTON_ bits of what to do.
// After a factory default the timer is in BUTTON_SPENT until the release.
int buttonSample(ButtonTimer *timer, int value, struct timespec now);

// A pass whose read gave no level (read error, empty or no digit) is no
// sample: the hold timer neither starts nor advances, and the time until
// the next good sample is not counted in a hold being timed. Returns 1 for
// the first pass of such a run (the one to report), 0 for the others.
int buttonNoLevel(ButtonTimer *timer, struct timespec now);

// Whether this pass without a level, counted by buttonNoLevel, is one after
// which the line is set up again: every BUTTON_SETUP_AGAIN_PASSES-th pass
// of the run.
int buttonSetUpAgain(const ButtonTimer *timer);

// The addressing mode that follows `current` ("DHCP" -> "STATIC", anything
// else -> "DHCP"); *switchResult gets 0 (now STATIC) or 1 (now DHCP).
const char *ipModeNext(const char *current, int *switchResult);

// Blinks acknowledging an IP-mode change: 4 when now DHCP, otherwise 2.
int ipModeBlinkCount(int switchResult);

// Switches network.eth0.bootProto, saves it and runs the network script.
// 0; -1 when the configuration cannot be read (*switchResult unchanged);
// -2 when the new mode could not be saved: the failure line and a line that
// the mode is unchanged are printed, no script runs, *switchResult is -1.
int ipModeSwitch(int *switchResult);

// The listener thread's body.
void *doListenResetDefaultEventLoop(void *unused);

// The program's main routine.
int resetButtonMain(int argc, char **argv);

#endif
