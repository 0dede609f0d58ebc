// The simulated board's flash keeps at a power cut only what was synced:
// written through the mount, cut, read back.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "board.h"
#include "boxfile.h"

namespace {

// Gives each test a board of its own and the steps the tests share: writing through the mount with
// a chosen sync, cutting the power and reading the counters. A test brings files into a known
// state with at() and append(), calls cut(), then looks at the same paths again. What comes back
// depends on each file's last sync, so a write moved to the other side of a sync or of the cut
// changes what the test must expect.
class Flash : public ::testing::Test {
public:
    void SetUp() override
    {
        // A skip in SetUp() keeps the test body from running; in a plain folder unsynced writes
        // would outlast the cut and the expectations of lost data would fail.
        if (!board.flashLosesUnsynced())
            GTEST_SKIP() << "the flash is a plain folder here: " << board.flashWhy();
    }
    std::string at(const std::string &name) { return board.path("/mnt/mtd/" + name); }
    // Writes text at the end of the file (created when missing), then
    // syncs it as asked: 0 none, 1 fsync, 2 fdatasync.
    void append(const std::string &name, const std::string &text, int sync)
    {
        int fd = open(at(name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        // The ASSERT_ macros need a void function. A failure here ends append() but not the test
        // that called it.
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
        if (sync == 1) {
            ASSERT_EQ(fsync(fd), 0);
        } else if (sync == 2) {
            ASSERT_EQ(fdatasync(fd), 0);
        }
        close(fd);
    }
    std::string cut()
    {
        std::string line;
        // EXPECT_ and not ASSERT_, because this function returns a value. The line is handed back
        // so that callers can search it or print it with their failures.
        EXPECT_TRUE(board.cutFlash(&line)) << line;
        return line;
    }
    // Parsing with exceptions off turns bad text into a discarded value, so callers check
    // is_object() before they index the result.
    nlohmann::json counts() { return nlohmann::json::parse(board.flashCounts(), nullptr, false); }

    sim::Board board;
};

TEST_F(Flash, ACutKeepsEachFileAsOfItsLastSync)
{
    // All rows are played before one common cut, so each needs file names of its own. An empty
    // kept means the file is still there but holds nothing, which is not the same as "-".
    struct Row {
        const char *what;
        std::function<void(Flash &)> play;
        const char *file;
        std::string kept; // "-": the file is gone
    } rows[] = {
        {"written and fsynced", [](Flash &f) { f.append("a", "synced", 1); }, "a", "synced"},
        {"written and fdatasynced", [](Flash &f) { f.append("b", "synced", 2); }, "b", "synced"},
        {"written after its fsync", [](Flash &f) { f.append("c", "synced", 1), f.append("c", " then not", 0); },
         "c", "synced"},
        {"truncated after its fsync",
         [](Flash &f) { f.append("d", "synced", 1), (void)truncate(f.at("d").c_str(), 2); }, "d", "synced"},
        {"opened with O_TRUNC after its fsync",
         [](Flash &f) {
             f.append("e", "synced", 1);
             // Nothing is written here: the truncation by open() is itself the unsynced change
             // that the cut must undo.
             close(open(f.at("e").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
         },
         "e", "synced"},
        {"never synced", [](Flash &f) { f.append("f", "never synced", 0); }, "f", ""},
        {"a never synced temporary renamed over a synced file",
         [](Flash &f) {
             // The rename outlasts the cut but the temporary's data does not, so g ends up empty
             // instead of going back to "old synced".
             f.append("g", "old synced", 1), f.append("g.tmp", "new, not synced", 0);
             ASSERT_EQ(rename(f.at("g.tmp").c_str(), f.at("g").c_str()), 0);
         },
         "g", ""},
        {"a synced temporary renamed over a synced file",
         [](Flash &f) {
             f.append("h", "old synced", 1), f.append("h.tmp", "new synced", 1);
             ASSERT_EQ(rename(f.at("h.tmp").c_str(), f.at("h").c_str()), 0);
         },
         "h", "new synced"},
        {"on the flash when it was mounted, written since",
         [](Flash &f) { f.append("etc/init.d/network.sh", "# not synced\n", 0); }, "etc/init.d/network.sh",
         sim::readFile(sim::sourceDir() + "/sim/stubs/board/mnt/mtd/etc/init.d/network.sh")},
        {"unlinked unsynced (folders are kept at once)",
         [](Flash &f) { f.append("i", "x", 0), (void)unlink(f.at("i").c_str()); }, "i", "-"},
    };
    for (Row &r : rows)
        r.play(*this);
    std::string line = cut();
    // Existence is checked apart from content, so that an empty file such as f or g can't pass for
    // a missing one such as i.
    for (const Row &r : rows) {
        EXPECT_EQ(access(at(r.file).c_str(), F_OK) == 0, r.kept != "-") << r.what;
        if (r.kept != "-") {
            EXPECT_EQ(sim::readFile(at(r.file)), r.kept) << r.what;
        }
    }
    // The six are c, d, e, f, g and network.sh. Files a, b and h were clean at the cut, and i was
    // already unlinked. A new row with unsynced data raises this number.
    EXPECT_NE(line.find("cut 1: 6 files put back"), std::string::npos) << line;
    EXPECT_NE(line.find("f: 1 unsynced write, never synced: empty"), std::string::npos) << line;
    // A second cut finds everything clean.
    EXPECT_NE(cut().find("cut 2: 0 files put back"), std::string::npos);
}

// The box's own whole writes: synced ones survive; the same write with its
// sync left out leaves an empty file where the old one was.
TEST_F(Flash, TheBoxsWholeWritesSurviveOnlyWithTheirSync)
{
    ASSERT_EQ(mkdir(at("var").c_str(), 0755), 0);
    std::string file = at("var/kept"), tmp = file + ".tmp", dir = at("var");
    // The length is passed apart from the text and must match it: 3 for "one" and "two", 6 for
    // "synced", 8 for "unsynced".
    ASSERT_EQ(replaceFile(file.c_str(), tmp.c_str(), dir.c_str(), "one", 3, 0644), 0);
    ASSERT_EQ(replaceFile(file.c_str(), tmp.c_str(), dir.c_str(), "two", 3, 0644), 0);
    std::string lost = at("var/lost"), lostTmp = lost + ".tmp";
    ASSERT_EQ(replaceFile(lost.c_str(), lostTmp.c_str(), dir.c_str(), "synced", 6, 0644), 0);
    // Splits the whole write into its two halves so that the file's sync can be switched off with
    // the last 0, while the rename below still syncs the folder with its 1.
    ASSERT_EQ(writeTemporary(lostTmp.c_str(), "unsynced", 8, 0644, 0), 0);
    ASSERT_EQ(renameTemporary(lostTmp.c_str(), lost.c_str(), dir.c_str(), 1), 0);
    cut();
    EXPECT_EQ(sim::readFile(file), "two");
    EXPECT_EQ(sim::readFile(lost), "");
    nlohmann::json c = counts();
    ASSERT_TRUE(c.is_object());
    // Counters go by the name a file had at the time: writes and syncs are booked under the .tmp
    // name, the loss under var/lost, since the rename came before the cut.
    EXPECT_EQ(c["files"]["var/kept.tmp"]["fsync"], 2);
    EXPECT_EQ(c["files"]["var/lost.tmp"]["writes"], 2);
    EXPECT_EQ(c["files"]["var/lost"]["lostWrites"], 1);
    // One folder sync for each of the three replaceFile() calls and one for renameTemporary() make
    // 4.
    EXPECT_EQ(c["dirs"]["var"], 4);
    EXPECT_EQ(c["cuts"], 1);
}

// The platform's stores as the box's programs write them (through boxctl):
// the last write of each is there after a cut.
TEST_F(Flash, TheStoresOnTheFlashKeepTheirLastWriteAtACut)
{
    auto boxctl = [&](const std::vector<std::string> &args, std::string *out) {
        return board.run(sim::binDir() + "/boxctl", args, out);
    };
    std::string out;
    // Two different values go in one after the other, so a store that came back with its first
    // write would show DHCP and fail the search for STATIC.
    ASSERT_EQ(boxctl({"config", "update", "{\"network\":{\"eth0\":{\"bootProto\":\"DHCP\"}}}"}, &out), 0);
    ASSERT_EQ(boxctl({"config", "update", "{\"network\":{\"eth0\":{\"bootProto\":\"STATIC\"}}}"}, &out), 0);
    ASSERT_EQ(boxctl({"factory", "set", "ProductID", "KVD-TEST"}, &out), 0);
    std::string line = cut();
    EXPECT_EQ(boxctl({"config", "get", "network.eth0.bootProto"}, &out), 0) << line;
    EXPECT_NE(out.find("STATIC"), std::string::npos) << out << line;
    EXPECT_EQ(boxctl({"factory", "get", "ProductID"}, &out), 0) << line;
    EXPECT_NE(out.find("KVD-TEST"), std::string::npos) << out << line;
}

// What the box's programs do on their flash works through it: opens with
// O_EXCL, O_NOFOLLOW and O_NONBLOCK, rename over, syncfs, a shared mapping
// (synced by msync or lost), a program run from it; and the counts say
// what is unsynced.
TEST_F(Flash, TheCallsOfTheBoxsProgramsWork)
{
    int fd = open(at("x").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    // x exists by now, so O_EXCL must refuse it. Each errno is checked straight after its call,
    // before another call can overwrite it.
    EXPECT_LT(open(at("x").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644), 0);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(symlink("x", at("link").c_str()), 0);
    EXPECT_LT(open(at("link").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC), 0);
    EXPECT_EQ(errno, ELOOP);
    fd = open(at("bin").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Only success is asked of syncfs() here: x was created before it and is still expected among
    // the unsynced files below.
    EXPECT_EQ(syncfs(fd), 0);
    close(fd);

    for (const char *name : {"mapped-synced", "mapped-unsynced"}) {
        // The file gets its 8 bytes first, because a mapping can't make a file longer and a store
        // past its last page would raise a signal. Syncing the dots gives the cut a known state to
        // go back to.
        append(name, "........", 1);
        // A writable shared mapping needs a descriptor open for reading as well as writing.
        fd = open(at(name).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        char *m = (char *)mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(m, MAP_FAILED);
        memcpy(m, "mapped!!", 8);
        if (std::string(name) == "mapped-synced") {
            EXPECT_EQ(msync(m, 8, MS_SYNC), 0);
        }
        // Unmapping and closing are no sync: without the msync() above, the new bytes are lost at
        // the cut.
        munmap(m, 8);
        close(fd);
    }

    ASSERT_TRUE(sim::writeFile(at("bin/true"), sim::readFile("/bin/true"), 0755));
    std::string out;
    EXPECT_EQ(board.run(at("bin/true"), {}, &out), 0);

    // The counts are read before the cut, while the unsynced files are still waiting.
    nlohmann::json c = counts();
    ASSERT_TRUE(c.is_object());
    EXPECT_TRUE(c["unsynced"].contains("x")) << c.dump(); // created, never synced
    EXPECT_FALSE(c["unsynced"].contains("mapped-synced")) << c.dump();
    cut();
    EXPECT_EQ(sim::readFile(at("mapped-synced")), "mapped!!");
    EXPECT_EQ(sim::readFile(at("mapped-unsynced")), "........");
    EXPECT_EQ(board.run(at("bin/true"), {}, &out), 0);
}

} // namespace
