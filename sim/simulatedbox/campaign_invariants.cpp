/*
 * Judges a box's life after the fact: each check takes figures and program outputs gathered
 * elsewhere and returns a sim::Check with a verdict and a text of what was seen. The lists of
 * outputs and listings hold one entry per start-up, so index i is start-up i + 1 in the messages
 * and in the numbers callers pass, such as cutPasses. The checks keep no state between calls.
 * Those that read program output rest on exact phrases in it, so rewording a message in a daemon
 * changes the verdict here.
 */
#include "campaign_invariants.h"

#include <stdio.h>

#include <sstream>

namespace campaign {

namespace {

// Counts are passed as doubles too, so formats must use %.0f for them and not %d. A format with
// one placeholder leaves b unused, and text beyond 159 characters is cut.
std::string fmt(const char *format, double a, double b = 0)
{
    char text[160];
    snprintf(text, sizeof(text), format, a, b);
    return text;
}

// Counts matches that do not overlap, since the search resumes behind the last one. `what` must
// not be empty: the search would then stay at the same place and not end.
int countOf(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// The range includes lo and excludes hi, so neighbouring classes do not share a hold: one of
// exactly 18 s is a factory default hold and not a switch hold.
int holdsBetween(const std::vector<Hold> &holds, double lo, double hi)
{
    int n = 0;
    for (const Hold &h : holds)
        n += h.seconds >= lo && h.seconds < hi;
    return n;
}

} // namespace

const std::vector<std::string> &boxDaemons()
{
    static const std::vector<std::string> daemons = {"ledIndicator", "resetButton", "moduleFwUpdate", "consoleKeeper"};
    return daemons;
}

// One process with exactly the daemon's name is enough; further ones of that name change nothing.
// The message names the missing daemons, or the whole list when none is missing.
sim::Check checkDaemonsRunning(const std::vector<BoxProcess> &procs, const std::vector<std::string> &daemons)
{
    std::vector<std::string> missing;
    for (const std::string &d : daemons) {
        bool found = false;
        for (const BoxProcess &p : procs)
            found = found || p.name == d;
        if (!found)
            missing.push_back(d);
    }
    return sim::Check{missing.empty(), missing.empty() ? sim::joined(daemons, "") + " running" : "ended: " + sim::joined(missing, "")};
}

// The 0.05 s margin keeps rounded start times from accusing a process of the new start-up. With
// lastStartUp at 100.00, a process started at 99.96 passes and one started at 99.94 is reported as
// left over, with its pid and age.
sim::Check checkNoLeftovers(const std::vector<BoxProcess> &procs, double lastStartUp, int passes)
{
    if (passes < 2)
        return sim::Check{true, "no reboot in this run"};
    std::vector<std::string> left;
    // Start times are known to a clock tick (10 ms).
    for (const BoxProcess &p : procs)
        if (p.startedAt < lastStartUp - 0.05)
            left.push_back(p.name + " (" + std::to_string(p.pid) + fmt(", %.1f s before the start-up)", lastStartUp - p.startedAt));
    return sim::Check{left.empty(), left.empty() ? fmt("every process of the box started with start-up %.0f", passes)
                                                 : "left from before: " + sim::joined(left, "")};
}

sim::Check checkTmpEachStartUp(const std::vector<std::vector<std::string>> &listings, int passes,
                               const std::string &filler)
{
    // Too few listings fail before any is looked at, because a start-up without a listing proves
    // nothing about /tmp.
    if ((int)listings.size() < passes)
        return sim::Check{false, fmt("/tmp listed at %.0f of %.0f start-ups", (double)listings.size(), passes)};
    // Stops at the first start-up that found something, so the message names the earliest one and
    // its files together.
    for (size_t i = 0; i < listings.size(); ++i) {
        std::vector<std::string> left;
        for (const std::string &f : listings[i])
            if (f != "." && f != filler)
                left.push_back(f);
        if (!left.empty())
            return sim::Check{false, fmt("start-up %.0f found: ", (double)i + 1) + sim::joined(left, "")};
    }
    return sim::Check{true, fmt("empty at %.0f start-ups", passes)};
}

sim::Check checkFlashOwn(const std::vector<std::string> &listing)
{
    // The update journal is moduleFwUpdate's record of the last update; lib
    // holds the platform libraries the programs link (the virtual box's
    // flash is the install tree).
    static const char *const own[] = {"./bin", "./etc", "./etc/init.d", "./lib", "./platform", "./platform/config.json",
                                      "./platform/config.lock", "./platform/factory", "./var",
                                      "./var/moduleFwUpdate.journal"};
    static const char *const ownFolders[] = {"./bin/", "./etc/", "./etc/init.d/", "./lib/", "./platform/factory/"};
    // An empty listing would pass the loop below with nothing foreign found, so it is taken as a
    // failed reading.
    if (listing.empty())
        return sim::Check{false, "the flash could not be listed"};
    std::vector<std::string> foreign;
    for (const std::string &f : listing) {
        bool ok = false;
        for (const char *o : own)
            ok = ok || f == o;
        // A folder allows its direct entries and nothing deeper: "./bin/tool" passes, while
        // "./bin/sub/tool" has another slash behind the prefix and is foreign. A deeper folder
        // therefore needs its own line, as "./etc/init.d/" has.
        for (const char *d : ownFolders) {
            std::string dir = d;
            ok = ok || (f.compare(0, dir.size(), dir) == 0 && f.find('/', dir.size()) == std::string::npos);
        }
        if (!ok)
            foreign.push_back(f);
    }
    return sim::Check{foreign.empty(), foreign.empty() ? fmt("%.0f entries, each the box's own", (double)listing.size())
                                                       : "not the box's: " + sim::joined(foreign, "")};
}

// Goes through the start-ups that accepted a package and sorts each into rebooted or cut; the
// first that fits neither ends the check. For example, with cutPasses {2}, a package accepted in
// start-up 2 without "now reboot" needs the unfinished-update line in outputs[2], the output of
// start-up 3.
sim::Check checkUpdatesRebooted(const std::vector<std::string> &outputs, const std::vector<int> &cutPasses)
{
    static const char accepted[] = "get correct file.", reboot[] = "now reboot",
                      unfinished[] = "[reportLastUpdate] the last firmware update did not finish";
    int rebooted = 0, cut = 0;
    for (size_t i = 0; i < outputs.size(); ++i) {
        const std::string &o = outputs[i];
        int n = countOf(o, accepted);
        if (n == 0)
            continue;
        // A reboot would have begun a new output, so two acceptances in one output mean that the
        // first update was not followed by one.
        if (n > 1)
            return sim::Check{false, fmt("start-up %.0f accepted %.0f packages without a reboot between", (double)i + 1, n)};
        bool last = i + 1 == outputs.size();
        bool wasCut = false;
        for (int p : cutPasses)
            wasCut = wasCut || p == (int)i + 1;
        // The search starts at the acceptance, so a reboot request printed earlier in the same
        // start-up does not count for this package. The inner find succeeds because n is 1 here.
        bool asked = o.find(reboot, o.find(accepted)) != std::string::npos;
        if (!last && asked && !wasCut) {
            // Testing !last first is what keeps outputs[i + 1] within the vector. A cut that came
            // after the reboot was asked for counts without the report, as the update had already
            // come to its end.
            ++rebooted;
        } else if (!last && wasCut && (asked || outputs[i + 1].find(unfinished) != std::string::npos)) {
            ++cut;
        } else {
            // The format for the last start-up has one placeholder and ignores the second number;
            // the other two also name the start-up that followed.
            const char *why = last ? "start-up %.0f accepted a package and no start-up followed"
                              : wasCut ? "start-up %.0f accepted a package, a power cut ended it and start-up %.0f "
                                         "did not report the update that did not finish"
                                       : "start-up %.0f accepted a package and neither asked for the reboot nor was "
                                         "cut before start-up %.0f";
            return sim::Check{false, fmt(why, (double)i + 1, (double)i + 2)};
        }
    }
    char text[120];
    snprintf(text, sizeof(text), "%d accepted: %d followed by the reboot, %d cut and reported at the next start-up",
             rebooted + cut, rebooted, cut);
    return sim::Check{true, text};
}

sim::Check checkImagesReceived(const std::vector<std::string> &outputs,
                               const std::vector<std::pair<int, std::string>> &sentImages,
                               const std::vector<sim::WebRecord> &web)
{
    int updates = 0;
    for (size_t i = 0; i < outputs.size(); ++i) {
        const std::string &o = outputs[i];
        size_t at = o.find("get correct file.");
        // An update that did not get as far as asking for the reboot is passed over here;
        // checkUpdatesRebooted judges how it ended.
        if (at == std::string::npos || o.find("now reboot", at) == std::string::npos)
            continue;
        std::string digest;
        for (const auto &s : sentImages)
            if (s.first == (int)i + 1)
                digest = s.second; // the last one sent in it: the one accepted
        // A module counts as claimed when its update line follows the acceptance and no failure
        // line for it does. Modules 1 to 4 are looked for; a further one needs the loop's bound
        // raised.
        std::vector<int> claimed;
        for (int n = 1; n <= 4; ++n)
            if (o.find("[CURL] [UPDATE] [KVD Module " + std::to_string(n) + "]", at) != std::string::npos &&
                o.find("update module " + std::to_string(n) + " failed", at) == std::string::npos)
                claimed.push_back(n);
        if (claimed.empty())
            continue;
        if (digest.empty())
            return sim::Check{false, fmt("start-up %.0f updated modules, but no package with a module image was sent "
                                         "in it",
                                         (double)i + 1)};
        // The web records go over whole, not cut to this start-up; the claimed modules and the
        // digest are what tie the question to it.
        sim::Check c = sim::checkModuleRequests(web, claimed, "upload", digest);
        if (!c.ok)
            return sim::Check{false, fmt("start-up %.0f: ", (double)i + 1) + c.seen};
        ++updates;
    }
    return sim::Check{true, fmt("%.0f updates, each module they sent to received the image", updates)};
}

// raw is taken by value because entries are erased from it, which leaves the caller's map as it
// was. A flooding module that published some other version keeps its entry and is compared like
// the rest.
sim::Check checkVersionsBesideFlooding(std::map<int, std::string> raw, const nlohmann::json &status,
                                       const std::vector<int> &flooding)
{
    for (int n : flooding) {
        const nlohmann::json *v = &status;
        for (const std::string &key : {std::string("device"), std::string("deviceVersion"), std::string("others"),
                                       "mcu" + std::to_string(n), std::string("version")})
            v = v->is_object() && v->contains(key) ? &(*v)[key] : nullptr;
        if (v != nullptr && v->is_string() && *v == "0.0.00")
            raw.erase(n); // drowned: as a module that did not answer
    }
    return sim::checkPublishedVersions(raw, status);
}

// The rule runs one way: a long hold that led to no factory default still passes. With holds of
// 18.5 s and 10 s one is allowed, so one begun and one bus request pass, and two of either fail.
sim::Check checkFactoryDefaults(const std::vector<Hold> &holds, const std::vector<std::string> &buttonOutputs,
                                int busRequests)
{
    int begun = 0;
    for (const std::string &o : buttonOutputs)
        begun += countOf(o, "Now is Reset Default Mode.");
    // 1e9 seconds stands for no upper limit.
    int allowed = holdsBetween(holds, kFactorySeconds, 1e9);
    bool ok = begun <= allowed && busRequests <= allowed;
    char text[160];
    snprintf(text, sizeof(text), "%d factory defaults begun, %d requests on the bus, %d holds of %.0f s or more", begun,
             busRequests, allowed, kFactorySeconds);
    return sim::Check{ok, text};
}

// Replays resetButton's output line by line to work out the mode that should be stored, then
// compares the number of switches with the holds. The mode carries over from one start-up to the
// next, while the wait for blinks after a failed write ends with the output it was in.
sim::Check checkModeSwitches(const std::vector<Hold> &holds, const std::vector<std::string> &buttonOutputs,
                             const std::string &firstMode, const std::string &modeNow,
                             const std::vector<double> &passStarts, const std::vector<double> &factoryDefaults)
{
    int switches = 0, acknowledgedFailures = 0;
    std::string mode = firstMode, before = firstMode;
    for (const std::string &o : buttonOutputs) {
        std::istringstream in(o);
        std::string line;
        bool failed = false; // the last switch's store write failed
        while (std::getline(in, line)) {
            // A new "Now is " line begins another action, so blinks behind it no longer belong to
            // the failed write.
            if (line.compare(0, 7, "Now is ") == 0)
                failed = false;
            if (failed && line.compare(0, 6, "Blink ") == 0)
                ++acknowledgedFailures;
            if (line.find("Now is IP Mode Change.") != std::string::npos) {
                ++switches;
            } else if (line.find("Now DHCP->STATIC") != std::string::npos ||
                       line.find("Now STATIC->DHCP") != std::string::npos) {
                // A switch read the mode: it makes "DHCP" "STATIC" and any
                // other mode "DHCP", whatever its line says.
                before = mode, mode = mode == "DHCP" ? "STATIC" : "DHCP";
            } else if (line.compare(0, 19, "user_config_update(") == 0 && line.find("failed!") != std::string::npos) {
                // Takes back the change made at the switch's own line. From "DHCP", the "Now
                // DHCP->STATIC" line gives "STATIC", and the failed write returns it to "DHCP".
                mode = before;
                failed = true;
            }
        }
    }
    int allowed = holdsBetween(holds, kSwitchSeconds, kFactorySeconds);
    int due = 0;
    // Counts the holds that must have switched. A hold pressed at 100 and held 10 s is excused if
    // a start falls from 100 to 112, or if a factory default went out before 100 with no start
    // between it and the press.
    for (const Hold &h : holds) {
        bool ended = false;
        for (double p : passStarts)
            ended |= p >= h.at && p <= h.at + h.seconds + 2;
        // Not watched: a factory default before the press, and no start of
        // resetButton between the two.
        bool unwatched = false;
        for (double f : factoryDefaults) {
            bool restarted = false;
            for (double p : passStarts)
                restarted |= p >= f && p <= h.at;
            unwatched |= f <= h.at && !restarted;
        }
        // The limits lie inside the switch class, so a hold near either edge may switch or not
        // without failing the check.
        due += !ended && !unwatched && h.seconds >= 9.2 && h.seconds <= 17.8;
    }
    char text[280];
    snprintf(text, sizeof(text), "%d switches, %d holds of %.0f-%.0f s (%d clearly inside); mode %s, from the switches %s%s",
             switches, allowed, kSwitchSeconds, kFactorySeconds, due, modeNow.c_str(), mode.c_str(),
             acknowledgedFailures > 0 ? "; a switch whose store write failed was acknowledged by blinks" : "");
    // Switches must lie between due and allowed. Holds of 8.5 s and 10 s give due 1 and allowed 2,
    // so one or two switches pass, while none or three fail.
    return sim::Check{switches <= allowed && switches >= due && mode == modeNow && acknowledgedFailures == 0, text};
}

} // namespace campaign
