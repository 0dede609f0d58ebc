/*
 * Runs the simulated box over time and carries out the commands given to it. execute sends each
 * verb to its method, and start prepares the flash, brings up the simulators and boots. Everything
 * that happens in the box is noticed in tick, which waitUntil calls again and again, so nothing
 * advances while no one is waiting. tick reads the bus, the progress flag and the logs, and moves
 * the phase from WaitReady through LinkRunning to Up, or to Failed. A new entry in the reboot log
 * leads back to boot, which opens the next pass; logs, offsets and checks are told apart by that
 * pass number.
 */
#include "session.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "board.h"
#include "platform.h"
#include "virtualboard.h"

using nlohmann::json;

namespace sim {

// Of the type a signal handler may write to. It is polled by waitUntil and between script
// commands, so a request takes effect at the next turn and not at once.
volatile sig_atomic_t stopRequested = 0;

namespace {

const std::vector<std::string> TOPICS = {"CURLUpdatePath", "systemStatusConfigChanged", "UpgradeSlaveVersionQuery"};

} // namespace

Session::Session(BoxBoard &board, std::function<void(const std::string &)> out)
    : board_(board), out_(std::move(out)), start_(timeOfDay())
{
    // The four modules exist from the beginning, so their state can be read and changed before the
    // box starts; bankArgs and webArgs pass it to the simulators.
    for (int n = 1; n <= 4; ++n)
        modules_[n] = ModuleState();
}

double Session::elapsed() const
{
    return timeOfDay() - start_;
}

void Session::say(const std::string &text)
{
    // One stamp serves every line of the text, so a report of several lines carries the same time.
    // At 12.3 s the prefix is "[  12.3s] ". An empty text prints nothing.
    char stamp[32];
    snprintf(stamp, sizeof(stamp), "[%6.1fs] ", elapsed());
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        out_(stamp + line);
}

bool Session::needsBox(const Command &cmd) const
{
    // These work without a running box. runScript also uses the answer to decide when to start the
    // box, so a verb added here no longer triggers that start.
    if (cmd.verb == "help" || cmd.verb == "quit" || cmd.verb == "module" || cmd.verb == "bank" || cmd.verb == "check" ||
        cmd.verb == "start")
        return false;
    // With two arguments the command is let through without a box; start() merges the values in
    // factorySet_ over its own defaults.
    if (cmd.verb == "factory" && cmd.args.size() == 2)
        return false;
    // "wait 5" needs no box, while "wait up", "wait reboot" and "wait released" do, as does a wait
    // with any other number of arguments.
    if (cmd.verb == "wait" && cmd.args.size() == 1 && cmd.args[0] != "up" && cmd.args[0] != "reboot" &&
        cmd.args[0] != "released")
        return false; // wait SECONDS
    return true;
}

Outcome Session::execute(const Command &c)
{
    // Help, quit, start, module, bank and check are handled before the tests for a halted or
    // unstarted box, so checks can still be run after a simulator has ended.
    if (c.verb == "help") {
        const CommandEntry *entry = c.args.empty() ? nullptr : findCommand(c.args[0]);
        if (!c.args.empty() && entry == nullptr) {
            out_("no command \"" + c.args[0] + "\"");
            return Outcome::Error;
        }
        std::string text = entry ? helpText(*entry) : helpText();
        // The names registered in the session are put between the general help text and the
        // details, so the list follows what was registered.
        if (entry != nullptr && c.args[0] == "check")
            text += checkList();
        if (entry != nullptr && c.args[0] == "step")
            text += stepList();
        if (entry != nullptr)
            text += helpDetails(*entry);
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line))
            out_(line);
        return Outcome::Done;
    }
    if (c.verb == "quit")
        return Outcome::Quit;
    if (c.verb == "start")
        return start();
    if (c.verb == "module" || c.verb == "bank")
        return module(c);
    if (c.verb == "check")
        return check(c);

    // Tested before the started state, so a box whose simulator ended gets this reason.
    if (needsBox(c) && halted()) {
        say("the board's simulator " + simulatorEnded_ + " ended: the box cannot go on");
        return Outcome::Error;
    }
    if (needsBox(c) && !started_) {
        if (c.verb == "factory" || c.verb == "status" || c.verb == "config") {
            // Reading before the start: the records staged for the flash.
        } else {
            say("the box is not started yet (start)");
            return Outcome::Error;
        }
    }
    if (c.verb == "button")
        return button(c);
    if (c.verb == "update")
        return update(c);
    if (c.verb == "publish" || c.verb == "status" || c.verb == "config" || c.verb == "factory" ||
        c.verb == "platform" || c.verb == "daemon")
        return platform(c);
    if (c.verb == "show")
        return show(c);
    if (c.verb == "reboot" || c.verb == "run" || c.verb == "shell")
        return controller(c);
    if (c.verb == "power")
        return powerCut();
    if (c.verb == "wait")
        return wait(c);
    if (c.verb == "expect")
        return expect(c);
    if (c.verb == "step")
        return step(c);
    say("no command \"" + c.verb + "\"");
    return Outcome::Error;
}

// ---------------------------------------------------------------------------
// The world's turn

void Session::tick()
{
    // A turn does nothing before start() or after stop(), so waits outside that span only let time
    // pass.
    if (!started_ || stopped_)
        return;
    board_.poll();
    // Not asked again once the session is halted, so the ending is announced a single time.
    std::string ended = halted() ? "" : board_.endedSimulator();
    if (!ended.empty()) {
        simulatorEnded_ = ended;
        say("the board's simulator " + ended + " ended: the box cannot go on without it, stopping (its output is "
            "under ROOT/sim/log/)");
    }
    // Each event is both kept for the summary, stamped with seconds since the start, and told at
    // once.
    for (BoardEvent &e : board_.takeEvents()) {
        events_.push_back(BusEvent{elapsed(), e.topic, e.payload});
        say("bus: \"" + e.topic + "\" " + json(e.payload).dump());
    }
    // The flag is read only while the box is up; -1 stands for no reading and leaves lastFlag_ as
    // it was.
    int flag = phase_ == Phase::Up ? board_.progressFlag() : -1;
    if (flag >= 0 && flag != lastFlag_) {
        flagChanges_.push_back({timeOfDay(), flag});
        if (flag == 1)
            flagOnAt_ = timeOfDay();
        // The first reading of a pass, when lastFlag_ is -1, is announced only if the flag is on.
        // So -1 to 0 is silent, while -1 to 1, 0 to 1 and 1 to 0 are each published. An update
        // flag still on after a restart is thus told again.
        if (lastFlag_ != -1 || flag == 1) {
            say(std::string("outside publisher: progress flag now ") + (flag ? "on" : "off") +
                ", publishing \"systemStatusConfigChanged\"");
            board_.publish("systemStatusConfigChanged", "system.update.progressEvent");
        }
        lastFlag_ = flag;
    }
    watchRecords();
    if (buttonActive_ && board_.buttonDone()) {
        buttonActive_ = false;
        say("button released");
    }
    // Growth of the log means a reboot. Entries that arrive between two turns are taken as one
    // reboot, since only the size is compared.
    std::string reboots = readFile(logPath("reboot.log"));
    if (reboots.size() > rebootLogSize_) {
        rebootLogSize_ = reboots.size();
        controllerRebooted();
    }
    // Comes last, so that after a reboot it works from the phase that boot() has just set.
    advancePhase();
}

void Session::watchRecords()
{
    std::string led = readFile(logPath("led.log"));
    if (led.size() > ledRead_) {
        // Only complete lines are parsed; a line still being written waits for its newline. With
        // ledRead_ at 100 and the last newline at 119, the 20 bytes from 100 to 119 are taken and
        // ledRead_ becomes 120.
        size_t end = led.rfind('\n');
        if (end != std::string::npos && end + 1 > ledRead_) {
            for (const auto &e : relativeEdges(parseLedLog(led.substr(ledRead_, end + 1 - ledRead_)), start_))
                for (const std::string &line : led_.edge(e.first, e.second))
                    say(line);
            ledRead_ = end + 1;
        }
    }
    // Asked at every turn, with or without new edges, because it depends on the time that has
    // passed.
    std::string settled = led_.settle(elapsed());
    if (!settled.empty())
        say(settled);
    // Before the first boot there is no program output to read.
    if (passes_ == 0)
        return;
    for (const char *name : {"moduleFwUpdate", "resetButton"}) {
        std::string text = board_.programOutput(name, passes_);
        // A separate offset for each program and pass, such as "moduleFwUpdate-2". A new key
        // starts at 0, so a new pass is read from its beginning. It is a reference, so the
        // assignment below is stored in the map.
        size_t &shown = outputShown_[name + std::string("-") + std::to_string(passes_)];
        size_t end = text.rfind('\n');
        if (end != std::string::npos && end + 1 > shown) {
            for (const std::string &line : notableLines(text.substr(shown, end + 1 - shown))) {
                say(std::string(name) + "| " + line);
                // The time at which the line was noticed, which can be later than when it was
                // printed. The blinks check uses it as the end of the update.
                if (line.find("now reboot") != std::string::npos)
                    nowRebootAt_ = timeOfDay();
            }
            shown = end + 1;
        }
    }
}

void Session::boot()
{
    // Must be read before passes_ goes up: cutPasses_ holds the number of the pass that was cut.
    // If pass 1 was cut, both are 1 here and the new pass 2 is announced as following a power cut.
    bool afterCut = !cutPasses_.empty() && cutPasses_.back() == passes_;
    ++passes_;
    passStarts_.push_back(timeOfDay());
    say(std::string(passes_ == 1 ? "start-up" : afterCut ? "start-up after the power cut" : "start-up after the reboot") +
        ": ledIndicator, resetButton DEFAULT 0, moduleFwUpdate, then moduleLink");
    // Forgets the old pass's flag, so the first reading in the new one is treated as new.
    lastFlag_ = -1;
    if (!board_.startDaemons(passes_)) {
        say("the box's programs did not start");
        phase_ = Phase::Failed;
        return;
    }
    pace_ = board_.processStartSeconds();
    if (board_.bootSeconds() > 0) {
        char text[128];
        snprintf(text, sizeof(text), "boot %d: the box answered after %.1f s; one start of curl takes %.2f s there",
                 passes_, board_.bootSeconds(), pace_);
        say(text);
    }
    // From here tick carries the start-up further through advancePhase; boot itself does not wait.
    phase_ = Phase::WaitReady;
    phaseDeadline_ = elapsed() + 60 * limitScale();
}

void Session::advancePhase()
{
    // At most one phase is passed per turn. In both phases the goal is tested before the deadline,
    // so a late success still counts.
    if (phase_ == Phase::WaitReady) {
        // Only the boolean true counts as ready; a text "true" would not.
        if (valueAt(board_.statusTree(), "system.slaveMcu.isReady") == json(true)) {
            // Subscribed before moduleLink is started, so that the session already listens while
            // it runs. Each pass comes through here anew.
            board_.subscribe(TOPICS);
            say("moduleLink: MAC check, version read, provisioning and status read over /dev/ttyS10, "
                "paced by 200 ms quiet ticks");
            if (!board_.startModuleLink(passes_)) {
                say("moduleLink did not start");
                phase_ = Phase::Failed;
                return;
            }
            phase_ = Phase::LinkRunning;
            phaseDeadline_ = elapsed() + 90 * limitScale();
        } else if (elapsed() > phaseDeadline_) {
            say("gave up waiting for moduleFwUpdate to declare itself ready");
            phase_ = Phase::Failed;
        }
    } else if (phase_ == Phase::LinkRunning) {
        if (board_.moduleLinkEnded()) {
            say("moduleLink ended; it started consoleKeeper");
            // The box's status service announces the tree it now holds; the
            // LED daemon takes its first look at the progress flag.
            say("outside publisher: start-up status in place, publishing \"systemStatusConfigChanged\"");
            board_.publish("systemStatusConfigChanged", "system");
            // tick begins to read the progress flag once this is set, so the first reading falls
            // in the next turn, after the announcement above.
            phase_ = Phase::Up;
            say("the box is up");
        } else if (elapsed() > phaseDeadline_) {
            say("gave up waiting for moduleLink to end");
            phase_ = Phase::Failed;
        }
    }
}

void Session::controllerRebooted()
{
    ++reboots_;
    say("controller reboot: every program stops; /tmp and the GPIO lines start afresh");
    // Ends the watch for the button's release, so that tick does not report one after the restart.
    buttonActive_ = false;
    if (!board_.restartController()) {
        say("the controller did not restart");
        phase_ = Phase::Failed;
        return;
    }
    boot();
}

void Session::stop()
{
    if (!started_ || stopped_)
        return;
    // Set first, so a second call does nothing and tick is quiet from here on. The box's programs
    // are stopped before the simulators they talk to.
    stopped_ = true;
    say("stopping every program and simulator");
    board_.stopBox();
    board_.stopSimulators();
}

bool Session::waitUntil(const std::function<bool()> &pred, double limit, const std::string &what,
                        const std::function<std::string()> &seen)
{
    // Each round takes a turn, tests the condition and then looks at the deadline, so the
    // condition sees fresh state and is tested at least once even with a limit of 0. Being
    // interrupted or halted also returns false, but without the "gave up" message.
    double deadline = elapsed() + limit;
    double nextNote = elapsed() + 15;
    while (!stopRequested && !halted()) {
        tick();
        if (pred())
            return true;
        if (elapsed() > deadline) {
            char text[64];
            snprintf(text, sizeof(text), " after %.0f s", limit);
            say("gave up waiting for " + what + text);
            if (seen)
                say("seen: " + seen());
            return false;
        }
        // A sign of life about every 15 s, counted from the last one.
        if (elapsed() > nextNote) {
            say("  ... still waiting for " + what);
            nextNote = elapsed() + 15;
        }
        sleepMs(20);
    }
    return false;
}

// Reports an expectation that was not met. It returns Failed and not Error; for a check, runScript
// goes on after the first but not after the second.
Outcome Session::fail(const std::string &what, const std::string &seen)
{
    say("FAILED: " + what);
    say("seen: " + seen);
    return Outcome::Failed;
}

// ---------------------------------------------------------------------------
// start

Outcome Session::start()
{
    if (started_) {
        say("the box is already started");
        return Outcome::Error;
    }
    // Set before the work begins, because tick, and with it the wait for the simulators, does
    // nothing while it is false. It also lets stop() clean up after a start that failed halfway.
    started_ = true;
    say(board_.describe());
    // Factory records (those set before the start win) and the stored
    // configuration.
    std::map<std::string, std::string> factory = {{"ProductID", PRODUCT_ID}, {"AppImgVer", "2.3.7"}, {"BootVer", "1.0.4"}};
    for (const auto &kv : factorySet_)
        factory[kv.first] = kv.second;
    // Configuration and factory records are written first and installFlash comes last, so the
    // flash is installed with them in place. After the first failure the && chain skips the
    // remaining writes.
    bool ok = user_config_update("{\"network\":{\"eth0\":{\"bootProto\":\"DHCP\"}}}") == 0;
    for (const auto &kv : factory)
        ok = ok && factory_write_data(kv.first.c_str(), kv.second.c_str()) == 0;
    ok = ok && board_.installFlash();
    if (!ok) {
        say("cannot prepare the board root");
        return Outcome::Error;
    }
    // The serial port and the web servers must be there before boot() starts the programs that use
    // them.
    if (!startSimulators())
        return Outcome::Error;
    boot();
    // Ends as "wait up" does, so a start that is Done means the box is up.
    Command up;
    up.verb = "wait";
    up.args = {"up"};
    return wait(up);
}

std::vector<std::string> Session::bankArgs()
{
    // Settings for the whole bank form the base, and each module's own are put under "modules" by
    // number. Modules without settings add nothing.
    json scenario = bankWide_;
    for (const auto &m : modules_)
        if (!m.second.bank.empty())
            scenario["modules"][std::to_string(m.first)] = m.second.bank;
    if (distinctSettings_)
        for (int n = 1; n <= 4; ++n) {
            // Settings of module n's own (so that one module's settings
            // stored as another's show): on and off alternate, the numbers
            // carry the module's number.
            const std::string on = n % 2 ? "on" : "off", d = std::to_string(n);
            // For module 3 this gives HDCPSet1 on, PrefTimg 7, AudioOut1 off, VOUTMute1 off, VOUT1
            // 29, BASS1 3 and TREBLE1 -3. HDCPSet1 and AudioOut1 together already differ for each
            // of the four modules: on/on, off/on, on/off, off/off.
            json replies = {{"HDCPSet1 sta", "HDCPSet1 " + on},
                            {"PrefTimg sta", "PrefTimg " + std::to_string(n + 4)},
                            {"AudioOut1 sta", std::string("AudioOut1 ") + (n <= 2 ? "on" : "off")},
                            {"VOUTMute1 sta", std::string("VOUTMute1 ") + (n == 2 || n == 3 ? "off" : "on")},
                            {"VOUT1 sta", "VOUT1 " + std::to_string(20 + 3 * n)},
                            {"BASS1 sta", "BASS1 " + std::to_string(n)},
                            {"TREBLE1 sta", "TREBLE1 -" + d},
                            {"Dspwake", n == 3 ? "DSP Dead...reset" : "DSP Wake"}};
            json &mod = scenario["modules"][d];
            // Fills in only the replies the module does not have yet, so those set for it by a
            // command win.
            for (auto it = replies.begin(); it != replies.end(); ++it)
                if (!mod.contains("replies") || !mod["replies"].contains(it.key()))
                    mod["replies"][it.key()] = it.value();
        }
    std::vector<std::string> args = {"--root", board_.root()};
    // With nothing set, no scenario file is written and the bank is started with its root alone.
    if (!scenario.empty()) {
        writeFile(board_.path("/sim/bank-scenario.json"), scenario.dump());
        args.insert(args.end(), {"--scenario", board_.path("/sim/bank-scenario.json")});
    }
    return args;
}

// The root comes first, then one NUMBER=MODE argument for each module, such as "2=down".
std::vector<std::string> Session::webArgs()
{
    std::vector<std::string> args = {board_.root()};
    for (const auto &m : modules_)
        args.push_back(std::to_string(m.first) + "=" + m.second.web);
    return args;
}

bool Session::startModuleSimulator(bool bank, bool restart)
{
    std::string program = simDir() + (bank ? "/kvdbank" : "/moduleWebServers");
    std::string tag = bank ? "kvdbank" : "moduleWebServers";
    // Ready once the bank's serial port or the servers' ports file is there.
    std::string ready = board_.path(bank ? "/dev/ttyS10" : "/sim/webmodules/ports");
    std::vector<std::string> args = bank ? bankArgs() : webArgs();
    // The old file is removed before a restart; otherwise the wait below would find it and take
    // the new simulator for ready at once.
    if (restart) {
        unlink(ready.c_str());
        if (!board_.restartSimulator(program, args, tag))
            return false;
    } else if (!board_.startSimulator(program, args, tag)) {
        return false;
    }
    struct stat st;
    // lstat accepts a symbolic link by itself, whatever it points to. The wait calls tick, so the
    // simulator's log and an early end are noticed meanwhile.
    return waitUntil([&] { return lstat(ready.c_str(), &st) == 0; }, 10 * limitScale(),
                     bank ? "the module bank's serial port" : "the module web servers", nullptr);
}

bool Session::startSimulators()
{
    say("simulated board: GPIO tree, module bank on the serial port, module web servers, LED recorder");
    // One after the other, each only if those before it succeeded.
    bool ok = startModuleSimulator(true, false);
    if (ok && !startModuleSimulator(false, false)) {
        // Web servers without a mode given to them (an older build) end at
        // once with their usage.
        std::string modes;
        for (const auto &m : modules_)
            modes += " " + std::to_string(m.first) + "=" + m.second.web;
        say("the module web servers did not start with the modes" + modes + ": " +
            seenText(readFile(logPath("moduleWebServers.err")), 3));
        return false;
    }
    ok = ok && board_.startBoardLines();
    if (ok && !board_.linesDescription().empty())
        say(board_.linesDescription());
    return ok;
}

// ---------------------------------------------------------------------------
// The button

Outcome Session::button(const Command &c)
{
    // Expects at least one argument, and "hold" a second one with the seconds. Anything other than
    // hold or press is handled as a release.
    const std::string &what = c.args[0];
    if (what == "hold" || what == "press") {
        // Copied before the button goes down, since the mode-switched check and the summary
        // compare it with the later configuration.
        configAtPress_ = board_.configTree();
        json proto = valueAt(configAtPress_, "network.eth0.bootProto");
        bootProtoBefore_ = proto.is_null() ? "(unreadable)" : valueText(proto);
        // A plain press is held for 86400 s, a full day, so in practice it ends with the release
        // command.
        double seconds = 86400;
        if (what == "hold")
            parseNumber(c.args[1], &seconds);
        if (!board_.startButton(0, seconds)) {
            say("the button cannot be pressed");
            return Outcome::Error;
        }
        buttonActive_ = true;
        // -1 marks a press whose length is not known yet; the release fills it in.
        holds_.emplace_back(timeOfDay(), what == "hold" ? seconds : -1);
        char text[128];
        if (what == "hold")
            snprintf(text, sizeof(text), "button pressed, to be released in %.1f s (addressing mode now %s)", seconds,
                     bootProtoBefore_.c_str());
        else
            snprintf(text, sizeof(text), "button pressed (addressing mode now %s)", bootProtoBefore_.c_str());
        say(text);
        return Outcome::Done;
    }
    // Release: a press and release at once on a line that is already low
    // leaves only the release.
    if (!buttonActive_) {
        say("the button is not pressed");
        return Outcome::Error;
    }
    if (!board_.startButton(0, 0)) {
        say("the button cannot be released");
        return Outcome::Error;
    }
    // Only an open press is completed: pressed at 100.0 and released at 112.5, it becomes 12.5.
    // buttonActive_ stays set until tick sees that the board is done and reports the release.
    if (!holds_.empty() && holds_.back().second < 0)
        holds_.back().second = timeOfDay() - holds_.back().first;
    return Outcome::Done;
}

} // namespace sim
