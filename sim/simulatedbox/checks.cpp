/*
 * Turns the logs and listings of a run into records and judges them, with no input beyond the
 * arguments and no state kept between calls. The parsers read text line by line and drop what does
 * not have the expected form, so a half-written line costs one record and not the whole log. The
 * checks then work over those records, over store trees through `child`, or over plain text, and
 * return a verdict with the text that explains it. Missing evidence mostly fails a check with a
 * reason of its own. Records are taken in the order of the log, and several checks rely on that
 * being time order.
 */
#include "checks.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>

using nlohmann::json;

namespace sim {

namespace {

// Follows one object key per dotted piece and returns a pointer into the caller's tree, so the
// tree must outlive the result. A missing key, or a step into something that is not an object,
// gives nullptr; an array index is not followed. The type of the value found is left for the
// caller to test.
const json *child(const json &node, const std::string &dotted)
{
    const json *at = &node;
    std::istringstream in(dotted);
    std::string name;
    while (std::getline(in, name, '.')) {
        if (!at->is_object() || !at->contains(name))
            return nullptr;
        at = &(*at)[name];
    }
    return at;
}

// Both values go to snprintf even when the format uses one, since surplus arguments are ignored.
// They are doubles, so a format may hold only floating conversions: counts are cast and printed
// with %.0f. Text beyond 127 characters is cut.
std::string fmt(const char *format, double a, double b = 0)
{
    char text[128];
    snprintf(text, sizeof(text), format, a, b);
    return text;
}

// Callers ask this before `get<int>()`, which throws on a value that is not a number.
bool hasChannel(const json &record)
{
    return record.contains("ch") && record["ch"].is_number_integer();
}

} // namespace

std::vector<json> bankRecords(const std::string &bankLog)
{
    std::vector<json> out;
    std::istringstream in(bankLog);
    std::string line;
    while (std::getline(in, line)) {
        // With exceptions switched off, a line that is not JSON gives a discarded value, which
        // fails `is_object()`. What is returned has a string "ev", and callers read it without
        // testing again.
        json j = json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("ev") && j["ev"].is_string())
            out.push_back(std::move(j));
    }
    return out;
}

std::vector<LedLevel> parseLedLog(const std::string &text)
{
    std::vector<LedLevel> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        double at = 0;
        char state[16] = {0};
        // The width 15 leaves room for the terminator in `state`. Both fields must be read and the
        // word must be one of the two known ones, otherwise the line is dropped.
        if (sscanf(line.c_str(), "%lf %15s", &at, state) == 2 &&
            (std::string(state) == "lit" || std::string(state) == "dark"))
            out.push_back(LedLevel{at, std::string(state) == "lit"});
    }
    return out;
}

std::vector<LineLevel> parseLinesLog(const std::string &text)
{
    std::vector<LineLevel> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        LineLevel l{0, -1, -1, -1};
        char dir[8] = {0};
        // The direction is optional: "12.5 40 0 out" reads four fields and "12.5 40 0" three,
        // which leaves `output` at -1, unknown. Fewer than three fields, or an empty line, is no
        // record.
        int n = sscanf(line.c_str(), "%lf %d %d %7s", &l.at, &l.line, &l.level, dir);
        if (n < 3)
            continue;
        if (n == 4)
            l.output = std::string(dir) == "out" ? 1 : std::string(dir) == "in" ? 0 : -1;
        out.push_back(l);
    }
    return out;
}

std::vector<WebRecord> parseWebLog(const std::string &text)
{
    std::vector<WebRecord> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        WebRecord fields;
        std::istringstream fs(line);
        std::string field;
        while (std::getline(fs, field, '\t')) {
            // The first '=' splits the field, so a value may hold more of them. A field without
            // one is ignored, and a key that comes twice keeps its last value.
            size_t eq = field.find('=');
            if (eq != std::string::npos)
                fields[field.substr(0, eq)] = field.substr(eq + 1);
        }
        out.push_back(fields);
    }
    return out;
}

// A "tx" counts as a version only while the latest command seen on its channel is "Version", so
// `asked` is kept per channel and an answer to another command is not mistaken for one. The first
// such answer stays, even if it is empty.
std::map<int, std::string> rawVersions(const std::string &bankLog, double since)
{
    std::map<int, std::string> raw;
    std::map<int, bool> asked;
    for (const json &j : bankRecords(bankLog)) {
        if (!hasChannel(j))
            continue;
        // With a start time set, a record without a numeric "t" cannot be placed and is left out.
        // A "Version" command from before `since` is skipped too, so its late answer does not
        // count.
        if (since > 0 && !(j.contains("t") && j["t"].is_number() && j["t"].get<double>() >= since))
            continue;
        int ch = j["ch"].get<int>();
        std::string ev = j["ev"].get<std::string>();
        if (ev == "cmd") {
            asked[ch] = j.contains("cmd") && j["cmd"] == "Version";
        } else if (ev == "tx" && asked[ch] && !raw.count(ch) && j.contains("text") && j["text"].is_string()) {
            std::string text = j["text"].get<std::string>();
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            raw[ch] = text;
        }
    }
    return raw;
}

std::string joined(const std::vector<std::string> &items, const std::string &ifEmpty)
{
    std::string out;
    for (const std::string &i : items)
        out += (out.empty() ? "" : ", ") + i;
    return out.empty() ? ifEmpty : out;
}

std::string normalisedVersion(const std::string &raw)
{
    // The box takes only digits and dots (garbled bytes that begin with a
    // digit are no version).
    if (raw.find_first_not_of("0123456789.") != std::string::npos)
        return "0.0.00";
    std::vector<std::string> pieces;
    std::istringstream in(raw);
    std::string piece;
    while (std::getline(in, piece, '.'))
        if (!piece.empty())
            pieces.push_back(piece);
    // Leaving here also keeps the loop below inside the three elements of `v`. Empty pieces were
    // not collected, so "1..2.15" counts as three pieces.
    if (pieces.size() > 3)
        return "";
    long v[3] = {0, 0, 0};
    for (size_t i = 0; i < pieces.size(); ++i)
        v[i] = strtol(pieces[i].c_str(), nullptr, 10);
    // This takes the empty text as well: no pieces leave v[0] at 0, so a module that never
    // answered comes out as "0.0.00".
    if (v[0] <= 0)
        return "0.0.00";
    // Major version 1 is shifted down by 2 and 10, and anything below 1.2.10 is rejected, which
    // keeps the results from going negative. "1.2.15" becomes 1, 0, 5 and "1.2.9" gives "0.0.00".
    if (v[0] == 1) {
        if (v[1] < 2 || v[2] < 10)
            return "0.0.00";
        v[1] -= 2;
        v[2] -= 10;
    }
    char text[64];
    // The last number is written with at least two digits: 5 gives "05" and 12 stays "12". The
    // result is then cut to 15 characters.
    snprintf(text, sizeof(text), v[2] > 9 ? "%ld.%ld.%ld" : "%ld.%ld.0%ld", v[0], v[1], v[2]);
    return std::string(text).substr(0, 15);
}

Check checkUpdateBlinks(const std::vector<LedLevel> &edges, double flagOnAt, double until, int minPeriods,
                        double tolerance, const std::vector<double> &killedAt)
{
    // The level changes inside the window. A level held for less than
    // `glitch` is no period of its own: the LED thread's first cycle starts
    // by setting the line as an output (driven low) just before lighting it
    // (a blip that a late wake-up on a loaded machine may stretch).
    const double glitch = 0.3;
    std::vector<LedLevel> changes;
    // The level before the window, -1 while unknown. The first edge inside the window counts as a
    // change only if it differs from this, and with -1 it always does.
    int before = -1;
    for (const LedLevel &e : edges) {
        if (e.at < flagOnAt) {
            before = e.lit;
            continue;
        }
        // Stopping here, and taking the last earlier level as `before`, needs the edges in time
        // order.
        if (e.at > until)
            break;
        // Example: the LED is lit before the window, goes dark at 100.00 and is lit again at
        // 100.05. The second edge is 0.05 s after the first, so both vanish and the level counts
        // as lit throughout.
        if (!changes.empty() && e.at - changes.back().at < glitch) {
            changes.pop_back(); // the blip and its end cancel out
            continue;
        }
        int last = changes.empty() ? before : changes.back().lit;
        // A record that repeats the current level starts no new period.
        if ((int)e.lit != last)
            changes.push_back(e);
    }
    // A sleep never ends early, but on a loaded machine it may end late: a
    // period shorter than 1 s less the tolerance is a fault, a longer one
    // only when it is the rule (the median period), not the exception. The
    // level held from the last change up to the end is a period too (cut
    // short by the end, so never too short): an LED that stopped changing
    // shows there. The periods of 1 s must cover at least half the window.
    std::vector<double> periods;
    std::string bad;
    int good = 0;
    bool held = false; // the level held up to the end counted as a period
    double covered = 0;
    // The index runs one past the last change on purpose: that round measures the level held from
    // the last change to `until`. Changes at 10, 11 and 12 with `until` at 12.6 give periods of 1,
    // 1 and 0.6 s, and the 0.6 is not judged too short.
    for (size_t i = 1; i <= changes.size() && !changes.empty(); ++i) {
        bool last = i == changes.size();
        double d = (last ? until : changes[i].at) - changes[i - 1].at;
        if (last && d < glitch)
            break; // a change at the very end
        double to = last ? until : changes[i].at;
        // Both ends are inclusive, so a kill exactly on an edge excuses the period on each side of
        // it. The tail is not excused: an LED that stays still after a kill must still show up.
        if (!last && std::any_of(killedAt.begin(), killedAt.end(),
                                 [&](double k) { return k >= changes[i - 1].at && k <= to; }))
            continue; // cut by the kill
        periods.push_back(d);
        held = last;
        bool lit = changes[i - 1].lit;
        if (!last && d < 1.0 - tolerance && bad.empty())
            bad = std::string(", a ") + (lit ? "lit" : "dark") + fmt(" period of %.2f s", d);
        // The tail has its own limit of 3 s, as it can be long but not too short. `bad` keeps the
        // first reason found, so the report names the earliest fault.
        if (last && d > 3.0 && bad.empty())
            bad = std::string(", ") + (lit ? "lit" : "dark") + fmt(" for the last %.1f s", d);
        if (std::fabs(d - 1.0) <= tolerance) {
            ++good;
            covered += d;
        }
    }
    double window = until - flagOnAt;
    // This catches a blink that ran properly and then stopped or slowed: in a 20 s window, 8 good
    // periods cover 8 s, less than the 10 needed, even if `minPeriods` is 8.
    if (window > 0 && covered < window / 2 && bad.empty())
        bad = fmt(", periods of 1 s over %.1f s of the %.1f s", covered, window);
    double median = 0;
    if (!periods.empty()) {
        std::vector<double> sorted = periods;
        std::sort(sorted.begin(), sorted.end());
        // With an even count this is the upper of the two middle values: 1.0, 1.0, 1.4, 1.5 gives
        // 1.4. With no periods the median stays 0, which is far from 1.
        median = sorted[sorted.size() / 2];
    }
    bool ok = bad.empty() && good >= minPeriods && std::fabs(median - 1.0) <= tolerance;
    // Counted as the summary's timeline counts a blinking run: the periods
    // between its edges, then the level held up to the end.
    size_t between = periods.size() - (held ? 1 : 0);
    // `held` is true only when the tail was stored as a period, so the subtraction for `between`
    // cannot go below zero.
    return Check{ok, fmt("%.0f of %.0f periods 1 s", (double)good, (double)periods.size()) +
                         fmt(" (%.0f between the edges", (double)between) +
                         (held ? ", then the level held up to the end" : "") +
                         fmt("; median %.2f s) in the %.1f s after the flag went on", median, window) + bad};
}

Check checkModeSwitched(const json &configBefore, const json &configAfter)
{
    if (!configBefore.is_object())
        return Check{false, "no addressing mode readable before the hold"};
    const json *before = child(configBefore, "network.eth0.bootProto");
    const json *after = child(configAfter, "network.eth0.bootProto");
    // `configAfter` needs no test of its own, since `child` gives nullptr for a tree that is not
    // an object. A missing mode before the hold is acceptable, a missing one after it is not.
    if (after == nullptr || !after->is_string())
        return Check{false, "no addressing mode readable after the hold"};
    // "DHCP" becomes "STATIC"; any other text (another spelling, none)
    // becomes "DHCP".
    std::string from = before != nullptr && before->is_string() ? before->get<std::string>() : "";
    // The comparison is exact, so "dhcp" before the hold counts as another text and "DHCP" is
    // wanted after it.
    std::string to = after->get<std::string>(), want = from == "DHCP" ? "STATIC" : "DHCP";
    std::string seen = (from.empty() ? "(none)" : from) + " -> " + to;
    return Check{to == want, to == want ? seen : seen + " (want " + want + ")"};
}

namespace {

bool said(const std::string &text, const char *what)
{
    return text.find(what) != std::string::npos;
}

} // namespace

Check checkControllerReboot(const std::string &updateOutput, const std::string &console)
{
    size_t asked = updateOutput.find("now reboot");
    if (asked == std::string::npos)
        return Check{false, "moduleFwUpdate never said \"now reboot\""};
    // The panic is looked for before the restart line, so that a console showing both is reported
    // as a panic and fails.
    if (said(console, "Kernel panic"))
        return Check{false, "the controller's kernel panicked"};
    if (!said(console, "reboot: Restarting system"))
        return Check{false, "\"now reboot\", but the controller never restarted"};
    return Check{true, "\"now reboot\", then \"reboot: Restarting system\""};
}

Check checkNoControllerReboot(const std::string &updateOutput, const std::string &console)
{
    if (said(updateOutput, "now reboot"))
        return Check{false, "moduleFwUpdate said \"now reboot\""};
    // A panic counts as a restart here, whether or not the restart line follows it.
    if (said(console, "reboot: Restarting system") || said(console, "Kernel panic"))
        return Check{false, "the controller restarted"};
    return Check{true, "no reboot asked, none on the console"};
}

Check checkPublishedVersions(const std::map<int, std::string> &raw, const json &status)
{
    if (!status.is_object())
        return Check{false, "the status store could not be read"};
    bool ok = true;
    std::string seen;
    for (int n = 1; n <= 4; ++n) {
        auto r = raw.find(n);
        // A silent module is still judged: its empty text normalises to "0.0.00", and that must
        // have been published. Raw "1.2.15" must be published as "1.0.05".
        std::string want = normalisedVersion(r == raw.end() ? "" : r->second);
        const json *pub = child(status, "device.deviceVersion.others.mcu" + std::to_string(n) + ".version");
        // "(none)" keeps a missing entry apart from a published empty text, which is the right
        // value for a raw version of more than three pieces.
        std::string got = pub != nullptr && pub->is_string() ? pub->get<std::string>() : "(none)";
        if (pub == nullptr || !pub->is_string() || got != want)
            ok = false;
        seen += (seen.empty() ? "" : ", ") + std::to_string(n) + ": " +
                (r == raw.end() ? std::string("no answer") : r->second) + " -> " + got +
                (got == want ? "" : " (want " + want + ")");
    }
    return Check{ok, seen};
}

Check checkModuleRequests(const std::vector<WebRecord> &web, const std::vector<int> &modules,
                          const std::string &request, const std::string &digest)
{
    // Per module, by the server that answered (its "module" field): a
    // request that landed on another module's server counts for that one.
    std::map<int, int> answered, matching;
    for (const WebRecord &w : web) {
        auto f = [&](const char *key) {
            auto it = w.find(key);
            return it == w.end() ? std::string() : it->second;
        };
        // Requests answered with another status are passed over, so a failed upload followed by a
        // good one still passes.
        if (f("request") != request || f("status") != "200")
            continue;
        int n = atoi(f("module").c_str());
        ++answered[n];
        matching[n] += digest.empty() || f("sha256") == digest;
    }
    // An empty list of modules fails, as there would be nothing to prove. Otherwise one matching
    // request per module is enough; more do no harm.
    bool ok = !modules.empty();
    std::string seen;
    for (int n : modules) {
        // "another image" means the module did answer such a request with 200, but none carried
        // the wanted digest. Reading a module that has no entry creates one holding 0.
        std::string mine = answered[n] == 0 ? "none" : matching[n] == 0 ? "another image" : "yes";
        ok = ok && matching[n] > 0;
        seen += (seen.empty() ? "" : ", ") + std::to_string(n) + ": " + mine;
    }
    return Check{ok, modules.empty() ? "no module expected" : seen};
}

Check checkConsoleClients(const std::vector<std::string> &clients)
{
    std::vector<std::string> want, got = clients;
    for (int n = 1; n <= 4; ++n)
        want.push_back("/mnt/mtd/bin/telnet_client 168.95.0.1" + std::to_string(n) + " 0" + std::to_string(n));
    // `want` is built in sorted order already, as only the module digit differs. Whole lists are
    // compared, so a missing client, a second copy or a stranger each fail.
    std::sort(got.begin(), got.end());
    return Check{got == want, joined(got, "(none)")};
}

Check checkTmpEmptied(const std::vector<std::string> &tmpAtBoot, bool markerLeft)
{
    // Without a file left behind beforehand, an empty /tmp would prove nothing about the reboot.
    if (!markerLeft)
        return Check{false, "nothing could be left in /tmp before the reboot"};
    std::vector<std::string> left;
    // "." is the listing's entry for the directory itself.
    for (const std::string &f : tmpAtBoot)
        if (f != ".")
            left.push_back(f);
    return Check{left.empty(), left.empty() ? "empty at the start-up" : "left over: " + joined(left, "(none)")};
}

Check checkFlashKept(const std::vector<std::string> &flashBefore, const std::vector<std::string> &flashAfter,
                     const std::string &marker)
{
    if (flashBefore.empty() || flashAfter.empty())
        return Check{false, "the flash could not be listed"};
    bool hasMarker = false;
    for (const std::string &f : flashAfter)
        hasMarker = hasMarker || f.find(marker) != std::string::npos;
    if (!hasMarker)
        return Check{false, "the file left on the flash before the reboot is gone"};
    // A store's lock file holds no data of its own, only a count its
    // writers move as they take the lock: it must be there, whatever it says.
    auto kept = [](const std::string &entry) {
        // An entry is a digest, two spaces and a path starting with "./". For a lock file the part
        // up to the path is dropped, so "ab12  ./x.lock" compares as "./x.lock" and its digest may
        // change.
        size_t path = entry.find("  ./");
        bool lock = entry.size() > 5 && entry.compare(entry.size() - 5, 5, ".lock") == 0;
        return lock && path != std::string::npos ? entry.substr(path + 2) : entry;
    };
    std::vector<std::string> changed;
    std::set<std::string> after;
    for (const std::string &f : flashAfter)
        after.insert(kept(f));
    // Only the earlier entries are looked up. A file that exists only afterwards is therefore
    // accepted, while a changed one is listed because its digest no longer matches.
    for (const std::string &f : flashBefore)
        if (!after.count(kept(f)))
            changed.push_back(f);
    return Check{changed.empty(), changed.empty() ? std::to_string(flashAfter.size()) + " files as before"
                                                  : "changed or gone: " + joined(changed, "(none)")};
}

Check checkResetLines(const std::vector<LineLevel> &lines, double from, double minLow)
{
    // The first time a line is driven low after `after`, and its release.
    auto pulse = [&](int line, double after, double *low, double *high) {
        *low = *high = -1;
        for (const LineLevel &l : lines) {
            if (l.line != line || l.at < after)
                continue;
            // An unknown direction (-1) counts as driven. Further low records leave `low` at the
            // first one, so the pulse is measured from its start. On failure `low` tells the
            // caller which half was missing: -1 never low, otherwise never released.
            if (*low < 0 && l.level == 0 && l.output != 0)
                *low = l.at;
            else if (*low >= 0 && (l.output == 0 || l.level == 1)) {
                *high = l.at;
                return true;
            }
        }
        return false;
    };
    double l40, h40, l41, h41;
    if (!pulse(40, from, &l40, &h40))
        return Check{false, l40 < 0 ? "line 40 never driven low" : "line 40 never released"};
    if (!pulse(41, h40, &l41, &h41))
        return Check{false, l41 < 0 ? "line 41 never driven low after line 40's release" : "line 41 never released"};
    if (h40 - l40 < minLow || h41 - l41 < minLow)
        return Check{false, fmt("resets held only %.3f s and %.3f s", h40 - l40, h41 - l41)};
    bool set231 = false;
    for (const LineLevel &l : lines)
        set231 = set231 || (l.line == 231 && l.at >= h41 && l.level == 1);
    if (!set231)
        return Check{false, "line 231 not set to 1 after the resets"};
    return Check{true, fmt("40 held low %.2f s, then 41 %.2f s; 231 high", h40 - l40, h41 - l41)};
}

Check checkModulesAnswered(const std::string &bankLog, const std::vector<double> &passStarts,
                           const std::vector<int> &modules)
{
    if (passStarts.empty())
        return Check{false, "no start-up pass"};
    // Per pass: the modules heard, and the selections made.
    std::vector<std::set<int>> heard(passStarts.size());
    std::vector<int> selections(passStarts.size(), 0);
    for (const json &j : bankRecords(bankLog)) {
        if (!j.contains("t") || !j["t"].is_number())
            continue;
        // The pass it falls in: the last one started at or before it.
        size_t pass = (size_t)(std::upper_bound(passStarts.begin(), passStarts.end(), j["t"].get<double>()) -
                               passStarts.begin());
        if (pass == 0)
            continue; // before the first start-up
        std::string ev = j["ev"].get<std::string>();
        // Selections do not decide the verdict. They are reported beside a silent module, to show
        // whether the bank's channels were being switched at all in that pass.
        if (ev == "select")
            ++selections[pass - 1];
        else if (ev == "tx" && hasChannel(j))
            heard[pass - 1].insert(j["ch"].get<int>());
    }
    std::string seen;
    for (size_t p = 0; p < passStarts.size(); ++p) {
        std::string silent;
        for (int m : modules)
            if (!heard[p].count(m))
                silent += " " + std::to_string(m);
        if (!silent.empty())
            seen += (seen.empty() ? "" : "; ") + std::string("pass ") + std::to_string(p + 1) + ": never heard from" +
                    silent + " (" + std::to_string(selections[p]) + " selections)";
    }
    return Check{seen.empty(), seen.empty() ? std::to_string(passStarts.size()) + " passes" : seen};
}

Check checkNetworkScriptOnce(const std::string &networkLog)
{
    // A run is counted by its line end, so an empty log gives 0 and fails like a second run does.
    long runs = std::count(networkLog.begin(), networkLog.end(), '\n');
    return Check{runs == 1, std::to_string(runs) + " runs"};
}

} // namespace sim
