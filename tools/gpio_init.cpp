// phyReset: pulses the reset lines of the IP101G Ethernet PHY and then of
// the IP175 Ethernet switch. Each chip is held in reset for at least 100 ms.
#include "gpio.h"

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    initIP101G(0);
    initIP101G(1);
    initIP175(0);
    initIP175(1);
    return 0;
}
