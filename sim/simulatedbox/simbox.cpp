// The simulated box: the box's programs as separate processes on a
// simulated board, meeting only through the stores, the bus, /tmp, the GPIO
// lines and the processes they start, as on the box.
//
// It plays, in order:
//   1. the start-up: ledIndicator, resetButton DEFAULT 0, moduleFwUpdate,
//      then moduleLink's pass over the module bank, which starts
//      consoleKeeper (versions, console clients, readiness flags);
//   2. a firmware update: a package built with fwpkg stored at
//      /tmp/fw1830.bin, "CURLUpdatePath" published, "systemStatusConfigChanged"
//      published after every change of the progress flag (as the box's
//      outside publisher does), up to the controller reboot;
//   3. the controller reboot: every program stopped, /tmp and the GPIO lines
//      reset, the start-up run again;
//   4. a reset-button hold of about 10 s that switches the addressing mode;
// then prints a summary and checks what the scenario expects (checks.h).
//
// Every wait ends on the event it waits for: a line of a program's output,
// a record of the bank, the web servers or the LED, the controller's
// console. A limit ends a wait only as a fault of the box; it is sized from
// the board's own pace, measured at every boot (one start of curl): the
// sleeps of the box's programs count once and a half, their work and
// process starts ten times. The progress lines say what each step took.
//
// The same scenarios play on the simulated board (default) or, with --vm, on
// the virtual box: the cross-built programs at their real paths on an ARM
// Linux kernel under qemu-system-arm (sim/vbox/). Both boards implement
// BoxBoard (boxboard.h); the steps, the summary and the checks here are the
// same for both.
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "board.h"
#include "boxboard.h"
#include "checks.h"
#include "nativeboard.h"
#include "platform.h"
#include "virtualboard.h"

using nlohmann::json;

namespace {

volatile sig_atomic_t interrupted = 0;

void onSignal(int)
{
    interrupted = 1;
}

// ---------------------------------------------------------------------------
// Scenarios

struct Scenario {
    const char *name;
    const char *description;
    const char *bank;   // module bank scenario (JSON), "" for four healthy modules
    const char *web[4]; // module web servers: answer, refuse, down
    bool goodPackage;   // false: a package with another product's identifier
    int downModule;     // a module silent on the serial port and without web server, or 0
};

const Scenario scenarios[] = {
    {"default", "four healthy modules, a valid package, a 10 s button hold", "",
     {"answer", "answer", "answer", "answer"}, true, 0},
    {"module-down", "module 3 is down: silent on the serial port, no web server (the update then waits 70 s)",
     R"({"modules":{"3":{"silent":true}}})", {"answer", "answer", "down", "answer"}, true, 3},
    {"wrong-mac", "module 2 reports a foreign MAC and is given its fixed one",
     R"({"modules":{"2":{"mac":"02-4e-7a-00-00-77"}}})", {"answer", "answer", "answer", "answer"}, true, 0},
    {"rejected-package", "the package carries another product's identifier and is rejected", "",
     {"answer", "answer", "answer", "answer"}, false, 0},
};

const char *const PRODUCT_ID = "KVD-4X";
const char *const TOPICS[] = {"CURLUpdatePath", "systemStatusConfigChanged", "UpgradeSlaveVersionQuery"};
const int TOPIC_COUNT = sizeof(TOPICS) / sizeof(TOPICS[0]);

// ---------------------------------------------------------------------------

struct Event {
    double at;
    std::string topic;
    std::string payload;
};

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

std::string describe(const json &v)
{
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// Flattens a branch into "path=value" texts.
void flatten(const json &node, const std::string &path, std::vector<std::string> &out)
{
    if (node.is_object()) {
        for (auto it = node.begin(); it != node.end(); ++it)
            flatten(it.value(), path.empty() ? it.key() : path + "." + it.key(), out);
    } else if (!node.is_null()) {
        out.push_back(path + "=" + describe(node));
    }
}

// The value at a dotted path, or null; never throws.
json at(const json &root, const std::string &dotted)
{
    const json *node = &root;
    size_t start = 0;
    while (start <= dotted.size()) {
        size_t dot = dotted.find('.', start);
        std::string name = dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!node->is_object() || !node->contains(name))
            return json();
        node = &(*node)[name];
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return *node;
}

std::string textAt(const json &root, const std::string &dotted, const std::string &fallback = "")
{
    json v = at(root, dotted);
    return v.is_null() ? fallback : describe(v);
}

size_t countLines(const std::string &text)
{
    return (size_t)std::count(text.begin(), text.end(), '\n');
}

typedef std::map<std::string, std::string> Fields;

class SimulatedBox {
public:
    SimulatedBox(const Scenario &s, sim::BoxBoard &board, bool keep)
        : scenario_(s), board_(board), start_(sim::timeOfDay())
    {
        if (keep)
            board_.keepRoot();
        keep_ = keep;
    }
    int run();

private:
    void progress(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    bool waitUntil(const std::function<bool()> &pred, double seconds, const char *what);
    // The limit of a step: `sleeps` seconds the box's programs sleep in it,
    // `work` seconds of their work and `starts` process starts at the pace
    // measured at this boot.
    double limit(double sleeps, double work, double starts) const;
    // Waits for a step; -1 on the limit, else the seconds it took.
    double waitStep(const std::function<bool()> &pred, double sleeps, double work, double starts, const char *what);
    bool sawInUpdate(const char *text) { return programOutput("moduleFwUpdate").find(text) != std::string::npos; }
    void tick();

    bool prepareBoard();
    bool startSimulators();
    bool reportBoardLines();
    bool startUp(bool first);
    bool firmwareUpdate();
    bool uploadsAndRequests();
    bool resetTools();
    void recordFiles(bool afterReboot);
    bool controllerReboot();
    bool buttonHold();
    void summary();
    int checks();

    std::string logPath(const std::string &name) const { return board_.path("/sim/log/" + name); }
    std::string programOutput(const std::string &name) { return board_.programOutput(name, passes_); }
    std::vector<Fields> webLog();
    std::vector<std::pair<double, bool>> ledEdges();
    void subscribe();

    const Scenario &scenario_;
    sim::BoxBoard &board_;
    bool keep_ = false;
    double start_;
    std::vector<Event> events_;
    int lastFlag_ = -1;
    std::string imageDigest_;
    bool rebootSeen_ = false;
    int passes_ = 0;
    int updatePass_ = 0;
    double pace_ = 0;
    std::string bootProtoBefore_ = "DHCP";
    json configBefore_;
    // Host times of the flag going on and of the end of the update's blinks.
    double flagOnAt_ = 0, blinksUntil_ = 0;
    double resetToolsAt_ = 0;
    bool resetToolsRan_ = false;
    std::vector<std::string> tmpAtBoot_, flashBefore_, flashAfter_;
    bool filesRecorded_[2] = {false, false};
    // The box's state at the end, taken while it still runs.
    std::vector<std::string> clientsAtEnd_;
    json statusAtEnd_;
    json configAtEnd_;
    bool packageKept_ = false;
};

void SimulatedBox::progress(const char *fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    printf("[%6.1fs] %s\n", sim::timeOfDay() - start_, text);
    fflush(stdout);
}

void SimulatedBox::subscribe()
{
    board_.subscribe(std::vector<std::string>(TOPICS, TOPICS + TOPIC_COUNT));
}

// One turn of the world around the box: the events it publishes, and the
// box's outside publisher, which announces every change of the update
// progress flag (the LED daemon relies on it).
void SimulatedBox::tick()
{
    board_.poll();
    for (sim::BoardEvent &e : board_.takeEvents())
        events_.push_back(Event{sim::timeOfDay() - start_, e.topic, e.payload});
    int flag = board_.progressFlag();
    if (flag >= 0 && flag != lastFlag_) {
        if (lastFlag_ != -1 || flag == 1) {
            progress("outside publisher: progress flag now %s, publishing \"systemStatusConfigChanged\"",
                     flag ? "on" : "off");
            board_.publish("systemStatusConfigChanged", "system.update.progressEvent");
        }
        lastFlag_ = flag;
    }
}

bool SimulatedBox::waitUntil(const std::function<bool()> &pred, double seconds, const char *what)
{
    double deadline = sim::timeOfDay() + seconds;
    double nextNote = sim::timeOfDay() + 15;
    while (!interrupted) {
        tick();
        if (pred())
            return true;
        if (sim::timeOfDay() > deadline) {
            progress("gave up waiting for %s after %.0f s", what, seconds);
            return false;
        }
        if (sim::timeOfDay() > nextNote) {
            progress("  ... still waiting for %s", what);
            nextNote = sim::timeOfDay() + 15;
        }
        sim::sleepMs(20);
    }
    return false;
}

// ---------------------------------------------------------------------------
// The steps

bool SimulatedBox::prepareBoard()
{
    progress("%s", board_.describe().c_str());
    // Factory records and the stored configuration.
    bool ok = factory_write_data("ProductID", PRODUCT_ID) == 0 && factory_write_data("AppImgVer", "2.3.7") == 0 &&
              factory_write_data("BootVer", "1.0.4") == 0 &&
              user_config_update("{\"network\":{\"eth0\":{\"bootProto\":\"DHCP\"}}}") == 0;
    // The box's flash: its programs and settings.
    ok = ok && board_.installFlash();
    if (!ok)
        progress("cannot prepare the board root");
    return ok;
}

bool SimulatedBox::startSimulators()
{
    progress("simulated board: GPIO tree, module bank on the serial port, module web servers, LED recorder");
    std::vector<std::string> bankArgs = {"--root", board_.root()};
    if (scenario_.bank[0] != '\0') {
        sim::writeFile(board_.path("/sim/bank-scenario.json"), scenario_.bank);
        bankArgs.push_back("--scenario");
        bankArgs.push_back(board_.path("/sim/bank-scenario.json"));
    }
    board_.startSimulator(sim::simDir() + "/kvdbank", bankArgs, "kvdbank");
    std::vector<std::string> webArgs = {board_.root()};
    for (int i = 0; i < 4; ++i)
        webArgs.push_back(std::to_string(i + 1) + "=" + scenario_.web[i]);
    board_.startSimulator(sim::simDir() + "/moduleWebServers", webArgs, "moduleWebServers");
    struct stat st;
    return waitUntil([&] { return lstat(board_.path("/dev/ttyS10").c_str(), &st) == 0; }, 10,
                     "the module bank's serial port") &&
           waitUntil([&] { return stat(board_.path("/sim/webmodules/ports").c_str(), &st) == 0; }, 10,
                     "the module web servers") &&
           board_.startBoardLines() && reportBoardLines();
}

bool SimulatedBox::reportBoardLines()
{
    std::string lines = board_.linesDescription();
    if (!lines.empty())
        progress("%s", lines.c_str());
    return true;
}

double SimulatedBox::limit(double sleeps, double work, double starts) const
{
    return 1.5 * sleeps + 10 * (work + starts * pace_);
}

double SimulatedBox::waitStep(const std::function<bool()> &pred, double sleeps, double work, double starts,
                              const char *what)
{
    double begin = sim::timeOfDay();
    if (!waitUntil(pred, limit(sleeps, work, starts), what))
        return -1;
    return sim::timeOfDay() - begin;
}

bool SimulatedBox::startUp(bool first)
{
    ++passes_;
    progress("%s: ledIndicator, resetButton DEFAULT 0, moduleFwUpdate, then moduleLink",
             first ? "start-up" : "start-up after the reboot");
    if (!board_.startDaemons(passes_))
        return false;
    pace_ = board_.processStartSeconds();
    if (board_.bootSeconds() > 0)
        progress("boot %d: the box answered after %.1f s; one start of curl takes %.2f s there", passes_,
                 board_.bootSeconds(), pace_);
    double took = waitStep([&] { return at(board_.statusTree(), "system.slaveMcu.isReady") == json(true); }, 0, 2, 4,
                           "moduleFwUpdate to declare itself ready");
    if (took < 0)
        return false;
    progress("moduleFwUpdate ready (%.1f s)", took);
    subscribe();
    progress("moduleLink: MAC check, version read, provisioning and status read over /dev/ttyS10, "
             "paced by 200 ms quiet ticks");
    if (!board_.startModuleLink(passes_))
        return false;
    // About twenty quiet ticks of 200 ms and thirty channel selections.
    took = waitStep([&] { return board_.moduleLinkEnded(); }, 0, 5, 35, "moduleLink to end");
    if (took < 0)
        return false;
    progress("moduleLink ended (%.1f s); it started consoleKeeper", took);
    // The box's status service announces the tree it now holds; the LED
    // daemon takes its first look at the progress flag.
    progress("outside publisher: start-up status in place, publishing \"systemStatusConfigChanged\"");
    board_.publish("systemStatusConfigChanged", "system");
    progress("consoleKeeper: versions, then the console clients (killall, 1 s, start, first check 10 s later)");
    took = waitStep([&] { return !textAt(board_.statusTree(), "device.deviceVersion.appMain").empty(); }, 0, 1, 3,
                    "consoleKeeper to publish the versions");
    if (took < 0)
        return false;
    progress("versions published (%.1f s)", took);
    took = waitStep([&] {
        json s = at(board_.statusTree(), "system.slaveMcu");
        for (int n = 1; n <= 4; ++n)
            if (at(s, "module" + std::to_string(n)).is_null())
                return false;
        return true;
    }, 11, 1, 8, "the first readiness check of the console clients");
    if (took < 0)
        return false;
    progress("console clients checked (%.1f s)", took);
    recordFiles(!first);
    return true;
}

// Before the reboot, a file left in /tmp and on the flash, and what the
// flash holds; after it, /tmp at the boot and the flash at the same point.
void SimulatedBox::recordFiles(bool afterReboot)
{
    if (afterReboot) {
        filesRecorded_[1] = board_.tmpAtBoot(passes_, &tmpAtBoot_) && board_.listFiles("/mnt/mtd", true, &flashAfter_);
        return;
    }
    filesRecorded_[0] = board_.writeBoxFile("/tmp/simbox-left-before-reboot", "from the first boot") &&
                        board_.writeBoxFile("/mnt/mtd/simbox-left-before-reboot", "from the first boot") &&
                        board_.listFiles("/mnt/mtd", true, &flashBefore_);
}

// An engineer on the box's console resets the PHY and the switch, then sets
// the reset control line; the board's pull-ups hold the released reset
// lines high.
bool SimulatedBox::resetTools()
{
    progress("engineer on the console: phyReset, then resetLine RESET 1 (lines 40, 41, 231)");
    resetToolsAt_ = sim::timeOfDay();
    if (!board_.setOutsideLevel(40, 1) || !board_.setOutsideLevel(41, 1)) {
        progress("cannot set the pull-ups of lines 40 and 41");
        return false;
    }
    std::string out;
    double begin = sim::timeOfDay();
    int phy = board_.runBoxProgram("phyReset", {}, &out);
    int reset = board_.runBoxProgram("resetLine", {"RESET", "1"}, &out);
    resetToolsRan_ = phy == 0 && reset == 0;
    progress("phyReset ended with %d, resetLine with %d (%.1f s)", phy, reset, sim::timeOfDay() - begin);
    return resetToolsRan_;
}

bool SimulatedBox::firmwareUpdate()
{
    // A package as the box's upload page stores it: the controller's own
    // image (which this daemon skips) and the module image.
    std::string image;
    unsigned seed = 1830;
    for (int i = 0; i < 96 * 1024; ++i) {
        seed = seed * 1103515245u + 12345u;
        image += (char)(seed >> 16);
    }
    sim::writeFile(board_.path("/sim/work/LPC1830_app.bin"), image);
    sim::writeFile(board_.path("/sim/work/NUC977_app.bin"), std::string(32 * 1024, '\x5a'));
    imageDigest_ = sha256Hex(image);
    std::string err;
    std::vector<std::string> args = {"create", board_.path("/sim/work/fw1830.bin"), "--product",
                                     scenario_.goodPackage ? PRODUCT_ID : "OTHER-BOX", "--child",
                                     board_.path("/sim/work/NUC977_app.bin"), "--cpu", "NUC977", "--child",
                                     board_.path("/sim/work/LPC1830_app.bin"), "--cpu", "LPC1830",
                                     "--fw-version", "1.3.0"};
    if (board_.runTool(sim::binDir() + "/fwpkg", args, &err) != 0) {
        progress("fwpkg create failed: %s", err.c_str());
        return false;
    }
    if (!board_.storeFile("/tmp/fw1830.bin", board_.path("/sim/work/fw1830.bin"))) {
        progress("cannot store the package at /tmp/fw1830.bin");
        return false;
    }
    updatePass_ = passes_;
    progress("firmware update: package at /tmp/fw1830.bin (controller image + %zu-byte module image, "
             "sha256 %.12s...); publishing \"CURLUpdatePath\"",
             image.size(), imageDigest_.c_str());
    board_.publish("CURLUpdatePath", "/tmp/fw1830.bin");
    double took = waitStep([&] { return lastFlag_ == 1; }, 0, 1, 3, "the update progress flag");
    if (took < 0)
        return false;
    flagOnAt_ = sim::timeOfDay();
    progress("progress flag on (%.1f s); the LED blinks while it is on; moduleFwUpdate walks the package and "
             "waits 5 s", took);
    took = waitStep([&] { return sawInUpdate("get correct file.") || sawInUpdate("get wrong file."); }, 5, 2, 2,
                    "the package to be judged");
    if (took < 0)
        return false;
    if (sawInUpdate("get wrong file.")) {
        progress("moduleFwUpdate rejected the package (%.1f s): the flag stays on, the package stays in /tmp",
                 took);
        if (scenario_.goodPackage)
            return false;
        // The LED goes on blinking: four whole periods seen.
        took = waitStep([&] {
            return sim::checkUpdateBlinks(sim::parseLedLog(sim::readFile(logPath("led.log"))), flagOnAt_,
                                          sim::timeOfDay(), 4, 0.35)
                .ok;
        }, 10, 1, 0, "four blink periods");
        blinksUntil_ = sim::timeOfDay();
        if (took >= 0)
            progress("the LED blinked on (%.1f s)", took);
        return took >= 0;
    }
    progress("moduleFwUpdate found the package correct (%.1f s)", took);
    if (!scenario_.goodPackage)
        return false;
    return uploadsAndRequests();
}

// The uploads and the module reboot requests, one curl each, then the
// controller reboot: each step ends on moduleFwUpdate's next line.
bool SimulatedBox::uploadsAndRequests()
{
    std::vector<Fields> web;
    auto outcome = [&](const char *request, int m, const char *failed) {
        std::string key = std::to_string(m);
        for (Fields &w : webLog())
            if (w["module"] == key && w["request"] == request)
                return "HTTP " + w["status"];
        char text[64];
        snprintf(text, sizeof(text), failed, m);
        return std::string(sawInUpdate(text) ? "failed (curl)" : "no record");
    };
    for (int m = 1; m <= 4; ++m) {
        char next[64];
        snprintf(next, sizeof(next), "[CURL] [UPDATE] [KVD Module %d]", m + 1);
        double took = waitStep([&] { return sawInUpdate(m < 4 ? next : "update successful."); }, m < 4 ? 0 : 2, 2,
                               1, "an upload");
        if (took < 0)
            return false;
        progress("upload to module %d: %s (%.1f s)", m, outcome("upload", m, "update module %d failed").c_str(),
                 took);
    }
    for (int m = 1; m <= 4; ++m) {
        char next[64];
        snprintf(next, sizeof(next), "[CURL] [REBOOT] [KVD Module %d]", m + 1);
        double took = waitStep([&] {
            return m < 4 ? sawInUpdate(next)
                         : sawInUpdate("curl update failed(") || sawInUpdate("curl update process done.");
        }, m < 4 ? 0 : 2, 2, 1, "a module reboot request");
        if (took < 0)
            return false;
        progress("reboot request to module %d: %s (%.1f s)", m,
                 outcome("reboot", m, "reboot kvd module %d failed").c_str(), took);
    }
    bool failed = sawInUpdate("curl update failed(");
    if (failed)
        progress("an upload failed: moduleFwUpdate waits 70 s before the controller reboot");
    double took = waitStep([&] { return sawInUpdate("now reboot"); }, failed ? 70 : 2, 1, 0, "\"now reboot\"");
    if (took < 0)
        return false;
    blinksUntil_ = sim::timeOfDay();
    progress("moduleFwUpdate: \"now reboot\" (%.1f s)", took);
    took = waitStep([&] {
        return board_.consoleLog(passes_).find("reboot: Restarting system") != std::string::npos;
    }, 2, 2, 2, "the controller to restart");
    rebootSeen_ = took >= 0;
    if (rebootSeen_)
        progress("the controller's console: \"reboot: Restarting system\" (%.1f s)", took);
    return rebootSeen_;
}

bool SimulatedBox::controllerReboot()
{
    progress("controller reboot: every program stops; /tmp and the GPIO lines start afresh");
    if (!board_.restartController())
        return false;
    lastFlag_ = -1;
    return startUp(false);
}

bool SimulatedBox::buttonHold()
{
    configBefore_ = board_.configTree();
    bootProtoBefore_ = textAt(configBefore_, "network.eth0.bootProto", "(unreadable)");
    progress("reset button: pressed and held for 10.3 s (addressing mode now %s)", bootProtoBefore_.c_str());
    if (!board_.startButton(0, 10.3))
        return false;
    double took = waitStep([&] { return board_.buttonDone(); }, 10.3, 1, 1, "the button driver");
    if (took < 0)
        return false;
    progress("button released (%.1f s): resetButton switches the mode, runs the network script and blinks", took);
    took = waitStep([&] {
        // Four blinks when the mode became DHCP, two otherwise (also when
        // the configuration could not be read).
        std::string out = programOutput("resetButton");
        bool four = out.find("Now STATIC->DHCP") != std::string::npos;
        return out.find(four ? "Blink 4 Time!!!" : "Blink 2 Time!!!") != std::string::npos;
    }, 8, 2, 3, "the acknowledging blinks");
    if (took >= 0)
        progress("acknowledged (%.1f s)", took);
    return took >= 0;
}

// ---------------------------------------------------------------------------
// Summary

std::vector<Fields> SimulatedBox::webLog()
{
    return sim::parseWebLog(sim::readFile(logPath("webmodules.log")));
}

std::vector<std::pair<double, bool>> SimulatedBox::ledEdges()
{
    std::vector<std::pair<double, bool>> edges;
    std::istringstream in(sim::readFile(logPath("led.log")));
    double t;
    std::string state;
    while (in >> t >> state)
        edges.emplace_back(t - start_, state == "lit");
    return edges;
}

void SimulatedBox::summary()
{
    const json &status = statusAtEnd_;
    const json &config = configAtEnd_;
    json bank = json::parse(sim::readFile(logPath("modulebank-summary.json")), nullptr, false);
    std::vector<Fields> web = webLog();

    // The raw versions: each module's first answer to "Version".
    std::map<int, std::string> rawVersion = sim::rawVersions(sim::readFile(logPath("modulebank.log")));

    printf("\n=============== simulated box: summary (scenario %s) ===============\n", scenario_.name);
    static const char letters[] = "ABCD";
    for (int n = 1; n <= 4; ++n) {
        std::string key = std::to_string(n), letter(1, letters[n - 1]);
        json m = at(bank, "modules." + key);
        if (!m.is_object())
            m = json::object();
        json pub = at(status, "device.deviceVersion.others.mcu" + key);
        if (!pub.is_object())
            pub = json::object();
        printf("\nKVD module %d (168.95.0.%d)\n", n, 10 + n);
        printf("  MAC:               %s\n", textAt(m, "mac", "?").c_str());
        std::string raw = rawVersion.count(n) ? "\"" + rawVersion[n] + "\"" : "(no answer)";
        printf("  version:           raw %s, published \"%s\" (cpuID %s, boot %s)\n", raw.c_str(), textAt(pub, "version", "-").c_str(),
               textAt(pub, "cpuID", "-").c_str(), textAt(pub, "bootVersion", "-").c_str());
        std::string prov;
        json provisioning = at(m, "provisioning");
        std::vector<std::string> seen;
        if (provisioning.is_array())
            for (const auto &c : provisioning) {
                if (std::find(seen.begin(), seen.end(), describe(c)) != seen.end())
                    continue; // the same burst again, in the pass after the reboot
                seen.push_back(describe(c));
                prov += (prov.empty() ? "" : " | ") + describe(c);
            }
        printf("  provisioning:      %s\n", prov.empty() ? "(none)" : prov.c_str());
        std::vector<std::string> docs;
        flatten(at(config, "video.vidIn.hdmiIn.hdmiIn" + key), "hdmiIn" + key, docs);
        flatten(at(config, "video.vidOut.hdmiOut.hdmiOut" + letter), "hdmiOut" + letter, docs);
        flatten(at(config, "audio.audOut.analogOut.analogOut" + letter), "analogOut" + letter, docs);
        flatten(at(config, "audio.audOut.opticalOut.opticalOut" + letter), "opticalOut" + letter, docs);
        flatten(at(config, "system.boardTest.module" + key), "boardTest.module" + key, docs);
        printf("  from its status:   %s\n", docs.empty() ? "(nothing)" : docs[0].c_str());
        for (size_t i = 1; i < docs.size(); ++i)
            printf("                     %s\n", docs[i].c_str());
        std::string upload = "(none)", reboot = "(none)";
        for (Fields &w : web) {
            if (w["module"] != key)
                continue;
            if (w["request"] == "upload") {
                upload = "HTTP " + w["status"];
                if (!w["sha256"].empty())
                    upload += ", " + w["size"] + " bytes, sha256 " + w["sha256"].substr(0, 12) + "... " +
                              (w["sha256"] == imageDigest_ ? "= the package's module image"
                                                           : "!= the package's module image");
            } else if (w["request"] == "reboot") {
                reboot = "HTTP " + w["status"];
            }
        }
        printf("  image received:    %s\n", upload.c_str());
        printf("  reboot request:    %s\n", reboot.c_str());
        json ready = at(status, "system.slaveMcu.module" + key);
        printf("  console ready:     %s\n",
               textAt(ready, "isReady", "-").c_str());
    }

    json dv = at(status, "device.deviceVersion");
    if (!dv.is_object())
        dv = json::object();
    printf("\nController\n");
    printf("  versions:          appMain %s, bootMain %s\n", textAt(dv, "appMain", "-").c_str(),
           textAt(dv, "bootMain", "-").c_str());
    printf("  addressing mode:   %s -> %s; network script runs: %zu\n", bootProtoBefore_.c_str(),
           textAt(config, "network.eth0.bootProto", "-").c_str(),
           countLines(sim::readFile(logPath("network.log"))));
    printf("  controller reboot: %s\n", rebootSeen_ ? "restarted" : "none");
    const std::vector<std::string> &clients = clientsAtEnd_;
    printf("  console clients:   %s\n", clients.empty() ? "(none running)" : clients[0].c_str());
    for (size_t i = 1; i < clients.size(); ++i)
        printf("                     %s\n", clients[i].c_str());

    printf("\nFront LED (line 202), from the recorder, seconds since the start:\n");
    std::vector<std::pair<double, bool>> edges = ledEdges();
    double end = sim::timeOfDay() - start_;
    for (size_t i = 0; i < edges.size();) {
        // A run of short periods is a blink sequence; the level after its
        // last edge is shown on its own.
        size_t j = i;
        while (j + 1 < edges.size() && edges[j + 1].first - edges[j].first < 1.6)
            ++j;
        if (j - i >= 3) {
            printf("  %6.1f - %6.1f  blinking: %zu lit/dark periods of %.1f s on average\n", edges[i].first,
                   edges[j].first, j - i, (edges[j].first - edges[i].first) / (double)(j - i));
            i = j;
            double until = i + 1 < edges.size() ? edges[i + 1].first : end;
            printf("  %6.1f - %6.1f  %s\n", edges[i].first, until, edges[i].second ? "lit" : "dark");
            ++i;
        } else {
            double until = i + 1 < edges.size() ? edges[i + 1].first : end;
            printf("  %6.1f - %6.1f  %s\n", edges[i].first, until, edges[i].second ? "lit" : "dark");
            ++i;
        }
    }

    printf("\nEvents seen on the bus:\n");
    for (const Event &e : events_)
        printf("  %6.1f  %-26s %s\n", e.at, e.topic.c_str(), json(e.payload).dump().c_str());
}

int SimulatedBox::checks()
{
    std::vector<std::pair<std::string, sim::Check>> results;
    auto check = [&](const std::string &what, const sim::Check &c) { results.emplace_back(what, c); };
    auto plain = [](bool ok, const std::string &seen) { return sim::Check{ok, seen}; };
    json bank = json::parse(sim::readFile(logPath("modulebank-summary.json")), nullptr, false);
    int answering = scenario_.downModule != 0 ? 3 : 4;
    int uploadsOk = 0, uploadsMatching = 0, reboots = 0;
    for (Fields &w : webLog()) {
        if (w["request"] == "upload" && w["status"] == "200") {
            ++uploadsOk;
            uploadsMatching += w["sha256"] == imageDigest_;
        }
        reboots += w["request"] == "reboot" && w["status"] == "200";
    }
    bool macsFixed = at(bank, "modules").is_object();
    for (int n = 1; n <= 4 && macsFixed; ++n) {
        if (n == scenario_.downModule)
            continue;
        char mac[32];
        snprintf(mac, sizeof(mac), "02-4e-7a-00-00-%02d", n);
        json m = at(bank, "modules." + std::to_string(n));
        macsFixed = textAt(m, "mac") == mac;
    }
    check("every answering module carries its fixed MAC", plain(macsFixed, ""));
    std::string update = board_.programOutput("moduleFwUpdate", updatePass_ > 0 ? updatePass_ : 1);
    std::string console = board_.consoleLog(updatePass_ > 0 ? updatePass_ : 1);
    if (scenario_.goodPackage) {
        check("each answering module received exactly the package's module image",
              plain(uploadsOk == answering && uploadsMatching == answering,
                    std::to_string(uploadsMatching) + " of " + std::to_string(answering)));
        check("each answering module was asked to reboot", plain(reboots == answering, std::to_string(reboots)));
        check("the controller reboot was requested", sim::checkControllerReboot(update, console));
        check("/tmp holds nothing from before the reboot",
              filesRecorded_[1] ? sim::checkTmpEmptied(tmpAtBoot_, filesRecorded_[0]) : plain(false, "not listed"));
        check("the flash is kept across the reboot",
              filesRecorded_[0] && filesRecorded_[1]
                  ? sim::checkFlashKept(flashBefore_, flashAfter_, "simbox-left-before-reboot")
                  : plain(false, "not listed"));
    } else {
        check("no module received an image", plain(uploadsOk == 0, std::to_string(uploadsOk)));
        check("the controller was not rebooted", sim::checkNoControllerReboot(update, console));
        check("the rejected package stays in /tmp", plain(packageKept_, ""));
    }
    check("the versions published are the modules' own, normalised",
          sim::checkPublishedVersions(sim::rawVersions(sim::readFile(logPath("modulebank.log"))), statusAtEnd_));
    check("one console client per module, and no other", sim::checkConsoleClients(clientsAtEnd_));
    check("the front LED blinked while the update ran",
          flagOnAt_ > 0 ? sim::checkUpdateBlinks(sim::parseLedLog(sim::readFile(logPath("led.log"))), flagOnAt_,
                                                 blinksUntil_ > 0 ? blinksUntil_ : flagOnAt_, 4, 0.35)
                        : plain(false, "the flag never went on"));
    check("phyReset and resetLine pulsed lines 40 and 41 and set 231",
          resetToolsAt_ > 0 ? sim::checkResetLines(sim::parseLinesLog(sim::readFile(logPath("lines.log"))),
                                                   resetToolsAt_, 0.09)
                            : plain(false, "not run"));
    check("the button hold switched the addressing mode", sim::checkModeSwitched(configBefore_, configAtEnd_));
    check("the network script ran once", sim::checkNetworkScriptOnce(sim::readFile(logPath("network.log"))));

    printf("\nChecks:\n");
    int failed = 0;
    for (const auto &r : results) {
        printf("  [%s] %s%s%s\n", r.second.ok ? " ok " : "FAIL", r.first.c_str(), r.second.seen.empty() ? "" : ": ",
               r.second.seen.c_str());
        failed += !r.second.ok;
    }
    return failed;
}

int SimulatedBox::run()
{
    progress("scenario %s: %s", scenario_.name, scenario_.description);
    bool ok = prepareBoard() && startSimulators() && startUp(true) && resetTools() && firmwareUpdate();
    if (ok && scenario_.goodPackage)
        ok = controllerReboot();
    if (ok)
        ok = buttonHold();
    if (interrupted) {
        progress("interrupted: stopping everything");
        board_.stopBox();
        board_.stopSimulators();
        return 130;
    }
    tick();
    clientsAtEnd_ = board_.consoleClients();
    statusAtEnd_ = board_.statusTree();
    configAtEnd_ = board_.configTree();
    packageKept_ = board_.fileExists("/tmp/fw1830.bin");
    progress("stopping every program and simulator");
    board_.stopBox();
    board_.stopSimulators();
    summary();
    int failed = checks();
    if (!ok)
        printf("\nThe run stopped early (see the progress lines above). The programs' output is under "
               "ROOT/sim/log%s.\n",
               keep_ ? "" : " (--keep keeps the board root)");
    if (keep_)
        printf("\nBoard root kept: %s\n", board_.root().c_str());
    return ok && failed == 0 ? 0 : 1;
}

void usage()
{
    fprintf(stderr, "usage: simbox [--vm] [--keep] [--scenario NAME] [--break led|config]\nscenarios:\n");
    for (const Scenario &s : scenarios)
        fprintf(stderr, "  %-17s %s\n", s.name, s.description);
}

} // namespace

int main(int argc, char **argv)
{
    bool keep = false, vm = false;
    std::vector<std::string> broken; // parts broken on purpose, to see the checks fail
    const Scenario *scenario = &scenarios[0];
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--keep") == 0) {
            keep = true;
        } else if (strcmp(argv[i], "--vm") == 0) {
            vm = true;
        } else if (strcmp(argv[i], "--break") == 0 && i + 1 < argc) {
            broken.push_back(argv[++i]);
        } else if (strcmp(argv[i], "--scenario") == 0 && i + 1 < argc) {
            scenario = nullptr;
            for (const Scenario &s : scenarios)
                if (strcmp(s.name, argv[i + 1]) == 0)
                    scenario = &s;
            ++i;
            if (scenario == nullptr) {
                usage();
                return 2;
            }
        } else {
            usage();
            return 2;
        }
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int rc = 1;
    {
        try {
            std::unique_ptr<sim::BoxBoard> board;
            if (vm)
                board.reset(new sim::VirtualBoard());
            else
                board.reset(new sim::NativeBoard());
            for (const std::string &b : broken)
                if (!board->breakPart(b)) {
                    fprintf(stderr, "simbox: this board cannot break \"%s\"\n", b.c_str());
                    return 2;
                }
            SimulatedBox box(*scenario, *board, keep);
            rc = box.run();
        } catch (const std::exception &e) {
            fprintf(stderr, "simbox: %s\n", e.what());
        }
    } // the board stops everything it started and removes its root
    return rc;
}
