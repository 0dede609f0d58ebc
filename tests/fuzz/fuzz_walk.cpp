// Fuzzes the package walk: arbitrary bytes as /tmp/fw1830.bin in a board
// root of its own. The walk must not crash, and must write nothing outside
// the board's /tmp: a file planted outside it (reached through symbolic
// links planted in /tmp) must stay as it was.
//
// Large children without large inputs: an input is a package in which a
// child whose header carries the mark 'S' in its first reserved byte is
// "sparse": the input holds only the first N bytes of its data (N in the
// next four reserved bytes, little-endian) and the package file gets the
// rest as a hole of zeros up to the child's fileSize. The mark is only the
// fuzzer's; the walk never reads the reserved bytes. A header-aware
// mutator declares such children (2 MiB and more), fixes checksums,
// switches children between controller and module and adds children, so
// the fuzzer reaches packages of many MiB while every run stays fast.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "boardroot.h"
#include "firmwareUpdated.h"
#include "platform.h"

namespace {

char gRoot[] = "/tmp/fwwalk-fuzz.XXXXXX";
const char kPrecious[] = "precious\n";
// Names a child may carry; links with these names point outside /tmp.
const char *const kLinkNames[] = {"a", "b", "x.bin", "kvd.bin"};

std::string at(const char *rel)
{
    return std::string(gRoot) + rel;
}

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "fwwalk_fuzz: %s\n", what);
        __builtin_trap();
    }
}

std::string readSmall(const std::string &path)
{
    char buf[64];
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
        return "<missing>";
    ssize_t n = read(fd, buf, sizeof(buf));
    close(fd);
    return n < 0 ? "<error>" : std::string(buf, (size_t)n);
}

// Counts the entries of the root outside /tmp (recursively).
int countOutsideTmp(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return 0;
    int n = 0;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        std::string path = dir + "/" + e->d_name;
        if (path == at("/tmp"))
            continue;
        n++;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            n += countOutsideTmp(path);
    }
    closedir(d);
    return n;
}

void clearTmp()
{
    DIR *d = opendir(at("/tmp").c_str());
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        std::string path = at("/tmp/") + e->d_name;
        if (unlink(path.c_str()) != 0)
            rmdir(path.c_str());
    }
    closedir(d);
}

int gOutsideCount = 0;
long gRuns = 0, gLargeRuns = 0; // runs, and runs with a child of 2 MiB or more

const unsigned char kSparseMark = 'S';
// The expanded package stays below this size, so each run stays fast.
const uint64_t kMaxExpanded = 6u << 20;

struct Segment {
    size_t header;  // offset of the header in the input
    size_t data;    // offset of the data present in the input
    size_t present; // data bytes present in the input
    uint32_t fileSize;
    bool sparse;
};

uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void putLe32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

// The children of an input, as far as whole headers go.
std::vector<Segment> segmentsOf(const uint8_t *data, size_t size)
{
    std::vector<Segment> out;
    uint64_t expanded = 0;
    for (size_t at = 0; size - at >= FW_HEADER_SIZE;) {
        fwChildHeader h;
        memcpy(&h, data + at, sizeof(h));
        Segment s = {at, at + FW_HEADER_SIZE, 0, h.fileSize, false};
        size_t left = size - s.data;
        uint64_t want = h.fileSize;
        if (h.reserved[0] == kSparseMark) {
            uint64_t claimed = le32(h.reserved + 1);
            if (claimed <= h.fileSize && expanded + FW_HEADER_SIZE + h.fileSize <= kMaxExpanded) {
                s.sparse = true;
                want = claimed;
            }
        }
        s.present = want < left ? (size_t)want : left;
        expanded += FW_HEADER_SIZE + (s.sparse ? h.fileSize : s.present);
        out.push_back(s);
        at = s.data + s.present;
        if (s.present < want)
            break;
    }
    return out;
}

// Writes the package an input stands for: sparse children get their hole.
bool writePackage(const char *path, const uint8_t *data, size_t size)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    bool ok = true;
    size_t done = 0;
    off_t end = 0;
    for (const Segment &s : segmentsOf(data, size)) {
        size_t piece = s.data + s.present - s.header;
        ok = ok && pwrite(fd, data + s.header, piece, end) == (ssize_t)piece;
        end += (off_t)piece;
        done = s.data + s.present;
        if (s.sparse)
            end += (off_t)(s.fileSize - s.present);
    }
    if (done < size) { // a tail shorter than a header
        ok = ok && pwrite(fd, data + done, size - done, end) == (ssize_t)(size - done);
        end += (off_t)(size - done);
    }
    ok = ok && ftruncate(fd, end) == 0;
    return close(fd) == 0 && ok;
}

uint32_t nextRandom(uint32_t *state)
{
    *state = *state * 1103515245u + 12345u;
    return *state >> 8;
}

// Makes a header pass the walk's checks (magic, plain data, the box's
// product, a file name).
void makeValid(fwChildHeader *h)
{
    h->header = FW_HEADER_MAGIC;
    h->isEncrypt = 0;
    fwSetFieldText(h->productID, FW_PRODUCT_ID_SIZE, "KVD-4X");
    if (h->fileName[0] == '\0')
        fwSetFieldText(h->fileName, FW_FILE_NAME_SIZE, "kvd.bin");
}

void removeRoot()
{
    fprintf(stderr, "fwwalk_fuzz: %ld of %ld runs walked a package with a child of 2 MiB or more\n", gLargeRuns,
            gRuns);
    clearTmp();
    rmdir(at("/tmp").c_str());
    factory_remove_data("ProductID");
    unlink(at("/outside").c_str());
    std::string cmd = std::string("rm -rf '") + gRoot + "'";
    if (system(cmd.c_str()) != 0) {
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    check(mkdtemp(gRoot) != nullptr, "mkdtemp");
    setenv("BOX_ROOT", gRoot, 1);
    board_root_reload();
    check(mkdir(at("/tmp").c_str(), 0755) == 0, "mkdir tmp");
    check(factory_write_data("ProductID", "KVD-4X") == 0, "factory");
    FILE *f = fopen(at("/outside").c_str(), "w");
    check(f != nullptr && fputs(kPrecious, f) >= 0 && fclose(f) == 0, "outside file");
    gOutsideCount = countOutsideTmp(gRoot);
    for (auto &level : __logLevels)
        level.enable = 0;
    check(freopen("/dev/null", "w", stdout) != nullptr, "stdout");
    atexit(removeRoot);
    return 0;
}

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t maxSize);

// The header-aware mutator: one of the package-level changes, or the
// fuzzer's own byte-level mutation.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t maxSize, unsigned int seed)
{
    uint32_t rng = seed;
    std::vector<Segment> segs = segmentsOf(data, size);
    int action = (int)(nextRandom(&rng) % 12);
    if (action < 3 || action > 7 || (segs.empty() && action != 7))
        return LLVMFuzzerMutate(data, size, maxSize);
    if (action == 7) { // a new child at the end: a small one or a large sparse one
        if (size + FW_HEADER_SIZE + 16 > maxSize)
            return LLVMFuzzerMutate(data, size, maxSize);
        fwChildHeader h;
        memset(&h, 0, sizeof(h));
        makeValid(&h);
        fwSetFieldText(h.cpuID, FW_CPU_ID_SIZE, nextRandom(&rng) % 3 == 0 ? FW_CONTROLLER_CPU_ID : "LPC1830");
        size_t present = nextRandom(&rng) % 17;
        h.fileSize = (uint32_t)present;
        if (nextRandom(&rng) % 3 == 0) {
            h.fileSize = (2u << 20) + nextRandom(&rng) % (1u << 20);
            h.reserved[0] = kSparseMark;
            putLe32(h.reserved + 1, (uint32_t)present);
        }
        uint8_t *tail = data + size;
        memcpy(tail, &h, sizeof(h));
        for (size_t i = 0; i < present; i++)
            tail[FW_HEADER_SIZE + i] = (uint8_t)nextRandom(&rng);
        h.fileCheckSum = fwDataCheckSum(tail + FW_HEADER_SIZE, present);
        memcpy(tail, &h, sizeof(h));
        return size + FW_HEADER_SIZE + present;
    }
    Segment &s = segs[nextRandom(&rng) % segs.size()];
    fwChildHeader h;
    memcpy(&h, data + s.header, sizeof(h));
    switch (action) {
    case 3: { // declare a large size over the data present: a sparse child
        static const uint32_t sizes[] = {2u << 20, (2u << 20) + 1, (2u << 20) + 4095, 3u << 20};
        h.fileSize = sizes[nextRandom(&rng) % 4];
        if ((uint64_t)s.present > h.fileSize)
            h.fileSize = (uint32_t)s.present;
        h.reserved[0] = kSparseMark;
        putLe32(h.reserved + 1, (uint32_t)s.present);
        makeValid(&h);
        break;
    }
    case 4: // the checksum the data has (the hole adds nothing)
        h.fileCheckSum = fwDataCheckSum(data + s.data, s.present);
        break;
    case 5: // controller <-> module
        fwSetFieldText(h.cpuID, FW_CPU_ID_SIZE,
                       strncmp(h.cpuID, FW_CONTROLLER_CPU_ID, FW_CPU_ID_SIZE) == 0 ? "LPC1830"
                                                                                  : FW_CONTROLLER_CPU_ID);
        break;
    default: // a header the walk takes, or a size off by a little
        makeValid(&h);
        if (nextRandom(&rng) % 4 == 0)
            h.fileSize += (uint32_t)(nextRandom(&rng) % 3) - 1u;
        break;
    }
    memcpy(data + s.header, &h, sizeof(h));
    return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    clearTmp();
    // Odd sizes: the module image file cannot be created (a directory
    // stands there), so module children go to files of their own.
    if (size % 2 == 1)
        check(mkdir(at("/tmp/LPC1830.BIN").c_str(), 0755) == 0, "mkdir image");
    else
        check(symlink(at("/outside").c_str(), at("/tmp/LPC1830.BIN").c_str()) == 0, "link image");
    for (const char *name : kLinkNames)
        check(symlink(at("/outside").c_str(), at(std::string("/tmp/" + std::string(name)).c_str()).c_str()) == 0,
              "link child");

    check(writePackage(at("/tmp/fw1830.bin").c_str(), data, size), "write package");
    gRuns++;
    for (const Segment &s : segmentsOf(data, size))
        if (s.sparse && s.fileSize >= (2u << 20)) {
            gLargeRuns++;
            break;
        }

    int result = doWriteFileToCurlPath("/tmp/fw1830.bin");
    check(result == 0 || result == 1, "walk result");
    if (size % 2 == 1)
        check(result == 0, "success without a module image file");

    check(readSmall(at("/outside")) == kPrecious, "file outside /tmp changed");
    check(countOutsideTmp(gRoot) == gOutsideCount, "file created outside /tmp");
    return 0;
}
