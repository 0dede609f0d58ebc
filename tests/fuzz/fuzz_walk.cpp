// Fuzzes the package walk: arbitrary bytes as /tmp/fw1830.bin in a board
// root of its own. The walk must not crash, and must write nothing outside
// the board's /tmp: a file planted outside it (reached through symbolic
// links planted in /tmp) must stay as it was.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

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

void removeRoot()
{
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

    int fd = open(at("/tmp/fw1830.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    check(fd >= 0 && write(fd, data, size) == (ssize_t)size && close(fd) == 0, "write package");

    int result = doWriteFileToCurlPath("/tmp/fw1830.bin");
    check(result == 0 || result == 1, "walk result");
    if (size % 2 == 1)
        check(result == 0, "success without a module image file");

    check(readSmall(at("/outside")) == kPrecious, "file outside /tmp changed");
    check(countOutsideTmp(gRoot) == gOutsideCount, "file created outside /tmp");
    return 0;
}
