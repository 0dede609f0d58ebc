#include "monitor.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include <readline/history.h>
#include <readline/readline.h>

namespace sim {

namespace {

const char *const PROMPT = "box> ";
bool promptShown = false;
bool gotLine = false, gotEnd = false;
std::string line;
std::string historyPath;

void onLine(char *text)
{
    if (text == nullptr) {
        gotEnd = true;
        return;
    }
    line = text;
    gotLine = true;
    free(text);
    // Into the history before readline sets up the next line, so that the
    // first step back recalls this one.
    Command cmd;
    std::string error;
    if (parseCommand(line, &cmd, &error) != ParseResult::Empty) {
        add_history(line.c_str());
        if (!historyPath.empty())
            append_history(1, historyPath.c_str());
    }
}

} // namespace

void monitorPrint(const std::string &text)
{
    if (!promptShown) {
        printf("%s\n", text.c_str());
        fflush(stdout);
        return;
    }
    // The line being typed goes away, the text comes, the line comes back
    // as it was (cursor included).
    char *saved = rl_copy_text(0, rl_end);
    int point = rl_point;
    char *prompt = rl_prompt != nullptr ? strdup(rl_prompt) : strdup("");
    rl_set_prompt("");
    rl_replace_line("", 0);
    rl_redisplay();
    printf("%s\n", text.c_str());
    fflush(stdout);
    rl_set_prompt(prompt);
    rl_replace_line(saved, 0);
    rl_point = point;
    rl_redisplay();
    free(saved);
    free(prompt);
}

int runMonitor(Session &session, const std::string &historyFile)
{
    // Each line is appended as it is taken (a run cut short keeps them);
    // the file is made on the first run and kept to its last 1000 lines.
    historyPath = historyFile;
    if (!historyFile.empty() && read_history(historyFile.c_str()) != 0)
        write_history(historyFile.c_str());
    // Ctrl-C and the other signals stay with the program's own handlers.
    rl_catch_signals = 0;
    rl_catch_sigwinch = 0;
    monitorPrint("type help for the commands; quit, Ctrl-D or Ctrl-C stop the box");
    rl_callback_handler_install(PROMPT, onLine);
    promptShown = true;
    int rc = 0;
    while (!stopRequested && !gotEnd) {
        fd_set in;
        FD_ZERO(&in);
        FD_SET(0, &in);
        struct timeval tv = {0, 20000};
        if (select(1, &in, nullptr, nullptr, &tv) > 0)
            rl_callback_read_char();
        if (gotLine) {
            gotLine = false;
            std::string text = line;
            Command cmd;
            std::string error;
            ParseResult r = parseCommand(text, &cmd, &error);
            if (r == ParseResult::Bad) {
                monitorPrint(error);
            } else if (r == ParseResult::Command) {
                // No prompt while the command runs; its output comes as
                // plain lines.
                rl_set_prompt("");
                rl_redisplay();
                Outcome o = session.execute(cmd);
                rl_set_prompt(PROMPT);
                rl_redisplay();
                if (o == Outcome::Quit)
                    break;
            }
        }
        session.tick();
    }
    rl_callback_handler_remove();
    promptShown = false;
    if (!historyFile.empty())
        history_truncate_file(historyFile.c_str(), 1000);
    printf("\n");
    if (stopRequested)
        rc = 130;
    session.stop();
    return rc;
}

} // namespace sim
