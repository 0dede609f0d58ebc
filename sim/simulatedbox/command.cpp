#include "command.h"

#include <stdio.h>
#include <stdlib.h>
#include <wordexp.h>

#include <sstream>

namespace sim {

namespace {

const std::vector<CommandEntry> table = {
    {"help", {"", "VERB", nullptr}, "list the commands, or one command's forms"},
    {"start", {"", nullptr}, "start the box: simulators, flash, start-up; waits until it is up"},
    {"button", {"press", "release", "hold SECONDS", nullptr},
     "the reset button: press, release, or hold it SECONDS from now"},
    {"update",
     {"", "FILE", "build [PART...]", nullptr},
     "send a firmware update: the standard package, a package FILE, or one built with fwpkg from parts "
     "(CPU=FILE, CPU=random:BYTES, product=ID, version=V)"},
    {"module",
     {"N up", "N down", "N unreachable", "N hang", "N stall", "N reset", "N status CODE", "N silent [PHASES]",
      "N chattering [MS] [TEXT]", "N garbled", "N mac MAC", "N version TEXT", "N delay MS", nullptr},
     "a module's state or fault: on its web server, on the serial port, or both (see help module)"},
    {"bank",
     {"hangup COUNT", "selector MS [COUNT]", "healthy", nullptr},
     "the module bank as a whole: hang up the serial port after COUNT commands, a channel selector that answers "
     "MS late (for the first COUNT selections), or neither"},
    {"publish", {"TOPIC [PAYLOAD]", nullptr}, "publish an event on the box's bus"},
    {"status", {"[PATH]", nullptr}, "read the status store: a dotted PATH, or the whole tree"},
    {"config", {"[PATH]", nullptr}, "read the configuration store: a dotted PATH, or the whole tree"},
    {"factory", {"[NAME]", "NAME VALUE", nullptr}, "read the factory records (or one), or set one"},
    {"platform",
     {"stop-holder bus-record-half|bus-take TOPIC", "stop-holder config-rename|status-rename", "release-holder",
      nullptr},
     "stop a process of the box in the middle of a platform call (a publisher of TOPIC half-way through its "
     "record, a subscriber of TOPIC inside its take, a store writer before its rename), or let it go on"},
    {"show",
     {"led", "lines", "serial [N]", "clients", "output PROGRAM", "events", "modules", nullptr},
     "the LED's state and timeline, GPIO lines, serial traffic, console clients, a program's output, bus "
     "events, module settings"},
    {"reboot", {"", nullptr}, "the controller reboots through its own reboot command, then starts again"},
    {"run", {"PROGRAM [ARG...]", nullptr}, "run one of the box's programs or tools on the controller (phyReset, "
                                           "resetLine, boxctl, ...)"},
    {"shell", {"COMMAND...", nullptr}, "a shell command in the virtual box's guest (virtual box only)"},
    {"wait",
     {"up", "event TOPIC [PAYLOAD]", "output PROGRAM TEXT", "status PATH [VALUE]", "clients COUNT", "check NAME",
      "reboot", "released", "SECONDS", nullptr},
     "wait for the box up, an event, a text in a program's output, a store value, the console clients, a "
     "named check to hold, the controller reboot, the button's release, or SECONDS (limit: within SECONDS)"},
    {"expect",
     {"status PATH VALUE", "config PATH VALUE", "line LINE LEVEL", "output PROGRAM TEXT", "no output PROGRAM TEXT",
      "clients COUNT", "file PATH", "no file PATH", nullptr},
     "check a store value, a GPIO line, a program's output, the console clients or a file in the box now"},
    {"check", {"NAME", nullptr}, "one of the scenarios' named checks (help check lists them)"},
    {"step", {"NAME", nullptr}, "one of the scenarios' named steps (help step lists them)"},
    {"quit", {"", nullptr}, "stop everything and leave"},
};

bool isInteger(const std::string &text, long lo, long hi)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    return *end == '\0' && v >= lo && v <= hi;
}

// One word of a form against one argument.
bool matchWord(const std::string &pattern, const std::string &arg)
{
    bool placeholder = !pattern.empty() && pattern[0] >= 'A' && pattern[0] <= 'Z';
    if (!placeholder) {
        std::istringstream alts(pattern);
        std::string alt;
        while (std::getline(alts, alt, '|'))
            if (alt == arg)
                return true;
        return false;
    }
    double v;
    if (pattern == "SECONDS" || pattern == "MS")
        return parseNumber(arg, &v) && v >= 0;
    if (pattern == "N")
        return isInteger(arg, 1, 4);
    if (pattern == "CODE")
        return isInteger(arg, 100, 599);
    if (pattern == "LEVEL")
        return arg == "0" || arg == "1";
    if (pattern == "LINE" || pattern == "COUNT")
        return isInteger(arg, 0, 100000);
    return true;
}

bool matchFrom(const std::vector<std::string> &words, size_t w, const std::vector<std::string> &args, size_t a)
{
    if (w == words.size())
        return a == args.size();
    const std::string &word = words[w];
    if (word.find("...") != std::string::npos) {
        // Takes every word left; at least one unless inside brackets.
        bool optional = word[0] == '[';
        return (optional || a < args.size()) && w + 1 == words.size();
    }
    if (word[0] == '[') {
        std::string inner = word.substr(1, word.size() - 2);
        if (a < args.size() && matchWord(inner, args[a]) && matchFrom(words, w + 1, args, a + 1))
            return true;
        return matchFrom(words, w + 1, args, a);
    }
    return a < args.size() && matchWord(word, args[a]) && matchFrom(words, w + 1, args, a + 1);
}

std::vector<std::string> splitSpaces(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

std::string formsOf(const CommandEntry &entry)
{
    std::string out;
    for (int i = 0; entry.forms[i] != nullptr; ++i) {
        out += std::string(out.empty() ? "" : " | ") + entry.verb;
        if (entry.forms[i][0] != '\0')
            out += std::string(" ") + entry.forms[i];
    }
    return out;
}

// "; did you mean: button press" when the word is a literal word of
// another command's forms.
std::string suggestion(const std::string &word)
{
    std::string out;
    for (const CommandEntry &s : table) {
        for (int i = 0; s.forms[i] != nullptr; ++i) {
            for (const std::string &w : splitSpaces(s.forms[i])) {
                if (matchWord(w, word) && w[0] >= 'a' && w[0] <= 'z') {
                    out += std::string(out.empty() ? "; did you mean: " : ", ") + s.verb + " " + s.forms[i];
                    break;
                }
            }
        }
    }
    return out;
}

const char *wordexpError(int rc)
{
    switch (rc) {
    case WRDE_BADCHAR:
        return "a character among | & ; < > ( ) { } needs quotes";
    case WRDE_CMDSUB:
        return "command substitution is not offered";
    case WRDE_SYNTAX:
        return "unbalanced quotes";
    case WRDE_BADVAL:
        return "an undefined variable";
    default:
        return "cannot split the line into words";
    }
}

} // namespace

bool parseNumber(const std::string &text, double *value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    double v = strtod(text.c_str(), &end);
    if (*end != '\0' || v != v)
        return false;
    *value = v;
    return true;
}

const std::vector<CommandEntry> &commandTable()
{
    return table;
}

const CommandEntry *findCommand(const std::string &verb)
{
    for (const CommandEntry &s : table)
        if (verb == s.verb)
            return &s;
    return nullptr;
}

bool matchesForm(const std::string &form, const std::vector<std::string> &args)
{
    return matchFrom(splitSpaces(form), 0, args, 0);
}

ParseResult parseCommand(const std::string &line, Command *cmd, std::string *error)
{
    size_t first = line.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || line[first] == '#')
        return ParseResult::Empty;
    wordexp_t we;
    int rc = wordexp(line.c_str(), &we, WRDE_NOCMD | WRDE_UNDEF);
    if (rc != 0) {
        if (rc == WRDE_NOSPACE)
            wordfree(&we);
        *error = wordexpError(rc);
        return ParseResult::Bad;
    }
    std::vector<std::string> words(we.we_wordv, we.we_wordv + we.we_wordc);
    wordfree(&we);
    if (words.empty())
        return ParseResult::Empty;
    Command c;
    c.line = line.substr(first);
    while (!c.line.empty() && (c.line.back() == '\n' || c.line.back() == '\r'))
        c.line.pop_back();
    c.verb = words[0];
    c.args.assign(words.begin() + 1, words.end());
    const CommandEntry *entry = findCommand(c.verb);
    if (entry == nullptr) {
        *error = "no command \"" + c.verb + "\" (help lists them)" + suggestion(c.verb);
        return ParseResult::Bad;
    }
    // A limit on a command that waits: "within SECONDS" at the end.
    size_t n = c.args.size();
    if (c.verb == "wait" && n >= 2 && c.args[n - 2] == "within") {
        if (!parseNumber(c.args[n - 1], &c.limit) || c.limit <= 0) {
            *error = "\"within\" takes a number of seconds, not \"" + c.args[n - 1] + "\"";
            return ParseResult::Bad;
        }
        c.args.resize(n - 2);
    }
    for (int i = 0; entry->forms[i] != nullptr; ++i) {
        if (matchesForm(entry->forms[i], c.args)) {
            *cmd = c;
            return ParseResult::Command;
        }
    }
    *error = "\"" + c.line + "\" fits none of: " + formsOf(*entry);
    return ParseResult::Bad;
}

std::string helpText()
{
    std::string out;
    for (const CommandEntry &s : table) {
        char line[256];
        snprintf(line, sizeof(line), "  %-8s %s\n", s.verb, s.help);
        out += line;
    }
    return out + "  (help VERB shows a command's forms; a line starting with # is a comment)\n";
}

std::string helpText(const CommandEntry &entry)
{
    std::string out;
    for (int i = 0; entry.forms[i] != nullptr; ++i)
        out += std::string("  ") + entry.verb + (entry.forms[i][0] != '\0' ? " " : "") + entry.forms[i] + "\n";
    return out + "  " + entry.help + "\n";
}

} // namespace sim
