#include "gpio_default.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "boardroot.h"
#include "boxtime.h"
#include "daemonlock.h"
#include "gpio.h"
#include "platform.h"

namespace {

void clearTimes(ButtonTimer *timer)
{
    timer->start.tv_sec = 0;
    timer->start.tv_nsec = 0;
    timer->current.tv_sec = 0;
    timer->current.tv_nsec = 0;
}

// a + (b - c), normalised.
struct timespec addDifference(struct timespec a, struct timespec b, struct timespec c)
{
    long long ns = ((long long)a.tv_sec + b.tv_sec - c.tv_sec) * 1000000000LL +
                   ((long long)a.tv_nsec + b.tv_nsec - c.tv_nsec);
    struct timespec out;
    out.tv_sec = (time_t)(ns / 1000000000LL);
    out.tv_nsec = (long)(ns % 1000000000LL);
    if (out.tv_nsec < 0) {
        out.tv_nsec += 1000000000L;
        out.tv_sec -= 1;
    }
    return out;
}

// One acknowledgement blink: dark for a second, then lit for a second.
void blinkOnce()
{
    initLED();
    setLowVoltage();
    sleepMicroseconds(1000000UL);
    setHighVoltage();
    sleepMicroseconds(1000000UL);
}

void ipModeChange(int *switchResult)
{
    printf("Now is IP Mode Change.\n");
    if (ipModeSwitch(switchResult) == -2) {
        // Nothing changed: no acknowledgement, the LED is left as it is.
        *switchResult = -1;
        return;
    }
    int blinks = ipModeBlinkCount(*switchResult);
    for (int i = 1; i <= blinks; ++i) {
        blinkOnce();
        printf("Blink %d Time!!!\n", i);
    }
    setHighVoltage();
    *switchResult = -1;
}

// 0 when the request went out (the listener then ends), -1 when nobody
// took it: nothing is acknowledged and the button stays watched; the rest
// of this hold counts for nothing (BUTTON_SPENT), so the user lets go and
// holds it again. A request that some subscribers took and others did not
// may be under way: it went out, is announced as every request that went
// out, and is never asked twice.
int factoryDefault()
{
    printf("Now is Reset Default Mode.\n");
    int rc = eventbus_publish("UpgradeSlaveVersionQuery", "Sys Default\r");
    if (rc != 0) {
        perror("publishEvent(UpgradeSlaveVersionQuery SYSTEM_CMD_REQ_DEFAULT!)");
        if (rc != EVENTBUS_PUBLISH_PARTIAL) {
            printf("Reset Default request not sent: nothing was reset; hold the button again to retry.\n");
            return -1;
        }
        printf("Reset Default request taken by some subscribers, not by all: the reset may be under way; "
               "it is not sent again.\n");
    }
    printf("NUC977 & KVD Start To Reset Default.\n");
    for (int i = 0; i < 3; ++i)
        blinkOnce();
    printf("Done!!!\n");
    return 0;
}

// One read of the button's value file: open, one read of at most 9 bytes,
// close; nothing else (no stdio), since this runs every 10 ms for ever.
// -1 when the file could not be opened; otherwise 0 with *got the read's
// result (-1 with *readError set when the read failed).
int readValueFile(const char *path, char *buf, size_t size, ssize_t *got, int *readError)
{
    memset(buf, 0, size);
    *got = -1;
    *readError = 0;
    int fd = path[0] != '\0' ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0)
        return -1;
    do {
        *got = read(fd, buf, size - 1);
    } while (*got < 0 && errno == EINTR);
    if (*got < 0)
        *readError = errno;
    close(fd);
    return 0;
}

// The button's value file is gone (the line was unexported): export line
// 205 and make it an input again, as at start, told on the first set-up of
// a run. A line that cannot be set up ends the program, as at start.
void setUpLineAgain(int *setUpsAgain)
{
    if ((*setUpsAgain)++ == 0)
        fprintf(stderr, "reset button: line %d has no value file; setting it up again (export, direction in)\n",
                GPIO_LINE_RESET_DEFAULT);
    int trace = gpioTraceResetDefault;
    gpioTraceResetDefault = 0; // the start's trace line is printed once
    initResetDefault();
    gpioTraceResetDefault = trace;
}

} // namespace

void buttonTimerInit(ButtonTimer *timer)
{
    timer->state = BUTTON_UNSEEN;
    timer->previous = -1;
    clearTimes(timer);
    timer->diffTime = 0;
    timer->noLevel = 0;
    timer->gapStart.tv_sec = 0;
    timer->gapStart.tv_nsec = 0;
    timer->gapPasses = 0;
}

ButtonState buttonStep(ButtonState state, ButtonInput input, int counted, int *actions)
{
    *actions = 0;
    if (input == BUTTON_IN_RELEASED)
        return BUTTON_UP;
    if (input == BUTTON_IN_RELEASE_EDGE) {
        *actions = BUTTON_RELEASED;
        if (state == BUTTON_HELD && counted > 8)
            *actions |= BUTTON_IP_MODE_CHANGE;
        return BUTTON_UP;
    }
    switch (state) {
    case BUTTON_UP:
        return BUTTON_DOWN;
    case BUTTON_DOWN:
        return BUTTON_HELD;
    case BUTTON_HELD:
        if (counted > 18) {
            *actions = BUTTON_FACTORY_DEFAULT;
            return BUTTON_SPENT;
        }
        return BUTTON_HELD;
    case BUTTON_SPENT:
        return BUTTON_SPENT;
    case BUTTON_UNSEEN:
        return BUTTON_UNSEEN;
    }
    return state;
}

int buttonParseLevel(const char *text, int *value)
{
    const char *p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
        ++p;
    if (*p == '+' || *p == '-')
        ++p;
    if (*p < '0' || *p > '9')
        return -1;
    *value = gpioTextToInt(text);
    return 0;
}

int buttonNoLevel(ButtonTimer *timer, struct timespec now)
{
    timer->gapPasses++;
    if (timer->noLevel)
        return 0;
    timer->noLevel = 1;
    timer->gapStart = now;
    return 1;
}

int buttonSetUpAgain(const ButtonTimer *timer)
{
    return timer->noLevel && timer->gapPasses > 0 && timer->gapPasses % BUTTON_SETUP_AGAIN_PASSES == 0;
}

int buttonNeedsTime(const ButtonTimer *timer, int hasLevel, int value)
{
    int timed = timer->state == BUTTON_HELD;
    if (!hasLevel)
        return !timer->noLevel && timed; // a gap opens inside a hold
    return (value == 0 && (timed || timer->state == BUTTON_DOWN)) || (timer->noLevel && timed);
}

int buttonSample(ButtonTimer *timer, int value, struct timespec now)
{
    if (timer->noLevel) {
        // The passes without a level are not part of the hold: its start
        // moves on by their length.
        if (timer->state == BUTTON_HELD)
            timer->start = addDifference(timer->start, now, timer->gapStart);
        timer->noLevel = 0;
        timer->gapPasses = 0;
    }
    ButtonInput input = value == 0                  ? BUTTON_IN_PRESSED
                        : value != timer->previous ? BUTTON_IN_RELEASE_EDGE
                                                   : BUTTON_IN_RELEASED;
    if (input == BUTTON_IN_PRESSED && (timer->state == BUTTON_DOWN || timer->state == BUTTON_HELD)) {
        // The hold is timed from its second pressed sample on.
        timer->current = now;
        if (timer->state == BUTTON_DOWN)
            timer->start = now;
        // Second boundaries passed since the start: the nanosecond term is
        // always 0 after the truncating division.
        timer->diffTime = (int)((timer->current.tv_sec - timer->start.tv_sec) +
                                (timer->current.tv_nsec - timer->start.tv_nsec) / 1000000000L);
    }
    int actions = 0;
    timer->state = buttonStep(timer->state, input, timer->diffTime, &actions);
    if (timer->state != BUTTON_HELD) {
        clearTimes(timer);
        timer->diffTime = 0;
    }
    timer->previous = value;
    return actions;
}

const char *ipModeNext(const char *current, int *switchResult)
{
    if (strcmp(current, "DHCP") == 0) {
        *switchResult = 0;
        return "STATIC";
    }
    *switchResult = 1;
    return "DHCP";
}

int ipModeBlinkCount(int switchResult)
{
    return switchResult == 1 ? 4 : 2;
}

int ipModeSwitch(int *switchResult)
{
    json_token *token = user_config_query_to_json_token("{\"network\":{}}");
    if (token == nullptr)
        return -1;
    const char *current = json_token_object_walk_get_string(token, "network.eth0.bootProto", "");
    int result = -1;
    const char *next = ipModeNext(current, &result);
    printf(result == 0 ? "Now DHCP->STATIC\n" : "Now STATIC->DHCP\n");
    *switchResult = result;

    // Only the key that changes is written: a concurrent change of another
    // network setting is kept.
    char text[128];
    snprintf(text, sizeof(text), "{\"network\":{\"eth0\":{\"bootProto\":\"%s\"}}}", next);
    if (user_config_update(text) != 0) {
        // Not saved: the mode stays what the store says, and the script is
        // not run on the old value.
        printf("user_config_update(%s) failed!\n", text);
        printf("Addressing mode unchanged: network.eth0.bootProto is still \"%.32s\".\n", current);
        *switchResult = -1;
        json_token_ref_put(token);
        return -2;
    }

    char command[256], mapped[1024];
    int n = snprintf(command, sizeof(command), "/bin/sh /mnt/mtd/etc/init.d/%s &", "network.sh");
    int ret = -1;
    if (n > 0 && n < (int)sizeof(command) && board_shell_command(command, mapped, sizeof(mapped)) == 0) {
        fflush(stdout);
        ret = system(mapped);
    }
    if (ret != 0)
        printf("%s failed! ret=%d.\r\n", command, ret);
    else
        printf("%s success!\r\n", command);

    json_token_ref_put(token);
    return 0;
}

void *doListenResetDefaultEventLoop(void *unused)
{
    (void)unused;
    char boxPath[256], path[1024];
    int n = snprintf(boxPath, sizeof(boxPath), "/sys/class/gpio/gpio%d/value", GPIO_LINE_RESET_DEFAULT);
    if (n < 0 || n >= (int)sizeof(boxPath) || board_path(boxPath, path, sizeof(path)) != 0)
        path[0] = '\0';

    ButtonTimer timer;
    buttonTimerInit(&timer);
    int switchResult = -1;
    int setUpsAgain = 0;
    for (;;) {
        char buf[10];
        ssize_t got;
        int readError;
        int opened = readValueFile(path, buf, sizeof(buf), &got, &readError) == 0;
        int value = 0;
        int hasLevel = opened && got > 0 && buttonParseLevel(buf, &value) == 0;
        struct timespec now = {0, 0};
        if (buttonNeedsTime(&timer, hasLevel, value))
            clock_gettime(CLOCK_MONOTONIC, &now);
        if (!hasLevel) {
            // No level: not a press, not a release; told once per run.
            if (buttonNoLevel(&timer, now)) {
                if (!opened)
                    printf("Cannot open value file.\n");
                else
                    fprintf(stderr, "reset button: no level read from %s (%s); ignored until one is read\n",
                            boxPath, readError != 0 ? strerror(readError) : got == 0 ? "empty read" : "no digit");
            }
            if (!opened && buttonSetUpAgain(&timer))
                setUpLineAgain(&setUpsAgain);
            sleepMicroseconds(10000UL);
            continue;
        }
        setUpsAgain = 0;
        int actions = buttonSample(&timer, value, now);
        if ((actions & BUTTON_FACTORY_DEFAULT) && factoryDefault() == 0)
            return nullptr;
        if (actions & BUTTON_IP_MODE_CHANGE)
            ipModeChange(&switchResult);
        if (actions & BUTTON_RELEASED) {
            switchResult = -1;
            printf("#Reset diffTime: %d\r\n", timer.diffTime);
        }
        sleepMicroseconds(10000UL);
    }
}

int resetButtonMain(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2 || argc > 3) {
        printf("Usage: %s [function name] [level:binary]\n", argc > 0 ? argv[0] : "resetButton");
        printf("[function name] LED/RESET\n[level] 0: low voltage, 1: high voltage, 2: query state\n\n");
        return -1;
    }
    printf("[%s] [%d] 1: %s, 2: %s\r\n", "main", 382, argv[0], argv[1]);
    if (argc == 2)
        return 0;
    // Only the listener is a daemon: one per box, taken before the line is
    // set up, so a second start leaves the running one's line alone.
    if (strcmp(argv[1], "DEFAULT") == 0 && daemonLockTake("resetButton") == 1)
        return -1;

    gpioTraceResetDefault = 1;
    initResetDefault();
    if (strcmp(argv[1], "DEFAULT") != 0) {
        printf("[%s] [%d] No match function to do.\r\n", "main", 401);
        return 0;
    }
    pthread_t listener;
    if (pthread_create(&listener, nullptr, doListenResetDefaultEventLoop, nullptr) != 0) {
        printf("pthread_create failed\n");
        return 1;
    }
    for (;;)
        sleepMicroseconds(500000UL);
}
