/*
 * Turns simbox's command line into a checked Arguments value, and renders the option and part
 * tables, the scenario folder and the session's checks and steps as text. parseArguments looks
 * each word up in the option table, judges its value at once, and weighs the options against each
 * other after the last word. usageText and referenceMarkdown walk the same tables for the terminal
 * and for Markdown, reading the scenario folder afresh on each call. referenceInManual cuts the
 * text between the two markers back out of a manual, trimmed to the shape referenceMarkdown
 * produces. The tables are constant, and no other state is kept between calls.
 */
#include "reference.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "board.h"
#include "scenario.h"

namespace sim {

// referenceInManual finds these by exact text, so a manual holding a differently worded marker
// yields an empty reference. The extern declarations in reference.h give them external linkage,
// which a namespace-scope const would otherwise lack.
const char *const REFERENCE_BEGIN = "<!-- reference: made by build/sim/simbox --reference; a test compares them -->";
const char *const REFERENCE_END = "<!-- end of the reference -->";

namespace {

// An empty second field marks a flag; any other text makes parseArguments consume the next word as
// the value. A row alone makes an option accepted and listed, but it has no effect until
// parseArguments also has a branch for it.
const std::vector<OptionEntry> options = {
    {"--scenario", "NAME", "play the scenario sim/scenarios/NAME.box (default: default)"},
    {"--script", "FILE", "run the engineer's box's commands from FILE, then the summary and its checks"},
    {"--interactive", "", "start the box and give a prompt (box> ); quit, Ctrl-D or Ctrl-C stop everything"},
    {"--keep", "", "keep the board root: every program's output is under ROOT/sim/log/"},
    {"--vm", "", "on the virtual box: the cross-built programs on an ARM Linux kernel under qemu-system-arm"},
    {"--break", "PART", "break a part of the box for the whole run, to see the checks fail (repeatable; the "
                        "simulated board only)"},
    {"--campaign", "SEED", "the fault campaign: seeded cycles of the box's life with faults, each ended by the "
                           "invariants (SEED a number)"},
    {"--cycles", "N", "the campaign's number of cycles, 1 or more (default 3)"},
    {"--minutes", "M", "instead of --cycles: cycles until M minutes have passed"},
    {"--from", "CYCLE", "the campaign's first cycle, 1 or more (default 1): the same seed's later cycles"},
    {"--out", "DIR", "the campaign's folder for each cycle's script and lines (default build/campaign-SEED)"},
    {"--help", "", "this text, to standard output"},
    {"--reference", "", "the manual's reference of the engineer's box (docs/engineers-box.md), in Markdown"},
};

// A row makes a name valid for --break and describes it in the help, the error text and the
// manual. The breaking itself is not done from this table.
const std::vector<PartEntry> parts = {
    {"led", "an LED daemon that never drives the LED"},
    {"led-dies", "the LED daemon killed 5.5 s after the update's progress flag goes on, and not brought back (its "
                 "inittab line run once)"},
    {"config", "the configuration store unreadable from the button hold on"},
    {"mux", "a multiplexer whose select lines are cut: nothing switches"},
    {"tmp", "a controller reboot that keeps /tmp"},
    {"flash", "a controller reboot that loses a file of the flash"},
    {"route", "module 4's address led to module 1's web server"},
    {"journal", "a power cut that loses the update journal"},
};

// "a, b and c" of a list of names.
std::string joinNames(const std::vector<std::string> &names)
{
    // The separator goes before each name but the first, with no "and" before the last: led, mux
    // and tmp give "led, mux, tmp". An empty list gives an empty string.
    std::string out;
    for (size_t i = 0; i < names.size(); ++i)
        out += (i == 0 ? "" : ", ") + names[i];
    return out;
}

// The forms array ends at a null pointer, while an empty form stands for the verb alone and gets
// no trailing space. For a verb v, the forms "" and "NAME" give the lines "v" and "v NAME". The
// four leading spaces make the block preformatted text in Markdown.
std::string formsBlock(const CommandEntry &entry)
{
    std::string out;
    for (int i = 0; entry.forms[i] != nullptr; ++i)
        out += std::string("    ") + entry.verb + (entry.forms[i][0] != '\0' ? " " : "") + entry.forms[i] + "\n";
    return out;
}

// A table cell: no bar, no line break.
std::string cell(std::string text)
{
    // The search resumes two characters on, past the inserted backslash and the bar itself; one
    // character on would find the same bar again and never end. In "a|b" the bar at 1 becomes "\|"
    // and the search goes on at 3, the b.
    for (size_t at = text.find('|'); at != std::string::npos; at = text.find('|', at + 2))
        text.replace(at, 1, "\\|");
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// Why a script cannot be read ("" when it can).
std::string unreadable(const std::string &path)
{
    // Opening is not proof enough: a directory opens read-only without error and fails only when
    // read, so one byte is tried. An empty file reads 0 bytes and counts as readable.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return strerror(errno);
    char c;
    // The reason is copied before close, which may change errno.
    std::string why = read(fd, &c, 1) < 0 ? strerror(errno) : "";
    close(fd);
    return why;
}

// Digits only, because strtoull would also take leading blanks and a sign, turning "-1" into a
// huge value. Nineteen digits always fit in 64 bits, so the conversion cannot overflow; leading
// zeros count towards that length. *value is written even when the number is above hi, so callers
// must look at the result first.
bool wholeNumber(const std::string &text, unsigned long long hi, unsigned long long *value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19)
        return false;
    *value = strtoull(text.c_str(), nullptr, 10);
    return *value <= hi;
}

} // namespace

int parseArguments(const std::vector<std::string> &args, const std::string &scenarioDir, Arguments *out,
                   std::string *error)
{
    // Options gather in a local copy, so *out stays untouched whenever 2 is returned.
    Arguments a;
    bool cyclesGiven = false, minutesGiven = false, fromGiven = false, outGiven = false, scenarioGiven = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // The table has no row for -h, so it borrows the one of --help. arg keeps the spelling
        // given, which is why the branch below tests both.
        const OptionEntry *o = findOption(arg == "-h" ? "--help" : arg);
        if (o == nullptr) {
            *error = "no option \"" + arg + "\"; the options: " + optionList();
            return 2;
        }
        std::string value;
        // The next word is taken as the value whatever it looks like: "--script --keep" names a
        // file called --keep and does not set the flag.
        if (o->value[0] != '\0') {
            if (i + 1 >= args.size()) {
                *error = arg + " needs " + o->value;
                return 2;
            }
            value = args[++i];
        }
        unsigned long long n = 0;
        if (arg == "--help" || arg == "-h") {
            a.help = true;
        } else if (arg == "--reference") {
            a.reference = true;
        } else if (arg == "--keep") {
            a.keep = true;
        } else if (arg == "--vm") {
            a.vm = true;
        } else if (arg == "--interactive") {
            a.interactive = true;
        } else if (arg == "--break") {
            if (!isBreakablePart(value)) {
                *error = "no part \"" + value + "\" to break; the parts: " + partList();
                return 2;
            }
            a.broken.push_back(value);
        } else if (arg == "--scenario") {
            std::string path = scenarioDir + "/" + value + ".box";
            // Refusing a slash keeps the name inside scenarioDir, so "../x" is no scenario even if
            // such a file exists.
            if (value.empty() || value.find('/') != std::string::npos || access(path.c_str(), R_OK) != 0) {
                *error = "no scenario \"" + value + "\"; the scenarios: " + scenarioList(scenarioDir);
                return 2;
            }
            // A non-empty script doubles as the mark that a scenario or script was already given,
            // so repeating either option is refused too. An empty path cannot slip past the mark,
            // since unreadable fails on it.
            if (!a.script.empty()) {
                *error = "one scenario or script at a time";
                return 2;
            }
            a.script = path;
            a.title = "scenario " + value;
            scenarioGiven = true;
        } else if (arg == "--script") {
            std::string why = unreadable(value);
            if (!why.empty()) {
                *error = "cannot read the script " + value + ": " + why;
                return 2;
            }
            if (!a.script.empty()) {
                *error = "one scenario or script at a time";
                return 2;
            }
            a.script = value;
            a.title = "script " + value;
        } else if (arg == "--campaign") {
            // The limit is the largest 32-bit unsigned value, so the cast below loses nothing
            // where unsigned has 32 bits.
            if (!wholeNumber(value, 4294967295ull, &n)) {
                *error = "--campaign takes a seed, a number from 0 to 4294967295, not \"" + value + "\"";
                return 2;
            }
            a.campaign = true;
            a.seed = (unsigned)n;
        } else if (arg == "--cycles" || arg == "--from") {
            // Zero is refused because 0 in Arguments::cycles means "not given". The upper limit
            // keeps the cast to int exact.
            if (!wholeNumber(value, 1000000, &n) || n < 1) {
                *error = arg + " takes a number from 1 to 1000000, not \"" + value + "\"";
                return 2;
            }
            (arg == "--cycles" ? a.cycles : a.firstCycle) = (int)n;
            (arg == "--cycles" ? cyclesGiven : fromGiven) = true;
        } else if (arg == "--minutes") {
            // Digits with at most one point, as sim/box checks them.
            double m = 0;
            // The character check keeps out forms strtod would accept, such as "inf", "1e3" or
            // "0x10". An empty value passes as plain but converts to 0 and is refused by the test
            // for more than 0; ".5" is accepted.
            bool plain = value.find_first_not_of("0123456789.") == std::string::npos &&
                         std::count(value.begin(), value.end(), '.') <= 1 && value != ".";
            if (plain)
                m = strtod(value.c_str(), nullptr);
            if (!plain || !(m > 0) || m > 1e6) {
                *error = "--minutes takes a number of minutes above 0, not \"" + value + "\"";
                return 2;
            }
            a.minutes = m;
            minutesGiven = true;
        } else if (arg == "--out") {
            a.folder = value;
            outGiven = true;
        }
    }
    // Help and reference skip the checks of combinations below, but not those of single words:
    // "--help --script" still ends with 2 because the value is missing.
    if (a.help || a.reference) {
        *out = a;
        return 0;
    }
    if (a.interactive && !a.script.empty()) {
        *error = std::string("--interactive and ") + (scenarioGiven ? "--scenario" : "--script") +
                 " exclude each other";
        return 2;
    }
    if (a.campaign && (a.interactive || !a.script.empty())) {
        *error = "the campaign runs alone: no --scenario, --script or --interactive beside --campaign";
        return 2;
    }
    if (a.vm && !a.broken.empty()) {
        *error = "--break breaks a part of the simulated board, not of the virtual box (--vm)";
        return 2;
    }
    if (cyclesGiven && minutesGiven) {
        *error = "--cycles and --minutes exclude each other";
        return 2;
    }
    // Separate flags are needed because values cannot tell: "--from 1" leaves firstCycle at its
    // default, yet must be refused without --campaign.
    if (!a.campaign && (cyclesGiven || minutesGiven || fromGiven || outGiven)) {
        *error = "--cycles, --minutes, --from and --out go with --campaign SEED";
        return 2;
    }
    // The default is set only here, so that with --minutes cycles stays 0, its "not given" value.
    if (a.campaign && !cyclesGiven && !minutesGiven)
        a.cycles = 3;
    // Options such as --vm, --keep or --break do not choose what to run, so alone they still play
    // the default scenario.
    if (!a.interactive && a.script.empty() && !a.campaign) {
        a.script = scenarioDir + "/default.box";
        a.title = "scenario default";
    }
    *out = a;
    return 0;
}

const std::vector<OptionEntry> &optionTable()
{
    return options;
}

// Matches whole names, with no abbreviations. The pointer leads into the constant table, so
// callers need not free or copy it; null means no such option.
const OptionEntry *findOption(const std::string &option)
{
    for (const OptionEntry &o : options)
        if (option == o.option)
            return &o;
    return nullptr;
}

std::string optionList()
{
    std::vector<std::string> names;
    for (const OptionEntry &o : options)
        names.push_back(o.option);
    return joinNames(names);
}

const std::vector<PartEntry> &breakableParts()
{
    return parts;
}

bool isBreakablePart(const std::string &name)
{
    for (const PartEntry &p : parts)
        if (name == p.name)
            return true;
    return false;
}

std::string partList()
{
    std::vector<std::string> names;
    for (const PartEntry &p : parts)
        names.push_back(std::string(p.name) + " (" + p.help + ")");
    return joinNames(names);
}

std::vector<ScenarioEntry> scenarios(const std::string &dir)
{
    // A folder that cannot be opened gives an empty list, not an error.
    std::vector<ScenarioEntry> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            // The length test comes first because a name shorter than four characters would make
            // the start position wrap round and compare throw. It also leaves out a file called
            // just ".box".
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".box") == 0)
                out.push_back(ScenarioEntry{n.substr(0, n.size() - 4), scriptDescription(readFile(dir + "/" + n))});
        }
        closedir(d);
    }
    // readdir promises no order; sorting keeps the help and the generated reference the same from
    // run to run.
    std::sort(out.begin(), out.end(),
              [](const ScenarioEntry &a, const ScenarioEntry &b) { return a.name < b.name; });
    return out;
}

std::string scenarioList(const std::string &dir)
{
    std::vector<std::string> names;
    for (const ScenarioEntry &s : scenarios(dir))
        names.push_back(s.name);
    return joinNames(names);
}

std::string usageText(const std::string &scenarioDir)
{
    // The synopsis is written by hand, unlike the lists below it, so a new option has to be added
    // here as well as to the table.
    std::string out = "usage: simbox [--vm] [--keep] [--break PART]... [--scenario NAME | --script FILE | --interactive]\n"
                      "       simbox --campaign SEED [--cycles N | --minutes M] [--from CYCLE] [--out DIR] [--vm] "
                      "[--break PART]...\n"
                      "       (sim/box takes the same options; it installs what it needs and builds first)\n"
                      "options:\n";
    // snprintf cuts a longer row to fit, and its line break would go with it, so a table's help
    // text must stay well below this size.
    char line[512];
    for (const OptionEntry &o : options) {
        std::string words = std::string(o.option) + (o.value[0] != '\0' ? " " : "") + o.value;
        snprintf(line, sizeof(line), "  %-17s %s\n", words.c_str(), o.help);
        out += line;
    }
    out += "parts (--break PART):\n";
    for (const PartEntry &p : parts) {
        snprintf(line, sizeof(line), "  %-17s %s\n", p.name, p.help);
        out += line;
    }
    out += "scenarios (" + scenarioDir + "):\n";
    for (const ScenarioEntry &s : scenarios(scenarioDir)) {
        snprintf(line, sizeof(line), "  %-17s ", s.name.c_str());
        // The description is appended outside the buffer, so its length is not limited by it.
        out += line + s.description + "\n";
    }
    return out + "The commands of --script and --interactive: help at the prompt, or docs/engineers-box.md.\n";
}

std::string referenceMarkdown(const Session &session, const std::string &scenarioDir)
{
    std::string out = "### Options\n\n`sim/box` and `build/sim/simbox` take the same options (`sim/box` "
                      "checks them, installs what it needs and builds, then runs `simbox`; `--help` prints "
                      "this list).\n\n| Option | What it does |\n|---|---|\n";
    for (const OptionEntry &o : options)
        out += std::string("| `") + o.option + (o.value[0] != '\0' ? " " : "") + o.value + "` | " + cell(o.help) +
               " |\n";
    out += "\nThe parts `--break PART` breaks:\n\n| Part | What breaks |\n|---|---|\n";
    for (const PartEntry &p : parts)
        out += std::string("| `") + p.name + "` | " + cell(p.help) + " |\n";
    out += "\n### Scenarios\n\n`sim/box --scenario NAME` plays `sim/scenarios/NAME.box` (its first comment line "
           "says what it plays):\n\n| Scenario | What it plays |\n|---|---|\n";
    for (const ScenarioEntry &s : scenarios(scenarioDir))
        out += "| `" + s.name + "` | " + cell(s.description) + " |\n";
    out += "\n### Commands\n\n`help` lists them at the prompt, `help VERB` gives one command's forms and "
           "details.\n";
    // The full stop after the help is added here, so the command table's help texts are expected
    // to come without one.
    for (const CommandEntry &c : commandTable()) {
        out += std::string("\n#### `") + c.verb + "`\n\n" + formsBlock(c) + "\n" + c.help + ".\n";
        std::string details = helpDetails(c);
        if (!details.empty()) {
            out += "\n";
            std::istringstream lines(details);
            std::string l;
            // Two leading spaces are traded for the four of a Markdown code block, so deeper
            // indentation survives: a line indented by four comes out indented by six.
            while (std::getline(lines, l))
                out += "    " + (l.compare(0, 2, "  ") == 0 ? l.substr(2) : l) + "\n";
        }
    }
    out += "\n### Checks\n\n`check NAME` runs one, `wait check NAME` waits until it holds; `help check` lists "
           "them.\n\n| Check | What it shows |\n|---|---|\n";
    for (const auto &c : session.checkTexts())
        out += "| `" + c.first + "` | " + cell(c.second) + " |\n";
    out += "\n### Steps\n\n`step NAME` runs one; `help step` lists them.\n\n| Step | What it does |\n|---|---|\n";
    for (const auto &s : session.stepTexts())
        out += "| `" + s.first + "` | " + cell(s.second) + " |\n";
    return out;
}

std::string referenceInManual(const std::string &manual)
{
    size_t begin = manual.find(REFERENCE_BEGIN);
    size_t end = manual.find(REFERENCE_END);
    // Both searches find the first occurrence, so an end marker standing before the begin marker
    // counts as no reference.
    if (begin == std::string::npos || end == std::string::npos || end < begin)
        return "";
    // The text starts on the line after the begin marker; with both markers on one line there is
    // nothing between them to return.
    begin = manual.find('\n', begin);
    if (begin == std::string::npos || begin > end)
        return "";
    std::string text = manual.substr(begin + 1, end - begin - 1);
    // One blank line on either side of the markers.
    while (!text.empty() && text[0] == '\n')
        text.erase(0, 1);
    // One final line break is kept, because referenceMarkdown's text ends with exactly one and
    // starts without a blank line; the two can then be compared directly.
    while (text.size() >= 2 && text.compare(text.size() - 2, 2, "\n\n") == 0)
        text.pop_back();
    return text;
}

} // namespace sim
