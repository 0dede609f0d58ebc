#include "kvdmodules.h"

#include <stdio.h>

int kvdModuleAddress(int module, char *out, size_t outSize)
{
    if (out == nullptr || outSize == 0)
        return -1;
    out[0] = '\0';
    if (module < 1 || module > KVD_MODULE_COUNT)
        return -1;
    int n = snprintf(out, outSize, "168.95.0.%d", 10 + module);
    if (n < 0 || (size_t)n >= outSize) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}
