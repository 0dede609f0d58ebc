// How much memory a walk may take: the parsers, the decision, and the
// figures read from a made-up /proc and cgroup tree (v1 and v2).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "memoryRoom.h"

namespace {

const long long MiB = 1024 * 1024;

TEST(MemoryRoom, ParseMemAvailable)
{
    struct Row {
        const char *text;
        long long want;
    } rows[] = {
        {"MemTotal:       65536 kB\nMemFree:  1000 kB\nMemAvailable:   40960 kB\nBuffers: 1 kB\n", 40960LL * 1024},
        {"MemAvailable: 0 kB\n", 0},
        {"MemTotal: 65536 kB\nMemFree: 1000 kB\n", FW_MEMORY_UNKNOWN}, // old kernels have no MemAvailable
        {"XMemAvailable: 5 kB\n", FW_MEMORY_UNKNOWN},
        {"MemAvailable: lots\n", FW_MEMORY_UNKNOWN},
        {"", FW_MEMORY_UNKNOWN},
    };
    for (const Row &r : rows)
        EXPECT_EQ(fwParseMemAvailable(r.text), r.want) << r.text;
}

TEST(MemoryRoom, ParseLimitAndStat)
{
    EXPECT_EQ(fwParseLimit("67108864\n"), 64 * MiB);
    EXPECT_EQ(fwParseLimit("max\n"), FW_MEMORY_UNKNOWN);
    EXPECT_EQ(fwParseLimit("9223372036854771712\n"), FW_MEMORY_UNKNOWN); // v1: no limit
    EXPECT_EQ(fwParseLimit(""), FW_MEMORY_UNKNOWN);
    const char stat[] = "cache 100\ninactive_file 4096\ntotal_inactive_file 8192\nshmem 5\n";
    EXPECT_EQ(fwParseStatValue(stat, "inactive_file"), 4096);
    EXPECT_EQ(fwParseStatValue(stat, "total_inactive_file"), 8192);
    EXPECT_EQ(fwParseStatValue(stat, "active_file"), FW_MEMORY_UNKNOWN);
}

TEST(MemoryRoom, ImageFitsTheSmallerFigureWithHeadroom)
{
    struct Row {
        long long image, memAvailable, cgroupRoom;
        int fits;
    } rows[] = {
        {10 * MiB, 100 * MiB, FW_MEMORY_UNKNOWN, 1},
        {10 * MiB, 11 * MiB, FW_MEMORY_UNKNOWN, 1}, // exactly image + headroom
        {10 * MiB, 11 * MiB - 1, FW_MEMORY_UNKNOWN, 0},
        {10 * MiB, 100 * MiB, 11 * MiB, 1},
        {10 * MiB, 100 * MiB, 10 * MiB, 0}, // the cgroup is the tighter
        {10 * MiB, 5 * MiB, 100 * MiB, 0},  // the machine is the tighter
        {0, 0, FW_MEMORY_UNKNOWN, 0},
        {30 * MiB, FW_MEMORY_UNKNOWN, FW_MEMORY_UNKNOWN, 1}, // nothing known: nothing refused
        {30 * MiB, FW_MEMORY_UNKNOWN, 40 * MiB, 1},
    };
    for (const Row &r : rows) {
        fwMemoryFigures m = {r.memAvailable, r.cgroupRoom, r.cgroupRoom, FW_MEMORY_UNKNOWN, FW_MEMORY_UNKNOWN, 0};
        EXPECT_EQ(fwImageFits(r.image, &m), r.fits) << r.image << " " << r.memAvailable << " " << r.cgroupRoom;
    }
}

// MemAvailable counts the running programs' code and the kernel's reserves
// as free: a share of MemTotal stays out of the walk's reach. The figures of
// a 46 MB ARM kernel with the package already in /tmp: a 12 MiB image got
// the daemon killed there, an 8 MiB one went through.
TEST(MemoryRoom, MachineKeepsAReserveOfItsTotal)
{
    const long long kiB = 1024;
    struct Row {
        long long image, memAvailable, memTotal;
        int fits;
    } rows[] = {
        {12 * MiB, 15884 * kiB, 46308 * kiB, 0},
        {8 * MiB, 18128 * kiB, 46308 * kiB, 1},
        {12 * MiB, 15884 * kiB, FW_MEMORY_UNKNOWN, 1}, // no total known: no reserve
        {10 * MiB, 19 * MiB, 64 * MiB, 1},                   // exactly image + headroom + reserve
        {10 * MiB, 19 * MiB - 1, 64 * MiB, 0},
        {1, 1 * MiB, 64 * MiB, 0}, // the reserve is larger than what is available
    };
    for (const Row &r : rows) {
        fwMemoryFigures m = {r.memAvailable, FW_MEMORY_UNKNOWN, FW_MEMORY_UNKNOWN, r.memTotal, FW_MEMORY_UNKNOWN, 0};
        EXPECT_EQ(fwImageFits(r.image, &m), r.fits) << r.image << " " << r.memAvailable << " " << r.memTotal;
    }
}

// Reclaimable slab counts in MemAvailable but may be held for good (a
// kernel's trace file system: 13 MB of inodes and dentries on the virtual
// box's 46 MB kernel, where an 8 MiB image with these figures got the
// daemon killed and a 6 MiB one passed with 1.2 MB to spare): it stays out
// of reach when it is larger than the share of MemTotal.
TEST(MemoryRoom, ReclaimableSlabLargerThanTheShareIsKeptInstead)
{
    const long long kiB = 1024;
    struct Row {
        long long image, memAvailable, memTotal, slab;
        int fits;
    } rows[] = {
        {8 * MiB, 18168 * kiB, 46304 * kiB, 12964 * kiB, 0},
        {6 * MiB, 19700 * kiB, 46304 * kiB, 12964 * kiB, 0},
        {5 * MiB, 20600 * kiB, 46304 * kiB, 12964 * kiB, 1},
        {8 * MiB, 18168 * kiB, 46304 * kiB, 1024 * kiB, 1},  // a small slab: the share rules
        {10 * MiB, 19 * MiB, 64 * MiB, 8 * MiB, 1},          // slab equal to the share
        {10 * MiB, 19 * MiB, 64 * MiB, 8 * MiB + 1, 0},
        {10 * MiB, 19 * MiB, FW_MEMORY_UNKNOWN, 8 * MiB, 1}, // no total: the slab alone
        {10 * MiB, 19 * MiB, FW_MEMORY_UNKNOWN, 8 * MiB + 1, 0},
    };
    for (const Row &r : rows) {
        fwMemoryFigures m = {r.memAvailable, FW_MEMORY_UNKNOWN, FW_MEMORY_UNKNOWN, r.memTotal, r.slab, 0};
        EXPECT_EQ(fwImageFits(r.image, &m), r.fits)
            << r.image << " " << r.memAvailable << " " << r.memTotal << " " << r.slab;
    }
}

// A made-up root holding /proc and the cgroup files.
class FakeTree {
public:
    FakeTree()
    {
        char tmpl[] = "/tmp/fwmem.XXXXXX";
        root_ = mkdtemp(tmpl);
    }
    ~FakeTree() { (void)!system(("rm -rf '" + root_ + "'").c_str()); }
    void put(const std::string &rel, const std::string &text)
    {
        std::string path = root_ + rel;
        for (size_t at = 1; (at = path.find('/', at)) != std::string::npos; at++)
            mkdir(path.substr(0, at).c_str(), 0755);
        std::ofstream(path) << text;
    }
    const char *root() const { return root_.c_str(); }

private:
    std::string root_;
};

const char kMeminfo[] = "MemTotal: 65536 kB\nMemAvailable: 40960 kB\n";

TEST(MemoryRoom, FiguresFromCgroupV1)
{
    FakeTree t;
    t.put("/proc/meminfo", kMeminfo);
    t.put("/proc/self/cgroup", "5:cpu:/\n4:memory:/box/fw\n0::/\n");
    t.put("/proc/self/mountinfo", "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
                                  "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n");
    // The group's own limit is loose; its parent's is the tighter one.
    t.put("/sys/fs/cgroup/memory/box/fw/memory.limit_in_bytes", "9223372036854771712\n");
    t.put("/sys/fs/cgroup/memory/box/fw/memory.usage_in_bytes", "1000\n");
    t.put("/sys/fs/cgroup/memory/box/memory.limit_in_bytes", "67108864\n");
    t.put("/sys/fs/cgroup/memory/box/memory.usage_in_bytes", "41943040\n");
    t.put("/sys/fs/cgroup/memory/box/memory.stat", "inactive_file 1\ntotal_inactive_file 1048576\n");
    t.put("/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n");
    t.put("/sys/fs/cgroup/memory/memory.usage_in_bytes", "500000000\n");
    fwMemoryFigures m;
    fwReadMemoryFigures(t.root(), &m);
    EXPECT_EQ(m.memAvailable, 40960LL * 1024);
    EXPECT_EQ(m.memTotal, 64 * MiB);
    EXPECT_EQ(m.cgroupLimit, 64 * MiB);
    EXPECT_EQ(m.cgroupRoom, 64 * MiB - 40 * MiB + 1 * MiB);
    EXPECT_EQ(fwMemoryAvailable(&m), 25 * MiB);
}

TEST(MemoryRoom, FiguresFromCgroupV2)
{
    FakeTree t;
    t.put("/proc/meminfo", kMeminfo);
    t.put("/proc/self/cgroup", "0::/box.slice/fw\n");
    t.put("/proc/self/mountinfo", "25 20 0:22 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n");
    t.put("/sys/fs/cgroup/box.slice/fw/memory.max", "33554432\n");
    t.put("/sys/fs/cgroup/box.slice/fw/memory.current", "16777216\n");
    t.put("/sys/fs/cgroup/box.slice/fw/memory.stat", "anon 1\ninactive_file 2097152\n");
    t.put("/sys/fs/cgroup/box.slice/memory.max", "max\n");
    t.put("/sys/fs/cgroup/box.slice/memory.current", "16777216\n");
    fwMemoryFigures m;
    fwReadMemoryFigures(t.root(), &m);
    EXPECT_EQ(m.cgroupLimit, 32 * MiB);
    EXPECT_EQ(m.cgroupRoom, 18 * MiB);
    EXPECT_EQ(fwMemoryAvailable(&m), 18 * MiB);
}

TEST(MemoryRoom, NoCgroupLimitAndNoFiles)
{
    FakeTree t;
    t.put("/proc/meminfo", kMeminfo);
    t.put("/proc/self/cgroup", "0::/\n");
    t.put("/proc/self/mountinfo", "25 20 0:22 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
    fwMemoryFigures m;
    fwReadMemoryFigures(t.root(), &m);
    EXPECT_EQ(m.memAvailable, 40960LL * 1024);
    EXPECT_EQ(m.cgroupRoom, FW_MEMORY_UNKNOWN);

    FakeTree empty;
    fwReadMemoryFigures(empty.root(), &m);
    EXPECT_EQ(m.memAvailable, FW_MEMORY_UNKNOWN);
    EXPECT_EQ(m.cgroupRoom, FW_MEMORY_UNKNOWN);
}

// The machine's own figures can be read (whatever they are).
TEST(MemoryRoom, MachineFigures)
{
    fwMemoryFigures m;
    fwReadMemoryFigures(nullptr, &m);
    EXPECT_GT(m.memAvailable, 0);
}

} // namespace
