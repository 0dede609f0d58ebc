#include "gpio_control.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>

#include "boxtime.h"
#include "busloop.h"
#include "daemonlock.h"
#include "gpio.h"
#include "platform.h"

pthread_t Led_state_Thread;

namespace {

// The connection's folder is gone (the bus folder was removed under the
// daemon): publishers can no longer reach it, and no event would ever wake
// the loop to find out. A new connection takes its place, said on the error
// stream, and the flag is read once for the events missed meanwhile. 0, or
// -1 (reported) when no new connection could be made.
int subscribeAgain(eventbus **bus, int *busFd, LedState *state)
{
    eventbus_close(*bus);
    *bus = eventbus_open();
    if (*bus == nullptr) {
        perror("eventbus_open");
        return -1;
    }
    if (eventbus_subscribe(*bus, "systemStatusConfigChanged", firmwareUpdateBlinking, state) != 0 ||
        (*busFd = eventbus_fileno(*bus)) < 0) {
        perror("ledIndicator: subscribing again");
        return -1;
    }
    fprintf(stderr, "ledIndicator: the bus connection was gone (its folder removed); subscribed again\n");
    pthread_mutex_lock(&state->mutex);
    firmwareUpdateBlinking(state, "");
    pthread_mutex_unlock(&state->mutex);
    return 0;
}

} // namespace

LedPass ledPassFor(int request)
{
    // Blink wins when both bits are set: request 3 gives LED_PASS_BLINK and leaves the light-once
    // bit pending.
    if (request & LED_REQUEST_BLINK)
        return LED_PASS_BLINK;
    if (request & LED_REQUEST_LIGHT_ONCE)
        return LED_PASS_LIGHT_ONCE;
    return LED_PASS_IDLE;
}

int ledRequestForFlag(int flag)
{
    return flag == 1 ? LED_REQUEST_BLINK : LED_REQUEST_LIGHT_ONCE;
}

void ledThreadPass(LedState *state, LedSleep sleepUs)
{
    // Working on a copy keeps the mutex free during the two seconds of a blink, so a dispatch need
    // not wait for them.
    pthread_mutex_lock(&state->mutex);
    int request = state->request;
    pthread_mutex_unlock(&state->mutex);

    switch (ledPassFor(request)) {
    case LED_PASS_BLINK:
        initLED();
        setHighVoltage();
        sleepUs(1000000UL);
        setLowVoltage();
        sleepUs(1000000UL);
        break;
    case LED_PASS_LIGHT_ONCE:
        initLED();
        setHighVoltage();
        pthread_mutex_lock(&state->mutex);
        // Removing just this bit keeps a blink request that the callback stored after the copy was
        // taken.
        state->request &= ~LED_REQUEST_LIGHT_ONCE;
        pthread_mutex_unlock(&state->mutex);
        break;
    case LED_PASS_IDLE:
        break;
    }
    sleepUs(10000UL);
}

void *LED_State_ThreadLoop(void *state)
{
    for (;;)
        ledThreadPass(static_cast<LedState *>(state), sleepMicroseconds);
    return nullptr;
}

int ledRequestAfterRead(int current, LedFlagRead read, int *kept)
{
    *kept = 0;
    switch (read) {
    case LED_FLAG_TRUE:
        return ledRequestForFlag(1);
    case LED_FLAG_FALSE:
        return ledRequestForFlag(0);
    case LED_FLAG_ABSENT:
        if (current & LED_REQUEST_BLINK) {
            *kept = 1;
            return current;
        }
        return ledRequestForFlag(0);
    case LED_FLAG_UNREADABLE:
        *kept = 1;
        return current;
    }
    return current;
}

namespace {

const char updateFlagPath[] = "system.update.progressEvent.isOn";

// 1 while the events' reads could not say what the flag is (told once per
// such run). Used on the main thread only.
int flagUnknown = 0;

LedFlagRead readUpdateFlag()
{
    json_token *token = user_status_query_to_json_token("{\"system\":{}}");
    if (token == nullptr)
        return LED_FLAG_UNREADABLE;
    int flag = json_token_object_walk_get_boolean(token, updateFlagPath, 0);
    int absent = flag != json_token_object_walk_get_boolean(token, updateFlagPath, 1);
    json_token_ref_put(token);
    return absent ? LED_FLAG_ABSENT : flag ? LED_FLAG_TRUE : LED_FLAG_FALSE;
}

} // namespace

void firmwareUpdateBlinking(void *context, const char *payload)
{
    (void)payload;
    LedState *state = static_cast<LedState *>(context);
    LedFlagRead read = readUpdateFlag();
    int kept = 0;
    state->request = ledRequestAfterRead(state->request, read, &kept);
    if (kept && !flagUnknown)
        fprintf(stderr, "ledIndicator: %s at an event; the LED keeps its last request (%s)\n",
                read == LED_FLAG_UNREADABLE ? "the status store cannot be read" : "the status store holds no update flag",
                (state->request & LED_REQUEST_BLINK) ? "blinking" : "as it is");
    flagUnknown = kept;
}

int ledIndicatorMain(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (daemonLockTake("ledIndicator") == 1)
        return -1;

    static LedState ledState;
    ledState.request = 0;
    pthread_mutex_init(&ledState.mutex, nullptr);

    eventbus *bus = eventbus_open();
    if (bus == nullptr) {
        perror("eventbus_open");
        return -1;
    }
    if (eventbus_subscribe(bus, "systemStatusConfigChanged", firmwareUpdateBlinking, &ledState) != 0) {
        // The system's error text alone.
        fprintf(stderr, "%s\n", strerror(errno));
        return -2;
    }
    // The flag as it is now, read once subscribed: a daemon started again
    // in the middle of an update blinks at once, without waiting for the
    // next event; otherwise the LED is lit.
    firmwareUpdateBlinking(&ledState, "");
    if (pthread_create(&Led_state_Thread, nullptr, LED_State_ThreadLoop, &ledState) != 0) {
        printf("pthread_create LED Status Thread false\n");
        return -1;
    }
    int busFd = eventbus_fileno(bus);
    if (busFd < 0) {
        perror("eventbus_fileno() faild!");
        return -2;
    }

    int highest = -1;
    int failing = 0, memoryShort = 0;
    for (;;) {
        struct timeval timeout = {1, 0};
        fd_set readSet, writeSet;
        FD_ZERO(&readSet);
        FD_ZERO(&writeSet);
        FD_SET(busFd, &readSet);
        if (busFd > highest)
            highest = busFd;
        int ready = select(highest + 1, &readSet, &writeSet, nullptr, &timeout);
        switch (busWaitAction(ready, errno, &failing)) {
        case BUS_WAIT_RETRY:
            continue;
        case BUS_WAIT_REPORT_PAUSE:
            perror("select");
            sleepMicroseconds(1000000UL);
            continue;
        case BUS_WAIT_PAUSE:
            sleepMicroseconds(1000000UL);
            continue;
        case BUS_WAIT_CHECK:
            break;
        }
        // Readable, or the 1 s limit: a dispatch with nothing waiting checks
        // the connection.
        if (ready > 0 && !FD_ISSET(busFd, &readSet))
            continue;
        pthread_mutex_lock(&ledState.mutex);
        int failed = eventbus_on_data_available(bus);
        int dispatchErrno = errno;
        pthread_mutex_unlock(&ledState.mutex);
        if (failed != 0) {
            enum busFailure action = busFailureAction(dispatchErrno, &memoryShort);
            if (action == BUS_SUBSCRIBE_AGAIN && subscribeAgain(&bus, &busFd, &ledState) == 0)
                continue;
            errno = dispatchErrno;
            if (action != BUS_RETRY_PAUSE)
                perror("eventbus_on_data_available");
            if (action == BUS_RETRY_REPORT_PAUSE || action == BUS_RETRY_PAUSE) {
                sleepMicroseconds(1000000UL);
                continue;
            }
            eventbus_close(bus);
            return 0;
        }
        busDispatchWorked(&memoryShort);
    }
}
