// The GPIO model as a FUSE file system: the sysfs GPIO tree (export,
// unexport, gpiochipN, gpioN/direction, gpioN/value) answered from a
// GpioModel under its lock, with nothing cached.
#ifndef SIM_GPIO_FUSE_H
#define SIM_GPIO_FUSE_H

#include <pthread.h>

#include <string>

#include "gpio_model.h"

namespace sim {

struct GpioFuseModel {
    GpioModel *model;
    pthread_mutex_t *lock;
};

// Mounts the tree at mountpoint and serves it until SIGTERM/SIGINT or an
// unmount; mounted() runs once the tree is mounted (a non-zero result ends
// the run at once with 1). Unmounts on the way out. 0, or 1 with the reason
// on standard error.
int gpioFuseServe(const std::string &mountpoint, GpioFuseModel *model, int (*mounted)(void *), void *arg);

} // namespace sim

#endif
