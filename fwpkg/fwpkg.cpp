// fwpkg: builds and lists firmware packages (development tool).
//
//   fwpkg create OUT [DEFAULTS] --child FILE [OPTIONS] [--child FILE [OPTIONS]]...
//   fwpkg list PACKAGE [--product ID]
//
// The child header is the one moduleFwUpdate reads (fwheader.h); `list`
// judges a package with the daemon's own rules (packageRules.h).
//
// `create` never destroys a file: every input is read before OUT is
// touched, OUT is written to a temporary file in its folder and renamed
// into place only when it is complete, and an OUT that is one of the
// inputs (the same file, under any name) is refused.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boxfile.h"
#include "fwheader.h"
#include "packageRules.h"

namespace {

// The limit sizes the children array. The error text in createOption and the usage text of the
// tool spell out numbers as literals, so a new limit has to reach that error text as well.
#define FWPKG_MAX_CHILDREN 64

// One child's options plus what readInput learns about its file. The text pointers point at
// command line words or string literals and are not owned; data is the one allocation, and
// cmdCreate frees it. The struct is copied whole from the defaults, so a new pointer field has to
// be safe to share between children.
struct childSettings {
    const char *file;
    const char *name; // null: the file's base name
    const char *cpuID;
    const char *productID;
    const char *fwVersion;
    const char *manufactoryID;
    // The numeric fields are wider than their header fields so that -1 can mean "not given" where
    // that is needed. The options check the ranges before storing, which lets fillHeader narrow
    // the values without losing bits.
    long version;
    long forceUpdate;
    long packageHeader;
    long magic;
    long isEncrypt;
    long checkSum;      // -1: computed
    long long fileSize; // -1: the file's size
    // Filled when the input is read.
    unsigned char *data;
    size_t size;
    // Device and inode together identify the file whatever name it was opened by; cmdCreate
    // compares them with OUT's.
    dev_t dev;
    ino_t ino;
};

struct createJob {
    const char *out;
    struct childSettings defaults;
    struct childSettings children[FWPKG_MAX_CHILDREN];
    int count;
    int outExists;  // OUT is an existing plain file
    mode_t outMode; // and its mode
    uid_t outUid;
    gid_t outGid;
};

// The usage: to standard output when asked for (--help), else to standard
// error after the message that names what was wrong.
void usage(FILE *to = stderr)
{
    fprintf(to,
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
            "  --magic N  --encrypt N  --checksum N  --size N   (default: F822, 0, computed, file size)\n"
            "list prints every header and the box's verdict: exit 0 when the box takes the\n"
            "package, 1 when it rejects it. --product: the box's ProductID.\n"
            "fwpkg --help prints this.\n");
}

// The ids start at 1000 to stay clear of the characters '?' and ':' that getopt_long returns for
// errors, and of the 0 that ends the option tables.
enum optionId {
    OPT_CHILD = 1000,
    OPT_NAME,
    OPT_CPU,
    OPT_PRODUCT,
    OPT_FW_VERSION,
    OPT_MANUFACTORY,
    OPT_VERSION,
    OPT_FORCE,
    OPT_PACKAGE_HEADER,
    OPT_MAGIC,
    OPT_ENCRYPT,
    OPT_CHECKSUM,
    OPT_SIZE,
};

// With a null flag pointer in each entry, getopt_long returns the entry's id, which is what
// createOption switches on. The all-zero last entry ends the table for getopt_long and for
// optionName.
const struct option kCreateOptions[] = {
    {"child", required_argument, nullptr, OPT_CHILD},
    {"name", required_argument, nullptr, OPT_NAME},
    {"cpu", required_argument, nullptr, OPT_CPU},
    {"product", required_argument, nullptr, OPT_PRODUCT},
    {"fw-version", required_argument, nullptr, OPT_FW_VERSION},
    {"manufactory", required_argument, nullptr, OPT_MANUFACTORY},
    {"version", required_argument, nullptr, OPT_VERSION},
    {"force", required_argument, nullptr, OPT_FORCE},
    {"package-header", required_argument, nullptr, OPT_PACKAGE_HEADER},
    {"magic", required_argument, nullptr, OPT_MAGIC},
    {"encrypt", required_argument, nullptr, OPT_ENCRYPT},
    {"checksum", required_argument, nullptr, OPT_CHECKSUM},
    {"size", required_argument, nullptr, OPT_SIZE},
    {nullptr, 0, nullptr, 0},
};

const struct option kListOptions[] = {
    {"product", required_argument, nullptr, OPT_PRODUCT},
    {nullptr, 0, nullptr, 0},
};

// Maps an id back to its long name for messages. An abbreviated option such as --prod is therefore
// reported under its full name.
const char *optionName(int id, const struct option *table)
{
    for (const struct option *o = table; o->name != nullptr; o++)
        if (o->val == id)
            return o->name;
    return "?";
}

// Accepts a whole text as a number from 0 to max; base 0 makes "16" 16, "0x10" 16 and "010" 8.
// Empty text, trailing characters and overflow give -1, and *out is written only on success.
int parseNumber(const char *text, long long max, long long *out)
{
    char *end = nullptr;
    // strtoll reports overflow through errno and does not clear it on success, so an old error
    // would otherwise reject a good number.
    errno = 0;
    long long v = strtoll(text, &end, 0);
    // The test for a leading '-' catches "-0", whose value 0 would pass the range check.
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > max || text[0] == '-')
        return -1;
    *out = v;
    return 0;
}

// Parses the options with getopt_long: argv[0] stands for the command's
// first word (OUT or PACKAGE), which getopt skips. handle() takes each
// option; 0 on success, 2 (with the message printed) on a bad command line.
template <typename Handler>
int parseOptions(int argc, char **argv, const struct option *table, Handler handle)
{
    // getopt's own messages are turned off because the '?' and ':' branches print the tool's, and
    // optind is set so that scanning starts at the word after OUT or PACKAGE.
    opterr = 0;
    optind = 1;
    for (;;) {
        int index = -1;
        // The '+' stops the scan at the first word that is not an option instead of reordering
        // argv, and the ':' makes a missing value return ':' rather than '?', so the two errors
        // get different messages.
        int id = getopt_long(argc, argv, "+:", table, &index);
        if (id == -1)
            break;
        const char *given = argv[optind - 1];
        if (id == '?') {
            fprintf(stderr, "fwpkg: unknown option '%s'\n", given);
            return 2;
        }
        if (id == ':') {
            fprintf(stderr, "fwpkg: option '%s' needs a value\n", given);
            return 2;
        }
        int rc = handle(id, optarg);
        if (rc != 0)
            return rc;
    }
    // Words left over were neither an option nor an option's value. In "create OUT --child a b"
    // the scan stops at b, which is reported here.
    if (optind < argc) {
        fprintf(stderr, "fwpkg: unexpected argument '%s'\n", argv[optind]);
        return 2;
    }
    return 0;
}

// Looks the name up in the create table, so this helper suits create's options; list prints its
// own message for its option.
int badValue(int id, const char *value, const char *what)
{
    fprintf(stderr, "fwpkg: option '--%s': bad value \"%s\" (%s)\n", optionName(id, kCreateOptions), value, what);
    return 2;
}

// The width is the full header field, so a text that fills it exactly is accepted. On success the
// field takes the pointer itself, without a copy, which works because the argv strings last until
// the process ends.
int textOption(int id, const char *value, size_t width, const char **field)
{
    if (strlen(value) > width) {
        char what[64];
        snprintf(what, sizeof(what), "at most %zu characters", width);
        return badValue(id, value, what);
    }
    *field = value;
    return 0;
}

int numberOption(int id, const char *value, long long max, long long *out)
{
    if (parseNumber(value, max, out) != 0) {
        char what[64];
        snprintf(what, sizeof(what), "a number from 0 to %lld", max);
        return badValue(id, value, what);
    }
    return 0;
}

// Applies one option to *cur, which points at the defaults until the first --child and at the
// newest child afterwards. With "--cpu NUC977 --child a --cpu LPC1830 --child b", a gets LPC1830
// and b gets NUC977, because b starts from the defaults and not from a.
int createOption(struct createJob *job, struct childSettings **cur, int id, const char *value)
{
    long long n = 0;
    struct childSettings *c = *cur;
    switch (id) {
    case OPT_CHILD:
        if (job->count >= FWPKG_MAX_CHILDREN)
            return badValue(id, value, "at most 64 children");
        // The copy is taken now, so the defaults must be complete before the first --child. It
        // also gives the child a null data pointer, which makes the final free harmless if the
        // input is not read.
        job->children[job->count] = job->defaults;
        job->children[job->count].file = value;
        *cur = &job->children[job->count++];
        return 0;
    case OPT_NAME:
        return textOption(id, value, FW_FILE_NAME_SIZE, &c->name);
    case OPT_CPU:
        return textOption(id, value, FW_CPU_ID_SIZE, &c->cpuID);
    case OPT_PRODUCT:
        return textOption(id, value, FW_PRODUCT_ID_SIZE, &c->productID);
    case OPT_FW_VERSION:
        return textOption(id, value, FW_VERSION_SIZE, &c->fwVersion);
    case OPT_MANUFACTORY:
        return textOption(id, value, FW_MANUFACTORY_ID_SIZE, &c->manufactoryID);
    case OPT_VERSION:
    case OPT_MAGIC:
    case OPT_ENCRYPT:
    // An explicit checksum of 0 is kept as given, since only -1 means computed.
    case OPT_CHECKSUM:
        if (numberOption(id, value, 0xFFFF, &n) != 0)
            return 2;
        (id == OPT_VERSION ? c->version : id == OPT_MAGIC ? c->magic : id == OPT_ENCRYPT ? c->isEncrypt
                                                                                          : c->checkSum) = (long)n;
        return 0;
    case OPT_FORCE:
    case OPT_PACKAGE_HEADER:
        if (numberOption(id, value, 0xFF, &n) != 0)
            return 2;
        (id == OPT_FORCE ? c->forceUpdate : c->packageHeader) = (long)n;
        return 0;
    case OPT_SIZE:
        if (numberOption(id, value, 0xFFFFFFFFll, &n) != 0)
            return 2;
        // Changes just the size stated in the header; the data written is still the whole input
        // file.
        c->fileSize = n;
        return 0;
    default:
        return 2;
    }
}

// Reads a child's input whole; 0, or 1 with the message printed.
int readInput(struct childSettings *c)
{
    int fd = open(c->file, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        fprintf(stderr, "fwpkg: option '--child' \"%s\": cannot read: %s\n", c->file, strerror(errno));
        if (fd >= 0)
            close(fd);
        return 1;
    }
    if (!S_ISREG(st.st_mode) || st.st_size > 0xFFFFFFFFll) {
        fprintf(stderr, "fwpkg: option '--child' \"%s\": %s\n", c->file,
                !S_ISREG(st.st_mode) ? "not a regular file" : "larger than a child holds (4294967295 bytes)");
        close(fd);
        return 1;
    }
    c->dev = st.st_dev;
    c->ino = st.st_ino;
    c->size = (size_t)st.st_size;
    c->data = (unsigned char *)malloc(c->size > 0 ? c->size : 1);
    int failed = c->data == nullptr || readFull(fd, c->data, c->size) != (ssize_t)c->size;
    if (failed)
        fprintf(stderr, "fwpkg: option '--child' \"%s\": cannot read: %s\n", c->file,
                c->data == nullptr ? "out of memory" : "read failed");
    close(fd);
    return failed;
}

// Builds the header from the checked settings and the data already read. Returns 1, with the
// message printed, when the name does not fit its field.
int fillHeader(const struct childSettings *c, struct fwChildHeader *h)
{
    const char *name = c->name;
    if (name == nullptr) {
        // Without --name the part after the last slash is used: "build/app.bin" gives "app.bin",
        // and a path without a slash is used whole.
        name = strrchr(c->file, '/');
        name = name != nullptr ? name + 1 : c->file;
    }
    // The struct is written to the package byte for byte, so it is cleared first to keep stray
    // stack contents out of it.
    memset(h, 0, sizeof(*h));
    h->header = (uint16_t)c->magic;
    h->version = (uint16_t)c->version;
    h->isEncrypt = (uint16_t)c->isEncrypt;
    // A given value wins over the computed one here and in the next line, which is how test
    // packages get a wrong checksum or size.
    h->fileCheckSum = c->checkSum >= 0 ? (uint16_t)c->checkSum : fwDataCheckSum(c->data, c->size);
    h->fileSize = c->fileSize >= 0 ? (uint32_t)c->fileSize : (uint32_t)c->size;
    h->forceUpdate = (uint8_t)c->forceUpdate;
    h->packageHeader = (uint8_t)c->packageHeader;
    // This result is checked because a name taken from the path has not passed a length test. The
    // texts given for the fields below were measured against the same widths by textOption.
    if (fwSetFieldText(h->fileName, FW_FILE_NAME_SIZE, name) != 0) {
        fprintf(stderr, "fwpkg: option '--child' \"%s\": file name \"%s\" longer than %d characters (give --name)\n",
                c->file, name, FW_FILE_NAME_SIZE);
        return 1;
    }
    fwSetFieldText(h->fwVersion, FW_VERSION_SIZE, c->fwVersion);
    fwSetFieldText(h->productID, FW_PRODUCT_ID_SIZE, c->productID);
    fwSetFieldText(h->manufactoryID, FW_MANUFACTORY_ID_SIZE, c->manufactoryID);
    fwSetFieldText(h->cpuID, FW_CPU_ID_SIZE, c->cpuID);
    return 0;
}

// The temporary file beside OUT while it exists: a signal whose default
// ends the program (INT, TERM, HUP, QUIT, USR1, USR2, PIPE, ALRM) removes
// it before fwpkg ends by that signal.
char gTempPath[4096];
volatile sig_atomic_t gTempExists = 0;
const int kUserSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM};

void removeTempAndEnd(int sig)
{
    if (gTempExists)
        unlink(gTempPath);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Blocks (or unblocks) the user's signals around the moments the
// temporary file comes and goes, so that the handler sees it as it is.
void holdUserSignals(int how)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kUserSignals)
        sigaddset(&set, sig);
    sigprocmask(how, &set, nullptr);
}

void watchUserSignals(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = removeTempAndEnd;
    sigemptyset(&sa.sa_mask);
    for (int sig : kUserSignals)
        sigaddset(&sa.sa_mask, sig);
    for (int sig : kUserSignals) {
        struct sigaction old;
        // A signal ignored by the caller (nohup) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(sig, &sa, nullptr);
    }
}

// The temporary file is gone (renamed into place or removed).
void forgetTemp(void)
{
    holdUserSignals(SIG_BLOCK);
    gTempExists = 0;
    holdUserSignals(SIG_UNBLOCK);
}

// Writes the package to a temporary file beside OUT and renames it into
// place. 0, or 1 with the message printed (OUT untouched).
int writePackage(struct createJob *job)
{
    char tmp[4096];
    const char *slash = strrchr(job->out, '/');
    int n = slash == nullptr ? snprintf(tmp, sizeof(tmp), ".%s.XXXXXX", job->out)
                             : snprintf(tmp, sizeof(tmp), "%.*s/.%s.XXXXXX", (int)(slash - job->out), job->out,
                                        slash + 1);
    if (n < 0 || (size_t)n >= sizeof(tmp)) {
        fprintf(stderr, "fwpkg: OUT \"%s\": name too long\n", job->out);
        return 1;
    }
    watchUserSignals();
    holdUserSignals(SIG_BLOCK);
    int fd = mkstemp(tmp);
    if (fd >= 0) {
        memcpy(gTempPath, tmp, sizeof(gTempPath));
        gTempExists = 1;
    }
    int created = errno;
    holdUserSignals(SIG_UNBLOCK);
    if (fd < 0) {
        fprintf(stderr, "fwpkg: OUT \"%s\": cannot create a file beside it: %s\n", job->out, strerror(created));
        return 1;
    }
    // An existing OUT keeps its mode; a new one gets the usual 0666 less
    // the umask.
    mode_t mask = umask(0);
    umask(mask);
    mode_t mode = job->outExists ? job->outMode : (0666 & ~mask);
    // Its owner too, where this user may give it (root).
    if (job->outExists && fchown(fd, job->outUid, job->outGid) != 0) {
    }
    int failed = fchmod(fd, mode) != 0;
    for (int i = 0; i < job->count && !failed; i++) {
        struct fwChildHeader h;
        if (fillHeader(&job->children[i], &h) != 0) {
            close(fd);
            unlink(tmp);
            forgetTemp();
            return 1;
        }
        failed = writeFull(fd, &h, sizeof(h)) != (ssize_t)sizeof(h) ||
                 writeFull(fd, job->children[i].data, job->children[i].size) != (ssize_t)job->children[i].size;
    }
    if (!failed)
        failed = fsync(fd) != 0;
    if (close(fd) != 0)
        failed = 1;
    if (!failed) {
        holdUserSignals(SIG_BLOCK);
        failed = rename(tmp, job->out) != 0;
        int renamed = errno;
        gTempExists = failed;
        holdUserSignals(SIG_UNBLOCK);
        errno = renamed;
    }
    if (failed) {
        fprintf(stderr, "fwpkg: OUT \"%s\": write failed: %s\n", job->out, strerror(errno));
        unlink(tmp);
        forgetTemp();
        return 1;
    }
    return 0;
}

int cmdCreate(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "fwpkg: create needs OUT\n");
        usage();
        return 2;
    }
    struct createJob *job = (struct createJob *)calloc(1, sizeof(struct createJob));
    if (job == nullptr)
        return 1;
    job->out = argv[2];
    job->defaults = {nullptr, nullptr, "LPC1830", "KVD-4X", "1.0.0", "", 0, 0, 0, FW_HEADER_MAGIC, 0, -1, -1,
                     nullptr, 0, 0, 0};
    struct childSettings *cur = &job->defaults;
    int rc = parseOptions(argc - 2, argv + 2, kCreateOptions,
                          [&](int id, const char *value) { return createOption(job, &cur, id, value); });
    if (rc == 0 && job->count == 0) {
        fprintf(stderr, "fwpkg: a package needs at least one --child\n");
        rc = 2;
    }
    // Every input is read before OUT is touched.
    for (int i = 0; rc == 0 && i < job->count; i++)
        rc = readInput(&job->children[i]);
    // OUT: an existing plain file is replaced whole; anything else that
    // stands there (a FIFO, a device, a folder) is refused. A symbolic
    // link is replaced by the package (the file it points to is left
    // alone).
    struct stat outLink;
    if (rc == 0 && lstat(job->out, &outLink) == 0) {
        if (S_ISREG(outLink.st_mode)) {
            job->outExists = 1;
            job->outMode = outLink.st_mode & 07777;
            job->outUid = outLink.st_uid;
            job->outGid = outLink.st_gid;
        } else if (!S_ISLNK(outLink.st_mode)) {
            fprintf(stderr, "fwpkg: OUT \"%s\" is not a plain file: refused\n", job->out);
            rc = 1;
        }
    }
    struct stat outSt;
    if (rc == 0 && stat(job->out, &outSt) == 0) {
        for (int i = 0; i < job->count; i++) {
            if (job->children[i].dev == outSt.st_dev && job->children[i].ino == outSt.st_ino) {
                fprintf(stderr, "fwpkg: OUT \"%s\" is the same file as option '--child' \"%s\": refused\n",
                        job->out, job->children[i].file);
                rc = 1;
                break;
            }
        }
    }
    if (rc == 0)
        rc = writePackage(job);
    for (int i = 0; i < job->count; i++)
        free(job->children[i].data);
    free(job);
    return rc;
}

// ---- list ---------------------------------------------------------------

struct listJob {
    const char *path;
    const char *product; // the box's ProductID, null when not given
};

// Lists every child and judges the package as the box's walk does. 0 when
// the box takes the package, 1 when it rejects it.
int listPackage(const struct listJob *job)
{
    const char *path = job->path;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        fprintf(stderr, "fwpkg: %s: %s\n", path, strerror(errno));
        if (fd >= 0)
            close(fd);
        printf("verdict: rejected (the package cannot be read)\n");
        return 1;
    }
    // at is the offset of the next unread part: it moves past the header once that is printed and
    // past the data once the child has been accepted.
    long long total = (long long)st.st_size, at = 0;
    if (total <= FW_MAX_REFUSED_PACKAGE_SIZE) {
        fprintf(stderr, "fwpkg: %s: %lld bytes, shorter than one child header\n", path, total);
        close(fd);
        printf("verdict: rejected (a package of %d bytes or less)\n", FW_MAX_REFUSED_PACKAGE_SIZE);
        return 1;
    }
    // Starting with the "next child" state lets the loop run for the first child; afterwards
    // fwAfterChild supplies the state.
    int child = 0, after = FW_AFTER_NEXT_CHILD;
    long long moduleBytes = 0;
    // An empty reason means nothing has been refused so far. Each check that fails fills it and
    // leaves the loop, and the code after the loop turns it into the verdict.
    char reason[512] = "";
    char firstProduct[FW_PRODUCT_ID_SIZE + 1] = "";
    unsigned char chunk[1 << 16];
    while (reason[0] == '\0' && after == FW_AFTER_NEXT_CHILD) {
        struct fwChildHeader h;
        child++;
        // pread takes the offset explicitly, so the walk does not depend on the file position. A
        // short header is a rejection.
        if (pread(fd, &h, sizeof(h), at) != (ssize_t)sizeof(h)) {
            snprintf(reason, sizeof(reason), "child %d: cannot read its header", child);
            break;
        }
        // Each buffer has one byte more than its field, because a text may fill the field and
        // leave no room there for a terminator.
        char name[FW_FILE_NAME_SIZE + 1], fwv[FW_VERSION_SIZE + 1], pid[FW_PRODUCT_ID_SIZE + 1];
        char man[FW_MANUFACTORY_ID_SIZE + 1], cpu[FW_CPU_ID_SIZE + 1];
        fwFieldText(h.fileName, FW_FILE_NAME_SIZE, name);
        fwFieldText(h.fwVersion, FW_VERSION_SIZE, fwv);
        fwFieldText(h.productID, FW_PRODUCT_ID_SIZE, pid);
        fwFieldText(h.manufactoryID, FW_MANUFACTORY_ID_SIZE, man);
        fwFieldText(h.cpuID, FW_CPU_ID_SIZE, cpu);
        // A controller child still goes through the size, format and product checks; it is exempt
        // only from the file name check and the module byte count.
        int controller = fwIsControllerChild(&h);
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
        // The walk's order: the data is read (and summed), then the header
        // is checked, then a module child is saved.
        if (!fwChildDataFits(at, h.fileSize, total)) {
            snprintf(reason, sizeof(reason), "child %d: %u data bytes run past the end (%lld left)", child,
                     h.fileSize, total - at);
            break;
        }
        // The chunk sums are added in 32 bits and cut to 16 at the comparison, so FFF0 and 0020
        // make 10010 and compare as 0010. This depends on fwDataCheckSum being a plain sum that
        // can be split at any byte.
        uint32_t sum = 0;
        // Reads the data in pieces of at most 65536 bytes, so a large child needs no large buffer.
        // For 100000 bytes the first full read covers 65536 and the second asks for 34464 at data
        // offset 65536.
        for (long long left = h.fileSize; left > 0;) {
            size_t want = left > (long long)sizeof(chunk) ? sizeof(chunk) : (size_t)left;
            ssize_t n = pread(fd, chunk, want, at + ((long long)h.fileSize - left));
            if (n <= 0) {
                snprintf(reason, sizeof(reason), "child %d: read failed", child);
                break;
            }
            sum += fwDataCheckSum(chunk, (size_t)n);
            left -= n;
        }
        // The break in the read loop leaves only that loop, so the failure has to be tested again
        // to stop the walk.
        if (reason[0] != '\0')
            break;
        // A mismatch leaves reason empty, so it changes neither the verdict nor the exit status.
        if ((uint16_t)sum != h.fileCheckSum)
            fprintf(stderr,
                    "fwpkg: warning: %s: child %d: checksum mismatch (data %04X, header %04X); the box logs it "
                    "and uses the child\n",
                    path, child, (unsigned)(uint16_t)sum, h.fileCheckSum);
        int format = fwCheckChildFormat(&h);
        if (format == FW_FORMAT_BAD_MAGIC) {
            snprintf(reason, sizeof(reason), "child %d: bad magic %04X (wanted %04X)", child, h.header,
                     FW_HEADER_MAGIC);
            break;
        }
        if (format == FW_FORMAT_ENCRYPTED) {
            snprintf(reason, sizeof(reason), "child %d: encrypted data (type %u) is not supported", child,
                     h.isEncrypt);
            break;
        }
        // With --product every child reached is compared with that ID. Without it, child 1's ID
        // stands in for the box's, and later children must match it.
        if (job->product != nullptr) {
            if (fwCheckChildProduct(&h, job->product) != FW_PRODUCT_OK) {
                snprintf(reason, sizeof(reason), "child %d: product ID \"%s\" is not the box's \"%s\"", child, pid,
                         job->product);
                break;
            }
        } else if (child == 1) {
            memcpy(firstProduct, pid, sizeof(firstProduct));
        } else if (fwCheckChildProduct(&h, firstProduct) != FW_PRODUCT_OK) {
            snprintf(reason, sizeof(reason), "child %d: product ID \"%s\" differs from child 1's \"%s\" (no box "
                     "takes both)", child, pid, firstProduct);
            break;
        }
        if (!controller) {
            if (name[0] == '\0') {
                snprintf(reason, sizeof(reason), "child %d: module image without a file name", child);
                break;
            }
            moduleBytes += h.fileSize;
        }
        // at now stands at the end of this child, from which fwAfterChild decides whether another
        // header follows, too few bytes remain, or the package ends.
        at += h.fileSize;
        after = fwAfterChild(at, total);
    }
    close(fd);
    // The reason goes to standard error with the path and to standard output as the verdict, so a
    // script reading standard output still gets a verdict line.
    if (reason[0] != '\0') {
        fprintf(stderr, "fwpkg: %s: %s\n", path, reason);
        printf("verdict: rejected (%s)\n", reason);
        return 1;
    }
    if (after == FW_AFTER_TRAILING_BYTES)
        fprintf(stderr, "fwpkg: warning: %s: %lld bytes after the last child, too few for a header; the box "
                "ignores them\n", path, total - at);
    char whose[128];
    if (job->product != nullptr)
        snprintf(whose, sizeof(whose), "\"%s\"", job->product);
    else
        snprintf(whose, sizeof(whose), "\"%s\" (the children's; give --product to check the box's)", firstProduct);
    // The child count includes controller images while the byte count covers module images only,
    // so a package of controller images alone shows 0 bytes and is still accepted.
    printf("package %s: %d children, %lld module image bytes\n", path, child, moduleBytes);
    printf("verdict: accepted by a box whose ProductID is %s; %s\n", whose,
           moduleBytes > 0 ? "the module image goes to the four modules" : "empty module image: nothing uploaded");
    return 0;
}

int cmdList(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "fwpkg: list needs a PACKAGE\n");
        usage();
        return 2;
    }
    struct listJob job = {argv[2], nullptr};
    int rc = parseOptions(argc - 2, argv + 2, kListOptions, [&](int id, const char *value) {
        (void)id;
        if (strlen(value) > FW_PRODUCT_ID_SIZE) {
            fprintf(stderr, "fwpkg: option '--product': bad value \"%s\" (at most %d characters)\n", value,
                    FW_PRODUCT_ID_SIZE);
            return 2;
        }
        job.product = value;
        return 0;
    });
    if (rc != 0)
        return rc;
    return listPackage(&job);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "create") == 0)
        return cmdCreate(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "list") == 0)
        return cmdList(argc, argv);
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    if (argc >= 2)
        fprintf(stderr, "fwpkg: no command \"%s\" (create or list)\n", argv[1]);
    usage();
    return 2;
}
