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
    int request;           // guarded by mutex; 0 at start
    pthread_mutex_t mutex;
};

extern pthread_t Led_state_Thread;

// What one pass of the LED thread does with a copy of the request.
enum LedPass { LED_PASS_IDLE, LED_PASS_BLINK, LED_PASS_LIGHT_ONCE };
LedPass ledPassFor(int request);

// The request the callback stores for the update flag it read.
int ledRequestForFlag(int flag);

// One pass of the LED thread: copy the request, blink / light once / nothing,
// then the 10 ms poll pause. sleepUs does the pauses (microseconds).
typedef void (*LedSleep)(unsigned long microseconds);
void ledThreadPass(LedState *state, LedSleep sleepUs);

// The LED thread's body; never returns.
void *LED_State_ThreadLoop(void *state);

// Callback of "systemStatusConfigChanged"; context is the LedState. Runs
// while the caller holds the record's mutex.
void firmwareUpdateBlinking(void *context, const char *payload);

// What the main loop does after one select.
enum LedWait {
    LED_WAIT_CHECK,        // the wait worked: look at the bus descriptor's mark
    LED_WAIT_RETRY,        // interrupted by a signal: wait again at once
    LED_WAIT_REPORT_PAUSE, // first failure of a run: report it, pause 1 s
    LED_WAIT_PAUSE,        // failure already reported: pause 1 s silently
};
// selectResult and errnoValue are what select gave; *failing carries whether
// the previous wait had failed (0 at start).
LedWait ledWaitAction(int selectResult, int errnoValue, int *failing);

// The daemon's main routine.
int ledIndicatorMain(int argc, char **argv);

#endif
