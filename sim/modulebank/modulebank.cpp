// The simulated module bank: four KVD modules behind the serial multiplexer,
// on a pseudo-terminal whose slave is linked at ROOT/dev/ttyS10.
//
// The channel selector stub (ROOT/mnt/mtd/bin/gpio_demo) asks the bank to
// switch channels through the FIFO ROOT/sim/modulebank/ctl and waits for a
// line on the FIFO ROOT/sim/modulebank/ack (one selector at a time, as the
// controller runs it); the bank first
// takes in every byte already written (it belongs to the old channel), then
// switches and acknowledges. Only the module on the selected channel hears
// the controller and is heard by it; bytes written while channel 5 (or
// none) is selected are recorded on channel 0 and go nowhere.
//
// See README.md beside this file for the command line, the scenario format
// and the records.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "board.h"
#include "moduledevice.h"
#include "wirerate.h"

using nlohmann::json;

namespace {

volatile sig_atomic_t stopRequested = 0;

void onStop(int)
{
    stopRequested = 1;
}

std::string toHex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string fromHex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += (char)strtol(hex.substr(i, 2).c_str(), nullptr, 16);
    return out;
}

struct Module {
    int n = 0;
    std::string mac, ip, version = "1.2.15", lineEnd = "\r\n";
    std::string running; // the version it reports: its device's (sim/moduledevice)
    std::set<std::string> silent;
    std::map<std::string, int> delayMs; // per phase; "all" for every phase
    json replies = json::object();
    std::string lineBuf;
    int macQueries = 0;
    std::vector<std::string> commands, provisioning;
    bool rebooted = false;
    // A line that never falls quiet: chatterText every chatterMs (0: never),
    // heard only while the module's channel is selected.
    int chatterMs = 0;
    std::string chatterText = ".";
    double nextChatter = 0;
    // Answers with random bytes (as many as the answer has), from a
    // generator seeded with garbleSeed.
    bool garbled = false;
    std::mt19937 garbleBytes;
};

// A byte of a module's answer on its way to the controller: it has arrived
// once its last bit has left (at `arrives`, time of day in seconds).
struct WireByte {
    char c;
    double arrives;
    int module;
};

struct Pending {
    double due;
    int module;
    std::string bytes;
};

struct Bank {
    std::string root;
    Module modules[4];
    int selected = 0; // 1..4, 0 = none
    int master = -1, slave = -1, ctl = -1, ackHold = -1;
    std::string ctlBuf, outQueue, nowhere; // outQueue: arrived, to be written
    std::deque<WireByte> wire;             // on the line towards the controller
    double lineFree = 0;                   // when the last byte on it arrives
    int selectDelayMs = 0;                 // a slow selector: its acknowledgement comes this late,
    int selectDelayCount = 0;              // for this many selections from the start (0: all)
    int hangUpAfter = 0;                   // hang up after this many commands (0: never)
    int commandsHeard = 0;
    std::string link;
    std::vector<Pending> pending;
    std::vector<int> selects;
    FILE *log = nullptr;
    std::string summaryPath, ackPath;
};

void record(Bank &b, json ev)
{
    ev["t"] = sim::timeOfDay();
    if (b.log != nullptr) {
        fprintf(b.log, "%s\n", ev.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
        fflush(b.log);
    }
}

void writeSummary(Bank &b)
{
    json s;
    s["selected"] = b.selected;
    s["selects"] = b.selects;
    s["nowhere"] = b.nowhere;
    s["nowhereHex"] = toHex(b.nowhere);
    for (const Module &m : b.modules) {
        json j;
        j["mac"] = m.mac;
        j["ip"] = m.ip;
        j["commands"] = m.commands;
        j["provisioning"] = m.provisioning;
        j["rebooted"] = m.rebooted;
        sim::ModuleDevice device = sim::loadModuleDevice(b.root, m.n);
        j["firmware"] = {{"version", sim::deviceVersion(device, m.version)},
                         {"boots", device.boots},
                         {"note", device.note}};
        s["modules"][std::to_string(m.n)] = j;
    }
    std::string tmp = b.summaryPath + ".tmp";
    {
        std::ofstream out(tmp);
        out << s.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    }
    rename(tmp.c_str(), b.summaryPath.c_str());
}

// The phase a command belongs to, from the module's point of view.
std::string phaseOf(Module &m, const std::string &cmd)
{
    std::string word = cmd.substr(0, cmd.find(' '));
    if (word == "ROrvMac")
        return ++m.macQueries == 1 ? "mac" : "status";
    if (word == "Version")
        return "version";
    if (word == "SOrvMac" || word == "IPDHCP" || word == "IPStatic" || word == "IPTimeout")
        return "provision";
    if (word == "fac")
        return "reboot";
    return "status";
}

std::string lines(const Module &m, const std::vector<std::string> &ls)
{
    std::string out;
    for (const auto &l : ls)
        out += l + m.lineEnd;
    return out;
}

// The module's own answer to a command; false for no answer.
bool defaultReply(Module &m, const std::string &cmd, std::string &out)
{
    std::string word = cmd.substr(0, cmd.find(' '));
    std::string arg = cmd.size() > word.size() ? cmd.substr(word.size() + 1) : "";
    static const std::map<std::string, std::string> status = {
        {"HDCPSet1 sta", "HDCPSet1 on"},   {"PrefTimg sta", "PrefTimg 3"},
        {"AudioOut1 sta", "AudioOut1 on"}, {"VOUTMute1 sta", "VOUTMute1 on"},
        {"VOUT1 sta", "VOUT1 25"},         {"BASS1 sta", "BASS1 4"},
        {"TREBLE1 sta", "TREBLE1 -2"},     {"Dspwake", "DSP Wake"}};
    if (word == "ROrvMac") {
        out = lines(m, {m.mac});
    } else if (word == "Version") {
        out = lines(m, {m.running});
    } else if (word == "SOrvMac" || word == "IPDHCP" || word == "IPTimeout") {
        out = lines(m, {cmd});
    } else if (word == "IPStatic") {
        out = lines(m, {cmd, "MAC " + m.mac});
    } else if (word == "IPCFG") {
        out = lines(m, {"IP " + m.ip + " 255.255.0.0 168.95.0.10", "MAC " + m.mac});
    } else if (status.count(cmd)) {
        out = lines(m, {status.at(cmd)});
    } else {
        return false;
    }
    return true;
}

// A scenario's reply: a string is one line, an array several lines (each
// ended with the module's line end), an object raw bytes ("text" or "hex",
// "repeat" times), null no answer.
bool scenarioReply(Module &m, const json &r, std::string &out)
{
    if (r.is_null())
        return false;
    if (r.is_string()) {
        out = lines(m, {r.get<std::string>()});
    } else if (r.is_array()) {
        std::vector<std::string> ls;
        for (const auto &l : r)
            ls.push_back(l.is_string() ? l.get<std::string>() : l.dump());
        out = lines(m, ls);
    } else if (r.is_object()) {
        std::string unit = r.contains("hex") ? fromHex(r.value("hex", "")) : r.value("text", "");
        int repeat = r.value("repeat", 1);
        for (int i = 0; i < repeat; ++i)
            out += unit;
    } else {
        return false;
    }
    return true;
}

// The module's UART sends the bytes at the line's rate, after whatever is
// still on the line.
void send(Bank &b, int module, const std::string &bytes)
{
    double byteSeconds = b.master >= 0 ? wireByteNanoseconds(b.master) / 1e9 : 0;
    double t = sim::timeOfDay();
    if (b.lineFree < t)
        b.lineFree = t;
    for (char c : bytes) {
        b.lineFree += byteSeconds;
        b.wire.push_back({c, b.lineFree, module});
    }
}

// Bytes that have arrived go to the controller's side.
void runWire(Bank &b)
{
    double t = sim::timeOfDay();
    while (!b.wire.empty() && b.wire.front().arrives <= t) {
        b.outQueue += b.wire.front().c;
        b.wire.pop_front();
    }
}

// The multiplexer switches: what is still on the line is cut off.
void cutWire(Bank &b)
{
    runWire(b);
    while (!b.wire.empty()) {
        int module = b.wire.front().module;
        std::string cut;
        while (!b.wire.empty() && b.wire.front().module == module) {
            cut += b.wire.front().c;
            b.wire.pop_front();
        }
        record(b, {{"ev", "cut"}, {"ch", module}, {"hex", toHex(cut)}, {"text", cut}});
    }
    b.lineFree = 0;
}

void hangUp(Bank &b)
{
    record(b, {{"ev", "hangup"}});
    b.wire.clear();
    b.outQueue.clear();
    close(b.master);
    if (b.slave >= 0)
        close(b.slave);
    b.master = b.slave = -1;
    unlink(b.link.c_str());
}

void deliver(Bank &b, const Pending &p)
{
    if (b.selected == p.module) {
        send(b, p.module, p.bytes);
        record(b, {{"ev", "tx"}, {"ch", p.module}, {"hex", toHex(p.bytes)}, {"text", p.bytes}});
    } else {
        record(b, {{"ev", "lost"}, {"ch", p.module}, {"hex", toHex(p.bytes)}, {"text", p.bytes}});
    }
}

void command(Bank &b, Module &m, const std::string &cmd)
{
    std::string phase = phaseOf(m, cmd);
    m.commands.push_back(cmd);
    std::string word = cmd.substr(0, cmd.find(' '));
    std::string arg = cmd.size() > word.size() ? cmd.substr(word.size() + 1) : "";
    if (phase == "provision")
        m.provisioning.push_back(cmd);
    if (word == "SOrvMac")
        m.mac = arg;
    if (word == "IPStatic")
        m.ip = arg.substr(0, arg.find(' '));
    if (cmd == "fac boot")
        m.rebooted = true;
    // The module is one device with its web face: it reports the firmware
    // it runs, and hears nothing while it boots.
    sim::ModuleDevice device = sim::loadModuleDevice(b.root, m.n);
    bool booting = sim::deviceBooting(device, sim::timeOfDay());
    m.running = sim::deviceVersion(device, m.version);
    json heard = {{"ev", "cmd"}, {"ch", m.n}, {"phase", phase}, {"cmd", cmd}};
    if (booting)
        heard["booting"] = true;
    record(b, heard);
    writeSummary(b);
    if (b.hangUpAfter > 0 && ++b.commandsHeard == b.hangUpAfter) {
        hangUp(b);
        return;
    }

    if (booting || m.silent.count(phase) || m.silent.count("all"))
        return;
    std::string out;
    bool answer;
    if (m.replies.contains(cmd))
        answer = scenarioReply(m, m.replies[cmd], out);
    else if (m.replies.contains(word))
        answer = scenarioReply(m, m.replies[word], out);
    else
        answer = defaultReply(m, cmd, out);
    if (!answer || out.empty())
        return;
    if (m.garbled) {
        for (char &c : out)
            c = (char)(m.garbleBytes() & 0xff);
    }
    int delay = m.delayMs.count(phase) ? m.delayMs[phase] : (m.delayMs.count("all") ? m.delayMs["all"] : 0);
    Pending p = {sim::timeOfDay() + delay / 1000.0, m.n, out};
    if (delay <= 0)
        deliver(b, p);
    else
        b.pending.push_back(p);
}

void received(Bank &b, const char *data, size_t n)
{
    std::string bytes(data, n);
    record(b, {{"ev", "rx"}, {"ch", b.selected}, {"hex", toHex(bytes)}, {"text", bytes}});
    if (b.selected < 1 || b.selected > 4) {
        b.nowhere += bytes;
        return;
    }
    Module &m = b.modules[b.selected - 1];
    for (char c : bytes) {
        if (c == '\r') {
            command(b, m, m.lineBuf);
            m.lineBuf.clear();
        } else if (c != '\n' && m.lineBuf.size() < 256) {
            m.lineBuf += c;
        }
    }
}

void drainMaster(Bank &b)
{
    char buf[4096];
    while (b.master >= 0) {
        ssize_t n = read(b.master, buf, sizeof(buf));
        if (n > 0) {
            received(b, buf, (size_t)n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
}

void flushOut(Bank &b)
{
    runWire(b);
    if (b.master < 0)
        b.outQueue.clear();
    while (!b.outQueue.empty()) {
        ssize_t n = write(b.master, b.outQueue.data(), b.outQueue.size());
        if (n > 0) {
            b.outQueue.erase(0, (size_t)n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break; // full: POLLOUT later
        }
    }
}

// Chattering modules speak on their period; only the selected one is heard.
void runChatter(Bank &b)
{
    double t = sim::timeOfDay();
    for (Module &m : b.modules) {
        if (m.chatterMs <= 0 || m.nextChatter > t)
            continue;
        if (b.selected == m.n) {
            send(b, m.n, m.chatterText);
            record(b, {{"ev", "chatter"}, {"ch", m.n}, {"hex", toHex(m.chatterText)}});
        }
        m.nextChatter += m.chatterMs / 1000.0;
        if (m.nextChatter <= t)
            m.nextChatter = t + m.chatterMs / 1000.0; // fell behind: no burst
    }
}

void runDue(Bank &b)
{
    double t = sim::timeOfDay();
    for (size_t i = 0; i < b.pending.size();) {
        if (b.pending[i].due <= t) {
            Pending p = b.pending[i];
            b.pending.erase(b.pending.begin() + (long)i);
            deliver(b, p);
        } else {
            ++i;
        }
    }
}

void selectChannel(Bank &b, const std::string &request)
{
    // Everything the controller wrote before it ran the selector belongs to
    // the old channel: take it in first (the pseudo-terminal may pass it on
    // a moment late, hence the short wait).
    drainMaster(b);
    struct pollfd pfd = {b.master, POLLIN, 0};
    if (b.master >= 0 && poll(&pfd, 1, 1) > 0)
        drainMaster(b);
    runDue(b);
    flushOut(b);
    cutWire(b);

    // "CHANNEL TAG": the tag (the selector's pid) comes back in the
    // acknowledgement, so a selector never takes another one's for its own.
    size_t blank = request.find(' ');
    const std::string chText = request.substr(0, blank);
    const std::string ack = blank == std::string::npos ? "ok\n" : "ok " + request.substr(blank + 1) + "\n";
    char *end = nullptr;
    long ch = strtol(chText.c_str(), &end, 10);
    bool number = end != chText.c_str() && *end == '\0';
    b.selected = number && ch >= 1 && ch <= 4 ? (int)ch : 0;
    b.selects.push_back(number ? (int)ch : -1);
    record(b, {{"ev", "select"}, {"ch", b.selected}, {"arg", chText}});
    writeSummary(b);
    runDue(b);
    flushOut(b);

    if (b.selectDelayMs > 0 && (b.selectDelayCount == 0 || (int)b.selects.size() <= b.selectDelayCount))
        sim::sleepMs(b.selectDelayMs);
    // The bank holds the answer FIFO open, so the answer waits there for a
    // selector that opens it late.
    if (write(b.ackHold, ack.data(), ack.size()) != (ssize_t)ack.size())
        record(b, {{"ev", "ack-lost"}, {"arg", chText}});
}

bool loadModule(Module &m, const json &j, std::string &why)
{
    if (!j.is_object()) {
        why = "module scenario is not an object";
        return false;
    }
    if (j.contains("mac"))
        m.mac = j["mac"].get<std::string>();
    if (j.contains("ip"))
        m.ip = j["ip"].get<std::string>();
    if (j.contains("version"))
        m.version = j["version"].get<std::string>();
    if (j.contains("lineEnd"))
        m.lineEnd = j["lineEnd"].get<std::string>();
    if (j.contains("silent")) {
        if (j["silent"].is_boolean()) {
            if (j["silent"].get<bool>())
                m.silent.insert("all");
        } else {
            for (const auto &p : j["silent"])
                m.silent.insert(p.get<std::string>());
        }
    }
    if (j.contains("delayMs")) {
        if (j["delayMs"].is_number())
            m.delayMs["all"] = j["delayMs"].get<int>();
        else
            for (auto it = j["delayMs"].begin(); it != j["delayMs"].end(); ++it)
                m.delayMs[it.key()] = it.value().get<int>();
    }
    if (j.contains("replies"))
        m.replies = j["replies"];
    if (j.contains("garbled")) {
        const json &g = j["garbled"];
        m.garbled = g.is_object() || (g.is_boolean() && g.get<bool>());
        m.garbleBytes.seed(g.is_object() ? g.value("seed", (unsigned)m.n) : (unsigned)m.n);
    }
    if (j.contains("chatter")) {
        const json &c = j["chatter"];
        if (!c.is_object() || !c.contains("everyMs") || c["everyMs"].get<int>() <= 0) {
            why = "chatter needs everyMs above 0";
            return false;
        }
        m.chatterMs = c["everyMs"].get<int>();
        if (c.contains("hex"))
            m.chatterText = fromHex(c["hex"].get<std::string>());
        else if (c.contains("text"))
            m.chatterText = c["text"].get<std::string>();
        if (m.chatterText.empty()) {
            why = "chatter needs a byte to send";
            return false;
        }
    }
    return true;
}

bool loadFile(const std::string &path, json &out, std::string &why)
{
    std::ifstream in(path);
    if (!in) {
        why = "cannot read " + path;
        return false;
    }
    out = json::parse(in, nullptr, false);
    if (out.is_discarded()) {
        why = path + " is not JSON";
        return false;
    }
    return true;
}

int usage()
{
    fprintf(stderr,
            "usage: kvdbank [--root DIR] [--scenario FILE] [--module N=FILE]...\n"
            "  DIR defaults to $BOX_ROOT; see sim/modulebank/README.md\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    Bank b;
    const char *envRoot = getenv("BOX_ROOT");
    b.root = envRoot != nullptr ? envRoot : "";
    for (int i = 0; i < 4; ++i) {
        b.modules[i].n = i + 1;
        char mac[32], ip[32];
        snprintf(mac, sizeof(mac), "02-4e-7a-00-00-0%d", i + 1);
        snprintf(ip, sizeof(ip), "168.95.0.%d", 11 + i);
        b.modules[i].mac = mac;
        b.modules[i].ip = ip;
    }
    try {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            std::string why;
            if (a == "--root" && i + 1 < argc) {
                b.root = argv[++i];
            } else if (a == "--scenario" && i + 1 < argc) {
                json s;
                if (!loadFile(argv[++i], s, why)) {
                    fprintf(stderr, "modulebank: %s\n", why.c_str());
                    return 2;
                }
                b.selectDelayMs = s.value("selectDelayMs", b.selectDelayMs);
                b.selectDelayCount = s.value("selectDelayCount", b.selectDelayCount);
                b.hangUpAfter = s.value("hangUpAfterCommands", b.hangUpAfter);
                if (s.contains("modules")) {
                    for (auto it = s["modules"].begin(); it != s["modules"].end(); ++it) {
                        int n = atoi(it.key().c_str());
                        if (n < 1 || n > 4 || !loadModule(b.modules[n - 1], it.value(), why)) {
                            fprintf(stderr, "modulebank: bad module %s %s\n", it.key().c_str(), why.c_str());
                            return 2;
                        }
                    }
                }
            } else if (a == "--module" && i + 1 < argc) {
                std::string moduleArg = argv[++i];
                size_t eq = moduleArg.find('=');
                int n = atoi(moduleArg.substr(0, eq).c_str());
                json s;
                if (eq == std::string::npos || n < 1 || n > 4 || !loadFile(moduleArg.substr(eq + 1), s, why) ||
                    !loadModule(b.modules[n - 1], s, why)) {
                    fprintf(stderr, "modulebank: bad --module %s %s\n", moduleArg.c_str(), why.c_str());
                    return 2;
                }
            } else {
                return usage();
            }
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "modulebank: bad scenario: %s\n", e.what());
        return 2;
    }
    if (b.root.empty() || b.root[0] != '/') {
        fprintf(stderr, "modulebank: no board root (--root or BOX_ROOT)\n");
        return 2;
    }

    std::string dir = b.root + "/sim/modulebank";
    std::string logDir = b.root + "/sim/log";
    mkdir((b.root + "/sim").c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    mkdir(logDir.c_str(), 0755);
    mkdir((b.root + "/dev").c_str(), 0755);
    b.log = fopen((logDir + "/modulebank.log").c_str(), "a");
    b.summaryPath = logDir + "/modulebank-summary.json";

    b.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (b.master < 0 || grantpt(b.master) != 0 || unlockpt(b.master) != 0) {
        perror("modulebank: posix_openpt");
        return 1;
    }
    const char *slaveName = ptsname(b.master);
    if (slaveName == nullptr) {
        perror("modulebank: ptsname");
        return 1;
    }
    std::string slavePath = slaveName;
    // Kept open so the line survives the controller closing it; raw until
    // the controller applies its own settings.
    b.slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (b.slave >= 0) {
        struct termios t;
        if (tcgetattr(b.slave, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(b.slave, TCSANOW, &t);
        }
    }
    std::string ctlPath = dir + "/ctl";
    unlink(ctlPath.c_str());
    if (mkfifo(ctlPath.c_str(), 0600) != 0) {
        perror("modulebank: mkfifo");
        return 1;
    }
    b.ackPath = dir + "/ack";
    unlink(b.ackPath.c_str());
    if (mkfifo(b.ackPath.c_str(), 0600) != 0) {
        perror("modulebank: mkfifo");
        return 1;
    }
    b.ctl = open(ctlPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    b.ackHold = open(b.ackPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (b.ctl < 0 || b.ackHold < 0) {
        perror("modulebank: open ctl");
        return 1;
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = onStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    writeSummary(b);
    {
        std::ofstream pid(dir + "/pid");
        pid << getpid() << "\n";
    }
    std::string &link = b.link;
    link = b.root + "/dev/ttyS10";
    unlink(link.c_str());
    if (symlink(slavePath.c_str(), link.c_str()) != 0) {
        perror("modulebank: symlink");
        return 1;
    }
    record(b, {{"ev", "ready"}, {"pty", slavePath}});
    for (Module &m : b.modules)
        m.nextChatter = sim::timeOfDay() + m.chatterMs / 1000.0;

    while (!stopRequested) {
        double t = sim::timeOfDay();
        double next = t + 1.0;
        for (const auto &p : b.pending)
            next = std::min(next, p.due);
        for (const Module &m : b.modules)
            if (m.chatterMs > 0)
                next = std::min(next, m.nextChatter);
        if (!b.wire.empty())
            next = std::min(next, b.wire.front().arrives);
        double wait = std::max(0.0, next - t);
        struct timespec timeout = {(time_t)wait, (long)((wait - (double)(time_t)wait) * 1e9)};
        struct pollfd pfds[2] = {{b.master, (short)(POLLIN | (b.outQueue.empty() ? 0 : POLLOUT)), 0},
                                 {b.ctl, POLLIN, 0}};
        int r = ppoll(pfds, 2, &timeout, nullptr);
        if (r < 0 && errno != EINTR)
            break;
        if (r > 0 && (pfds[0].revents & POLLIN))
            drainMaster(b);
        if (r > 0 && (pfds[1].revents & POLLIN)) {
            char buf[1024];
            ssize_t n = read(b.ctl, buf, sizeof(buf));
            if (n > 0)
                b.ctlBuf.append(buf, (size_t)n);
            size_t nl;
            while ((nl = b.ctlBuf.find('\n')) != std::string::npos) {
                std::string req = b.ctlBuf.substr(0, nl);
                b.ctlBuf.erase(0, nl + 1);
                selectChannel(b, req);
            }
        }
        runDue(b);
        runChatter(b);
        flushOut(b);
    }
    record(b, {{"ev", "stop"}});
    writeSummary(b);
    unlink(link.c_str());
    unlink(ctlPath.c_str());
    unlink(b.ackPath.c_str());
    unlink((dir + "/pid").c_str());
    return 0;
}
