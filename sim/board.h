// The simulated board: a fresh board root with the box's folders, the stub
// programs of the box, and a way to start the box's programs against it.
//
// Layout of a simulated board root ROOT:
//   ROOT/sim/bin/    stub commands put first in PATH (reboot, killall, ...):
//                    copied from sim/stubs/path/
//   ROOT/<boxpath>   stub programs of the box (gpio_demo, telnet_client,
//                    curl, network.sh): copied from sim/stubs/board/<boxpath>
//   ROOT/sim/log/    what the stubs record
//   ROOT/sim/ps-hangs  while it exists, the ps stub prints its listing and
//                    then hangs until the file goes or it is killed
//   ROOT/sim/console-NN-refuses  while it exists, module NN's console
//                    client exits at once (status 1), as against a module
//                    whose console refuses
//   ROOT/sim/modules/moduleN.json   the state of simulated module N, shared
//                    by its web face and its serial face (moduleDeviceFile)
//   ROOT/bin/sh      the machine's /bin/sh (commands name the box's shell by
//                    its absolute path)
//   ROOT/tmp         a tmpfs of the box's size (kBoxTmpBytes, as the box's
//                    default tmpfs: half of its 64 MB) where this process
//                    may mount one (root), else a plain folder
//   ROOT/mnt/mtd     the flash: the FUSE file system sim_flash_fs mounted
//                    over the folder (sim/flash/README.md), which keeps at a
//                    power cut (cutFlash) only what was synced, where FUSE
//                    can be had (root and /dev/fuse), else the plain folder
//                    (every write kept); what the root holds there when it
//                    is made counts as synced
//
// Safety: a program under test is only ever started with ROOT/sim/bin first
// in PATH and a reboot stub there; start() refuses otherwise, so no test can
// reach the machine's real reboot, network script or an unscoped killall.
#ifndef SIM_BOARD_H
#define SIM_BOARD_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace sim {

// The folder of the built programs (build/bin), of the simulated board's
// own programs (build/sim) and of the sources.
std::string binDir();
std::string simDir();
std::string sourceDir();

struct Process {
    pid_t pid = -1;
    std::string stdoutPath;
    std::string stderrPath;
};

class Board {
public:
    // The size of the box's /tmp.
    static constexpr long long kBoxTmpBytes = 32LL << 20;

    // Creates a fresh root under TMPDIR (or under `parent` when given); the
    // root name may contain a space to prove the quoting. Its /tmp is a
    // tmpfs of tmpBytes where one can be mounted.
    explicit Board(const std::string &parent = "", bool spaceInName = true, long long tmpBytes = kBoxTmpBytes);
    ~Board(); // kills what it started that still runs, removes the root
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    const std::string &root() const { return root_; }
    // ROOT + boxPath.
    std::string path(const std::string &boxPath) const;
    // The environment a program of the box gets: BOX_ROOT, PATH with the
    // stubs first, plus `extra`.
    std::vector<std::string> environment(const std::map<std::string, std::string> &extra = {}) const;

    // Starts program (a name in build/bin, or a path) with args; stdout and
    // stderr go to files under ROOT/sim/log/ named after `tag`.
    Process start(const std::string &program, const std::vector<std::string> &args,
                  const std::string &tag, const std::map<std::string, std::string> &extra = {});
    // Waits for it; returns the exit status, or 128+signal. timeoutMs < 0
    // waits forever; on time-out the process is killed and -1 returned.
    int wait(Process &p, int timeoutMs = -1);
    // Runs to the end and returns the status; out/err receive the streams.
    // True once p has ended (reaped; p.pid becomes -1); never waits or
    // kills. *status gets what wait() would return.
    bool finished(Process &p, int *status = nullptr);
    int run(const std::string &program, const std::vector<std::string> &args, std::string *out = nullptr,
            std::string *err = nullptr, int timeoutMs = 60000,
            const std::map<std::string, std::string> &extra = {});
    void stop(Process &p, int signal = 15);

    // True when /tmp is a tmpfs of the size asked for.
    bool tmpIsSized() const { return tmpSized_; }
    // Empties /tmp, as the controller's reboot does (the tmpfs stays).
    bool resetTmp();

    // Sets BOX_ROOT in this process too, for tests that call the platform
    // directly.
    void useInThisProcess() const;

    // Whether the flash is the file system that loses unsynced writes; why
    // not when it is not ("" when it is).
    bool flashLosesUnsynced() const { return flashPid_ > 0; }
    const std::string &flashWhy() const { return flashWhy_; }
    // The flash at a power cut, once the box's programs are dead: every file
    // written since its last sync put back to its synced content (empty
    // when never synced). *line gets the flash's line for it (what it put
    // back, the syncs since the mount), or says why nothing was lost.
    // False when the flash keeps every write or did not answer.
    bool cutFlash(std::string *line);
    // The flash's counts (syncs, writes, writes lost, per file: JSON, see
    // sim/flash/README.md), fresh; "" when the flash keeps every write.
    std::string flashCounts();

    bool keep = false; // leave the root on disk after the test

private:
    std::string root_;
    std::vector<pid_t> started_;
    bool tmpSized_ = false;
    pid_t flashPid_ = -1;
    std::string flashWhy_;
    void mountFlash();
    void unmountFlash();
};

std::string readFile(const std::string &path);
// The first of `ps` that has ended, reaped and taken out of the list (it
// leaves no zombie behind), as "TAG (exit status N)" or "TAG (signal N)",
// TAG being the name of its output files; "" while all of them run.
std::string firstEnded(Board &board, std::vector<Process> &ps);
// The module bank's summary (ROOT/sim/log/modulebank-summary.json): a
// running bank is asked for a fresh one (SIGUSR1) and waited for, up to
// timeoutMs; a bank that has stopped left its last one. The text, or "" when
// there is none.
std::string bankSummary(const std::string &root, int timeoutMs = 5000);
// The state file of simulated module `module` (1 to 4) under a board root
// (sim/moduledevice).
std::string moduleDeviceFile(const std::string &root, int module);
// How many times needle occurs in text.
size_t countOf(const std::string &text, const std::string &needle);
// A connected stream socket to the Unix socket at path (close-on-exec,
// blocking), or -1.
int connectUnixSocket(const std::string &path);
// Kills every process whose program (argv0, or argv1 for a script) lies
// under root: the stubs that the box's programs started.
void killBoardProcesses(const std::string &root);
// Whether the process pid belongs to the board rooted at root: it carries
// the board's BOX_ROOT in its environment, or runs a program under root
// (the console clients, started with an environment of their own).
bool ofBoard(pid_t pid, const std::string &root);
// Sends signal to pid only if it belongs to the board rooted at root (a
// pid read from a board's records may have ended and been given to another
// process of this machine since). False when it does not, or the kill failed.
bool signalBoardProcess(pid_t pid, int signal, const std::string &root);
// The environment that loads the machine faults of sim_faults.so
// (sim/faults) into a program: LD_PRELOAD, the sanitizers told to accept it,
// plus `vars` (SIM_CLOCK_STEP_FILE, SIM_FAIL_OPEN_SUFFIX, ...).
std::map<std::string, std::string> withFaults(const std::map<std::string, std::string> &vars);
// The environment that puts the program's serial port on a paced wire
// (sim_wire.so, sim/wire): bytes leave at the line's rate and tcdrain()
// waits for them. Adds to `vars` (which may already load the faults).
std::map<std::string, std::string> withPacedWire(const std::map<std::string, std::string> &vars = {});
// withPacedWire() for a program file built for this machine; nothing for one
// built for another (the cross-built programs under qemu-arm).
std::map<std::string, std::string> pacedWireFor(const std::string &program);

// Mount points at or under dir (from /proc/self/mountinfo), and a lazy
// unmount of each (umount2, or fusermount3 -u -z when not root).
std::vector<std::string> mountsUnder(const std::string &dir);
void unmountUnder(const std::string &dir);
// A whole write: a temporary file beside path, synced, renamed into place
// (the board's files on the flash survive a power cut).
bool writeFile(const std::string &path, const std::string &text, int mode = 0644);
// Polls until pred() holds or timeoutMs passes.
template <typename Pred> bool waitFor(Pred pred, int timeoutMs, int stepMs = 10);
void sleepMs(int ms);
// Time of day in seconds (for records compared across processes), and a
// monotonic clock in seconds (for measuring waits).
double timeOfDay();
double monotonicSeconds();
// A fresh directory PARENT/NAME.XXXXXX, PARENT defaulting to TMPDIR (or
// /tmp); aborts when none can be made.
std::string makeTempDir(const std::string &name, const std::string &parent = "");

template <typename Pred> bool waitFor(Pred pred, int timeoutMs, int stepMs)
{
    for (int waited = 0;; waited += stepMs) {
        if (pred())
            return true;
        if (waited >= timeoutMs)
            return false;
        sleepMs(stepMs);
    }
}

} // namespace sim

#endif
