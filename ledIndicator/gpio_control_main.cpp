/*
 * Process entry point that returns the daemon routine's result as exit status.
 */
#include "gpio_control.h"

int main(int argc, char **argv)
{
    return ledIndicatorMain(argc, argv);
}
