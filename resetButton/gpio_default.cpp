#include "gpio_default.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "boardroot.h"
#include "gpio.h"
#include "platform.h"

namespace {

void sleepMicroseconds(unsigned long us)
{
    struct timespec ts = {(time_t)(us / 1000000UL), (long)(us % 1000000UL) * 1000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void clearTimes(ButtonTimer *timer)
{
    timer->timing = 0;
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
    ipModeSwitch(switchResult);
    int blinks = ipModeBlinkCount(*switchResult);
    for (int i = 1; i <= blinks; ++i) {
        blinkOnce();
        printf("Blink %d Time!!!\n", i);
    }
    setHighVoltage();
    *switchResult = -1;
}

void factoryDefault()
{
    printf("Now is Reset Default Mode.\n");
    if (eventbus_publish("UpgradeSlaveVersionQuery", "Sys Default\r") != 0)
        perror("publishEvent(UpgradeSlaveVersionQuery SYSTEM_CMD_REQ_DEFAULT!)");
    printf("NUC977 & KVD Start To Reset Default.\n");
    for (int i = 0; i < 3; ++i)
        blinkOnce();
    printf("Done!!!\n");
}

} // namespace

void buttonTimerInit(ButtonTimer *timer)
{
    timer->previous = -1;
    clearTimes(timer);
    timer->diffTime = 0;
    timer->noLevel = 0;
    timer->gapStart.tv_sec = 0;
    timer->gapStart.tv_nsec = 0;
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
    if (timer->noLevel)
        return 0;
    timer->noLevel = 1;
    timer->gapStart = now;
    return 1;
}

int buttonSample(ButtonTimer *timer, int value, struct timespec now)
{
    int actions = 0;
    if (timer->noLevel) {
        // The passes without a level are not part of the hold: its start
        // moves on by their length.
        if (timer->timing)
            timer->start = addDifference(timer->start, now, timer->gapStart);
        timer->noLevel = 0;
    }
    if (value == 0) {
        timer->current = now;
        if (!timer->timing) {
            timer->start = timer->current;
            timer->timing = 1;
        }
        // Second boundaries passed since the start: the nanosecond term is
        // always 0 after the truncating division.
        timer->diffTime = (int)((timer->current.tv_sec - timer->start.tv_sec) +
                                (timer->current.tv_nsec - timer->start.tv_nsec) / 1000000000L);
        if (timer->previous != 0) {
            // First pressed sample: the hold is timed from the next one on.
            clearTimes(timer);
        } else if (timer->diffTime > 18) {
            clearTimes(timer);
            actions |= BUTTON_FACTORY_DEFAULT;
        }
    } else if (value != timer->previous) {
        if (timer->diffTime > 8)
            actions |= BUTTON_IP_MODE_CHANGE;
        clearTimes(timer);
        timer->diffTime = 0;
        actions |= BUTTON_RELEASED;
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
    if (user_config_update(text) != 0)
        printf("user_config_update(%s) failed!\n", text);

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
    for (;;) {
        FILE *f = path[0] != '\0' ? fopen(path, "rb") : nullptr;
        if (f == nullptr) {
            printf("Cannot open value file.\n");
            return nullptr;
        }
        char buf[10];
        memset(buf, 0, sizeof(buf));
        size_t got = fread(buf, 1, sizeof(buf) - 1, f);
        int readError = got == 0 && ferror(f) ? errno : 0;
        fclose(f);

        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int value = 0;
        if (readError != 0 || buttonParseLevel(buf, &value) != 0) {
            // No level: not a press, not a release.
            if (buttonNoLevel(&timer, now))
                fprintf(stderr, "reset button: no level read from %s (%s); ignored until one is read\n", boxPath,
                        readError != 0 ? strerror(readError) : got == 0 ? "empty read" : "no digit");
            sleepMicroseconds(10000UL);
            continue;
        }
        int actions = buttonSample(&timer, value, now);
        if (actions & BUTTON_FACTORY_DEFAULT) {
            factoryDefault();
            return nullptr;
        }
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
