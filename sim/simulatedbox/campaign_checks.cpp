#include "campaign_checks.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "board.h"
#include "boxmodel.h"
#include "boxview.h"
#include "campaign_invariants.h"
#include "campaign_resources.h"
#include "daemonmodel.h"
#include "stopholder.h"
#include "updatemodel.h"

using nlohmann::json;

namespace campaign {

namespace {

// The box's processes, as the board that runs them shows them.
bool processes(sim::Session &s, std::vector<BoxProcess> *out)
{
    return s.board().processes(out);
}

const sim::Check notHere = {false, "the box's processes cannot be read"};

std::vector<std::string> outputs(sim::Session &s, const std::string &program)
{
    std::vector<std::string> out;
    for (int pass = 1; pass <= s.passes(); ++pass)
        out.push_back(s.board().programOutput(program, pass));
    return out;
}

std::vector<Hold> holds(sim::Session &s)
{
    std::vector<Hold> out;
    for (const auto &h : s.holds())
        out.push_back(Hold{h.first, h.second < 0 ? sim::timeOfDay() - h.first : h.second});
    return out;
}

// When each factory default request went out on the bus (time of day);
// not the box's: what a stopped publisher (platform stop-holder
// bus-record-half) sends once it is let go.
// When the session killed the daemon `name` (times of day).
std::vector<double> killsOf(sim::Session &s, const std::string &name)
{
    std::vector<double> out;
    for (const auto &k : s.kills())
        if (k.first == name)
            out.push_back(k.second);
    return out;
}

std::vector<double> factoryRequests(sim::Session &s)
{
    const double start = sim::timeOfDay() - s.elapsed();
    std::vector<double> out;
    for (const sim::BusEvent &e : s.events())
        if (e.topic == "UpgradeSlaveVersionQuery" && e.payload != sim::kStopHolderPayload)
            out.push_back(start + e.at);
    return out;
}

// The module bank's records, by start-up pass.
std::vector<std::vector<model::SerialRecord>> serialPasses(sim::Session &s)
{
    return model::byPass(model::serialRecords(sim::readFile(s.board().path("/sim/log/modulebank.log"))),
                         s.passStarts());
}

// An update with the daemon's lines of it (from its verdict at `at` to
// `next`, in the output of start-up `pass`) and the first report of the
// last update the daemon printed after them (there, or at a later
// start-up).
model::UpdateRun updateRun(sim::Session &s, const model::UpdateSeen &u, const std::string &output, size_t at,
                           size_t next, size_t pass)
{
    static const std::string tag = "[reportLastUpdate] ";
    model::UpdateRun run;
    run.seen = u;
    run.output = output.substr(at, next == std::string::npos ? std::string::npos : next - at);
    run.laterStart = (int)pass < s.passes();
    for (size_t p = pass; p <= (size_t)s.passes() && run.report.empty(); ++p) {
        std::string text = p == pass ? output : s.board().programOutput("moduleFwUpdate", (int)p);
        size_t found = text.find(tag, p == pass ? at : 0);
        if (found == std::string::npos)
            continue;
        found += tag.size();
        run.report = text.substr(found, text.find_first_of("\x1b\r\n", found) - found);
    }
    return run;
}

// Each update the box was sent, as the board saw it: when the package
// came, the daemon's verdict (its n-th "get correct file." or "get wrong
// file." line of that start-up), the web servers' requests up to the next
// package or start-up, the controller reboot in that time, and whether a
// power cut ended it. An update without a verdict (cut before the walk
// ended) is left out. runs: the same updates with the daemon's lines of
// each and the report a later start of it gave.
std::vector<model::UpdateSeen> updatesSeen(sim::Session &s, std::vector<model::UpdateRun> *runs = nullptr)
{
    const double start = sim::timeOfDay() - s.elapsed();
    std::vector<double> published;
    for (const sim::BusEvent &e : s.events())
        if (e.topic == "CURLUpdatePath")
            published.push_back(start + e.at);
    std::vector<double> reboots;
    std::istringstream in(sim::readFile(s.board().path("/sim/log/reboot.log")));
    std::string line;
    while (std::getline(in, line))
        if (atof(line.c_str()) > 0)
            reboots.push_back(atof(line.c_str()));
    std::vector<sim::WebRecord> web = sim::parseWebLog(sim::readFile(s.board().path("/sim/log/webmodules.log")));
    const std::vector<double> &passStarts = s.passStarts();
    std::vector<model::UpdateSeen> out;
    std::map<size_t, int> verdictsTaken;
    for (size_t i = 0; i < published.size(); ++i) {
        double at = published[i];
        size_t pass = (size_t)(std::upper_bound(passStarts.begin(), passStarts.end(), at) - passStarts.begin());
        if (pass == 0)
            continue;
        double end = pass < passStarts.size() ? passStarts[pass] : 1e18;
        if (i + 1 < published.size())
            end = std::min(end, published[i + 1]);
        // The verdict: the next of this start-up's verdict lines.
        std::string output = s.board().programOutput("moduleFwUpdate", (int)pass);
        int k = verdictsTaken[pass]++;
        size_t pos = 0;
        std::string verdict;
        auto nextVerdict = [&](size_t from) {
            return std::min(output.find("get correct file.", from), output.find("get wrong file.", from));
        };
        for (int seen = -1; seen < k;) {
            size_t next = nextVerdict(pos);
            if (next == std::string::npos)
                break;
            if (++seen == k)
                verdict = output.compare(next, 8, "get corr") == 0 ? "good" : "bad";
            pos = next + 1;
        }
        if (verdict.empty())
            continue;
        model::UpdateSeen u;
        u.publishedAt = at;
        u.accepted = verdict == "good";
        size_t asked = output.find("now reboot", pos);
        u.rebootAsked = asked != std::string::npos && asked < nextVerdict(pos);
        double last = at;
        for (const sim::WebRecord &r : web) {
            double t = r.count("t") ? atof(r.at("t").c_str()) : 0;
            if (t >= at && t < end) {
                u.requests.push_back(r);
                last = std::max(last, t);
            }
        }
        for (double r : reboots)
            if (r >= last && r < end && u.rebootAt == 0)
                u.rebootAt = r;
        for (const auto &c : s.webChanges())
            if (c.first >= at && c.first < end)
                u.webChanged.insert(c.second);
        const std::vector<int> &cuts = s.cutPasses();
        u.cut = u.rebootAt == 0 && std::find(cuts.begin(), cuts.end(), (int)pass) != cuts.end();
        out.push_back(u);
        if (runs != nullptr)
            runs->push_back(updateRun(s, u, output, pos - 1, nextVerdict(pos), pass));
    }
    return out;
}

// The platform's faults that keep the progress flag from the status store
// or the bus: /tmp full up to its filler's removal, a holder stopped in the
// status store or on the bus up to 2 s after it was let go (what it held
// back goes through), each up to the next start-up at the latest. A
// configuration store writer holds up nothing of the flag's.
std::vector<model::Span> flagHeldUp(sim::Session &s)
{
    std::vector<model::Span> out;
    const std::vector<double> &starts = s.passStarts();
    const auto &faults = s.platformFaults();
    for (size_t i = 0; i < faults.size(); ++i) {
        std::string what = faults[i].second;
        if (what == "stop-holder status-rename" || what.compare(0, 16, "stop-holder bus-") == 0)
            what = "stop-holder";
        if (what != "tmp full" && what != "stop-holder")
            continue;
        double from = faults[i].first, to = sim::timeOfDay();
        for (size_t j = i + 1; j < faults.size(); ++j)
            if (faults[j].second == (what == "tmp full" ? "tmp free" : "release-holder")) {
                to = faults[j].first + (what == "tmp full" ? 0 : 2);
                break;
            }
        auto next = std::upper_bound(starts.begin(), starts.end(), from);
        if (next != starts.end())
            to = std::min(to, *next);
        out.push_back(model::Span{from, to});
    }
    return out;
}

} // namespace

void addCampaignChecks(sim::Session &session)
{
    session.addCheck("daemons", "every daemon of the box runs", [](sim::Session &s) {
        std::vector<BoxProcess> procs;
        return processes(s, &procs) ? checkDaemonsRunning(procs, boxDaemons()) : notHere;
    });
    session.addCheck("no-leftovers", "no process of the box is left from before the last reboot", [](sim::Session &s) {
        std::vector<BoxProcess> procs;
        if (!processes(s, &procs))
            return notHere;
        return checkNoLeftovers(procs, s.passStarts().empty() ? 0 : s.passStarts().back(), s.passes());
    });
    session.addCheck("tmp-each-start-up", "/tmp was empty at every start-up", [](sim::Session &s) {
        std::vector<std::vector<std::string>> listings;
        for (int pass = 1; pass <= s.passes(); ++pass) {
            std::vector<std::string> l;
            if (!s.board().tmpAtBoot(pass, &l))
                break;
            listings.push_back(l);
        }
        return checkTmpEachStartUp(listings, s.passes(), std::string(".") + (sim::TMP_FILLER + 4));
    });
    session.addCheck("flash-own", "the flash holds only what the box writes", [](sim::Session &s) {
        std::vector<std::string> listing;
        if (!s.board().listFiles("/mnt/mtd", false, &listing))
            listing.clear();
        return checkFlashOwn(listing);
    });
    session.addCheck("updates-rebooted",
                     "every accepted package ended with the controller reboot, or a power cut the next start-up "
                     "reported",
                     [](sim::Session &s) { return checkUpdatesRebooted(outputs(s, "moduleFwUpdate"), s.cutPasses()); });
    session.addCheck("update-images", "each module an update sent the package's image to received it",
                     [](sim::Session &s) {
                         return checkImagesReceived(outputs(s, "moduleFwUpdate"), s.packagesSent(),
                                                    sim::parseWebLog(sim::readFile(
                                                        s.board().path("/sim/log/webmodules.log"))));
                     });
    session.addCheck("versions-flooded",
                     "the published versions are the modules' own; a flooding module's may have drowned (0.0.00)",
                     [](sim::Session &s) {
                         // A module whose line breaks (NULs) may have had its version judged
                         // wrong, as a flooding one's may have drowned.
                         std::vector<int> flooding;
                         for (const auto &m : s.modules())
                             if (m.second.bank.contains("flood") || m.second.bank.contains("noise") ||
                                 (m.second.bank.contains("chatter") && m.second.bank["chatter"].contains("hex")))
                                 flooding.push_back(m.first);
                         double since = s.passStarts().empty() ? 0 : s.passStarts().back();
                         return checkVersionsBesideFlooding(
                             sim::rawVersions(sim::readFile(s.board().path("/sim/log/modulebank.log")), since),
                             s.board().statusTree(), flooding);
                     });
    session.addCheck("provisioning",
                     "each module was sent its own static address, and its own MAC when its MAC was wrong; none "
                     "another's",
                     [](sim::Session &s) { return model::checkProvisioning(serialPasses(s), !s.floodedModules().empty()); });
    session.addCheck("config-store",
                     "the configuration store holds each module's settings as its own status replies gave them",
                     [](sim::Session &s) {
                         return model::checkConfigStore(serialPasses(s), s.board().configTree(),
                                                        !s.floodedModules().empty());
                     });
    session.addCheck("update-waits",
                     "each update waited 5 s before its uploads, 2 s before the reboot requests, and 2 s (70 s after "
                     "a failed upload) before the controller reboot",
                     [](sim::Session &s) {
                         // Within 0.25 s below; above, the board's pace (about 3 s here).
                         return model::checkUpdateWaits(updatesSeen(s), 0.25, 3 * s.limitScale());
                     });
    session.addCheck("fail-counts",
                     "each update printed \"update module N failed. fail count=C\" for exactly the modules whose "
                     "upload the web servers did not take, counting from 1, and the red error count line exactly "
                     "when one failed",
                     [](sim::Session &s) {
                         std::vector<model::UpdateRun> runs;
                         updatesSeen(s, &runs);
                         return model::checkFailCounts(runs);
                     });
    session.addCheck("journal-reports",
                     "the report of each accepted update at the daemon's next start says of each module what its "
                     "web server saw",
                     [](sim::Session &s) {
                         std::vector<model::UpdateRun> runs;
                         updatesSeen(s, &runs);
                         // The record on the flash, where this machine can read it (the
                         // simulated board's; the virtual box keeps it in its guest).
                         std::string path = s.board().path("/mnt/mtd/var/moduleFwUpdate.journal");
                         json record;
                         if (access(path.c_str(), F_OK) == 0) {
                             record = json::parse(sim::readFile(path), nullptr, false);
                             if (record.is_discarded())
                                 record = "(unreadable) " + sim::readFile(path);
                         }
                         return model::checkJournalReports(
                             runs, sim::valueAt(s.board().statusTree(), "system.update.lastUpdate"), record);
                     });
    session.addCheck("progress-flag",
                     "every package turned the update flag on before its uploads and kept it on to the controller "
                     "reboot (a rejected one to the next start), the LED blinking",
                     [](sim::Session &s) {
                         // An update ends at a start-up or a killed daemon;
                         // ledIndicator killed leaves the LED for its restart.
                         std::vector<double> ends = s.passStarts();
                         std::vector<model::Span> ledOthers;
                         for (const auto &k : s.kills()) {
                             if (k.first == "moduleFwUpdate")
                                 ends.push_back(k.second);
                             if (k.first == "ledIndicator")
                                 ledOthers.push_back(model::Span{k.second - 0.5, k.second + 3 * s.limitScale()});
                         }
                         ends.push_back(sim::timeOfDay());
                         std::sort(ends.begin(), ends.end());
                         for (const Hold &h : holds(s))
                             ledOthers.push_back(model::Span{h.at - 0.5, h.at + h.seconds + 12});
                         return model::checkProgressFlag(
                             updatesSeen(s), s.flagChanges(),
                             sim::parseLedLog(sim::readFile(s.board().path("/sim/log/led.log"))), ends, flagHeldUp(s),
                             ledOthers, 0.35);
                     });
    session.addCheck("led-cycle", "the LED blinked 1 s / 1 s while the update flag was on and was lit otherwise",
                     [](sim::Session &s) {
                         // The button drives the LED too: from its press to
                         // 12 s after its release (its acknowledgements).
                         std::vector<model::Span> others;
                         for (const Hold &h : holds(s))
                             others.push_back(model::Span{h.at - 0.5, h.at + h.seconds + 12});
                         const double start = sim::timeOfDay() - s.elapsed();
                         std::vector<double> upAt;
                         for (const sim::BusEvent &e : s.events())
                             if (e.topic == "systemStatusConfigChanged" && e.payload == "system")
                                 upAt.push_back(start + e.at);
                         return model::checkLedOverCycle(
                             sim::parseLedLog(sim::readFile(s.board().path("/sim/log/led.log"))), s.flagChanges(),
                             s.passStarts(), upAt, others, sim::timeOfDay(), 0.35);
                     });
    // The button's acknowledgements and the console keeper's restarts
    // (daemonmodel.h).
    session.addCheck("button-blinks",
                     "each hold's acknowledgement on the LED: 2 blinks after a switch to STATIC, 4 to DHCP, 3 for a "
                     "factory default, none for a short hold, 1 s dark / 1 s lit, then lit (where ledIndicator "
                     "leaves the LED alone)",
                     [](sim::Session &s) {
                         std::vector<model::Press> presses;
                         for (const Hold &h : holds(s))
                             presses.push_back(model::Press{h.at, h.seconds});
                         const double start = sim::timeOfDay() - s.elapsed();
                         // ledIndicator drives the LED while the flag is on
                         // (and ends its last blink up to 3 s after), and
                         // lights it once at each of its events.
                         std::vector<model::Span> busy;
                         for (const model::Span &on :
                              model::flagOnStretches(s.flagChanges(), s.passStarts(), sim::timeOfDay()))
                             busy.push_back(model::Span{on.from - 0.5, on.to + 3});
                         for (const sim::BusEvent &e : s.events())
                             if (e.topic == "systemStatusConfigChanged")
                                 busy.push_back(model::Span{start + e.at - 0.2, start + e.at + 0.5});
                         std::vector<double> kills = killsOf(s, "resetButton");
                         std::vector<int> failed;
                         std::vector<std::string> out = outputs(s, "resetButton");
                         for (size_t i = 0; i < out.size(); ++i)
                             if (out[i].find("user_config_update(") != std::string::npos)
                                 failed.push_back((int)i + 1);
                         std::vector<double> requests;
                         for (const sim::BusEvent &e : s.events())
                             if (e.topic == "UpgradeSlaveVersionQuery" && e.payload != sim::kStopHolderPayload)
                                 requests.push_back(start + e.at);
                         return model::checkButtonBlinks(
                             sim::parseLedLog(sim::readFile(s.board().path("/sim/log/led.log"))), presses, "DHCP",
                             s.passStarts(), busy, kills, failed, requests, sim::timeOfDay(), 0.35,
                             2 * s.limitScale());
                     });
    session.addCheck("versions-each-start-up",
                     "the versions consoleKeeper published at each start-up are the normalisation of what each module "
                     "answered it",
                     [](sim::Session &s) {
                         // consoleKeeper writes into the output of the
                         // moduleLink that started it.
                         return model::checkVersionsEachStartUp(serialPasses(s), outputs(s, "moduleLink"),
                                                                !s.floodedModules().empty());
                     });
    session.addCheck("keeper-restarts",
                     "consoleKeeper started the four console clients at each of its start-ups, and each client that "
                     "ended again within 10 s, its own module's",
                     [](sim::Session &s) {
                         std::vector<double> kills = killsOf(s, "consoleKeeper");
                         // Its checks 10 s apart, each with its store
                         // writes (a stopped store writer costs each its
                         // limit, 1 s).
                         return model::checkKeeperRestarts(
                             model::clientRecords(sim::readFile(s.board().path("/sim/log/telnet_client.log"))),
                             model::keeperStartUps(sim::readFile(s.board().path("/sim/log/killall.log"))),
                             s.passStarts(), kills, sim::timeOfDay(), 10, 2 + 3 * s.limitScale());
                     });
    session.addCheck("readiness",
                     "the readiness flags: the controller's true, each module's true while its console client runs "
                     "and false while its console refuses it",
                     [](sim::Session &s) {
                         std::vector<double> kills = killsOf(s, "consoleKeeper");
                         nlohmann::json status = s.board().statusTree();
                         auto flag = [&](const std::string &key) {
                             nlohmann::json v = sim::valueAt(status, key);
                             return v.is_boolean() ? (v.get<bool>() ? 1 : 0) : -1;
                         };
                         int ready[4];
                         for (int m = 1; m <= 4; ++m)
                             ready[m - 1] = flag("system.slaveMcu.module" + std::to_string(m) + ".isReady");
                         return model::checkReadiness(
                             model::clientRecords(sim::readFile(s.board().path("/sim/log/telnet_client.log"))),
                             model::keeperStartUps(sim::readFile(s.board().path("/sim/log/killall.log"))), kills,
                             ready, flag("system.slaveMcu.isReady"), sim::timeOfDay(), 10, 2 + 3 * s.limitScale());
                     });
    session.addCheck("factory-defaults", "no factory default without a hold of 18 s or more", [](sim::Session &s) {
        std::vector<std::string> payloads;
        for (const sim::BusEvent &e : s.events())
            if (e.topic == "UpgradeSlaveVersionQuery" && e.payload != sim::kStopHolderPayload)
                payloads.push_back(e.payload);
        sim::Check asked = model::checkFactoryRequests(payloads);
        if (!asked.ok)
            return asked;
        return checkFactoryDefaults(holds(s), outputs(s, "resetButton"), (int)factoryRequests(s).size());
    });
    session.addCheck("mode-switches", "no addressing switch without a 9-18 s hold; the mode stored is the switches'",
                     [](sim::Session &s) {
                         json mode = sim::valueAt(s.board().configTree(), "network.eth0.bootProto");
                         // A start-up ends a hold, and so does a resetButton
                         // killed during it: its successor counts the rest
                         // of the hold for nothing.
                         std::vector<double> ends = s.passStarts();
                         for (double k : killsOf(s, "resetButton"))
                             ends.push_back(k);
                         // A factory default ends the listener until its
                         // next start.
                         return checkModeSwitches(holds(s), outputs(s, "resetButton"), "DHCP",
                                                  mode.is_null() ? "(unreadable)" : sim::valueText(mode), ends,
                                                  factoryRequests(s));
                     });
}

} // namespace campaign
