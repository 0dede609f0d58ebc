// Planted faults: applies each fault of a list (a small slip in one of the
// box's programs or the platform stand-in, by exact text replacement) to a
// copy of the tree, builds the copy, runs the fault campaign on it (and,
// with --suite, the test suite), and prints a table: the fault, whether the
// campaign caught it and by which invariant, whether the suite did, and the
// score. A fault whose text is no longer in its file (or not once) is
// reported as not applying, never skipped silently.
//
//   build/bench/bench_mutants [--list bench/mutants/faults.json] [-j SLOTS] [--seed S] [--cycles N]
//                       [--minutes M] [--suite] [--no-campaign] [--only NAME,...] [--work DIR]
//                       [--build-jobs B]
//
// Each slot is a copy of the tree (its tracked and new files) with a build
// folder of its own, built once in full; a fault then costs an
// incremental build of what its file touches. The campaign's cycles of a
// fault run side by side (each `--from C --cycles 1`, the same scripts as
// one campaign); the suite stops at its first test that fails twice (a
// test that fails once and then passes is the load's, not the fault's). No
// fault starts after --minutes; those are listed as not run.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

struct Fault {
    std::string name, program, file, from, to, slip;
};

struct Result {
    std::string applied = "not run"; // applied, does not apply, build broken, not run
    bool campaignCaught = false;
    std::string invariants; // the checks that failed (or what failed)
    int cycle = 0;          // the cycle that failed
    std::string suite = "-"; // caught, missed, - (not run)
    std::string suiteFirst;  // the first failed test
    double seconds = 0;
};

struct Options {
    std::string list = "bench/mutants/faults.json";
    std::string work = "/tmp/box-mutants";
    int slots = 3, cycles = 6, buildJobs = 2;
    unsigned seed = 2027;
    double minutes = 120;
    bool suite = false, campaign = true;
    std::vector<std::string> only;
};

std::mutex gLock;
volatile sig_atomic_t gStop = 0;

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool writeFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return (bool)out;
}

std::string shellQuoted(const std::string &s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command in a process group of its own, its output to
// `logPath`; `watch` (if given) sees each line as it comes and returns true
// to end the command there. The exit status (or -1).
int run(const std::string &command, const std::string &logPath, const std::function<bool(const std::string &)> &watch)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        setpgid(0, 0);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        execl("/bin/sh", "sh", "-c", command.c_str(), (char *)nullptr);
        _exit(127);
    }
    setpgid(pid, pid);
    close(fds[1]);
    FILE *in = fdopen(fds[0], "r");
    FILE *log = fopen(logPath.c_str(), "w");
    char line[8192];
    bool ended = false;
    while (in != nullptr && fgets(line, sizeof(line), in) != nullptr) {
        if (log != nullptr)
            fputs(line, log), fflush(log);
        if (!ended && ((watch && watch(line)) || gStop)) {
            ended = true;
            kill(-pid, SIGTERM); // its own group: the command and what it started
        }
    }
    if (in != nullptr)
        fclose(in);
    if (log != nullptr)
        fclose(log);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The culprits of a failed cycle's log: for each failed check or wait, the
// command it answered ("check NAME" and "wait check NAME within S" give
// NAME, another wait its words).
std::string culprits(const std::string &cycleLog)
{
    std::istringstream in(cycleLog);
    std::string line, lastCommand;
    std::vector<std::string> out;
    while (std::getline(in, line)) {
        size_t at = line.find("> ");
        if (at != std::string::npos && line.find(".box:") != std::string::npos && line.find(".box:") < at) {
            lastCommand = line.substr(at + 2);
            for (const char *prefix : {"wait check ", "check "})
                if (lastCommand.compare(0, strlen(prefix), prefix) == 0)
                    lastCommand = lastCommand.substr(strlen(prefix));
            size_t within = lastCommand.find(" within ");
            if (within != std::string::npos)
                lastCommand = lastCommand.substr(0, within);
        } else if (line.find("] FAILED: ") != std::string::npos || line.find("] gave up waiting") != std::string::npos) {
            std::string name = lastCommand.empty() ? "?" : lastCommand;
            if (std::find(out.begin(), out.end(), name) == out.end())
                out.push_back(name);
        }
    }
    std::string joined;
    for (const std::string &s : out)
        joined += (joined.empty() ? "" : ", ") + s;
    return joined.empty() ? "(the cycle's run)" : joined;
}

// Where `from` stands in `text` when it stands there exactly once (else
// npos, with `count` set).
size_t onlyPlace(const std::string &text, const std::string &from, int *count)
{
    *count = 0;
    size_t first = std::string::npos;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
        if (++*count == 1)
            first = at;
    }
    return *count == 1 ? first : std::string::npos;
}

std::vector<std::string> split(const std::string &s, char c)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string p;
    while (std::getline(in, p, c))
        if (!p.empty())
            out.push_back(p);
    return out;
}

struct Slot {
    int index;
    std::string src, build;
};

bool prepareSlot(const Options &o, const std::string &tree, Slot *s)
{
    s->src = o.work + "/slot" + std::to_string(s->index) + "/src";
    s->build = o.work + "/slot" + std::to_string(s->index) + "/build";
    std::string logPath = o.work + "/slot" + std::to_string(s->index) + "/prepare.log";
    mkdir(o.work.c_str(), 0755);
    mkdir((o.work + "/slot" + std::to_string(s->index)).c_str(), 0755);
    std::string cmd = "mkdir -p " + shellQuoted(s->src) + " && cd " + shellQuoted(tree) +
                      " && git ls-files -co --exclude-standard -z | xargs -0 cp --parents -a -t " + shellQuoted(s->src) +
                      " 2>/dev/null; cmake -S " + shellQuoted(s->src) + " -B " + shellQuoted(s->build) +
                      " -DBOX_WERROR=ON >/dev/null && cmake --build " + shellQuoted(s->build) + " -j " +
                      std::to_string(o.buildJobs);
    return run(cmd, logPath, nullptr) == 0;
}

void runFault(const Options &o, const Slot &s, const Fault &f, Result *r)
{
    double begin = now();
    std::string dir = o.work + "/runs/" + f.name;
    run("mkdir -p " + shellQuoted(dir), "/dev/null", nullptr);
    // The slot's own copy (put back after every fault): the tree itself may
    // change while the faults run.
    std::string path = s.src + "/" + f.file;
    std::string original = readFile(path);
    int count = 0;
    size_t at = onlyPlace(original, f.from, &count);
    if (at == std::string::npos) {
        r->applied = count == 0 ? "does not apply (text not found)"
                                : "does not apply (text found " + std::to_string(count) + " times)";
        return;
    }
    std::string planted = original;
    planted.replace(at, f.from.size(), f.to);
    writeFile(path, planted);
    bool built = run("cmake --build " + shellQuoted(s.build) + " -j " + std::to_string(o.buildJobs),
                     dir + "/build.log", nullptr) == 0;
    if (!built) {
        r->applied = "build broken";
    } else {
        r->applied = "applied";
    }
    if (built && o.campaign) {
        // The cycles side by side, each a campaign of one cycle (--from):
        // the same scripts as one campaign of them all.
        std::string out = dir + "/campaign";
        std::string cmd = "rm -rf " + shellQuoted(out) + " && mkdir -p " + shellQuoted(out) + " && cd " +
                          shellQuoted(s.src) + " && for c in $(seq 1 " + std::to_string(o.cycles) + "); do " +
                          shellQuoted(s.build + "/sim/simbox") + " --campaign " + std::to_string(o.seed) +
                          " --from $c --cycles 1 --out " + shellQuoted(out) + "/$c > " + shellQuoted(out) +
                          "/$c.txt 2>&1 & done; wait";
        run(cmd, dir + "/campaign.log", nullptr);
        std::vector<std::string> names;
        for (int c = 1; c <= o.cycles; ++c) {
            std::string text = readFile(out + "/" + std::to_string(c) + ".txt");
            if (text.find("cycle " + std::to_string(c) + ": FAILED") == std::string::npos)
                continue;
            if (!r->campaignCaught)
                r->cycle = c;
            r->campaignCaught = true;
            for (const std::string &n :
                 split(culprits(readFile(out + "/" + std::to_string(c) + "/cycle-" + std::to_string(c) + ".log")), ','))
            {
                std::string t = n[0] == ' ' ? n.substr(1) : n;
                if (std::find(names.begin(), names.end(), t) == names.end())
                    names.push_back(t);
            }
            // The board root a failed cycle kept.
            std::istringstream in(text);
            std::string line;
            while (std::getline(in, line))
                if (line.compare(0, 19, "  board root kept: ") == 0 && line.find("/tmp/box root.") == 19)
                    run("rm -rf " + shellQuoted(line.substr(19)), "/dev/null", nullptr);
        }
        for (const std::string &n : names)
            r->invariants += (r->invariants.empty() ? "" : ", ") + n;
    }
    if (built && o.suite) {
        // The first test of ctest's closing list of failures ("  12 - Name
        // (Failed)"): a test that passed when run again is not in it.
        std::string first;
        bool inList = false;
        int rc = run("cd " + shellQuoted(s.build) +
                         " && ctest -j 6 --timeout 400 --repeat until-pass:2 --stop-on-failure",
                     dir + "/suite.log", [&](const std::string &line) {
                         if (line.find("The following tests FAILED:") != std::string::npos)
                             inList = true;
                         else if (inList && first.empty() && line.find(" - ") != std::string::npos)
                             first = line;
                         return false;
                     });
        r->suite = rc == 0 ? "missed" : "caught";
        size_t b = first.find(" - ");
        if (b != std::string::npos) {
            std::string name = first.substr(b + 3);
            r->suiteFirst = name.substr(0, name.find(' '));
        }
    }
    // The next fault's build takes the file back with it.
    writeFile(path, original);
    r->seconds = now() - begin;
}

void onSignal(int)
{
    gStop = 1;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s needs a value\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--list")
            o.list = next();
        else if (a == "-j")
            o.slots = std::max(1, atoi(next().c_str()));
        else if (a == "--seed")
            o.seed = (unsigned)strtoul(next().c_str(), nullptr, 10);
        else if (a == "--cycles")
            o.cycles = std::max(1, atoi(next().c_str()));
        else if (a == "--minutes")
            o.minutes = atof(next().c_str());
        else if (a == "--suite")
            o.suite = true;
        else if (a == "--no-campaign")
            o.campaign = false;
        else if (a == "--only")
            o.only = split(next(), ',');
        else if (a == "--work")
            o.work = next();
        else if (a == "--build-jobs")
            o.buildJobs = std::max(1, atoi(next().c_str()));
        else {
            fprintf(stderr,
                    "usage: bench_mutants [--list FILE] [-j SLOTS] [--seed S] [--cycles N] [--minutes M] [--suite] "
                    "[--no-campaign] [--only NAME,...] [--work DIR] [--build-jobs B]\n");
            return a == "--help" ? 0 : 2;
        }
    }
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) == nullptr)
        return 2;
    std::string tree = cwd;
    json list = json::parse(readFile(o.list), nullptr, false);
    if (!list.is_array()) {
        fprintf(stderr, "%s: not a JSON list of faults\n", o.list.c_str());
        return 2;
    }
    std::vector<Fault> faults;
    for (const json &j : list) {
        Fault f{j.value("name", ""), j.value("program", ""), j.value("file", ""),
                j.value("from", ""),  j.value("to", ""),      j.value("slip", "")};
        if (f.name.empty() || f.file.empty() || f.from.empty()) {
            fprintf(stderr, "%s: a fault without name, file or from: %s\n", o.list.c_str(), j.dump().c_str());
            return 2;
        }
        if (o.only.empty() || std::find(o.only.begin(), o.only.end(), f.name) != o.only.end())
            faults.push_back(f);
    }
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    printf("planted faults: %zu from %s; campaign seed %u, %d cycles; %d slots in %s\n", faults.size(),
           o.list.c_str(), o.seed, o.cycles, o.slots, o.work.c_str());
    fflush(stdout);
    double begin = now();
    std::vector<Result> results(faults.size());
    size_t next = 0;
    std::vector<std::thread> workers;
    for (int k = 0; k < o.slots; ++k)
        workers.emplace_back([&, k] {
            Slot s{k, "", ""};
            if (!prepareSlot(o, tree, &s)) {
                std::lock_guard<std::mutex> lock(gLock);
                printf("slot %d: the copy of the tree does not build (%s/slot%d/prepare.log)\n", k, o.work.c_str(), k);
                return;
            }
            for (;;) {
                size_t i;
                {
                    std::lock_guard<std::mutex> lock(gLock);
                    if (next >= faults.size() || gStop || now() - begin > o.minutes * 60)
                        return;
                    i = next++;
                }
                runFault(o, s, faults[i], &results[i]);
                std::lock_guard<std::mutex> lock(gLock);
                const Result &r = results[i];
                printf("%-28s %s; campaign %s%s; suite %s (%.0f s)\n", faults[i].name.c_str(), r.applied.c_str(),
                       !o.campaign ? "not run" : r.campaignCaught ? "caught by " : "missed", r.invariants.c_str(),
                       r.suite.c_str(), r.seconds);
                fflush(stdout);
            }
        });
    for (std::thread &t : workers)
        t.join();

    int applied = 0, caught = 0, suiteRun = 0, suiteCaught = 0;
    printf("\n| fault | program | slip | campaign | invariant (cycle) | suite |\n|---|---|---|---|---|---|\n");
    for (size_t i = 0; i < faults.size(); ++i) {
        const Result &r = results[i];
        const Fault &f = faults[i];
        bool ran = r.applied == "applied";
        // A fault that changes nothing is the correct box under the same
        // load: a catch there is a false alarm, and it is no part of the score.
        bool control = f.from == f.to;
        applied += ran && !control;
        caught += ran && !control && r.campaignCaught;
        suiteRun += ran && !control && r.suite != "-";
        suiteCaught += ran && !control && r.suite == "caught";
        std::string inv = r.campaignCaught ? r.invariants + " (" + std::to_string(r.cycle) + ")" : "";
        std::string suite = (control && r.suite == "caught" ? "FALSE ALARM" : control && r.suite == "missed" ? "held (control)" : r.suite) +
                            (r.suiteFirst.empty() ? "" : " (" + r.suiteFirst + ")");
        printf("| %s | %s | %s | %s | %s | %s |\n", f.name.c_str(), f.program.c_str(), f.slip.c_str(),
               !o.campaign && ran ? "-"
               : ran ? (control ? (r.campaignCaught ? "FALSE ALARM" : "held (control)")
                              : (r.campaignCaught ? "caught" : "missed"))
                   : r.applied.c_str(),
               inv.c_str(), suite.c_str());
    }
    if (o.campaign)
        printf("\ncampaign (seed %u, %d cycles): caught %d of %d applied (%.0f %%)", o.seed, o.cycles, caught, applied,
               applied ? 100.0 * caught / applied : 0.0);
    else
        printf("\ncampaign not run");
    if (o.suite)
        printf("; suite: caught %d of %d", suiteCaught, suiteRun);
    printf("; %zu in the list, %.1f min\n", faults.size(), (now() - begin) / 60);
    return 0;
}
