#include "virtualboard.h"

#include "stopholder.h"
#include "vboxlink.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace sim {

namespace {

// A text quoted for the guest's shell.
std::string quote(const std::string &text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string envOr(const char *name, const std::string &fallback)
{
    const char *v = getenv(name);
    return v != nullptr && v[0] != '\0' ? v : fallback;
}

int connectUnix(const std::string &path)
{
    int fd = connectUnixSocket(path);
    if (fd >= 0)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

bool sendAll(int fd, const std::string &text)
{
    size_t done = 0;
    double deadline = monotonicSeconds() + 5;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += (size_t)n;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (monotonicSeconds() > deadline)
                return false;
            sleepMs(1);
        } else {
            return false;
        }
    }
    return true;
}

void appendLine(const std::string &path, const std::string &line)
{
    FILE *f = fopen(path.c_str(), "a");
    if (f == nullptr)
        return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

} // namespace

VirtualBoard::VirtualBoard() : board_("", false)
{
    // Factory records and the stored configuration written by this process
    // land under ROOT/mnt/mtd/platform, staged for the flash.
    board_.useInThisProcess();
}

VirtualBoard::~VirtualBoard()
{
    stopBox();
    stopSimulators();
}

std::string VirtualBoard::describe() const
{
    std::string cache = envOr("VBOX_CACHE", envOr("XDG_CACHE_HOME", envOr("HOME", "/root") + "/.cache") +
                                                "/avbox-vbox");
    std::string kernel = readFile(cache + "/kernel-release");
    while (!kernel.empty() && kernel.back() == '\n')
        kernel.pop_back();
    return "virtual box: qemu-system-arm -M virt, Debian's kernel " + kernel +
           ", 64 MB, one CPU; board folder: " + board_.root();
}

bool VirtualBoard::installFlash()
{
    std::string staging = envOr("VBOX_ARM_STAGING", sourceDir() + "/build-arm/staging");
    std::string armBin = envOr("VBOX_ARM_BIN", sourceDir() + "/build-arm/bin");
    std::string root = board_.root();
    if (access((staging + "/mnt/mtd/bin/moduleLink").c_str(), X_OK) != 0) {
        fprintf(stderr, "virtual box: no cross-built install tree at %s\n", staging.c_str());
        return false;
    }
    // The module web servers on this machine read the modules' password
    // where the box keeps it.
    if (!writeFile(board_.path("/mnt/mtd/etc/moduleWebPassword"),
                   readFile(staging + "/mnt/mtd/etc/moduleWebPassword"), 0600))
        return false;
    // The flash: the install tree, the platform's files written so far, the
    // board's own programs (channel selector, console client, network
    // script); an ext4 image the guest mounts at /mnt/mtd.
    std::string flash = root + "/vbox/flash";
    std::string cmd = "set -e; mkdir -p " + quote(flash) + " " + quote(root + "/vbox/tools") + "; cp -a " +
                      quote(staging + "/mnt/mtd/.") + " " + quote(flash) + "; cp -a " +
                      quote(root + "/mnt/mtd/platform") + " " + quote(flash) + "; cp -a " +
                      quote(sourceDir() + "/sim/vbox/board/mnt/mtd/.") + " " + quote(flash) + "; cp " +
                      quote(armBin + "/vbox-console-client") + " " + quote(flash + "/bin/telnet_client") +
                      "; PATH=\"$PATH:/usr/sbin:/sbin\" mke2fs -q -F -t ext4 -O ^has_journal -L flash -d " + quote(flash) + " " +
                      quote(root + "/vbox/flash.img") + " 16M >/dev/null; cp " + quote(armBin + "/boxctl") + " " +
                      quote(armBin + "/vbox-lines") + " " + quote(root + "/vbox/tools/");
    return system(cmd.c_str()) == 0;
}

bool VirtualBoard::startBoardLines()
{
    // The GPIO lines are the guest kernel's (gpio-mockup); the button's
    // pull-up and the LED watcher start with every boot.
    return true;
}

bool VirtualBoard::startDaemons(int pass)
{
    pass_ = pass;
    stopping_ = false;
    eventsRead_ = 0;
    clock_ = ClockMap();
    linesHello_ = false;
    // Nothing read in an earlier boot stands for this one.
    status_ = config_ = nlohmann::json();
    statusAt_ = configAt_ = 0;
    // Each module's address is forwarded to its web server; one that is
    // down is refused from the start; the rest of the modules' modes (no
    // answer) follow as routes once the control shell answers.
    std::string portsFile = readFile(board_.path("/sim/webmodules/ports"));
    forwards_ = forwardPorts(readFile(board_.path("/sim/webmodules/addresses")));
    reach_ = moduleReach(portsFile, forwards_);
    std::string refused = refusedModules(reach_);
    for (Reach &r : reach_)
        if (r == Reach::Drop)
            r = Reach::Forward;
    portsSeen_.clear();
    double begin = monotonicSeconds();
    qemu_ = board_.start(sourceDir() + "/sim/vbox/vbox", {"boot", board_.root()}, "qemu-" + std::to_string(pass),
                         {{"VBOX_BOOT", std::to_string(pass)}, {"VBOX_WEB_PORTS", forwards_},
                          {"VBOX_REFUSE", refused}});
    // The first boot has nothing to be measured against: its limit is only
    // there for a machine that never comes up. Later boots get ten times
    // the first one's.
    if (qemu_.pid <= 0 || !connectGuest(firstBoot_ > 0 ? std::max(10 * firstBoot_, 60.0) : 900))
        return false;
    bootTook_ = monotonicSeconds() - begin;
    if (firstBoot_ == 0)
        firstBoot_ = bootTook_;
    // The guest's pace: one start of Debian's curl, as an update makes eight.
    begin = monotonicSeconds();
    if (guest("/bin/curl --version >/dev/null 2>&1", nullptr, 10 * bootTook_) < 0)
        return false;
    curlStart_ = monotonicSeconds() - begin;
    followPorts();
    // The start-up went on only once the board's line reporter was ready,
    // and it said hello first: a boot without it switches no multiplexer
    // and shows no LED, so it is no boot of this board.
    // The start-up script said on the console whether it did, before the
    // control shell could answer; the hello may still be on its way here.
    bool started = readFile(board_.path("/sim/log/console-" + std::to_string(pass) + ".log"))
                       .find("line reporter did not start") == std::string::npos;
    double deadline = monotonicSeconds() + 10 * bootTook_;
    while (started && !linesHello_ && running() && monotonicSeconds() < deadline)
        sleepMs(10);
    if (!linesHello_) {
        std::string err = readFile(board_.path("/sim/log/vbox-lines-" + std::to_string(pass) + ".err"));
        std::replace(err.begin(), err.end(), '\n', ' ');
        fprintf(stderr, "virtual box: boot %d: the board's line reporter never reported (its errors: %s)\n", pass,
                err.empty() ? "none" : err.c_str());
        return false;
    }
    return true;
}

bool VirtualBoard::connectGuest(double timeoutSeconds)
{
    double deadline = monotonicSeconds() + timeoutSeconds;
    std::string v = board_.root() + "/vbox/";
    // The board's lines first: the guest uses them early in its start-up
    // (the multiplexer).
    while (lines_ < 0) {
        if (!running() || monotonicSeconds() > deadline)
            return false;
        lines_ = connectUnix(v + "lines.sock");
        sleepMs(5);
    }
    if (!relay_.joinable()) {
        relayStop_ = false;
        relay_ = std::thread([this] { relayLoop(); });
    }
    while (ctl_ < 0) {
        if (!running() || monotonicSeconds() > deadline)
            return false;
        ctl_ = connectUnix(v + "ctl.sock");
        sleepMs(5);
    }
    // The control shell runs once the start-up script has started the box's
    // programs.
    while (monotonicSeconds() < deadline && running()) {
        if (guest("true", nullptr, 1) == 0)
            return true;
    }
    return false;
}

void VirtualBoard::disconnect()
{
    relayStop_ = true;
    if (relay_.joinable())
        relay_.join();
    if (ctl_ >= 0)
        close(ctl_);
    if (lines_ >= 0)
        close(lines_);
    if (ackFd_ >= 0)
        close(ackFd_);
    ctl_ = lines_ = ackFd_ = -1;
    ctlBuf_.clear();
    linesBuf_.clear();
    mux_ = MuxLines();
}

bool VirtualBoard::running()
{
    if (qemu_.pid <= 0)
        return false;
    int status = 0;
    if (!board_.finished(qemu_, &status))
        return true;
    if (!stopping_) {
        // The machine ended on its own: the guest rebooted (qemu runs with
        // -no-reboot), as the box's reboot command does.
        char line[160];
        snprintf(line, sizeof(line), "%.6f reboot (the guest restarted the machine; qemu status %d)", timeOfDay(),
                 status);
        appendLine(board_.path("/sim/log/reboot.log"), line);
    }
    disconnect();
    return false;
}

int VirtualBoard::guest(const std::string &command, std::string *out, double timeoutSeconds)
{
    // One request is one line on the control line.
    if (ctl_ < 0 || command.find('\n') != std::string::npos)
        return -1;
    unsigned long id = ++seq_;
    if (!sendAll(ctl_, std::to_string(id) + " " + command + "\n"))
        return -1;
    double deadline = monotonicSeconds() + timeoutSeconds;
    for (;;) {
        int rc = -1;
        if (takeAnswer(ctlBuf_, id, out, &rc))
            return rc;
        double left = deadline - monotonicSeconds();
        if (left <= 0)
            return -1;
        struct pollfd p = {ctl_, POLLIN, 0};
        int r = ::poll(&p, 1, (int)(left * 1000) + 1);
        if (r > 0) {
            char buf[4096];
            ssize_t n = read(ctl_, buf, sizeof(buf));
            if (n == 0)
                return -1;
            if (n > 0)
                ctlBuf_.append(buf, (size_t)n);
        }
    }
}

void VirtualBoard::sendLine(const std::string &text)
{
    std::lock_guard<std::mutex> hold(linesLock_);
    if (lines_ >= 0)
        sendAll(lines_, text + "\n");
}

// The board's lines as they come (a thread of their own: the multiplexer
// must switch before the controller's next byte reaches the bank).
void VirtualBoard::relayLoop()
{
    while (!relayStop_) {
        struct pollfd p = {lines_, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0)
            readLines();
    }
}

// The multiplexer takes a channel: the module bank switches (its control
// FIFO), then the guest's selector hears that it may go on. The bank is
// given at most 2 s (it answers within milliseconds): a frozen bank slows
// every selection by that much but never stops the controller.
void VirtualBoard::selectChannel(int channel)
{
    double begin = monotonicSeconds();
    std::string dir = board_.path("/sim/modulebank");
    if (ackFd_ < 0)
        ackFd_ = open((dir + "/ack").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    int ctl = open((dir + "/ctl").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const char *how = "no bank";
    if (ctl >= 0 && ackFd_ >= 0) {
        char buf[256];
        while (read(ackFd_, buf, sizeof(buf)) > 0) {
        } // answers to selections given up on
        std::string request = std::to_string(channel) + "\n";
        how = "bank silent";
        if (write(ctl, request.data(), request.size()) == (ssize_t)request.size()) {
            std::string got;
            double deadline = begin + 2;
            while (got.find("ok") == std::string::npos && monotonicSeconds() < deadline) {
                struct pollfd p = {ackFd_, POLLIN, 0};
                if (::poll(&p, 1, (int)((deadline - monotonicSeconds()) * 1000) + 1) > 0) {
                    ssize_t n = read(ackFd_, buf, sizeof(buf));
                    if (n > 0)
                        got.append(buf, (size_t)n);
                }
            }
            if (got.find("ok") != std::string::npos)
                how = "switched";
        }
    }
    if (ctl >= 0)
        close(ctl);
    sendLine("mux " + std::to_string(channel));
    char text[128];
    snprintf(text, sizeof(text), "%.6f %d %s %.4f", timeOfDay(), channel, how, monotonicSeconds() - begin);
    appendLine(board_.path("/sim/log/mux.log"), text);
}

void VirtualBoard::readLines()
{
    if (lines_ < 0)
        return;
    char buf[4096];
    ssize_t n;
    while ((n = read(lines_, buf, sizeof(buf))) > 0)
        linesBuf_.append(buf, (size_t)n);
    double now = timeOfDay();
    size_t nl;
    while ((nl = linesBuf_.find('\n')) != std::string::npos) {
        std::string line = linesBuf_.substr(0, nl);
        linesBuf_.erase(0, nl + 1);
        BoardLine b = parseBoardLine(line);
        if (b.kind == BoardLine::Other)
            continue;
        clock_.see(now, b.guestTime);
        if (b.kind == BoardLine::Hello)
            linesHello_ = true;
        if (b.kind == BoardLine::Led) {
            char text[64];
            snprintf(text, sizeof(text), "%.6f %s", clock_.toHost(b.guestTime), b.lit ? "lit" : "dark");
            appendLine(board_.path("/sim/log/led.log"), text);
        }
        if (b.kind == BoardLine::Line) {
            char text[64];
            snprintf(text, sizeof(text), "%.6f %d %d%s", clock_.toHost(b.guestTime), b.line, b.level,
                     b.output == 1 ? " out" : b.output == 0 ? " in" : "");
            appendLine(board_.path("/sim/log/lines.log"), text);
            int channel = 0;
            if (mux_.see(b, &channel))
                selectChannel(channel);
        }
    }
}

// The modules' addresses as the web servers' ports file says: a module
// down is refused, one without power or booting silently answers nothing
// (routes in the guest; the forwards stay as qemu started them).
void VirtualBoard::followPorts()
{
    std::string ports = readFile(board_.path("/sim/webmodules/ports"));
    if (ports.empty() || ports == portsSeen_ || ctl_ < 0)
        return;
    std::vector<Reach> want = moduleReach(ports, forwards_);
    bool taken = true;
    for (int n = 1; n <= 4; ++n) {
        std::string cmd = reachCommand(n, reach_[n - 1], want[n - 1]);
        if (cmd.empty())
            continue;
        std::string out;
        int rc = guest(cmd, &out, limit(1, 1));
        if (rc < 0) {
            taken = false; // no answer: tried again at the next poll
            continue;
        }
        static const char *const names[] = {"forwarded", "refused", "no answer"};
        if (rc != 0)
            fprintf(stderr, "virtual box: module %d's address not changed (%s): %s\n", n, cmd.c_str(), out.c_str());
        else
            appendLine(board_.path("/sim/log/addresses.log"),
                       std::to_string(timeOfDay()) + " " + std::to_string(n) + " " + names[(int)want[n - 1]]);
        reach_[n - 1] = want[n - 1];
    }
    if (taken)
        portsSeen_ = ports;
}

void VirtualBoard::poll()
{
    if (!running())
        return;
    followPorts();
    double now = monotonicSeconds();
    if (buttonStep_ == 0 && now >= pressAt_) {
        sendLine("205 0");
        appendLine(board_.path("/sim/log/button.log"), std::to_string(timeOfDay()) + " press");
        buttonStep_ = 1;
    }
    if (buttonStep_ == 1 && now >= releaseAt_) {
        sendLine("205 1");
        appendLine(board_.path("/sim/log/button.log"), std::to_string(timeOfDay()) + " release");
        buttonStep_ = 2;
    }
}

nlohmann::json VirtualBoard::tree(const char *file, nlohmann::json &cache, double &at)
{
    // The store's file as the platform leaves it (replaced atomically, so a
    // read sees a whole tree); read at most twice a second, the guest's CPU
    // is slow.
    if (!running() || monotonicSeconds() - at < 0.5)
        return cache;
    std::string out;
    int rc = guest(std::string("cat ") + file + " 2>/dev/null", &out, limit(1, 1));
    if (rc < 0)
        return cache;
    at = monotonicSeconds();
    cache = rc != 0 || out.empty() ? nlohmann::json::object() : nlohmann::json::parse(out, nullptr, false);
    if (cache.is_discarded())
        cache = nlohmann::json();
    return cache;
}

nlohmann::json VirtualBoard::statusTree()
{
    return tree("/tmp/platform/status.json", status_, statusAt_);
}

nlohmann::json VirtualBoard::configTree()
{
    return tree("/mnt/mtd/platform/config.json", config_, configAt_);
}

int VirtualBoard::progressFlag()
{
    if (!running())
        return -1;
    nlohmann::json s = statusTree();
    if (!s.is_object())
        return -1;
    const nlohmann::json *node = &s;
    for (const char *k : {"system", "update", "progressEvent", "isOn"}) {
        if (!node->is_object() || !node->contains(k))
            return 0;
        node = &(*node)[k];
    }
    return node->is_boolean() && node->get<bool>() ? 1 : 0;
}

bool VirtualBoard::subscribe(const std::vector<std::string> &)
{
    // The guest's listener (boxctl listen, started with every boot) records
    // the events in ROOT/sim/log/events-N.jsonl.
    return true;
}

bool VirtualBoard::publish(const std::string &topic, const std::string &payload)
{
    return guest("/mnt/tools/boxctl publish " + quote(topic) + " " + quote(payload), nullptr, limit(1, 1)) == 0;
}

std::vector<BoardEvent> VirtualBoard::takeEvents()
{
    std::vector<BoardEvent> out;
    std::string text = readFile(board_.path("/sim/log/events-" + std::to_string(pass_) + ".jsonl"));
    while (eventsRead_ < text.size()) {
        size_t nl = text.find('\n', eventsRead_);
        if (nl == std::string::npos)
            break;
        nlohmann::json j = nlohmann::json::parse(text.substr(eventsRead_, nl - eventsRead_), nullptr, false);
        eventsRead_ = nl + 1;
        if (j.is_object() && j.contains("topic") && j["topic"].is_string())
            out.push_back(BoardEvent{j["topic"].get<std::string>(),
                                     j.contains("payload") && j["payload"].is_string()
                                         ? j["payload"].get<std::string>()
                                         : std::string()});
    }
    return out;
}

bool VirtualBoard::storeFile(const std::string &boxPath, const std::string &hostPath)
{
    std::string share = board_.root() + "/sim/";
    if (hostPath.compare(0, share.size(), share) != 0)
        return false;
    std::string from = "/mnt/sim/" + hostPath.substr(share.size());
    return guest("cp " + quote(from) + " " + quote(boxPath), nullptr, limit(2, 1)) == 0;
}

bool VirtualBoard::fileExists(const std::string &boxPath)
{
    return guest("test -e " + quote(boxPath), nullptr, limit(1, 1)) == 0;
}

std::string VirtualBoard::programOutput(const std::string &name, int pass)
{
    // Kept apart per program by the guest's start-up; consoleKeeper writes
    // into the output of moduleLink, which starts it.
    std::string program = name == "consoleKeeper" ? "moduleLink" : name;
    return readFile(board_.path("/sim/log/" + program + "-" + std::to_string(pass) + ".out"));
}

std::vector<std::string> VirtualBoard::consoleClients()
{
    std::string out;
    // Through a pipe, as consoleKeeper reads it: on the control line's tty
    // busybox's ps would cut lines at 80 columns.
    if (guest("ps | cat", &out, limit(1, 2)) != 0)
        return std::vector<std::string>();
    return consoleClientsInListing(out);
}

bool VirtualBoard::processes(std::vector<BoxProcess> *out)
{
    // The guest's clock is put on this machine's at the middle of the round
    // trip (the reading's own commands take a fraction of it).
    std::string reading;
    double before = timeOfDay();
    if (guest(kGuestProcessesCommand, &reading, limit(2, 6)) != 0)
        return false;
    return parseGuestProcesses(reading, (before + timeOfDay()) / 2, out);
}

bool VirtualBoard::startButton(double pressAt, double releaseAt)
{
    double now = monotonicSeconds();
    pressAt_ = now + pressAt;
    releaseAt_ = now + releaseAt;
    buttonStep_ = 0;
    return lines_ >= 0;
}

bool VirtualBoard::buttonDone()
{
    return buttonStep_ == 2;
}

bool VirtualBoard::moduleLinkEnded()
{
    return access(board_.path("/sim/log/startup-" + std::to_string(pass_) + ".done").c_str(), F_OK) == 0;
}

bool VirtualBoard::startModuleLink(int)
{
    // The box's start-up script starts it after the daemons.
    return true;
}

bool VirtualBoard::restartController()
{
    // The guest's reboot ended the machine (its console said "reboot:
    // Restarting system"); wait for qemu to end.
    double deadline = monotonicSeconds() + limit(2, 1);
    while (running()) {
        if (monotonicSeconds() > deadline)
            return false;
        sleepMs(20);
    }
    return true;
}

bool VirtualBoard::cutPower()
{
    // The machine ends at once: qemu killed, no shutdown in the guest.
    stopping_ = true;
    if (qemu_.pid <= 0)
        return false;
    board_.stop(qemu_, SIGKILL);
    board_.wait(qemu_, 10000);
    disconnect();
    // The flash as the cut left it, looked at before the next boot mounts
    // it: a read-only check of its file system.
    std::string out, err;
    int rc = board_.run("/usr/sbin/e2fsck", {"-fn", board_.path("/vbox/flash.img")}, &out, &err, 120000);
    return writeFile(board_.path("/sim/log/flash-check.txt"), "status " + std::to_string(rc) + "\n" + out + err);
}

void VirtualBoard::stopBox()
{
    stopping_ = true;
    if (qemu_.pid > 0) {
        board_.stop(qemu_, SIGTERM);
        board_.wait(qemu_, 10000);
    }
    disconnect();
}

bool VirtualBoard::startSimulator(const std::string &program, const std::vector<std::string> &args,
                                  const std::string &tag)
{
    Process p = board_.start(program, args, tag);
    simulators_.push_back(p);
    return p.pid > 0;
}

int VirtualBoard::runTool(const std::string &program, const std::vector<std::string> &args, std::string *err)
{
    return board_.run(program, args, nullptr, err);
}

void VirtualBoard::stopSimulators()
{
    for (Process &p : simulators_) {
        board_.stop(p, SIGTERM);
        board_.wait(p, 3000);
    }
    simulators_.clear();
}

std::string VirtualBoard::consoleLog(int pass)
{
    return readFile(board_.path("/sim/log/console-" + std::to_string(pass) + ".log"));
}

int VirtualBoard::runBoxProgram(const std::string &name, const std::vector<std::string> &args, std::string *out)
{
    std::string cmd = "/mnt/mtd/bin/" + name;
    for (const std::string &a : args)
        cmd += " " + quote(a);
    return guest(cmd, out, limit(2, 4));
}

bool VirtualBoard::setOutsideLevel(int line, int level)
{
    return guest("vbox-gpio " + std::to_string(line) + " " + std::to_string(level), nullptr, limit(1, 2)) == 0;
}

bool VirtualBoard::listFiles(const std::string &boxDir, bool digests, std::vector<std::string> *out)
{
    std::string listing;
    int rc = guest("cd " + quote(boxDir) + " && " +
                       (digests ? "find . -type f | sort | xargs md5sum" : "find . | sort"),
                   &listing, limit(2, 4));
    out->clear();
    std::istringstream in(listing);
    std::string line;
    // The flash's ext4 has the folder mke2fs made for its checker at its
    // root: the file system's, not the box's. What a check put there after a
    // power cut is listed.
    bool flashRoot = boxDir == "/mnt/mtd" || boxDir == "/mnt/mtd/";
    while (std::getline(in, line))
        if (line != "." && !line.empty() && !(flashRoot && !digests && line == "./lost+found"))
            out->push_back(line);
    return rc == 0;
}

bool VirtualBoard::tmpAtBoot(int pass, std::vector<std::string> *out)
{
    // Listed by the guest's start-up before it starts anything.
    std::string path = board_.path("/sim/log/tmp-at-boot-" + std::to_string(pass) + ".txt");
    if (access(path.c_str(), F_OK) != 0)
        return false;
    out->clear();
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line))
        if (line != "." && !line.empty())
            out->push_back(line);
    return true;
}

bool VirtualBoard::writeBoxFile(const std::string &boxPath, const std::string &text)
{
    // Synced: a file the board leaves on the box stands for one that was
    // there long before, which a power cut does not take (the guest's page
    // cache would otherwise hold it for up to 30 s).
    return guest("printf '%s' " + quote(text) + " > " + quote(boxPath) + " && sync", nullptr, limit(1, 1)) == 0;
}

bool VirtualBoard::killDaemon(const std::string &name, std::string *why)
{
    // busybox's killall, in the guest: by the process's name, the daemon
    // alone (its respawn line's shell, waiting, is named after its script).
    std::string out;
    if (guest("killall -9 " + quote(name), &out, limit(1, 1)) != 0) {
        *why = name + " is not running" + (out.empty() ? "" : ": " + out);
        return false;
    }
    return true;
}

// The holder runs in the guest's background; /proc tells when it stopped.
bool VirtualBoard::stopHolder(const std::string &point, const std::string &topic, std::string *why)
{
    std::vector<std::string> args = stopHolderCommand(point, topic);
    if (args.empty()) {
        *why = "no pause point \"" + point + "\"" + (topic.empty() ? " (or no topic)" : "");
        return false;
    }
    if (holder_ > 0 && guest("kill -0 " + std::to_string(holder_) + " 2>/dev/null", nullptr, limit(1, 0)) == 0) {
        *why = "a holder is stopped already (platform release-holder)";
        return false;
    }
    std::string cmd = "BOX_PAUSE_AT=" + quote(point) + " /mnt/tools/boxctl";
    for (const std::string &a : args)
        cmd += " " + quote(a);
    std::string out;
    if (guest(cmd + " </dev/null >/dev/null 2>&1 & echo $!", &out, limit(1, 1)) != 0 || atoi(out.c_str()) <= 0) {
        *why = "the guest did not start it";
        return false;
    }
    holder_ = atoi(out.c_str());
    std::string pid = std::to_string(holder_);
    double until = monotonicSeconds() + limit(2, 4);
    while (guest("grep -q '^State:[[:space:]]*T' /proc/" + pid + "/status 2>/dev/null", nullptr, limit(1, 0)) != 0) {
        if (monotonicSeconds() > until) {
            guest("kill -9 " + pid + " 2>/dev/null", nullptr, limit(1, 0));
            holder_ = -1;
            *why = "the holder did not reach its pause point";
            return false;
        }
        if (point == "bus-take")
            guest(std::string("/mnt/tools/boxctl publish ") + kStopHolderTopic + " take", nullptr, limit(1, 1));
        sleepMs(200);
    }
    return true;
}

bool VirtualBoard::releaseHolder()
{
    if (holder_ <= 0)
        return false;
    // A store writer or publisher ends by itself; a listener is ended.
    std::string pid = std::to_string(holder_);
    holder_ = -1;
    return guest("kill -CONT " + pid + " && sleep 2 && { kill " + pid + " 2>/dev/null; true; }", nullptr,
                 limit(3, 0)) == 0;
}

} // namespace sim
