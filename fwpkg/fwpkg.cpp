// fwpkg: builds and lists firmware packages (development tool).
//
//   fwpkg create OUT [DEFAULTS] --child FILE [OPTIONS] [--child FILE [OPTIONS]]...
//   fwpkg list PACKAGE [--product ID]
//
// The child header is the one moduleFwUpdate reads (fwheader.h).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fwheader.h"

namespace {

#define FWPKG_MAX_CHILDREN 64

struct childSettings {
    const char *file;
    const char *name; // null: the file's base name
    const char *cpuID;
    const char *productID;
    const char *fwVersion;
    const char *manufactoryID;
    long version;
    long forceUpdate;
    long packageHeader;
    long magic;
    long isEncrypt;
    long checkSum; // -1: computed
    long long fileSize; // -1: the file's size
};

void usage(void)
{
    fprintf(stderr,
            "usage: fwpkg create OUT [DEFAULTS] --child FILE [OPTIONS] [--child FILE [OPTIONS]]...\n"
            "       fwpkg list PACKAGE [--product ID]\n"
            "child options (before the first --child they set every child's default):\n"
            "  --name NAME          file name in the header (default: FILE's base name, at most 64)\n"
            "  --cpu ID             cpuID (default LPC1830; NUC977 marks a controller image)\n"
            "  --product ID         productID (default KVD-4X)\n"
            "  --fw-version TEXT    fwVersion (default 1.0.0)\n"
            "  --manufactory TEXT   manufactoryID (default \"\")\n"
            "  --version N --force N --package-header N   logged-only fields (default 0)\n"
            "fault options, for test packages:\n"
            "  --magic N  --encrypt N  --checksum N  --size N   (default: F822, 0, computed, file size)\n");
}

int parseNumber(const char *text, long long max, long long *out)
{
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > max)
        return -1;
    *out = v;
    return 0;
}

// A child's size must fit the header's 32-bit field.
bool fitsSizeField(long long size)
{
    return size >= 0 && size <= 0xFFFFFFFFll;
}

// Reads a whole file into a malloc'd buffer.
unsigned char *readWhole(const char *path, size_t *size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !fitsSizeField((long long)st.st_size)) {
        close(fd);
        return nullptr;
    }
    unsigned char *buf = (unsigned char *)malloc(st.st_size > 0 ? (size_t)st.st_size : 1);
    size_t done = 0;
    while (buf != nullptr && done < (size_t)st.st_size) {
        ssize_t n = read(fd, buf + done, (size_t)st.st_size - done);
        if (n <= 0) {
            free(buf);
            buf = nullptr;
            break;
        }
        done += (size_t)n;
    }
    close(fd);
    *size = done;
    return buf;
}

int writeAll(FILE *out, const void *data, size_t size)
{
    return fwrite(data, 1, size, out) == size ? 0 : -1;
}

int setText(char *field, size_t width, const char *text, const char *what, int child)
{
    if (fwSetFieldText(field, width, text) != 0) {
        fprintf(stderr, "fwpkg: child %d: %s \"%s\" longer than %zu characters\n", child, what, text, width);
        return -1;
    }
    return 0;
}

int createPackage(const char *outPath, const struct childSettings *children, int count)
{
    FILE *out = fopen(outPath, "wb");
    if (out == nullptr) {
        fprintf(stderr, "fwpkg: %s: %s\n", outPath, strerror(errno));
        return 1;
    }
    int rc = 0;
    for (int i = 0; i < count && rc == 0; i++) {
        const struct childSettings *c = &children[i];
        size_t size = 0;
        unsigned char *data = readWhole(c->file, &size);
        if (data == nullptr) {
            fprintf(stderr, "fwpkg: %s: cannot read\n", c->file);
            rc = 1;
            break;
        }
        const char *name = c->name;
        if (name == nullptr) {
            name = strrchr(c->file, '/');
            name = name != nullptr ? name + 1 : c->file;
        }
        struct fwChildHeader h;
        memset(&h, 0, sizeof(h));
        h.header = (uint16_t)c->magic;
        h.version = (uint16_t)c->version;
        h.isEncrypt = (uint16_t)c->isEncrypt;
        h.fileCheckSum = c->checkSum >= 0 ? (uint16_t)c->checkSum : fwDataCheckSum(data, size);
        h.fileSize = c->fileSize >= 0 ? (uint32_t)c->fileSize : (uint32_t)size;
        h.forceUpdate = (uint8_t)c->forceUpdate;
        h.packageHeader = (uint8_t)c->packageHeader;
        if (setText(h.fileName, FW_FILE_NAME_SIZE, name, "file name", i + 1) != 0 ||
            setText(h.fwVersion, FW_VERSION_SIZE, c->fwVersion, "firmware version", i + 1) != 0 ||
            setText(h.productID, FW_PRODUCT_ID_SIZE, c->productID, "product ID", i + 1) != 0 ||
            setText(h.manufactoryID, FW_MANUFACTORY_ID_SIZE, c->manufactoryID, "manufactory ID", i + 1) != 0 ||
            setText(h.cpuID, FW_CPU_ID_SIZE, c->cpuID, "CPU ID", i + 1) != 0) {
            rc = 1;
        } else if (writeAll(out, &h, sizeof(h)) != 0 || writeAll(out, data, size) != 0) {
            fprintf(stderr, "fwpkg: %s: write failed\n", outPath);
            rc = 1;
        }
        free(data);
    }
    if (fclose(out) != 0 && rc == 0) {
        fprintf(stderr, "fwpkg: %s: write failed\n", outPath);
        rc = 1;
    }
    if (rc != 0)
        unlink(outPath);
    return rc;
}

int cmdCreate(int argc, char **argv)
{
    if (argc < 3) {
        usage();
        return 2;
    }
    static struct childSettings children[FWPKG_MAX_CHILDREN];
    struct childSettings defaults = {nullptr, nullptr, "LPC1830", "KVD-4X", "1.0.0", "", 0, 0, 0,
                                 FW_HEADER_MAGIC, 0, -1, -1};
    struct childSettings *cur = &defaults;
    int count = 0;
    for (int i = 3; i < argc; i++) {
        const char *opt = argv[i];
        if (i + 1 >= argc) {
            fprintf(stderr, "fwpkg: %s needs a value\n", opt);
            return 2;
        }
        const char *val = argv[++i];
        long long n = 0;
        if (strcmp(opt, "--child") == 0) {
            if (count >= FWPKG_MAX_CHILDREN) {
                fprintf(stderr, "fwpkg: at most %d children\n", FWPKG_MAX_CHILDREN);
                return 2;
            }
            children[count] = defaults;
            children[count].file = val;
            cur = &children[count++];
        } else if (strcmp(opt, "--name") == 0) {
            cur->name = val;
        } else if (strcmp(opt, "--cpu") == 0) {
            cur->cpuID = val;
        } else if (strcmp(opt, "--product") == 0) {
            cur->productID = val;
        } else if (strcmp(opt, "--fw-version") == 0) {
            cur->fwVersion = val;
        } else if (strcmp(opt, "--manufactory") == 0) {
            cur->manufactoryID = val;
        } else if (parseNumber(val, 0xFFFFFFFFll, &n) != 0) {
            fprintf(stderr, "fwpkg: %s: bad number \"%s\"\n", opt, val);
            return 2;
        } else if (strcmp(opt, "--version") == 0 && n <= 0xFFFF) {
            cur->version = (long)n;
        } else if (strcmp(opt, "--force") == 0 && n <= 0xFF) {
            cur->forceUpdate = (long)n;
        } else if (strcmp(opt, "--package-header") == 0 && n <= 0xFF) {
            cur->packageHeader = (long)n;
        } else if (strcmp(opt, "--magic") == 0 && n <= 0xFFFF) {
            cur->magic = (long)n;
        } else if (strcmp(opt, "--encrypt") == 0 && n <= 0xFFFF) {
            cur->isEncrypt = (long)n;
        } else if (strcmp(opt, "--checksum") == 0 && n <= 0xFFFF) {
            cur->checkSum = (long)n;
        } else if (strcmp(opt, "--size") == 0) {
            cur->fileSize = n;
        } else {
            fprintf(stderr, "fwpkg: unknown option or value out of range: %s %s\n", opt, val);
            return 2;
        }
    }
    if (count == 0) {
        fprintf(stderr, "fwpkg: a package needs at least one --child\n");
        return 2;
    }
    return createPackage(argv[2], children, count);
}

// Lists every child and verifies the chain. 0 for a well-formed package,
// 1 with the reason on standard error otherwise.
int cmdList(int argc, char **argv)
{
    if (argc != 3 && !(argc == 5 && strcmp(argv[3], "--product") == 0)) {
        usage();
        return 2;
    }
    const char *path = argv[2];
    const char *product = argc == 5 ? argv[4] : nullptr;
    int fd = open(path, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        fprintf(stderr, "fwpkg: %s: %s\n", path, strerror(errno));
        if (fd >= 0)
            close(fd);
        return 1;
    }
    long long total = (long long)st.st_size, at = 0;
    int child = 0, bad = 0;
    long long moduleBytes = 0;
    static unsigned char chunk[1 << 16];
    if (total < FW_HEADER_SIZE) {
        fprintf(stderr, "fwpkg: %s: %lld bytes, shorter than one child header\n", path, total);
        close(fd);
        return 1;
    }
    while (!bad && at + FW_HEADER_SIZE <= total) {
        struct fwChildHeader h;
        child++;
        if (pread(fd, &h, sizeof(h), at) != (ssize_t)sizeof(h)) {
            fprintf(stderr, "fwpkg: %s: child %d: cannot read its header\n", path, child);
            bad = 1;
            break;
        }
        char name[FW_FILE_NAME_SIZE + 1], fwv[FW_VERSION_SIZE + 1], pid[FW_PRODUCT_ID_SIZE + 1];
        char man[FW_MANUFACTORY_ID_SIZE + 1], cpu[FW_CPU_ID_SIZE + 1];
        fwFieldText(h.fileName, FW_FILE_NAME_SIZE, name);
        fwFieldText(h.fwVersion, FW_VERSION_SIZE, fwv);
        fwFieldText(h.productID, FW_PRODUCT_ID_SIZE, pid);
        fwFieldText(h.manufactoryID, FW_MANUFACTORY_ID_SIZE, man);
        fwFieldText(h.cpuID, FW_CPU_ID_SIZE, cpu);
        int controller = strcmp(cpu, FW_CONTROLLER_CPU_ID) == 0;
        printf("child %d at offset %lld\n", child, at);
        printf("  header         %04X\n", h.header);
        printf("  version        %04X\n", h.version);
        printf("  isEncrypt      %u\n", h.isEncrypt);
        printf("  fileCheckSum   %04X\n", h.fileCheckSum);
        printf("  fileSize       %u\n", h.fileSize);
        printf("  fileName       %s\n", name);
        printf("  fwVersion      %s\n", fwv);
        printf("  productID      %s\n", pid);
        printf("  manufactoryID  %s\n", man);
        printf("  cpuID          %s (%s)\n", cpu, controller ? "controller image, skipped" : "module image");
        printf("  forceUpdate    %u\n", h.forceUpdate);
        printf("  packageHeader  %u\n", h.packageHeader);
        at += FW_HEADER_SIZE;
        if (h.header != FW_HEADER_MAGIC) {
            fprintf(stderr, "fwpkg: %s: child %d: bad magic %04X (wanted %04X)\n", path, child, h.header,
                    FW_HEADER_MAGIC);
            bad = 1;
        } else if (h.isEncrypt != 0) {
            fprintf(stderr, "fwpkg: %s: child %d: encrypted data (type %u) is not supported\n", path, child,
                    h.isEncrypt);
            bad = 1;
        } else if (product != nullptr && strcmp(product, pid) != 0) {
            fprintf(stderr, "fwpkg: %s: child %d: product ID \"%s\" is not \"%s\"\n", path, child, pid, product);
            bad = 1;
        } else if (!controller && name[0] == '\0') {
            fprintf(stderr, "fwpkg: %s: child %d: module image without a file name\n", path, child);
            bad = 1;
        } else if ((long long)h.fileSize > total - at) {
            fprintf(stderr, "fwpkg: %s: child %d: %u data bytes run past the end (%lld left)\n", path, child,
                    h.fileSize, total - at);
            bad = 1;
        }
        if (bad)
            break;
        uint32_t sum = 0;
        long long left = h.fileSize;
        while (left > 0) {
            size_t want = left > (long long)sizeof(chunk) ? sizeof(chunk) : (size_t)left;
            ssize_t n = pread(fd, chunk, want, at);
            if (n <= 0) {
                fprintf(stderr, "fwpkg: %s: child %d: read failed\n", path, child);
                bad = 1;
                break;
            }
            sum += fwDataCheckSum(chunk, (size_t)n);
            at += n;
            left -= n;
        }
        if (bad)
            break;
        if ((uint16_t)sum != h.fileCheckSum) {
            fprintf(stderr, "fwpkg: %s: child %d: checksum mismatch (data %04X, header %04X)\n", path, child,
                    (unsigned)(uint16_t)sum, h.fileCheckSum);
            bad = 1;
            break;
        }
        if (!controller)
            moduleBytes += h.fileSize;
    }
    close(fd);
    if (!bad && at != total) {
        fprintf(stderr, "fwpkg: %s: %lld bytes after the last child, too few for a header\n", path, total - at);
        bad = 1;
    }
    if (bad)
        return 1;
    printf("package %s: %d children, %lld module image bytes, well formed\n", path, child, moduleBytes);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "create") == 0)
        return cmdCreate(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "list") == 0)
        return cmdList(argc, argv);
    usage();
    return 2;
}
