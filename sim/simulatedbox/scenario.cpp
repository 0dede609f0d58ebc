/*
 * Registers the named checks and steps that box scripts can call, and prints the summary when a
 * run ends. Registration only stores lambdas. They run later, against the session as it then
 * stands, and most read the logs under /sim/log and hand the parsed records to a check function.
 * Steps leave what they saw in one shared Records object, so a check that depends on a step
 * reports "not listed" or "not run" when the step has not gone before it. At the end, takeEndState
 * copies the live trees and clients, and printSummary joins that copy with the logs and the check
 * results.
 */
#include "scenario.h"

#include <stdio.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>

#include "board.h"
#include "updatechecks.h"

using nlohmann::json;

namespace sim {

namespace {

// One parsed log record, field name to text. Reading a missing field with [] inserts it as an
// empty string, which is why the loops below take records by non-const reference.
typedef std::map<std::string, std::string> Fields;

// Reads a dotted path as text. A null from valueAt gives the fallback, so the summary can print
// "-" or "?" where a tree has nothing.
std::string textAt(const json &root, const std::string &dotted, const std::string &fallback = "")
{
    json v = valueAt(root, dotted);
    return v.is_null() ? fallback : valueText(v);
}

// Flattens a branch into "path=value" texts.
void flatten(const json &node, const std::string &path, std::vector<std::string> &out)
{
    // Only objects are descended into. An array counts as one leaf and becomes a single text
    // through valueText, and a null leaf is dropped. With path "hdmiIn1", a node {"a":{"b":5}}
    // gives one entry whose path is "hdmiIn1.a.b".
    if (node.is_object()) {
        for (auto it = node.begin(); it != node.end(); ++it)
            flatten(it.value(), path.empty() ? it.key() : path + "." + it.key(), out);
    } else if (!node.is_null()) {
        out.push_back(path + "=" + valueText(node));
    }
}

// Counts newline characters, so an empty text gives 0 and a last line still without its newline is
// not counted.
size_t countLines(const std::string &text)
{
    return (size_t)std::count(text.begin(), text.end(), '\n');
}

// Reads the whole log again at each call, so two calls in one check may see different lengths
// while the box runs.
std::string logOf(Session &s, const std::string &name)
{
    return readFile(s.board().path("/sim/log/" + name));
}

// A module that answers on the serial port (not silent in every phase) and
// one whose web server answers.
bool answersSerial(const ModuleState &m)
{
    // Only the plain value true makes a module silent; another value under "silent" still counts
    // as answering. The contains test must come first, because [] on a const json requires the key
    // to exist.
    return !(m.bank.contains("silent") && m.bank["silent"] == json(true));
}

bool answersWeb(const ModuleState &m)
{
    return m.web == "answer";
}

// What the steps record for the checks.
struct Records {
    double resetToolsAt = 0;
    std::vector<std::string> tmpAtBoot, flashBefore, flashAfter;
    bool filesRecorded[2] = {false, false};
};

Check plain(bool ok, const std::string &seen)
{
    return Check{ok, seen};
}

// The module web servers' records since the last update was sent.
std::vector<WebRecord> webSinceUpdate(Session &s)
{
    // The offset is capped at the log's size because substr throws when its start lies past the
    // end, as it would if the log were shorter now than when the update was sent.
    std::string log = logOf(s, "webmodules.log");
    return parseWebLog(log.substr(std::min(s.webLogAtUpdate(), log.size())));
}

// The modules a check over answering modules leaves out, and why:
// "; module 2 left out: its web server reboots silently".
std::string leftOut(Session &s, bool web)
{
    // With web set, the module's web mode decides who is left out and the reason given; otherwise
    // its serial silence does. Empty when no module is left out.
    std::string out;
    for (const auto &m : s.modules()) {
        if (web ? answersWeb(m.second) : answersSerial(m.second))
            continue;
        std::string why = !web ? "silent on the serial line"
                          : m.second.web == "reboot-silent" ? "its web server reboots silently"
                          : m.second.web == "down"          ? "its web server is down"
                                                            : "its web server is set to " + m.second.web;
        out += "; module " + std::to_string(m.first) + " left out: " + why;
    }
    return out;
}

// Adds the left-out modules to what a check saw, without touching its verdict. The text starts
// with "; " so that it can follow other words; when the check saw nothing, substr(2) cuts that off
// and the line begins with "module 2 left out".
Check sayingLeftOut(Check c, Session &s, bool web)
{
    std::string why = leftOut(s, web);
    c.seen += c.seen.empty() && !why.empty() ? why.substr(2) : why;
    return c;
}

// The same test as leftOut's web branch, so the modules checked and the modules named as left out
// complete each other.
std::vector<int> answeringWeb(Session &s)
{
    std::vector<int> modules;
    for (const auto &m : s.modules())
        if (answersWeb(m.second))
            modules.push_back(m.first);
    return modules;
}

// The start-up running now (the bank's clock: the time of day).
double currentStartUp(Session &s)
{
    // Gives 0 before the first start-up. The checks pass it to rawVersions along with the whole
    // module bank log.
    return s.passStarts().empty() ? 0 : s.passStarts().back();
}

std::string updateOutput(Session &s)
{
    // Reads the output of the pass in which the update was sent, not of the current pass, since a
    // reboot may have started a new one since. With no update sent, updatePass() is not above 0
    // and pass 1 is read.
    return s.board().programOutput("moduleFwUpdate", s.updatePass() > 0 ? s.updatePass() : 1);
}

std::string updateConsole(Session &s)
{
    // Must choose the pass just as updateOutput does, because the controller reboot checks read
    // both texts together.
    return s.board().consoleLog(s.updatePass() > 0 ? s.updatePass() : 1);
}

// What the web servers' records say of each module's upload: "updated"
// (answered 200, then its reboot request taken), "image received, not
// rebooted" (answered 200, no reboot request), "interrupted during its
// upload" (cut in its middle), "not reached" (none).
// Each module's upload in the last update sent (the web log since then).
std::vector<std::string> uploadOutcomes(Session &s)
{
    // Index 0 is module 1. Each entry starts as "not reached" and moves on as the records are read
    // in log order.
    std::vector<std::string> out(4, kModuleNotReached);
    std::string web = logOf(s, "webmodules.log");
    for (Fields &w : parseWebLog(web.substr(std::min(web.size(), s.webLogAtUpdate())))) {
        // atoi gives 0 for a missing or non-numeric field, and the range test then drops the
        // record before n - 1 is used as an index.
        int n = atoi(w["module"].c_str());
        if (n < 1 || n > 4)
            continue;
        // The order of records matters: a reboot counts only when an upload answered 200 came
        // before it. For module 2, an upload with status 200 followed by a reboot with status 200
        // ends as updated; the reboot alone leaves it not reached. A further upload sets the
        // module back to image received or interrupted. A module in mode "reboot-silent" needs no
        // 200 for its reboot.
        if (w["request"] == "upload" && w["status"] == "200")
            out[n - 1] = kModuleImageReceived;
        else if (w["request"] == "upload" && !w["received"].empty())
            out[n - 1] = kModuleInterruptedUpload;
        else if (w["request"] == "reboot" && (w["status"] == "200" || w["mode"] == "reboot-silent") &&
                 out[n - 1] == kModuleImageReceived)
            out[n - 1] = kModuleUpdated;
    }
    return out;
}

// Checks about updates that go through a reboot or a power cut. They rely on passes() having moved
// on, so a script runs them after the next start-up.
void addUpdateChecks(Session &session)
{
    session.addCheck("package-versions", "the versions published after the reboot are the package's", [](Session &s) {
        if (s.passes() < 2)
            return plain(false, "no start-up after a reboot");
        // The modules that took the package's image and its reboot (an
        // answered request, or one the module rebooted on silently).
        std::set<int> took, rebooted;
        // Goes through the whole web log, not just the part since the last update, so a module
        // that took this image in an earlier update of the run still counts. The digest test keeps
        // out uploads of another image.
        for (Fields &w : parseWebLog(logOf(s, "webmodules.log"))) {
            int n = atoi(w["module"].c_str());
            if (w["request"] == "upload" && w["status"] == "200" && w["sha256"] == s.imageDigest())
                took.insert(n);
            // took is filled in log order, so a reboot recorded before the module's matching
            // upload does not count.
            if (w["request"] == "reboot" && (w["status"] == "200" || w["mode"] == "reboot-silent") && took.count(n))
                rebooted.insert(n);
        }
        // The set has already removed repeats, so a module rebooted twice appears once, in
        // ascending order.
        std::vector<int> updated(rebooted.begin(), rebooted.end());
        return checkVersionsArePackages(rawVersions(logOf(s, "modulebank.log"), currentStartUp(s)), s.board().statusTree(),
                                        s.packageVersion(), updated);
    });
    session.addCheck("upload-held", "an upload is held in its middle", [](Session &s) {
        // Stops at the first interrupted module and reports its number, one more than its index. A
        // failure has no text of its own.
        std::vector<std::string> outcomes = uploadOutcomes(s);
        for (size_t i = 0; i < outcomes.size(); ++i)
            if (outcomes[i] == kModuleInterruptedUpload)
                return plain(true, "module " + std::to_string(i + 1));
        return plain(false, "");
    });
    session.addCheck("interrupted-report",
                     "after an interrupted update, the next start reports which modules were updated", [](Session &s) {
                         // Takes the program output of the current pass, unlike updateOutput: the
                         // report comes from the start after the interruption, while the outcomes
                         // come from the web log of the update before it.
                         return checkInterruptedReport(s.board().statusTree(),
                                                       s.board().programOutput("moduleFwUpdate", s.passes()),
                                                       uploadOutcomes(s));
                     });
    session.addCheck("flag-off", "the update progress flag is off",
                     [](Session &s) { return checkFlagOff(s.board().statusTree()); });
    session.addCheck("flash-clean", "the flash's file system is whole after the power cut",
                     [](Session &s) { return checkFlashClean(logOf(s, "flash-check.txt")); });
}

} // namespace

// Call once for a session, before scripts are parsed, because parseScript asks the session whether
// the names in a script exist.
void addScenarioMachinery(Session &session)
{
    // Held by shared_ptr because the lambdas that capture it outlive this call; they are stored in
    // the session and share this one object.
    auto rec = std::make_shared<Records>();

    session.addStep("files", "before the reboot: a file left in /tmp and on the flash, the flash's digests; after "
                             "it: /tmp at the boot and the flash's digests",
                    [rec](Session &s) {
                        BoxBoard &b = s.board();
                        bool ok;
                        // One step serves both sides of the reboot, and the pass number picks the
                        // half. A script therefore calls it once in the first pass and again after
                        // the reboot. A flag becomes true only when every action of its half
                        // succeeded.
                        if (s.passes() > 1) {
                            ok = rec->filesRecorded[1] =
                                b.tmpAtBoot(s.passes(), &rec->tmpAtBoot) && b.listFiles("/mnt/mtd", true, &rec->flashAfter);
                        } else {
                            // The marker files are written before the flash is listed, so that
                            // flashBefore already contains the marker that flash-kept looks for in
                            // both listings.
                            ok = rec->filesRecorded[0] =
                                b.writeBoxFile("/tmp/simbox-left-before-reboot", "from the first boot") &&
                                b.writeBoxFile("/mnt/mtd/simbox-left-before-reboot", "from the first boot") &&
                                b.listFiles("/mnt/mtd", true, &rec->flashBefore);
                        }
                        s.say(ok ? "files recorded" : "the files could not be recorded");
                        return ok;
                    });
    session.addStep("reset-tools", "an engineer on the console: phyReset, then resetLine RESET 1 (lines 40, 41, 231; "
                                   "the board's pull-ups hold the released reset lines high)",
                    [rec](Session &s) {
                        BoxBoard &b = s.board();
                        s.say("engineer on the console: phyReset, then resetLine RESET 1 (lines 40, 41, 231)");
                        // Noted before the lines are touched, so the pulses the two programs make
                        // fall after it. The reset-lines check receives this time together with
                        // the lines log.
                        rec->resetToolsAt = timeOfDay();
                        if (!b.setOutsideLevel(40, 1) || !b.setOutsideLevel(41, 1)) {
                            s.say("cannot set the pull-ups of lines 40 and 41");
                            return false;
                        }
                        std::string out;
                        double begin = timeOfDay();
                        // resetLine runs even when phyReset failed, so the message gives both exit
                        // codes. The step succeeds only if both are 0.
                        int phy = b.runBoxProgram("phyReset", {}, &out);
                        int reset = b.runBoxProgram("resetLine", {"RESET", "1"}, &out);
                        char text[96];
                        snprintf(text, sizeof(text), "phyReset ended with %d, resetLine with %d (%.1f s)", phy, reset,
                                 timeOfDay() - begin);
                        s.say(text);
                        return phy == 0 && reset == 0;
                    });

    session.addCheck("macs", "every answering module carries its fixed MAC", [](Session &s) {
        // Parsing with exceptions turned off: a malformed summary gives a discarded value instead
        // of throwing out of the check.
        json bank = json::parse(bankSummary(s.board().root()), nullptr, false);
        if (!valueAt(bank, "modules").is_object())
            return plain(false, "no module bank summary");
        for (const auto &m : s.modules()) {
            if (!answersSerial(m.second))
                continue;
            char mac[32];
            // The module number fills the last byte as two decimal digits, so module 3 must end in
            // "-03". The comparison is an exact text match, letter case and dashes included.
            snprintf(mac, sizeof(mac), "02-4e-7a-00-00-%02d", m.first);
            // A module without a recorded MAC gives an empty text here, which differs from the
            // expected one and fails the check.
            std::string has = textAt(bank, "modules." + std::to_string(m.first) + ".mac");
            if (has != mac)
                return plain(false, "module " + std::to_string(m.first) + " carries " + has);
        }
        return sayingLeftOut(plain(true, ""), s, false);
    });
    session.addCheck("answers", "every answering module was heard on the serial line in every start-up pass",
                     [](Session &s) {
                         // Silent modules are taken out first and then named in the result, so a
                         // scenario that silences one can still pass for the rest.
                         std::vector<int> modules;
                         for (const auto &m : s.modules())
                             if (answersSerial(m.second))
                                 modules.push_back(m.first);
                         return sayingLeftOut(checkModulesAnswered(logOf(s, "modulebank.log"), s.passStarts(), modules),
                                              s, false);
                     });
    session.addCheck("images", "each answering module received exactly the package's module image", [](Session &s) {
        // Fails here when there is no digest, before the uploads are compared with it.
        if (s.imageDigest().empty())
            return plain(false, "the package holds no module image");
        return sayingLeftOut(checkModuleRequests(webSinceUpdate(s), answeringWeb(s), "upload", s.imageDigest()), s,
                             true);
    });
    session.addCheck("module-reboots", "each answering module was asked to reboot", [](Session &s) {
        return sayingLeftOut(checkModuleRequests(webSinceUpdate(s), answeringWeb(s), "reboot", ""), s, true);
    });
    session.addCheck("controller-reboot", "the controller reboot was requested",
                     [](Session &s) { return checkControllerReboot(updateOutput(s), updateConsole(s)); });
    session.addCheck("tmp-emptied", "/tmp holds nothing from before the reboot", [rec](Session &) {
        // Needs the listing made after the reboot. Whether the first half was recorded is passed
        // on, since only then was the marker file put in /tmp.
        return rec->filesRecorded[1] ? checkTmpEmptied(rec->tmpAtBoot, rec->filesRecorded[0])
                                     : plain(false, "not listed");
    });
    session.addCheck("flash-kept", "the flash is kept across the reboot", [rec](Session &) {
        // A comparison of two listings, so both halves of the files step must have succeeded.
        return rec->filesRecorded[0] && rec->filesRecorded[1]
                   ? checkFlashKept(rec->flashBefore, rec->flashAfter, "simbox-left-before-reboot")
                   : plain(false, "not listed");
    });
    session.addCheck("no-images", "no module received an image", [](Session &s) {
        // Counts uploads answered 200 since the last update was sent. Interrupted or refused ones
        // do not count, and the number is shown whether the check passes or fails.
        int uploads = 0;
        for (Fields &w : webSinceUpdate(s))
            uploads += w["request"] == "upload" && w["status"] == "200";
        return plain(uploads == 0, std::to_string(uploads));
    });
    session.addCheck("no-reboot", "the controller was not rebooted",
                     [](Session &s) { return checkNoControllerReboot(updateOutput(s), updateConsole(s)); });
    // Looks at /tmp as it is now, so it has to run before a reboot, which starts /tmp afresh.
    session.addCheck("package-kept", "the rejected package stays in /tmp",
                     [](Session &s) { return plain(s.board().fileExists("/tmp/fw1830.bin"), ""); });
    session.addCheck("versions", "the versions published are the modules' own, normalised", [](Session &s) {
        return checkPublishedVersions(rawVersions(logOf(s, "modulebank.log"), currentStartUp(s)),
                                      s.board().statusTree());
    });
    addUpdateChecks(session);
    session.addCheck("clients", "one console client per module, and no other",
                     [](Session &s) { return checkConsoleClients(s.board().consoleClients()); });
    session.addCheck("blinks", "the front LED blinked while the update ran", [](Session &s) {
        // flagOnAt is set by the session's tick when it sees the flag go on, so an update whose
        // flag was not seen on fails here.
        if (s.flagOnAt() <= 0)
            return plain(false, "the flag never went on");
        // Up to "now reboot", or up to now while the flag stays on.
        double until = s.nowRebootAt() > 0 ? s.nowRebootAt() : timeOfDay();
        // Times at which ledIndicator was killed during the run, handed to the check next to the
        // LED edges.
        std::vector<double> killed;
        for (const auto &k : s.kills())
            if (k.first == "ledIndicator")
                killed.push_back(k.second);
        return checkUpdateBlinks(parseLedLog(logOf(s, "led.log")), s.flagOnAt(), until, 4, 0.35, killed);
    });
    session.addCheck("reset-lines", "phyReset and resetLine pulsed lines 40 and 41 and set 231", [rec](Session &s) {
        // A time of 0 means the reset-tools step did not run; the lines log is then not judged.
        return rec->resetToolsAt > 0 ? checkResetLines(parseLinesLog(logOf(s, "lines.log")), rec->resetToolsAt, 0.09)
                                     : plain(false, "not run");
    });
    session.addCheck("mode-switched", "the button hold switched the addressing mode",
                     [](Session &s) { return checkModeSwitched(s.configAtPress(), s.board().configTree()); });
    session.addCheck("network-once", "the network script ran once",
                     [](Session &s) { return checkNetworkScriptOnce(logOf(s, "network.log")); });
}

EndState takeEndState(Session &session)
{
    // One more turn first, so that bus events and log lines that came after the last wait are
    // taken in before the copy. Call this before the session is stopped: after that, tick does
    // nothing.
    session.tick();
    EndState end;
    end.clients = session.board().consoleClients();
    end.status = session.board().statusTree();
    end.config = session.board().configTree();
    return end;
}

int printSummary(Session &session, const EndState &end, const std::string &title)
{
    // Status, configuration and clients come from the copy in end; the bank summary and the logs
    // are read afresh from the board's files.
    const json &status = end.status;
    const json &config = end.config;
    json bank = json::parse(bankSummary(session.board().root()), nullptr, false);
    std::vector<Fields> web = parseWebLog(logOf(session, "webmodules.log"));
    std::map<int, std::string> rawVersion = rawVersions(logOf(session, "modulebank.log"), currentStartUp(session));

    printf("\n=============== simulated box: summary (%s) ===============\n", title.c_str());
    // Inputs are numbered and outputs lettered in the configuration tree, so module 3 owns hdmiIn3
    // but hdmiOutC.
    static const char letters[] = "ABCD";
    for (int n = 1; n <= 4; ++n) {
        std::string key = std::to_string(n), letter(1, letters[n - 1]);
        json m = valueAt(bank, "modules." + key);
        // An absent branch is replaced by an empty object, so the lookups below fall back to their
        // default texts.
        if (!m.is_object())
            m = json::object();
        json pub = valueAt(status, "device.deviceVersion.others.mcu" + key);
        if (!pub.is_object())
            pub = json::object();
        // The last number of the printed address is 10 more than the module's: module 3 gets 13.
        printf("\nKVD module %d (168.95.0.%d)\n", n, 10 + n);
        printf("  MAC:               %s\n", textAt(m, "mac", "?").c_str());
        // count is asked before [] so that a module that did not answer prints "(no answer)" and
        // one that answered with an empty version prints a pair of quotes.
        std::string raw = rawVersion.count(n) ? "\"" + rawVersion[n] + "\"" : "(no answer)";
        printf("  version:           raw %s, published \"%s\" (cpuID %s, boot %s)\n", raw.c_str(),
               textAt(pub, "version", "-").c_str(), textAt(pub, "cpuID", "-").c_str(),
               textAt(pub, "bootVersion", "-").c_str());
        std::string prov;
        json provisioning = valueAt(m, "provisioning");
        std::vector<std::string> seen;
        // Bursts that differ are joined with " | " in the order of their first appearance; a
        // single one is printed bare.
        if (provisioning.is_array())
            for (const auto &c : provisioning) {
                if (std::find(seen.begin(), seen.end(), valueText(c)) != seen.end())
                    continue; // the same burst again, in the pass after the reboot
                seen.push_back(valueText(c));
                prov += (prov.empty() ? "" : " | ") + valueText(c);
            }
        printf("  provisioning:      %s\n", prov.empty() ? "(none)" : prov.c_str());
        std::vector<std::string> docs;
        // The second argument replaces the long tree path in the output, so the lines start at
        // "hdmiIn1" and not at "video.vidIn". Branches that are null add nothing.
        flatten(valueAt(config, "video.vidIn.hdmiIn.hdmiIn" + key), "hdmiIn" + key, docs);
        flatten(valueAt(config, "video.vidOut.hdmiOut.hdmiOut" + letter), "hdmiOut" + letter, docs);
        flatten(valueAt(config, "audio.audOut.analogOut.analogOut" + letter), "analogOut" + letter, docs);
        flatten(valueAt(config, "audio.audOut.opticalOut.opticalOut" + letter), "opticalOut" + letter, docs);
        flatten(valueAt(config, "system.boardTest.module" + key), "boardTest.module" + key, docs);
        // The first entry shares the line with the label, and the loop indents the rest beneath
        // it.
        printf("  from its status:   %s\n", docs.empty() ? "(nothing)" : docs[0].c_str());
        for (size_t i = 1; i < docs.size(); ++i)
            printf("                     %s\n", docs[i].c_str());
        // Covers the whole run, and each later record overwrites the earlier one, so the last
        // upload and the last reboot request of the module are shown.
        std::string upload = "(none)", reboot = "(none)";
        for (Fields &w : web) {
            if (w["module"] != key)
                continue;
            if (w["request"] == "upload") {
                upload = "HTTP " + w["status"];
                // Size and digest are printed only for records that carry a digest. The first 12
                // characters are shown, but the full digest is compared with the package's.
                if (!w["sha256"].empty())
                    upload += ", " + w["size"] + " bytes, sha256 " + w["sha256"].substr(0, 12) + "... " +
                              (w["sha256"] == session.imageDigest() ? "= the package's module image"
                                                                    : "!= the package's module image");
            } else if (w["request"] == "reboot") {
                reboot = "HTTP " + w["status"];
            }
        }
        printf("  image received:    %s\n", upload.c_str());
        printf("  reboot request:    %s\n", reboot.c_str());
        std::string note = textAt(m, "firmware.note");
        // The bracketed note is a temporary string; its c_str() stays valid because the temporary
        // lives until the printf call is complete.
        printf("  firmware:          %s%s\n", textAt(m, "firmware.version", "?").c_str(),
               note.empty() ? "" : (" (" + note + ")").c_str());
        printf("  console ready:     %s\n", textAt(valueAt(status, "system.slaveMcu.module" + key), "isReady", "-").c_str());
    }

    json dv = valueAt(status, "device.deviceVersion");
    if (!dv.is_object())
        dv = json::object();
    printf("\nController\n");
    printf("  versions:          appMain %s, bootMain %s\n", textAt(dv, "appMain", "-").c_str(),
           textAt(dv, "bootMain", "-").c_str());
    // The left-hand mode was noted when the button was pressed, the right-hand one comes from the
    // end state. Script runs are counted as lines of network.log.
    printf("  addressing mode:   %s -> %s; network script runs: %zu\n", session.bootProtoBefore().c_str(),
           textAt(config, "network.eth0.bootProto", "-").c_str(), countLines(logOf(session, "network.log")));
    printf("  controller reboot: %s\n",
           checkControllerReboot(updateOutput(session), updateConsole(session)).ok ? "restarted" : "none");
    printf("  console clients:   %s\n", end.clients.empty() ? "(none running)" : end.clients[0].c_str());
    for (size_t i = 1; i < end.clients.size(); ++i)
        printf("                     %s\n", end.clients[i].c_str());

    printf("\nFront LED (line 202), from the recorder, seconds since the start:\n");
    // Works back to the session's start as a time of day: at 1000 with 40 s elapsed it is 960. The
    // recorder stamps its edges with the time of day, and this turns them into seconds since the
    // start.
    double start = timeOfDay() - session.elapsed();
    for (const std::string &line : ledTimeline(relativeEdges(parseLedLog(logOf(session, "led.log")), start), session.elapsed()))
        printf("%s\n", line.c_str());

    printf("\nEvents seen on the bus:\n");
    for (const BusEvent &e : session.events())
        printf("  %6.1f  %-26s %s\n", e.at, e.topic.c_str(), json(e.payload).dump().c_str());

    // Counts failed results, not failed names, so a check that failed twice in a script adds 2 to
    // the returned number.
    int failed = 0;
    if (!session.checkResults().empty())
        printf("\nChecks:\n");
    for (const auto &r : session.checkResults()) {
        printf("  [%s] %s%s%s\n", r.second.ok ? " ok " : "FAIL", r.first.c_str(), r.second.seen.empty() ? "" : ": ",
               r.second.seen.c_str());
        failed += !r.second.ok;
    }
    return failed;
}

std::string scriptDescription(const std::string &text)
{
    // The first line that is not blank decides. If it is a command, the script has no description,
    // even when a comment follows further down.
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos)
            continue;
        if (line[first] != '#')
            return "";
        // Skips every leading '#', space and tab, so "  ## Power cut" gives "Power cut". A line of
        // '#' alone gives an empty text, and the search does not go on to the next line.
        size_t start = line.find_first_not_of(" \t#", first);
        return start == std::string::npos ? "" : line.substr(start);
    }
    return "";
}

} // namespace sim
