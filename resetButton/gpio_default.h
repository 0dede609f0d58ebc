// The reset-default button listener: hold timing, IP-mode change, factory
// default request, and the program's main routine.
#ifndef RESETBUTTON_GPIO_DEFAULT_H
#define RESETBUTTON_GPIO_DEFAULT_H

#include <time.h>

// Timing state of the listener, private to its thread. Times are taken on
// CLOCK_MONOTONIC, so a step of the time of day (NTP, `date`) during a hold
// changes nothing.
struct ButtonTimer {
    int previous;             // value at the previous sample; -1 at start
    int timing;               // 1 while a hold is being timed
    struct timespec start;    // start of the timed hold (valid while timing)
    struct timespec current;  // time of the current pressed sample
    int diffTime;             // counted seconds of the current hold
    int noLevel;              // 1 while the line's reads yield no level
    struct timespec gapStart; // when the reads stopped yielding a level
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

// Whether a pass needs the time of its sample: a pressed sample, a sample
// that ends a gap without a level inside a timed hold, and the first pass
// of such a gap. A released sample at idle needs none, so an idle pass makes
// no clock call (on the box's ARM926 that is a system call). hasLevel: the
// read gave a level, value.
int buttonNeedsTime(const ButtonTimer *timer, int hasLevel, int value);

// Feeds one sample: value is the button line's level (0 pressed), now the
// monotonic time of the sample. Returns the BUTTON_ bits of what to do.
// After a factory default the timer is clear (the listener goes on when the
// request could not be sent).
int buttonSample(ButtonTimer *timer, int value, struct timespec now);

// A pass whose read gave no level (read error, empty or no digit) is no
// sample: the hold timer neither starts nor advances, and the time until
// the next good sample is not counted in a hold being timed. Returns 1 for
// the first pass of such a run (the one to report), 0 for the others.
int buttonNoLevel(ButtonTimer *timer, struct timespec now);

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
