// Walks /tmp/fw1830.bin of the board root in BOX_ROOT once and prints
// "seconds peak_rss_kib result".
#include <stdio.h>
#include <sys/resource.h>
#include <time.h>

#include "firmwareUpdated.h"

int main(void)
{
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    FILE *saved = stdout;
    stdout = fopen("/dev/null", "w");
    int result = doWriteFileToCurlPath(FW_PACKAGE_PATH);
    fclose(stdout);
    stdout = saved;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    printf("%.6f %ld %d\n", (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9,
           ru.ru_maxrss, result);
    return result == 1 ? 0 : 1;
}
