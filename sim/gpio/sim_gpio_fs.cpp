// sim_gpio_fs: the sysfs GPIO interface of a board as a FUSE file system,
// following the kernel's rules (gpio_model.h), with a control socket through
// which the board (button driver, LED recorder, tests) sets outside levels,
// pulls, held lines and read faults and reads the lines' real state. See
// README.md; the command line is in gpio_fs_args.h.
//
// Runs until SIGTERM/SIGINT or until the file system is unmounted
// (fusermount3 -u MOUNTPOINT); unmounts and removes the socket on the way out.
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gpio_control_socket.h"
#include "gpio_fs_args.h"
#include "gpio_fuse.h"
#include "gpio_model.h"

namespace {

sim::GpioModel model;
pthread_mutex_t modelLock = PTHREAD_MUTEX_INITIALIZER;

void mkdirs(const std::string &path)
{
    for (size_t at = 1; at != std::string::npos;) {
        at = path.find('/', at + 1);
        mkdir(path.substr(0, at).c_str(), 0755);
    }
}

int startControl(void *arg)
{
    const std::string &control = *(const std::string *)arg;
    return control.empty() ? 0 : sim::gpioControlServe(control, &model, &modelLock);
}

} // namespace

int main(int argc, char **argv)
{
    sim::GpioFsArgs args;
    std::string why;
    if (sim::gpioFsParseArgs(argc, argv, &args, &why) != 0) {
        fprintf(stderr, "%s", why.c_str());
        return 2;
    }
    sim::gpioModelInit(&model);
    if (sim::gpioFsApplyArgs(args, &model) != 0) {
        fprintf(stderr, "%s: a line cannot be set up as asked\n", argv[0]);
        return 2;
    }
    sim::gpioModelReset(&model); // every line at its pull's level
    if (!args.root.empty()) {
        mkdirs(args.mountpoint);
        mkdirs(args.root + "/sim");
    }
    sim::GpioFuseModel served = {&model, &modelLock};
    int rc = sim::gpioFuseServe(args.mountpoint, &served, startControl, &args.control);
    if (!args.control.empty())
        unlink(args.control.c_str());
    return rc;
}
