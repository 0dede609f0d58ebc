// fwpkg: `create` never destroys a file and names every bad option with
// its value; `list` judges a package exactly as the daemon's walk does.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <string.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "packageWalk.h"
#include "platform.h"

namespace {

// Makes test content that looks random but depends on size and seed alone, so a failure can be
// repeated and other seeds give files with other bytes. The unsigned arithmetic wraps at 32 bits,
// which is well defined.
std::string data(size_t size, unsigned seed)
{
    std::string d(size, '\0');
    for (size_t i = 0; i < size; i++) {
        seed = seed * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of such a generator repeat after a few steps;
        // the lowest one merely alternates between 0 and 1.
        d[i] = (char)(seed >> 16);
    }
    return d;
}

// Runs the built tool as a separate process and looks at its exit status, its messages and the
// files it leaves. The board is a plain member, so each test gets one of its own, and files made
// by one test are not there in the next.
class Fwpkg : public ::testing::Test {
protected:
    // out and err may be left null by tests that do not look at that stream.
    int fwpkg(const std::vector<std::string> &args, std::string *out = nullptr, std::string *err = nullptr)
    {
        return board.run(sim::binDir() + "/fwpkg", args, out, err);
    }
    // Lists names that start with a dot too, so a hidden temporary file is noticed. A folder that
    // cannot be opened gives an empty list.
    std::vector<std::string> folder(const std::string &dir)
    {
        std::vector<std::string> names;
        DIR *d = opendir(dir.c_str());
        while (d != nullptr) {
            struct dirent *e = readdir(d);
            if (e == nullptr)
                break;
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        }
        if (d != nullptr)
            closedir(d);
        // readdir promises no order, and the tests compare the result with fixed lists.
        std::sort(names.begin(), names.end());
        return names;
    }
    sim::Board board;
};

// An OUT that is one of the inputs, under its own name or another, is
// refused and the input stays whole.
TEST_F(Fwpkg, CreateRefusesAnOutThatIsAnInput)
{
    std::string input = board.path("/work/self.bin"), original = data(20000, 1);
    ASSERT_TRUE(sim::writeFile(input, original));
    ASSERT_TRUE(sim::writeFile(board.path("/work/other.bin"), data(300, 2)));
    // The links give the same file under names that share nothing with its own, so comparing path
    // texts, even cleaned-up ones, would miss them.
    ASSERT_EQ(link(input.c_str(), board.path("/work/hardlink.bin").c_str()), 0);
    ASSERT_EQ(symlink(input.c_str(), board.path("/work/symlink.bin").c_str()), 0);
    struct Row {
        const char *title;
        std::string out;
    } rows[] = {
        {"the same name", input},
        {"another spelling of the name", board.path("/work/../work/./self.bin")},
        {"a hard link to it", board.path("/work/hardlink.bin")},
        {"a symbolic link to it", board.path("/work/symlink.bin")},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.title);
        std::string err;
        // The input that equals OUT is the second child, so looking at the first one alone would
        // not be enough to refuse.
        EXPECT_EQ(fwpkg({"create", r.out, "--child", board.path("/work/other.bin"), "--child", input}, nullptr, &err),
                  1);
        EXPECT_NE(err.find("is the same file as option '--child' \"" + input + "\": refused"), std::string::npos)
            << err;
        // Compared inside EXPECT_TRUE so that a failure does not print 20000 bytes of binary data.
        EXPECT_TRUE(sim::readFile(input) == original);
    }
    // The full listing shows that the links are still there and that no temporary file was left.
    EXPECT_EQ(folder(board.path("/work")),
              (std::vector<std::string>{"hardlink.bin", "other.bin", "self.bin", "symlink.bin"}));
}

// A create that fails leaves an existing OUT as it was and no file behind.
TEST_F(Fwpkg, FailedCreateLeavesOutAlone)
{
    // OUT has a folder to itself, away from the inputs, so anything else found in it must have
    // come from fwpkg.
    std::string out = board.path("/pkg/out.bin");
    ASSERT_TRUE(sim::writeFile(out, "the previous package"));
    ASSERT_TRUE(sim::writeFile(board.path("/work/a.bin"), data(1000, 3)));
    // The file system takes a name of 65 characters, so the file can be made and read; it is the
    // name field of the header that cannot hold it.
    std::string longName = board.path("/work/" + std::string(65, 'n'));
    ASSERT_TRUE(sim::writeFile(longName, data(10, 4)));
    // Exit status 1 stands for a create that could not be carried out, and 2 for a faulty command
    // line. Most rows name a good child first, so the failure comes when part of the command has
    // already proved usable.
    struct Row {
        const char *title;
        std::vector<std::string> args;
        int rc;
    } rows[] = {
        {"missing input", {"--child", board.path("/work/a.bin"), "--child", board.path("/work/none.bin")}, 1},
        {"input is a folder", {"--child", board.path("/work")}, 1},
        {"file name too long for the header", {"--child", board.path("/work/a.bin"), "--child", longName}, 1},
        {"bad option value", {"--child", board.path("/work/a.bin"), "--version", "x"}, 2},
        {"no child", {"--name", "x"}, 2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.title);
        std::vector<std::string> args = {"create", out};
        args.insert(args.end(), r.args.begin(), r.args.end());
        std::string err;
        EXPECT_EQ(fwpkg(args, nullptr, &err), r.rc) << err;
        EXPECT_EQ(sim::readFile(out), "the previous package");
        EXPECT_EQ(folder(board.path("/pkg")), (std::vector<std::string>{"out.bin"}));
    }
    // A good create replaces it whole.
    EXPECT_EQ(fwpkg({"create", out, "--child", board.path("/work/a.bin")}), 0);
    // A header of 256 bytes and then the 1000 bytes of a.bin.
    EXPECT_EQ(sim::readFile(out).size(), 256u + 1000u);
    EXPECT_EQ(folder(board.path("/pkg")), (std::vector<std::string>{"out.bin"}));
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // umask can be read only by setting it, so the lambda sets 0 and puts the old value back at
    // once. With a mask of 022 the expected mode is 0644; a package left with the private 0600
    // that temporary files often get would fail here.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~(unsigned)[] { mode_t m = umask(0); umask(m); return m; }());
}

// fwpkg ended by a user's signal while it writes (held at its fsync of the
// temporary file) leaves no temporary file beside OUT, and an existing
// OUT as it was; it ends by that signal.
TEST_F(Fwpkg, SignalWhileWritingRemovesTheTemporaryFile)
{
    // The mark lies outside /pkg so that it does not count among the files found there.
    std::string out = board.path("/pkg/out.bin"), mark = board.path("/work/held");
    ASSERT_TRUE(sim::writeFile(out, "the previous package"));
    ASSERT_TRUE(sim::writeFile(board.path("/work/a.bin"), data(50000, 6)));
    // These signals end a process by default but can be caught, which gives fwpkg the chance to
    // clean up. SIGKILL cannot be caught and so has no place here.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM}) {
        SCOPED_TRACE(strsignal(sig));
        // A mark left from the signal before would end the wait below at once, and the kill could
        // then arrive before the temporary file exists.
        unlink(mark.c_str());
        sim::Process p = board.start(sim::binDir() + "/fwpkg", {"create", out, "--child", board.path("/work/a.bin")},
                                     "fwpkg", sim::withFaults({{"SIM_STALL_FSYNC_MARK", mark}}));
        ASSERT_TRUE(sim::waitFor([&]() { return access(mark.c_str(), F_OK) == 0; }, 10000))
            << sim::readFile(p.stderrPath);
        // Two entries are out.bin and the temporary file. Without this check the later ones could
        // pass simply because there was nothing to clean up yet.
        EXPECT_EQ(folder(board.path("/pkg")).size(), 2u) << "the temporary file is there while fwpkg writes";
        kill(p.pid, sig);
        // The expected status is 128 plus the signal number, such as 143 for SIGTERM (15), so
        // ending with an ordinary error status would not pass.
        EXPECT_EQ(board.wait(p, 10000), 128 + sig);
        EXPECT_EQ(folder(board.path("/pkg")), (std::vector<std::string>{"out.bin"}));
        EXPECT_EQ(sim::readFile(out), "the previous package");
    }
}

// What stands at OUT: a plain file is replaced whole and keeps its mode; a
// symbolic link is replaced by the package (its target stays as it was);
// a FIFO, a device or a folder is refused and left alone.
TEST_F(Fwpkg, OutKeepsItsModeAndMustBeAPlainFile)
{
    ASSERT_TRUE(sim::writeFile(board.path("/work/a.bin"), data(1000, 5)));
    ASSERT_TRUE(sim::writeFile(board.path("/work/target.bin"), "the link's target"));
    // make puts the object to be tested at the given path and returns whether that worked. rc is
    // the exit status expected from the create that follows.
    struct Row {
        const char *title;
        std::function<bool(const std::string &)> make;
        int rc;
        mode_t mode; // of a plain OUT afterwards (0: no check)
    } rows[] = {
        {"plain file 0600", [](const std::string &p) { return sim::writeFile(p, "old", 0600); }, 0, 0600},
        {"plain file 0640", [](const std::string &p) { return sim::writeFile(p, "old", 0640); }, 0, 0640},
        {"symbolic link", [&](const std::string &p) { return symlink(board.path("/work/target.bin").c_str(), p.c_str()) == 0; },
         0, 0},
        {"FIFO", [](const std::string &p) { return mkfifo(p.c_str(), 0600) == 0; }, 1, 0},
        {"folder", [](const std::string &p) { return mkdir(p.c_str(), 0755) == 0; }, 1, 0},
        {"character device", [](const std::string &p) { return mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; }, 1,
         0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.title);
        std::string out = board.path("/pkg/out.bin");
        std::string cmd = "rm -rf '" + out + "'";
        // OUT may be a folder after the row before, which unlink cannot remove. For a symbolic
        // link, rm takes away the link and not its target.
        ASSERT_EQ(system(cmd.c_str()), 0);
        // Gives the folder a second entry, so the count at the end of each row is 2: this file and
        // out.bin.
        sim::writeFile(board.path("/pkg/keep"), "");
        // Creating a device node needs privileges, so that row alone may be skipped; a failure in
        // another row ends the test.
        if (!r.make(out)) {
            ASSERT_EQ(std::string(r.title), "character device") << strerror(errno);
            continue; // no device nodes without root
        }
        struct stat before;
        // lstat looks at the link itself. With stat, a link left in place would pass for the plain
        // file it points to.
        ASSERT_EQ(lstat(out.c_str(), &before), 0);
        std::string err;
        EXPECT_EQ(fwpkg({"create", out, "--child", board.path("/work/a.bin")}, nullptr, &err), r.rc) << err;
        struct stat after;
        ASSERT_EQ(lstat(out.c_str(), &after), 0);
        if (r.rc != 0) {
            EXPECT_NE(err.find("fwpkg: OUT \"" + out + "\" is not a plain file: refused"), std::string::npos) << err;
            EXPECT_EQ(after.st_mode, before.st_mode);
            // The same inode shows that the object was really left alone, not removed and made
            // again with the same type and mode.
            EXPECT_EQ(after.st_ino, before.st_ino);
        } else {
            // For the row with the link this shows that the link is gone and the package stands in
            // its place.
            EXPECT_TRUE(S_ISREG(after.st_mode));
            EXPECT_EQ(sim::readFile(out).size(), 256u + 1000u);
            if (r.mode != 0) {
                // The mask also covers the set-ID and sticky bits, so gaining one of them fails
                // too.
                EXPECT_EQ(after.st_mode & 07777, r.mode);
            }
        }
        EXPECT_EQ(folder(board.path("/pkg")).size(), 2u) << "a temporary file left";
    }
    // A create that wrote through the link instead of replacing it would have changed this file.
    EXPECT_EQ(sim::readFile(board.path("/work/target.bin")), "the link's target");
}

// Every message about the command line names the option and its value.
TEST_F(Fwpkg, CommandLineMessagesNameTheOptionAndValue)
{
    ASSERT_TRUE(sim::writeFile(board.path("/work/a.bin"), "abc"));
    std::string a = board.path("/work/a.bin");
    // Several values miss their limit by as little as possible: 4294967296 is one more than 32
    // bits hold, and the text for --cpu has 17 characters where 16 are allowed. "-1" must be taken
    // as the value of --force and not as an option, and "--version=12x" also covers the form with
    // an equals sign.
    struct Row {
        std::vector<std::string> args;
        std::string message;
    } rows[] = {
        {{"--child", a, "--bogus", "1"}, "fwpkg: unknown option '--bogus'"},
        {{"--child"}, "fwpkg: option '--child' needs a value"},
        {{"--child", a, "--version", "70000"}, "fwpkg: option '--version': bad value \"70000\" (a number from 0 to 65535)"},
        {{"--child", a, "--version=12x"}, "fwpkg: option '--version': bad value \"12x\" (a number from 0 to 65535)"},
        {{"--child", a, "--force", "-1"}, "fwpkg: option '--force': bad value \"-1\" (a number from 0 to 255)"},
        {{"--child", a, "--size", "4294967296"}, "fwpkg: option '--size': bad value \"4294967296\" (a number from 0 to 4294967295)"},
        {{"--child", a, "--magic", ""}, "fwpkg: option '--magic': bad value \"\" (a number from 0 to 65535)"},
        {{"--child", a, "--cpu", "ABCDEFGHIJKLMNOPQ"},
         "fwpkg: option '--cpu': bad value \"ABCDEFGHIJKLMNOPQ\" (at most 16 characters)"},
        {{"--child", a, "extra"}, "fwpkg: unexpected argument 'extra'"},
    };
    for (const Row &r : rows) {
        std::vector<std::string> args = {"create", board.path("/pkg/out.bin")};
        args.insert(args.end(), r.args.begin(), r.args.end());
        std::string err;
        EXPECT_EQ(fwpkg(args, nullptr, &err), 2) << r.message;
        // The line end is part of the search, so nothing may follow the message on its line.
        EXPECT_NE(err.find(r.message + "\n"), std::string::npos) << "want: " << r.message << "\ngot: " << err;
        // Each of these errors has to be found before anything is created at OUT.
        EXPECT_FALSE(access(board.path("/pkg/out.bin").c_str(), F_OK) == 0);
    }
    std::string err;
    EXPECT_EQ(fwpkg({"list", a, "--product"}, nullptr, &err), 2);
    EXPECT_NE(err.find("fwpkg: option '--product' needs a value"), std::string::npos) << err;
    // create takes --name but list does not: each command has its own set of options.
    EXPECT_EQ(fwpkg({"list", a, "--name", "x"}, nullptr, &err), 2);
    EXPECT_NE(err.find("fwpkg: unknown option '--name'"), std::string::npos) << err;
    // A command that is none, or one without its file, is named; asked
    // for, the usage goes to standard output with exit status 0.
    struct Bare {
        std::vector<std::string> args;
        std::string message;
    } bare[] = {
        {{"lst", a}, "fwpkg: no command \"lst\" (create or list)"},
        {{"list"}, "fwpkg: list needs a PACKAGE"},
        {{"create"}, "fwpkg: create needs OUT"},
    };
    for (const Bare &b : bare) {
        EXPECT_EQ(fwpkg(b.args, nullptr, &err), 2) << b.message;
        // Position 0 means that the error comes first, so it is not hidden below the usage text
        // that follows it.
        EXPECT_EQ(err.find(b.message + "\n"), 0u) << err;
        EXPECT_NE(err.find("usage: fwpkg create"), std::string::npos) << err;
    }
    std::string out;
    EXPECT_EQ(fwpkg({"--help"}, &out, &err), 0);
    EXPECT_EQ(out.find("usage: fwpkg create"), 0u) << out;
    EXPECT_EQ(err, "");
}

// `list` and the daemon's walk agree on every package: exit 0 exactly when
// the walk takes it; a checksum mismatch is a warning.
TEST_F(Fwpkg, ListJudgesAsTheWalkDoes)
{
    // The walk is called inside this process, while list runs in its own. The product ID stored
    // next is the one later given to list with --product, so both judge for the same box.
    board.useInThisProcess();
    ASSERT_EQ(factory_write_data("ProductID", "KVD-4X"), 0);
    ASSERT_TRUE(sim::writeFile(board.path("/work/a.bin"), data(1000, 5)));
    ASSERT_TRUE(sim::writeFile(board.path("/work/b.bin"), data(800, 6)));
    ASSERT_TRUE(sim::writeFile(board.path("/work/empty.bin"), ""));
    std::string a = board.path("/work/a.bin"), b = board.path("/work/b.bin");
    std::string pkg = board.path("/tmp/fw1830.bin");
    // Returns a function that shortens the package: keep is the number of bytes to keep, or, when
    // negative, how many to drop from the end. With children of 1000 and 800 bytes the package has
    // 2312. Keeping 1356 leaves the first child and 100 bytes of the next header, which is
    // accepted; dropping 100 cuts into the data of the second child, which is rejected.
    auto cut = [pkg](long keep) {
        return [pkg, keep]() {
            std::string p = sim::readFile(pkg);
            sim::writeFile(pkg, p.substr(0, keep < 0 ? p.size() + keep : keep));
        };
    };
    // An option applies to the --child before it, so in the row "controller and module" --cpu
    // changes b alone and the module image is the 1000 bytes of a. adjust, where set, damages the
    // finished package in ways that create has no option for.
    struct Row {
        const char *title;
        std::vector<std::string> create;
        std::function<void()> adjust;
        bool accepted;
        std::string says; // in list's output or errors
    } rows[] = {
        {"one module child", {"--child", a}, nullptr, true, "verdict: accepted"},
        {"checksum mismatch: a warning", {"--child", a, "--checksum", "0x1234"}, nullptr, true,
         "fwpkg: warning: " + pkg + ": child 1: checksum mismatch"},
        {"controller and module", {"--child", b, "--cpu", "NUC977", "--child", a}, nullptr, true,
         "1000 module image bytes"},
        {"only controller children", {"--child", a, "--cpu", "NUC977", "--child", b, "--cpu", "NUC977"}, nullptr, true,
         "empty module image: nothing uploaded"},
        {"module child of size 0", {"--child", board.path("/work/empty.bin")}, nullptr, true, "verdict: accepted"},
        {"10 trailing bytes",
         {"--child", a},
         [pkg]() { sim::writeFile(pkg, sim::readFile(pkg) + "0123456789"); },
         true,
         "10 bytes after the last child"},
        {"later header cut short", {"--child", a, "--child", b}, cut(1256 + 100), true, "100 bytes after"},
        {"later child for another product", {"--child", a, "--child", b, "--product", "OTHER"}, nullptr, false,
         "verdict: rejected (child 2: product ID \"OTHER\" is not the box's \"KVD-4X\")"},
        {"first child for another product", {"--child", a, "--product", "OTHER"}, nullptr, false, "rejected"},
        {"later child encrypted", {"--child", a, "--child", b, "--encrypt", "1"}, nullptr, false,
         "encrypted data (type 1)"},
        {"later child with a bad magic", {"--child", a, "--child", b, "--magic", "0x1234"}, nullptr, false,
         "bad magic 1234"},
        {"first child past the end", {"--child", a, "--size", "5000"}, nullptr, false, "run past the end"},
        {"later child past the end", {"--child", a, "--child", b}, cut(-100), false, "run past the end"},
        {"empty file name", {"--child", a, "--name", ""}, nullptr, false, "module image without a file name"},
        {"controller child without a name", {"--child", b, "--cpu", "NUC977", "--name", "", "--child", a}, nullptr,
         true, "verdict: accepted"},
        {"package of 255 bytes", {"--child", a}, cut(255), false, "255 bytes or less"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.title);
        unlink(pkg.c_str());
        std::vector<std::string> args = {"create", pkg};
        args.insert(args.end(), r.create.begin(), r.create.end());
        std::string err;
        ASSERT_EQ(fwpkg(args, nullptr, &err), 0) << err;
        if (r.adjust)
            r.adjust();

        std::string out;
        // list gets the same bytes that the walk is given next, after adjust has run.
        int rc = fwpkg({"list", pkg, "--product", "KVD-4X"}, &out, &err);
        testing::internal::CaptureStdout();
        int walked = doWriteFileToCurlPath("/tmp/fw1830.bin");
        testing::internal::GetCapturedStdout();
        // The two results run opposite ways: the walk returns 1 for a package it takes, while list
        // exits with 0.
        EXPECT_EQ(walked, r.accepted ? 1 : 0);
        EXPECT_EQ(rc, r.accepted ? 0 : 1) << out << err;
        EXPECT_NE((out + err).find(r.says), std::string::npos) << out << err;
        EXPECT_NE(out.find(r.accepted ? "verdict: accepted" : "verdict: rejected"), std::string::npos) << out;
    }

    // Without --product: children for two products fit no box.
    ASSERT_EQ(fwpkg({"create", pkg, "--child", a, "--product", "ONE", "--child", b, "--product", "TWO"}), 0);
    std::string out, err;
    // With no product given, list can only compare the children with each other.
    EXPECT_EQ(fwpkg({"list", pkg}, &out, &err), 1);
    EXPECT_NE(out.find("child 2: product ID \"TWO\" differs from child 1's \"ONE\""), std::string::npos) << out;
    ASSERT_EQ(fwpkg({"create", pkg, "--child", a, "--product", "ONE", "--child", b, "--product", "ONE"}), 0);
    // Once the children agree, list still cannot know the box, so its verdict names the product ID
    // that the box would need.
    EXPECT_EQ(fwpkg({"list", pkg}, &out, &err), 0);
    EXPECT_NE(out.find("verdict: accepted by a box whose ProductID is \"ONE\""), std::string::npos) << out;
}

} // namespace
