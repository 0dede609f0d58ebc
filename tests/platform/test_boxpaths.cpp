// The box's own build of the board root: paths and shell commands are the
// texts themselves, whatever BOX_ROOT says.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "boardroot.h"

namespace {

TEST(BoxPaths, AreThePathsThemselvesWhateverBoxRootSays)
{
    // The value is a usable absolute root, so unchanged results below show that it is ignored, not
    // that it was refused.
    setenv("BOX_ROOT", "/tmp/some board root", 1);
    board_root_reload();
    EXPECT_STREQ(board_root(), "");
    struct {
        const char *text;
        bool shell;
        int result;
        int error;
        const char *out;
    } cases[] = {
        {"/dev/ttyS10", false, 0, 0, "/dev/ttyS10"},
        {"/mnt/mtd/bin/gpio_demo 1 > /dev/null", true, 0, 0, "/mnt/mtd/bin/gpio_demo 1 > /dev/null"},
        {"ps | grep telnet_client", true, 0, 0, "ps | grep telnet_client"},
        {"relative/path", false, -1, EINVAL, ""},
        {"/mnt/mtd/etc/a-path-longer-than-the-field", false, -1, ENAMETOOLONG, ""},
        {"/mnt/mtd/bin/a-command-longer-than-the-field", true, -1, E2BIG, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // 40 bytes hold 39 characters and the terminator: the longest accepted command has 36, the
        // two refused texts have 41 and 44.
        char out[40];
        // Filled with 'x', the buffer compares equal to "" only if the failing call itself wrote
        // the terminator.
        memset(out, 'x', sizeof(out));
        errno = 0;
        int r = c.shell ? board_shell_command(c.text, out, sizeof(out)) : board_path(c.text, out, sizeof(out));
        EXPECT_EQ(r, c.result);
        // errno is compared only after a failure, because a successful call may leave any value in
        // it.
        if (c.result != 0) {
            EXPECT_EQ(errno, c.error);
        }
        EXPECT_STREQ(out, c.out);
    }
    char out[8];
    EXPECT_EQ(board_path(nullptr, out, sizeof(out)), -1);
    EXPECT_EQ(board_shell_command(nullptr, out, sizeof(out)), -1);
    unsetenv("BOX_ROOT");
}

} // namespace
