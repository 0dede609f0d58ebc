#include "campaign_generator.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <random>

namespace campaign {

namespace {

// curl's limits in the update (moduleFwUpdate/curlRequest.h): 10 s to
// connect, 120 s without a byte before a transfer is given up; each module
// gets an upload and a reboot request.
const int kConnect = 10, kStall = 120;
// The whole-call limits: an upload of the campaign's image, a reboot
// request.
const int kUploadMax = 60 + 96 * 1024 / 16384 + 1, kRebootMax = 30;
// Seconds of an update before its "now reboot" that are surely its middle
// (its fixed waits are 9 s).
const double kUpdateMiddle = 8;
// Seconds a start-up may take with the serial side's faults (its moduleLink
// retries a module that does not answer).
const int kStartUp = 120;

const std::vector<FaultRow> table = {
    // The web side, at run time.
    // On the virtual box its serial side keeps answering (the bank is not
    // started again there): a module whose web server is down.
    {"web-down", FaultSide::Web, "module %d down", "module %d up", 5, 3, false, true, false, true},
    {"web-unreachable", FaultSide::Web, "module %d unreachable", "module %d up", 2 * kConnect + 5, 3, false, false, false},
    {"web-hang", FaultSide::Web, "module %d hang", "module %d up", 2 * kStall + 10, 1, false, false, false},
    {"web-stall", FaultSide::Web, "module %d stall", "module %d up", 2 * kStall + 10, 1, false, false, false},
    {"web-reset", FaultSide::Web, "module %d reset", "module %d up", 5, 3, false, false, false},
    {"web-refused", FaultSide::Web, "module %d status 401", "module %d up", 5, 2, false, false, false},
    {"web-error", FaultSide::Web, "module %d status 500", "module %d up", 5, 2, false, false, false},
    // In the middle of an upload's body (the image is 96 KiB), and a reboot
    // request the module reboots on without an answer (curl waits it out).
    {"web-stall-after", FaultSide::Web, "module %d stall after 24576", "module %d up", kStall + 10, 2, false, false, false},
    {"web-reset-after", FaultSide::Web, "module %d reset after 49152", "module %d up", 5, 2, false, false, false},
    {"web-reboot-silently", FaultSide::Web, "module %d reboot silently", "module %d up", kStall + 10, 2, false, false, false},
    // Modules that answer as real ones do: a final answer at an upload's
    // head (the 96 KiB image goes whole all the same: curl asks to
    // continue only for bodies over 1 MiB), an answer that trickles for
    // ever (cut by the whole-call limits, the upload's 60 s plus its
    // image's share, the reboot request's 30 s), a silent loss of power
    // (a transfer in progress left half-open until its stall limit, then
    // no answer to a connect), too small a flash, a boot that answers
    // nothing.
    {"web-answer-early", FaultSide::Web, "module %d answer early", "module %d up", 5, 1, false, false, false},
    {"web-trickle", FaultSide::Web, "module %d trickle", "module %d up", kUploadMax + kRebootMax + 10, 1, false, false, false},
    {"web-power-loss", FaultSide::Web, "module %d power loss", "module %d up", kStall + kConnect + 10, 2, false, false, false},
    {"web-flash-small", FaultSide::Web, "module %d flash 65536", "module %d up", 5, 1, false, false, false},
    {"web-boot-silent", FaultSide::Web, "module %d boot silent", "module %d up", 2 * kConnect + 5, 1, false, false, false},
    // The serial side, taken at the next start-up.
    {"serial-silent", FaultSide::Serial, "module %d silent", "module %d up", 0, 3, false, true, false},
    {"serial-silent-version", FaultSide::Serial, "module %d silent version", "module %d up", 0, 2, false, true, false},
    {"serial-silent-status", FaultSide::Serial, "module %d silent provision,status", "module %d up", 0, 2, false, true, false},
    {"serial-garbled", FaultSide::Serial, "module %d garbled", "module %d up", 0, 3, false, true, false},
    {"serial-chattering", FaultSide::Serial, "module %d chattering 150", "module %d up", 0, 3, false, true, false},
    {"serial-mac", FaultSide::Serial, "module %d mac 02-4e-7a-00-00-99", "module %d up", 0, 2, false, true, false},
    // An old firmware (its version taken in turn, see Writer::faultOn), and
    // one whose version carries a suffix (not digits and dots alone: it is
    // not published, "0.0.00").
    {"serial-version", FaultSide::Serial, "module %d version 2.0.5", "module %d up", 0, 1, false, true, false},
    {"serial-version-suffix", FaultSide::Serial, "module %d version 2.0.5-rc1", "module %d up", 0, 1, false, true,
     false},
    {"serial-slow", FaultSide::Serial, "module %d delay 300", "module %d up", 0, 2, false, true, false},
    {"serial-flooding", FaultSide::Serial, "module %d flooding 20", "module %d up", 0, 2, false, true, true},
    // A flooding module behind a slow multiplexer: what it sent meanwhile
    // waits in the port when the next module is asked.
    {"serial-flooding-slow-mux", FaultSide::Serial, "module %d flooding 20\nbank switch 50",
     "module %d up\nbank healthy", 0, 2, false, true, true},
    // A line that keeps breaking (a NUL every 170 ms), and a break in place
    // of a byte of every answer: the replies it damages are judged wrong.
    {"serial-breaks", FaultSide::Serial, "module %d breaks 170", "module %d up", 0, 2, false, true, true},
    {"serial-break-in-answers", FaultSide::Serial, "module %d break at 3", "module %d up", 0, 2, false, true, true},
    // The module's console: its client exits at once from its next start
    // (consoleKeeper starts it again every 10 s).
    {"console-refuse", FaultSide::Serial, "module %d console refuse", "module %d console accept", 0, 2, false, false,
     false},
    // The module bank as a whole.
    {"bank-hangup", FaultSide::Bank, "bank hangup 40", "bank healthy", 0, 2, false, true, false},
    {"bank-slow-selector", FaultSide::Bank, "bank selector 400 6", "bank healthy", 0, 3, false, true, false},
    {"bank-slow-mux", FaultSide::Bank, "bank switch 50", "bank healthy", 0, 2, false, true, false},
    {"bank-late-mux", FaultSide::Bank, "bank switch 1 late", "bank healthy", 0, 2, false, true, false},
    // The channel selector of the simulated board (the virtual box's is its
    // own): missing or hanging, the start-up hears no module.
    {"bank-selector-missing", FaultSide::Bank, "bank selector missing", "bank selector ok", 0, 1, false, false, true,
     false},
    {"bank-selector-hang", FaultSide::Bank, "bank selector hang", "bank selector ok", 0, 1, false, false, true, false},
    {"bank-selector-failing", FaultSide::Bank, "bank selector failing", "bank selector ok", 0, 1, false, false, false,
     false},
    // A Ctrl-C on the console every 20 ms while the start-up's moduleLink
    // runs (to its process group).
    {"bank-ctrl-c", FaultSide::Bank, "bank ctrl-c 20", "bank healthy", 0, 2, false, true, false},
};

const std::vector<std::string> invariants = {
    "daemons",        "no-leftovers", "tmp-each-start-up", "flash-own", "updates-rebooted",
    "update-images",  "factory-defaults", "mode-switches", "clients", "versions", "macs",
    "provisioning",   "config-store",     "update-waits",     "led-cycle",   "button-blinks", "keeper-restarts",
    "versions-each-start-up", "fail-counts", "journal-reports", "progress-flag", "readiness",
};

// A stream of numbers for one cycle: mt19937 is the same on every
// platform; the ranges are drawn by hand (the library's distributions are
// not).
class Draw {
public:
    // salt: a stream of its own for the same seed and cycle.
    Draw(unsigned seed, int cycle, unsigned salt = 0x27bu)
    {
        std::seed_seq seq{seed, (unsigned)cycle, salt};
        gen_.seed(seq);
    }
    unsigned below(unsigned n) { return n == 0 ? 0 : (unsigned)(gen_() % n); }
    bool chance(unsigned percent) { return below(100) < percent; }
    // A number of seconds in [lo, hi), to a tenth.
    double seconds(double lo, double hi) { return lo + (double)below((unsigned)((hi - lo) * 10)) / 10; }
    int module() { return 1 + (int)below(4); }

private:
    std::mt19937 gen_;
};

std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *format, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    return text;
}

// One of the rows of a side, by weight (null when the side has none here).
const FaultRow *drawRow(Draw &d, FaultSide side, bool beforeStart, bool virtualBox)
{
    auto drawable = [&](const FaultRow &r) {
        return r.side == side && (beforeStart || !r.beforeStartOnly) && (!virtualBox || r.onVirtualBox);
    };
    int total = 0;
    for (const FaultRow &r : table)
        if (drawable(r))
            total += r.weight;
    if (total == 0)
        return nullptr;
    int at = (int)d.below((unsigned)total);
    for (const FaultRow &r : table) {
        if (!drawable(r))
            continue;
        if (at < r.weight)
            return &r;
        at -= r.weight;
    }
    return nullptr;
}

class Writer {
public:
    explicit Writer(bool virtualBox) : virtualBox(virtualBox) {}
    const bool virtualBox; // the rows drawn are those the virtual box plays

    void line(const std::string &l) { text_ += l + "\n"; }
    void comment(const std::string &l) { line("# " + l); }

    // Puts a fault in on a module (the bank's on the bank); none when no
    // row was drawn, nor on a module with a fault already (its end would
    // be lost: a console left refusing, a module left silent).
    // Whether a fault was put in (none when the side has no row here).
    bool faultOn(const FaultRow *row, int n, CycleScript *out)
    {
        if (row == nullptr || (row->side != FaultSide::Bank && faulted(n)))
            return false;
        const FaultRow &r = *row;
        if (strcmp(r.name, "serial-version") == 0) {
            // In turn (no draw): a 2.x one, and 1.x ones whose published
            // patch is one digit (1.3.19: "1.1.09") or the lowest (1.2.10:
            // "1.0.00").
            static const char *const versions[] = {"2.0.5", "1.3.19", "1.2.10"};
            line(fmt("module %d version ", n) + versions[versionTurn++ % 3]);
        } else {
            line(fmt(r.on, n));
        }
        out->faults.push_back(r.name);
        uncleanStartUp_ = uncleanStartUp_ || r.needsCleanStartUp;
        consoleRefused_ = consoleRefused_ || strstr(r.on, "console refuse") != nullptr;
        if (r.side == FaultSide::Bank)
            bank_ = &r;
        else
            active_[n] = &r;
        return true;
    }
    void faultOff(int n)
    {
        if (active_.count(n) == 0)
            return;
        line(fmt(active_[n]->off, n));
        active_.erase(n);
    }
    // Every fault ended (where a module flooded the line, the versions
    // published beside it judged first); then a controller reboot where a
    // start-up could not hear every module, and the consoles' clients back
    // where one refused (consoleKeeper starts a client again every 10 s).
    void healAll()
    {
        // consoleKeeper publishes the normalised versions just after the
        // box is up (it starts as moduleLink ends).
        if (uncleanStartUp_)
            line("wait check versions-flooded within 15");
        while (!active_.empty())
            faultOff(active_.begin()->first);
        if (bank_ != nullptr)
            line(bank_->off);
        bank_ = nullptr;
        if (uncleanStartUp_) {
            comment("a start-up that hears every module for the invariants");
            line("reboot");
            line(fmt("wait reboot within %d", 2 * kStartUp));
        }
        if (consoleRefused_)
            line("wait clients 4 within 40");
    }
    // The longest an update may take with the faults in place now: the
    // fixed waits (5 s, 2 s, 2 s), eight transfers, 70 s after a failed
    // upload, and what each fault can hold up.
    int updateBound(const FaultRow *extra) const
    {
        int cost = 0;
        bool failing = false;
        for (const auto &a : active_) {
            cost += a.second->updateCost;
            failing |= a.second->side == FaultSide::Web;
        }
        if (extra != nullptr) {
            cost += extra->updateCost;
            failing = true;
        }
        return 40 + (failing ? 70 : 0) + cost;
    }
    bool faulted(int n) const { return active_.count(n) > 0; }
    // The modules whose console refuses now.
    int refusingConsoles() const
    {
        int n = 0;
        for (const auto &a : active_)
            n += strstr(a.second->on, "console refuse") != nullptr;
        return n;
    }
    bool anyFaulted() const { return !active_.empty() || bank_ != nullptr; }
    const std::string &text() const { return text_; }
    int updates = 0; // the good packages sent so far
    int rejected = 0; // the turn of the rejected packages (the cycle's number, then one per package)
    int versionTurn = 0; // the turn of the old firmware versions (the same)
    bool nearEdge = false; // holds drawn near an edge of their class (the forced steps)
    bool tmpFillable = true;

private:
    std::string text_;
    bool uncleanStartUp_ = false, consoleRefused_ = false;
    std::map<int, const FaultRow *> active_;
    const FaultRow *bank_ = nullptr;
};

// The power goes and comes back; the box starts as at power-on.
void powerCut(Writer &w)
{
    w.line("power cut");
    w.line(fmt("wait up within %d", 2 * kStartUp));
}

void rebootAndWait(Writer &w)
{
    w.line("reboot");
    w.line(fmt("wait reboot within %d", 2 * kStartUp));
}

// A hold of `seconds`, then `after` seconds for what it starts (the
// listener is blind while it blinks).
void hold(Writer &w, const char *what, double seconds, int after)
{
    w.comment(what);
    w.line(fmt("button hold %.1f", seconds));
    w.line(fmt("wait released within %.0f", seconds + 20));
    w.line(fmt("wait %d", after));
}

// A daemon of the box killed as the OOM killer kills one (SIGKILL), at its
// worst moment; the box's init brings it back, which the script waits for
// (every daemon running) before what needs it.
void daemonKilled(Draw &d, Writer &w)
{
    switch (d.below(4)) {
    case 0: {
        double into = d.seconds(0.5, kUpdateMiddle);
        w.comment(fmt("ledIndicator killed %.1f s into an update; init brings it back, blinking", into));
        int bound = w.updateBound(nullptr);
        w.line("update");
        ++w.updates;
        w.line(fmt("wait %.1f", into));
        w.line("daemon ledIndicator kill");
        w.line(fmt("wait reboot within %d", bound + kStartUp));
        break;
    }
    case 1: {
        bool factory = d.chance(50);
        double seconds = factory ? d.seconds(19.6, 25) : d.seconds(9.6, 17.4);
        double at = d.seconds(0.5, seconds - 0.5);
        w.comment(fmt("resetButton killed %.1f s into a %.1f s hold: the rest of the hold counts for nothing", at,
                      seconds));
        w.line(fmt("button hold %.1f", seconds));
        w.line(fmt("wait %.1f", at));
        w.line("daemon resetButton kill");
        w.line(fmt("wait released within %.0f", seconds + 20));
        w.line("wait 10");
        break;
    }
    case 2: {
        w.comment("moduleFwUpdate killed while it waits; back for the next update");
        int bound = w.updateBound(nullptr);
        w.line("daemon moduleFwUpdate kill");
        w.line("wait check daemons within 30");
        w.line("update");
        ++w.updates;
        w.line(fmt("wait reboot within %d", bound + kStartUp));
        break;
    }
    default: {
        // A module whose console refuses has no client that stays.
        int clients = 4 - w.refusingConsoles();
        w.comment(fmt("consoleKeeper killed; init brings it back, with the %d console clients that can run", clients));
        w.line("daemon consoleKeeper kill");
        w.line("wait check daemons within 30");
        w.line(fmt("wait clients %d within 60", clients));
        break;
    }
    }
}

void step(Draw &d, Writer &w, StepKind kind, CycleScript *out)
{
    switch (kind) {
    case StepKind::UpdateGood: {
        w.comment("a good package; maybe a module fault and a short press in the middle of it");
        w.line("update");
        ++w.updates;
        const FaultRow *mid = nullptr;
        int n = d.module();
        // The update takes at least its fixed waits (5 s, 2 s, 2 s) up to
        // "now reboot": what the script does in its middle is over sooner.
        double into = 0;
        if (d.chance(50) && !w.faulted(n)) {
            mid = drawRow(d, FaultSide::Web, false, w.virtualBox);
            into = d.seconds(0.5, 7);
            w.line(fmt("wait %.1f", into));
        }
        int bound = w.updateBound(mid);
        if (mid != nullptr) {
            w.faultOn(mid, n, out);
            // Ended in the middle of the update, or after its reboot.
            if (d.chance(60) && !mid->restartsBank) {
                w.line(fmt("wait %.1f", d.seconds(0.3, kUpdateMiddle - into)));
                w.faultOff(n);
            }
        } else if (d.chance(30)) {
            w.line(fmt("wait %.1f", d.seconds(0.2, 3)));
            w.line(fmt("button hold %.1f", d.seconds(0.3, 4)));
            w.line("wait released within 20");
        }
        // The reboot may come while the script still acts in the update's
        // middle: `wait reboot` counts a reboot since the last one waited
        // for. Its limit: the update's bound and the start-up after it.
        w.line(fmt("wait reboot within %d", bound + kStartUp));
        break;
    }
    case StepKind::UpdateRejected:
        // Rejected in turn for another product, for a product named by
        // the first letters of the box's, and for an encrypted module
        // image (no draw: the seed's other steps stay as they were).
        switch (w.rejected++ % 3) {
        case 0:
            w.comment("a package for another product: rejected, nothing sent");
            w.line("update build product=OTHER-BOX");
            break;
        case 1:
            w.comment("a package for a product named by the box's first letters: rejected, nothing sent");
            w.line("update build product=KVD-4");
            break;
        default:
            w.comment("a package whose module image is encrypted: rejected, nothing sent");
            w.line("update build encrypt=1");
            break;
        }
        w.line("wait output moduleFwUpdate \"get wrong file.\" within 30");
        break;
    case StepKind::HoldShort:
        hold(w, "a short press: nothing happens", w.nearEdge ? d.seconds(5.5, 7) : d.seconds(0.2, 7), 1);
        break;
    case StepKind::HoldSwitch:
        hold(w, "a 9-18 s hold: the addressing mode switches, two or four blinks",
             w.nearEdge ? d.seconds(9.6, 11) : d.seconds(9.6, 17.4), 10);
        break;
    case StepKind::HoldFactory:
        hold(w, "a hold of 19 s or more: a factory default on the bus, three blinks",
             w.nearEdge ? d.seconds(19.6, 21) : d.seconds(19.6, 25), 8);
        break;
    case StepKind::Reboot: {
        w.comment("a controller reboot; maybe a serial or bank fault taken at its start-up");
        if (d.chance(60)) {
            int n = d.module();
            if (d.chance(70))
                w.faultOn(drawRow(d, FaultSide::Serial, false, w.virtualBox), n, out);
            else
                w.faultOn(drawRow(d, FaultSide::Bank, false, w.virtualBox), n, out);
        }
        rebootAndWait(w);
        break;
    }
    case StepKind::WebFault: {
        int n = d.module();
        if (w.faulted(n))
            break;
        w.comment("a module's web side fails for a while");
        w.faultOn(drawRow(d, FaultSide::Web, false, w.virtualBox), n, out);
        w.line(fmt("wait %.1f", d.seconds(0.5, 6)));
        w.faultOff(n);
        break;
    }
    case StepKind::PowerCut:
        if (d.chance(50)) {
            w.comment("a power cut in the middle of an update");
            w.line("update");
            ++w.updates;
            w.line(fmt("wait %.1f", d.seconds(0.5, kUpdateMiddle)));
        } else {
            w.comment("a power cut");
        }
        powerCut(w);
        break;
    case StepKind::PowerCutUpload: {
        // With every module healthy (the report is judged against the
        // uploads of this update alone); else a plain power cut, told as
        // one.
        int n = d.module();
        if (w.anyFaulted()) {
            out->steps.back() = StepKind::PowerCut;
            w.comment("a power cut");
            powerCut(w);
            break;
        }
        w.comment(fmt("a power cut in the middle of module %d's upload; the next start-up reports it", n));
        w.line(fmt("module %d stall after %u", n, 8192 * (1 + d.below(10))));
        w.line("update");
        ++w.updates;
        w.line("wait check upload-held within 60");
        powerCut(w);
        w.line("wait check interrupted-report within 15");
        w.line(fmt("module %d up", n));
        break;
    }
    case StepKind::HolderStopped: {
        // Store writers only hold a store up; a stopped publisher or
        // subscriber on the bus may cost the hold its event.
        static const char *const stores[] = {"config-rename", "status-rename"};
        static const char *const bus[] = {"bus-record-half UpgradeSlaveVersionQuery",
                                          "bus-take UpgradeSlaveVersionQuery"};
        double release = d.seconds(1, 6);
        if (d.chance(40)) {
            w.comment("a store writer stopped holding its lock during an update, then let go");
            w.line(fmt("platform stop-holder %s", stores[d.below(2)]));
            int bound = w.updateBound(nullptr);
            w.line("update");
            ++w.updates;
            w.line(fmt("wait %.1f", release));
            w.line("platform release-holder");
            w.line(fmt("wait reboot within %d", bound + (int)release + kStartUp));
            break;
        }
        bool factory = d.chance(50);
        const char *point = d.chance(50) ? stores[d.below(2)] : bus[d.below(2)];
        w.comment(fmt("a holder stopped at %s during a %s hold, then let go", point, factory ? "factory-default" : "9-18 s"));
        w.line(fmt("platform stop-holder %s", point));
        double seconds = factory ? d.seconds(19.6, 25) : d.seconds(9.6, 17.4);
        w.line(fmt("button hold %.1f", seconds));
        w.line(fmt("wait %.1f", release));
        w.line("platform release-holder");
        w.line(fmt("wait released within %.0f", seconds + 20));
        w.line(fmt("wait %d", factory ? 8 : 10));
        break;
    }
    case StepKind::TmpFull:
        if (d.chance(50)) {
            w.comment("/tmp full in the middle of an update (the reboot empties it)");
            int bound = w.updateBound(nullptr);
            w.line("update");
            ++w.updates;
            w.line(fmt("wait %.1f", d.seconds(0.5, 4)));
            if (w.tmpFillable)
                w.line("platform tmp full");
            w.line(fmt("wait reboot within %d", bound + kStartUp));
        } else {
            w.comment("/tmp full during a factory-default hold");
            if (w.tmpFillable)
                w.line("platform tmp full");
            hold(w, "a hold of 19 s or more with /tmp full", d.seconds(19.6, 25), 8);
            if (w.tmpFillable)
                w.line("platform tmp free");
        }
        break;
    case StepKind::DaemonKilled:
        daemonKilled(d, w);
        break;
    case StepKind::Count:
        break;
    }
}

} // namespace

const std::vector<FaultRow> &faultTable()
{
    return table;
}

const char *stepName(StepKind kind)
{
    static const char *const names[] = {"update-good", "update-rejected", "hold-short",    "hold-switch",
                                        "hold-factory", "reboot",          "web-fault",     "power-cut",
                                        "power-cut-upload", "holder-stopped", "tmp-full",   "daemon-killed"};
    return kind < StepKind::Count ? names[(int)kind] : "?";
}

const std::vector<std::string> &cycleInvariants()
{
    return invariants;
}

CycleScript cycleScript(unsigned seed, int cycle, bool tmpFillable, bool virtualBox)
{
    CycleScript out;
    Draw d(seed, cycle);
    Writer w(virtualBox);
    w.tmpFillable = tmpFillable;
    // Each cycle begins the turn of the rejections elsewhere, and so does
    // each group of six (its second cycle's forced rejected package).
    w.rejected = cycle + (cycle - 1) / 6;
    w.versionTurn = w.rejected + 2; // the fifth cycle's two: 1.3.19 and 1.2.10
    w.comment(fmt("fault campaign, seed %u, cycle %d", seed, cycle));
    w.comment("");
    // Before the start: the virtual box's module bank takes it too (it
    // takes serial settings only before its first start).
    w.comment("Each module answers with settings of its own (the configuration store shows whose it took).");
    w.line("bank settings distinct");
    // Every six cycles (1-6, 7-12, ...) play every kind of step and each
    // fault family at least once: each cycle of the six begins with its
    // two steps of the table below (the switch before the rejected package,
    // which leaves the update flag on and the LED blinking: its blinks can
    // then be told from ledIndicator's), the first with modules of another MAC
    // at the start-up, the second with a fault of the bank, the third with
    // none (its power cut in an upload needs every module healthy), the
    // sixth's good update with a web server answering its upload with an
    // error; the fourth has the engineer's reset tools run on the console,
    // the fifth a module whose console refuses and the next one a version
    // with a suffix.
    static const StepKind forced[6][2] = {
        {StepKind::UpdateGood, StepKind::HoldShort},     {StepKind::HoldSwitch, StepKind::UpdateRejected},
        {StepKind::PowerCutUpload, StepKind::HoldFactory}, {StepKind::Reboot, StepKind::WebFault},
        {StepKind::PowerCut, StepKind::HolderStopped},   {StepKind::TmpFull, StepKind::UpdateGood},
    };
    const int place = (cycle - 1) % 6;
    w.comment("Faults of the serial side and the module bank, taken at the start-up.");
    int before = place == 2 ? 0 : (int)d.below(3);
    bool bank = false;
    for (int i = 0; i < before; ++i) {
        int n = d.module();
        if (d.chance(75) && !w.faulted(n)) {
            w.faultOn(drawRow(d, FaultSide::Serial, true, w.virtualBox), n, &out);
        } else if (d.chance(50)) {
            bank |= w.faultOn(drawRow(d, FaultSide::Bank, true, w.virtualBox), n, &out);
        }
    }
    std::vector<int> freshMacs;
    if (place == 0) {
        // Every other module with another MAC, as modules fresh from the
        // factory (the start-up must give each its own; then they carry it).
        for (int n = 1; n <= 4; ++n)
            for (const FaultRow &r : table)
                if (!w.faulted(n) && strcmp(r.name, "serial-mac") == 0 && (!w.virtualBox || r.onVirtualBox) &&
                    w.faultOn(&r, n, &out))
                    freshMacs.push_back(n);
    }
    bool refusing = false;
    if (place == 4) {
        // A module whose console refuses (consoleKeeper must start its
        // client again).
        int n = d.module();
        for (int tries = 0; tries < 4 && w.faulted(n); ++tries)
            n = n % 4 + 1;
        for (const FaultRow &r : table)
            if (!w.faulted(n) && strcmp(r.name, "console-refuse") == 0 && (!w.virtualBox || r.onVirtualBox))
                refusing |= w.faultOn(&r, n, &out);
        // And the next module answers a version with a suffix (not
        // published).
        int m = n % 4 + 1;
        for (const FaultRow &r : table)
            if (!w.faulted(m) && strcmp(r.name, "serial-version-suffix") == 0 && (!w.virtualBox || r.onVirtualBox))
                w.faultOn(&r, m, &out);
        // And the two after it old firmwares, in turn.
        for (int k : {m % 4 + 1, (m + 1) % 4 + 1})
            for (const FaultRow &r : table)
                if (!w.faulted(k) && strcmp(r.name, "serial-version") == 0 && (!w.virtualBox || r.onVirtualBox))
                    w.faultOn(&r, k, &out);
    }
    if (place == 1 && !bank)
        w.faultOn(drawRow(d, FaultSide::Bank, true, w.virtualBox), d.module(), &out);
    w.line("start");
    for (int n : freshMacs)
        w.faultOff(n);
    if (refusing) {
        // Long enough for consoleKeeper's checks to start the refused
        // client again twice (its first 11 s after its start).
        w.comment("the refused client started again at consoleKeeper's checks, 10 s apart");
        w.line("wait 22");
    }
    if (place == 3) {
        w.comment("an engineer on the console: phyReset, then resetLine RESET 1");
        w.line("step reset-tools");
        w.line("check reset-lines");
    }
    // The daemon kills come from a stream of their own, before a step one
    // time in twelve: every other step of a seed stays what it was before
    // they were added (the campaigns measured on a seed stay comparable).
    Draw kills(seed, cycle, 0xd43u);
    int steps = 3 + (int)d.below(4);
    for (int i = 0; i < steps; ++i) {
        // (The fourth of every six cycles begins with one.)
        bool kill = kills.below(12) == 0;
        if (kill || (place == 3 && i == 0)) {
            out.steps.push_back(StepKind::DaemonKilled);
            step(kills, w, StepKind::DaemonKilled, &out);
        }
        StepKind kind = (StepKind)d.below((unsigned)StepKind::DaemonKilled);
        if (i < 2)
            kind = forced[place][i];
        // The forced steps' holds lie near an edge of their class (a short
        // press near the switch's, a switch and a factory default near
        // their lower one). The sixth cycle's good update meets an HTTP
        // error on a module's upload: it waits 70 s.
        int erring = 0;
        if (place == 5 && i == 1) {
            int n = d.module();
            for (int tries = 0; tries < 4 && w.faulted(n); ++tries)
                n = n % 4 + 1;
            for (const FaultRow &r : table)
                if (!w.faulted(n) && strcmp(r.name, "web-error") == 0) {
                    w.comment("a module's web server answers with an error (its upload fails)");
                    erring = w.faultOn(&r, n, &out) ? n : 0;
                }
        }
        out.steps.push_back(kind);
        w.nearEdge = i < 2;
        step(d, w, kind, &out);
        w.nearEdge = false;
        if (erring != 0)
            w.faultOff(erring);
    }
    w.comment("Every module up again, then the invariants.");
    w.healAll();
    w.line("wait 2");
    for (const std::string &name : invariants) {
        // The last: once consoleKeeper's first checks since the last
        // start-up have set the modules' readiness (10 s apart).
        if (name == "readiness")
            w.line("wait 16");
        w.line("check " + name);
    }
    out.text = w.text();
    return out;
}

} // namespace campaign
