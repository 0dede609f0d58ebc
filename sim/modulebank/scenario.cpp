/*
 * Turns JSON scenario files into settings on a Bank and its four modules. loadScenario and
 * loadModuleArg read a file through loadFile and hand each module's object to loadModule, which
 * touches only the settings whose keys are present. defaultModules therefore has to run before
 * them: it fills in the numbers, MACs and addresses that the files may then override. A false
 * return leaves the reason in why, and settings taken before the failure stay in the bank.
 */
#include "scenario.h"

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "records.h"

using nlohmann::json;

namespace {

// A value of the wrong JSON type throws from get; why is filled only by the checks made here.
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
    // true becomes the entry "all", false adds nothing, and a list adds its strings one by one.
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
        // Without a "seed" the module's number serves, so the seed is the same from run to run and
        // differs between modules.
        m.garbleBytes.seed(g.is_object() ? g.value("seed", (unsigned)m.n) : (unsigned)m.n);
    }
    if (j.contains("noise")) {
        // A lone object is wrapped in a list so the loop sees one form. An entry without "byte"
        // counts as "break", one without "at" as 0.
        m.noise = j["noise"].is_array() ? j["noise"] : json::array({j["noise"]});
        for (const json &n : m.noise) {
            std::string byte = n.is_object() ? n.value("byte", "break") : "";
            if (!n.is_object() || (byte != "break" && byte != "garbled") || n.value("at", 0) < 0) {
                why = "noise needs objects with \"byte\": \"break\" or \"garbled\" and \"at\" of 0 or more";
                return false;
            }
        }
    }
    if (j.contains("flood")) {
        const json &f = j["flood"];
        m.flood = f.is_object() || (f.is_boolean() && f.get<bool>());
        // A flood uses the same interval and text fields as chatter, which is read after it and
        // wins: "flood": true with "chatter": {"everyMs": 50} sends the flood's text every 50 ms.
        if (m.flood) {
            m.chatterMs = f.is_object() ? f.value("everyMs", 1) : 1;
            m.chatterText = "flooding module\r\n";
            if (f.is_object() && f.contains("hex"))
                m.chatterText = sim::fromHex(f["hex"].get<std::string>());
            else if (f.is_object() && f.contains("text"))
                m.chatterText = f["text"].get<std::string>();
            if (m.chatterMs <= 0 || m.chatterText.empty()) {
                why = "flood needs everyMs above 0 and a byte to send";
                return false;
            }
        }
    }
    if (j.contains("chatter")) {
        const json &c = j["chatter"];
        if (!c.is_object() || !c.contains("everyMs") || c["everyMs"].get<int>() <= 0) {
            why = "chatter needs everyMs above 0";
            return false;
        }
        m.chatterMs = c["everyMs"].get<int>();
        if (c.contains("hex"))
            m.chatterText = sim::fromHex(c["hex"].get<std::string>());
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
    // With exceptions turned off, malformed text gives a discarded value, tested next.
    out = json::parse(in, nullptr, false);
    if (out.is_discarded()) {
        why = path + " is not JSON";
        return false;
    }
    return true;
}

} // namespace

void defaultModules(Bank &b)
{
    // These must agree with model::fixedMac and model::ownAddress, which the checks compare
    // against: module 1 ends in 11, module 4 in 14.
    for (int i = 0; i < 4; ++i) {
        b.modules[i].n = i + 1;
        char mac[32], ip[32];
        snprintf(mac, sizeof(mac), "02-4e-7a-00-00-0%d", i + 1);
        snprintf(ip, sizeof(ip), "168.95.0.%d", 11 + i);
        b.modules[i].mac = mac;
        b.modules[i].ip = ip;
    }
}

bool loadScenario(Bank &b, const std::string &path, std::string &why)
{
    json s;
    if (!loadFile(path, s, why))
        return false;
    b.selectSwitchMs = s.value("selectSwitchMs", b.selectSwitchMs);
    b.switchLateMs = s.value("switchLateMs", b.switchLateMs);
    b.selectDelayMs = s.value("selectDelayMs", b.selectDelayMs);
    b.selectDelayCount = s.value("selectDelayCount", b.selectDelayCount);
    b.hangUpAfter = s.value("hangUpAfterCommands", b.hangUpAfter);
    if (s.contains("modules")) {
        for (auto it = s["modules"].begin(); it != s["modules"].end(); ++it) {
            // A key without leading digits reads as 0 and is refused; "2" goes to modules[1].
            int n = atoi(it.key().c_str());
            if (n < 1 || n > 4 || !loadModule(b.modules[n - 1], it.value(), why)) {
                why = "bad module " + it.key() + " " + why;
                return false;
            }
        }
    }
    return true;
}

bool loadModuleArg(Bank &b, const std::string &arg, std::string &why)
{
    size_t eq = arg.find('=');
    int n = atoi(arg.substr(0, eq).c_str());
    json s;
    // The tests run left to right, so a missing '=' stops before eq + 1 is used. "3=slow.json"
    // loads slow.json into modules[2].
    if (eq == std::string::npos || n < 1 || n > 4 || !loadFile(arg.substr(eq + 1), s, why) ||
        !loadModule(b.modules[n - 1], s, why)) {
        why = "bad --module " + arg + " " + why;
        return false;
    }
    return true;
}
