/*
 * Gathers the bank's counters and its modules' state into one JSON object and swaps it in for the
 * previous summary. The firmware part is read afresh from each module's state file, so it includes
 * reboots recorded there by the web servers.
 */
#include "summary.h"

#include <stdio.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "moduledevice.h"
#include "records.h"

using nlohmann::json;

void writeSummary(Bank &b)
{
    json s;
    s["asked"] = b.summariesAsked;
    s["selected"] = b.selected;
    s["selects"] = b.selects;
    s["nowhere"] = b.nowhere;
    s["nowhereHex"] = sim::toHex(b.nowhere);
    for (const Module &m : b.modules) {
        json j;
        j["mac"] = m.mac;
        j["ip"] = m.ip;
        j["commands"] = m.commands;
        j["provisioning"] = m.provisioning;
        j["rebooted"] = m.rebooted;
        sim::ModuleDevice device = sim::loadModuleDevice(b.root, m.n);
        j["firmware"] = {{"version", sim::deviceVersion(device, m.version)},
                         {"boots", device.boots},
                         {"note", device.note}};
        if (m.flood)
            j["flooded"] = m.flooded;
        s["modules"][std::to_string(m.n)] = j;
    }
    std::string tmp = b.summaryPath + ".tmp";
    {
        std::ofstream out(tmp);
        out << s.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    }
    // The rename has to follow the inner block, whose end flushes and closes the stream.
    rename(tmp.c_str(), b.summaryPath.c_str());
}
