// The board the simulated box plays its scenarios on. Two boards implement
// it: the simulated board (the box's programs as processes of this machine
// under a board root, with stub programs and simulated GPIO) and the virtual
// box (the cross-built programs at their real paths on an ARM Linux kernel
// under qemu-system-arm, see sim/vbox/).
//
// Both keep the board's records under ROOT/sim/log on this machine, in the
// same formats: modulebank.log and modulebank-summary.json (the module bank),
// webmodules.log (the module web servers), led.log (the front LED's edges),
// network.log (network script runs), reboot.log (controller reboot
// requests). The scenario steps, the summary and the checks read them there
// and reach the stores and the bus only through this interface.
#ifndef SIM_BOXBOARD_H
#define SIM_BOXBOARD_H

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

struct BoardEvent {
    std::string topic;
    std::string payload;
};

// A process of the box's programs, as the board that runs them shows it.
struct BoxProcess {
    int pid = 0, ppid = 0;
    std::string name;      // the program's file name
    double startedAt = 0;  // this machine's time of day
    long anonKb = 0;       // RssAnon
    int fds = 0, threads = 0;
    int children = 0;      // processes whose parent it is
};

class BoxBoard {
public:
    virtual ~BoxBoard() {}

    // The board's folder on this machine (records under ROOT/sim/log), and
    // ROOT + boxPath for the files staged there.
    virtual const std::string &root() const = 0;
    std::string path(const std::string &boxPath) const { return root() + boxPath; }
    // A one-line description for the first progress line.
    virtual std::string describe() const = 0;
    // What stands for the board's GPIO lines, once they are up ("" when
    // describe() says it already).
    virtual std::string linesDescription() const { return ""; }

    // Puts the box's programs and settings on the flash. Factory records and
    // the stored configuration are written before, through the platform
    // calls of this process (BOX_ROOT is the board root).
    virtual bool installFlash() = 0;
    // The board's lines: GPIO lines at their power-on levels, the LED
    // recorder. Called once the module bank and web servers run.
    virtual bool startBoardLines() = 0;
    // Starts the box's daemons as the start-up does (pass 1, 2, ...), then
    // moduleLink; moduleLinkEnded() tells when its pass is over.
    virtual bool startDaemons(int pass) = 0;
    virtual bool startModuleLink(int pass) = 0;
    virtual bool moduleLinkEnded() = 0;
    // The controller reboot requested by the box: every program stopped,
    // /tmp empty, the GPIO lines at their power-on levels. startDaemons()
    // follows.
    virtual bool restartController() = 0;
    // Stops every program of the box (and the machine, for the virtual box).
    virtual void stopBox() = 0;
    // A power cut: every program of the box (the machine, for the virtual
    // box) ends at once, with no clean shutdown. restartController() and
    // startDaemons() follow, as after a reboot. The flash's file system is
    // then checked (read-only) into ROOT/sim/log/flash-check.txt: "status N"
    // (the checker's exit status), then its output. False where the board
    // cannot.
    virtual bool cutPower() { return false; }
    // What the flash kept at the last power cut, one line ("" where the
    // board does not say).
    virtual std::string flashAtCut() const { return ""; }
    // The flash's counts (sim/flash/README.md), "" where the board has none.
    virtual std::string flashCounts() { return ""; }

    // Called every turn of the world (about every 20 ms): takes in what the
    // board reports.
    virtual void poll() = 0;
    // The stores' trees, as a program of the box reads them; null when they
    // cannot be read.
    virtual nlohmann::json statusTree() = 0;
    virtual nlohmann::json configTree() = 0;
    // The update progress flag (0/1), -1 when unknown; asked every turn.
    virtual int progressFlag() = 0;
    // The bus: subscribe once at each start-up, publish, take the events
    // that arrived since the last call.
    virtual bool subscribe(const std::vector<std::string> &topics) = 0;
    virtual bool publish(const std::string &topic, const std::string &payload) = 0;
    virtual std::vector<BoardEvent> takeEvents() = 0;

    // Stores a file of this machine at boxPath (as the box's upload page
    // stores a package).
    virtual bool storeFile(const std::string &boxPath, const std::string &hostPath) = 0;
    virtual bool fileExists(const std::string &boxPath) = 0;
    // What the program `name` printed in start-up pass `pass` (stdout and
    // stderr).
    virtual std::string programOutput(const std::string &name, int pass) = 0;
    // The console client command lines running now, as the box's process
    // list shows them ("/mnt/mtd/bin/telnet_client ADDRESS NN"), sorted.
    virtual std::vector<std::string> consoleClients() = 0;
    // The processes of the box's programs running now (not the board's own
    // simulators, watchers or tools), each with what it holds; false when
    // they cannot be read.
    virtual bool processes(std::vector<BoxProcess> *out)
    {
        (void)out;
        return false;
    }

    // The reset button: pressed at `pressAt`, released at `releaseAt`
    // (seconds from now); buttonDone() once released.
    virtual bool startButton(double pressAt, double releaseAt) = 0;
    virtual bool buttonDone() = 0;

    // Starts a program of this machine on the board (the module bank, the web
    // servers, fwpkg); output under ROOT/sim/log/TAG.out and .err.
    virtual bool startSimulator(const std::string &program, const std::vector<std::string> &args,
                                const std::string &tag) = 0;
    virtual int runTool(const std::string &program, const std::vector<std::string> &args, std::string *err) = 0;
    virtual void stopSimulators() = 0;
    // A simulator this board started that has ended on its own ("TAG
    // (exit status N)"), once; "" while all of them run.
    virtual std::string endedSimulator() { return ""; }
    // Stops the simulator started with `tag` and starts it again with new
    // arguments; false where the board cannot (the virtual box forwards the
    // modules to the ports its simulators had at boot).
    virtual bool restartSimulator(const std::string &, const std::vector<std::string> &, const std::string &)
    {
        return false;
    }

    // Keep the board's folder after the run.
    virtual void keepRoot() = 0;

    // ---- The board's pace and records for the waits and the checks.
    // Seconds one start of curl took on the box, measured once per boot (the
    // waits are sized from it); 0 when not measured.
    virtual double processStartSeconds() { return 0; }
    // Seconds the last boot took up to the point the box answers (0: the
    // board has no boot of its own).
    virtual double bootSeconds() { return 0; }
    // The controller's console in boot `pass`: the kernel's messages, with
    // "reboot: Restarting system" when the box restarted.
    virtual std::string consoleLog(int pass)
    {
        (void)pass;
        return "";
    }
    // Runs a program of the box (/mnt/mtd/bin/NAME) with args as an engineer
    // on the box's console would; its output (stdout and stderr) in *out;
    // its exit status, or -1. The levels of lines 40, 41 and 231 are
    // recorded in ROOT/sim/log/lines.log ("<unix time> LINE LEVEL") meanwhile.
    virtual int runBoxProgram(const std::string &name, const std::vector<std::string> &args, std::string *out)
    {
        (void)name, (void)args, (void)out;
        return -1;
    }
    // Sets the level the board puts on an input line (a pull-up: 1).
    virtual bool setOutsideLevel(int line, int level)
    {
        (void)line, (void)level;
        return false;
    }
    // The files under boxDir, sorted: "DIGEST  ./PATH" lines (digests) or
    // "./PATH" (names, folders too). False when they cannot be listed.
    virtual bool listFiles(const std::string &boxDir, bool digests, std::vector<std::string> *out)
    {
        (void)boxDir, (void)digests, (void)out;
        return false;
    }
    // What /tmp held in boot `pass` before any program of the box started
    // ("./PATH" lines, as listFiles).
    virtual bool tmpAtBoot(int pass, std::vector<std::string> *out)
    {
        (void)pass, (void)out;
        return false;
    }
    // Breaks a part of the box for the whole run, to see the checks fail:
    // "led" (an LED daemon that never drives the LED), "led-dies" (the LED
    // daemon killed 5.5 s into the update), "config" (the configuration
    // store unreadable from the button hold on), "route" (module 4's
    // address led to module 1's web server), ... False when the board
    // cannot.
    virtual bool breakPart(const std::string &what)
    {
        (void)what;
        return false;
    }
    // Kills the daemon `name` of the box (SIGKILL, as the OOM killer ends
    // it); the box's init brings it back. False (*why set) when it does not
    // run or cannot be killed.
    virtual bool killDaemon(const std::string &name, std::string *why)
    {
        (void)name;
        *why = "this board cannot kill a daemon";
        return false;
    }
    // Writes a small file on the box.
    virtual bool writeBoxFile(const std::string &boxPath, const std::string &text)
    {
        (void)boxPath, (void)text;
        return false;
    }
    // A process of the box stopped in the middle of a platform call, holding
    // what it holds there (sim/stopholder.h: bus-record-half TOPIC, bus-take
    // TOPIC, config-rename, status-rename); stopped before it returns. False
    // (*why set) when it cannot be. releaseHolder() lets it go on and end.
    virtual bool stopHolder(const std::string &point, const std::string &topic, std::string *why)
    {
        (void)point, (void)topic;
        *why = "this board cannot stop a holder";
        return false;
    }
    virtual bool releaseHolder() { return false; }
};

} // namespace sim

#endif
