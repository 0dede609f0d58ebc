// A whole moduleLink pass against four healthy simulated modules on the
// paced wire, run by hand (see README.md). Reports the pass's wall time
// divided by the floor its pacing sets, and the same with the channel
// selector runs added, each costed by timing the same selector command
// against the same bank beforehand.
//
// The floor is what really bounds the pass, from the bank's record: the
// pass is a row of exchanges, one per selected channel. The line is full
// duplex, so in an exchange whose replies the controller waits for, a
// module answers each command as it arrives while the next ones are still
// on the way: it takes max over k of (commands 1..k + replies k..n) wire
// time, then the quiet tick of 200 ms that closes the reply. An exchange
// the controller leaves without waiting (the provisioning burst to modules
// 1-3) takes its commands' wire time (its drain waits for them).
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

std::vector<nlohmann::json> events(const std::string &log, size_t from)
{
    std::vector<nlohmann::json> out;
    for (size_t start = from; start < log.size();) {
        size_t nl = log.find('\n', start);
        nlohmann::json ev =
            nlohmann::json::parse(log.substr(start, nl == std::string::npos ? std::string::npos : nl - start),
                                  nullptr, false);
        start = nl == std::string::npos ? log.size() : nl + 1;
        if (ev.is_object())
            out.push_back(ev);
    }
    return out;
}

long hexBytes(const nlohmann::json &ev)
{
    return ev.contains("hex") ? (long)ev["hex"].get<std::string>().size() / 2 : 0;
}

// One command and the reply bytes to it that reached the controller.
struct Exchange {
    long command = 0, reply = 0;
};

// What the pass's record says bounds it.
struct Floor {
    long bytes = 0;      // on the wire: written by the controller, and replies heard
    long pathBytes = 0;  // the critical path's wire time, in bytes
    int quietTicks = 0;  // exchanges whose reply the controller waited for
};

long criticalPath(const std::vector<Exchange> &ex, bool awaited)
{
    long commands = 0, best = 0;
    for (size_t k = 0; k < ex.size(); ++k) {
        commands += ex[k].command;
        long replies = 0;
        for (size_t i = k; i < ex.size(); ++i)
            replies += ex[i].reply;
        best = std::max(best, commands + (awaited ? replies : 0));
    }
    return std::max(best, commands);
}

// An exchange is waited for when a quiet tick (200 ms) passed between its
// last byte and the next selection, or when the pass ended with it.
Floor floorOf(const std::vector<nlohmann::json> &evs)
{
    Floor f;
    std::vector<Exchange> ex;
    double last = 0;
    auto close = [&](bool awaited) {
        if (ex.empty())
            return;
        f.pathBytes += criticalPath(ex, awaited);
        f.quietTicks += awaited ? 1 : 0;
        ex.clear();
    };
    for (const nlohmann::json &ev : evs) {
        const std::string kind = ev.value("ev", "");
        if (kind == "select") {
            close(ev.value("t", 0.0) - last >= 0.15);
        } else if (kind == "rx") {
            f.bytes += hexBytes(ev);
            last = ev.value("t", 0.0);
        } else if (kind == "cmd") {
            ex.push_back(Exchange{(long)ev.value("cmd", std::string()).size() + 1, 0});
        } else if (kind == "tx" || kind == "chatter" || kind == "cut") {
            long n = kind == "cut" ? -hexBytes(ev) : hexBytes(ev);
            f.bytes += n;
            if (ex.empty())
                ex.push_back(Exchange());
            ex.back().reply += n;
            last = ev.value("t", 0.0);
        }
    }
    close(true);
    return f;
}

// The pass's bytes on the line, one selection after the other: the
// selector's argument, then all the controller wrote while it held and all
// the module sent ("rx CH HEX", "tx CH HEX"). How the bytes came in reads,
// and what a switch cut off, vary with the timing and are left out.
std::string lineBytes(const std::vector<nlohmann::json> &evs)
{
    std::string out, rx, tx;
    int ch = -1;
    auto flush = [&] {
        out += "rx " + std::to_string(ch) + " " + rx + "\ntx " + std::to_string(ch) + " " + tx + "\n";
        rx.clear();
        tx.clear();
    };
    for (const nlohmann::json &ev : evs) {
        const std::string kind = ev.value("ev", "");
        if (kind == "select") {
            flush();
            ch = ev.value("ch", -1);
            out += "select " + ev.value("arg", std::string()) + "\n";
        } else if (kind == "rx" || kind == "tx") {
            (kind == "rx" ? rx : tx) += ev.value("hex", std::string());
        }
    }
    flush();
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    int passes = argc > 1 ? atoi(argv[1]) : 3;
    if (passes < 1)
        passes = 1;
    const char *parent = getenv("BENCH_PARENT"); // e.g. /dev/shm
    const char *program = getenv("BENCH_PROGRAM"); // another build's moduleLink
    const char *keep = getenv("BENCH_KEEP");       // DIR/pass-N/: line bytes and stores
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
        int rc = board.run(program != nullptr ? program : "moduleLink", {}, &out, nullptr, 60000,
                           sim::withPacedWire());
        double wall = sim::monotonicSeconds() - start;
        int runs = lines(sim::readFile(selLog)) - selBefore;
        std::vector<nlohmann::json> evs = events(sim::readFile(bankLog), logBefore);
        Floor f = floorOf(evs);
        if (keep != nullptr) {
            std::string dir = std::string(keep) + "/pass-" + std::to_string(p + 1);
            sim::writeFile(dir + "/line.txt", lineBytes(evs));
            sim::writeFile(dir + "/config.json", sim::readFile(board.path("/mnt/mtd/platform/config.json")));
            sim::writeFile(dir + "/status.json", sim::readFile(board.path("/tmp/platform/status.json")));
            sim::writeFile(dir + "/stdout.txt", out);
        }
        double wireFloor = f.quietTicks * 0.200 + f.pathBytes * byteSeconds;
        double floor = wireFloor + runs * selector;
        bool complete = rc == 0 && out.find("Init complete...\n") != std::string::npos &&
                        out.find("fail") == std::string::npos && out.find("wrong") == std::string::npos;
        printf("pass %d: %s wall %.3f s; %ld bytes on the wire, %ld on the critical path; floor of %d ticks and "
               "wire %.3f s, ratio %.3f; with %d selector runs %.3f s, ratio %.3f\n",
               p + 1, complete ? "healthy," : "NOT HEALTHY,", wall, f.bytes, f.pathBytes, f.quietTicks, wireFloor,
               wall / wireFloor, runs, floor, wall / floor);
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
