// The LED daemon: the request record shared by the event callback and the
// LED thread, the LED thread itself, the callback and the main routine.
#ifndef LEDINDICATOR_GPIO_CONTROL_H
#define LEDINDICATOR_GPIO_CONTROL_H

#include <pthread.h>

// Bits of LedState.request.
enum {
    LED_REQUEST_BLINK = 1,      // blink for as long as it stays set
    LED_REQUEST_LIGHT_ONCE = 2, // light once; the LED thread clears it
};

struct LedState {
    int request;           // guarded by mutex; 0 until the flag is read at start
    pthread_mutex_t mutex;
};

extern pthread_t Led_state_Thread;

// What one pass of the LED thread does with a copy of the request.
enum LedPass { LED_PASS_IDLE, LED_PASS_BLINK, LED_PASS_LIGHT_ONCE };
LedPass ledPassFor(int request);

// The request the callback stores for the update flag it read.
int ledRequestForFlag(int flag);

// What the status store said of the update flag at an event.
enum LedFlagRead {
    LED_FLAG_FALSE,      // false
    LED_FLAG_TRUE,       // true
    LED_FLAG_ABSENT,     // no boolean at the flag's path (also a store whose
                         // tree file is missing: it reads as an empty tree)
    LED_FLAG_UNREADABLE, // no token: the store is torn or cannot be read
};

// The request after an event, from the request standing (current) and what
// the store said. A store that cannot say keeps the last known request, so
// an update's blinking goes on (a steady LED tells a user it is safe to
// power off): an unreadable store keeps any request, an absent flag keeps
// blinking; an absent flag with no blinking counts as false (lit). *kept
// gets 1 when the request was kept for want of a flag, else 0.
int ledRequestAfterRead(int current, LedFlagRead read, int *kept);

// One pass of the LED thread: copy the request, blink / light once / nothing,
// then the 10 ms poll pause. sleepUs does the pauses (microseconds).
typedef void (*LedSleep)(unsigned long microseconds);
void ledThreadPass(LedState *state, LedSleep sleepUs);

// The LED thread's body; never returns.
void *LED_State_ThreadLoop(void *state);

// Callback of "systemStatusConfigChanged"; context is the LedState. Runs
// while the caller holds the record's mutex.
void firmwareUpdateBlinking(void *context, const char *payload);

// The daemon's main routine.
int ledIndicatorMain(int argc, char **argv);

#endif
