#include "sim_gpio.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board.h"
#include "boardroot.h"

namespace sim {

const std::vector<int> &gpioLines()
{
    static const std::vector<int> lines = {40, 41, 202, 203, 205, 231};
    return lines;
}

std::string gpioValuePath(const std::string &root, int line)
{
    return root + "/sys/class/gpio/gpio" + std::to_string(line) + "/value";
}

std::string gpioDirectionPath(const std::string &root, int line)
{
    return root + "/sys/class/gpio/gpio" + std::to_string(line) + "/direction";
}

int gpioCreateTree(const std::string &root)
{
    if (root.empty() || root[0] != '/')
        return -1;
    if (!writeFile(root + "/sys/class/gpio/export", ""))
        return -1;
    for (int line : gpioLines()) {
        if (!writeFile(gpioDirectionPath(root, line), "in\n"))
            return -1;
        if (!writeFile(gpioValuePath(root, line), line == 205 ? "1\n" : "0\n"))
            return -1;
    }
    return 0;
}

int gpioSetLevel(const std::string &root, int line, int level)
{
    // writeFile writes a temporary file and renames it over the old one.
    return writeFile(gpioValuePath(root, line), std::to_string(level) + "\n") ? 0 : -1;
}

int gpioReadLevel(const std::string &root, int line)
{
    int fd = open(gpioValuePath(root, line).c_str(), O_RDONLY);
    if (fd < 0)
        return -1;
    char buf[16] = {0};
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0 || buf[0] < '0' || buf[0] > '9')
        return -1;
    return atoi(buf);
}

std::vector<LedEdge> readLedLog(const std::string &path)
{
    std::vector<LedEdge> edges;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return edges;
    char line[128];
    while (fgets(line, sizeof(line), f) != nullptr) {
        double t = 0;
        char word[16] = {0};
        if (sscanf(line, "%lf %15s", &t, word) == 2 && (strcmp(word, "lit") == 0 || strcmp(word, "dark") == 0))
            edges.push_back({t, strcmp(word, "lit") == 0});
    }
    fclose(f);
    return edges;
}

namespace {

int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

} // namespace

int gpioRemoveTree(const std::string &root)
{
    std::string dir = root + "/sys/class/gpio";
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0)
        return 0;
    return nftw(dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) == 0 ? 0 : -1;
}

GpioRoot::GpioRoot()
{
    root_ = makeTempDir("gpio root");
    if (gpioCreateTree(root_) != 0) {
        fprintf(stderr, "cannot create the GPIO tree under %s\n", root_.c_str());
        abort();
    }
}

GpioRoot::~GpioRoot()
{
    nftw(root_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void GpioRoot::useInThisProcess() const
{
    setenv("BOX_ROOT", root_.c_str(), 1);
    board_root_reload();
}

double parseSeconds(const char *text)
{
    if (text == nullptr || *text == '\0')
        return -1;
    char *end = nullptr;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= 0) || v > 86400)
        return -1;
    return v;
}

} // namespace sim
