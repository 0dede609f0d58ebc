// The longest start-up pass a module behaviour can cause: one moduleLink
// pass per behaviour (on all four modules at once), each on its own board
// with its own module bank, on the paced wire; the wall time of each and
// the longest. See README.md beside this file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board.h"

namespace {

struct Behaviour {
    const char *name;
    const char *module; // the same module object for all four
};

const Behaviour kBehaviours[] = {
    {"healthy", "{}"},
    {"silent", R"({"silent":true})"},
    {"a NUL every 170 ms, silent otherwise", R"({"silent":true,"chatter":{"everyMs":170,"hex":"00"}})"},
    {"a NUL every 170 ms, answering", R"({"chatter":{"everyMs":170,"hex":"00"}})"},
    {"a byte every 150 ms, silent otherwise", R"({"silent":true,"chatter":{"everyMs":150,"text":"."}})"},
    {"a byte every 150 ms, answering", R"({"chatter":{"everyMs":150,"text":"."}})"},
    {"a line feed every 190 ms, answering", R"({"chatter":{"everyMs":190,"text":"\n"}})"},
    {"flooding", R"({"flood":true})"},
    {"garbled", R"({"garbled":true})"},
    {"every answer 300 ms late", R"({"delayMs":300})"},
    {"every answer 64 KiB", R"({"replies":{"ROrvMac":{"text":"x","repeat":65536},"Version":{"text":"x","repeat":65536},
        "IPStatic":{"text":"x","repeat":65536},"IPCFG":{"text":"x","repeat":65536}}})"},
    {"a break in every answer", R"({"noise":{"at":3,"byte":"break"}})"},
};

// The boards are set up and their programs started one at a time (the
// board's helpers are not made for threads); the passes then run at once.
std::mutex setUp;

double pass(const Behaviour &b, std::string *how)
{
    std::unique_lock<std::mutex> lock(setUp);
    sim::Board board;
    sim::writeFile(board.path("/mnt/mtd/bin/consoleKeeper"),
                   sim::readFile(sim::sourceDir() + "/sim/modulebank/consoleKeeper-stub"), 0755);
    std::string modules;
    for (int n = 1; n <= 4; ++n)
        modules += std::string(n > 1 ? "," : "") + "\"" + std::to_string(n) + "\":" + b.module;
    sim::writeFile(board.path("/sim/scenario.json"), "{\"modules\":{" + modules + "}}");
    sim::Process bank = board.start(sim::simDir() + "/kvdbank", {"--scenario", board.path("/sim/scenario.json")},
                                    "bank");
    if (!sim::waitFor([&] { return access(board.path("/dev/ttyS10").c_str(), F_OK) == 0; }, 10000)) {
        *how = "the module bank did not come up";
        return -1;
    }
    double start = sim::monotonicSeconds();
    sim::Process link = board.start("moduleLink", {}, "moduleLink", sim::withPacedWire());
    lock.unlock();
    int rc = board.wait(link, 600000);
    double wall = sim::monotonicSeconds() - start;
    std::string out = sim::readFile(link.stdoutPath);
    *how = rc == 0 ? (out.find("Reboot KVD modules.") != std::string::npos ? "end B" : "end A")
                   : "exit " + std::to_string(rc);
    lock.lock();
    board.stop(bank);
    board.wait(bank, 5000);
    return wall;
}

} // namespace

int main()
{
    const int count = (int)(sizeof(kBehaviours) / sizeof(kBehaviours[0]));
    std::vector<double> walls(count);
    std::vector<std::string> hows(count);
    // All at once: each pass is mostly waiting, and on its own board.
    std::vector<std::thread> runs;
    for (int i = 0; i < count; ++i)
        runs.emplace_back([&, i] { walls[i] = pass(kBehaviours[i], &hows[i]); });
    for (std::thread &t : runs)
        t.join();
    int longest = 0;
    for (int i = 0; i < count; ++i) {
        printf("%-40s %7.2f s  %s\n", kBehaviours[i].name, walls[i], hows[i].c_str());
        if (walls[i] > walls[longest])
            longest = i;
    }
    printf("longest pass: %.2f s (%s)\n", walls[longest], kBehaviours[longest].name);
    return 0;
}
