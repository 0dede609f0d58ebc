// The engineer's box: runs the commands of the command language
// (command.h) against a board (BoxBoard: the simulated board or the virtual
// box) and keeps the world around the box turning between them.
//
// The world's turn (tick(), about every 20 ms, also while a command waits
// and while the prompt waits for a line): the board's reports, the events on
// the bus, the box's outside publisher ("systemStatusConfigChanged" on every
// change of the update progress flag), the LED's edges, the notable lines of
// the programs' output, the button's release, and the controller's own
// reboot: once the box asks for it every program stops, /tmp and the GPIO
// lines start afresh and the start-up runs again (a state machine, so the
// prompt stays live during a start-up). Every such happening is one line to
// the session's output, "[  12.3s] text", as it happens.
//
// Commands act at once and return (button hold, update, module faults,
// publish); waits and expectations are the only commands that take time or
// fail. A failed wait or expectation reports what it saw.
#ifndef SIM_SESSION_H
#define SIM_SESSION_H

#include <signal.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "boxboard.h"
#include "boxview.h"
#include "checks.h"
#include "command.h"

namespace sim {

// The product the box is: its factory record ProductID and the product of
// the packages built for it.
constexpr const char *PRODUCT_ID = "KVD-4X";

// The file `platform tmp full` fills the box's /tmp with (not the box's own).
constexpr const char *TMP_FILLER = "/tmp/simbox-tmp-filler";

// Set by the signal handlers of the program (Ctrl-C, SIGTERM): every wait
// ends, the session stops.
extern volatile sig_atomic_t stopRequested;

struct BusEvent {
    double at;
    std::string topic;
    std::string payload;
};

// A module's state as the simulators play it.
struct ModuleState {
    std::string web = "answer";                        // the web server's mode
    nlohmann::json bank = nlohmann::json::object();    // the module bank's settings for it
};

enum class Outcome { Done, Failed, Error, Quit };

class Session {
public:
    // out: one line of what happens (without the time stamp; the session
    // adds it).
    Session(BoxBoard &board, std::function<void(const std::string &)> out);

    Outcome execute(const Command &cmd);
    // One turn of the world.
    void tick();
    // Stops every program and simulator (also on the way out).
    void stop();

    bool started() const { return started_; }
    // A simulator of the board ended on its own: the box cannot go on (every
    // wait ends, every command that needs the box is refused).
    bool halted() const { return !simulatorEnded_.empty(); }
    bool up() const { return phase_ == Phase::Up; }
    double elapsed() const;
    // Limits of waits are stretched by the board's pace, measured at every
    // boot (one start of curl): x (1 + 3 x its seconds); about x1 on the
    // simulated board, x4 to x8 on the virtual box.
    double limitScale() const { return 1 + 3 * pace_; }
    // Commands that need the box start it first (scripts).
    bool needsBox(const Command &cmd) const;

    const std::vector<BusEvent> &events() const { return events_; }
    const std::string &imageDigest() const { return imageDigest_; }
    // The version the last package's module image carries ("" none).
    const std::string &packageVersion() const { return packageVersion_; }
    const std::map<int, ModuleState> &modules() const { return modules_; }
    int passes() const { return passes_; }
    // When each start-up pass began (time of day).
    const std::vector<double> &passStarts() const { return passStarts_; }
    // The start-up passes a power cut ended (in order).
    const std::vector<int> &cutPasses() const { return cutPasses_; }
    // Each package sent: the start-up pass it was sent in and its module
    // image's sha256 ("" none), in order.
    const std::vector<std::pair<int, std::string>> &packagesSent() const { return packagesSent_; }
    std::string bootProtoBefore() const { return bootProtoBefore_; }
    BoxBoard &board() { return board_; }
    void say(const std::string &text);

    // What the scenarios' checks read: the host time the update progress
    // flag went on and that moduleFwUpdate said "now reboot" (0: not yet),
    // the start-up the last update was sent in, the configuration when the
    // button was pressed, the simulators' module settings.
    double flagOnAt() const { return flagOnAt_; }
    // Each reading of the progress flag that changed it, since the box came
    // up (time of day, 0 or 1).
    const std::vector<std::pair<double, int>> &flagChanges() const { return flagChanges_; }
    // The modules set to flood the line or to send breaks on it at some
    // time of the session (what the controller heard of a start-up then
    // is not all in the bank's log).
    const std::set<int> &floodedModules() const { return flooded_; }
    double nowRebootAt() const { return nowRebootAt_; }
    int updatePass() const { return updatePass_; }
    // How much of the module web servers' log there was when the last
    // update was sent (its requests follow).
    size_t webLogAtUpdate() const { return webLogAtUpdate_; }
    const nlohmann::json &configAtPress() const { return configAtPress_; }
    // The button's holds so far: the time of day of each press and how
    // long it was held (a press not yet released: -1).
    const std::vector<std::pair<double, double>> &holds() const { return holds_; }
    // The daemons killed so far (`daemon NAME kill`): the name and the
    // time of day of each kill.
    const std::vector<std::pair<std::string, double>> &kills() const { return kills_; }
    // The platform's faults played so far: the time of day of each
    // `platform tmp full`, `platform tmp free`, holder stopped
    // ("stop-holder POINT") or let go ("release-holder") that took.
    const std::vector<std::pair<double, std::string>> &platformFaults() const { return platformFaults_; }
    // Each change of a module web server's mode the session made: time of
    // day, module.
    const std::vector<std::pair<double, int>> &webChanges() const { return webChanges_; }

    // Named checks (`check NAME`, `wait check NAME`) and steps (`step NAME`)
    // of the scenarios; registered by the scenario machinery.
    typedef std::function<Check(Session &)> CheckFn;
    typedef std::function<bool(Session &)> StepFn;
    void addCheck(const std::string &name, const std::string &description, CheckFn check);
    void addStep(const std::string &name, const std::string &description, StepFn step);
    // The checks run so far: (description, result).
    const std::vector<std::pair<std::string, Check>> &checkResults() const { return checkResults_; }
    std::string checkList() const;
    std::string stepList() const;
    // The named checks and steps: (name, description), in the order added.
    std::vector<std::pair<std::string, std::string>> checkTexts() const;
    std::vector<std::pair<std::string, std::string>> stepTexts() const;
    // Why a line names a check or step this session does not have ("" when
    // it names none or a known one): scripts are checked before they run.
    std::string unknownName(const Command &c) const;

private:
    enum class Phase { Off, WaitReady, LinkRunning, Up, Failed };

    // Command groups.
    Outcome start();
    Outcome button(const Command &c);
    Outcome update(const Command &c);
    Outcome module(const Command &c);
    Outcome restartBank();
    Outcome selector(const std::string &mode);
    Outcome powerCut();
    Outcome platform(const Command &c);
    Outcome tmpFiller(bool full);
    Outcome show(const Command &c);
    Outcome controller(const Command &c);
    Outcome wait(const Command &c);
    Outcome expect(const Command &c);
    Outcome check(const Command &c);
    Outcome step(const Command &c);

    // Waits until pred() holds, turning the world; on the limit (or a stop)
    // reports what it waited for and what `seen` tells.
    bool waitUntil(const std::function<bool()> &pred, double limit, const std::string &what,
                   const std::function<std::string()> &seen);
    Outcome fail(const std::string &what, const std::string &seen);

    void boot();
    void advancePhase();
    void controllerRebooted();
    void watchRecords();
    bool startSimulators();
    std::vector<std::string> bankArgs();
    std::vector<std::string> webArgs();
    // Starts (or restarts with the modules' settings) the module bank or
    // the module web servers and waits until it is ready.
    bool startModuleSimulator(bool bank, bool restart);
    // A module web server's mode through the servers' control FIFO: 0 when
    // taken, -1 when the servers have no such FIFO, 1 when it failed.
    int setWebMode(int n, const std::string &mode);
    bool sendPackage(const std::string &hostPath);
    bool buildPackage(const std::vector<std::string> &parts, std::string *hostPath);
    // The module image's digest and version, as the walk of this package
    // makes the image.
    void notePackage(const std::string &package);
    // A program of the box (or a tool) run on the controller: its output.
    int runOnController(const std::vector<std::string> &argv, std::string *out);
    std::string programOutput(const std::string &name);
    // What a start-up came after: "", " (after the reboot)", " (after the
    // power cut)".
    std::string startUpCause(int pass) const;
    // A program's output of the whole run after the last `wait output` on
    // it matched (all of it when none did), across the start-ups.
    std::string outputSinceMatch(const std::string &program);
    // The box's files that a path names (a pattern with * ? [ matched
    // against the box's listing of the folder above it, never this
    // machine's files); false when the box cannot list them or the pattern
    // stands in the path's first folder.
    bool filesOnBox(const std::string &pattern, std::vector<std::string> *found);
    std::string logPath(const std::string &name) const { return board_.path("/sim/log/" + name); }

    BoxBoard &board_;
    std::function<void(const std::string &)> out_;
    double start_;
    double pace_ = 0;
    double flagOnAt_ = 0, nowRebootAt_ = 0;
    std::vector<std::pair<double, int>> flagChanges_;
    std::set<int> flooded_;
    int updatePass_ = 0;
    size_t webLogAtUpdate_ = 0;
    nlohmann::json configAtPress_;
    std::vector<std::pair<double, double>> holds_;
    std::vector<std::pair<std::string, double>> kills_;
    std::vector<std::pair<double, std::string>> platformFaults_;
    std::vector<std::pair<double, int>> webChanges_;
    bool started_ = false;
    bool stopped_ = false;
    std::string simulatorEnded_;
    Phase phase_ = Phase::Off;
    double phaseDeadline_ = 0;
    int passes_ = 0;
    std::vector<double> passStarts_;
    std::vector<int> cutPasses_;
    std::vector<std::pair<int, std::string>> packagesSent_;
    int reboots_ = 0, rebootsWaited_ = 0;
    int lastFlag_ = -1;
    size_t rebootLogSize_ = 0;
    size_t ledRead_ = 0;
    LedNarrator led_;
    std::map<std::string, size_t> outputShown_; // output already looked at, per log file
    std::map<std::string, size_t> outputWaited_; // where the next wait on a program's output looks
    std::map<std::string, std::pair<int, size_t>> lastOutputMatch_; // per program: the pass and end of the last match
    std::vector<BusEvent> events_;
    size_t eventsWaited_ = 0;
    bool buttonActive_ = false;
    std::map<int, ModuleState> modules_;
    nlohmann::json bankWide_ = nlohmann::json::object(); // the module bank's settings for every module
    bool distinctSettings_ = false; // each module answers its status queries with settings of its own
    std::map<std::string, std::string> factorySet_; // set before the start
    std::string imageDigest_, packageVersion_;
    std::string bootProtoBefore_ = "DHCP";
    int packages_ = 0;
    struct NamedCheck {
        std::string name, description;
        CheckFn run;
    };
    struct NamedStep {
        std::string name, description;
        StepFn run;
    };
    std::vector<NamedCheck> checks_;
    std::vector<NamedStep> steps_;
    std::vector<std::pair<std::string, Check>> checkResults_;
};

} // namespace sim

#endif
