// A whole moduleLink pass against four healthy simulated modules on the
// paced wire, run by hand (see README.md). Reports the pass's wall time
// divided by the floor its pacing sets: 13 quiet ticks of 200 ms (one
// closing each reply) plus the wire time of every byte sent and received
// (10 bit times at 115200 bit/s), and the same with the channel selector
// runs added, each costed by timing the same selector command against the
// same bank beforehand.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "board.h"
#include "boardroot.h"

namespace {

int lines(const std::string &text)
{
    return (int)std::count(text.begin(), text.end(), '\n');
}

// Bytes on the wire in the bank's record from `from` on: written by the
// controller ("rx") and delivered by the modules ("tx", "chatter") less what
// a switch cut off ("cut").
long wireBytes(const std::string &log, size_t from)
{
    long bytes = 0;
    size_t start = from;
    while (start < log.size()) {
        size_t nl = log.find('\n', start);
        nlohmann::json ev =
            nlohmann::json::parse(log.substr(start, nl == std::string::npos ? std::string::npos : nl - start),
                                  nullptr, false);
        start = nl == std::string::npos ? log.size() : nl + 1;
        if (ev.is_discarded() || !ev.contains("hex"))
            continue;
        long n = (long)ev["hex"].get<std::string>().size() / 2;
        if (ev["ev"] == "rx" || ev["ev"] == "tx" || ev["ev"] == "chatter")
            bytes += n;
        else if (ev["ev"] == "cut")
            bytes -= n;
    }
    return bytes;
}

} // namespace

int main(int argc, char **argv)
{
    int passes = argc > 1 ? atoi(argv[1]) : 3;
    if (passes < 1)
        passes = 1;
    const char *parent = getenv("BENCH_PARENT"); // e.g. /dev/shm
    sim::Board board(parent != nullptr ? parent : "");
    board.useInThisProcess();
    sim::writeFile(board.path("/mnt/mtd/bin/consoleKeeper"),
                   sim::readFile(sim::sourceDir() + "/sim/modulebank/consoleKeeper-stub"), 0755);
    sim::Process bank = board.start(sim::simDir() + "/kvdbank", {}, "bank");
    if (!sim::waitFor([&] { return access(board.path("/dev/ttyS10").c_str(), F_OK) == 0; }, 10000)) {
        fprintf(stderr, "the module bank did not come up\n");
        return 1;
    }

    // Cost of one selector run, as moduleLink runs it (through the shell).
    char mapped[PATH_MAX + 512];
    const int calib = 40;
    double t0 = sim::monotonicSeconds();
    for (int i = 0; i < calib; ++i) {
        char cmd[256];
        snprintf(cmd, sizeof(cmd), "/mnt/mtd/bin/gpio_demo %d >/dev/null  2>&1", 1 + i % 4);
        if (board_shell_command(cmd, mapped, sizeof(mapped)) != 0 || system(mapped) != 0) {
            fprintf(stderr, "selector run failed\n");
            return 1;
        }
    }
    double selector = (sim::monotonicSeconds() - t0) / calib;
    printf("channel selector run: %.1f ms (mean of %d)\n", selector * 1e3, calib);

    std::vector<double> ratios, wireRatios;
    const double byteSeconds = 10.0 / 115200;
    for (int p = 0; p < passes; ++p) {
        std::string selLog = board.path("/sim/log/gpio_demo.log");
        int selBefore = lines(sim::readFile(selLog));
        std::string bankLog = board.path("/sim/log/modulebank.log");
        size_t logBefore = sim::readFile(bankLog).size();
        std::string out;
        double start = sim::monotonicSeconds();
        int rc = board.run("moduleLink", {}, &out, nullptr, 60000, sim::withPacedWire());
        double wall = sim::monotonicSeconds() - start;
        int runs = lines(sim::readFile(selLog)) - selBefore;
        long bytes = wireBytes(sim::readFile(bankLog), logBefore);
        double wireFloor = 13 * 0.200 + bytes * byteSeconds;
        double floor = wireFloor + runs * selector;
        bool complete = rc == 0 && out.find("Init complete...\n") != std::string::npos &&
                        out.find("fail") == std::string::npos && out.find("wrong") == std::string::npos;
        printf("pass %d: %s wall %.3f s; %ld bytes on the wire; floor of ticks and wire %.3f s, ratio %.3f; "
               "with %d selector runs %.3f s, ratio %.3f\n",
               p + 1, complete ? "healthy," : "NOT HEALTHY,", wall, bytes, wireFloor, wall / wireFloor, runs, floor,
               wall / floor);
        if (!complete)
            return 1;
        ratios.push_back(wall / floor);
        wireRatios.push_back(wall / wireFloor);
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(wireRatios.begin(), wireRatios.end());
    printf("median ratio over ticks and wire %.3f; over ticks, wire and selector runs %.3f (goal <= 1.10)\n",
           wireRatios[wireRatios.size() / 2], ratios[ratios.size() / 2]);
    board.stop(bank);
    board.wait(bank, 5000);
    return 0;
}
