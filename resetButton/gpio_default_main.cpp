/*
 * Hands the command line to resetButtonMain and exits with its result.
 */
#include "gpio_default.h"

int main(int argc, char **argv)
{
    return resetButtonMain(argc, argv);
}
