// The board root's mapping of the box's paths and shell commands.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "boardroot.h"
#include "fixture.h"

namespace {

class BoardRootMappingTest : public BoardRootTest {};

TEST_F(BoardRootMappingTest, MapsPathsUnderTheRoot)
{
    char out[512];
    ASSERT_EQ(board_path("/dev/ttyS10", out, sizeof(out)), 0);
    EXPECT_EQ(std::string(out), root + "/dev/ttyS10");
    EXPECT_NE(board_path("relative/path", out, sizeof(out)), 0);
    // The path alone is 11 characters, so it cannot fit 8 bytes whatever the root is. On failure
    // the buffer must hold an empty string, not a cut-off path that a caller could open by
    // mistake.
    char tiny[8];
    EXPECT_NE(board_path("/dev/ttyS10", tiny, sizeof(tiny)), 0);
    EXPECT_STREQ(tiny, "");

    // An empty BOX_ROOT counts as no root: paths and commands come back unchanged. The reload has
    // to follow each setenv, as in the fixture's SetUp, before the new value is tested.
    setenv("BOX_ROOT", "", 1);
    board_root_reload();
    ASSERT_EQ(board_path("/dev/ttyS10", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "/dev/ttyS10");
    ASSERT_EQ(board_shell_command("/mnt/mtd/bin/gpio_demo 1", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "/mnt/mtd/bin/gpio_demo 1");

    // A root that does not start with a slash makes even an absolute box path fail.
    setenv("BOX_ROOT", "not/absolute", 1);
    board_root_reload();
    EXPECT_NE(board_path("/dev/ttyS10", out, sizeof(out)), 0);
}

// The root of this fixture holds a space and single quotes: the mapped
// commands must still run in the shell.
TEST_F(BoardRootMappingTest, ShellCommandsRunUnderARootWithSpacesAndQuotes)
{
    ASSERT_EQ(board_make_dirs("/mnt/mtd/bin"), 0);
    ASSERT_EQ(board_make_dirs("/tmp"), 0);
    std::ofstream(root + "/mnt/mtd/bin/tool") << "#!/bin/sh\necho \"ran $1\" > \"$2\"\n";
    chmod((root + "/mnt/mtd/bin/tool").c_str(), 0755);

    // Order matters: the third and fifth commands read /tmp/out1, which the first one writes. In
    // the second, the path inside single quotes is text and must come out unmapped, while the
    // redirection target after it is mapped.
    struct {
        const char *command;
        const char *fileBoxPath;
        const char *expected;
    } cases[] = {
        {"/mnt/mtd/bin/tool one /tmp/out1", "/tmp/out1", "ran one\n"},
        {"echo 'text /tmp/kept' > /tmp/out2", "/tmp/out2", "text /tmp/kept\n"},
        {"cat /tmp/out1>/tmp/out3", "/tmp/out3", "ran one\n"},
        {"echo \"/quoted\" | cat > /tmp/out4 &", "/tmp/out4", "/quoted\n"},
        {"cat /tmp/out1 >/dev/null; echo kept > /tmp/out5 2>/dev/null", "/tmp/out5", "kept\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        char mapped[1024];
        ASSERT_EQ(board_shell_command(c.command, mapped, sizeof(mapped)), 0);
        ASSERT_EQ(system(mapped), 0) << mapped;
        std::string path = root + c.fileBoxPath;
        // Up to 200 tries, 10 ms apart, give a command ending in & about 2 s to write its file.
        // The try at i == 199 compares whatever is there, so a failure shows the actual text.
        for (int i = 0; i < 200; ++i) { // the last case runs in the background
            std::ifstream in(path);
            std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (got == c.expected || i == 199) {
                EXPECT_EQ(got, c.expected);
                break;
            }
            usleep(10000);
        }
    }
    struct stat st;
    EXPECT_NE(stat((root + "/dev/null").c_str(), &st), 0); // the machine's null device stays the machine's
    // The command is 21 characters long, too many for 16 bytes even before a root is added.
    char small[16];
    EXPECT_NE(board_shell_command("/mnt/mtd/bin/tool a b", small, sizeof(small)), 0);
}

} // namespace
