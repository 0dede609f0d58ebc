#include "nativeboard.h"

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "boxinit.h"
#include "command.h"
#include "hostprocesses.h"
#include "moduledevice.h"
#include "platform.h"
#include "stopholder.h"
#include "storetree.h"

namespace sim {

// The topic comes from the sink, as the callback receives only the payload. The context points
// into sinks_, so those entries must stay in place while the bus is open.
void onNativeEvent(void *context, const char *payload)
{
    auto *sink = static_cast<NativeBoard::Sink *>(context);
    sink->board->events_.push_back(BoardEvent{sink->topic, payload});
}

NativeBoard::NativeBoard()
{
    // Done before anything else because the store and bus calls made below, such as eventbus_open,
    // are given no board root.
    board_.useInThisProcess();
}

NativeBoard::~NativeBoard()
{
    if (bus_ != nullptr)
        eventbus_close(bus_);
}

std::string NativeBoard::describe() const
{
    return "board root: " + board_.root() +
           (board_.flashLosesUnsynced() ? "; flash: FUSE file system, loses what was not synced at a power cut"
                                        : "; flash: plain folder, keeps every write at a power cut (" +
                                              board_.flashWhy() + ")");
}

std::string NativeBoard::linesDescription() const
{
    // Before startBoardLines there is no GPIO tree to describe.
    if (!gpio_)
        return "";
    return gpio_->model() ? "sysfs GPIO: FUSE model with the kernel's rules"
                          : "sysfs GPIO: plain file tree, no kernel rules (" + gpio_->why() + ")";
}

bool NativeBoard::installFlash()
{
    // The box's start-up (sim/init/boxinit.h), and the module web password
    // setting as the install step ships it.
    return installBoxStartup(board_) &&
           writeFile(board_.path("/mnt/mtd/etc/moduleWebPassword"),
                     readFile(sourceDir() + "/moduleFwUpdate/moduleWebPassword"), 0600);
}

std::string NativeBoard::boardInittab() const
{
    // The box's inittab as installed, less the start-up pass, which the
    // board runs itself (moduleLink on its paced wire). Broken on purpose:
    // an LED daemon that never drives the LED, or one that init does not
    // bring back.
    std::istringstream in(installedInittab(board_));
    std::string line, out;
    const std::string led = "/mnt/mtd/etc/init.d/S50boxprograms run ledIndicator";
    while (std::getline(in, line)) {
        if (line.find("S50boxprograms start") != std::string::npos)
            continue;
        size_t at = line.find(":respawn:" + led);
        if (at != std::string::npos && silentLed_)
            line = line.substr(0, at) + ":respawn:sleep 100000";
        else if (at != std::string::npos && dyingLed_)
            line = line.substr(0, at) + ":once:" + led;
        out += line + "\n";
    }
    return out;
}

bool NativeBoard::startBoardLines()
{
    if (crossedRoute_) {
        // The servers' ports as the board's curl reads them, module 4's
        // replaced by module 1's.
        std::string ports = board_.path("/sim/webmodules/ports"), crossed, line, one;
        std::istringstream in(readFile(ports));
        std::vector<std::string> lines;
        while (std::getline(in, line)) {
            lines.push_back(line);
            if (line.compare(0, 2, "1 ") == 0)
                one = line.substr(2, line.find(' ', 2) - 2);
        }
        for (std::string &l : lines) {
            if (l.compare(0, 2, "4 ") == 0 && !one.empty())
                l = "4 " + one + l.substr(l.find(' ', 2));
            crossed += l + "\n";
        }
        if (one.empty() || !writeFile(ports, crossed))
            return false;
    }
    gpio_.reset(new GpioTree(board_.root()));
    simulators_.push_back(board_.start(simDir() + "/sim_led_recorder", {board_.root()}, "sim_led_recorder"));
    return true;
}

bool NativeBoard::daemonsUp()
{
    for (const char *daemon : {"ledIndicator", "resetButton", "moduleFwUpdate"})
        if (readFile(board_.path(std::string("/tmp/") + daemon + ".lock")).empty())
            return false;
    return true;
}

bool NativeBoard::startDaemons(int pass)
{
    // The board's pace: one start of curl, as the update makes eight.
    double begin = monotonicSeconds();
    board_.run("/usr/bin/curl", {"--version"});
    processStart_ = monotonicSeconds() - begin;
    if (!listFiles("/tmp", false, &tmpAtBoot_[pass]))
        tmpAtBoot_.erase(pass);
    // A multiplexer whose select lines are cut: the channel selector
    // returns and nothing switches.
    if (deadMux_ && !writeFile(board_.path("/mnt/mtd/bin/gpio_demo"), "#!/bin/sh\nexit 0\n", 0755))
        return false;
    // The box's init: the daemons of its inittab, brought back whenever they
    // end. The start-up pass follows once they run, as the box's start-up
    // script has it (10 s at most).
    init_ = startBoxInit(board_, boardInittab(), pass);
    if (init_.pid <= 0)
        return false;
    if (!silentLed_)
        waitFor([&] { return daemonsUp(); }, 10000, 20);
    return true;
}

bool NativeBoard::killDaemon(const std::string &name, std::string *why)
{
    std::vector<int> killed;
    for (const BoxProcess &p : boxProcesses(board_.root(), simDir()))
        if (p.name == name && signalBoardProcess(p.pid, SIGKILL, board_.root()))
            killed.push_back(p.pid);
    if (killed.empty())
        *why = name + " is not running";
    // Gone (ended, or a zombie its parent has not reaped yet) before this
    // returns: what follows sees it dead, or its successor.
    auto ended = [](int pid) {
        std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        return paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") == 0;
    };
    for (int pid : killed)
        waitFor([&] { return ended(pid); }, 2000, 5);
    return !killed.empty();
}

bool NativeBoard::startModuleLink(int pass)
{
    // On the paced wire: its bytes leave the port at the line's rate.
    link_ = board_.start("moduleLink", {}, "moduleLink-" + std::to_string(pass),
                         pacedWireFor(binDir() + "/moduleLink"));
    // Ctrl-C on the console while it runs in the start-up's foreground
    // (bank ctrl-c MS): to its whole process group.
    double ms = 0;
    std::string every = readFile(board_.path("/sim/ctrl-c-every-ms"));
    every = every.substr(0, every.find('\n'));
    if (link_.pid > 0 && parseNumber(every, &ms) && ms > 0) {
        char seconds[32];
        snprintf(seconds, sizeof(seconds), "%.3f", ms / 1000);
        programs_.push_back(board_.start("/bin/sh",
                                         {sourceDir() + "/sim/simulatedbox/console-ctrl-c",
                                          std::to_string(link_.pid), seconds},
                                         "ctrl-c-" + std::to_string(pass)));
    }
    return link_.pid > 0;
}

bool NativeBoard::moduleLinkEnded()
{
    return board_.finished(link_);
}

void NativeBoard::stopBox()
{
    // init first, which ends what it runs; then what is left.
    stopBoxInit(board_, init_);
    for (Process &p : programs_) {
        board_.stop(p, SIGKILL);
        board_.wait(p, 2000);
    }
    programs_.clear();
    // What the programs started through the shell: consoleKeeper, the
    // console clients, a network script still running.
    killBoardProcesses(board_.root());
}

bool NativeBoard::cutPower()
{
    stopBox(); // every program killed (SIGKILL)
    // The flash keeps only what was synced (sim/flash; its line also in
    // ROOT/sim/log/flash.log). A flash that did not take the cut fails the
    // flash's check (status 8, as a checker that could not run).
    std::string &line = flashAtCut_;
    bool taken = board_.cutFlash(&line) || !board_.flashLosesUnsynced();
    // Broken on purpose: a cut that loses the update journal.
    if (losingJournal_)
        unlink(board_.path("/mnt/mtd/var/moduleFwUpdate.journal").c_str());
    return writeFile(board_.path("/sim/log/flash-check.txt"),
                     std::string(taken ? "status 0\n" : "status 8\n") +
                         "the simulated board's flash is no disk of its own: no file system to check (" + line +
                         ")\n");
}

bool NativeBoard::restartController()
{
    stopBox();
    if (bus_ != nullptr) {
        eventbus_close(bus_);
        bus_ = nullptr;
    }
    // Broken on purpose: a reboot that keeps /tmp (as if it were on the
    // flash), a flash that loses a file across the reboot.
    if (!keepTmp_ && !board_.resetTmp())
        return false;
    if (losingFlash_)
        unlink(board_.path("/mnt/mtd/simbox-left-before-reboot").c_str());
    // The controller's own boot outlasts a module's (seconds against tens
    // of seconds on the box): its start-up finds the modules up.
    double modulesUp = modulesBootEnd(board_.root()) - timeOfDay();
    if (modulesUp > 0)
        sleepMs((int)(std::min(modulesUp, 60.0) * 1000) + 1);
    return gpio_->reset() == 0;
}

void NativeBoard::poll()
{
    if (bus_ != nullptr)
        eventbus_on_data_available(bus_);
    if (ledKillAt_ > 0 && monotonicSeconds() >= ledKillAt_) {
        std::string why;
        killDaemon("ledIndicator", &why);
        ledKillAt_ = -1;
    }
}

nlohmann::json NativeBoard::statusTree()
{
    // The sim:: is needed: without it the method would call itself without end.
    return sim::statusTree();
}

nlohmann::json NativeBoard::configTree()
{
    return sim::configTree();
}

int NativeBoard::progressFlag()
{
    int flag = 0;
    if (user_status_query_boolean("{\"system\":{\"update\":{\"progressEvent\":{\"isOn\":false}}}}", &flag) != 0)
        return -1;
    if (flag != 0 && dyingLed_ && ledKillAt_ == 0)
        ledKillAt_ = monotonicSeconds() + 5.5;
    return flag != 0;
}

bool NativeBoard::subscribe(const std::vector<std::string> &topics)
{
    // The old bus is closed before sinks_ is cleared, because its subscriptions point at those
    // entries. The new topics replace the earlier ones.
    if (bus_ != nullptr)
        eventbus_close(bus_);
    bus_ = eventbus_open();
    if (bus_ == nullptr)
        return false;
    sinks_.clear();
    // Room for all sinks is made at once: the address of each is handed to the bus, and a vector
    // that grew would move them.
    sinks_.reserve(topics.size());
    for (const std::string &t : topics) {
        sinks_.push_back(Sink{this, t});
        eventbus_subscribe(bus_, t.c_str(), onNativeEvent, &sinks_.back());
    }
    return true;
}

bool NativeBoard::publish(const std::string &topic, const std::string &payload)
{
    return eventbus_publish(topic.c_str(), payload.c_str()) == 0;
}

std::vector<BoardEvent> NativeBoard::takeEvents()
{
    std::vector<BoardEvent> out;
    // The swap leaves the queue empty, so each event is handed out once.
    out.swap(events_);
    return out;
}

// The host file is used up: it is deleted after the copy. A failed deletion also gives false,
// although the box already has the file.
bool NativeBoard::storeFile(const std::string &boxPath, const std::string &hostPath)
{
    // /tmp is a file system of its own: written beside the path, then
    // renamed into place.
    return writeFile(board_.path(boxPath), readFile(hostPath)) && unlink(hostPath.c_str()) == 0;
}

bool NativeBoard::fileExists(const std::string &boxPath)
{
    return access(board_.path(boxPath).c_str(), F_OK) == 0;
}

std::string NativeBoard::programOutput(const std::string &name, int pass)
{
    return readFile(board_.path("/sim/log/" + name + "-" + std::to_string(pass) + ".out"));
}

std::vector<std::string> NativeBoard::consoleClients()
{
    std::vector<std::string> found;
    std::string prefix = board_.root() + "/mnt/mtd/bin/telnet_client";
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return found;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        // A process may end between the directory read and this one; its command line then reads
        // as empty and fails the prefix test.
        std::string cmdline = readFile(std::string("/proc/") + e->d_name + "/cmdline");
        // The board root in the prefix leaves out clients of other boards running on the same
        // host.
        if (cmdline.compare(0, prefix.size(), prefix) != 0)
            continue;
        // The kernel separates the arguments with NUL bytes and ends the last with one, hence the
        // trailing space to trim. Cutting off the root leaves the path as the box sees it, the
        // form checkConsoleClients compares.
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        while (!cmdline.empty() && cmdline.back() == ' ')
            cmdline.pop_back();
        found.push_back(cmdline.substr(board_.root().size()));
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    return found;
}

bool NativeBoard::processes(std::vector<BoxProcess> *out)
{
    *out = boxProcesses(board_.root(), simDir());
    return true;
}

bool NativeBoard::startButton(double pressAt, double releaseAt)
{
    // The cut-off JSON is written only now, so the configuration stays readable until the button
    // is used.
    if (unreadableConfig_ && !writeFile(board_.path("/mnt/mtd/platform/config.json"), "{\"network\":"))
        return false;
    char press[32], release[32];
    snprintf(press, sizeof(press), "press@%g", pressAt);
    snprintf(release, sizeof(release), "release@%g", releaseAt);
    button_ = board_.start(simDir() + "/sim_button", {board_.root(), press, release}, "sim_button");
    return button_.pid > 0;
}

bool NativeBoard::buttonDone()
{
    return board_.finished(button_);
}

bool NativeBoard::startSimulator(const std::string &program, const std::vector<std::string> &args,
                                 const std::string &tag)
{
    Process p = board_.start(program, args, tag);
    simulators_.push_back(p);
    return p.pid > 0;
}

int NativeBoard::runTool(const std::string &program, const std::vector<std::string> &args, std::string *err)
{
    return board_.run(program, args, nullptr, err);
}

bool NativeBoard::restartSimulator(const std::string &program, const std::vector<std::string> &args,
                                   const std::string &tag)
{
    // The slash makes the whole tag match, so web does not find myweb.out. The size test below
    // keeps the subtraction from wrapping round on a shorter path.
    std::string out = "/" + tag + ".out";
    for (Process &p : simulators_) {
        if (p.stdoutPath.size() < out.size() || p.stdoutPath.compare(p.stdoutPath.size() - out.size(), out.size(), out) != 0)
            continue;
        board_.stop(p, SIGTERM);
        board_.wait(p, 3000);
        // p is a reference, so the new process takes the old one's place in the list and
        // stopSimulators will still end it.
        p = board_.start(program, args, tag);
        return p.pid > 0;
    }
    return false;
}

void NativeBoard::stopSimulators()
{
    // SIGTERM lets a simulator end in its own way, unlike the SIGKILL used for the box's programs.
    for (Process &p : simulators_) {
        board_.stop(p, SIGTERM);
        board_.wait(p, 3000);
    }
    simulators_.clear();
}

std::string NativeBoard::consoleLog(int)
{
    // The board's reboot stub stands for the kernel's restart: one line per
    // request it recorded.
    std::string out;
    std::istringstream in(readFile(board_.path("/sim/log/reboot.log")));
    std::string line;
    // The wording matters: checkControllerReboot looks for "reboot: Restarting system". With no
    // reboot recorded the result is empty.
    while (std::getline(in, line))
        out += "reboot: Restarting system (the board's reboot stub: " + line + ")\n";
    return out;
}

int NativeBoard::runBoxProgram(const std::string &name, const std::vector<std::string> &args, std::string *out)
{
    // The levels of the reset lines, sampled every 2 ms while it runs (the
    // GPIO model keeps no record of its own).
    std::atomic<bool> done(false);
    std::string root = board_.root(), record = board_.path("/sim/log/lines.log");
    // The thread uses this function's locals by reference, so it must be joined before they go. A
    // level held for less than the sampling interval can be missed.
    std::thread sampler([&] {
        const int lines[] = {40, 41, 231};
        std::string last[3];
        for (;;) {
            // Read before the lines are sampled, so one full round still follows the program's end
            // and its final levels are recorded.
            bool stop = done.load();
            for (int i = 0; i < 3; ++i) {
                int level = gpioReadLevel(root, lines[i]);
                GpioLineState st;
                // When the direction cannot be read the field is left out, which the log's readers
                // take as unknown.
                std::string dir = gpioLineState(root, lines[i], &st) == 0 ? (st.output ? " out" : " in") : "";
                std::string now = std::to_string(level) + dir;
                // The last values start empty, so the first readable level of each line is
                // recorded even if it never changes.
                if (level >= 0 && now != last[i]) {
                    FILE *f = fopen(record.c_str(), "a");
                    if (f != nullptr) {
                        fprintf(f, "%.6f %d %s\n", timeOfDay(), lines[i], now.c_str());
                        fclose(f);
                    }
                    last[i] = now;
                }
            }
            if (stop)
                return;
            sleepMs(2);
        }
    });
    std::string err;
    int rc = board_.run(name, args, out, &err);
    done = true;
    sampler.join();
    // The error output follows the whole standard output, so the order between the two is lost.
    if (out != nullptr)
        *out += err;
    return rc;
}

bool NativeBoard::setOutsideLevel(int line, int level)
{
    return gpioSetLevel(board_.root(), line, level) == 0;
}

bool NativeBoard::listFiles(const std::string &boxDir, bool digests, std::vector<std::string> *out)
{
    std::string dir = board_.path(boxDir), listing;
    // The directory is passed as $1 ("list" fills $0), so its name needs no quoting. The C locale
    // fixes the order, which lets two listings be compared, and -r keeps md5sum from running when
    // there are no files.
    int rc = board_.run("/bin/sh", {"-c", digests ? "cd \"$1\" && find . -type f | LC_ALL=C sort | xargs -r md5sum"
                                                  : "cd \"$1\" && find . | LC_ALL=C sort",
                                    "list", dir},
                        &listing);
    out->clear();
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line))
        if (line != ".")
            out->push_back(line);
    return rc == 0;
}

bool NativeBoard::breakPart(const std::string &what)
{
    if (what == "led")
        silentLed_ = true;
    else if (what == "config")
        unreadableConfig_ = true;
    else if (what == "mux")
        deadMux_ = true;
    else if (what == "tmp")
        keepTmp_ = true;
    else if (what == "flash")
        losingFlash_ = true;
    else if (what == "led-dies")
        dyingLed_ = true;
    else if (what == "route")
        crossedRoute_ = true;
    else if (what == "journal")
        losingJournal_ = true;
    else
        return false;
    return true;
}

// False means that no listing was kept for this pass, and *out is then untouched; true with an
// empty list means /tmp was empty.
bool NativeBoard::tmpAtBoot(int pass, std::vector<std::string> *out)
{
    auto it = tmpAtBoot_.find(pass);
    if (it == tmpAtBoot_.end())
        return false;
    *out = it->second;
    return true;
}

bool NativeBoard::writeBoxFile(const std::string &boxPath, const std::string &text)
{
    return writeFile(board_.path(boxPath), text);
}

bool NativeBoard::stopHolder(const std::string &point, const std::string &topic, std::string *why)
{
    if (holder_.pid > 0 && !board_.finished(holder_)) {
        *why = "a holder is stopped already (platform release-holder)";
        return false;
    }
    return startStoppedHolder(board_, point, topic, &holder_, why);
}

bool NativeBoard::releaseHolder()
{
    if (holder_.pid <= 0 || board_.finished(holder_))
        return false;
    kill(holder_.pid, SIGCONT);
    // A store writer or publisher ends by itself; a listener is ended.
    if (!waitFor([&] { return board_.finished(holder_); }, 2000)) {
        board_.stop(holder_);
        board_.wait(holder_, 5000);
    }
    return true;
}

} // namespace sim
