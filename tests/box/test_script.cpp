// Box scripts: every line checked before the box starts, with the file and
// line named; a failed expectation stops the run with what was seen.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include "board.h"
#include "script.h"

namespace {

// Checks a script's two ways to fail: a line that does not parse, found before the box starts, and
// an expectation that does not hold, found while it runs. The first test calls the parser
// directly; the second runs the simbox program through runScript and tells the cases apart by exit
// status and output.
TEST(BoxScript, EveryBadLineIsNamedBeforeAnythingRuns)
{
    std::string text = "# setup\n"
                       "module 3 down\n"
                       "button hold\n"
                       "\n"
                       "wait event X within soon\n"
                       "update\n"
                       "teleport\n";
    std::vector<std::string> errors;
    std::vector<sim::ScriptLine> lines = sim::parseScript(text, "t.box", &errors);
    // Parsing goes on past a bad line, so one pass reports all three.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].rfind("t.box:3: ", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1].rfind("t.box:5: ", 0), 0u) << errors[1];
    EXPECT_EQ(errors[2].rfind("t.box:7: ", 0), 0u) << errors[2];
    ASSERT_EQ(lines.size(), 2u);
    // Comments and blank lines yield no entry but still count, so numbers match the file.
    EXPECT_EQ(lines[0].number, 2);
    EXPECT_EQ(lines[1].number, 6);
}

// Appends to out, so a caller that reuses the string clears it first. Gives -1 when the shell did
// not exit normally.
int runScript(const std::string &path, std::string *out)
{
    std::string cmd = "'" + sim::simDir() + "/simbox' --script '" + path + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(BoxScript, AFailedExpectationStopsTheRunWithWhatWasSeen)
{
    std::string dir = sim::makeTempDir("boxscript");
    std::string bad = dir + "/bad.box", failing = dir + "/failing.box";
    sim::writeFile(bad, "start\nbutton hold\n");
    sim::writeFile(failing, "expect config network.eth0.bootProto STATIC\nshow events\n");
    std::string out;
    EXPECT_EQ(runScript(bad, &out), 2);
    EXPECT_NE(out.find("bad.box:2: "), std::string::npos) << out;
    EXPECT_EQ(out.find("board root"), std::string::npos) << "the box started: " << out;

    out.clear();
    EXPECT_EQ(runScript(failing, &out), 1);
    EXPECT_NE(out.find("FAILED: expect config network.eth0.bootProto STATIC"), std::string::npos) << out;
    EXPECT_NE(out.find("seen: network.eth0.bootProto = DHCP"), std::string::npos) << out;
    EXPECT_NE(out.find("failing.box:1: failed; the script stops here"), std::string::npos) << out;
    // Output of the second line, "show events", which must not be reached.
    EXPECT_EQ(out.find("events seen on the bus"), std::string::npos) << out;
    EXPECT_NE(out.find("stopping every program and simulator"), std::string::npos) << out;
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

} // namespace
