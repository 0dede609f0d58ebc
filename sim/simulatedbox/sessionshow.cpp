// The engineer's box: `show`, the board's records as views (boxview.h).
#include "session.h"

#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "board.h"
#include "moduledevice.h"
#include "virtualboard.h"

using nlohmann::json;

namespace sim {

std::string Session::programOutput(const std::string &name)
{
    return board_.programOutput(name, passes_);
}

std::string Session::startUpCause(int pass) const
{
    if (pass <= 1)
        return "";
    bool cut = std::find(cutPasses_.begin(), cutPasses_.end(), pass - 1) != cutPasses_.end();
    return cut ? " (after the power cut)" : " (after the reboot)";
}

Outcome Session::show(const Command &c)
{
    const std::string &what = c.args[0];
    std::vector<std::string> lines;
    if (what == "led") {
        LedEdges edges = relativeEdges(parseLedLog(readFile(logPath("led.log"))), start_);
        bool all = c.args.size() > 1;
        bool lit = !edges.empty() && edges.back().second;
        std::string now = edges.empty() ? "unknown" : lit ? "lit" : "dark";
        if (!all && edges.size() > 40)
            edges.erase(edges.begin(), edges.end() - 40);
        lines = ledTimeline(edges, elapsed());
        lines.insert(lines.begin(), "LED (line 202) now " + now + (all ? "; the whole run's timeline" : "; recent timeline") +
                                        ", seconds since the start:");
    } else if (what == "lines") {
        std::string listing;
        if (auto *vbox = dynamic_cast<VirtualBoard *>(&board_)) {
            vbox->guest("cd /sys/class/gpio && for d in gpio[0-9]*; do [ -e \"$d\" ] && echo \"${d#gpio} "
                        "$(cat $d/direction) $(cat $d/value)\"; done",
                        &listing);
        } else {
            std::string dir = board_.path("/sys/class/gpio/");
            for (int n = 0; n < 300; ++n) {
                std::string d = dir + "gpio" + std::to_string(n);
                struct stat st;
                if (stat(d.c_str(), &st) != 0)
                    continue;
                std::string dirn = readFile(d + "/direction"), value = readFile(d + "/value");
                while (!dirn.empty() && dirn.back() == '\n')
                    dirn.pop_back();
                while (!value.empty() && value.back() == '\n')
                    value.pop_back();
                listing += std::to_string(n) + " " + dirn + " " + value + "\n";
            }
        }
        lines.push_back("exported GPIO lines (line direction value):");
        std::istringstream in(listing);
        std::string l;
        while (std::getline(in, l))
            lines.push_back("  " + l);
    } else if (what == "serial") {
        int ch = c.args.size() > 1 ? std::stoi(c.args[1]) : 0;
        lines = serialTail(readFile(logPath("modulebank.log")), ch, 20, start_);
        lines.insert(lines.begin(), "serial traffic (module bank)" +
                                        (ch ? ", channel " + std::to_string(ch) : std::string(", every channel")) +
                                        ", last records:");
    } else if (what == "clients") {
        lines = board_.consoleClients();
        lines.insert(lines.begin(), "console clients running: " + std::to_string(lines.size()));
    } else if (what == "output") {
        // The current start-up's last lines, one start-up's whole output, or
        // every start-up's.
        const std::string &program = c.args[1];
        int first = passes_, last = passes_;
        size_t count = 20;
        if (c.args.size() > 2) {
            count = (size_t)-1;
            if (c.args[2] == "all")
                first = 1;
            else
                first = last = std::stoi(c.args[2]);
        }
        if (first > passes_ || passes_ == 0) {
            out_("no start-up " + std::to_string(first) + " yet (start-ups so far: " + std::to_string(passes_) + ")");
            return Outcome::Error;
        }
        for (int pass = first; pass <= last; ++pass) {
            lines.push_back(program + ", start-up " + std::to_string(pass) + startUpCause(pass) +
                            (count == (size_t)-1 ? ":" : ", last lines:"));
            std::istringstream in(seenText(board_.programOutput(program, pass), count));
            std::string l;
            while (std::getline(in, l))
                lines.push_back("  " + l);
        }
    } else if (what == "events") {
        lines.push_back("events seen on the bus:");
        for (const BusEvent &e : events_) {
            char text[64];
            snprintf(text, sizeof(text), "  %6.1f  ", e.at);
            lines.push_back(text + e.topic + " " + json(e.payload).dump());
        }
    } else if (what == "flash") {
        lines = flashView(json::parse(board_.flashCounts(), nullptr, false));
    } else if (what == "modules") {
        for (const auto &m : modules_) {
            lines.push_back("module " + std::to_string(m.first) + ": web server " + m.second.web + ", serial port " +
                            (m.second.bank.empty() ? std::string("healthy") : m.second.bank.dump()));
            ModuleDevice d = loadModuleDevice(board_.root(), m.first);
            if (!d.note.empty())
                lines.push_back("  firmware " + (d.firmware.empty() ? std::string("as set up") : d.firmware) + ", " +
                                (deviceBooting(d, timeOfDay()) ? "booting, " : "") + d.note);
        }
    }
    for (const std::string &l : lines)
        out_(l);
    return Outcome::Done;
}

} // namespace sim
