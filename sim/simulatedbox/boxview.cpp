/*
 * Turns what a run of the simulated box left behind (LED edges, the serial log, program output,
 * JSON values, flash counts) into short text for a person to read. The LED is told in two ways:
 * LedNarrator takes edges one at a time and holds the newest back until it can tell blinking from
 * a steady level, while ledTimeline works over a finished list. The narrator keeps state between
 * calls, so edges must come in time order, and settle must be called for the last level to be told
 * when no further edge follows. Program output is cleaned by plainLine before it is filtered.
 */
#include "boxview.h"

#include <ctype.h>
#include <stdio.h>

#include <algorithm>
#include <sstream>

namespace sim {

namespace {

// The comparison is strict: edges exactly 1.6 s apart no longer belong together. A blink of 1 s
// lit / 1 s dark has its edges 1 s apart and stays in one run even when some come late.
const double QUICK = 1.6; // edges closer than this belong to one blinking run

// Expects text that ends in a line feed, since that one is counted too: the cut falls after line
// feed number count + 1 from the end. With "a\nb\nc\n" and count 2, the third from the end is the
// one after "a", which leaves "b\nc\n". Text with fewer lines comes back whole.
std::string lastLines(const std::string &text, size_t count)
{
    size_t pos = text.size();
    for (size_t n = 0; n <= count && pos > 0;) {
        pos = text.rfind('\n', pos - 1);
        if (pos == std::string::npos) {
            pos = 0;
            break;
        }
        ++n;
        if (n > count) {
            ++pos;
            break;
        }
    }
    return text.substr(pos);
}

// A line of output without its colour codes (ESC [ ... letter) and
// carriage returns.
std::string plainLine(const std::string &line)
{
    std::string clean;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\x1b') {
            // Stops on the letter that ends the colour code, and the loop's own ++i then steps
            // over it. A code with no letter after it swallows the rest of the line.
            while (i < line.size() && !((line[i] >= 'a' && line[i] <= 'z') || (line[i] >= 'A' && line[i] <= 'Z')))
                ++i;
            continue;
        }
        if (line[i] != '\r')
            clean += line[i];
    }
    return clean;
}

// "Name: value", as an HTTP header line.
bool headerLine(const std::string &line)
{
    // The name may hold only letters, digits and dashes, so a line that starts with a bracketed
    // tag or has a space before its colon is not taken for a header.
    size_t colon = line.find(": ");
    if (colon == std::string::npos || colon == 0)
        return false;
    for (size_t i = 0; i < colon; ++i)
        if (!isalnum((unsigned char)line[i]) && line[i] != '-')
            return false;
    return true;
}

} // namespace

LedEdges relativeEdges(const std::vector<LedLevel> &levels, double start)
{
    LedEdges edges;
    for (const LedLevel &l : levels)
        edges.emplace_back(l.at - start, l.lit);
    return edges;
}

// Must run before edge stores the new edge, as it reports lastAt_ and lastLit_ as the run's end. N
// edges enclose N - 1 gaps, hence the division by runEdges_ - 1.
std::string LedNarrator::endRun()
{
    char text[160];
    snprintf(text, sizeof(text), "LED: blinking ended at %.1f s (%d edges, %.2f s apart); now %s", lastAt_,
             runEdges_, runEdges_ > 1 ? (lastAt_ - runStart_) / (runEdges_ - 1) : 0.0, lastLit_ ? "lit" : "dark");
    blinking_ = false;
    runEdges_ = 0;
    return text;
}

std::string LedNarrator::steady(double at, bool lit)
{
    char text[80];
    snprintf(text, sizeof(text), "LED: %s at %.1f s", lit ? "lit" : "dark", at);
    return text;
}

std::vector<std::string> LedNarrator::edge(double at, bool lit)
{
    std::vector<std::string> out;
    // A negative lastAt_ stands for no edge so far, so the first edge always counts as slow and
    // starts a new pending list.
    bool quick = lastAt_ >= 0 && at - lastAt_ < QUICK;
    if (!quick) {
        if (blinking_)
            out.push_back(endRun());
        // A slow edge proves the held-back edges were no blinking, so they are told now as steady
        // levels. After a run the list is empty, because starting the run cleared it.
        for (const auto &e : pending_)
            out.push_back(steady(e.first, e.second));
        pending_.clear();
        pending_.emplace_back(at, lit);
    } else if (blinking_) {
        ++runEdges_;
    } else {
        pending_.emplace_back(at, lit);
        // Three quick edges make a run, told from the first of them: edges at 10.0, 11.0 and 12.0
        // s give "blinking from 10.0 s (edges 1.00 s apart)". Until then nothing is said about
        // them.
        if (pending_.size() >= 3) {
            blinking_ = true;
            runStart_ = pending_.front().first;
            runEdges_ = (int)pending_.size();
            pending_.clear();
            char text[120];
            snprintf(text, sizeof(text), "LED: blinking from %.1f s (edges %.2f s apart)", runStart_,
                     (at - runStart_) / (runEdges_ - 1));
            out.push_back(text);
        }
    }
    lastAt_ = at;
    lastLit_ = lit;
    return out;
}

// Tells what edge still holds back once the LED has been quiet for QUICK seconds. It returns an
// empty string while a run may still go on, and again on later calls until a new edge comes, since
// the first call clears what it told.
std::string LedNarrator::settle(double now)
{
    if (lastAt_ < 0 || now - lastAt_ < QUICK)
        return "";
    std::string out;
    if (blinking_)
        out = endRun();
    for (const auto &e : pending_)
        out += (out.empty() ? "" : "\n") + steady(e.first, e.second);
    pending_.clear();
    return out;
}

std::vector<std::string> ledTimeline(const LedEdges &edges, double end)
{
    std::vector<std::string> out;
    char text[160];
    for (size_t i = 0; i < edges.size();) {
        // A run of short periods is a blink sequence; the level after its
        // last edge is shown on its own.
        size_t j = i;
        while (j + 1 < edges.size() && edges[j + 1].first - edges[j].first < QUICK)
            ++j;
        // Three periods take four edges, one more than LedNarrator asks for. Edges at 0, 1, 2 and
        // 3 s with end 10 give a blinking line for 0 to 3 s, then the level of the last edge from
        // 3 to 10 s. Shorter runs are listed level by level.
        if (j - i >= 3) {
            snprintf(text, sizeof(text), "  %6.1f - %6.1f  blinking: %zu lit/dark periods of %.1f s on average",
                     edges[i].first, edges[j].first, j - i, (edges[j].first - edges[i].first) / (double)(j - i));
            out.push_back(text);
            i = j;
        }
        double until = i + 1 < edges.size() ? edges[i + 1].first : end;
        snprintf(text, sizeof(text), "  %6.1f - %6.1f  %s", edges[i].first, until, edges[i].second ? "lit" : "dark");
        out.push_back(text);
        ++i;
    }
    return out;
}

std::vector<std::string> serialTail(const std::string &bankLog, int channel, size_t count, double start)
{
    std::vector<std::string> lines;
    std::istringstream in(bankLog);
    std::string line;
    while (std::getline(in, line)) {
        // With exceptions off, a line that is not valid JSON gives a discarded value, which is no
        // object and is skipped.
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object())
            continue;
        std::string ev = valueText(valueAt(j, "ev"));
        nlohmann::json ch = valueAt(j, "ch");
        // Channel 0 asks for every channel; records without a whole-number channel are dropped
        // either way.
        if (!ch.is_number_integer() || (channel != 0 && ch.get<int>() != channel))
            continue;
        std::string what;
        if (ev == "cmd")
            what = "module heard  " + valueText(valueAt(j, "cmd"));
        else if (ev == "rx" || ev == "tx" || ev == "lost" || ev == "chatter")
            what = std::string(ev == "rx"    ? "controller -> "
                               : ev == "tx"  ? "module ->     "
                               : ev == "lost" ? "lost answer   "
                                              : "chatter       ") +
                   nlohmann::json(valueText(valueAt(j, j.contains("text") ? "text" : "hex"))).dump();
        else if (ev == "select")
            what = "selected";
        else
            continue;
        double t = valueAt(j, "t").is_number() ? valueAt(j, "t").get<double>() - start : 0;
        char head[48];
        snprintf(head, sizeof(head), "  %7.1f  ch %d  ", t, ch.get<int>());
        lines.push_back(head + what);
    }
    // The limit counts only the records kept by the filters above, and the newest ones stay.
    if (lines.size() > count)
        lines.erase(lines.begin(), lines.end() - (long)count);
    return lines;
}

std::vector<std::string> notableLines(const std::string &newOutput)
{
    static const char *const markers[] = {
        "get correct file.", "get wrong file.", "password setting", "[CURL] [UPDATE]", "[CURL] [REBOOT]",
        "failed. fail count", "reboot kvd module", "curl update failed", "module image empty", "now reboot",
        "Now is IP Mode Change.", "Now DHCP->STATIC", "Now STATIC->DHCP", "Blink ", "Reset Default", "[reportLastUpdate]",
    };
    std::vector<std::string> out;
    std::istringstream in(newOutput);
    std::string line;
    while (std::getline(in, line)) {
        std::string clean = plainLine(line);
        while (!clean.empty() && (clean.back() == ' ' || clean.back() == ':'))
            clean.pop_back();
        for (const char *m : markers) {
            if (clean.find(m) == std::string::npos)
                continue;
            // A reply body printed without its line end runs into the next
            // line: the line starts at the program's own tag.
            size_t tag = std::min(clean.find("[CURL]"), clean.find("[firmwareUpdateChanged]"));
            out.push_back(tag != std::string::npos ? clean.substr(tag) : clean);
            break;
        }
    }
    return out;
}

// Drops the header blocks of HTTP replies and keeps their bodies. Lines of the form "Name: value"
// go only while inside such a block; the same text elsewhere in the output is kept.
std::string plainOutput(const std::string &text)
{
    std::string out;
    std::istringstream in(text);
    std::string line;
    bool inHeaders = false;
    while (std::getline(in, line)) {
        std::string clean = plainLine(line);
        if (clean.compare(0, 5, "HTTP/") == 0) {
            inHeaders = true; // curl -i: the reply's status line and headers
            continue;
        }
        if (inHeaders && (headerLine(clean) || clean.empty())) {
            inHeaders = !clean.empty(); // a blank line ends them
            continue;
        }
        // A line that is neither a header nor blank also ends the block, and is kept, so a reply
        // cut short before its blank line does not hide the output after it.
        inHeaders = false;
        out += clean + "\n";
    }
    return out;
}

std::string seenText(const std::string &text, size_t lines)
{
    std::string t = lastLines(plainOutput(text), lines);
    while (!t.empty() && t.back() == '\n')
        t.pop_back();
    return t.empty() ? "(nothing)" : t;
}

// Walks objects only, one name per dot, and returns a copy. A missing name or a step into
// something that is not an object gives null, so callers cannot tell an absent value from a stored
// null.
nlohmann::json valueAt(const nlohmann::json &root, const std::string &dotted)
{
    if (dotted.empty())
        return root;
    const nlohmann::json *node = &root;
    size_t start = 0;
    for (;;) {
        size_t dot = dotted.find('.', start);
        std::string name = dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // The check has to come before the lookup: on a const object, operator[] does not add a
        // missing key and requires it to exist.
        if (!node->is_object() || !node->contains(name))
            return nlohmann::json();
        node = &(*node)[name];
        if (dot == std::string::npos)
            return *node;
        start = dot + 1;
    }
}

// Strings come without their quotes, everything else as JSON text, so an absent value reads
// "null".
std::string valueText(const nlohmann::json &v)
{
    return v.is_string() ? v.get<std::string>() : v.dump();
}

std::vector<std::string> flashView(const nlohmann::json &c)
{
    if (!c.is_object() || !c.contains("files"))
        return {"flash: a plain folder that keeps every write at a power cut (no counts)"};
    // A count that is absent reads as 0, so a counter need not be present until it has something
    // to count.
    auto n = [](const nlohmann::json &o, const char *key) { return o.contains(key) ? o[key].dump() : std::string("0"); };
    std::vector<std::string> lines = {
        "flash since the mount: " + n(c, "fsync") + " fsync, " + n(c, "fdatasync") + " fdatasync, " +
        n(c, "fsyncdir") + " fsyncdir, " + n(c, "writes") + " writes; " + n(c, "cuts") + " power cuts put " +
        n(c, "putBack") + " files back (" + n(c, "lostWrites") + " writes lost)"};
    std::string unsynced;
    for (const auto &f : c["unsynced"].items())
        unsynced += (unsynced.empty() ? "" : ", ") + f.key() + " (" + f.value().dump() + " writes)";
    lines.push_back("  written since their last sync: " + (unsynced.empty() ? std::string("none") : unsynced));
    for (const auto &f : c["files"].items())
        lines.push_back("  " + f.key() + ": " + n(f.value(), "writes") + " writes, " + n(f.value(), "fsync") +
                        " fsync, " + n(f.value(), "fdatasync") + " fdatasync" +
                        (f.value().value("putBack", 0) > 0
                             ? ", put back " + n(f.value(), "putBack") + " times (" + n(f.value(), "lostWrites") +
                                   " writes lost)"
                             : ""));
    return lines;
}

} // namespace sim
