// The command language of the engineer's box: lines into commands, from a
// table; the table's own forms; the views of the board's records.
#include <gtest/gtest.h>

#include <sstream>

#include "board.h"
#include "boxview.h"
#include "command.h"

using sim::Command;
using sim::ParseResult;

namespace {

// For an empty or a bad line `words` stays empty and is not compared. `limit` is the number after
// "within", or -1 when the line has none.
struct LineCase {
    const char *line;
    ParseResult result;
    std::vector<std::string> words; // verb then args, for a command
    double limit;
};

TEST(CommandLanguage, LinesFromATable)
{
    // Good and bad lines of one command stand together to mark where its form ends: modules 1 to 4
    // are accepted but 0 and 5 are not, and a limit of 0 is refused like one that is no number.
    // Quotes are gone from the expected words, and "within 20" shows up in the limit and not among
    // the words.
    const LineCase cases[] = {
        {"", ParseResult::Empty, {}, -1},
        {"   \t", ParseResult::Empty, {}, -1},
        {"# a comment line", ParseResult::Empty, {}, -1},
        {"  # indented comment", ParseResult::Empty, {}, -1},
        {"button hold 10.5", ParseResult::Command, {"button", "hold", "10.5"}, -1},
        {"button hold", ParseResult::Bad, {}, -1},
        {"button hold soon", ParseResult::Bad, {}, -1},
        {"button hold -2", ParseResult::Bad, {}, -1},
        {"button push", ParseResult::Bad, {}, -1},
        {"button press extra", ParseResult::Bad, {}, -1},
        {"frobnicate 3", ParseResult::Bad, {}, -1},
        {"module 3 down", ParseResult::Command, {"module", "3", "down"}, -1},
        {"module 5 down", ParseResult::Bad, {}, -1},
        {"module 0 up", ParseResult::Bad, {}, -1},
        {"module 3 status 503", ParseResult::Command, {"module", "3", "status", "503"}, -1},
        {"module 2 answer early", ParseResult::Command, {"module", "2", "answer", "early"}, -1},
        {"module 2 trickle", ParseResult::Command, {"module", "2", "trickle"}, -1},
        {"module 2 power loss", ParseResult::Command, {"module", "2", "power", "loss"}, -1},
        {"module 2 flash 65536", ParseResult::Command, {"module", "2", "flash", "65536"}, -1},
        {"module 2 boot silent", ParseResult::Command, {"module", "2", "boot", "silent"}, -1},
        {"module 2 flash", ParseResult::Bad, {}, -1},
        {"module 2 answer late", ParseResult::Bad, {}, -1},
        {"module 3 status 42", ParseResult::Bad, {}, -1},
        {"module 3 status", ParseResult::Bad, {}, -1},
        {"module 2 silent version,status", ParseResult::Command, {"module", "2", "silent", "version,status"}, -1},
        {"module 2 silent", ParseResult::Command, {"module", "2", "silent"}, -1},
        {"module 1 chattering 150 .", ParseResult::Command, {"module", "1", "chattering", "150", "."}, -1},
        {"module 1 flooding", ParseResult::Command, {"module", "1", "flooding"}, -1},
        {"bank switch 50", ParseResult::Command, {"bank", "switch", "50"}, -1},
        {"bank switch 1 late", ParseResult::Command, {"bank", "switch", "1", "late"}, -1},
        {"bank switch 1 early", ParseResult::Bad, {}, -1},
        {"bank selector hang", ParseResult::Command, {"bank", "selector", "hang"}, -1},
        {"bank selector 400 6", ParseResult::Command, {"bank", "selector", "400", "6"}, -1},
        {"bank selector broken", ParseResult::Bad, {}, -1},
        {"bank ctrl-c 20", ParseResult::Command, {"bank", "ctrl-c", "20"}, -1},
        {"module 2 breaks", ParseResult::Command, {"module", "2", "breaks"}, -1},
        {"module 2 break at 3", ParseResult::Command, {"module", "2", "break", "at", "3"}, -1},
        {"module 2 break at", ParseResult::Bad, {}, -1},
        {"module 1 mac 02-4e-7a-00-00-77", ParseResult::Command, {"module", "1", "mac", "02-4e-7a-00-00-77"}, -1},
        {"module 1 delay", ParseResult::Bad, {}, -1},
        {"platform stop-holder bus-take UpgradeSlaveVersionQuery", ParseResult::Command,
         {"platform", "stop-holder", "bus-take", "UpgradeSlaveVersionQuery"}, -1},
        {"platform stop-holder config-rename", ParseResult::Command, {"platform", "stop-holder", "config-rename"}, -1},
        {"platform stop-holder bus-record-half", ParseResult::Bad, {}, -1},
        {"platform stop-holder status-rename extra", ParseResult::Bad, {}, -1},
        {"platform publishers 12 100 systemStatusConfigChanged", ParseResult::Command,
         {"platform", "publishers", "12", "100", "systemStatusConfigChanged"}, -1},
        {"platform publishers 12 x t", ParseResult::Bad, {}, -1},
        {"platform stop-holder somewhere", ParseResult::Bad, {}, -1},
        {"platform release-holder", ParseResult::Command, {"platform", "release-holder"}, -1},
        {"platform tmp full", ParseResult::Command, {"platform", "tmp", "full"}, -1},
        {"platform tmp free", ParseResult::Command, {"platform", "tmp", "free"}, -1},
        {"platform tmp", ParseResult::Bad, {}, -1},
        {"platform tmp empty", ParseResult::Bad, {}, -1},
        {"wait event CURLUpdatePath within 20", ParseResult::Command, {"wait", "event", "CURLUpdatePath"}, 20},
        {"wait event CURLUpdatePath /tmp/fw1830.bin", ParseResult::Command,
         {"wait", "event", "CURLUpdatePath", "/tmp/fw1830.bin"}, -1},
        {"wait event X within soon", ParseResult::Bad, {}, -1},
        {"wait event X within 0", ParseResult::Bad, {}, -1},
        {"wait up within 300", ParseResult::Command, {"wait", "up"}, 300},
        {"wait 2.5", ParseResult::Command, {"wait", "2.5"}, -1},
        {"wait -1", ParseResult::Bad, {}, -1},
        {"wait output resetButton \"Blink 2 Time!!!\"", ParseResult::Command,
         {"wait", "output", "resetButton", "Blink 2 Time!!!"}, -1},
        {"wait clients 4 within 40", ParseResult::Command, {"wait", "clients", "4"}, 40},
        {"publish systemStatusConfigChanged 'system.update'", ParseResult::Command,
         {"publish", "systemStatusConfigChanged", "system.update"}, -1},
        {"publish t '{\"a\": 1}'", ParseResult::Command, {"publish", "t", "{\"a\": 1}"}, -1},
        {"publish t {\"a\":1}", ParseResult::Bad, {}, -1},      // braces need quotes
        {"shell echo $(reboot)", ParseResult::Bad, {}, -1},     // no command substitution
        {"shell echo `reboot`", ParseResult::Bad, {}, -1},
        {"shell 'unbalanced", ParseResult::Bad, {}, -1},
        {"shell cat /proc/meminfo", ParseResult::Command, {"shell", "cat", "/proc/meminfo"}, -1},
        {"shell", ParseResult::Bad, {}, -1},
        {"expect no file /tmp/fw1830.bin", ParseResult::Command, {"expect", "no", "file", "/tmp/fw1830.bin"}, -1},
        {"expect line 202 1", ParseResult::Command, {"expect", "line", "202", "1"}, -1},
        {"expect line 202 2", ParseResult::Bad, {}, -1},
        {"expect status system.slaveMcu.isReady true", ParseResult::Command,
         {"expect", "status", "system.slaveMcu.isReady", "true"}, -1},
        {"update", ParseResult::Command, {"update"}, -1},
        {"update /tmp/pkg.bin", ParseResult::Command, {"update", "/tmp/pkg.bin"}, -1},
        {"update a b", ParseResult::Bad, {}, -1},
        {"update build LPC1830=random:1000 product=OTHER-BOX", ParseResult::Command,
         {"update", "build", "LPC1830=random:1000", "product=OTHER-BOX"}, -1},
        {"update build", ParseResult::Command, {"update", "build"}, -1},
        {"run phyReset", ParseResult::Command, {"run", "phyReset"}, -1},
        {"run resetLine 1", ParseResult::Command, {"run", "resetLine", "1"}, -1},
        {"run", ParseResult::Bad, {}, -1},
        {"show serial 3", ParseResult::Command, {"show", "serial", "3"}, -1},
        {"show serial 9", ParseResult::Bad, {}, -1},
        {"status", ParseResult::Command, {"status"}, -1},
        {"status a.b c", ParseResult::Bad, {}, -1},
        {"factory ProductID KVD-4X", ParseResult::Command, {"factory", "ProductID", "KVD-4X"}, -1},
        {"quit now", ParseResult::Bad, {}, -1},
    };
    for (const LineCase &c : cases) {
        // Names the line in the message of any expectation that fails inside this pass of the
        // loop, which the comparisons of words and limits do not do themselves.
        SCOPED_TRACE(c.line);
        Command cmd;
        std::string error;
        ParseResult r = sim::parseCommand(c.line, &cmd, &error);
        // A wrong result ends the whole test here, because the checks below depend on which result
        // it was. Rows after the failing one are then not tried.
        ASSERT_EQ(r, c.result) << error;
        if (r == ParseResult::Bad) {
            EXPECT_FALSE(error.empty());
        }
        // The command's fields are compared for an accepted line alone; for the other results the
        // table has nothing to compare them with.
        if (r != ParseResult::Command)
            continue;
        // Verb and arguments are put into one list to match the table: "wait up within 300" must
        // give "wait" and "up", with 300 in the limit.
        std::vector<std::string> words = {cmd.verb};
        words.insert(words.end(), cmd.args.begin(), cmd.args.end());
        EXPECT_EQ(words, c.words);
        // An exact comparison is sound here because 20, 300 and -1 are held exactly by a double.
        EXPECT_EQ(cmd.limit, c.limit);
    }
}

// A value that fits each placeholder of the table.
std::string sample(const std::string &word)
{
    // 1 is valid for all of these at once: as a module or channel it lies in 1 to 4, as a level it
    // is 0 or 1, and as a time or count it is positive. A new numeric placeholder in the table has
    // to be added here, or it would get the "x" below.
    if (word == "SECONDS" || word == "MS" || word == "N" || word == "LEVEL" || word == "LINE" || word == "COUNT" ||
        word == "BYTES" || word == "START-UP")
        return "1";
    // An HTTP status must lie between 100 and 599, so the 1 used for other numbers would be
    // refused.
    if (word == "CODE")
        return "503";
    // The parser checks program names against a list, so an invented word would not do.
    if (word == "PROGRAM")
        return "moduleFwUpdate";
    // Any other capitalised word is a placeholder for free text. This has to come after the
    // special cases above, which begin with a capital as well.
    if (word[0] >= 'A' && word[0] <= 'Z')
        return "x";
    // What remains is a literal word or a choice of them, and the first choice is taken: "up|down"
    // gives "up". Without a bar, find returns npos and substr keeps the whole word.
    return word.substr(0, word.find('|'));
}

TEST(CommandLanguage, BadLinesSayWhatIsWrong)
{
    // `says` is a part of the message and not the whole of it, so wording around it may change.
    // The rows want the wrong word quoted back with what would have been accepted in its place.
    const struct {
        const char *line;
        const char *says;
    } cases[] = {
        {"module 5 down", "a module is a number from 1 to 4, not \"5\""},
        {"module x silent", "a module is a number from 1 to 4, not \"x\""},
        {"module", "a module is a number from 1 to 4"},
        // A misspelt program would read an output that is never there.
        {"expect output moduleFwUpdat \"get correct file.\"", "no program \"moduleFwUpdat\""},
        {"expect no output resetButon Blink", "no program \"resetButon\""},
        {"wait output consoleKeeper ready", "consoleKeeper's output is moduleLink's"},
        {"show output box", "one of ledIndicator, resetButton, moduleFwUpdate, moduleLink"},
        // A value that is not of its kind is named with what it must be.
        {"module 3 stall after lots", "BYTES must be a number of bytes from 0 to 1073741824, not \"lots\""},
        {"button hold long", "SECONDS must be a number of seconds, 0 or more, not \"long\""},
        {"module 2 status teapot", "CODE must be an HTTP status, a number from 100 to 599, not \"teapot\""},
        {"bank selector slow 3", "MS must be a number of milliseconds, 0 or more, not \"slow\""},
        {"wait clients four", "COUNT must be a number from 0 to 100000, not \"four\""},
    };
    for (const auto &c : cases) {
        Command cmd;
        std::string error;
        EXPECT_EQ(sim::parseCommand(c.line, &cmd, &error), ParseResult::Bad) << c.line;
        // Looks for the specific explanation anywhere in the error.
        EXPECT_NE(error.find(c.says), std::string::npos) << c.line << ": " << error;
        // The general answer, that a line fits none of the command's forms, must not appear when
        // the parser can tell which word is wrong; it would bury the useful part.
        EXPECT_EQ(error.find("fits none of"), std::string::npos) << c.line << ": " << error;
    }
}

// Inside double quotes \r, \n and \t are control characters (the factory
// default's payload ends in a carriage return); \\ and \" are the
// shell's; single quotes and bare words keep a backslash's text as the shell
// does.
TEST(CommandLanguage, ControlCharactersInQuotedText)
{
    // Two layers of escapes meet here. In the source, \\r is a backslash and an r in the typed
    // line, while \r in the expected word is a real carriage return. In the third row the line
    // holds two backslashes and an r: the pair becomes one backslash and the r stays a letter.
    const struct {
        const char *line;
        std::string last; // the line's last word
    } cases[] = {
        {"wait event UpgradeSlaveVersionQuery \"Sys Default\\r\"", "Sys Default\r"},
        {"publish T \"a\\nb\\tc\"", "a\nb\tc"},
        {"publish T \"back\\\\r slash\"", "back\\r slash"},
        {"publish T \"say \\\"hi\\\"\\r\"", "say \"hi\"\r"},
        {"publish T 'as\\r written'", "as\\r written"},
        {"publish T bare\\r", "barer"},
        {"publish T \"it's\\t\"", "it's\t"},
    };
    for (const auto &c : cases) {
        Command cmd;
        std::string error;
        // Asserted, since back() on an empty argument list would be undefined.
        ASSERT_EQ(sim::parseCommand(c.line, &cmd, &error), ParseResult::Command) << c.line << ": " << error;
        EXPECT_EQ(cmd.args.back(), c.last) << c.line;
        // The command also keeps the line as it was typed, with its quotes and backslashes,
        // whatever became of the words.
        EXPECT_EQ(cmd.line, c.line);
    }
}

TEST(CommandLanguage, ALineNeverNamesThisMachinesFiles)
{
    // Files of this machine that a shell's pattern would find.
    std::string dir = sim::makeTempDir("boxglob");
    // The files have to exist: a shell leaves a pattern that matches nothing as it is, so without
    // them this test would pass even if patterns were expanded.
    sim::writeFile(dir + "/fw1830.bin", "x");
    sim::writeFile(dir + "/fw1831.bin", "x");
    // The expected words still contain *, ? and [0-9], both bare and in either kind of quotes. The
    // names are meant for the simulated box and have to reach it unexpanded.
    const struct {
        std::string line;
        std::vector<std::string> words;
    } cases[] = {
        {"expect no file " + dir + "/fw*.bin", {"expect", "no", "file", dir + "/fw*.bin"}},
        {"expect file " + dir + "/fw183?.bin", {"expect", "file", dir + "/fw183?.bin"}},
        {"run ls " + dir + "/fw[0-9]*", {"run", "ls", dir + "/fw[0-9]*"}},
        {"shell ls '/tmp/*' \"" + dir + "/*\"", {"shell", "ls", "/tmp/*", dir + "/*"}},
    };
    for (const auto &c : cases) {
        Command cmd;
        std::string error;
        ASSERT_EQ(sim::parseCommand(c.line, &cmd, &error), ParseResult::Command) << c.line << ": " << error;
        std::vector<std::string> words = {cmd.verb};
        words.insert(words.end(), cmd.args.begin(), cmd.args.end());
        EXPECT_EQ(words, c.words) << c.line;
    }
    // A variable holding a pattern would expand against them too.
    setenv("BOXTEST_PATTERN", (dir + "/fw*").c_str(), 1);
    // The counterpart to the pattern: a variable with a plain path, to show that the refusal below
    // is about the pattern and not about variables as such.
    setenv("BOXTEST_PLAIN", "/tmp/fw1830.bin", 1);
    Command cmd;
    std::string error;
    // A variable is replaced by its value, so a pattern inside it would come in after the typed
    // line was looked at. Such a line is refused, and the message has to name the variable, as its
    // value cannot be seen in the line.
    EXPECT_EQ(sim::parseCommand("expect no file $BOXTEST_PATTERN", &cmd, &error), ParseResult::Bad);
    EXPECT_NE(error.find("BOXTEST_PATTERN"), std::string::npos) << error;
    // The form with braces has to be refused as well.
    EXPECT_EQ(sim::parseCommand("expect no file ${BOXTEST_PATTERN}", &cmd, &error), ParseResult::Bad);
    ASSERT_EQ(sim::parseCommand("expect no file $BOXTEST_PLAIN", &cmd, &error), ParseResult::Command) << error;
    EXPECT_EQ(cmd.args.back(), "/tmp/fw1830.bin");
    // The environment belongs to the whole process, so the variables would otherwise still be set
    // for tests that run later in the same program.
    unsetenv("BOXTEST_PATTERN");
    unsetenv("BOXTEST_PLAIN");
    // The directory was made by this test and still holds the two files, so it is removed with its
    // contents; a result other than 0 means that this failed.
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST(CommandLanguage, AWordOfAnotherCommandIsSuggested)
{
    Command cmd;
    std::string error;
    // "press" is no verb but a word in one of the forms of "button", and that is enough for a
    // suggestion.
    ASSERT_EQ(sim::parseCommand("press the button", &cmd, &error), ParseResult::Bad);
    EXPECT_NE(error.find("did you mean: button press"), std::string::npos) << error;
    ASSERT_EQ(sim::parseCommand("frobnicate", &cmd, &error), ParseResult::Bad);
    // `error` still held the earlier suggestion when this second line was parsed, so the check
    // also shows that each call replaces the text. A word found in no command gets no suggestion.
    EXPECT_EQ(error.find("did you mean"), std::string::npos) << error;
}

// Ties the parser, the table and the help together: from each form a line is built by filling in
// its placeholders, and that line must parse. A form added to the table is covered without a
// change here, provided that `sample` has a fitting value for its placeholders.
TEST(CommandLanguage, EveryFormOfTheTableParsesAndHelpNamesEveryVerb)
{
    std::string help = sim::helpText();
    for (const sim::CommandEntry &entry : sim::commandTable()) {
        // Each command's whole line, however long.
        EXPECT_NE(help.find(std::string("  ") + entry.verb + " "), std::string::npos) << entry.verb;
        // The line break right after the text proves that the help was not cut short or wrapped.
        EXPECT_NE(help.find(std::string(entry.help) + "\n"), std::string::npos) << entry.verb;
        // The forms end with a null pointer; a table entry without it would send this loop past
        // its end.
        for (int i = 0; entry.forms[i] != nullptr; ++i) {
            std::string line = entry.verb;
            std::istringstream words(entry.forms[i]);
            std::string w;
            while (words >> w) {
                // Optional words are included in the line, without their brackets. The last
                // character is removed whatever it is, so each optional word needs brackets of its
                // own; a pair around several words would lose a letter.
                if (w[0] == '[')
                    w = w.substr(1, w.size() - 2);
                // Takes off the dots of a repeatable word, leaving one occurrence of it. This
                // comes after the brackets because the dots may stand inside them: "[WORD...]"
                // becomes "WORD..." and then "WORD". A word of just three dots is left alone.
                if (w.size() > 3 && w.compare(w.size() - 3, 3, "...") == 0)
                    w = w.substr(0, w.size() - 3);
                line += " " + sample(w);
            }
            Command cmd;
            std::string error;
            EXPECT_EQ(sim::parseCommand(line, &cmd, &error), ParseResult::Command) << line << ": " << error;
        }
    }
}

TEST(BoxView, LedEdgesAreToldAsSteadyChangesAndBlinkingRuns)
{
    sim::LedNarrator n;
    std::vector<std::string> told;
    // An edge can yield lines about earlier ones, so all that is returned is collected in order,
    // and the count below also shows that nothing extra was told.
    auto edge = [&](double at, bool lit) {
        for (const std::string &l : n.edge(at, lit))
            told.push_back(l);
    };
    edge(0.1, false);
    edge(3.0, true);     // steady: told once the next edge is far
    edge(10.0, false);   // starts a run
    edge(10.5, true);
    edge(11.0, false);   // third quick edge: the run is told
    // Adds seven edges, from 11.5 to 14.5. Twice the time is a whole number that is odd at the
    // half seconds, so those edges are lit and the full seconds dark, which goes on from the dark
    // edge at 11.0. Steps of 0.5 are exact in a double, so no edge drifts.
    for (double t = 11.5; t < 15; t += 0.5)
        edge(t, ((int)(t * 2)) % 2 == 1);
    // The seven edges of the running blink add no lines of their own; the run was told once at its
    // third edge.
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[0], "LED: dark at 0.1 s");
    EXPECT_EQ(told[1], "LED: lit at 3.0 s");
    EXPECT_EQ(told[2], "LED: blinking from 10.0 s (edges 0.50 s apart)");
    // Just 0.5 s have passed since the last edge, the same as the spacing of the run, so it cannot
    // be called ended yet.
    EXPECT_EQ(n.settle(15.0), "");   // the run may go on
    // By 16.2 the level has held for 1.7 s. The run has ten edges from 10.0 to 14.5, thus nine
    // gaps in 4.5 s, or 0.50 s each. The end is given as the time of the last edge and not as the
    // time of asking.
    EXPECT_EQ(n.settle(16.2), "LED: blinking ended at 14.5 s (10 edges, 0.50 s apart); now lit");
    // The end of the run is told once; asking again without a new edge gives an empty text.
    EXPECT_EQ(n.settle(20.0), "");
    edge(30.0, false);
    // A single edge after a finished run is a steady change again, and settle tells it when no
    // further edge comes.
    EXPECT_EQ(n.settle(32.0), "LED: dark at 30.0 s");
}

TEST(BoxView, NotableLinesOfTheProgramsOutput)
{
    // The HTML body has no line break after it, so the program's next message begins on the same
    // line. That message has to be found in the middle of the line, behind the markup and the
    // colour code.
    std::string out = "\x1b[0;32;32m[firmwareUpdateChanged] get correct file.\x1b[m\n"
                      "HTTP/1.1 200 OK\r\n"
                      "<html><body>upload done</body></html>\x1b[1;32m[CURL] [UPDATE] [KVD Module 2]: \r\n"
                      "update module 3 failed. fail count=1\r\n"
                      "#Reset diffTime: 0\r\n"
                      "Now DHCP->STATIC\n"
                      "Blink 1 Time!!!\n";
    // Left out are the HTTP status, the page's text and the button's timer line. The [CURL] line
    // also loses its trailing colon and blank, and colour codes and carriage returns are gone.
    std::vector<std::string> want = {"[firmwareUpdateChanged] get correct file.", "[CURL] [UPDATE] [KVD Module 2]",
                                     "update module 3 failed. fail count=1", "Now DHCP->STATIC", "Blink 1 Time!!!"};
    EXPECT_EQ(sim::notableLines(out), want);
}

TEST(BoxView, WhatAFailedWaitShowsOfAnOutput)
{
    // curl -i's reply (status line, headers, blank line, body) and colour
    // codes: only what a person reads.
    std::string out = "\x1b[0;32;32m[firmwareUpdateChanged] get correct file.\x1b[m\n"
                      "HTTP/1.1 200 OK\r\n"
                      "Content-Type: text/html\r\n"
                      "Content-Length: 37\r\n"
                      "\r\n"
                      "<html><body>upload done</body></html>\x1b[1;32m[CURL] [UPDATE] [KVD Module 2]: \r\n"
                      "update module 3 failed. fail count=1\r\n";
    // Unlike notableLines, this keeps the body of the reply, as it may explain why a wait failed;
    // the status line, the headers and the blank line after them go. The number is the most lines
    // to show.
    EXPECT_EQ(sim::seenText(out, 6), "[firmwareUpdateChanged] get correct file.\n"
                                     "<html><body>upload done</body></html>[CURL] [UPDATE] [KVD Module 2]: \n"
                                     "update module 3 failed. fail count=1");
    // When there are more lines than asked for, the last ones are kept.
    EXPECT_EQ(sim::seenText(out, 1), "update module 3 failed. fail count=1");
    EXPECT_EQ(sim::seenText("", 6), "(nothing)");
    // A reply made of a status line and headers leaves nothing to read, and this is said in words
    // as it is for no output at all.
    EXPECT_EQ(sim::seenText("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n", 6), "(nothing)");
    // A line of the program's own that looks like a header stays.
    EXPECT_EQ(sim::seenText("File size: 12 bytes\n", 6), "File size: 12 bytes");
}

TEST(BoxView, SerialTrafficPerChannelAndValuesAtPaths)
{
    std::string log = R"({"ev":"ready","pty":"/dev/pts/0","t":100.0}
{"arg":"3","ch":3,"ev":"select","t":100.5}
{"ev":"rx","ch":3,"hex":"56","text":"Version\r","t":101.0}
{"ev":"cmd","ch":3,"phase":"version","cmd":"Version","t":101.0}
{"ev":"tx","ch":3,"text":"1.2.15\r\n","t":101.25}
{"ev":"rx","ch":1,"text":"ROrvMac\r","t":102.0}
)";
    // Channel 3 has four records, of which the last two are wanted: the command the module heard
    // and its answer. Times are shown from the start given as 100.0, so the answer at 101.25 is
    // 1.25 s in and appears as 1.2.
    std::vector<std::string> three = sim::serialTail(log, 3, 2, 100.0);
    ASSERT_EQ(three.size(), 2u);
    EXPECT_EQ(three[0], "      1.0  ch 3  module heard  Version");
    // The line ending of the answer is shown as visible escapes, so a missing or doubled one can
    // be seen.
    EXPECT_EQ(three[1], "      1.2  ch 3  module ->     \"1.2.15\\r\\n\"");
    // Channel 0 selects all channels. The log has six records, and the "ready" one, which belongs
    // to no channel, is not among the five.
    EXPECT_EQ(sim::serialTail(log, 0, 10, 100.0).size(), 5u);

    nlohmann::json tree = nlohmann::json::parse(R"({"a":{"b":{"c":true,"s":"x"}}})");
    EXPECT_EQ(sim::valueText(sim::valueAt(tree, "a.b.c")), "true");
    // A text comes out without the quotes that JSON would put round it, so it can be compared with
    // a word typed in a command.
    EXPECT_EQ(sim::valueText(sim::valueAt(tree, "a.b.s")), "x");
    EXPECT_TRUE(sim::valueAt(tree, "a.b.d").is_null());
    // "c" is a boolean and has nothing below it. A path that goes on past such a value gives null,
    // as a missing key does, and does not throw.
    EXPECT_TRUE(sim::valueAt(tree, "a.b.c.d").is_null());
    // An empty path means the whole tree.
    EXPECT_EQ(sim::valueAt(tree, ""), tree);
}

} // namespace
