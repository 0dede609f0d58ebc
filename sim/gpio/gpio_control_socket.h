// The GPIO model's control socket: a Unix stream socket served by a thread
// of its own, each command line answered through gpioModelCommand under the
// model's lock.
#ifndef SIM_GPIO_CONTROL_SOCKET_H
#define SIM_GPIO_CONTROL_SOCKET_H

#include <pthread.h>

#include <string>

#include "gpio_model.h"

namespace sim {

// Listens on path (an old socket there is replaced) and serves it for the
// life of the process. 0, or -1 with the reason on standard error.
int gpioControlServe(const std::string &path, GpioModel *model, pthread_mutex_t *lock);

} // namespace sim

#endif
