#include "session.h"

#include <stdio.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <openssl/sha.h>

#include "board.h"
#include "nativeboard.h"
#include "platform.h"
#include "virtualboard.h"

using nlohmann::json;

namespace sim {

volatile sig_atomic_t stopRequested = 0;

namespace {

const char *const PRODUCT_ID = "KVD-4X";
const char *const PACKAGE_PATH = "/tmp/fw1830.bin";
const std::vector<std::string> TOPICS = {"CURLUpdatePath", "systemStatusConfigChanged", "UpgradeSlaveVersionQuery"};

std::string sha256Hex(const std::string &data)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), digest);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// Bytes that look like an image: the same for the same seed.
std::string pseudoImage(size_t size, unsigned seed)
{
    std::string image;
    image.reserve(size);
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        image += (char)(seed >> 16);
    }
    return image;
}

// A text quoted for a POSIX shell.
std::string shellQuote(const std::string &text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string lastLines(const std::string &text, size_t count)
{
    size_t pos = text.size();
    for (size_t n = 0; n <= count && pos > 0;) {
        pos = text.rfind('\n', pos - 1);
        if (pos == std::string::npos) {
            pos = 0;
            break;
        }
        ++n;
        if (n > count) {
            ++pos;
            break;
        }
    }
    return text.substr(pos);
}

// "(nothing)" for an empty text; else the text cut to its last lines.
std::string seenText(const std::string &text, size_t lines = 6)
{
    if (text.empty())
        return "(nothing)";
    std::string t = lastLines(text, lines);
    while (!t.empty() && t.back() == '\n')
        t.pop_back();
    return t;
}

} // namespace

Session::Session(BoxBoard &board, std::function<void(const std::string &)> out)
    : board_(board), out_(std::move(out)), start_(timeOfDay())
{
    for (int n = 1; n <= 4; ++n)
        modules_[n] = ModuleState();
}

double Session::elapsed() const
{
    return timeOfDay() - start_;
}

void Session::say(const std::string &text)
{
    char stamp[32];
    snprintf(stamp, sizeof(stamp), "[%6.1fs] ", elapsed());
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        out_(stamp + line);
}

bool Session::needsBox(const Command &cmd) const
{
    if (cmd.verb == "help" || cmd.verb == "quit" || cmd.verb == "module" || cmd.verb == "bank" || cmd.verb == "check" ||
        cmd.verb == "start")
        return false;
    if (cmd.verb == "factory" && cmd.args.size() == 2)
        return false;
    if (cmd.verb == "wait" && cmd.args.size() == 1 && cmd.args[0] != "up" && cmd.args[0] != "reboot" &&
        cmd.args[0] != "released")
        return false; // wait SECONDS
    return true;
}

Outcome Session::execute(const Command &c)
{
    if (c.verb == "help") {
        const CommandEntry *entry = c.args.empty() ? nullptr : findCommand(c.args[0]);
        if (!c.args.empty() && entry == nullptr) {
            out_("no command \"" + c.args[0] + "\"");
            return Outcome::Error;
        }
        std::string text = entry ? helpText(*entry) : helpText();
        if (entry != nullptr && c.args[0] == "check")
            text += checkList();
        if (entry != nullptr && c.args[0] == "step")
            text += stepList();
        if (entry != nullptr && c.args[0] == "module")
            text += "  web server: up (answers), down (nothing listens), unreachable, hang, stall, reset, status CODE\n"
                    "  (at run time through the web servers' control FIFO where they have one; else up, down and\n"
                    "  status 401 by a restart)\n"
                    "  serial port: silent [PHASES: mac,version,provision,status], chattering [MS] [TEXT], garbled\n"
                    "  (random bytes for every answer), mac MAC,\n"
                    "  version TEXT, delay MS (the bank starts again with them; on the virtual box only before\n"
                    "  start); down is both: silent on the serial port and no web server\n";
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
    if (c.verb == "publish" || c.verb == "status" || c.verb == "config" || c.verb == "factory")
        return platform(c);
    if (c.verb == "show")
        return show(c);
    if (c.verb == "reboot" || c.verb == "run" || c.verb == "shell")
        return controller(c);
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
    if (!started_ || stopped_)
        return;
    board_.poll();
    for (BoardEvent &e : board_.takeEvents()) {
        events_.push_back(BusEvent{elapsed(), e.topic, e.payload});
        say("bus: \"" + e.topic + "\" " + json(e.payload).dump());
    }
    int flag = phase_ == Phase::Up ? board_.progressFlag() : -1;
    if (flag >= 0 && flag != lastFlag_) {
        if (flag == 1)
            flagOnAt_ = timeOfDay();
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
    std::string reboots = readFile(logPath("reboot.log"));
    if (reboots.size() > rebootLogSize_) {
        rebootLogSize_ = reboots.size();
        controllerRebooted();
    }
    advancePhase();
}

void Session::watchRecords()
{
    std::string led = readFile(logPath("led.log"));
    if (led.size() > ledRead_) {
        size_t end = led.rfind('\n');
        if (end != std::string::npos && end + 1 > ledRead_) {
            for (const auto &e : relativeEdges(parseLedLog(led.substr(ledRead_, end + 1 - ledRead_)), start_))
                for (const std::string &line : led_.edge(e.first, e.second))
                    say(line);
            ledRead_ = end + 1;
        }
    }
    std::string settled = led_.settle(elapsed());
    if (!settled.empty())
        say(settled);
    if (passes_ == 0)
        return;
    // On the virtual box every program writes to one output, told as "box".
    bool oneOutput = dynamic_cast<VirtualBoard *>(&board_) != nullptr;
    for (const char *name : {"moduleFwUpdate", "resetButton"}) {
        std::string text = board_.programOutput(name, passes_);
        size_t &shown = outputShown_[(oneOutput ? "box" : name) + std::string("-") + std::to_string(passes_)];
        size_t end = text.rfind('\n');
        if (end != std::string::npos && end + 1 > shown) {
            for (const std::string &line : notableLines(text.substr(shown, end + 1 - shown))) {
                say(std::string(oneOutput ? "box" : name) + "| " + line);
                if (line.find("now reboot") != std::string::npos)
                    nowRebootAt_ = timeOfDay();
            }
            shown = end + 1;
        }
        if (oneOutput)
            break;
    }
}

void Session::boot()
{
    ++passes_;
    passStarts_.push_back(timeOfDay());
    say(std::string(passes_ == 1 ? "start-up" : "start-up after the reboot") +
        ": ledIndicator, resetButton DEFAULT 0, moduleFwUpdate, then moduleLink");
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
    phase_ = Phase::WaitReady;
    phaseDeadline_ = elapsed() + 60 * limitScale();
    // Routes taken away at run time on the virtual box stay away after its
    // reboot (the guest's network starts afresh).
    if (auto *vbox = dynamic_cast<VirtualBoard *>(&board_))
        for (const auto &r : routedAway_)
            vbox->guest(std::string("ip route replace ") + (r.second == "down" ? "unreachable" : "blackhole") +
                        " 168.95.0." + std::to_string(10 + r.first) + "/32");
}

void Session::advancePhase()
{
    if (phase_ == Phase::WaitReady) {
        if (valueAt(board_.statusTree(), "system.slaveMcu.isReady") == json(true)) {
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
    stopped_ = true;
    say("stopping every program and simulator");
    board_.stopBox();
    board_.stopSimulators();
}

bool Session::waitUntil(const std::function<bool()> &pred, double limit, const std::string &what,
                        const std::function<std::string()> &seen)
{
    double deadline = elapsed() + limit;
    double nextNote = elapsed() + 15;
    while (!stopRequested) {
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
        if (elapsed() > nextNote) {
            say("  ... still waiting for " + what);
            nextNote = elapsed() + 15;
        }
        sleepMs(20);
    }
    return false;
}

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
    started_ = true;
    say(board_.describe());
    // Factory records (those set before the start win) and the stored
    // configuration.
    std::map<std::string, std::string> factory = {{"ProductID", PRODUCT_ID}, {"AppImgVer", "2.3.7"}, {"BootVer", "1.0.4"}};
    for (const auto &kv : factorySet_)
        factory[kv.first] = kv.second;
    bool ok = user_config_update("{\"network\":{\"eth0\":{\"bootProto\":\"DHCP\"}}}") == 0;
    for (const auto &kv : factory)
        ok = ok && factory_write_data(kv.first.c_str(), kv.second.c_str()) == 0;
    ok = ok && board_.installFlash();
    if (!ok) {
        say("cannot prepare the board root");
        return Outcome::Error;
    }
    if (!startSimulators())
        return Outcome::Error;
    boot();
    Command up;
    up.verb = "wait";
    up.args = {"up"};
    return wait(up);
}

std::vector<std::string> Session::bankArgs()
{
    json scenario = bankWide_;
    for (const auto &m : modules_)
        if (!m.second.bank.empty())
            scenario["modules"][std::to_string(m.first)] = m.second.bank;
    std::vector<std::string> args = {"--root", board_.root()};
    if (!scenario.empty()) {
        writeFile(board_.path("/sim/bank-scenario.json"), scenario.dump());
        args.insert(args.end(), {"--scenario", board_.path("/sim/bank-scenario.json")});
    }
    return args;
}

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
    if (restart) {
        unlink(ready.c_str());
        if (!board_.restartSimulator(program, args, tag))
            return false;
    } else if (!board_.startSimulator(program, args, tag)) {
        return false;
    }
    struct stat st;
    return waitUntil([&] { return lstat(ready.c_str(), &st) == 0; }, 10 * limitScale(),
                     bank ? "the module bank's serial port" : "the module web servers", nullptr);
}

bool Session::startSimulators()
{
    say("simulated board: GPIO tree, module bank on the serial port, module web servers, LED recorder");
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
    const std::string &what = c.args[0];
    if (what == "hold" || what == "press") {
        configAtPress_ = board_.configTree();
        json proto = valueAt(configAtPress_, "network.eth0.bootProto");
        bootProtoBefore_ = proto.is_null() ? "(unreadable)" : valueText(proto);
        double seconds = 86400;
        if (what == "hold")
            parseNumber(c.args[1], &seconds);
        if (!board_.startButton(0, seconds)) {
            say("the button cannot be pressed");
            return Outcome::Error;
        }
        buttonActive_ = true;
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
    if (!holds_.empty() && holds_.back().second < 0)
        holds_.back().second = timeOfDay() - holds_.back().first;
    return Outcome::Done;
}

// ---------------------------------------------------------------------------
// Firmware update

bool Session::buildPackage(const std::vector<std::string> &parts, std::string *hostPath)
{
    std::string product = PRODUCT_ID, version = "1.3.0";
    std::vector<std::pair<std::string, std::string>> children; // cpu, host file
    int n = ++packages_;
    std::string work = board_.path("/sim/work/");
    imageDigest_.clear();
    for (const std::string &p : parts) {
        size_t eq = p.find('=');
        if (eq == std::string::npos || eq == 0) {
            say("a part is CPU=FILE, CPU=random:BYTES, product=ID or version=V, not \"" + p + "\"");
            return false;
        }
        std::string key = p.substr(0, eq), value = p.substr(eq + 1);
        if (key == "product") {
            product = value;
        } else if (key == "version") {
            version = value;
        } else {
            std::string file = work + key + "-" + std::to_string(n) + ".bin";
            std::string data;
            double bytes;
            if (value.compare(0, 7, "random:") == 0 && parseNumber(value.substr(7), &bytes) && bytes >= 0) {
                data = pseudoImage((size_t)bytes, 1830 + (unsigned)n);
            } else {
                struct stat st;
                if (stat(value.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                    say("no file \"" + value + "\" for the part " + key);
                    return false;
                }
                data = readFile(value);
            }
            writeFile(file, data);
            if (key == "LPC1830")
                imageDigest_ = sha256Hex(data);
            children.emplace_back(key, file);
        }
    }
    if (children.empty()) {
        // The standard parts: the controller's own image (which
        // moduleFwUpdate skips) and a 96 KiB module image.
        std::string image = pseudoImage(96 * 1024, 1830);
        writeFile(work + "LPC1830_app.bin", image);
        writeFile(work + "NUC977_app.bin", std::string(32 * 1024, '\x5a'));
        imageDigest_ = sha256Hex(image);
        children = {{"NUC977", work + "NUC977_app.bin"}, {"LPC1830", work + "LPC1830_app.bin"}};
    }
    *hostPath = work + "fw1830-" + std::to_string(n) + ".bin";
    std::vector<std::string> args = {"create", *hostPath, "--product", product};
    std::string desc;
    for (const auto &ch : children) {
        args.insert(args.end(), {"--child", ch.second, "--cpu", ch.first});
        if (ch.first == "LPC1830")
            args.insert(args.end(), {"--fw-version", version});
        desc += (desc.empty() ? "" : " + ") + ch.first + " " + std::to_string(readFile(ch.second).size()) + " bytes";
    }
    std::string err;
    if (board_.runTool(binDir() + "/fwpkg", args, &err) != 0) {
        say("fwpkg create failed: " + err);
        return false;
    }
    say("fwpkg: package for " + product + ": " + desc +
        (imageDigest_.empty() ? "" : ", module image sha256 " + imageDigest_.substr(0, 12) + "..."));
    return true;
}

bool Session::sendPackage(const std::string &hostPath)
{
    if (!board_.storeFile(PACKAGE_PATH, hostPath)) {
        say(std::string("cannot store the package at ") + PACKAGE_PATH);
        return false;
    }
    updatePass_ = passes_;
    flagOnAt_ = nowRebootAt_ = 0;
    say(std::string("firmware update: package at ") + PACKAGE_PATH + "; publishing \"CURLUpdatePath\"");
    return board_.publish("CURLUpdatePath", PACKAGE_PATH);
}

Outcome Session::update(const Command &c)
{
    std::string hostPath;
    if (c.args.empty() || c.args[0] == "build") {
        std::vector<std::string> parts;
        if (!c.args.empty())
            parts.assign(c.args.begin() + 1, c.args.end());
        if (!buildPackage(parts, &hostPath))
            return Outcome::Error;
    } else {
        // A package of this machine: copied into the board's folder, from
        // where the box's upload stores it.
        std::string data = readFile(c.args[0]);
        struct stat st;
        if (stat(c.args[0].c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            say("no package file \"" + c.args[0] + "\"");
            return Outcome::Error;
        }
        hostPath = board_.path("/sim/work/fw1830-" + std::to_string(++packages_) + ".bin");
        writeFile(hostPath, data);
        imageDigest_.clear();
    }
    return sendPackage(hostPath) ? Outcome::Done : Outcome::Error;
}

// ---------------------------------------------------------------------------
// Modules

Outcome Session::module(const Command &c)
{
    if (c.verb == "bank") {
        if (c.args[0] == "healthy") {
            bankWide_ = json::object();
        } else if (c.args[0] == "hangup") {
            bankWide_["hangUpAfterCommands"] = std::stoi(c.args[1]);
        } else {
            double ms = 0;
            parseNumber(c.args[1], &ms);
            bankWide_["selectDelayMs"] = (int)ms;
            bankWide_["selectDelayCount"] = c.args.size() > 2 ? std::stoi(c.args[2]) : 0;
        }
        say("module bank: " + (bankWide_.empty() ? std::string("healthy") : bankWide_.dump()));
        return restartBank();
    }
    int n = std::stoi(c.args[0]);
    const std::string &what = c.args[1];
    ModuleState &m = modules_[n];
    bool web = false, bank = false;
    if (what == "up") {
        web = m.web != "answer";
        bank = !m.bank.empty();
        m.web = "answer";
        m.bank = json::object();
    } else if (what == "down") {
        m.web = "down";
        m.bank["silent"] = true;
        web = bank = true;
    } else if (what == "status") {
        m.web = c.args[2] == "200" ? "answer" : c.args[2] == "401" ? "refuse" : "status:" + c.args[2];
        web = true;
    } else if (what == "unreachable" || what == "hang" || what == "stall" || what == "reset") {
        m.web = what;
        web = true;
    } else {
        bank = true;
        if (what == "silent") {
            if (c.args.size() > 2) {
                json phases = json::array();
                std::istringstream in(c.args[2]);
                std::string p;
                while (std::getline(in, p, ','))
                    phases.push_back(p);
                m.bank["silent"] = phases;
            } else {
                m.bank["silent"] = true;
            }
        } else if (what == "chattering") {
            json chatter = json::object();
            double ms = 150;
            if (c.args.size() > 2 && !parseNumber(c.args[2], &ms)) {
                chatter["text"] = c.args[2];
                ms = 150;
            } else if (c.args.size() > 3) {
                chatter["text"] = c.args[3];
            }
            chatter["everyMs"] = (int)ms;
            m.bank["chatter"] = chatter;
        } else if (what == "garbled") {
            m.bank["garbled"] = true;
        } else if (what == "mac") {
            m.bank["mac"] = c.args[2];
        } else if (what == "version") {
            m.bank["version"] = c.args[2];
        } else if (what == "delay") {
            double ms;
            parseNumber(c.args[2], &ms);
            m.bank["delayMs"] = (int)ms;
        }
    }
    say("module " + std::to_string(n) + ": web server " + m.web + ", serial port " +
        (m.bank.empty() ? std::string("healthy") : m.bank.dump()));
    if (!started_)
        return Outcome::Done; // the simulators start with it
    auto *vbox = dynamic_cast<VirtualBoard *>(&board_);
    if (web && vbox != nullptr && (m.web == "down" || m.web == "unreachable" || routedAway_.count(n))) {
        // The virtual box forwards each module's address to the port its
        // web server had at boot. A module down or unreachable at run time
        // is one the controller has no route to: "unreachable" (no route to
        // host at once, as for a module that no longer answers ARP) or
        // "blackhole" (the connection request goes nowhere).
        std::string address = "168.95.0." + std::to_string(10 + n) + "/32";
        std::string cmd = m.web == "down"          ? "ip route replace unreachable " + address
                          : m.web == "unreachable" ? "ip route replace blackhole " + address
                                                   : "ip route del " + address + " 2>/dev/null; true";
        if (vbox->guest(cmd) != 0) {
            say("the guest did not take the route");
            return Outcome::Error;
        }
        if (m.web == "down" || m.web == "unreachable") {
            routedAway_[n] = m.web;
            say("virtual box: module " + std::to_string(n) + (m.web == "down" ? " refused" : " unreachable") +
                " by a route of the controller");
            web = false;
        } else {
            routedAway_.erase(n);
        }
    }
    bool ok = true;
    if (web) {
        // The servers' control FIFO where they have one; else (the simulated
        // board only) a restart with the new modes.
        int rc = setWebMode(n, m.web);
        ok = rc == 0 || (rc < 0 && vbox == nullptr && startModuleSimulator(false, true));
        if (!ok) {
            say("the module web servers cannot play \"" + m.web + "\" at run time here");
            return Outcome::Error;
        }
    }
    if (bank && vbox != nullptr && what == "down") {
        say("module " + std::to_string(n) + "'s serial side keeps answering (the virtual box's module bank takes "
            "serial settings only before start)");
        return Outcome::Done;
    }
    return bank ? restartBank() : Outcome::Done;
}

// The module bank takes its settings when it starts: before the box's
// start they wait for it; afterwards the bank starts again with them (not
// while the start-up uses the port; on the virtual box not at all).
Outcome Session::restartBank()
{
    if (!started_)
        return Outcome::Done;
    if (dynamic_cast<VirtualBoard *>(&board_) != nullptr) {
        say("the virtual box's module bank takes serial settings only before start");
        return Outcome::Error;
    }
    if (phase_ == Phase::LinkRunning || phase_ == Phase::WaitReady) {
        say("the start-up is using the serial port: set the module bank again once the box is up");
        return Outcome::Error;
    }
    if (!startModuleSimulator(true, true)) {
        say("the module bank did not start again with the setting");
        return Outcome::Error;
    }
    return Outcome::Done;
}

int Session::setWebMode(int n, const std::string &mode)
{
    std::string control = board_.path("/sim/webmodules/control");
    struct stat st;
    if (stat(control.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
        return -1;
    int fd = open(control.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::string line = std::to_string(n) + "=" + mode + "\n";
    bool written = write(fd, line.data(), line.size()) == (ssize_t)line.size();
    close(fd);
    if (!written)
        return 1;
    // Applied once the ports file shows the module in its new mode.
    std::string want = std::to_string(n) + " ";
    bool ok = waitUntil(
        [&] {
            std::istringstream in(readFile(board_.path("/sim/webmodules/ports")));
            std::string l;
            while (std::getline(in, l))
                if (l.compare(0, want.size(), want) == 0 && l.size() > mode.size() &&
                    l.compare(l.size() - mode.size() - 1, mode.size() + 1, " " + mode) == 0)
                    return true;
            return false;
        },
        10 * limitScale(), "the module web server to take " + line.substr(0, line.size() - 1),
        [&] { return readFile(board_.path("/sim/webmodules/ports")); });
    return ok ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The platform

int Session::runOnController(const std::vector<std::string> &argv, std::string *out)
{
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    auto *vbox = dynamic_cast<VirtualBoard *>(&board_);
    if (vbox != nullptr && argv[0] == "boxctl") {
        // The board's own tool, not on the box's flash.
        std::string cmd = "/mnt/tools/boxctl";
        for (const std::string &a : args)
            cmd += " " + shellQuote(a);
        return vbox->guest(cmd + " 2>&1", out, 60 * limitScale());
    }
    return board_.runBoxProgram(argv[0], args, out);
}

Outcome Session::platform(const Command &c)
{
    if (c.verb == "publish") {
        std::string payload = c.args.size() > 1 ? c.args[1] : "";
        if (!board_.publish(c.args[0], payload)) {
            say("cannot publish \"" + c.args[0] + "\"");
            return Outcome::Error;
        }
        say("published \"" + c.args[0] + "\" " + json(payload).dump());
        return Outcome::Done;
    }
    if (c.verb == "status" || c.verb == "config") {
        json tree = c.verb == "status" ? board_.statusTree() : board_.configTree();
        if (!tree.is_object()) {
            say("the " + std::string(c.verb == "status" ? "status" : "configuration") + " store cannot be read");
            return Outcome::Error;
        }
        json v = valueAt(tree, c.args.empty() ? "" : c.args[0]);
        std::string text = v.is_null() ? "(not set)" : v.dump(2);
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line))
            out_("  " + line);
        return Outcome::Done;
    }
    // factory
    if (c.args.size() == 2) {
        int rc;
        std::string err;
        if (!started_ || dynamic_cast<NativeBoard *>(&board_)) {
            rc = factory_write_data(c.args[0].c_str(), c.args[1].c_str());
            if (!started_)
                factorySet_[c.args[0]] = c.args[1];
        } else {
            rc = runOnController({"boxctl", "factory", "set", c.args[0], c.args[1]}, &err);
        }
        if (rc != 0) {
            say("cannot set the factory record " + c.args[0] + (err.empty() ? "" : ": " + err));
            return Outcome::Error;
        }
        say("factory record " + c.args[0] + " = " + json(c.args[1]).dump());
        return Outcome::Done;
    }
    std::vector<std::string> names = {"ProductID", "AppImgVer", "BootVer", "SerialNumber", "MacAddress"};
    if (!c.args.empty())
        names = {c.args[0]};
    for (const std::string &name : names) {
        std::string text;
        int rc;
        if (!started_ || dynamic_cast<NativeBoard *>(&board_)) {
            char *value = nullptr;
            rc = factory_read_data(name.c_str(), &value);
            if (rc == 0 && value != nullptr)
                text = value;
            free(value);
        } else {
            rc = runOnController({"boxctl", "factory", "get", name}, &text);
            while (!text.empty() && text.back() == '\n')
                text.pop_back();
        }
        out_("  " + name + ": " + (rc == 0 ? json(text).dump() : std::string("(none)")));
    }
    return Outcome::Done;
}

// ---------------------------------------------------------------------------
// show

std::string Session::programOutput(const std::string &name)
{
    return board_.programOutput(name, passes_);
}

Outcome Session::show(const Command &c)
{
    const std::string &what = c.args[0];
    std::vector<std::string> lines;
    if (what == "led") {
        LedEdges edges = relativeEdges(parseLedLog(readFile(logPath("led.log"))), start_);
        if (edges.size() > 40)
            edges.erase(edges.begin(), edges.end() - 40);
        lines = ledTimeline(edges, elapsed());
        lines.insert(lines.begin(), std::string("LED (line 202) now ") +
                                        (edges.empty() ? "unknown" : edges.back().second ? "lit" : "dark") +
                                        "; recent timeline, seconds since the start:");
    } else if (what == "lines") {
        std::string listing;
        if (auto *vbox = dynamic_cast<VirtualBoard *>(&board_)) {
            vbox->guest("cd /sys/class/gpio && for d in gpio[0-9]*; do [ -e \"$d\" ] && echo \"${d#gpio} "
                        "$(cat $d/direction) $(cat $d/value)\"; done",
                        &listing);
        } else {
            std::string dir = board_.path("/sys/class/gpio/");
            for (int n = 0; n < 300; ++n) {
                std::string d = dir + "gpio" + std::to_string(n);
                struct stat st;
                if (stat(d.c_str(), &st) != 0)
                    continue;
                std::string dirn = readFile(d + "/direction"), value = readFile(d + "/value");
                while (!dirn.empty() && dirn.back() == '\n')
                    dirn.pop_back();
                while (!value.empty() && value.back() == '\n')
                    value.pop_back();
                listing += std::to_string(n) + " " + dirn + " " + value + "\n";
            }
        }
        lines.push_back("exported GPIO lines (line direction value):");
        std::istringstream in(listing);
        std::string l;
        while (std::getline(in, l))
            lines.push_back("  " + l);
    } else if (what == "serial") {
        int ch = c.args.size() > 1 ? std::stoi(c.args[1]) : 0;
        lines = serialTail(readFile(logPath("modulebank.log")), ch, 20, start_);
        lines.insert(lines.begin(), "serial traffic (module bank)" +
                                        (ch ? ", channel " + std::to_string(ch) : std::string(", every channel")) +
                                        ", last records:");
    } else if (what == "clients") {
        lines = board_.consoleClients();
        lines.insert(lines.begin(), "console clients running: " + std::to_string(lines.size()));
    } else if (what == "output") {
        std::string text = programOutput(c.args[1]);
        lines.push_back(c.args[1] + ", start-up " + std::to_string(passes_) + ", last lines:");
        std::istringstream in(seenText(text, 20));
        std::string l;
        while (std::getline(in, l))
            lines.push_back("  " + l);
    } else if (what == "events") {
        lines.push_back("events seen on the bus:");
        for (const BusEvent &e : events_) {
            char text[64];
            snprintf(text, sizeof(text), "  %6.1f  ", e.at);
            lines.push_back(text + e.topic + " " + json(e.payload).dump());
        }
    } else if (what == "modules") {
        for (const auto &m : modules_)
            lines.push_back("module " + std::to_string(m.first) + ": web server " + m.second.web + ", serial port " +
                            (m.second.bank.empty() ? std::string("healthy") : m.second.bank.dump()));
    }
    for (const std::string &l : lines)
        out_(l);
    return Outcome::Done;
}

// ---------------------------------------------------------------------------
// The controller

Outcome Session::controller(const Command &c)
{
    if (c.verb == "reboot") {
        std::string out;
        say("controller: running reboot");
        if (auto *vbox = dynamic_cast<VirtualBoard *>(&board_)) {
            // The control line may end with the machine before it answers.
            vbox->guest("reboot", &out, 10);
            return Outcome::Done;
        }
        return runOnController({board_.path("/sim/bin/reboot")}, &out) == 0 ? Outcome::Done : Outcome::Error;
    }
    if (c.verb == "shell") {
        auto *vbox = dynamic_cast<VirtualBoard *>(&board_);
        if (vbox == nullptr) {
            say("the simulated board has no shell of its own (its programs run on this machine under the board "
                "root); use run");
            return Outcome::Error;
        }
        std::string cmd, out;
        for (const std::string &a : c.args)
            cmd += (cmd.empty() ? "" : " ") + a;
        int rc = vbox->guest(cmd + " 2>&1", &out, 60);
        std::istringstream in(out);
        std::string l;
        while (std::getline(in, l))
            out_("  " + l);
        out_("  (exit status " + std::to_string(rc) + ")");
        return rc == 0 ? Outcome::Done : Outcome::Error;
    }
    std::string out;
    int rc = runOnController(c.args, &out);
    std::istringstream in(out);
    std::string l;
    while (std::getline(in, l))
        out_("  " + l);
    out_("  (" + c.args[0] + " exit status " + std::to_string(rc) + ")");
    return rc == 0 ? Outcome::Done : Outcome::Error;
}

// ---------------------------------------------------------------------------
// Waits and expectations

Outcome Session::wait(const Command &c)
{
    const std::string &what = c.args[0];
    double began = elapsed();
    auto limit = [&](double fallback) { return (c.limit > 0 ? c.limit : fallback) * limitScale(); };
    bool ok = false;
    if (what == "up") {
        ok = waitUntil([&] { return phase_ == Phase::Up || phase_ == Phase::Failed; }, limit(180), "the box to be up",
                       [&] { return std::string("start-up ") + std::to_string(passes_) + " not over"; }) &&
             phase_ == Phase::Up;
    } else if (what == "event") {
        std::string topic = c.args[1];
        bool anyPayload = c.args.size() < 3;
        size_t from = eventsWaited_;
        ok = waitUntil(
            [&] {
                for (size_t i = from; i < events_.size(); ++i)
                    if (events_[i].topic == topic && (anyPayload || events_[i].payload == c.args[2])) {
                        eventsWaited_ = i + 1;
                        return true;
                    }
                return false;
            },
            limit(30), "the event \"" + topic + "\"" + (anyPayload ? "" : " " + json(c.args[2]).dump()), [&] {
                std::string s;
                for (size_t i = from; i < events_.size(); ++i)
                    s += (s.empty() ? "" : ", ") + events_[i].topic + " " + json(events_[i].payload).dump();
                return s.empty() ? std::string("no event since the last one waited for") : s;
            });
    } else if (what == "output") {
        std::string key = c.args[1] + "-" + std::to_string(passes_);
        // The controller may reboot (a new start-up pass) within the same
        // turn as the line: the pass the wait began in is read to its end too.
        int firstPass = passes_;
        ok = waitUntil(
            [&] {
                for (int pass = firstPass; pass <= passes_; ++pass) {
                    std::string text = board_.programOutput(c.args[1], pass);
                    key = c.args[1] + "-" + std::to_string(pass);
                    size_t at = text.find(c.args[2], outputWaited_[key]);
                    if (at != std::string::npos) {
                        outputWaited_[key] = at + c.args[2].size();
                        return true;
                    }
                }
                return false;
            },
            limit(30), "\"" + c.args[2] + "\" in " + c.args[1] + "'s output",
            [&] {
                std::string text = programOutput(c.args[1]);
                return "\n" + seenText(text.substr(std::min(outputWaited_[key], text.size())));
            });
    } else if (what == "status") {
        std::string path = c.args[1];
        bool anyValue = c.args.size() < 3;
        ok = waitUntil(
            [&] {
                json v = valueAt(board_.statusTree(), path);
                return anyValue ? !v.is_null() && v != json("") : valueText(v) == c.args[2];
            },
            limit(30), "status " + path + (anyValue ? " to be set" : " = " + c.args[2]),
            [&] { return path + " = " + valueText(valueAt(board_.statusTree(), path)); });
    } else if (what == "clients") {
        ok = waitUntil([&] { return std::to_string(board_.consoleClients().size()) == c.args[1]; }, limit(60),
                       c.args[1] + " console clients", [&] {
                           std::vector<std::string> clients = board_.consoleClients();
                           std::string s = std::to_string(clients.size()) + " running";
                           for (const std::string &cl : clients)
                               s += "; " + cl;
                           return s;
                       });
    } else if (what == "reboot") {
        // A reboot since the previous `wait reboot` (it may come within the
        // same turn as the line before it), then its start-up.
        ok = waitUntil([&] { return reboots_ > rebootsWaited_ && (phase_ == Phase::Up || phase_ == Phase::Failed); },
                       limit(180), "the controller reboot and its start-up",
                       [&] { return reboots_ > rebootsWaited_ ? "the start-up after the reboot not over" : "no reboot requested"; }) &&
             phase_ == Phase::Up;
        if (ok)
            rebootsWaited_ = reboots_;
    } else if (what == "check") {
        const NamedCheck *nc = nullptr;
        for (const NamedCheck &k : checks_)
            if (k.name == c.args[1])
                nc = &k;
        if (nc == nullptr) {
            say("no check \"" + c.args[1] + "\" (help check lists them)");
            return Outcome::Error;
        }
        // The result when the wait ends is the check's result.
        Check last{false, ""};
        ok = waitUntil([&] { return (last = nc->run(*this)).ok; }, limit(30), nc->description,
                       [&] { return last.seen; });
        checkResults_.emplace_back(nc->description, last);
    } else if (what == "released") {
        ok = waitUntil([&] { return !buttonActive_; }, limit(120), "the button's release", nullptr);
    } else {
        double seconds;
        parseNumber(what, &seconds);
        double until = elapsed() + seconds;
        waitUntil([&] { return elapsed() >= until; }, seconds + 1, "", nullptr);
        ok = !stopRequested;
    }
    if (stopRequested)
        return Outcome::Quit;
    if (ok && elapsed() - began >= 0.1) {
        // "what (X s)", as every step's time is told.
        char text[48];
        snprintf(text, sizeof(text), " (%.1f s)", elapsed() - began);
        say((c.line.empty() ? "wait " + what : c.line) + text);
    }
    return ok ? Outcome::Done : Outcome::Failed;
}

Outcome Session::expect(const Command &c)
{
    const std::string &what = c.args[0];
    bool negate = what == "no";
    const std::string &kind = negate ? c.args[1] : what;
    if (kind == "status" || kind == "config") {
        json tree = kind == "status" ? board_.statusTree() : board_.configTree();
        if (!tree.is_object())
            return fail(c.line, "the " + kind + " store cannot be read");
        std::string v = valueText(valueAt(tree, c.args[1]));
        if (v != c.args[2])
            return fail(c.line, c.args[1] + " = " + v);
    } else if (kind == "line") {
        std::string value;
        if (auto *vbox = dynamic_cast<VirtualBoard *>(&board_))
            vbox->guest("cat /sys/class/gpio/gpio" + c.args[1] + "/value 2>/dev/null", &value);
        else
            value = readFile(board_.path("/sys/class/gpio/gpio" + c.args[1] + "/value"));
        while (!value.empty() && value.back() == '\n')
            value.pop_back();
        if (value != c.args[2])
            return fail(c.line, "line " + c.args[1] + (value.empty() ? " not exported" : " reads " + value));
    } else if (kind == "output") {
        const std::string &program = c.args[negate ? 2 : 1], &text = c.args[negate ? 3 : 2];
        std::string out = programOutput(program);
        size_t at = out.find(text);
        if ((at != std::string::npos) == negate)
            return fail(c.line, negate ? out.substr(at, std::min<size_t>(out.size() - at, 200))
                                       : "\n" + seenText(out));
    } else if (kind == "clients") {
        std::vector<std::string> clients = board_.consoleClients();
        if (std::to_string(clients.size()) != c.args[1]) {
            std::string s = std::to_string(clients.size()) + " running";
            for (const std::string &cl : clients)
                s += "; " + cl;
            return fail(c.line, s);
        }
    } else if (kind == "file") {
        const std::string &path = c.args[negate ? 2 : 1];
        bool exists = board_.fileExists(path);
        if (exists == negate)
            return fail(c.line, path + (exists ? " exists" : " does not exist"));
    }
    say("ok: " + c.line);
    return Outcome::Done;
}

// ---------------------------------------------------------------------------
// Named checks

void Session::addCheck(const std::string &name, const std::string &description, CheckFn check)
{
    checks_.push_back(NamedCheck{name, description, std::move(check)});
}

void Session::addStep(const std::string &name, const std::string &description, StepFn step)
{
    steps_.push_back(NamedStep{name, description, std::move(step)});
}

std::string Session::checkList() const
{
    std::string out;
    for (const NamedCheck &c : checks_)
        out += "  check " + c.name + ": " + c.description + "\n";
    return out.empty() ? "  (no named checks in this program)\n" : out;
}

std::string Session::stepList() const
{
    std::string out;
    for (const NamedStep &c : steps_)
        out += "  step " + c.name + ": " + c.description + "\n";
    return out.empty() ? "  (no named steps in this program)\n" : out;
}

Outcome Session::check(const Command &c)
{
    for (NamedCheck &nc : checks_) {
        if (nc.name != c.args[0])
            continue;
        Check r = nc.run(*this);
        checkResults_.emplace_back(nc.description, r);
        say(std::string(r.ok ? "ok: " : "FAILED: ") + nc.description + (r.seen.empty() ? "" : ": " + r.seen));
        return r.ok ? Outcome::Done : Outcome::Failed;
    }
    say("no check \"" + c.args[0] + "\" (help check lists them)");
    return Outcome::Error;
}

Outcome Session::step(const Command &c)
{
    for (NamedStep &ns : steps_)
        if (ns.name == c.args[0])
            return ns.run(*this) ? Outcome::Done : Outcome::Error;
    say("no step \"" + c.args[0] + "\" (help step lists them)");
    return Outcome::Error;
}

} // namespace sim
