// moduleFwUpdate's event loop: waits on the event bus for "CURLUpdatePath"
// and runs the module firmware update (firmwareUpdated.cpp) inside the bus
// dispatch. The update's working record lives here and is handed to the
// callback.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>

#include "boxtime.h"
#include "busloop.h"
#include "daemonlock.h"
#include "firmwareUpdated.h"
#include "platform.h"

namespace {

// A connection whose folder is gone: a new one, subscribed again. 0 or -1.
int subscribeAgain(eventbus **bus, int *fd, struct fwUpdateRun *run)
{
    eventbus_close(*bus);
    *bus = eventbus_open();
    if (*bus == nullptr) {
        perror("eventbus_open");
        return -1;
    }
    if (eventbus_subscribe(*bus, "CURLUpdatePath", firmwareUpdateChanged, run) != 0 ||
        (*fd = eventbus_fileno(*bus)) < 0) {
        perror("moduleFwUpdate: subscribing again");
        return -1;
    }
    fprintf(stderr, "moduleFwUpdate: the bus connection was gone (its folder removed); subscribed again\n");
    return 0;
}

} // namespace

int fwUpdateDaemon(struct fwUpdateOps ops)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // curl may end before it reads its configuration from the pipe.
    signal(SIGPIPE, SIG_IGN);
    if (daemonLockTake("moduleFwUpdate") == 1)
        return DAEMON_ALREADY_RUNNING_STATUS;

    static struct fwUpdateRun run;
    memset(&run, 0, sizeof(run));
    run.ops = ops;

    eventbus *bus = eventbus_open();
    if (bus == nullptr) {
        perror("eventbus_open");
        return 255;
    }
    if (eventbus_subscribe(bus, "CURLUpdatePath", firmwareUpdateChanged, &run) != 0) {
        perror("eventbus_subscribe CURLUpdatePath");
        return 254;
    }
    int fd = eventbus_fileno(bus);
    if (fd < 0) {
        perror("eventbus_fileno() faild!");
        return 254;
    }
    char ready[256];
    if (snprintf(ready, sizeof(ready), "{\"system\":{\"slaveMcu\":{\"isReady\":%s}}}", "true") <
            (int)sizeof(ready) &&
        user_status_update(ready) != 0)
        FW_LOG(5, "user_config_update");
    // No update runs at a start (what an update started died with the
    // daemon that ran it): the progress flag says so; an update the last
    // daemon left unfinished is reported from its journal.
    char idle[256];
    if (formatProgressDocument(0, idle, sizeof(idle)) == 0 && user_status_update(idle) != 0)
        FW_LOG(5, "user_config_update");
    fwJournalReportAtStart();

    pthread_mutex_t dispatchLock;
    pthread_mutex_init(&dispatchLock, nullptr);
    int failing = 0, memoryShort = 0;
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        struct timeval limit = {1, 0};
        int ready = select(fd + 1, &readable, nullptr, nullptr, &limit);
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
        // Readable, or the 1 s limit: the queue is read either way, since
        // an event can come without its wake-up (its publisher killed
        // between the two).
        pthread_mutex_lock(&dispatchLock);
        int rc = eventbus_on_data_available(bus);
        int dispatchErrno = errno;
        pthread_mutex_unlock(&dispatchLock);
        if (rc != 0) {
            enum busFailure action = busFailureAction(dispatchErrno, &memoryShort);
            if (action == BUS_SUBSCRIBE_AGAIN && subscribeAgain(&bus, &fd, &run) == 0)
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
