// What the engineer's box shows of the board's records, as pure routines:
// the LED's edges told as they happen (a run of quick edges is one blinking
// line), the LED's timeline, the serial traffic per channel, the notable
// lines of the programs' output, values in the stores' trees.
#ifndef SIM_BOXVIEW_H
#define SIM_BOXVIEW_H

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "checks.h"

namespace sim {

// (seconds, lit) edges.
typedef std::vector<std::pair<double, bool>> LedEdges;

// The recorder's levels (checks.h: parseLedLog), times made relative to
// `start`.
LedEdges relativeEdges(const std::vector<LedLevel> &levels, double start);

// Tells the LED's edges as they come: a steady change as one line; edges
// closer than 1.6 s to the one before make a blinking run, told once when
// it starts (at its third quick edge) and once when it ends (the first
// edge after a pause, or finish()).
class LedNarrator {
public:
    // The lines to show for one new edge.
    std::vector<std::string> edge(double at, bool lit);
    // The line for a blinking run still open at `now` when its last edge is
    // more than 1.6 s old ("" if none).
    std::string settle(double now);

private:
    std::string endRun();
    static std::string steady(double at, bool lit);
    LedEdges pending_;   // quick edges not told yet
    bool blinking_ = false;
    int runEdges_ = 0;
    double runStart_ = 0, lastAt_ = -1;
    bool lastLit_ = false;
};

// The LED's timeline as the summary prints it, one line per period
// ("  12.3 -   20.1  blinking: 8 lit/dark periods of 1.0 s on average").
std::vector<std::string> ledTimeline(const LedEdges &edges, double end);

// The last `count` records of module bank traffic on channel `channel`
// (0: every channel), one line each, from modulebank.log text.
std::vector<std::string> serialTail(const std::string &bankLog, int channel, size_t count, double start);

// The lines of a program's output worth showing as they happen (the
// package judged, each upload and reboot request, a failed upload, the
// controller reboot, the button's mode change and blinks), without colour
// codes or carriage returns.
std::vector<std::string> notableLines(const std::string &newOutput);

// A program's output as a person reads it: without colour codes, carriage
// returns and the HTTP replies' status lines and headers (curl -i).
std::string plainOutput(const std::string &text);
// What a failed wait or expectation shows of a text: its last `lines`
// lines as plainOutput gives them, "(nothing)" when there are none.
std::string seenText(const std::string &text, size_t lines = 6);

// The flash's counts (sim/flash/README.md) as `show flash` prints them: the
// totals since the mount, the files written since their last sync, then one
// line per file; one line saying so when there are none (the flash keeps
// every write).
std::vector<std::string> flashView(const nlohmann::json &counts);

// The value at a dotted path, or null; never throws.
nlohmann::json valueAt(const nlohmann::json &root, const std::string &dotted);
// A value as text: a string as itself, anything else as JSON.
std::string valueText(const nlohmann::json &v);

} // namespace sim

#endif
