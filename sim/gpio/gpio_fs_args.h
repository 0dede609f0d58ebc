// The command line of sim_gpio_fs (see README.md):
//   sim_gpio_fs MOUNTPOINT [--control SOCKET] [--pull-up LINE]...
//               [--pull-down LINE]... [--held LINE]...
//   sim_gpio_fs --root ROOT [--pull-up LINE]... [--pull-down LINE]...
//               [--pull-none LINE]... [--held LINE]...
// --root is the board's form: mount point ROOT/sys/class/gpio, control
// socket ROOT/sim/gpio.ctl and the board's pulls (gpioBoardPulls), which
// the pull options given after it change line by line.
#ifndef SIM_GPIO_FS_ARGS_H
#define SIM_GPIO_FS_ARGS_H

#include <string>
#include <vector>

#include "gpio_model.h"

namespace sim {

struct GpioLinePull {
    int line;
    int pull; // GPIO_PULL_*
};

// The pulls of the board's lines: the PHY and switch reset lines 40 and 41
// and the button line 205 are pulled up.
const std::vector<GpioLinePull> &gpioBoardPulls();

struct GpioFsArgs {
    std::string mountpoint;
    std::string control;             // "" for no control socket
    std::string root;                // "" unless --root
    std::vector<GpioLinePull> pulls; // in the order given, the board's first
    std::vector<int> held;
};

// Parses argv (getopt_long, from argv[1]). 0, or 2 with the reason (and
// the usage) in *error.
int gpioFsParseArgs(int argc, char **argv, GpioFsArgs *args, std::string *error);

// The pulls and held lines of args on a model fresh from gpioModelInit.
// 0, or -1 (a line the model refuses).
int gpioFsApplyArgs(const GpioFsArgs &args, GpioModel *m);

} // namespace sim

#endif
