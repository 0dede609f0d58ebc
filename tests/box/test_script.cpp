// Box scripts: every line checked before the box starts, with the file and
// line named; a failed expectation stops the run with what was seen.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include "board.h"
#include "nativeboard.h"
#include "scenario.h"
#include "script.h"

namespace {

// Two good lines stand among three bad ones, so a parser that gave up at the first error, or that
// lost the good lines around it, would fail here.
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
    // An assertion, because the indexing below would run past the end of a shorter list.
    ASSERT_EQ(errors.size(), 3u);
    // rfind with position 0 can match only at the very start, so this is a prefix test; the
    // wording of the reason after the line number is left open.
    EXPECT_EQ(errors[0].rfind("t.box:3: ", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1].rfind("t.box:5: ", 0), 0u) << errors[1];
    EXPECT_EQ(errors[2].rfind("t.box:7: ", 0), 0u) << errors[2];
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].number, 2);
    EXPECT_EQ(lines[1].number, 6);
}

// A script's errors of both kinds, bad lines and names of checks or steps
// the session lacks, come in the order of their lines.
TEST(BoxScript, ErrorsComeInLineOrder)
{
    // The session is never started. It is here to be asked which checks and steps exist, so the
    // machinery has to be added before parseScript gets it as its last argument.
    sim::NativeBoard board;
    sim::Session session(board, [](const std::string &) {});
    sim::addScenarioMachinery(session);
    std::string text = "start\n"
                       "check versionz\n"
                       "button hold x\n"
                       "step filez\n"
                       "wait check nosuch within 5\n"
                       "teleport\n";
    std::vector<std::string> errors;
    sim::parseScript(text, "t.box", &errors, &session);
    ASSERT_EQ(errors.size(), 5u);
    const char *want[] = {"t.box:2: no check \"versionz\"", "t.box:3: ", "t.box:4: no step \"filez\"",
                          "t.box:5: no check \"nosuch\"", "t.box:6: no command \"teleport\""};
    for (size_t i = 0; i < errors.size(); ++i)
        EXPECT_EQ(errors[i].rfind(want[i], 0), 0u) << errors[i];
}

// Runs simbox on one script and returns its exit status, or -1 when it did not exit by itself.
// Output is appended to `out`, so a caller that runs it twice clears the string in between. The
// path goes between single quotes in a shell command and must not contain one itself.
int runScript(const std::string &path, std::string *out)
{
    // Standard error is joined to standard output, so messages from either can be found in the one
    // string.
    std::string cmd = "'" + sim::simDir() + "/simbox' --script '" + path + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    // Reads to the end of the output before pclose, so that simbox is not cut off while still
    // writing. The buffer has no terminating zero, hence the append with a length.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out->append(buf, n);
    int status = pclose(p);
    // An exit status lies between 0 and 255, so -1 cannot be mistaken for one.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(BoxScript, AFailedExpectationStopsTheRunWithWhatWasSeen)
{
    std::string dir = sim::makeTempDir("boxscript");
    std::string bad = dir + "/bad.box", failing = dir + "/failing.box";
    sim::writeFile(bad, "start\nbutton hold\n");
    // The second line is there to be skipped: its output must be missing after the first line
    // fails.
    sim::writeFile(failing, "expect config network.eth0.bootProto STATIC\nshow events\n");
    std::string out;
    // The exit status tells the outcomes apart: 2 for a script refused before the start, 1 for a
    // failed expectation, 0 for a script that ran through.
    EXPECT_EQ(runScript(bad, &out), 2);
    EXPECT_NE(out.find("bad.box:2: "), std::string::npos) << out;
    EXPECT_EQ(out.find("board root"), std::string::npos) << "the box started: " << out;
    // A check or step the box does not have is a bad line too, found
    // before the box starts.
    std::string misspelt = dir + "/misspelt.box";
    sim::writeFile(misspelt, "start\ncheck imagez\nwait check blink within 5\nstep file\ncheck images\n");
    out.clear();
    EXPECT_EQ(runScript(misspelt, &out), 2);
    EXPECT_NE(out.find("misspelt.box:2: no check \"imagez\""), std::string::npos) << out;
    EXPECT_NE(out.find("misspelt.box:3: no check \"blink\""), std::string::npos) << out;
    EXPECT_NE(out.find("misspelt.box:4: no step \"file\""), std::string::npos) << out;
    EXPECT_EQ(out.find("misspelt.box:5"), std::string::npos) << out;
    EXPECT_EQ(out.find("board root"), std::string::npos) << "the box started: " << out;

    out.clear();
    EXPECT_EQ(runScript(failing, &out), 1);
    EXPECT_NE(out.find("FAILED: expect config network.eth0.bootProto STATIC"), std::string::npos) << out;
    EXPECT_NE(out.find("seen: network.eth0.bootProto = DHCP"), std::string::npos) << out;
    EXPECT_NE(out.find("failing.box:1: failed; the script stops here"), std::string::npos) << out;
    EXPECT_EQ(out.find("events seen on the bus"), std::string::npos) << out;
    // A failed script still has to take the box down in order.
    EXPECT_NE(out.find("stopping every program and simulator"), std::string::npos) << out;
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

// A rejected package, then a package of this machine the box takes, then a
// module's new firmware read at the next start-up: the checks judge what
// this run did, per module and per start-up, and the expectations read the
// box's output and files, not this machine's.
TEST(BoxScript, ChecksJudgeWhatThisRunDid)
{
    std::string dir = sim::makeTempDir("boxscript");
    std::string image = dir + "/LPC1830_app.bin", controller = dir + "/NUC977_app.bin", pkg = dir + "/given.bin";
    std::string data;
    // Since 7 and 256 share no factor, the bytes run through all 256 values before repeating: 3,
    // 10, 17 and so on, with 255 at i = 36 and 6 at i = 37. An image cut short or with bytes
    // swapped would therefore differ from it.
    for (int i = 0; i < 40000; ++i)
        data += (char)(i * 7 + 3);
    sim::writeFile(image, data);
    sim::writeFile(controller, std::string(4096, 'c'));
    // The rest of the test needs this package, so a failing fwpkg ends it here.
    ASSERT_EQ(system(("'" + sim::binDir() + "/fwpkg' create '" + pkg + "' --child '" + controller +
                      "' --cpu NUC977 --child '" + image + "' --cpu LPC1830 > /dev/null")
                         .c_str()),
              0);
    std::string script = dir + "/run.box";
    // Order matters. The "expect no output" must hold right after the wait found that same line,
    // so a line taken by a wait no longer counts. The new version of module 2 is set before the
    // second reboot, as it is read at a start-up. The fw18 file must exist after the rejected
    // update, and no fw file may be left at the end.
    sim::writeFile(script, "factory SerialNumber SN-0042\n"
                           "factory SerialNumber\n"
                           "update build product=OTHER-BOX\n"
                           "wait output moduleFwUpdate \"get wrong file.\" within 30\n"
                           "expect no output moduleFwUpdate \"get wrong file.\"\n"
                           "expect file /tmp/fw18*.bin\n"
                           "update " + pkg + "\n"
                           "wait reboot within 150\n"
                           "expect output moduleFwUpdate \"now reboot\"\n"
                           "check blinks\n"
                           "check images\n"
                           "check module-reboots\n"
                           "module 2 version 2.2.10\n"
                           "reboot\n"
                           "wait reboot within 120\n"
                           "wait check versions within 30\n"
                           "expect no file /tmp/fw*.bin\n");
    std::string out;
    // Status 0 means that each line of the script held; the searches below then look at what was
    // printed on the way.
    EXPECT_EQ(runScript(script, &out), 0) << out;
    // Printed by the second factory line, which gives no value and so reads back what the first
    // one set.
    EXPECT_NE(out.find("SerialNumber: \"SN-0042\""), std::string::npos) << out;
    EXPECT_NE(out.find("[ ok ] the front LED blinked while the update ran"), std::string::npos) << out;
    EXPECT_NE(out.find("[ ok ] each answering module received exactly the package's module image: 1: yes, 2: yes, "
                       "3: yes, 4: yes"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[ ok ] the versions published are the modules' own, normalised"), std::string::npos) << out;
    EXPECT_NE(out.find("2: 2.2.10 -> 2.2.10"), std::string::npos) << out;
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

} // namespace
