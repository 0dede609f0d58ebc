/*
 * Turns one typed or scripted line into a checked command, and writes the help, both from the same
 * constant table. `parseCommand` turns the escapes into characters, hides glob characters, lets
 * wordexp split the line as a shell would, restores the hidden characters and matches the words
 * against the verb's forms. When no form fits, a second and looser pass over the forms finds the
 * most useful message. Nothing is executed here, and no state is kept between lines; apart from
 * the line, the result depends on the process environment, whose variables wordexp expands.
 */
#include "command.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wordexp.h>

#include <algorithm>
#include <iterator>

#include <sstream>

#include "text.h"

// POSIX leaves it to the program to declare this variable. `globInVariable` walks it.
extern char **environ;

namespace sim {

namespace {

// The forms are the grammar itself. A word starting with a capital is a value, other words are
// literal with '|' between alternatives, brackets make a word optional, and "..." takes all the
// remaining words and must come last. "" is the verb alone and nullptr ends the list, which the
// loops over the forms depend on. A new kind of value is accepted unchecked until `matchWord` and
// `valueKind` know it.
const std::vector<CommandEntry> table = {
    {"help", {"", "VERB", nullptr}, "list the commands, or one command's forms"},
    {"start", {"", nullptr}, "start the box: simulators, flash, start-up; waits until it is up"},
    {"button", {"press", "release", "hold SECONDS", nullptr},
     "the reset button: press, release, or hold it SECONDS from now"},
    {"update",
     {"", "FILE", "build [PART...]", nullptr},
     "send a firmware update: the standard package, a package FILE, or one built with fwpkg from parts "
     "(CPU=FILE, CPU=random:BYTES, product=ID, version=V, encrypt=N), stored at /tmp/fw1830.bin and \"CURLUpdatePath\" "
     "published"},
    {"module",
     {"N up", "N down", "N unreachable", "N hang", "N stall", "N reset", "N stall after BYTES", "N reset after BYTES",
      "N reboot silently", "N answer early", "N trickle", "N power loss", "N flash BYTES", "N boot silent",
      "N status CODE", "N silent [PHASES]",
      "N chattering [MS] [TEXT]", "N flooding [MS] [TEXT]", "N garbled", "N breaks [MS]", "N break at BYTES",
      "N mac MAC", "N version TEXT", "N delay MS", "N console refuse|accept", nullptr},
     "a module's state or fault: on its web server, on the serial port, its console, or all"},
    {"bank",
     {"hangup COUNT", "selector MS [COUNT]", "selector missing|failing|hang|ok", "switch MS [late]", "ctrl-c MS",
      "healthy", "settings distinct|same", nullptr},
     "the module bank as a whole: hang up the serial port after COUNT commands, a channel selector that answers "
     "MS late (for the first COUNT selections), one that is missing, reports a failure after its switch or hangs "
     "(or is itself again), a multiplexer that keeps the old channel MS after a selection (late: MS after its "
     "selector returned), a Ctrl-C on the console every MS while moduleLink runs, or none of these; its modules' "
     "audio/video settings each module's own or all alike"},
    {"publish", {"TOPIC [PAYLOAD]", nullptr}, "publish an event on the box's bus"},
    {"status", {"[PATH]", nullptr}, "read the status store: a dotted PATH, or the whole tree"},
    {"config", {"[PATH]", nullptr}, "read the configuration store: a dotted PATH, or the whole tree"},
    {"factory", {"[NAME]", "NAME VALUE", nullptr}, "read the factory records (or one), or set one"},
    {"platform",
     {"stop-holder bus-record-half|bus-take TOPIC", "stop-holder config-rename|status-rename", "release-holder",
      "tmp full|free", "publishers COUNT COUNT TOPIC [PAYLOAD]", nullptr},
     "stop a process of the box in the middle of a platform call (a publisher of TOPIC half-way through its "
     "record, a subscriber of TOPIC inside its take, a store writer before its rename), or let it go on; "
     "fill the box's /tmp up to its size with one file, or remove that file; run publishers of TOPIC at once "
     "(the first COUNT), each publishing the second COUNT events, while the box's readers read"},
    {"daemon",
     {"ledIndicator|resetButton|moduleFwUpdate|consoleKeeper kill", nullptr},
     "kill a daemon of the box as the OOM killer does (SIGKILL), at any moment; the box's init brings it back"},
    {"show",
     {"led", "led all", "lines", "serial [N]", "clients", "output PROGRAM", "output PROGRAM START-UP",
      "output PROGRAM all", "events", "modules", "flash", nullptr},
     "the LED's state and recent timeline (all: the whole run's), GPIO lines, serial traffic, console clients, "
     "a program's output (the current start-up's last lines, start-up START-UP's, or all of every start-up), "
     "bus events, module settings, the flash's syncs and writes per file (what a power cut would lose)"},
    {"reboot", {"", nullptr}, "the controller reboots through its own reboot command, then starts again"},
    {"power", {"cut", nullptr}, "a power cut: every program of the box ends at once (no clean shutdown), /tmp is "
                               "lost, the modules start again from what they hold, the flash keeps only what was synced and is checked; "
                               "then the box starts again"},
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

// The box's programs whose output the board keeps apart (consoleKeeper,
// started by moduleLink, writes into moduleLink's).
const char *const PROGRAMS[] = {"ledIndicator", "resetButton", "moduleFwUpdate", "moduleLink"};

// Characters a shell would expand against this machine's files, and what
// stands for them while the line is split into words (none may name a
// file here: a line's words are the box's, not this machine's).
const char GLOB_CHARS[] = "*?[";
const char GLOB_STANDINS[] = "\x01\x02\x03";

// The whole text must be used, so "3x" fails. A number too large for long is clamped by strtol to
// the largest long, which is above the upper limits used here and so is refused as well.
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
    // The first letter alone decides between value and literal, so a literal word in the table
    // must not start with a capital.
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
    // Times may have a fraction: "1.5" is accepted.
    if (pattern == "SECONDS" || pattern == "MS")
        return parseNumber(arg, &v) && v >= 0;
    if (pattern == "N")
        return isInteger(arg, 1, 4);
    if (pattern == "CODE")
        return isInteger(arg, 100, 599);
    if (pattern == "LEVEL")
        return arg == "0" || arg == "1";
    // 1L << 30 is 1073741824, the limit `valueKind` spells out; the two must change together.
    if (pattern == "BYTES")
        return isInteger(arg, 0, 1L << 30);
    if (pattern == "LINE" || pattern == "COUNT")
        return isInteger(arg, 0, 100000);
    if (pattern == "START-UP")
        return isInteger(arg, 1, 100000);
    // The other values, such as TOPIC, PATH or TEXT, take any word at this point. Program names
    // get their own test in `parseCommand`.
    return true;
}

// What a value word must be, for a message naming it.
std::string valueKind(const std::string &pattern)
{
    // Each kind that `matchWord` can refuse needs its text here, otherwise the message would end
    // in an empty description. The kinds that take any word need none.
    if (pattern == "SECONDS")
        return "a number of seconds, 0 or more";
    if (pattern == "MS")
        return "a number of milliseconds, 0 or more";
    if (pattern == "N")
        return "a module, a number from 1 to 4";
    if (pattern == "CODE")
        return "an HTTP status, a number from 100 to 599";
    if (pattern == "LEVEL")
        return "0 or 1";
    if (pattern == "BYTES")
        return "a number of bytes from 0 to 1073741824";
    if (pattern == "LINE" || pattern == "COUNT")
        return "a number from 0 to 100000";
    if (pattern == "START-UP")
        return "a start-up, a number from 1 (the first) up";
    return "";
}

// As matchFrom, but a value word takes any word: true when the arguments
// fit the form's shape; *bad then names the first value that is not of its
// kind ("" none).
bool fitsShape(const std::vector<std::string> &words, size_t w, const std::vector<std::string> &args, size_t a,
               std::string *bad)
{
    if (w == words.size())
        return a == args.size();
    const std::string &word = words[w];
    // A form with "..." anywhere but in its last word never fits, here as in `matchFrom`.
    if (word.find("...") != std::string::npos)
        return (word[0] == '[' || a < args.size()) && w + 1 == words.size();
    bool optional = word[0] == '[';
    std::string inner = optional ? word.substr(1, word.size() - 2) : word;
    bool placeholder = inner[0] >= 'A' && inner[0] <= 'Z';
    // Only here does this differ from real matching: a value takes whatever is there, while a
    // literal must still be right. So "hold abc" has the shape of "hold SECONDS", but "hole 3"
    // does not.
    if (a < args.size() && (placeholder || matchWord(inner, args[a]))) {
        std::string rest;
        // The remainder reports into its own string, so an attempt that fails leaves `*bad` alone.
        // A wrong value at this word wins over one further right, and so the message names the
        // leftmost.
        if (fitsShape(words, w + 1, args, a + 1, &rest)) {
            *bad = placeholder && !matchWord(inner, args[a])
                       ? inner + " must be " + valueKind(inner) + ", not \"" + args[a] + "\""
                       : rest;
            return true;
        }
    }
    // An optional word that could not be used is skipped and the same argument is tried on the
    // next word. A required one ends the attempt.
    return optional && fitsShape(words, w + 1, args, a, bad);
}

// Inside double quotes \r, \n and \t stand for a carriage return, a line
// feed and a tab (\\ and \" are the shell's own there); elsewhere a
// backslash is the shell's.
std::string controlEscapes(const std::string &line)
{
    std::string out;
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        char ch = line[i];
        // Inside single quotes nothing is special except the closing quote, so backslashes pass
        // through unchanged.
        if (quote == '\'') {
            quote = ch == '\'' ? 0 : quote;
            out += ch;
            continue;
        }
        // A backslash and the character after it are taken as a pair, so an escaped quote does not
        // open or close anything. In "\\r" the first pair is the two backslashes and the r stays a
        // letter. A backslash at the very end of the line is copied as it is.
        if (ch == '\\' && i + 1 < line.size()) {
            char next = line[++i];
            // The real control character is put inside the quotes, so the later split keeps it
            // within its word.
            if (quote == '"' && (next == 'r' || next == 'n' || next == 't'))
                out += next == 'r' ? '\r' : next == 'n' ? '\n' : '\t';
            else
                out += std::string(1, ch) + next;
            continue;
        }
        if (ch == '"')
            quote = quote == '"' ? 0 : '"';
        else if (ch == '\'' && quote == 0)
            quote = '\'';
        out += ch;
    }
    return out;
}

// Matches words from `w` against arguments from `a`, and succeeds only when both run out together:
// a surplus argument is as wrong as a missing one.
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
        // An optional word is tried as present first, then as absent. With "N chattering [MS]
        // [TEXT]", the arguments "2 chattering hello" leave MS out, as hello is no number, and
        // TEXT takes it; "2 chattering 500" gives the 500 to MS.
        if (a < args.size() && matchWord(inner, args[a]) && matchFrom(words, w + 1, args, a + 1))
            return true;
        return matchFrom(words, w + 1, args, a);
    }
    return a < args.size() && matchWord(word, args[a]) && matchFrom(words, w + 1, args, a + 1);
}

std::string formsOf(const CommandEntry &entry)
{
    std::string out;
    for (int i = 0; entry.forms[i] != nullptr; ++i) {
        // The verb is repeated in front of each form, as in "button press | button release |
        // button hold SECONDS". The empty form shows the bare verb.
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
                // The lower case test keeps values out: TOPIC or TEXT match any word and would
                // suggest their commands for everything.
                if (matchWord(w, word) && w[0] >= 'a' && w[0] <= 'z') {
                    out += std::string(out.empty() ? "; did you mean: " : ", ") + s.verb + " " + s.forms[i];
                    // One hit is enough for a form, so it is suggested once even if several of its
                    // words match.
                    break;
                }
            }
        }
    }
    return out;
}

// The name of a variable the line expands ($NAME or ${NAME}) whose value
// holds a glob character, or "".
std::string globInVariable(const std::string &line)
{
    for (char **e = environ; *e != nullptr; ++e) {
        const char *eq = strchr(*e, '=');
        if (eq == nullptr || strpbrk(eq + 1, GLOB_CHARS) == nullptr)
            continue;
        std::string name(*e, (size_t)(eq - *e));
        for (size_t at = line.find("$" + name); at != std::string::npos; at = line.find("$" + name, at + 1)) {
            // The name must end here: with a variable HOME, "$HOMEDIR" is another variable and
            // does not count. Reading at the end of a const string gives '\0', which ends the name
            // too.
            char next = line[at + 1 + name.size()]; // '\0' at the end
            if (!isalnum((unsigned char)next) && next != '_')
                return name;
        }
        // In the braced form the name is followed by the closing brace or by an operator, as in
        // ${NAME:-x}. Requiring one of these keeps a longer name from matching.
        for (const char *tail : {"}", ":", "-", "+", "=", "?"})
            if (line.find("${" + name + tail) != std::string::npos)
                return name;
    }
    return "";
}

const char *wordexpError(int rc)
{
    // Called only with a non-zero result. The default also takes running out of memory.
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

std::string programList()
{
    std::string out;
    for (const char *p : PROGRAMS)
        out += std::string(out.empty() ? "" : ", ") + p;
    return out + " (consoleKeeper's output is moduleLink's)";
}

bool parseNumber(const std::string &text, double *value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    double v = strtod(text.c_str(), &end);
    // strtod accepts "nan", and a NaN would slip through range tests such as `c.limit <= 0`, since
    // its comparisons are false. It is the one value that differs from itself. On failure `*value`
    // is left as it was.
    if (*end != '\0' || v != v)
        return false;
    *value = v;
    return true;
}

const std::vector<CommandEntry> &commandTable()
{
    return table;
}

// The verb must match exactly, case included. The pointer leads into the constant table, so it
// stays valid and must not be freed; nullptr means an unknown verb.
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

// `*cmd` is written only for a complete match and `*error` only for a bad line, so a caller must
// look at the result before it uses either. The command is built in `c` until then.
ParseResult parseCommand(const std::string &line, Command *cmd, std::string *error)
{
    // Blank lines and comments leave before anything is expanded, so a comment may hold unbalanced
    // quotes or undefined variables. A # counts only as the first visible character.
    size_t first = line.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || line[first] == '#')
        return ParseResult::Empty;
    // The escapes must go first: once wordexp has removed the quotes, it can no longer be told
    // which backslashes stood inside them.
    std::string guarded = controlEscapes(line);
    for (char &ch : guarded) {
        if (ch >= '\x01' && ch <= '\x03') {
            *error = "a control character in the line";
            return ParseResult::Bad;
        }
        if (const char *g = strchr(GLOB_CHARS, ch))
            ch = GLOB_STANDINS[g - GLOB_CHARS];
    }
    std::string variable = globInVariable(guarded);
    if (!variable.empty()) {
        *error = "the variable " + variable + " holds * ? or [, which would name files of this machine; write the "
                 "text itself";
        return ParseResult::Bad;
    }
    wordexp_t we;
    // WRDE_NOCMD makes command substitution an error, so that splitting a line runs no command
    // from it. WRDE_UNDEF reports an undefined variable, which would otherwise become empty text
    // and shift the arguments.
    int rc = wordexp(guarded.c_str(), &we, WRDE_NOCMD | WRDE_UNDEF);
    if (rc != 0) {
        // Running out of space is the one error after which wordexp may leave words allocated.
        if (rc == WRDE_NOSPACE)
            wordfree(&we);
        *error = wordexpError(rc);
        return ParseResult::Bad;
    }
    // The words are copied, because wordfree releases the originals on the next line.
    std::vector<std::string> words(we.we_wordv, we.we_wordv + we.we_wordc);
    wordfree(&we);
    for (std::string &w : words)
        for (char &ch : w)
            if (const char *g = ch != '\0' ? strchr(GLOB_STANDINS, ch) : nullptr)
                ch = GLOB_CHARS[g - GLOB_STANDINS];
    // A line can still vanish here, for instance one that is only a variable with an empty value.
    if (words.empty())
        return ParseResult::Empty;
    Command c;
    // The line is kept as it was typed, without the indent and the line end, with quotes and
    // variables unexpanded. The messages quote it.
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
    // The limit has to come off before matching, as no form contains it: "wait up within 30"
    // leaves the argument "up" and a limit of 30. For another verb, "within" is an ordinary word.
    if (c.verb == "wait" && n >= 2 && c.args[n - 2] == "within") {
        if (!parseNumber(c.args[n - 1], &c.limit) || c.limit <= 0) {
            *error = "\"within\" takes a number of seconds, not \"" + c.args[n - 1] + "\"";
            return ParseResult::Bad;
        }
        c.args.resize(n - 2);
    }
    // Forms are tried in table order and the first that fits decides. The form itself is not
    // passed on; the command carries only its words.
    for (int i = 0; entry->forms[i] != nullptr; ++i) {
        if (!matchesForm(entry->forms[i], c.args))
            continue;
        // A program's output: one of the programs the board keeps it for.
        std::string form = entry->forms[i];
        size_t at = form.find("output PROGRAM");
        if (at != std::string::npos) {
            // The position comes from the words in front of "output PROGRAM": none puts the
            // program at argument 1, while "no output PROGRAM TEXT" has one and puts it at
            // argument 2. This holds as long as no optional word stands before it.
            const std::string &program = c.args[splitSpaces(form.substr(0, at)).size() + 1];
            // A wrong program name ends the parse at once, so that the message can list the valid
            // names and not just the forms.
            if (std::find(std::begin(PROGRAMS), std::end(PROGRAMS), program) == std::end(PROGRAMS)) {
                *error = "no program \"" + program + "\" with an output of its own; one of " + programList();
                return ParseResult::Bad;
            }
        }
        *cmd = c;
        return ParseResult::Command;
    }
    // For a verb whose first form begins with N, a bad or missing number is reported before
    // anything else, because it would make all the forms fail and hide the real mistake.
    if (entry->forms[0] != nullptr && std::string(entry->forms[0]).compare(0, 2, "N ") == 0 &&
        (c.args.empty() || !matchWord("N", c.args[0]))) {
        *error = std::string(c.verb == "module" ? "a module" : "N") + " is a number from 1 to 4" +
                 (c.args.empty() ? "" : ", not \"" + c.args[0] + "\"");
        return ParseResult::Bad;
    }
    // No form matched, so this pass only looks for a message. The first form with the right shape
    // and one wrong value is quoted: "button hold abc" gets "SECONDS must be a number of seconds,
    // 0 or more, not "abc"". A line without such a form gets the full list.
    for (int i = 0; entry->forms[i] != nullptr; ++i) {
        std::string bad;
        if (fitsShape(splitSpaces(entry->forms[i]), 0, c.args, 0, &bad) && !bad.empty()) {
            *error = "\"" + c.line + "\": " + bad + " (" + c.verb + " " + entry->forms[i] + ")";
            return ParseResult::Bad;
        }
    }
    *error = "\"" + c.line + "\" fits none of: " + formsOf(*entry);
    return ParseResult::Bad;
}

std::string helpText()
{
    std::string out;
    for (const CommandEntry &s : table) {
        std::string verb = s.verb;
        // The padding aligns the help texts after eight columns. The test comes before the
        // subtraction because the size is unsigned and a longer verb would wrap round to a huge
        // count.
        out += "  " + verb + std::string(verb.size() < 8 ? 8 - verb.size() : 0, ' ') + " " + s.help + "\n";
    }
    return out + "  (help VERB shows a command's forms; a line starting with # is a comment)\n";
}

std::string helpDetails(const CommandEntry &entry)
{
    // Copied into a string so that == compares the text and not the pointers. The details below
    // are written by hand, so a new form in the table needs its explanation added here; other
    // verbs get an empty text.
    const std::string verb = entry.verb;
    if (verb == "module")
        return "  web server: up (answers), down (nothing listens), unreachable, hang, stall, reset, status CODE,\n"
               "  stall after BYTES / reset after BYTES (of an upload's body), reboot silently (reboots on the\n"
               "  reboot request without answering it), answer early (a final 200 at an upload's head, none of\n"
               "  its body taken), trickle (an answer that never ends, 3 bytes a second), power loss (its\n"
               "  connections left half-open, new ones unanswered), flash BYTES (an image larger than BYTES\n"
               "  refused with 413), boot silent (while it boots, no answer at all, not even to the connect)\n"
               "  (at run time through the web servers' control FIFO where they have one; else up, down and\n"
               "  status 401 by a restart)\n"
               "  serial port: silent [PHASES: mac,version,provision,status], chattering [MS] [TEXT],\n"
               "  flooding [MS] [TEXT] (a text whenever the last has left, every MS at most), garbled\n"
               "  (random bytes for every answer), breaks [MS] (a break, a NUL, every MS: 170), break at\n"
               "  BYTES (a break in place of that byte of every answer), mac MAC,\n"
               "  version TEXT, delay MS (the bank starts again with them; on the virtual box only before\n"
               "  start); down is both: silent on the serial port and no web server\n"
               "  console: refuse (its console client exits at once, from its next start), accept\n";
    if (verb == "platform")
        return "  tmp full: one file (/tmp/simbox-tmp-filler) takes what /tmp has left; the controller's reboot\n"
               "  and a power cut empty /tmp, the file with it. The simulated board's /tmp is a tmpfs of the\n"
               "  box's size only when it runs as root (else refused); the virtual box refuses it (its guest's\n"
               "  /tmp is RAM of a 64 MB machine mostly taken by its Debian system: filling it starved the guest)\n";
    if (verb == "update")
        return "  parts (update build): LPC1830 the module image, NUC977 the controller's own image (the box\n"
               "  skips it), any other CPU name one more module child; product=ID (the box takes only its own,\n"
               "  KVD-4X, the whole name), version=V (the module image's fwVersion), encrypt=N (the module\n"
               "  image's encryption type: the box takes only 0)\n"
               "  the box's answer: moduleFwUpdate says \"get correct file.\" or, for a package it rejects,\n"
               "  \"get wrong file.\"; then \"update module N failed\" for an upload that failed, \"update successful.\"\n"
               "  once the uploads are done (also when one failed), \"now reboot\"\n";
    // The two verbs share the list of programs and texts but differ in where they start looking,
    // so only the last paragraph depends on the verb.
    if (verb == "wait" || verb == "expect")
        return "  PROGRAM: " + programList() + "\n"
               "  lines scripts wait for: moduleFwUpdate \"get correct file.\", \"get wrong file.\" (the package\n"
               "  rejected), \"update successful.\", \"update module N failed\", \"now reboot\", \"[reportLastUpdate]\n"
               "  the last firmware update did not finish\" (at the start after an interrupted update);\n"
               "  resetButton \"Now DHCP->STATIC\", \"Now STATIC->DHCP\", \"Blink 2 Time!!!\"; the factory default:\n"
               "  resetButton \"Now is Reset Default Mode.\", \"Done!!!\", \"Blink 4 Time!!!\" and the event\n"
               "  wait event UpgradeSlaveVersionQuery \"Sys Default\\r\"\n"
               "  in double quotes \\r, \\n and \\t are a carriage return, a line feed and a tab; \\\\ and \\\" a\n"
               "  backslash and a quote\n" +
               (verb == "wait"
                    ? "  wait output, wait event and wait reboot look only after what the previous such wait found\n"
                      "  (wait output: per program), so a script can wait for the same text twice\n"
                    : "  expect [no] output reads the program's output of the whole run after the last wait output\n"
                      "  on it matched (all of it when none did), across reboots; expect [no] file PATH may hold\n"
                      "  * ? [ matched against the box's files\n");
    return "";
}

std::string helpText(const CommandEntry &entry)
{
    std::string out;
    // One form per line, each with its verb, so that a line can be copied as it stands; the empty
    // form gets no trailing space.
    for (int i = 0; entry.forms[i] != nullptr; ++i)
        out += std::string("  ") + entry.verb + (entry.forms[i][0] != '\0' ? " " : "") + entry.forms[i] + "\n";
    return out + "  " + entry.help + "\n";
}

} // namespace sim
