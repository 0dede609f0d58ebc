// The GPIO model's control protocol: what the board (button driver, LED
// recorder, tests) asks of the model, one command line and one reply line
// ("ok ..." or "error ..."), see README.md:
//   level N 0|1               the outside level of line N
//   fault N none|empty|ERRNO  a read fault on gpioN/value (ERRNO a number)
//   pull N up|down|none       the board's pull on line N
//   held N 1|0                a kernel driver takes or gives back line N
//   get N                     "ok EXPORTED in|out VALUE": the line's state
//   reset                     every line fresh, the pulls applied (a reboot)
#ifndef SIM_GPIO_MODEL_CONTROL_H
#define SIM_GPIO_MODEL_CONTROL_H

#include <string>

#include "gpio_model.h"

namespace sim {

// One command (without its newline) applied to the model; the reply line
// without its newline. The caller holds the model's lock.
std::string gpioModelCommand(GpioModel *m, const std::string &line);

} // namespace sim

#endif
