// The engineer's command language of the simulated box: one line, one
// command, the same at the interactive prompt and in a script file.
//
// A line is split into words as the shell does (wordexp(3) without command
// substitution: quotes, backslashes, $VARIABLES and ~ work; the characters
// | & ; < > ( ) { } must be quoted; * ? [ stay as they are written: a
// line never names files of this machine by a pattern, and a variable
// holding one is refused). A line whose first word starts with #
// is a comment. The first word is the verb; the others must fit one of the
// verb's forms in the command table (forms like "hold SECONDS" or
// "N status CODE"): lower-case words are literal (a|b: either), upper-case
// words are values (SECONDS, MS and LIMIT numbers of seconds or ms, N a
// module 1-4, CODE an HTTP status, LEVEL 0 or 1), [X] may be left out and
// X... takes every word left. A trailing "within SECONDS" sets the limit of
// a command that waits.
#ifndef SIM_COMMAND_H
#define SIM_COMMAND_H

#include <string>
#include <vector>

namespace sim {

struct Command {
    std::string verb;
    std::vector<std::string> args;
    double limit = -1; // "within SECONDS", or -1
    std::string line;  // the line as written
};

struct CommandEntry {
    const char *verb;
    const char *forms[32]; // each form's words after the verb; ended by nullptr
    const char *help;      // one line
};

// The table of commands, in the order `help` lists them.
const std::vector<CommandEntry> &commandTable();
const CommandEntry *findCommand(const std::string &verb);

enum class ParseResult { Command, Empty, Bad };

// Parses a line; Empty for a blank or comment line; Bad with the reason in
// *error (naming the word, the expected forms).
ParseResult parseCommand(const std::string &line, Command *cmd, std::string *error);

// True when args fit the form (the words after the verb).
bool matchesForm(const std::string &form, const std::vector<std::string> &args);

// `help`: one line per command; `help VERB`: its forms and its line.
std::string helpText();
std::string helpText(const CommandEntry &entry);
// What `help VERB` adds for some verbs: the values a form takes, the lines
// scripts most often wait for.
std::string helpDetails(const CommandEntry &entry);

// The programs whose output `wait output`, `expect output` and `show
// output` read, as one line.
std::string programList();

// Numbers as the language writes them (seconds may have a fraction).
bool parseNumber(const std::string &text, double *value);

} // namespace sim

#endif
