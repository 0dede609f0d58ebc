/*
 * Turns the command line of sim_gpio_fs into a GpioFsArgs and then applies its pulls and held
 * lines to a model. gpioFsParseArgs touches no model; it only fills the structure or returns 2
 * with a message that ends in the usage. gpioFsApplyArgs later replays the pulls in order, so a
 * later entry for the same line overrides an earlier one.
 */
#include "gpio_fs_args.h"

#include <getopt.h>
#include <stdlib.h>

namespace sim {

namespace {

const char usageText[] = "usage: sim_gpio_fs MOUNTPOINT [--control SOCKET] [--pull-up|--pull-down|--pull-none LINE]...\n"
                         "                   [--held LINE]...\n"
                         "       sim_gpio_fs --root ROOT [--pull-up|--pull-down|--pull-none LINE]... [--held LINE]...\n";

// A line of the chips in decimal: the line, or -1.
int lineOf(const char *text)
{
    char *end = nullptr;
    long line = strtol(text, &end, 10);
    // strtol turns "" into 0 without complaint, so the empty text is refused separately; "7x"
    // fails because end stops at the x.
    if (*text == '\0' || *end != '\0' || line < 0 || line >= GPIO_MODEL_LINES)
        return -1;
    return (int)line;
}

int refuse(std::string *error, const std::string &why)
{
    *error = why + "\n" + usageText;
    return 2;
}

} // namespace

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid.
const std::vector<GpioLinePull> &gpioBoardPulls()
{
    // 40 and 41 hold the PHY and the switch in reset while low: released
    // (an input) their pull-ups take them out of reset. 205 is the button,
    // which pulls its line low while pressed.
    static const std::vector<GpioLinePull> pulls = {
        {40, GPIO_PULL_UP}, {41, GPIO_PULL_UP}, {205, GPIO_PULL_UP}};
    return pulls;
}

int gpioFsParseArgs(int argc, char **argv, GpioFsArgs *args, std::string *error)
{
    static const struct option options[] = {{"control", required_argument, nullptr, 'c'},
                                            {"pull-up", required_argument, nullptr, 'u'},
                                            {"pull-down", required_argument, nullptr, 'd'},
                                            {"pull-none", required_argument, nullptr, 'n'},
                                            {"held", required_argument, nullptr, 'H'},
                                            {"root", required_argument, nullptr, 'r'},
                                            {nullptr, 0, nullptr, 0}};
    *args = GpioFsArgs();
    // The user's pulls are gathered apart because --root may follow them on the command line,
    // while the board's pulls must still come first in args->pulls.
    std::vector<GpioLinePull> given;
    optind = 0; // a fresh scan (GNU getopt), also when called again
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        // --control and --root take paths, so they get a 0 that passes the line check.
        int line = opt == 'c' || opt == 'r' ? 0 : lineOf(optarg ? optarg : "");
        if (line < 0)
            return refuse(error, std::string("--") + (opt == 'H' ? "held" : "pull-...") +
                                     " wants a line 0 to " + std::to_string(GPIO_MODEL_LINES - 1));
        switch (opt) {
        case 'c':
            args->control = optarg;
            break;
        case 'u':
            given.push_back({line, GPIO_PULL_UP});
            break;
        case 'd':
            given.push_back({line, GPIO_PULL_DOWN});
            break;
        case 'n':
            given.push_back({line, GPIO_PULL_NONE});
            break;
        case 'H':
            args->held.push_back(line);
            break;
        case 'r':
            args->root = optarg;
            break;
        default:
            return refuse(error, "unknown option or missing argument");
        }
    }
    if (!args->root.empty()) {
        // getopt_long has moved plain operands behind the options, so optind != argc means that a
        // mount point was given as well.
        if (optind != argc || args->root[0] != '/' || !args->control.empty())
            return refuse(error, "--root wants an absolute ROOT and no MOUNTPOINT or --control");
        args->mountpoint = args->root + "/sys/class/gpio";
        args->control = args->root + "/sim/gpio.ctl";
        args->pulls = gpioBoardPulls();
    } else if (optind + 1 == argc) {
        args->mountpoint = argv[optind];
    } else {
        return refuse(error, "one MOUNTPOINT, or --root ROOT");
    }
    args->pulls.insert(args->pulls.end(), given.begin(), given.end());
    return 0;
}

int gpioFsApplyArgs(const GpioFsArgs &args, GpioModel *m)
{
    // Stops at the first refusal and leaves the settings made so far in the model, so a caller
    // that gets -1 should not go on with it.
    for (const GpioLinePull &p : args.pulls)
        if (gpioModelSetPull(m, p.line, p.pull) != 0)
            return -1;
    for (int line : args.held)
        if (gpioModelSetHeld(m, line, 1) != 0)
            return -1;
    return 0;
}

} // namespace sim
