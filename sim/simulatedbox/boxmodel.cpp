/*
 * Restates what the controller should have done and compares it with what the bank's log, the web
 * requests and the LED levels show. Serial records pass through serialRecords and then byPass,
 * which splits them by start-up and names each command's phase; the provisioning and configuration
 * checks depend on those phases. translation and macWrong hold the rules for reading a module's
 * replies. Each check gathers its complaints in wrong and passes only when that stays empty,
 * leaving out cases where the evidence cannot settle the matter.
 */
#include "boxmodel.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <set>

#include "text.h"

using nlohmann::json;

namespace model {

namespace {

std::string str(const json &j, const char *key)
{
    // A missing key and a value that is no string both give "", so an odd record yields an empty
    // field instead of an exception.
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

std::string num(int n)
{
    return std::to_string(n);
}

// Lines of a reply: cut at every carriage return and line feed, empty
// lines left out.
std::vector<std::string> replyLines(const std::string &text)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

// The module whose fixed MAC or own address a word is (0: none).
int moduleNamed(const std::string &word)
{
    // The MAC may sit inside a longer word, but the address must be the entire word. The mask and
    // gateway in an IPStatic command therefore name no module.
    for (int m = 1; m <= 4; ++m)
        if (word.find(fixedMac(m)) != std::string::npos || word == ownAddress(m))
            return m;
    return 0;
}

// When module n was first sent a command of `phase` in a pass (-1: never).
double phaseStart(const std::vector<SerialRecord> &pass, int n, const std::string &phase)
{
    for (const SerialRecord &r : pass)
        if (r.ch == n && r.ev == "cmd" && r.phase == phase)
            return r.t;
    return -1;
}

// What the controller could not have heard whole of module n's answers in
// a phase of a pass: a module chattered or flooded in the pass (behind a
// slow multiplexer a neighbour's bytes come in too), or some of its bytes
// were cut or lost from the phase's first command to the next phase's (the
// end of the pass for the status read).
bool unclear(const std::vector<SerialRecord> &pass, int n, const std::string &phase)
{
    // When the phase never began, from is -1 and the window reaches back to the start of the pass;
    // 1e18 lies beyond any time of day. For "mac" the window closes at the first version query to
    // whichever module comes first, so bytes lost after that do not spoil the MAC answer.
    double from = phaseStart(pass, n, phase), to = 1e18;
    if (phase == "mac")
        for (const SerialRecord &r : pass)
            if (r.ev == "cmd" && r.phase == "version") {
                to = r.t;
                break;
            }
    for (const SerialRecord &r : pass)
        if (r.ev == "chatter" || (r.ch == n && (r.ev == "cut" || r.ev == "lost") && r.t >= from && r.t < to))
            return true;
    return false;
}

// Every channel 1 to 4 was selected in the pass (a selector that is
// missing or hangs leaves the multiplexer where it was: each module's
// commands then reach another).
bool allSelected(const std::vector<SerialRecord> &pass)
{
    std::set<int> selected;
    for (const SerialRecord &r : pass)
        if (r.ev == "select" && r.ch >= 1 && r.ch <= 4)
            selected.insert(r.ch);
    return selected.size() == 4;
}

bool hungUp(const std::vector<SerialRecord> &pass)
{
    for (const SerialRecord &r : pass)
        if (r.ev == "hangup")
            return true;
    return false;
}

// The bytes module n sent in answer to the commands of one phase of a pass.
std::string answerIn(const std::vector<SerialRecord> &pass, int n, const std::string &phase, int *answers = nullptr,
                     double *spread = nullptr)
{
    // last holds the phase of the module's latest command, and each piece sent is credited to it:
    // what arrives after a "mac" command and before the module's next command is its MAC answer.
    // Other channels are skipped first, so commands to a neighbour in between change nothing. The
    // spread is the time from the first piece to the last, 0 for one piece or none.
    std::string out, last;
    double first = -1, end = 0;
    int count = 0;
    for (const SerialRecord &r : pass) {
        if (r.ch != n)
            continue;
        if (r.ev == "cmd")
            last = r.phase;
        else if (r.ev == "tx" && last == phase) {
            out += r.text;
            ++count;
            if (first < 0)
                first = r.t;
            end = r.t;
        }
    }
    if (answers)
        *answers = count;
    if (spread)
        *spread = first < 0 ? 0 : end - first;
    return out;
}

std::string valueText(const json &v)
{
    // Strings lose their quotes and everything else is dumped, so values are compared as plain
    // text: the string "3" and the number 3 count as equal.
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// The module a key of the configuration store belongs to (0: none), from
// its number or output letter.
int keyModule(const std::string &key)
{
    // The digit must end the key or be followed by a dot: "system.boardTest.module2.dspStatus"
    // gives 2, while "system.boardTest.module25" gives 0.
    static const char *const prefixes[] = {"video.vidIn.hdmiIn.hdmiIn", "system.boardTest.module"};
    for (const char *p : prefixes) {
        std::string pre = p;
        if (key.compare(0, pre.size(), pre) == 0 && key.size() > pre.size() && key[pre.size()] >= '1' &&
            key[pre.size()] <= '4' && (key.size() == pre.size() + 1 || key[pre.size() + 1] == '.'))
            return key[pre.size()] - '0';
    }
    // Outputs carry a letter in place of the number, A to D for modules 1 to 4, so C gives 'C' -
    // 'A' + 1 = 3.
    static const char *const lettered[] = {"video.vidOut.hdmiOut.hdmiOut", "audio.audOut.analogOut.analogOut",
                                           "audio.audOut.opticalOut.opticalOut"};
    for (const char *p : lettered) {
        std::string pre = p;
        if (key.compare(0, pre.size(), pre) == 0 && key.size() > pre.size() && key[pre.size()] >= 'A' &&
            key[pre.size()] <= 'D' && (key.size() == pre.size() + 1 || key[pre.size() + 1] == '.'))
            return key[pre.size()] - 'A' + 1;
    }
    return 0;
}

// Every leaf of a tree under `prefix` as dotted key -> value.
void leaves(const json &tree, const std::string &prefix, std::map<std::string, json> *out)
{
    // Arrays and empty objects count as leaves. An empty "video" tree thus becomes one entry,
    // video with the value {}, instead of vanishing.
    if (tree.is_object() && !tree.empty()) {
        for (auto it = tree.begin(); it != tree.end(); ++it)
            leaves(it.value(), prefix.empty() ? it.key() : prefix + "." + it.key(), out);
    } else {
        (*out)[prefix] = tree;
    }
}

} // namespace

std::vector<SerialRecord> serialRecords(const std::string &bankLog)
{
    std::vector<SerialRecord> out;
    for (const json &j : sim::bankRecords(bankLog)) {
        SerialRecord r;
        r.t = j.contains("t") && j["t"].is_number() ? j["t"].get<double>() : 0;
        r.ev = str(j, "ev");
        r.ch = j.contains("ch") && j["ch"].is_number_integer() ? j["ch"].get<int>() : 0;
        r.phase = str(j, "phase");
        // A command keeps its words under "cmd", other events theirs under "text". The phase
        // copied above matters little for commands, because byPass sets it anew.
        r.text = r.ev == "cmd" ? str(j, "cmd") : str(j, "text");
        out.push_back(r);
    }
    return out;
}

std::vector<std::vector<SerialRecord>> byPass(const std::vector<SerialRecord> &records,
                                              const std::vector<double> &passStarts)
{
    std::vector<std::vector<SerialRecord>> out(passStarts.size());
    for (const SerialRecord &r : records) {
        // upper_bound counts the starts at or before the record, which is its pass number from 1.
        // With starts at 10 and 50, a record at 10 or 49.9 belongs to pass 1 and one at 50 to pass
        // 2; one at 5 gives 0 and is dropped. passStarts must be in ascending order.
        size_t pass = (size_t)(std::upper_bound(passStarts.begin(), passStarts.end(), r.t) - passStarts.begin());
        if (pass > 0)
            out[pass - 1].push_back(r);
    }
    // The phase of each command, from the command and its place in the
    // pass: a module's first "ROrvMac" is its MAC check, a later one is part
    // of its status read.
    for (std::vector<SerialRecord> &pass : out) {
        std::map<int, int> macQueries;
        for (SerialRecord &r : pass) {
            if (r.ev != "cmd")
                continue;
            // A command without a space is taken whole, since substr accepts npos as its length.
            // The reboot is matched on the full text instead, so another command beginning with
            // "fac" falls through to "status".
            std::string word = r.text.substr(0, r.text.find(' '));
            if (word == "ROrvMac")
                r.phase = ++macQueries[r.ch] == 1 ? "mac" : "status";
            else if (word == "Version")
                r.phase = "version";
            else if (word == "SOrvMac" || word == "IPDHCP" || word == "IPStatic" || word == "IPTimeout")
                r.phase = "provision";
            else if (r.text == "fac boot")
                r.phase = "reboot";
            else
                r.phase = "status";
        }
    }
    return out;
}

std::string fixedMac(int n)
{
    return "02-4e-7a-00-00-0" + num(n);
}

std::string ownAddress(int n)
{
    return "168.95.0." + num(10 + n);
}

// The order matters to checkProvisioning: entry 0 is the MAC command, wanted only after a wrong
// MAC answer, and the entries from 1 on are wanted in any case.
std::vector<std::string> provisioningCommands(int n)
{
    return {"SOrvMac " + fixedMac(n), "IPDHCP off", "IPStatic " + ownAddress(n) + " 255.255.0.0 168.95.0.10",
            "IPTimeout 240"};
}

// Only the first line that is not empty counts, and a reply without CR LF, or made of line ends
// alone, is not called wrong. For module 2, a line holding the MAC that ends in 02 gives false;
// the same line for module 1 gives true.
bool macWrong(const std::string &reply, int n)
{
    if (reply.find("\r\n") == std::string::npos)
        return false;
    size_t from = reply.find_first_not_of("\r\n");
    if (from == std::string::npos)
        return false;
    std::string first = reply.substr(from, reply.find_first_of("\r\n", from) - from);
    return first.find(fixedMac(n)) == std::string::npos;
}

// Judges each start-up by itself. A command meant for another module is a fault whenever it
// appears, but a missing command is one only if the controller got past the version queries and no
// hang-up was recorded. The MAC command is judged both ways, sent without need and needed but not
// sent, and only where the module's answer can have been heard whole.
sim::Check checkProvisioning(const std::vector<std::vector<SerialRecord>> &passes, bool flooded)
{
    std::vector<std::string> wrong, seen;
    for (size_t p = 0; p < passes.size(); ++p) {
        const std::vector<SerialRecord> &pass = passes[p];
        std::string where = "start-up " + num((int)p + 1) + ": ";
        if (!allSelected(pass)) {
            seen.push_back(where + "not judged, the multiplexer did not reach every channel");
            continue;
        }
        bool pastVersions = false, provisioned = false;
        for (const SerialRecord &r : pass) {
            // A second "ROrvMac" is labelled "status" by byPass, so it is excluded here: a
            // repeated MAC query does not prove that the controller got beyond the versions. A
            // version query to module 4, the last one, does.
            pastVersions |= r.ev == "cmd" && (r.phase == "provision" || (r.phase == "status" && r.text != "ROrvMac") ||
                                              (r.phase == "version" && r.ch == 4));
            provisioned |= r.ev == "cmd" && r.phase == "provision";
        }
        int macsSent = 0;
        for (int n = 1; n <= 4; ++n) {
            std::vector<std::string> own = provisioningCommands(n);
            std::vector<std::string> heard;
            for (const SerialRecord &r : pass) {
                if (r.ev != "cmd" || r.ch != n)
                    continue;
                // The words of all commands are looked at, before the phase is tested, so a
                // neighbour's MAC in a status query is caught too. A neighbour's IPStatic draws
                // two complaints, here and in the test against own below.
                for (const std::string &w : sim::splitSpaces(r.text)) {
                    int m = moduleNamed(w);
                    if (m != 0 && m != n)
                        wrong.push_back(where + "module " + num(n) + " was sent module " + num(m) + "'s \"" + r.text +
                                        "\"");
                }
                if (r.phase != "provision")
                    continue;
                heard.push_back(r.text);
                if (std::find(own.begin(), own.end(), r.text) == own.end())
                    wrong.push_back(where + "module " + num(n) + " was sent \"" + r.text + "\", not one of its own");
            }
            auto got = [&](const std::string &c) { return std::find(heard.begin(), heard.end(), c) != heard.end(); };
            if (pastVersions && !hungUp(pass))
                for (size_t i = 1; i < own.size(); ++i)
                    if (!got(own[i]))
                        wrong.push_back(where + "module " + num(n) + " was never sent \"" + own[i] + "\"");
            if (!flooded && !unclear(pass, n, "mac") && !hungUp(pass)) {
                std::string reply = answerIn(pass, n, "mac");
                // An empty or unfinished answer makes must false, so a silent module that is sent
                // its MAC command counts as a fault, as does one that answered correctly.
                bool must = macWrong(reply, n);
                if (must && pastVersions && !got(own[0]))
                    wrong.push_back(where + "module " + num(n) + " answered its MAC wrong and was not sent \"" +
                                    own[0] + "\"");
                if (!must && got(own[0]))
                    wrong.push_back(where + "module " + num(n) + " was sent \"" + own[0] + "\" though its MAC was right");
            }
            macsSent += got(own[0]);
        }
        if (provisioned)
            seen.push_back(where + "provisioned, " + num(macsSent) + " MAC command(s)");
    }
    if (!wrong.empty())
        return sim::Check{false, sim::joined(wrong, "")};
    return sim::Check{true, sim::joined(seen, "no start-up reached the provisioning")};
}

// Maps the status lines of module n to the configuration keys they set, with the number for inputs
// and the letter for outputs: module 3 gives hdmiIn3 and hdmiOutC. Lines with a fixed set of words
// must match exactly, while numeric ones are found by their key. A later line for the same key
// replaces the earlier value, and lines of no known kind are ignored.
std::map<std::string, json> translation(const std::string &reply, int n)
{
    std::map<std::string, json> out;
    const std::string d = num(n), letter(1, (char)('A' + n - 1));
    const std::string analog = "audio.audOut.analogOut.analogOut" + letter + ".audioSinkControl.",
                      optical = "audio.audOut.opticalOut.opticalOut" + letter + ".audioSinkControl.";
    auto number = [](const std::string &line, const std::string &key) {
        // The number is read at the key's length from the start of the line: "BASS1 -4" gives -4.
        // A bare key, or text that is no number, gives 0.
        return line.size() > key.size() ? atoi(line.substr(key.size(), 31).c_str()) : 0;
    };
    for (const std::string &line : replyLines(reply)) {
        if (line == "HDCPSet1 on" || line == "HDCPSet1 off")
            out["video.vidIn.hdmiIn.hdmiIn" + d + ".hdcpSet"] = line == "HDCPSet1 on" ? "on" : "off";
        // The module reports sound being on, the store holds mute, so the sense is turned round:
        // "AudioOut1 off" stores true. VOUTMute1 below is turned round in the same way.
        if (line == "AudioOut1 on" || line == "AudioOut1 off")
            out["video.vidOut.hdmiOut.hdmiOut" + letter + ".audioMute"] = line == "AudioOut1 off";
        if (line == "VOUTMute1 on" || line == "VOUTMute1 off") {
            out[analog + "mute"] = line == "VOUTMute1 off";
            out[optical + "mute"] = line == "VOUTMute1 off";
        }
        if (line.find("PrefTimg ") != std::string::npos)
            out["video.vidIn.hdmiIn.hdmiIn" + d + ".prefTimg"] = number(line, "PrefTimg ");
        if (line.find("VOUT1 ") != std::string::npos) {
            out[analog + "volume"] = number(line, "VOUT1 ");
            // The optical volume is 3 whatever the line says; only the analog one follows the
            // module. Bass and treble go to both outputs.
            out[optical + "volume"] = 3;
        }
        if (line.find("BASS1 ") != std::string::npos) {
            out[analog + "bass"] = number(line, "BASS1 ");
            out[optical + "bass"] = number(line, "BASS1 ");
        }
        if (line.find("TREBLE1 ") != std::string::npos) {
            out[analog + "treble"] = number(line, "TREBLE1 ");
            out[optical + "treble"] = number(line, "TREBLE1 ");
        }
        if (line == "DSP Wake" || line == "DSP Dead...reset")
            out["system.boardTest.module" + d + ".dspStatus"] = line == "DSP Wake";
    }
    return out;
}

// Compares in both directions. Each stored setting outside system.update must be one its module
// reported in some start-up, and each setting of a module's last whole reply must be in the store,
// unless a later start-up accounts for a different value.
sim::Check checkConfigStore(const std::vector<std::vector<SerialRecord>> &passes, const json &config, bool flooded)
{
    // Per module: every value its replies gave each key, and the settings
    // of its last whole reply with the passes after it.
    std::map<std::string, std::set<std::string>> said;
    std::map<int, std::map<std::string, json>> whole;
    std::map<int, size_t> wholePass;
    for (size_t p = 0; p < passes.size(); ++p)
        for (int n = 1; n <= 4; ++n) {
            int answers = 0;
            double spread = 0;
            std::string reply = answerIn(passes[p], n, "status", &answers, &spread);
            if (reply.empty())
                continue;
            std::map<std::string, json> t = translation(reply, n);
            for (const auto &kv : t)
                said[kv.first].insert(valueText(kv.second));
            // Such a reply widens what the store may hold but never becomes a whole one: it can
            // excuse a value, not demand it.
            if (!allSelected(passes[p])) {
                // The controller may have taken it for another module's.
                for (int m = 1; m <= 4; ++m)
                    for (const auto &kv : translation(reply, m))
                        said[kv.first].insert(valueText(kv.second));
                continue;
            }
            // Ten queries, ten answers, in one burst well inside a tick.
            if (!flooded && answers >= 10 && spread < 0.1 && !unclear(passes[p], n, "status") && t.size() == 12) {
                // Twelve keys are all that translation can give: eight kinds of line, four of
                // which set two keys. A later whole reply replaces an earlier one, and wholePass
                // remembers which start-up it came from.
                whole[n] = t;
                wholePass[n] = p;
            }
        }
    std::map<std::string, json> stored;
    // A configuration that is no object leaves stored empty. The first loop below then finds
    // nothing to judge, but a module with a whole reply still fails, its settings being missing.
    for (const char *root : {"video", "audio", "system"}) {
        if (config.is_object() && config.contains(root))
            leaves(config[root], root, &stored);
    }
    std::vector<std::string> wrong;
    int judged = 0;
    for (const auto &kv : stored) {
        const std::string &key = kv.first;
        // The 14 is the length of "system.update.". These keys are no module's report, so they are
        // passed over before the count.
        if (key.compare(0, 14, "system.update.") == 0)
            continue;
        ++judged;
        if (keyModule(key) == 0) {
            wrong.push_back(key + " = " + valueText(kv.second) + " belongs to no module");
            continue;
        }
        // The count is tested first because said[key] adds an empty set for an unknown key. In the
        // message that is harmless: the empty set selects the "reported no such setting" wording.
        if (!said.count(key) || !said[key].count(valueText(kv.second)))
            wrong.push_back(key + " = " + valueText(kv.second) + ": module " + num(keyModule(key)) +
                            " never said so (" + sim::joined(std::vector<std::string>(said[key].begin(), said[key].end()),
                                                             "it reported no such setting") +
                            ")");
    }
    for (const auto &w : whole) {
        int n = w.first;
        for (const auto &kv : w.second) {
            auto it = stored.find(kv.first);
            std::string want = valueText(kv.second);
            if (it == stored.end()) {
                wrong.push_back(kv.first + " missing: module " + num(n) + " reported " + want + " in start-up " +
                                num((int)wholePass[n] + 1));
                continue;
            }
            std::string have = valueText(it->second);
            if (have == want)
                continue;
            // A later pass's partial reply may have changed it.
            bool later = false;
            // Any later start-up that reported the stored value will do, not just the latest. If
            // start-up 1 was whole with volume 20 and start-up 2 gave a partial reply with 25, a
            // stored 25 passes and a stored 30 does not.
            for (size_t p = wholePass[n] + 1; p < passes.size() && !later; ++p) {
                std::map<std::string, json> t = translation(answerIn(passes[p], n, "status"), n);
                later = t.count(kv.first) && valueText(t[kv.first]) == have;
            }
            if (!later)
                wrong.push_back(kv.first + " = " + have + ", but module " + num(n) + " reported " + want +
                                " in start-up " + num((int)wholePass[n] + 1));
        }
    }
    if (!wrong.empty())
        return sim::Check{false, sim::joined(wrong, "")};
    std::vector<std::string> modules;
    for (const auto &w : whole)
        modules.push_back(num(w.first));
    return sim::Check{true, num(judged) + " settings, each one its module reported; whole replies judged: " +
                                sim::joined(modules, "none")};
}

// Judges each update from the requests the module web servers recorded: their order, the waits
// between them and the controller's own reboot at the end. tolerance is how much too early a step
// may come, slack how much too late. An update that was cut, or that ended before the daemon asked
// for the reboot, is still judged on order and on the earlier waits, but not on the final one.
sim::Check checkUpdateWaits(const std::vector<UpdateSeen> &updates, double tolerance, double slack)
{
    std::vector<std::string> wrong, seen;
    char text[256];
    for (size_t u = 0; u < updates.size(); ++u) {
        const UpdateSeen &up = updates[u];
        std::string where = "update " + num((int)u + 1) + ": ";
        std::vector<double> uploadAt, rebootReqAt;
        std::vector<int> uploadOrder, rebootOrder;
        // Holds both kinds of answer in one set: m for an upload answered with status 200, 10 + m
        // for a reboot request. Module 3 gives 3 and 13, and a size of 8 means that all four
        // modules answered both.
        std::set<int> answered;
        for (const sim::WebRecord &r : up.requests) {
            // An absent field reads as "", which atoi and atof turn into 0.
            auto f = [&](const char *k) { return r.count(k) ? r.at(k) : std::string(); };
            int m = atoi(f("module").c_str());
            double t = atof(f("t").c_str());
            if (f("request") == "upload") {
                uploadAt.push_back(t);
                uploadOrder.push_back(m);
                if (f("status") == "200")
                    answered.insert(m);
            } else if (f("request") == "reboot") {
                rebootReqAt.push_back(t);
                rebootOrder.push_back(m);
                if (f("status") == "200")
                    answered.insert(10 + m);
            }
        }
        if (!up.accepted) {
            if (!up.requests.empty() || up.rebootAsked)
                wrong.push_back(where + "a rejected package, yet " + num((int)up.requests.size()) +
                                " module request(s)" + (up.rebootAsked ? " and a controller reboot" : ""));
            else
                seen.push_back(where + "rejected, nothing sent");
            continue;
        }
        // In turn, 1 to 4, no module twice; the uploads before the reboots.
        if (!std::is_sorted(uploadOrder.begin(), uploadOrder.end()) ||
            std::adjacent_find(uploadOrder.begin(), uploadOrder.end()) != uploadOrder.end())
            wrong.push_back(where + "uploads out of turn");
        if (!std::is_sorted(rebootOrder.begin(), rebootOrder.end()) ||
            std::adjacent_find(rebootOrder.begin(), rebootOrder.end()) != rebootOrder.end())
            wrong.push_back(where + "reboot requests out of turn");
        if (!uploadAt.empty() && !rebootReqAt.empty() && rebootReqAt.front() < uploadAt.back())
            wrong.push_back(where + "a reboot request before the last upload");
        if (!uploadAt.empty()) {
            // With a tolerance of 0.5 and a slack of 2, a first upload 4.5 to 7 s after
            // publication passes.
            double first = uploadAt.front() - up.publishedAt;
            if (first < 5 - tolerance || first > 5 + slack) {
                snprintf(text, sizeof(text), "the first upload %.2f s after the package came (5 s)", first);
                wrong.push_back(where + text);
            }
        }
        if (!uploadAt.empty() && !rebootReqAt.empty()) {
            double gap = rebootReqAt.front() - uploadAt.back();
            // Only too short a wait is a fault here; slack is not applied.
            if (gap < 2 - tolerance) {
                snprintf(text, sizeof(text), "the reboot requests %.2f s after the last upload (2 s)", gap);
                wrong.push_back(where + text);
            }
        }
        bool allAnswered = answered.size() == 8;
        bool failed = false;
        // A module that was never sent an upload counts as failed just like one that answered with
        // another status, and either raises the wait wanted below from 2 to 70 s.
        for (int m = 1; m <= 4; ++m)
            failed |= !answered.count(m);
        if (up.cut) {
            seen.push_back(where + "cut by a power cut");
            continue;
        }
        if (!up.rebootAsked) {
            // Ended by the engineer's reboot (updates-rebooted judges that
            // an accepted package ends with the daemon's).
            seen.push_back(where + "ended before the daemon asked for the reboot");
            continue;
        }
        if (up.rebootAt <= 0) {
            wrong.push_back(where + "accepted, but the controller did not reboot");
            continue;
        }
        // Each module the web servers saw in the update had both requests.
        for (int m = 1; m <= 4; ++m) {
            // A module with neither request is not a fault here, only one with exactly one of the
            // two, and a web server that changed mode during the update excuses that.
            bool upload = std::find(uploadOrder.begin(), uploadOrder.end(), m) != uploadOrder.end();
            bool reboot = std::find(rebootOrder.begin(), rebootOrder.end(), m) != rebootOrder.end();
            if (upload != reboot && up.webChanged.count(m))
                seen.push_back(where + "module " + num(m) + "'s web server changed mode in the update: its requests "
                                                             "not judged");
            else if (upload != reboot)
                wrong.push_back(where + "module " + num(m) + (upload ? " took the upload but was not asked to reboot"
                                                                    : " was asked to reboot without an upload"));
        }
        // The wait runs from the last reboot request, or without one from the last upload, or
        // without either from the publication.
        double last = rebootReqAt.empty() ? (uploadAt.empty() ? up.publishedAt : uploadAt.back()) : rebootReqAt.back();
        double gap = up.rebootAt - last, want = failed ? 70 : 2;
        snprintf(text, sizeof(text), "the controller reboot %.2f s after the last module request (%.0f s%s)", gap,
                 want, failed ? ": an upload failed" : "");
        // The upper limit holds only when all eight requests were answered, so the wait must then
        // lie between 2 - tolerance and 2 + slack. Otherwise only an early reboot is a fault:
        // after a failed upload, one sooner than 70 - tolerance.
        if (gap < want - tolerance || (allAnswered && gap > want + slack))
            wrong.push_back(where + text);
        else
            seen.push_back(where + text);
    }
    if (!wrong.empty())
        return sim::Check{false, sim::joined(wrong, "")};
    return sim::Check{true, sim::joined(seen, "no update")};
}

// Splits the time into stretches with the flag on, where the LED must blink, and the rest, where
// it must not stay dark for long. Spans in others are left out of both parts. The levels, flag
// changes and start-ups must each be in time order, because the code walks or searches them as
// sorted lists.
sim::Check checkLedOverCycle(const std::vector<sim::LedLevel> &levels,
                             const std::vector<std::pair<double, int>> &flagChanges,
                             const std::vector<double> &passStarts, const std::vector<double> &upAt,
                             const std::vector<Span> &others, double end, double tolerance)
{
    // The first start-up strictly after t, or end when there is none. With starts at 10 and 60 and
    // an end of 100, 10 gives 60 and 60 gives 100.
    auto nextStart = [&](double t) {
        auto it = std::upper_bound(passStarts.begin(), passStarts.end(), t);
        return it == passStarts.end() ? end : *it;
    };
    const double origin = passStarts.empty() ? 0 : passStarts[0];
    // The stretches the flag was on. One that a start-up ended was ended
    // by a reboot or a power cut up to 3.5 s before (the LED keeps its
    // level until the start-up resets the lines).
    std::vector<Span> on;
    std::vector<double> cutShort;
    double onSince = -1;
    // Ends the open stretch at the given time or at the next start-up, whichever is earlier. A
    // flag on at 20 with a start-up at 50 and an off record at 55 gives 20 to 50, marked with 3.5;
    // an off record at 30 gives 20 to 30, marked with 0. on and cutShort grow together, so one
    // index serves both.
    auto close = [&](double at) {
        double next = nextStart(onSince);
        on.push_back(Span{onSince, std::min(at, next)});
        cutShort.push_back(at >= next && next < end ? 3.5 : 0);
        onSince = -1;
    };
    for (const auto &c : flagChanges) {
        // A change after the next start-up closes the stretch even if it says "on" again, and the
        // test below then opens a new one from it. A repeated "on" within one start-up changes
        // nothing.
        if (onSince >= 0 && (c.second == 0 || nextStart(onSince) <= c.first))
            close(c.first);
        if (c.second == 1 && onSince < 0)
            onSince = c.first;
    }
    if (onSince >= 0)
        close(end);
    std::vector<std::string> wrong;
    char text[160];
    int judged = 0;
    for (size_t i = 0; i < on.size(); ++i) {
        const Span &w = on[i];
        // The edges are trimmed because the LED does not follow the flag at once. A stretch from
        // 10 to 20 is judged from 10.5 to 19.8, and its 9.3 s times 0.4 gives checkUpdateBlinks a
        // count of 3. One ended by a start-up stops at 16.3 and gives 2. With less than 4 s left,
        // a stretch is neither passed nor failed.
        double from = w.from + 0.5, to = w.to - 0.2 - cutShort[i];
        bool byOthers = false;
        for (const Span &o : others)
            byOthers |= o.from < to && o.to > from;
        if (to - from < 4 || byOthers)
            continue;
        ++judged;
        sim::Check c = sim::checkUpdateBlinks(levels, from, to, std::max(1, (int)((to - from) * 0.4)), tolerance);
        snprintf(text, sizeof(text), "the flag on at %.1f s for %.1f s: ", w.from - origin, w.to - w.from);
        if (!c.ok)
            wrong.push_back(text + c.seen);
    }
    // Lit otherwise: the parts of dark stretches where it must be lit.
    auto mustBeLit = [&](double t) {
        // Nothing is demanded before the first start-up, nor in the last 5 s before the next one
        // or the end: with starts at 10 and 60, a dark LED at 56 is not counted.
        size_t pass = (size_t)(std::upper_bound(passStarts.begin(), passStarts.end(), t) - passStarts.begin());
        if (pass == 0 || t > nextStart(t) - 5)
            return false;
        // Lit once the start-up's status is in place (its event), within 2 s.
        double up = -1;
        // Takes the first event within this start-up. One that has none demands no light for its
        // whole length.
        for (double u : upAt)
            if (u >= passStarts[pass - 1] && u < nextStart(passStarts[pass - 1]) && up < 0)
                up = u;
        if (up < 0 || t < up + 2)
            return false;
        // The margins keep the change itself out of the judgement: the LED has 3 s after the flag
        // goes off to come back to steady light.
        for (const Span &w : on)
            if (t >= w.from - 0.5 && t <= w.to + 3)
                return false;
        for (const Span &o : others)
            if (t >= o.from && t <= o.to)
                return false;
        return true;
    };
    // Steps through a dark stretch every 0.05 s and measures the longest unbroken run in which
    // light was demanded. An exempt moment sets the run back to 0, so two runs of 1 s with such a
    // moment between them pass, while a single run of 2 s is reported.
    auto judgeDark = [&](double from, double to) {
        double run = 0, longest = 0, at = 0;
        for (double t = from; t < to; t += 0.05) {
            run = mustBeLit(t) ? run + 0.05 : 0;
            if (run > longest) {
                longest = run;
                at = t - run;
            }
        }
        if (longest > 1.5) {
            snprintf(text, sizeof(text), "dark for %.1f s from %.1f s with the flag off", longest, at - origin);
            wrong.push_back(text);
        }
    };
    double darkSince = -1;
    // -1 means that no level is known yet, so a first record that is dark opens a stretch and one
    // that is lit closes nothing. Repeated dark records keep the first time, and a stretch still
    // open after the loop is judged up to end.
    int level = -1;
    for (const sim::LedLevel &l : levels) {
        if (l.lit && level == 0)
            judgeDark(darkSince, l.at);
        if (!l.lit && level != 0)
            darkSince = l.at;
        level = l.lit;
    }
    if (level == 0)
        judgeDark(darkSince, end);
    if (levels.empty())
        judgeDark(origin, end); // never lit
    if (!wrong.empty())
        return sim::Check{false, sim::joined(wrong, "")};
    // The check also passes when no stretch was long enough to judge; the count of 0 in the text
    // is then the only sign of it.
    snprintf(text, sizeof(text), "%d stretch(es) of the flag on judged, blinking; lit otherwise", judged);
    return sim::Check{true, text};
}

} // namespace model
