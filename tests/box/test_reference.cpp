// The engineer's box's reference: every option, part, scenario, command,
// check and step has its text, the manual carries the reference the tables
// make, and the manual's examples are real commands and command lines.
#include <gtest/gtest.h>

#include <dirent.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "board.h"
#include "campaign_checks.h"
#include "nativeboard.h"
#include "reference.h"
#include "scenario.h"

namespace {

std::string scenarioDir()
{
    return sim::sourceDir() + "/sim/scenarios";
}

// A session with every check and step simbox has.
struct FullSession {
    sim::NativeBoard board;
    sim::Session session{board, [](const std::string &) {}};
    FullSession()
    {
        sim::addScenarioMachinery(session);
        campaign::addCampaignChecks(session);
    }
};

// The lines of the manual pages and the README that are indented code.
std::vector<std::string> codeLines()
{
    std::vector<std::string> out;
    for (const char *page : {"README.md", "docs/engineers-box.md", "docs/simulated-board.md", "docs/campaign.md",
                             "docs/virtual-box.md", "docs/building.md"}) {
        std::istringstream in(sim::readFile(sim::sourceDir() + "/" + page));
        std::string line;
        while (std::getline(in, line))
            if (line.compare(0, 4, "    ") == 0)
                out.push_back(line.substr(4));
    }
    return out;
}

// "wait output": the verb and the first words of one of its forms.
bool mentionsAForm(const std::string &code)
{
    std::istringstream in(code);
    std::string verb, w;
    in >> verb;
    std::vector<std::string> words;
    while (in >> w)
        words.push_back(w);
    const sim::CommandEntry *entry = sim::findCommand(verb);
    for (int i = 0; entry != nullptr && entry->forms[i] != nullptr; ++i) {
        std::istringstream form(entry->forms[i]);
        size_t n = 0;
        while (n < words.size() && form >> w && w == words[n])
            ++n;
        if (n == words.size() && form >> w)
            return true;
    }
    return false;
}

TEST(Reference, EveryEntryHasItsTextAndTheManualCarriesTheReference)
{
    for (const sim::OptionEntry &o : sim::optionTable())
        EXPECT_NE(o.help[0], '\0') << o.option;
    for (const sim::PartEntry &p : sim::breakableParts())
        EXPECT_NE(p.help[0], '\0') << p.name;
    for (const sim::CommandEntry &c : sim::commandTable())
        EXPECT_NE(c.help[0], '\0') << c.verb;
    std::vector<sim::ScenarioEntry> scenarios = sim::scenarios(scenarioDir());
    EXPECT_GE(scenarios.size(), 5u);
    for (const sim::ScenarioEntry &s : scenarios)
        EXPECT_FALSE(s.description.empty()) << s.name << " has no first comment line";
    FullSession full;
    for (const auto &c : full.session.checkTexts())
        EXPECT_FALSE(c.second.empty()) << "check " << c.first;
    for (const auto &s : full.session.stepTexts())
        EXPECT_FALSE(s.second.empty()) << "step " << s.first;
    std::string manual = sim::readFile(sim::sourceDir() + "/docs/engineers-box.md");
    std::string made = sim::referenceMarkdown(full.session, scenarioDir());
    EXPECT_EQ(sim::referenceInManual(manual), made)
        << "docs/engineers-box.md's reference is not the tables': put the output of build/sim/simbox --reference "
           "between its markers";
    // Each entry is there by its own name, so a missing one is named.
    for (const sim::CommandEntry &c : sim::commandTable())
        EXPECT_NE(manual.find(std::string("#### `") + c.verb + "`"), std::string::npos) << c.verb;
    for (const auto &c : full.session.checkTexts())
        EXPECT_NE(manual.find("| `" + c.first + "` |"), std::string::npos) << "check " << c.first;
    for (const sim::ScenarioEntry &s : scenarios)
        EXPECT_NE(manual.find("| `" + s.name + "` |"), std::string::npos) << "scenario " << s.name;
    for (const sim::OptionEntry &o : sim::optionTable())
        EXPECT_NE(manual.find(std::string("| `") + o.option), std::string::npos) << o.option;
}

// Every line typed at the prompt in the manual (box> ...) is a command of
// the language, naming checks and steps the box has; every command line of
// sim/box given as an example (no placeholder in it) is one it takes.
TEST(Reference, TheManualsExamplesAreRealCommands)
{
    FullSession full;
    ASSERT_EQ(chdir(sim::sourceDir().c_str()), 0);
    int prompts = 0, lines = 0;
    for (std::string line : codeLines()) {
        size_t comment = line.find("  #");
        if (comment != std::string::npos)
            line.erase(comment);
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        if (line.compare(0, 5, "box> ") == 0) {
            ++prompts;
            sim::Command cmd;
            std::string error;
            ASSERT_EQ(sim::parseCommand(line.substr(5), &cmd, &error), sim::ParseResult::Command)
                << line << ": " << error;
            EXPECT_EQ(full.session.unknownName(cmd), "") << line;
            continue;
        }
        std::istringstream words(line);
        std::string first, w;
        words >> first;
        if (first != "sim/box" && first != "build/sim/simbox")
            continue;
        std::vector<std::string> args;
        bool placeholder = false;
        while (words >> w) {
            placeholder = placeholder || w.find_first_of("[|]") != std::string::npos ||
                          w.find_first_of("abcdefghijklmnopqrstuvwxyz-") == std::string::npos;
            args.push_back(w);
        }
        if (placeholder)
            continue;
        ++lines;
        sim::Arguments parsed;
        std::string error;
        EXPECT_EQ(sim::parseArguments(args, scenarioDir(), &parsed, &error), 0) << line << ": " << error;
    }
    EXPECT_GE(prompts, 5);
    EXPECT_GE(lines, 2);

    // The commands the engineer's box's page writes inline (`wait up`), but
    // forms with placeholders (`check NAME`, `expect [no] file PATH`).
    std::string page = sim::readFile(sim::sourceDir() + "/docs/engineers-box.md");
    page = page.substr(0, page.find(sim::REFERENCE_BEGIN));
    int inline_ = 0;
    for (size_t at = page.find('`'); at != std::string::npos; at = page.find('`', at + 1)) {
        size_t end = page.find('`', at + 1);
        if (end == std::string::npos)
            break;
        std::string code = page.substr(at + 1, end - at - 1);
        std::replace(code.begin(), code.end(), '\n', ' '); // a span the text wraps
        at = end;
        std::istringstream words(code);
        std::string verb, w;
        words >> verb;
        if (sim::findCommand(verb) == nullptr || code.find_first_of("[|]") != std::string::npos)
            continue;
        bool placeholder = false;
        while (words >> w)
            placeholder = placeholder || w.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ-") == std::string::npos;
        if (placeholder || code == verb)
            continue;
        sim::Command cmd;
        std::string error;
        sim::ParseResult r = sim::parseCommand(code, &cmd, &error);
        if (code == "module 3 stall after lots") { // the page's example of an error
            EXPECT_EQ(r, sim::ParseResult::Bad) << code;
            continue;
        }
        if (r != sim::ParseResult::Command && mentionsAForm(code))
            continue; // `wait output`: a form named, not a command
        ++inline_;
        EXPECT_EQ(r, sim::ParseResult::Command) << code << ": " << error;
        EXPECT_EQ(full.session.unknownName(cmd), "") << code;
    }
    EXPECT_GE(inline_, 10);
}

// The scenario the manual writes from scratch is the one the suite runs.
TEST(Reference, TheManualsScenarioIsTheOneTheSuiteRuns)
{
    std::string script = sim::readFile(scenarioDir() + "/README-example.box");
    ASSERT_FALSE(script.empty());
    std::string indented, line;
    std::istringstream in(script);
    while (std::getline(in, line))
        indented += line.empty() ? "\n" : "    " + line + "\n";
    std::string manual = sim::readFile(sim::sourceDir() + "/docs/engineers-box.md");
    EXPECT_NE(manual.find(indented), std::string::npos)
        << "docs/engineers-box.md lacks sim/scenarios/README-example.box as it is";
}

} // namespace

namespace {

// Every relative link of the README and the manual leads to a file of the
// tree (files move: a link left behind is found here).
TEST(Reference, TheManualsLinksLeadToFiles)
{
    std::vector<std::string> pages = {"README.md"};
    if (DIR *d = opendir((sim::sourceDir() + "/docs").c_str())) {
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name).size() > 3 && std::string(e->d_name).rfind(".md") == strlen(e->d_name) - 3)
                pages.push_back(std::string("docs/") + e->d_name);
        closedir(d);
    }
    ASSERT_GE(pages.size(), 9u);
    int links = 0;
    for (const std::string &page : pages) {
        std::string text = sim::readFile(sim::sourceDir() + "/" + page);
        std::string dir = page.find('/') == std::string::npos ? "" : page.substr(0, page.rfind('/') + 1);
        for (size_t at = text.find("]("); at != std::string::npos; at = text.find("](", at + 2)) {
            size_t end = text.find(')', at);
            std::string target = text.substr(at + 2, end - at - 2);
            target = target.substr(0, target.find('#'));
            if (target.empty() || target.find("://") != std::string::npos)
                continue;
            ++links;
            EXPECT_EQ(access((sim::sourceDir() + "/" + dir + target).c_str(), F_OK), 0) << page << ": " << target;
        }
    }
    EXPECT_GE(links, 20);
}

} // namespace
