/*
 * Keeps a module's state up to date from the commands it hears and builds the bytes it answers.
 * moduleTakes runs first: it sorts the command into a phase and stores any new MAC or address.
 * moduleAnswer then takes that phase and picks the scenario's reply or the module's own, spoils
 * bytes where asked and looks up the delay. This order lets an answer already show the value its
 * command has just set.
 */
#include "module.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "records.h"

using nlohmann::json;

namespace {

// The phase a command belongs to, from the module's point of view.
std::string phaseOf(Module &m, const std::string &cmd)
{
    std::string word = cmd.substr(0, cmd.find(' '));
    // Counts every query, so this may run only once per command; moduleAnswer is handed the phase
    // instead of working it out again.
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
    // Matched against the whole command: "VOUT1 sta" gets "VOUT1 25", while "VOUT1 30" finds no
    // entry and stays unanswered.
    static const std::map<std::string, std::string> status = {
        {"HDCPSet1 sta", "HDCPSet1 on"},   {"PrefTimg sta", "PrefTimg 3"},
        {"AudioOut1 sta", "AudioOut1 on"}, {"VOUTMute1 sta", "VOUTMute1 on"},
        {"VOUT1 sta", "VOUT1 25"},         {"BASS1 sta", "BASS1 4"},
        {"TREBLE1 sta", "TREBLE1 -2"},     {"Dspwake", "DSP Wake"}};
    if (word == "ROrvMac") {
        out = lines(m, {m.mac});
    } else if (word == "Version") {
        out = lines(m, {m.running.empty() ? m.version : m.running});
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
        // "hex" wins over "text", and no line end is added. {"text": "ab", "repeat": 3} gives
        // "ababab"; a repeat of 0 leaves out empty, which moduleAnswer treats as no answer.
        std::string unit = r.contains("hex") ? sim::fromHex(r.value("hex", "")) : r.value("text", "");
        int repeat = r.value("repeat", 1);
        for (int i = 0; i < repeat; ++i)
            out += unit;
    } else {
        return false;
    }
    return true;
}

} // namespace

std::string moduleTakes(Module &m, const std::string &cmd)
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
    return phase;
}

bool moduleAnswer(Module &m, const std::string &cmd, const std::string &phase, std::string &out, int &delayMs)
{
    // Silence stops only the answer: moduleTakes has already kept the command and its effects.
    if (m.silent.count(phase) || m.silent.count("all"))
        return false;
    std::string word = cmd.substr(0, cmd.find(' '));
    bool answer;
    // The full command goes before its first word. A null entry counts as found, so it silences
    // the command without falling back to the default reply.
    if (m.replies.contains(cmd))
        answer = scenarioReply(m, m.replies[cmd], out);
    else if (m.replies.contains(word))
        answer = scenarioReply(m, m.replies[word], out);
    else
        answer = defaultReply(m, cmd, out);
    // An empty answer must end here, since the noise step below takes out.size() - 1.
    if (!answer || out.empty())
        return false;
    // Replaces every byte, line ends included, but keeps the length. Noise comes afterwards, so
    // its bytes stay as set.
    if (m.garbled) {
        for (char &c : out)
            c = (char)(m.garbleBytes() & 0xff);
    }
    for (const json &n : m.noise) {
        if ((n.contains("cmd") && n["cmd"] != cmd && n["cmd"] != word) || (n.contains("phase") && n["phase"] != phase))
            continue;
        // A break or a garbled byte on a real line takes the place of the
        // byte under it (the last one when "at" lies beyond the answer).
        size_t at = std::min((size_t)n.value("at", 0), out.size() - 1);
        out[at] = n.value("byte", "break") == "garbled" ? '\xff' : '\0';
    }
    // The phase's own delay beats "all", even when it is 0: with "all" 500 and "version" 0, a
    // version answer leaves at once.
    delayMs = m.delayMs.count(phase) ? m.delayMs[phase] : (m.delayMs.count("all") ? m.delayMs["all"] : 0);
    return true;
}
