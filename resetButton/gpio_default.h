// The reset-default button listener: hold timing, IP-mode change, factory
// default request, and the program's main routine.
#ifndef RESETBUTTON_GPIO_DEFAULT_H
#define RESETBUTTON_GPIO_DEFAULT_H

#include <sys/time.h>

// Timing state of the listener, private to its thread.
struct ButtonTimer {
    int previous;           // value at the previous sample; -1 at start
    struct timeval start;   // start of the current hold; unset when zero
    struct timeval current; // time of the current sample
    int diffTime;           // counted seconds of the current hold
};

void buttonTimerInit(ButtonTimer *timer);

// Result bits of buttonSample.
enum {
    BUTTON_RELEASED = 1,        // release edge (or first sample released):
                                // the timer has been cleared; print the line
    BUTTON_IP_MODE_CHANGE = 2,  // run the IP-mode change (before the line)
    BUTTON_FACTORY_DEFAULT = 4, // run the factory default; the listener ends
};

// Feeds one sample: value is the button line's level (0 pressed), now the
// time of day of the sample. Returns the BUTTON_ bits of what to do.
int buttonSample(ButtonTimer *timer, int value, struct timeval now);

// The addressing mode that follows `current` ("DHCP" -> "STATIC", anything
// else -> "DHCP"); *switchResult gets 0 (now STATIC) or 1 (now DHCP).
const char *ipModeNext(const char *current, int *switchResult);

// Blinks acknowledging an IP-mode change: 4 when now DHCP, otherwise 2.
int ipModeBlinkCount(int switchResult);

// Switches network.eth0.bootProto, saves it and runs the network script.
// 0, or -1 when the configuration cannot be read (*switchResult unchanged).
int ipModeSwitch(int *switchResult);

// The listener thread's body.
void *doListenResetDefaultEventLoop(void *unused);

// The program's main routine.
int resetButtonMain(int argc, char **argv);

#endif
