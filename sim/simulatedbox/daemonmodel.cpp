/*
 * Judges what was recorded of a simulated run against a model of how the daemons should have
 * behaved. Two readers turn log text into timed records, one helper turns flag changes into spans,
 * and the checks replay such records, some in time order and some start-up by start-up. Each check
 * returns a sim::Check: a verdict and a text of what was seen. What the records cannot settle is
 * generally named as not judged and does not fail the check, so a pass may mean that little was
 * judged. Nothing is kept between calls; times passed to one check must share one clock.
 */
#include "daemonmodel.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

namespace model {

namespace {

// The three values reach snprintf as doubles, so a format may use only floating conversions:
// counts are written %.0f, never %d, and strings are appended by the caller. Values the format
// does not use are ignored. The text is cut at 199 characters.
std::string fmt(const char *format, double a, double b = 0, double c = 0)
{
    char text[200];
    snprintf(text, sizeof(text), format, a, b, c);
    return text;
}

// Both comparisons are strict: a span that only touches the window, say 3 to 5 against 5 to 8,
// does not overlap it.
bool overlaps(const std::vector<Span> &spans, double from, double to)
{
    for (const Span &s : spans)
        if (s.from < to && s.to > from)
            return true;
    return false;
}

// Unlike overlaps(), both ends of the window count.
bool anyIn(const std::vector<double> &times, double from, double to)
{
    for (double t : times)
        if (t >= from && t <= to)
            return true;
    return false;
}

// The LED's stretches of one level, from its edges (equal levels merged).
std::vector<Span> stretches(const std::vector<sim::LedLevel> &levels, bool lit, double end)
{
    std::vector<Span> out;
    // -1 means no stretch is open, so edge times must not be negative.
    double since = -1;
    int level = -1;
    for (const sim::LedLevel &l : levels) {
        // A repeated level is no edge. With lit false, lit at 0, dark at 5, dark again at 6 and
        // lit at 7 give one stretch, 5 to 7.
        if ((int)l.lit == level)
            continue;
        if (since >= 0)
            out.push_back(Span{since, l.at});
        since = l.lit == lit ? l.at : -1;
        level = l.lit;
    }
    // The last level has no closing edge, so it lasts to the end of the records; max() keeps the
    // length from going negative when the edge lies past that end.
    if (since >= 0)
        out.push_back(Span{since, std::max(since, end)});
    return out;
}

// The blinks that begin with the dark stretch `first`: how many, and what
// was wrong with their pace (1 s dark, 1 s lit, then lit for good).
int blinksFrom(const std::vector<Span> &dark, size_t first, double tolerance, std::string *wrong)
{
    const double lo = 1 - tolerance, hi = 1 + tolerance;
    int count = 0;
    for (size_t i = first; i < dark.size(); ++i) {
        double d = dark[i].to - dark[i].from;
        ++count;
        // Only the first fault of pace is kept; counting goes on, so a blink of the wrong length
        // still counts as a blink.
        if ((d < lo || d > hi) && wrong->empty())
            *wrong = fmt("blink %.0f dark for %.2f s (1 s)", count, d);
        // After the last dark stretch the lit time is taken as endless, which ends the count at
        // the next test. With a tolerance of 0.2, dark 10 to 11 and 12 to 13 and nothing later
        // gives 2 blinks and no fault.
        double lit = i + 1 < dark.size() ? dark[i + 1].from - dark[i].to : 1e9;
        if (lit > hi)
            break; // left lit
        if (lit < lo && wrong->empty())
            *wrong = fmt("blink %.0f lit for %.2f s (1 s)", count, lit);
    }
    return count;
}

} // namespace

// A stretch begins at a change to 1 and ends at the first of a change to 0, the next start-up or
// the end of the records. Both lists must be in time order: passStarts is searched by bisection
// and the changes are replayed as they come.
std::vector<Span> flagOnStretches(const std::vector<std::pair<double, int>> &flagChanges,
                                  const std::vector<double> &passStarts, double end)
{
    std::vector<Span> out;
    double since = -1;
    auto nextStart = [&](double t) {
        auto it = std::upper_bound(passStarts.begin(), passStarts.end(), t);
        return it == passStarts.end() ? end : *it;
    };
    for (const auto &c : flagChanges) {
        // A start-up ends the stretch even when no change to 0 was recorded. The stretch is closed
        // before the present change is looked at, so that change can open a new one: 1 at 10, a
        // start-up at 20, 1 at 30 and 0 at 35 give 10 to 20 and 30 to 35.
        if (since >= 0 && (c.second == 0 || nextStart(since) <= c.first)) {
            out.push_back(Span{since, std::min(c.first, nextStart(since))});
            since = -1;
        }
        // A second 1 within the same stretch leaves its beginning where it was.
        if (c.second == 1 && since < 0)
            since = c.first;
    }
    if (since >= 0)
        out.push_back(Span{since, nextStart(since)});
    return out;
}

// Replays the holds in time order, carrying the network mode and the state of the button's
// listener from one to the next. Each hold is classed by its length, which gives the blinks due
// and the window to look in; then the carried state is updated, and only then is it decided
// whether the hold can be judged. holds and passStarts must be sorted.
sim::Check checkButtonBlinks(const std::vector<sim::LedLevel> &levels, const std::vector<Press> &holds,
                             const std::string &firstMode, const std::vector<double> &passStarts,
                             const std::vector<Span> &busy, const std::vector<double> &buttonKills,
                             const std::vector<int> &failedWritePasses, const std::vector<double> &factoryRequests,
                             double end, double tolerance, double slack)
{
    // Times in the texts count from the first start-up.
    const double origin = passStarts.empty() ? 0 : passStarts[0];
    const std::vector<Span> dark = stretches(levels, false, end);
    std::string mode = firstMode; // "" once unknown
    int pass = 0;
    bool listenerEnded = false, listenerUnsure = false;
    std::vector<std::string> wrong, judged, skipped;
    for (size_t h = 0; h < holds.size(); ++h) {
        const Press &p = holds[h];
        const double release = p.at + p.seconds;
        // The number of start-ups up to the press, so the first one is 1 and a press before it
        // gives 0; failedWritePasses must count the same way. With start-ups at 0 and 100, a press
        // at 120 is in 2.
        int inPass = (int)(std::upper_bound(passStarts.begin(), passStarts.end(), p.at) - passStarts.begin());
        // A start-up brings a new listener, so doubts about the old one are dropped; the mode is
        // carried over.
        if (inPass != pass) {
            pass = inPass;
            listenerEnded = listenerUnsure = false;
        }
        // This hold is judged by the state it met, but the state is updated further down, before
        // the judging, so the old values are kept here.
        const bool endedBefore = listenerEnded, unsureBefore = listenerUnsure;
        const std::string name = fmt("the %.1f s hold at %.1f s", p.seconds, p.at - origin);
        // Lengths near the limits of 8 to 9 s and 18 to 19 s go to Between, as the record cannot
        // tell which side the listener saw. So 8.5 s is Between, 12 s a Switch, 18 s Between and
        // 20 s Factory.
        enum { None, Switch, Factory, Between } kind = p.seconds < 8 ? None
                                                       : p.seconds < 9.2 ? Between
                                                       : p.seconds <= 17.8 ? Switch
                                                       : p.seconds < 19.2 ? Between
                                                                          : Factory;
        if (endedBefore)
            kind = None; // nothing listens
        bool requested = kind == Factory && anyIn(factoryRequests, p.at + 17.9, p.at + 19.2 + slack);
        bool failedWrite = kind == Switch && std::find(failedWritePasses.begin(), failedWritePasses.end(), pass) !=
                                                 failedWritePasses.end();
        // The blinks due, and from when: at the release (a switch), or at
        // the factory default's second, 18 to 19 s after the press.
        std::vector<int> due = {0};
        std::string what = endedBefore ? "none (the listener ended with its factory default)" : "none";
        double from = p.at, latest = release;
        if (kind == Switch) {
            // The number of blinks tells the new mode. From an unknown mode either count is
            // accepted.
            due = mode.empty() ? std::vector<int>{2, 4} : std::vector<int>{mode == "DHCP" ? 2 : 4};
            what = mode.empty() ? "2 or 4 (a switch from a mode not known)"
                                : mode == "DHCP" ? "2 (a switch to STATIC)" : "4 (a switch to DHCP)";
            from = release;
            latest = release + slack;
        } else if (kind == Factory) {
            due = {3};
            what = "3 (the factory default)";
            from = p.at + 18 - 0.1;
            latest = p.at + 19.1 + slack;
        }
        // With an unknown mode this is 4, so the window below is long enough for either count.
        const int most = *std::max_element(due.begin(), due.end());
        // The first dark stretch of the blinks, and where they end.
        size_t first = 0;
        // Stretches over by `from` belong to something earlier; one still dark at `from` is taken
        // as the first blink.
        while (first < dark.size() && dark[first].to <= from)
            ++first;
        bool began = first < dark.size() && dark[first].from <= latest;
        // Each blink takes 2 s, and 1.5 s more shows that the LED then stays lit: 4 blinks that
        // begin at 20 are followed to 29.5. If none began, the window counts from the latest
        // moment allowed.
        double after = most == 0 ? release + 0.9 : (began ? dark[first].from : latest) + 2 * most + 1.5;
        // The mode and the listener after the hold.
        bool endedEarly = anyIn(passStarts, p.at + 1e-6, release + 0.2) || anyIn(buttonKills, p.at, release + 0.2);
        // The state is updated even for a hold that is then skipped; otherwise every later hold
        // would be judged from a stale mode. Holds under 8 s change nothing.
        if (unsureBefore && p.seconds >= 8) {
            mode.clear(); // a listener may or may not have switched
        } else if (endedEarly) {
            if (p.seconds >= 8) {
                mode.clear();
                listenerUnsure = true; // what the next listener made of the rest
            }
        } else if (kind == Switch) {
            // A failed write leaves it open which mode was kept, so the mode becomes unknown, and
            // an unknown mode stays unknown when switched.
            mode = failedWrite || mode.empty() ? "" : mode == "DHCP" ? "STATIC" : "DHCP";
        } else if (kind == Between) {
            mode.clear();
            // From 17.8 s on the hold may have reached the factory default, after which the
            // listener may be gone; a hold of 8 to 9.2 s leaves only the mode in doubt.
            listenerUnsure |= p.seconds >= 17.8;
        } else if (kind == Factory) {
            if (requested)
                listenerEnded = true;
            else
                listenerUnsure = true; // not sent (on), or sent to some (ended)
        }
        // Whether the record can tell.
        std::string why;
        // The first reason that applies is the one reported. The tests reach up to `after`,
        // because a disturbance while the blinks run spoils the count as much as one during the
        // hold.
        if (kind == Between)
            why = "between the classes";
        else if (unsureBefore && !endedBefore)
            why = "the listener's state unsure after an earlier hold";
        else if (anyIn(passStarts, p.at + 1e-6, after) || anyIn(buttonKills, p.at, after))
            why = "a start-up or a killed resetButton ended it";
        else if (failedWrite)
            why = "a store write failed in its start-up";
        else if (kind == Factory && !requested)
            why = "its request not seen on the bus";
        else if (overlaps(busy, from - 0.5, after))
            why = "ledIndicator drove the LED then";
        else if (h + 1 < holds.size() && holds[h + 1].at < after)
            why = "the next hold came before its blinks ended";
        else if (after > end)
            why = "the records end before its blinks would";
        if (!why.empty()) {
            skipped.push_back(name + " (" + why + ")");
            continue;
        }
        std::string pace;
        int seen = 0;
        // The stretches are clipped to the window first: with a press at 10, dark from 9 to 10.2
        // gives 0.2 s and is not counted.
        if (most == 0) {
            // No blink: no dark stretch of 0.3 s or more from the press on.
            for (const Span &d : dark)
                seen += std::min(d.to, after) - std::max(d.from, from) >= 0.3;
        } else if (began) {
            seen = blinksFrom(dark, first, tolerance, &pace);
        }
        // The count is tested before the pace. When blinks were due and none began, seen is still
        // 0, which is not in `due`, so the hold fails here.
        if (std::find(due.begin(), due.end(), seen) == due.end())
            wrong.push_back(name + ": " + fmt(most == 0 ? "dark %.0f time(s)" : "%.0f blink(s)", seen) + ", due " +
                            what);
        else if (!pace.empty())
            wrong.push_back(name + ": " + pace);
        else
            judged.push_back(name + fmt(": %.0f blink(s)", seen));
    }
    std::string notJudged = skipped.empty() ? "" : "; not judged: " + sim::joined(skipped, "");
    if (!wrong.empty())
        return sim::Check{false, sim::joined(wrong, "") + notJudged};
    // With no hold judged the check still passes, and the text says so.
    return sim::Check{true, sim::joined(judged, "no hold judged") + notJudged};
}

// Reads lines of the form "TIME KIND pid=N ADDRESS NUMBER", in the order of the log.
std::vector<ClientRecord> clientRecords(const std::string &log)
{
    std::vector<ClientRecord> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        ClientRecord r;
        char kind[16], address[64], number[16];
        // The widths are one less than the buffers, leaving room for the terminating zero. A line
        // that does not yield all five values, such as one cut short, is passed over.
        if (sscanf(line.c_str(), "%lf %15s pid=%d %63s %15s", &r.t, kind, &r.pid, address, number) != 5)
            continue;
        if (strcmp(kind, "start") != 0 && strcmp(kind, "refused") != 0)
            continue;
        r.refused = strcmp(kind, "refused") == 0;
        r.address = address;
        r.number = number;
        out.push_back(r);
    }
    return out;
}

// The keeper kills the clients left over when it starts, so that killall in the log stands for its
// start-up. The time is the number the line begins with.
std::vector<double> keeperStartUps(const std::string &killallLog)
{
    std::vector<double> out;
    std::istringstream in(killallLog);
    std::string line;
    while (std::getline(in, line))
        if (line.find(" killall -9 telnet_client") != std::string::npos || line.find(" killall -KILL telnet_client") !=
                                                                               std::string::npos)
            out.push_back(atof(line.c_str()));
    return out;
}

// Merges start-ups, kills and client records into one time line and replays it, keeping for each
// module whether its client runs and by when it must start. A client must start soon after the
// keeper does, and again after it ended, but not sooner than the keeper's period allows.
sim::Check checkKeeperRestarts(const std::vector<ClientRecord> &records, const std::vector<double> &keeperStarts,
                               const std::vector<double> &passStarts, const std::vector<double> &keeperKills,
                               double end, double period, double slack)
{
    const double origin = passStarts.empty() ? 0 : passStarts[0];
    for (const ClientRecord &r : records)
        if (r.t < origin - 3600)
            return sim::Check{true, "not judged: the clients' record counts from the guest's boot, not the time of day"};
    // Every happening in time order; at equal times a start-up first, a
    // client's refusal after its start.
    enum Kind { StartUp, KeeperKilled, KeeperStart, Start, Refused };
    // r points into `records` and is set only for Start and Refused.
    struct Event {
        double t;
        Kind kind;
        const ClientRecord *r;
    };
    std::vector<Event> events;
    for (double t : passStarts)
        events.push_back(Event{t, StartUp, nullptr});
    for (double t : keeperKills)
        events.push_back(Event{t, KeeperKilled, nullptr});
    for (double t : keeperStarts)
        events.push_back(Event{t, KeeperStart, nullptr});
    for (const ClientRecord &r : records)
        events.push_back(Event{r.t, r.refused ? Refused : Start, &r});
    // The tie-break matters: a start-up handled after a keeper's start of the same instant would
    // wipe the deadlines just set, and a refusal handled before its start would leave the client
    // marked as running.
    std::stable_sort(events.begin(), events.end(), [](const Event &a, const Event &b) {
        return a.t < b.t || (a.t == b.t && a.kind < b.kind);
    });
    // `due` is the deadline for a restart after the client ended, `burstDue` the one for its first
    // start after the keeper's; -1 means none is pending.
    struct Client {
        bool alive = false;
        double lastStart = -1, endedAt = -1, due = -1, burstDue = -1;
    };
    std::map<int, Client> clients;
    bool keeperAlive = false;
    int startUps = 0, restarts = 0;
    std::vector<std::string> wrong;
    auto at = [&](double t) { return t - origin; };
    // Reports the deadlines passed before `now` and clears them, so each is reported once. It runs
    // before an event is applied; otherwise a late start would clear the deadline it missed.
    auto expire = [&](double now) {
        for (auto &kv : clients) {
            Client &c = kv.second;
            if (c.due > 0 && now > c.due) {
                wrong.push_back(fmt("module %.0f's client ended at %.1f s and was not started again within %.0f s",
                                    kv.first, at(c.endedAt), period + slack));
                c.due = -1;
            }
            if (c.burstDue > 0 && now > c.burstDue) {
                // burstDue was set to the keeper's start plus 1 + slack, so taking these off gives
                // the start back.
                wrong.push_back(fmt("the keeper's start-up at %.1f s did not start module %.0f's client",
                                    at(c.burstDue - 1 - slack), kv.first));
                c.burstDue = -1;
            }
        }
    };
    for (const Event &e : events) {
        expire(e.t);
        switch (e.kind) {
        case StartUp:
        case KeeperKilled:
        case KeeperStart:
            keeperAlive = e.kind == KeeperStart;
            startUps += e.kind == KeeperStart;
            for (int m = 1; m <= 4; ++m) {
                Client &c = clients[m];
                if (e.kind != KeeperKilled)
                    c.alive = false; // the power went, or the keeper's kill
                // Whatever the old keeper owed is void, and forgetting lastStart keeps the period
                // from being measured across two keepers. With a slack of 2, a keeper started at
                // 100 must have started each client by 103.
                c.due = -1;
                c.lastStart = -1;
                c.burstDue = e.kind == KeeperStart ? e.t + 1 + slack : -1;
            }
            break;
        case Start: {
            int m = atoi(e.r->number.c_str());
            // Only "01" to "04" pass: atoi() alone would also accept "1" or "1x".
            if (m < 1 || m > 4 || e.r->number.size() != 2 || e.r->number[0] != '0') {
                wrong.push_back(fmt("a client started at %.1f s for no module (", at(e.t)) + e.r->number + ")");
                break;
            }
            Client &c = clients[m];
            if (e.r->address != ownAddress(m))
                wrong.push_back(fmt("module %.0f's client started at %.1f s with ", m, at(e.t)) + e.r->address);
            if (c.alive)
                wrong.push_back(fmt("module %.0f's client started again at %.1f s while it ran", m, at(e.t)));
            // The first start after the keeper's is expected at once, so it is neither held to the
            // period nor counted as a restart.
            if (c.burstDue > 0) {
                c.burstDue = -1;
            } else if (c.due > 0) {
                // The keeper looks only once a period, so an earlier restart is wrong, with 0.5 s
                // allowed. With a period of 60, a client started at 100 and refused at 105 may
                // come back from 159.5 on.
                if (c.lastStart >= 0 && e.t < c.lastStart + period - 0.5)
                    wrong.push_back(fmt("module %.0f's client started again %.1f s after its last start (%.0f s "
                                        "between checks)",
                                        m, e.t - c.lastStart, period));
                c.due = -1;
                ++restarts;
            }
            c.alive = true;
            c.lastStart = e.t;
            break;
        }
        case Refused: {
            int m = atoi(e.r->number.c_str());
            if (m < 1 || m > 4)
                break;
            Client &c = clients[m];
            c.alive = false;
            c.endedAt = e.t;
            // With no keeper running nobody owes a restart. Otherwise, with a period of 60 and a
            // slack of 5, a refusal at 105 makes the restart due by 170.
            c.due = keeperAlive ? e.t + period + slack : -1;
            break;
        }
        }
    }
    // Past the end of the records a restart may still come.
    for (auto &kv : clients) {
        if (kv.second.due > end)
            kv.second.due = -1;
        if (kv.second.burstDue > end)
            kv.second.burstDue = -1;
    }
    // Catches deadlines that ran out after the last event, which no event was there to report.
    expire(end);
    if (!wrong.empty())
        return sim::Check{false, sim::joined(wrong, "")};
    return sim::Check{true, fmt("%.0f keeper start-up(s), each starting the four clients; %.0f client(s) started "
                                "again after they ended",
                                startUps, restarts)};
}

// For each start-up, compares the versions in the keeper's output with what the modules answered
// on the serial line. passes and keeperOutputs run in parallel, one entry for each start-up; a
// missing output counts as empty and is skipped.
sim::Check checkVersionsEachStartUp(const std::vector<std::vector<SerialRecord>> &passes,
                                    const std::vector<std::string> &keeperOutputs, bool flooded)
{
    std::vector<std::string> wrong, seen, skipped;
    for (size_t p = 0; p < passes.size(); ++p) {
        const std::string start = fmt("start-up %.0f", (double)p + 1);
        const std::string out = p < keeperOutputs.size() ? keeperOutputs[p] : "";
        size_t at = out.find("FW kvd1=");
        if (at == std::string::npos) {
            skipped.push_back(start + " (no versions published)");
            continue;
        }
        // Without a newline the subtraction gives a huge length, and substr() stops at the end of
        // the output.
        std::string line = out.substr(at, out.find('\n', at) - at);
        // The four published texts, as the line lists them.
        std::vector<std::string> published;
        for (int n = 1; n <= 4; ++n) {
            std::string key = fmt("kvd%.0f=", n);
            size_t k = line.find(key);
            size_t e = k == std::string::npos ? k : line.find_first_of(",\r", k);
            // The value runs from behind the key to the next comma or carriage return, or to the
            // end of the line: "FW kvd1=1.2.03,kvd2=0.0.00" gives "1.2.03" and "0.0.00".
            published.push_back(k == std::string::npos ? "(none)" : line.substr(k + key.size(), e - k - key.size()));
        }
        const std::vector<SerialRecord> &pass = passes[p];
        std::vector<size_t> commands;
        std::set<int> selected;
        bool unclearPass = flooded;
        for (size_t i = 0; i < pass.size(); ++i) {
            if (pass[i].ev == "cmd" && pass[i].phase == "version")
                commands.push_back(i);
            if (pass[i].ev == "select" && pass[i].ch >= 1 && pass[i].ch <= 4)
                selected.insert(pass[i].ch);
        }
        // The n-th version command is taken below as module n's, which holds only if there are
        // exactly four; with one lost or repeated, answers would be set against the wrong module.
        if (unclearPass || commands.size() != 4 || selected.size() != 4) {
            skipped.push_back(start + " (its version read not whole in the records)");
            continue;
        }
        std::string judged;
        for (int n = 1; n <= 4; ++n) {
            size_t c = commands[n - 1];
            std::string reply;
            bool unclear = false;
            // An answer may be spread over several records, so all text on the command's channel
            // up to the next command is joined.
            for (size_t i = c + 1; i < pass.size() && pass[i].ev != "cmd"; ++i) {
                if (pass[i].ev == "tx" && pass[i].ch == pass[c].ch)
                    reply += pass[i].text;
                // Any of these may have damaged the answer; only this module is then left out, the
                // other three are still judged.
                unclear |= pass[i].ev == "chatter" || pass[i].ev == "cut" || pass[i].ev == "lost" ||
                           pass[i].ev == "hangup";
            }
            if (unclear) {
                judged += fmt(" %.0f: not judged", n);
                continue;
            }
            std::string first;
            size_t b = reply.find_first_not_of("\r\n");
            // The version is the first line that is not empty, taken only if the answer holds a
            // line end: "\r\n1.2.3\r\nOK\r\n" gives "1.2.3". Anything else counts as no answer,
            // for which "0.0.00" must be published.
            if (reply.find("\r\n") != std::string::npos && b != std::string::npos)
                first = reply.substr(b, reply.find_first_of("\r\n", b) - b);
            std::string want = first.empty() ? "0.0.00" : sim::normalisedVersion(first);
            if (published[n - 1] != want)
                wrong.push_back(start + fmt(": module %.0f answered \"", n) + first + "\" and " + published[n - 1] +
                                " was published (" + want + ")");
            judged += fmt(" %.0f: ", n) + published[n - 1];
        }
        seen.push_back(start + ":" + judged);
    }
    std::string notJudged = skipped.empty() ? "" : "; not judged: " + sim::joined(skipped, "");
    if (!wrong.empty())
        return sim::Check{false, sim::joined(wrong, "") + notJudged};
    return sim::Check{true, sim::joined(seen, "no start-up judged") + notJudged};
}

// Compares the ready flags at the end of the records with the last thing each module's client did:
// 1 is due after a start, 0 after a refusal. Any value but 0 and 1 means an absent flag, which
// fits neither. The controller's flag is tested even when the modules' cannot be.
sim::Check checkReadiness(const std::vector<ClientRecord> &records, const std::vector<double> &keeperStarts,
                          const std::vector<double> &keeperKills, const int ready[4], int controllerReady, double end,
                          double period, double slack)
{
    std::vector<std::string> wrong, seen;
    auto flag = [](int v) { return v == 1 ? "true" : v == 0 ? "false" : "absent"; };
    if (controllerReady != 1)
        wrong.push_back(std::string("system.slaveMcu.isReady ") + flag(controllerReady) +
                        " (the update daemon declares it true at its start)");
    double keeper = keeperStarts.empty() ? 0 : *std::max_element(keeperStarts.begin(), keeperStarts.end());
    // The latest keeper must have had time for its first starts and one full period: 66 s with a
    // period of 60 and a slack of 5. A kill at or after its start rules judging out too.
    bool judged = keeper > 0 && end - keeper >= 1 + period + slack;
    for (const ClientRecord &r : records)
        judged &= r.t > end - 30 * 86400.0; // a time of day, not a count from a boot
    for (double k : keeperKills)
        judged &= k < keeper;
    if (!judged) {
        seen.push_back("the modules' flags not judged (the keeper started too lately, was killed since, or the "
                       "clients' record has no time of day)");
    } else {
        for (int m = 1; m <= 4; ++m) {
            char number[4];
            snprintf(number, sizeof(number), "0%d", m);
            const ClientRecord *last = nullptr;
            // Records from before the keeper's start say nothing of its flags. With >=, the later
            // of two records of the same instant wins, so a refusal logged right after its start
            // counts.
            for (const ClientRecord &r : records)
                if (r.number == number && r.t >= keeper && (last == nullptr || r.t >= last->t))
                    last = &r;
            char text[160];
            // A flag may lag behind its client, so it is compared only once period + slack have
            // gone by without a new record.
            if (last == nullptr || end - last->t < period + slack) {
                snprintf(text, sizeof(text), "module %d: not judged (its client's last start or refusal is recent)", m);
                seen.push_back(text);
                continue;
            }
            int want = last->refused ? 0 : 1;
            snprintf(text, sizeof(text), "module %d: %s (its client %s %.0f s before)", m, flag(ready[m - 1]),
                     last->refused ? "refused" : "started", end - last->t);
            (ready[m - 1] == want ? seen : wrong).push_back(text);
        }
    }
    // Faults come first, then what was found in order or not judged, so a failure still shows the
    // state of the other modules.
    std::string out;
    for (const std::string &w : wrong)
        out += (out.empty() ? "" : "; ") + w;
    std::string rest;
    for (const std::string &w : seen)
        rest += (rest.empty() ? "" : "; ") + w;
    return sim::Check{wrong.empty(), wrong.empty() ? rest : out + (rest.empty() ? "" : "; " + rest)};
}

// Compares whole payloads, so a missing or extra line end fails too. The first mismatch ends the
// check; an empty list passes with a count of 0.
sim::Check checkFactoryRequests(const std::vector<std::string> &payloads)
{
    for (const std::string &p : payloads)
        if (p != "Sys Default\r") {
            // Line ends are written out as \r and \n; printed raw, the very difference being
            // reported could not be seen.
            std::string shown;
            for (char c : p)
                shown += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
            return sim::Check{false, "a factory-default request \"" + shown + "\" (its consumer takes \"Sys Default\\r\")"};
        }
    return sim::Check{true, std::to_string(payloads.size()) + " factory-default request(s), each \"Sys Default\\r\""};
}

} // namespace model
