// The controller's cost in instructions: the cross-built programs under
// qemu-arm (user mode, -cpu arm926) with the insncount plugin, on the
// simulated board (see README.md; run by run-bench.sh).
//
//   controller_bench ARM_BUILD PLUGIN walk [MIB...]     (default 8 30)
//     one-child packages of MIB MiB walked by ARM_BUILD/bench/fwwalk_bench
//     (the daemon's walk routine); per size: instructions, and instructions
//     per data byte over those of a one-byte package (start-up and the
//     walk's fixed cost).
//   controller_bench ARM_BUILD PLUGIN startup
//     two start-ups of moduleLink against the simulated module bank, the
//     second with the settings the first stored: instructions of each.
//   controller_bench ARM_BUILD PLUGIN idle [SECONDS]    (default 30)
//     each daemon on a board of its own, at idle after 10 s: instructions
//     per second over SECONDS.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board.h"
#include "fwheader.h"
#include "sim_gpio.h"

namespace {

// main resolves both paths into these strings before a mode runs, and startCounted builds its
// qemu-arm command line from them. Each mode sets up its own board or boards, runs ARM programs
// under the counting plugin and reads the counts back from files. walk and startup read a count
// after the program has ended, while idle reads it twice from daemons that are still running.
// Figures go to standard output and failures to standard error, and the mode's return value
// becomes the exit status.
std::string armBuild, plugin;

// The count file's line: instructions and the host's time.
struct Count {
    unsigned long long insns = 0;
    long long ns = 0;
    bool ok = false;
};

Count readCount(const std::string &path)
{
    Count c;
    // The plugin pads both numbers to a fixed width, and %llu and %lld skip those blanks. Both
    // must convert for ok to be true: an empty text gives EOF, not 2, so it leaves ok false.
    c.ok = sscanf(sim::readFile(path).c_str(), "insns %llu ns %lld", &c.insns, &c.ns) == 2;
    return c;
}

// Starts an ARM program of the cross build under qemu-arm with the counter.
sim::Process startCounted(sim::Board &board, const std::string &program, const std::vector<std::string> &args,
                          const std::string &tag, const std::string &countFile, int everyMs = -1,
                          const std::map<std::string, std::string> &env = {})
{
    // With a negative everyMs the every= option is left out and the count is written only at the
    // program's end. Commas separate the plugin's options, so the paths must not hold one.
    std::string options = plugin + ",out=" + countFile + (everyMs >= 0 ? ",every=" + std::to_string(everyMs) : "");
    std::vector<std::string> argv = {"-cpu", "arm926", "-L", "/usr/arm-linux-gnueabi", "-plugin", options, program};
    // The program's own arguments must come after its path: qemu-arm takes what stands before the
    // path as its own options.
    argv.insert(argv.end(), args.begin(), args.end());
    return board.start("/usr/bin/qemu-arm", argv, tag, env);
}

// A one-child module package of `size` data bytes at /tmp/fw1830.bin.
bool writePackage(sim::Board &board, size_t size)
{
    std::string data(size, '\0');
    // A fixed seed gives the same bytes on each run, so that counts can be compared. Bits 16 to 23
    // are taken because the low bits of such a generator repeat after a short period. The first
    // step gives x = 3442420040, so the first byte is 47.
    unsigned x = 2027;
    for (char &b : data) {
        x = x * 1103515245u + 12345u;
        b = (char)(x >> 16);
    }
    struct fwChildHeader h;
    // The header is written out as raw memory, so padding and fields not set below must be zero
    // rather than stack contents.
    memset(&h, 0, sizeof(h));
    h.header = FW_HEADER_MAGIC;
    h.fileSize = (uint32_t)size;
    // The sum covers the data alone, so it has to be taken after the data is filled; the header is
    // not part of it.
    h.fileCheckSum = fwDataCheckSum((const unsigned char *)data.data(), data.size());
    fwSetFieldText(h.fileName, FW_FILE_NAME_SIZE, "kvd.bin");
    fwSetFieldText(h.productID, FW_PRODUCT_ID_SIZE, "KVD-4X");
    fwSetFieldText(h.cpuID, FW_CPU_ID_SIZE, "LPC1830");
    return sim::writeFile(board.path("/tmp/fw1830.bin"), std::string((const char *)&h, sizeof(h)) + data);
}

int walk(const std::vector<long long> &mib)
{
    // The board's /tmp holds the package and its image.
    sim::Board board("", false, 512LL << 20);
    if (board.run("boxctl", {"factory", "set", "ProductID", "KVD-4X"}) != 0) {
        fprintf(stderr, "cannot set the factory record\n");
        return 1;
    }
    // The one-byte package must stay first: its count becomes the base that the later sizes
    // subtract.
    std::vector<long long> sizes = {1};
    for (long long m : mib)
        sizes.push_back(m << 20);
    unsigned long long base = 0;
    printf("%-12s %14s %10s\n", "data bytes", "instructions", "per byte");
    for (long long size : sizes) {
        board.resetTmp();
        if (!writePackage(board, (size_t)size)) {
            fprintf(stderr, "cannot write a package of %lld bytes\n", size);
            return 1;
        }
        std::string countFile = board.path("/sim/log/walk.count");
        sim::Process p = startCounted(board, armBuild + "/bench/fwwalk_bench", {"walk"}, "walk", countFile, -1,
                                      {{"BOX_LOG_LEVELS", "4"}});
        int rc = board.wait(p, 600000);
        // Without every= the file gets its count as the program ends, so it is read only after the
        // wait.
        Count c = readCount(countFile);
        if (rc != 0 || !c.ok) {
            fprintf(stderr, "the walk of %lld bytes failed (status %d): %s%s\n", size, rc,
                    sim::readFile(p.stdoutPath).c_str(), sim::readFile(p.stderrPath).c_str());
            return 1;
        }
        if (size == 1) {
            base = c.insns;
            printf("%-12lld %14llu %10s\n", size, c.insns, "(base)");
        } else {
            // For example, with a base of 1000000, a count of 9388608 for 8 MiB (8388608 bytes)
            // prints 1.00.
            printf("%-12lld %14llu %10.2f\n", size, c.insns, (double)(c.insns - base) / (double)size);
        }
    }
    return 0;
}

// Both passes use one board and one bank, so what the first pass stores is there for the second. A
// failed pass does not end the loop: the bank is still stopped below.
int startup()
{
    sim::Board board;
    if (!sim::writeFile(board.path("/mnt/mtd/bin/consoleKeeper"),
                        sim::readFile(sim::sourceDir() + "/sim/modulebank/consoleKeeper-stub"), 0755) ||
        !sim::writeFile(board.path("/sim/scenario.json"), "{}"))
        return 1;
    sim::Process bank = board.start(sim::simDir() + "/kvdbank", {"--scenario", board.path("/sim/scenario.json")}, "bank");
    // Polls for the bank's serial device every 10 ms, for at most 1000 polls or about 10 s, so
    // that moduleLink does not start ahead of it.
    for (int i = 0; i < 1000 && access(board.path("/dev/ttyS10").c_str(), F_OK) != 0; i++)
        usleep(10000);
    int failed = 0;
    for (int pass = 1; pass <= 2; pass++) {
        std::string countFile = board.path("/sim/log/moduleLink-" + std::to_string(pass) + ".count");
        sim::Process p = startCounted(board, armBuild + "/bin/moduleLink", {}, "moduleLink-" + std::to_string(pass),
                                      countFile);
        int rc = board.wait(p, 300000);
        Count c = readCount(countFile);
        // Exit status 0 is not enough: the pass counts only if its output also holds the
        // completion message.
        bool complete = sim::readFile(p.stdoutPath).find("Init complete...") != std::string::npos;
        if (rc != 0 || !c.ok || !complete) {
            fprintf(stderr, "start-up %d failed (status %d): %s\n", pass, rc, sim::readFile(p.stderrPath).c_str());
            failed = 1;
            continue;
        }
        printf("moduleLink start-up %d%s: %llu instructions\n", pass, pass == 2 ? " (settings as stored)" : "",
               c.insns);
    }
    board.stop(bank, SIGTERM);
    board.wait(bank, 10000);
    return failed;
}

struct Daemon {
    const char *program;
    std::vector<std::string> args;
    // True for a daemon whose board needs a GPIO tree before it starts.
    bool gpio;
};

int idle(int seconds)
{
    const Daemon daemons[] = {{"moduleFwUpdate", {}, false},
                              {"consoleKeeper", {}, false},
                              {"ledIndicator", {}, true},
                              {"resetButton", {"DEFAULT", "x"}, true}};
    const int n = (int)(sizeof(daemons) / sizeof(daemons[0]));
    // These vectors run parallel to daemons: index i is the same daemon in each. The boards and
    // trees are owned here and deleted at the end of the function.
    std::vector<sim::Board *> boards;
    std::vector<sim::GpioTree *> trees;
    std::vector<sim::Process> ps;
    std::vector<std::string> counts;
    for (const Daemon &d : daemons) {
        sim::Board *b = new sim::Board();
        boards.push_back(b);
        // A null entry keeps the indices aligned for daemons without GPIO.
        trees.push_back(d.gpio ? new sim::GpioTree(b->root()) : nullptr);
        b->run("boxctl", {"factory", "set", "ProductID", "KVD-4X"});
        counts.push_back(b->path(std::string("/sim/log/") + d.program + ".count"));
        // These daemons do not end by themselves, so the plugin is told to rewrite the count at
        // system calls at least 100 ms apart.
        ps.push_back(startCounted(*b, armBuild + "/bin/" + d.program, d.args, d.program, counts.back(), 100));
    }
    sleep(10); // past the start-up
    std::vector<Count> first;
    for (int i = 0; i < n; i++)
        first.push_back(readCount(counts[i]));
    sleep((unsigned)seconds);
    printf("%-16s %16s %10s\n", "daemon", "instructions/s", "window s");
    int failed = 0;
    for (int i = 0; i < n; i++) {
        Count last = readCount(counts[i]);
        int status = 0;
        // A time that has not advanced means no count was written during the window, so there is
        // nothing to divide by.
        if (boards[i]->finished(ps[i], &status) || !first[i].ok || !last.ok || last.ns <= first[i].ns) {
            fprintf(stderr, "%s: no idle figure (ended: %s): %s\n", daemons[i].program,
                    ps[i].pid < 0 ? std::to_string(status).c_str() : "no",
                    sim::readFile(ps[i].stderrPath).c_str());
            failed = 1;
            continue;
        }
        // The window is the time between the two counts themselves, not the requested seconds,
        // since a write waits for the daemon's next system call. For example, 604000 instructions
        // over 30.2 s give 20000 per second.
        double window = (double)(last.ns - first[i].ns) / 1e9;
        printf("%-16s %16.0f %10.1f%s\n", daemons[i].program, (double)(last.insns - first[i].insns) / window, window,
               trees[i] == nullptr ? ""
               : trees[i]->model() ? "  (GPIO: the FUSE model)"
                                   : ("  (GPIO: plain files: " + trees[i]->why() + ")").c_str());
    }
    for (int i = 0; i < n; i++) {
        // Daemons found to have ended are skipped. SIGKILL leaves the plugin no chance to write a
        // last count, but both readings are already taken.
        if (ps[i].pid > 0) {
            boards[i]->stop(ps[i], SIGKILL);
            boards[i]->wait(ps[i], 10000);
        }
        // The tree was built on the board's root, so it goes before the board.
        delete trees[i];
        delete boards[i];
    }
    return failed;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s ARM_BUILD PLUGIN walk [MIB...] | startup | idle [SECONDS]\n", argv[0]);
        return 2;
    }
    // The board's programs start elsewhere: absolute paths.
    char *build = realpath(argv[1], nullptr), *lib = realpath(argv[2], nullptr);
    if (build == nullptr || lib == nullptr) {
        fprintf(stderr, "%s: no such build or plugin\n", build == nullptr ? argv[1] : argv[2]);
        return 2;
    }
    // The strings take copies, so the buffers realpath allocated can be freed at once.
    armBuild = build;
    plugin = lib;
    free(build);
    free(lib);
    std::string what = argv[3];
    if (what == "walk") {
        std::vector<long long> mib;
        for (int i = 4; i < argc; i++)
            mib.push_back(atoll(argv[i]));
        if (mib.empty())
            mib = {8, 30};
        return walk(mib);
    }
    if (what == "startup")
        return startup();
    if (what == "idle")
        return idle(argc > 4 ? atoi(argv[4]) : 30);
    fprintf(stderr, "unknown: %s\n", what.c_str());
    return 2;
}
