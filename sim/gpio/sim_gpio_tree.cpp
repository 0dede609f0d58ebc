// sim_gpio_tree ROOT: creates the simulated sysfs GPIO tree in a board root.
#include <stdio.h>

#include "sim_gpio.h"

int main(int argc, char **argv)
{
    if (argc != 2 || argv[1][0] != '/') {
        fprintf(stderr, "usage: %s ROOT   (ROOT: absolute board root)\n", argv[0]);
        return 2;
    }
    if (sim::gpioCreateTree(argv[1]) != 0) {
        fprintf(stderr, "%s: cannot create the GPIO tree under %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
