// The engineer's box's reference in one place: the options of simbox (and
// sim/box), the parts --break breaks, the scenarios, the commands with their
// forms, the named checks and steps. `simbox --help`, `help` at the prompt
// and the manual (docs/engineers-box.md, made by `simbox --reference`) all
// print from these tables, so none can say less than another.
#ifndef SIM_REFERENCE_H
#define SIM_REFERENCE_H

#include <string>
#include <vector>

#include "session.h"

namespace sim {

struct OptionEntry {
    const char *option; // "--scenario"
    const char *value;  // "NAME", or "" for a flag
    const char *help;   // one line
};
const std::vector<OptionEntry> &optionTable();
const OptionEntry *findOption(const std::string &option);
// "--scenario, --script, ..."
std::string optionList();

struct PartEntry {
    const char *name; // "led"
    const char *help; // what breaks
};
const std::vector<PartEntry> &breakableParts();
bool isBreakablePart(const std::string &name);
// "led (an LED daemon that never drives the LED), led-dies (...), ..."
std::string partList();

struct ScenarioEntry {
    std::string name, description;
};
// The scenarios in dir (NAME.box, its first comment line its description),
// sorted by name.
std::vector<ScenarioEntry> scenarios(const std::string &dir);
std::string scenarioList(const std::string &dir);

// The command line of simbox, checked before anything is built or started.
struct Arguments {
    bool help = false, reference = false, keep = false, vm = false, interactive = false;
    std::vector<std::string> broken; // parts broken on purpose
    std::string script, title;       // the script to run and what the run says it is
    bool campaign = false;
    unsigned seed = 0;
    int cycles = 0;      // 0: not given
    double minutes = 0;  // 0: not given
    int firstCycle = 1;
    std::string folder;
};
// 0, or 2 with *error naming what is wrong and what may be given instead
// (an unknown option, a scenario that is none, a part that cannot be broken,
// a script that cannot be read and why, a number that is none).
int parseArguments(const std::vector<std::string> &args, const std::string &scenarioDir, Arguments *out,
                   std::string *error);

// `simbox --help`: the usage, every option and the scenarios.
std::string usageText(const std::string &scenarioDir);

// The manual's reference, in Markdown: the options, the parts, the
// scenarios, every command with its forms and details, the checks and steps
// the session has.
std::string referenceMarkdown(const Session &session, const std::string &scenarioDir);

// The lines of the manual between its reference markers ("" when it has
// none).
std::string referenceInManual(const std::string &manual);
extern const char *const REFERENCE_BEGIN;
extern const char *const REFERENCE_END;

} // namespace sim

#endif
