// resetLine RESET 1: drives the reset control line 231 to 1.
#include <stdio.h>
#include <string.h>

#include "gpio.h"

// Checks the arguments in turn and drives the reset line only for RESET with a level that reads as
// 1. An unknown function name ends with 0, any other level with -1.
int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        printf("Usage: %s [function name] [level:binary]\n", argc > 0 ? argv[0] : "resetLine");
        printf("[function name] LED/RESET\n[level] 0: low voltage, 1: high voltage, 2: query state\n\n");
        return -1;
    }
    printf("[%s] [%d] 1: %s, 2: %s\r\n", "main", 119, argv[0], argv[1]);
    // With one argument argv[2] is the null pointer that ends the list, so return before it is
    // parsed.
    if (argc == 2)
        return 0;
    if (strcmp(argv[1], "RESET") != 0) {
        printf("[%s] [%d] No match function to do.\r\n", "main", 144);
        return 0;
    }
    int level = gpioTextToInt(argv[2]);
    if (level != 1) {
        printf("[%s] [%d] argv[2]: %d\r\n", "main", 127, level);
        return -1;
    }
    printf("[%s] [%d] argv[2]: %d\r\n", "main", 132, level);
    if (setToResetStatus(level) != 0)
        printf("[%s] [%d] Reset failed.\r\n", "main", 139);
    return 0;
}
