#include "line.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "board.h"
#include "module.h"
#include "moduledevice.h"
#include "records.h"
#include "wirerate.h"

namespace {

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
        record(b, {{"ev", "cut"}, {"ch", module}, {"hex", sim::toHex(cut)}, {"text", cut}});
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
        record(b, {{"ev", "tx"}, {"ch", p.module}, {"hex", sim::toHex(p.bytes)}, {"text", p.bytes}});
    } else {
        record(b, {{"ev", "lost"}, {"ch", p.module}, {"hex", sim::toHex(p.bytes)}, {"text", p.bytes}});
    }
}

void command(Bank &b, Module &m, const std::string &cmd)
{
    std::string phase = moduleTakes(m, cmd);
    // The module is one device with its web face: it reports the firmware
    // it runs, and hears nothing while it boots.
    sim::ModuleDevice device = sim::loadModuleDevice(b.root, m.n);
    bool booting = sim::deviceBooting(device, sim::timeOfDay());
    m.running = sim::deviceVersion(device, m.version);
    nlohmann::json heard = {{"ev", "cmd"}, {"ch", m.n}, {"phase", phase}, {"cmd", cmd}};
    if (booting)
        heard["booting"] = true;
    record(b, heard);
    if (b.hangUpAfter > 0 && ++b.commandsHeard == b.hangUpAfter) {
        hangUp(b);
        return;
    }

    std::string out;
    int delay = 0;
    if (booting || !moduleAnswer(m, cmd, phase, out, delay))
        return;
    Pending p = {sim::timeOfDay() + delay / 1000.0, m.n, out};
    if (delay <= 0)
        deliver(b, p);
    else
        b.pending.push_back(p);
}

void received(Bank &b, const char *data, size_t n)
{
    std::string bytes(data, n);
    record(b, {{"ev", "rx"}, {"ch", b.selected}, {"hex", sim::toHex(bytes)}, {"text", bytes}});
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

// The selector's answer, "ok TAG" for the request "CHANNEL TAG". The bank
// holds the answer FIFO open, so the answer waits there for a selector that
// opens it late.
void acknowledge(Bank &b, const std::string &request)
{
    size_t blank = request.find(' ');
    const std::string ack = blank == std::string::npos ? "ok\n" : "ok " + request.substr(blank + 1) + "\n";
    if (write(b.ackHold, ack.data(), ack.size()) != (ssize_t)ack.size())
        record(b, {{"ev", "ack-lost"}, {"arg", request.substr(0, blank)}});
}

} // namespace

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

void runChatter(Bank &b)
{
    double t = sim::timeOfDay();
    for (Module &m : b.modules) {
        if (m.chatterMs <= 0 || m.nextChatter > t)
            continue;
        if (b.selected == m.n && m.flood) {
            if (b.lineFree <= t) {
                send(b, m.n, m.chatterText);
                m.flooded += (long long)m.chatterText.size();
            }
        } else if (b.selected == m.n) {
            send(b, m.n, m.chatterText);
            record(b, {{"ev", "chatter"}, {"ch", m.n}, {"hex", sim::toHex(m.chatterText)}});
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

void selectChannel(Bank &b, const std::string &request, bool acknowledged)
{
    // Everything the controller wrote before it ran the selector belongs to
    // the old channel: take it in first (the pseudo-terminal may pass it on
    // a moment late, hence the short wait). A selector answered already
    // (a late switch) had that taken in at its request: what came since
    // went to the old channel as it arrived.
    if (!acknowledged) {
        drainMaster(b);
        struct pollfd pfd = {b.master, POLLIN, 0};
        if (b.master >= 0 && poll(&pfd, 1, 1) > 0)
            drainMaster(b);
    }
    runDue(b);
    flushOut(b);
    cutWire(b);

    // "CHANNEL TAG": the tag (the selector's pid) comes back in the
    // acknowledgement, so a selector never takes another one's for its own.
    size_t blank = request.find(' ');
    const std::string chText = request.substr(0, blank);
    char *end = nullptr;
    long ch = strtol(chText.c_str(), &end, 10);
    bool number = end != chText.c_str() && *end == '\0';
    b.selected = number && ch >= 1 && ch <= 4 ? (int)ch : 0;
    b.selects.push_back(number ? (int)ch : -1);
    record(b, {{"ev", "select"}, {"ch", b.selected}, {"arg", chText}});
    runDue(b);
    flushOut(b);

    if (acknowledged)
        return;
    if (b.selectDelayMs > 0 && (b.selectDelayCount == 0 || (int)b.selects.size() <= b.selectDelayCount))
        sim::sleepMs(b.selectDelayMs);
    acknowledge(b, request);
}

void takeRequests(Bank &b)
{
    size_t nl;
    while (b.switchRequest.empty() && (nl = b.ctlBuf.find('\n')) != std::string::npos) {
        std::string req = b.ctlBuf.substr(0, nl);
        b.ctlBuf.erase(0, nl + 1);
        if (b.selectSwitchMs <= 0 && b.switchLateMs <= 0) {
            selectChannel(b, req, false);
            continue;
        }
        // The selector drives the select lines now; the multiplexer follows
        // once it has settled. Until then the old channel stays connected:
        // its module is still heard, and what it sends reaches the port. A
        // late multiplexer lets its selector return first.
        drainMaster(b);
        b.switchRequest = req;
        b.switchAcked = b.switchLateMs > 0;
        b.switchAt = sim::timeOfDay() + (b.switchAcked ? b.switchLateMs : b.selectSwitchMs) / 1000.0;
        record(b, {{"ev", "switching"}, {"arg", req.substr(0, req.find(' '))}, {"late", b.switchAcked}});
        if (b.switchAcked)
            acknowledge(b, req);
    }
}

void runSwitch(Bank &b)
{
    if (b.switchRequest.empty() || b.switchAt > sim::timeOfDay())
        return;
    std::string req = b.switchRequest;
    b.switchRequest.clear();
    selectChannel(b, req, b.switchAcked);
    takeRequests(b);
}
