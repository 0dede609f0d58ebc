// The package walk over a table of packages built with fwpkg, in a
// simulated board root; the password setting; the driver without
// credentials.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "firmwareUpdated.h"
#include "platform.h"

namespace {

// resetBoard stores this as the factory ProductID before each case. Packages built without a
// --product option are expected to match it, and the case for another product looks for it in the
// log as KVD-4X:OTHER, so both change together.
const char kProduct[] = "KVD-4X";

// One child of a package to be built. Its position in the vector matters: it picks the byte
// pattern of its data, so a test can work out the expected bytes from the index and size alone.
struct Child {
    std::string name;
    size_t size;
    std::vector<std::string> options; // extra fwpkg options for this child
};

// Gives reproducible bytes that differ by child and by offset. The i >> 8 term keeps the pattern
// from repeating every 256 bytes: for child 1, byte 0 is 31 and byte 256 is (1792 + 31 + 1) & 0xFF
// = 32. Swapped children or data read from a slightly wrong offset therefore show up in a
// comparison.
std::string childData(size_t index, size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i++)
        data[i] = (char)((i * 7 + index * 31 + (i >> 8)) & 0xFF);
    return data;
}

// Builds ROOT/tmp/fw1830.bin with fwpkg.
void buildPackage(sim::Board &board, const std::vector<Child> &children)
{
    std::vector<std::string> args = {"create", board.path("/tmp/fw1830.bin")};
    for (size_t i = 0; i < children.size(); i++) {
        std::string file = board.path("/sim/work/child" + std::to_string(i));
        ASSERT_TRUE(sim::writeFile(file, childData(i, children[i].size)));
        args.insert(args.end(), {"--child", file, "--name", children[i].name});
        // A child's extra options follow its own --child and --name, so that they belong to this
        // child and not to the next one.
        args.insert(args.end(), children[i].options.begin(), children[i].options.end());
    }
    std::string out, err;
    // ASSERT macros need a function returning void, and a failed one leaves only this helper: the
    // calling test carries on with the failure recorded.
    ASSERT_EQ(board.run(sim::binDir() + "/fwpkg", args, &out, &err), 0) << err;
}

bool isRegularFile(const std::string &path)
{
    struct stat st;
    // lstat does not follow a symbolic link, so a planted link that is still in place does not
    // count as a regular file, even when its target is one.
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One board for the whole suite; every case starts from an empty /tmp.
sim::Board *gBoard = nullptr;

// Puts a board back to the state a case starts from and makes it the one this process works on.
// The product ID is written again each time because one table case removes it. Tests that build a
// second board call this for that board, and once more for the shared one when they are done.
void resetBoard(sim::Board &b)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(b.path("/tmp"), ec)) {
        // The platform directory stays: the status file that NoPayloadDoesNothing compares lives
        // in it.
        if (entry.path().filename() != "platform")
            fs::remove_all(entry.path(), ec);
    }
    // These paths lie outside /tmp and would otherwise carry over between cases. Removing the
    // password file also gives UploadsWithoutCredentialsAllFail its starting point.
    for (const char *p : {"/victim", "/escape", "/sim/log/curl.log", FW_PASSWORD_PATH})
        fs::remove_all(b.path(p), ec);
    // factory_write_data takes no board argument, so the process has to be switched to this board
    // before the product ID is written.
    b.useInThisProcess();
    ASSERT_EQ(factory_write_data("ProductID", kProduct), 0);
}

// Fixture of the walk tests. The board is created once for the suite and reset before each test,
// so a test may leave files behind but must not rely on those of another. Tests that loop over a
// table call resetBoard themselves for each row.
class Walk : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gBoard = new sim::Board(); }
    static void TearDownTestSuite()
    {
        delete gBoard;
        gBoard = nullptr;
    }
    void SetUp() override
    {
        resetBoard(board);
        // The expected log texts start with these level numbers, so the levels must be on whatever
        // their default is. Their former state is kept in saved and put back by TearDown.
        for (int level : {4, 5, 7, 8, 9}) {
            saved[level] = __logLevels[level].enable;
            __logLevels[level].enable = 1;
        }
    }
    void TearDown() override
    {
        for (int level : {4, 5, 7, 8, 9})
            __logLevels[level].enable = saved[level];
    }
    // Bound when the fixture object of each test is constructed. That is after SetUpTestSuite has
    // run, so gBoard is not null here.
    sim::Board &board = *gBoard;
    int saved[LOG_LEVEL_COUNT] = {};
};

// Makes the module image file impossible to create: a directory stands at
// its path.
void imageUnavailable(sim::Board &b)
{
    // Opening a directory for writing fails even for root, which a mode without write permission
    // would not ensure. The directory may still stand there after the walk, so the table cases
    // using this set image to -1 and skip the check of that path.
    ASSERT_EQ(mkdir(b.path("/tmp/LPC1830.BIN").c_str(), 0755), 0);
}

// A file outside /tmp that planted links point to. If a walk wrote through such a link, its
// content would no longer be the text written here.
void plantVictim(sim::Board &b)
{
    ASSERT_TRUE(sim::writeFile(b.path("/victim"), "precious"));
}

// One row of the package table. The fields are filled by position, so a new field has to go at the
// end or every row needs changing.
struct WalkCase {
    const char *title;
    std::vector<Child> children;
    std::function<void(sim::Board &)> adjust; // after the package is built
    int result;
    // Children whose data the module image holds after a walk that
    // succeeds; a walk that fails leaves no image (-1: no check).
    std::vector<int> image;
    // Texts that must appear somewhere in the captured stderr. Each is searched for on its own, so
    // their order in the list is not checked.
    std::vector<std::string> logs;
};

// A child name of 64 characters. The cases look for all of it in the log, one of them with the
// line end right behind it, so a name cut at 63 or running on into other bytes fails them.
const std::string k64(64, 'n');

std::vector<WalkCase> walkCases()
{
    Child m1 = {"kvd_a.bin", 1000, {}}, m2 = {"kvd_b.bin", 800, {}};
    Child ctl = {"nuc.bin", 500, {"--cpu", "NUC977"}};
    return {
        {"one module child filling the package", {m1}, nullptr, 1, {0},
         {"<8> [doWriteFileToCurlPath] reach file end!", "<8> +++++++++++  fflush result=0."}},
        {"package of 255 bytes",
         {m1},
         [](sim::Board &b) { sim::writeFile(b.path("/tmp/fw1830.bin"), std::string(255, 'x')); },
         0,
         {},
         {"<4> [openFwFile] illeagle file size(255)!", "<5> [doWriteFileToCurlPath] openFwFile failed!(-1)"}},
        {"controller child skipped", {ctl, m2}, nullptr, 1, {1},
         {"<5> [doWriteFileToCurlPath] ignore file nuc.bin. fd1830=0x"}},
        {"two module children back to back", {m1, m2}, nullptr, 1, {0, 1}, {"reach file end!"}},
        {"only controller children", {ctl, ctl}, nullptr, 1, {}, {"reach file end!"}},
        {"module child of size 0: empty image", {{"kvd_a.bin", 0, {}}}, nullptr, 1, {0}, {"reach file end!"}},
        {"children of 5 MiB (controller), 3 MiB and 2 MiB",
         {{"nuc.bin", 5u << 20, {"--cpu", "NUC977"}}, {"kvd_a.bin", 3u << 20, {}}, {"kvd_b.bin", 2u << 20, {}}},
         nullptr,
         1,
         {1, 2},
         {"<5> [doWriteFileToCurlPath] ignore file nuc.bin.", "reach file end!"}},
        {"checksum mismatch saved anyway", {{"kvd_a.bin", 1000, {"--checksum", "0x1234"}}}, nullptr, 1, {0},
         {"<5> [readNextChildFw] fw checksum mismatch(", ":1234)! fwHeader->data=0x"}},
        {"later child encrypted", {m1, {"kvd_b.bin", 800, {"--encrypt", "1"}}}, nullptr, 0, {},
         {"<4> [fwHeaderCheck] not support Encrypt function yet! Encrypt Type is 1."}},
        {"later child for another product", {m1, {"kvd_b.bin", 800, {"--product", "OTHER"}}}, nullptr, 0, {},
         {"<4> [fwHeaderCheck] fw file productID mismatch(KVD-4X:OTHER)!"}},
        // The whole identifier must match: a shorter one (another product
        // of the family) or one longer than the box's is another product.
        {"later child for a product named by the box's first letters", {m1, {"kvd_b.bin", 800, {"--product", "KVD-4"}}},
         nullptr, 0, {}, {"<4> [fwHeaderCheck] fw file productID mismatch(KVD-4X:KVD-4)!"}},
        {"later child with an empty product", {m1, {"kvd_b.bin", 800, {"--product", ""}}}, nullptr, 0, {},
         {"<4> [fwHeaderCheck] fw file productID mismatch(KVD-4X:)!"}},
        {"later child for a product named longer than the box's", {m1, {"kvd_b.bin", 800, {"--product", "KVD-4X2"}}},
         nullptr, 0, {}, {"<4> [fwHeaderCheck] fw file productID mismatch(KVD-4X:KVD-4X2)!"}},
        {"later child with a bad magic", {m1, {"kvd_b.bin", 800, {"--magic", "0x1234"}}}, nullptr, 0, {},
         {"<4> illeage fw->header : 1234"}},
        {"no factory ProductID", {m1}, [](sim::Board &) { factory_remove_data("ProductID"); }, 0, {},
         {"<4> not found factory productID!"}},
        {"10 bytes after the last child",
         {m1},
         [](sim::Board &b) {
             sim::writeFile(b.path("/tmp/fw1830.bin"), sim::readFile(b.path("/tmp/fw1830.bin")) + "0123456789");
         },
         1,
         {0},
         {"<5> illeage shiftSize(1256), total file size(1266)"}},
        {"first child runs past the end", {{"kvd_a.bin", 1000, {"--size", "5000"}}}, nullptr, 0, {},
         {"<4> Read source file header data failed!(1000:5000)", "<4> [doWriteFileToCurlPath] readChildFw() failed!(0)"}},
        {"later child runs past the end",
         {m1, m2},
         [](sim::Board &b) {
             std::string p = sim::readFile(b.path("/tmp/fw1830.bin"));
             sim::writeFile(b.path("/tmp/fw1830.bin"), p.substr(0, p.size() - 100));
         },
         0,
         {},
         {"<4> Read source file header data failed!(700:800)", "<4> [doWriteFileToCurlPath] readNextChildFw() failed!(0)"}},
        {"later header cut short",
         {m1, m2},
         [](sim::Board &b) {
             std::string p = sim::readFile(b.path("/tmp/fw1830.bin"));
             sim::writeFile(b.path("/tmp/fw1830.bin"), p.substr(0, 1256 + 100));
         },
         1,
         {0},
         {"<5> illeage shiftSize(1256), total file size(1356)"}},
        {"64-character file name used whole", {{k64, 300, {}}}, nullptr, 1, {0},
         {"<7> fw->fileName : " + k64 + "\n", "process file " + k64 + ". fd1830=0x"}},
        {"empty file name", {{"", 300, {}}}, nullptr, 0, {},
         {"<4> [dofwSaveFile] parameter fw should not be empty!",
          "<5> [doWriteFileToCurlPath] save file  data to 1830 failed. totoalWiteSize=0."}},
        {"name with a slash, module image open", {{"sub/x.bin", 300, {}}}, nullptr, 1, {0}, {}},
        {"name with a slash, saved to a file of its own", {{"../escape", 300, {}}}, imageUnavailable, 0, {-1},
         {"<5> [doWriteFileToCurlPath] open file /tmp/LPC1830.BIN failed!",
          "save file ../escape data to 1830 failed."}},
        {"module image not creatable: children saved, walk fails",
         {m1, {k64, 300, {}}},
         imageUnavailable,
         0,
         {-1},
         {"<9> open file /tmp/" + k64, "module image file /tmp/LPC1830.BIN could not be created"}},
        {"symbolic link planted at the module image path",
         {m1},
         [](sim::Board &b) {
             plantVictim(b);
             ASSERT_EQ(symlink(b.path("/victim").c_str(), b.path("/tmp/LPC1830.BIN").c_str()), 0);
         },
         1,
         {0},
         {}},
        {"symbolic link planted at a child's own file",
         {m1},
         [](sim::Board &b) {
             imageUnavailable(b);
             plantVictim(b);
             ASSERT_EQ(symlink(b.path("/victim").c_str(), b.path("/tmp/kvd_a.bin").c_str()), 0);
         },
         0,
         {-1},
         {}},
    };
}

TEST_F(Walk, PackageTable)
{
    for (const WalkCase &c : walkCases()) {
        SCOPED_TRACE(c.title);
        sim::Board &b = board;
        resetBoard(b);
        buildPackage(b, c.children);
        if (c.adjust)
            c.adjust(b);
        std::string package = sim::readFile(b.path("/tmp/fw1830.bin"));

        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        fwWalkResult found;
        int result = fwWalkPackage("/tmp/fw1830.bin", nullptr, &found);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(result, c.result) << err;
        EXPECT_EQ(out.rfind("\e[0;36m[doWriteFileToCurlPath]\e[m\n", 0), 0u) << out;
        for (const std::string &log : c.logs)
            EXPECT_NE(err.find(log), std::string::npos) << "missing: " << log << "\n" << err;
        // The package is only read.
        EXPECT_EQ(sim::readFile(b.path("/tmp/fw1830.bin")), package);

        if (c.image.empty() || c.image[0] >= 0) {
            std::string want;
            long wantSize = 0;
            for (int i : c.image) {
                want += childData((size_t)i, c.children[(size_t)i].size);
                wantSize += (long)c.children[(size_t)i].size;
            }
            if (c.result == 1) {
                EXPECT_TRUE(isRegularFile(b.path("/tmp/LPC1830.BIN")));
                EXPECT_EQ(sim::readFile(b.path("/tmp/LPC1830.BIN")), want);
                EXPECT_EQ(found.totoalWiteSize, wantSize);
            } else {
                EXPECT_NE(access(b.path("/tmp/LPC1830.BIN").c_str(), F_OK), 0) << "image left by a failed walk";
            }
        }
        // Nothing of a child is left in /tmp by a failed walk (a link the
        // case planted there stays: the walk never touches what stands at a
        // child's name).
        if (c.result == 0) {
            for (const Child &child : c.children) {
                struct stat st;
                if (!child.name.empty() && child.name.find('/') == std::string::npos &&
                    !(lstat(b.path("/tmp/" + child.name).c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
                    EXPECT_NE(access(b.path("/tmp/" + child.name).c_str(), F_OK), 0) << child.name;
                }
            }
        }
        if (isRegularFile(b.path("/victim"))) {
            EXPECT_EQ(sim::readFile(b.path("/victim")), "precious");
        }
        EXPECT_FALSE(isRegularFile(b.path("/escape")));
        EXPECT_FALSE(isRegularFile(b.path("/tmp/sub/x.bin")));
    }
}

// Without the module image file each module child is saved to a file of
// its own; the walk fails all the same and leaves none of those files
// behind.
TEST_F(Walk, ChildrenGoToFilesOfTheirOwnWhenTheImageCannotBeCreated)
{
    buildPackage(board, {{"kvd_a.bin", 1000, {}}, {k64, 300, {}}});
    imageUnavailable(board);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fwWalkResult found;
    EXPECT_EQ(fwWalkPackage("/tmp/fw1830.bin", nullptr, &found), 0);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("[dofwSaveFile] [226]\r\n"), std::string::npos);
    EXPECT_NE(err.find("<9> open file /tmp/kvd_a.bin"), std::string::npos) << err;
    EXPECT_NE(err.find("<9> open file /tmp/" + k64), std::string::npos) << err;
    EXPECT_EQ(found.totoalWiteSize, 1300);
    EXPECT_NE(access(board.path("/tmp/kvd_a.bin").c_str(), F_OK), 0);
    EXPECT_NE(access(board.path("/tmp/" + k64).c_str(), F_OK), 0);
}

// A child's name comes from the package and may name a file of the box in
// /tmp (the package itself, a planted link): what stands there is never
// removed, replaced or followed; that child's save fails.
TEST_F(Walk, AChildNamedAfterAFileInTmpLeavesItAlone)
{
    struct Row {
        const char *title;
        const char *name;
        bool link; // a link to /victim planted at the name
    };
    const Row rows[] = {{"the package's own name", "fw1830.bin", false},
                        {"a planted symbolic link", "kvd_a.bin", true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.title);
        buildPackage(board, {{r.name, 1000, {}}});
        std::string package = sim::readFile(board.path("/tmp/fw1830.bin"));
        imageUnavailable(board);
        plantVictim(board);
        if (r.link) {
            ASSERT_EQ(symlink(board.path("/victim").c_str(), board.path(std::string("/tmp/") + r.name).c_str()), 0);
        }
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        fwWalkResult found;
        EXPECT_EQ(fwWalkPackage("/tmp/fw1830.bin", nullptr, &found), 0);
        testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(std::string("Open destion file(/tmp/") + r.name + ") failed!"), std::string::npos) << err;
        EXPECT_EQ(sim::readFile(board.path("/victim")), "precious");
        EXPECT_EQ(sim::readFile(board.path("/tmp/fw1830.bin")), package);
        struct stat st;
        EXPECT_EQ(lstat(board.path(std::string("/tmp/") + r.name).c_str(), &st), 0);
        if (r.link) {
            EXPECT_TRUE(S_ISLNK(st.st_mode));
        }
        unlink(board.path("/tmp/kvd_a.bin").c_str());
        rmdir(board.path("/tmp/LPC1830.BIN").c_str());
    }
}

// A child's data passes through one buffer of at most FW_PIECE_SIZE bytes
// whatever the child's size; the checksum covers all of it.
TEST_F(Walk, ChildDataIsReadInPieces)
{
    buildPackage(board, {{"kvd_a.bin", (3u << 20) + 17, {}}});
    long long total = 0;
    int fd = openFwFile("/tmp/fw1830.bin", &total);
    ASSERT_GE(fd, 0);
    fwHeader rec;
    memset(&rec, 0, sizeof(rec));
    ASSERT_EQ(readNextChildFw(fd, &rec), 1);
    EXPECT_NE(rec.data, nullptr);
    EXPECT_EQ(rec.dataSize, (size_t)FW_PIECE_SIZE);
    std::string data = childData(0, (3u << 20) + 17);
    EXPECT_EQ(rec.dataCheckSum, fwDataCheckSum((const unsigned char *)data.data(), data.size()));
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), (off_t)(256 + data.size()));
    releaseChildData(&rec);
    EXPECT_EQ(rec.data, nullptr);
    close(fd);
}

// A package that is not a plain file cannot be read at an offset: a read
// failure of its first child.
TEST_F(Walk, PackageThatIsNotAPlainFileIsAReadFailure)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fwChildHeader h;
    memset(&h, 0, sizeof(h));
    h.header = FW_HEADER_MAGIC;
    h.fileSize = 100;
    ASSERT_EQ(write(fds[1], &h, sizeof(h)), (ssize_t)sizeof(h));
    // With the write end closed, a read beyond the header meets end of file instead of blocking
    // the test.
    close(fds[1]);
    fwHeader rec;
    memset(&rec, 0, sizeof(rec));
    testing::internal::CaptureStderr();
    EXPECT_EQ(readNextChildFw(fds[0], &rec), 0);
    std::string err = testing::internal::GetCapturedStderr();
    // The 256 header bytes are in the pipe, yet 0 of them count as read: a pipe has no offsets, so
    // reading at a position fails outright.
    EXPECT_NE(err.find("<4> Read source file header data failed!(0:256)"), std::string::npos) << err;
    releaseChildData(&rec);
    close(fds[0]);
}

// The box may store a second upload at the package's path while a walk
// runs. A child checked and then cut short, or changed, before it is saved
// fails the save: the package is rejected, nothing is left of the image.
TEST_F(Walk, PackageRewrittenBetweenCheckAndSave)
{
    struct Row {
        const char *title;
        std::function<void(const std::string &path, const std::string &package)> rewrite;
        std::string log;
    } rows[] = {
        {"cut short (a new upload begins)",
         [](const std::string &path, const std::string &) {
             ASSERT_EQ(truncate(path.c_str(), 256 + 5000), 0);
         },
         "<4> [dofwSaveFile] data of kvd_a.bin changed while the package was walked!"},
        {"same size, other data",
         [](const std::string &path, const std::string &) {
             FILE *f = fopen(path.c_str(), "r+");
             ASSERT_NE(f, nullptr);
             fseek(f, 256 + 150000, SEEK_SET);
             fputs("another upload", f);
             fclose(f);
         },
         "<4> [dofwSaveFile] data of kvd_a.bin changed while the package was walked!"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.title);
        resetBoard(board);
        buildPackage(board, {{"kvd_a.bin", 200000, {}}});
        std::string path = board.path("/tmp/fw1830.bin"), package = sim::readFile(path);
        long long total = 0;
    int fd = openFwFile("/tmp/fw1830.bin", &total);
        ASSERT_GE(fd, 0);
        fwHeader rec;
        memset(&rec, 0, sizeof(rec));
        ASSERT_EQ(readNextChildFw(fd, &rec), 1);
        r.rewrite(path, package);
        int imageFd = open(board.path("/tmp/image").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        FILE *image = fdopen(imageFd, "w+");
        setvbuf(image, nullptr, _IONBF, 0);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(dofwSaveFile(&rec, image), -1);
        testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(r.log), std::string::npos) << err;
        fclose(image);
        releaseChildData(&rec);
        close(fd);
    }
}

// A package stored again between two children of the walk, with a
// package of the same layout and other bytes: stored in place, the walk
// would make an image of child 1 of one package and child 2 of the other,
// so it is rejected as changed. Stored by rename, the walk reads the file
// it opened to its end, but that file has lost its name (its change time
// moves): rejected as well, the newer package at the path has its own
// event. Untouched, the same walk is accepted.
struct StoredAgain {
    std::string path, other;
    void (*store)(const StoredAgain &);
};

// As `cat OTHER > PATH` does: the same file, truncated and written.
void writeInPlace(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
}

void storeInPlace(const StoredAgain &s)
{
    writeInPlace(s.path, s.other);
}

void storeInPlaceKeepingTheTimes(const StoredAgain &s)
{
    struct stat before;
    ASSERT_EQ(stat(s.path.c_str(), &before), 0);
    writeInPlace(s.path, s.other);
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, s.path.c_str(), times, 0), 0);
}

void storeByRename(const StoredAgain &s)
{
    ASSERT_TRUE(sim::writeFile(s.path + ".new", s.other));
    ASSERT_EQ(rename((s.path + ".new").c_str(), s.path.c_str()), 0);
}

TEST_F(Walk, PackageStoredAgainBetweenTwoChildren)
{
    struct Row {
        const char *title;
        void (*store)(const StoredAgain &);
        int result;
    } rows[] = {
        {"in place", storeInPlace, 0},
        {"in place, modification time put back", storeInPlaceKeepingTheTimes, 0},
        {"by rename", storeByRename, 0},
        {"not stored again", nullptr, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.title);
        resetBoard(board);
        std::string path = board.path("/tmp/fw1830.bin");
        buildPackage(board, {{"kvd_b.bin", 3000, {}}, {"kvd_a.bin", 2000, {}}});
        std::string other = sim::readFile(path);
        buildPackage(board, {{"kvd_a.bin", 3000, {}}, {"kvd_b.bin", 2000, {}}});
        std::string package = sim::readFile(path);
        ASSERT_EQ(other.size(), package.size());
        ASSERT_NE(other, package);
        StoredAgain again = {path, other, r.store};
        fwWalkOptions options = {nullptr,
                                 [](void *ctx, int index) {
                                     StoredAgain *s = (StoredAgain *)ctx;
                                     if (index == 0 && s->store != nullptr)
                                         s->store(*s);
                                 },
                                 &again};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        fwWalkResult found;
        int result = fwWalkPackage("/tmp/fw1830.bin", &options, &found);
        testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, r.result) << err;
        if (r.result == 0) {
            EXPECT_NE(err.find("<4> [doWriteFileToCurlPath] package /tmp/fw1830.bin changed while it was walked!"),
                      std::string::npos)
                << err;
            EXPECT_NE(access(board.path("/tmp/LPC1830.BIN").c_str(), F_OK), 0) << "image left by a rejected walk";
        } else {
            EXPECT_TRUE(sim::readFile(board.path("/tmp/LPC1830.BIN")) == childData(0, 3000) + childData(1, 2000));
        }
    }
}

// The identities the walk reports are the package's and the module
// image's as it left them.
TEST_F(Walk, IdentitiesOfTheWalkedPackageAndImage)
{
    buildPackage(board, {{"nuc.bin", 70000, {"--cpu", "NUC977"}}, {"kvd_a.bin", 200001, {}}});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fwWalkResult found;
    EXPECT_EQ(fwWalkPackage("/tmp/fw1830.bin", nullptr, &found), 1);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(found.totalFileSize, 256 + 70000 + 256 + 200001);
    fwPackageIdentity at;
    ASSERT_EQ(fwPackageIdentityAt(board.path("/tmp/fw1830.bin").c_str(), &at), 0);
    EXPECT_TRUE(fwSamePackage(&at, &found.package));
    ASSERT_EQ(fwPackageIdentityAt(board.path("/tmp/LPC1830.BIN").c_str(), &at), 0);
    EXPECT_TRUE(fwSamePackage(&at, &found.image));
    EXPECT_EQ(found.image.size, 200001);
}

// Walks run while another process stores the package again and again
// (truncate, then write, as an upload does): no walk is ended by a signal;
// each is either accepted with the exact image or rejected with no image
// left.
TEST_F(Walk, PackageRewrittenDuringWalks)
{
    buildPackage(board, {{"nuc.bin", 3u << 20, {"--cpu", "NUC977"}}, {"kvd_a.bin", 3u << 20, {}},
                         {"kvd_b.bin", 2u << 20, {}}});
    std::string path = board.path("/tmp/fw1830.bin"), package = sim::readFile(path);
    std::string image = childData(1, 3u << 20) + childData(2, 2u << 20);
    std::string results = board.path("/sim/work/results");
    // Output still buffered at the fork would exist in both processes and be printed twice.
    fflush(stdout);
    pid_t walker = fork();
    ASSERT_GE(walker, 0);
    if (walker == 0) {
        // The walks, in a process of their own so that a signal shows as
        // its end. Each result: 1 accepted with the exact image, 0 rejected
        // with no image; a: accepted with another image, b: rejected with an
        // image left.
        if (freopen("/dev/null", "w", stdout) == nullptr || freopen("/dev/null", "w", stderr) == nullptr)
            _exit(3);
        FILE *out = fopen(results.c_str(), "w");
        for (int i = 0; i < 40; i++) {
            int r = doWriteFileToCurlPath("/tmp/fw1830.bin");
            bool imageThere = access(board.path("/tmp/LPC1830.BIN").c_str(), F_OK) == 0;
            // Tested in order, so a and b are reached only when a result does not match what is on
            // disk: accepted with other content, or rejected with an image still there.
            char mark = r == 1 && sim::readFile(board.path("/tmp/LPC1830.BIN")) == image ? '1'
                        : r == 0 && !imageThere                                           ? '0'
                        : r == 1                                                          ? 'a'
                                                                                          : 'b';
            fputc(mark, out);
            // Flushed after every walk, so the marks made so far are in the file even if a later
            // walk is ended by a signal.
            fflush(out);
        }
        fclose(out);
        // _exit skips the exit handlers and static destructors, which belong to the test process
        // this one was forked from.
        _exit(0);
    }
    int status = 0;
    int rewrites = 0;
    for (;;) {
        // WNOHANG returns at once while the walker is still running, so the package keeps being
        // rewritten until all walks are done.
        pid_t done = waitpid(walker, &status, WNOHANG);
        if (done == walker)
            break;
        int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        // Written in pieces so that walks can meet the package half stored. Its 8389376 bytes (8
        // MiB and three headers) take 128 full pieces and a last one of 768 bytes.
        for (size_t at = 0; at < package.size(); at += 65536) {
            size_t n = std::min((size_t)65536, package.size() - at);
            ASSERT_EQ(write(fd, package.data() + at, n), (ssize_t)n);
        }
        close(fd);
        rewrites++;
        // Some walks find the package whole.
        sim::sleepMs(rewrites % 3 == 0 ? 30 : 0);
    }
    ASSERT_TRUE(WIFEXITED(status)) << "walk ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string marks = sim::readFile(results);
    EXPECT_EQ(marks.size(), 40u);
    EXPECT_EQ(marks.find_first_not_of("01"), std::string::npos) << marks;
    // Without at least one rewrite the walks would have met no change and the test would prove
    // nothing.
    EXPECT_GT(rewrites, 0);
    RecordProperty("results", marks);
    printf("walks (1 accepted, 0 rejected): %s after %d rewrites\n", marks.c_str(), rewrites);
}

long long freeBytes(const std::string &dir)
{
    struct statvfs fs;
    // f_bavail counts the blocks open to unprivileged users in units of f_frsize. Both are widened
    // before multiplying so that large file systems do not overflow; -1 means statvfs failed.
    return statvfs(dir.c_str(), &fs) == 0 ? (long long)fs.f_bavail * (long long)fs.f_frsize : -1;
}

// The board's /tmp is a tmpfs of the box's size: filling it ends with
// ENOSPC at 32 MiB; the controller's reboot empties it.
TEST_F(Walk, BoardTmpHasTheBoxSize)
{
    if (!board.tmpIsSized())
        GTEST_SKIP() << "no tmpfs could be mounted for the board's /tmp (needs root)";
    int fd = open(board.path("/tmp/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string block(1 << 20, 'f');
    long long written = 0;
    for (;;) {
        // A write near the limit may store only part of the block, so the count returned is added
        // up, and the loop ends only when nothing more can be written.
        ssize_t n = write(fd, block.data(), block.size());
        if (n <= 0) {
            EXPECT_EQ(errno, ENOSPC);
            break;
        }
        written += n;
    }
    close(fd);
    EXPECT_LE(written, sim::Board::kBoxTmpBytes);
    // The lower bound leaves 1 MiB for what /tmp already holds, such as the platform directory,
    // and for the file system's own use.
    EXPECT_GT(written, sim::Board::kBoxTmpBytes - (1 << 20));
    EXPECT_EQ(freeBytes(board.path("/tmp")), 0);
    ASSERT_TRUE(board.resetTmp());
    EXPECT_NE(access(board.path("/tmp/filler").c_str(), F_OK), 0);
    EXPECT_GT(freeBytes(board.path("/tmp")), sim::Board::kBoxTmpBytes - (1 << 20));
}

// An image that would not fit the free space of /tmp is refused before
// the walk writes anything: /tmp is never filled (the status store and the
// event bus live there too).
TEST_F(Walk, SmallTmpIsNotFilledByTheWalk)
{
    // The package takes a little over 4 MiB of these 8, so less than 4 MiB is free, while the
    // image needs 4194304 + 1048576 = 5242880 bytes.
    sim::Board small("", true, 8LL << 20);
    if (!small.tmpIsSized())
        GTEST_SKIP() << "no tmpfs could be mounted for the board's /tmp (needs root)";
    resetBoard(small);
    buildPackage(small, {{"kvd_a.bin", 4u << 20, {}}});
    // Measured once the package is in place: this is the figure the walk should report, and it
    // must be the same again afterwards.
    long long before = freeBytes(small.path("/tmp"));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int result = doWriteFileToCurlPath("/tmp/fw1830.bin");
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 0);
    char want[256];
    snprintf(want, sizeof(want),
             "<4> [doWriteFileToCurlPath] module image of %u bytes + 1048576 bytes headroom = %u bytes needed, free in "
             "/tmp %lld bytes: package not used!",
             4u << 20, (4u << 20) + (1u << 20), before);
    EXPECT_NE(err.find(want), std::string::npos) << err;
    EXPECT_EQ(err.find("wite header data error"), std::string::npos) << err;
    EXPECT_NE(access(small.path("/tmp/LPC1830.BIN").c_str(), F_OK), 0);
    EXPECT_EQ(freeBytes(small.path("/tmp")), before);
    // Switches the process back to the shared board before small is destroyed at the end of this
    // scope.
    resetBoard(board);
}

TEST_F(Walk, MissingPackage)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(doWriteFileToCurlPath("/tmp/fw1830.bin"), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("<4> stat file(/tmp/fw1830.bin) failed!"), std::string::npos) << err;
    EXPECT_NE(access(board.path("/tmp/LPC1830.BIN").c_str(), F_OK), 0);
}

TEST_F(Walk, PasswordSetting)
{
    // Only the first line counts, without its line end in either form. A missing file, an empty
    // file and an empty first line all give -1; for those rows want is not compared.
    struct Row {
        const char *file; // null: no file
        int rc;
        const char *want;
    } rows[] = {
        {"Kv4-test-pass\n", 0, "Kv4-test-pass"},
        {"Kv4-test-pass\r\n", 0, "Kv4-test-pass"},
        {"Kv4-test-pass", 0, "Kv4-test-pass"},
        {"first\nsecond\n", 0, "first"},
        {"", -1, ""},
        {"\n", -1, ""},
        {nullptr, -1, ""},
    };
    for (const Row &r : rows) {
        unlink(board.path(FW_PASSWORD_PATH).c_str());
        if (r.file != nullptr) {
            ASSERT_TRUE(sim::writeFile(board.path(FW_PASSWORD_PATH), r.file, 0600));
        }
        char out[128];
        EXPECT_EQ(readModuleWebPassword(out, sizeof(out)), r.rc) << (r.file ? r.file : "(none)");
        if (r.rc == 0) {
            EXPECT_STREQ(out, r.want);
        }
    }
    // 300 characters do not fit the 128-byte buffer. The reader must refuse such a line, since a
    // shortened password would be a wrong one.
    ASSERT_TRUE(sim::writeFile(board.path(FW_PASSWORD_PATH), std::string(300, 'p') + "\n", 0600));
    char out[128];
    EXPECT_EQ(readModuleWebPassword(out, sizeof(out)), -1);
}

// Without credentials no curl runs and every upload counts as failed.
TEST_F(Walk, UploadsWithoutCredentialsAllFail)
{
    curlUpdateFailCount = 0;
    fwUpdateRun run;
    memset(&run, 0, sizeof(run));
    run.ops = fwUpdateRealOps();
    // Only the waiting is replaced, so the test does not sleep through the pauses; the other
    // operations remain the real ones.
    run.ops.sleepSeconds = [](int) {};
    testing::internal::CaptureStdout();
    curlFWUpdate(&run);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(curlUpdateFailCount, 4);
    for (int m = 1; m <= 4; m++) {
        // The count in each message rises with the module number because every upload before it
        // failed too: module 3 reports a fail count of 3.
        EXPECT_NE(out.find("update module " + std::to_string(m) + " failed. fail count=" + std::to_string(m) +
                           "\r\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("reboot kvd module " + std::to_string(m) + " failed.\r\n"), std::string::npos);
    }
    // resetBoard removed this log before the test, so its absence now shows that no curl was
    // started.
    EXPECT_FALSE(isRegularFile(board.path("/sim/log/curl.log")));
    // The counter is global, so it is set back for whatever runs next in this process.
    curlUpdateFailCount = 0;
}

// A change notice without a payload must be dropped before anything is printed or the status file
// is touched.
TEST_F(Walk, NoPayloadDoesNothing)
{
    std::string status = sim::readFile(board.path("/tmp/platform/status.json"));
    testing::internal::CaptureStdout();
    firmwareUpdateChanged(nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(sim::readFile(board.path("/tmp/platform/status.json")), status);
}

} // namespace
