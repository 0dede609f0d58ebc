// moduleFwUpdate's event loop: waits on the event bus for "CURLUpdatePath"
// and runs the module firmware update (firmwareUpdated.cpp) inside the bus
// dispatch. The update's working record lives here and is handed to the
// callback.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>

#include "daemonlock.h"
#include "firmwareUpdated.h"
#include "platform.h"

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
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        struct timeval limit = {1, 0};
        if (select(fd + 1, &readable, nullptr, nullptr, &limit) <= 0 || !FD_ISSET(fd, &readable))
            continue;
        pthread_mutex_lock(&dispatchLock);
        int rc = eventbus_on_data_available(bus);
        pthread_mutex_unlock(&dispatchLock);
        if (rc != 0) {
            perror("eventbus_on_data_available");
            eventbus_close(bus);
            return 0;
        }
    }
}
