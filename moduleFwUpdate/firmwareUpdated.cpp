// moduleFwUpdate: the package walk and the module update driver.
#include "firmwareUpdated.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "boardroot.h"
#include "platform.h"

long long shiftSize = 0;
long totoalWiteSize = 0;
long long totalFileSize = 0;
int curlUpdateFailCount = 0;

namespace {

const char kWalk[] = "doWriteFileToCurlPath";
const char kChanged[] = "firmwareUpdateChanged";

// Reads up to size bytes, resuming after short reads and interruptions.
// The count read (short only at the end of the file), or -1 on an error.
ssize_t readFull(int fd, void *buf, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, (char *)buf + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return done > 0 ? (ssize_t)done : -1;
        if (n == 0)
            break;
        done += (size_t)n;
    }
    return (ssize_t)done;
}

ssize_t writeFull(int fd, const void *buf, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, (const char *)buf + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    return (ssize_t)done;
}

// Children of this size and more get a zero-filled mapping of their own,
// in huge pages where the kernel offers them: filling a buffer of tens of
// megabytes page by page costs more than reading the data into it.
const size_t kHugePage = 2u * 1024 * 1024;

// A zero-filled buffer of size bytes for a child's data, or null.
int allocateData(struct fwHeader *rec, size_t size)
{
    rec->dataMapSize = 0;
    if (size >= kHugePage) {
        size_t mapSize = (size + kHugePage - 1) / kHugePage * kHugePage;
        void *p = mmap(nullptr, mapSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            rec->data = nullptr;
            return -1;
        }
#ifdef MADV_HUGEPAGE
        madvise(p, mapSize, MADV_HUGEPAGE); // a hint; no huge pages is fine
#endif
        rec->data = (unsigned char *)p;
        rec->dataMapSize = mapSize;
        return 0;
    }
    rec->data = (unsigned char *)calloc(size > 0 ? size : 1, 1);
    return rec->data != nullptr ? 0 : -1;
}

void releaseData(struct fwHeader *rec)
{
    if (rec->data != nullptr && rec->dataMapSize > 0)
        munmap(rec->data, rec->dataMapSize);
    else
        free(rec->data);
    rec->data = nullptr;
    rec->dataMapSize = 0;
}

} // namespace

void sleepSeconds(int seconds)
{
    struct timespec ts = {seconds, 0};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int createFreshFile(const char *mappedPath)
{
    // Whatever stands there (an old file, a planted symbolic link) goes;
    // the new file is created exclusively so that a link put back in the
    // meantime makes the creation fail instead of redirecting it. A
    // directory stays and makes the creation fail.
    if (unlink(mappedPath) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM)
        return -1;
    return open(mappedPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// ---- the package walk -------------------------------------------------------

int openFwFile(const char *path)
{
    char mapped[1024];
    struct stat st;
    if (path == nullptr || board_path(path, mapped, sizeof(mapped)) != 0 || stat(mapped, &st) != 0) {
        FW_LOG(4, "stat file(%s) failed!\r\n", path != nullptr ? path : "");
        return -1;
    }
    FW_LOG(9, "File size:                %lld bytes\n", (long long)st.st_size);
    if (st.st_size <= 255) {
        FW_LOG(4, "[%s] illeagle file size(%d)!\r\n", "openFwFile", (int)st.st_size);
        return -1;
    }
    int fd = open(mapped, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        FW_LOG(4, "Open source file(%s) failed!\r\n", path);
        return -1;
    }
    totalFileSize = (long long)st.st_size;
    return fd;
}

int readNextChildFw(int fd, struct fwHeader *pFwHeader)
{
    if (fd < 0) {
        FW_LOG(4, "fd < 0\n");
        return 0;
    }
    if (pFwHeader == nullptr) {
        FW_LOG(4, "pFwHeader == NULL\n");
        return 0;
    }
    memset(&pFwHeader->h, 0, sizeof(pFwHeader->h));
    releaseData(pFwHeader);
    pFwHeader->dataCheckSum = 0;

    ssize_t n = readFull(fd, &pFwHeader->h, FW_HEADER_SIZE);
    if (n != FW_HEADER_SIZE) {
        FW_LOG(4, "Read source file header data failed!(%d:%d)\r\n", (int)n, FW_HEADER_SIZE);
        return 0;
    }
    uint32_t size = pFwHeader->h.fileSize;

    // Data that cannot all be in the package is a short read: found out
    // before the buffer is allocated, so a bad size never costs memory.
    struct stat st;
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && at >= 0 && (long long)size > (long long)(st.st_size - at)) {
        FW_LOG(4, "Read source file header data failed!(%d:%d)\r\n", (int)(st.st_size - at), (int)size);
        return 0;
    }

    if (allocateData(pFwHeader, size) != 0) {
        FW_LOG(4, "allocate fileData failed!\r\n");
        return 0;
    }
    n = readFull(fd, pFwHeader->data, size);
    if (n != (ssize_t)size) {
        FW_LOG(4, "Read source file header data failed!(%d:%d)\r\n", (int)n, (int)size);
        return 0;
    }
    pFwHeader->dataCheckSum = fwDataCheckSum(pFwHeader->data, size);
    if (pFwHeader->dataCheckSum != pFwHeader->h.fileCheckSum)
        FW_LOG(5, "[%s] fw checksum mismatch(%04x:%04x)! fwHeader->data=%p\r\n", "readNextChildFw",
               pFwHeader->dataCheckSum, pFwHeader->h.fileCheckSum, (void *)pFwHeader->data);
    return 1;
}

int fwHeaderCheck(const struct fwHeader *pFwHeader)
{
    if (pFwHeader == nullptr)
        return -1;
    const struct fwChildHeader *fw = &pFwHeader->h;
    if (fw->header != FW_HEADER_MAGIC) {
        FW_LOG(4, "illeage fw->header : %04X\n", fw->header);
        return -1;
    }
    if (__logLevels[7].enable) {
        char fileName[FW_FILE_NAME_SIZE + 1], fwVersion[FW_VERSION_SIZE + 1];
        char productID[FW_PRODUCT_ID_SIZE + 1], manufactoryID[FW_MANUFACTORY_ID_SIZE + 1];
        char cpuID[FW_CPU_ID_SIZE + 1];
        fwFieldText(fw->fileName, FW_FILE_NAME_SIZE, fileName);
        fwFieldText(fw->fwVersion, FW_VERSION_SIZE, fwVersion);
        fwFieldText(fw->productID, FW_PRODUCT_ID_SIZE, productID);
        fwFieldText(fw->manufactoryID, FW_MANUFACTORY_ID_SIZE, manufactoryID);
        fwFieldText(fw->cpuID, FW_CPU_ID_SIZE, cpuID);
        __printLog(7, "fw->header : %04X\n", fw->header);
        __printLog(7, "fw->version : %04X\n", fw->version);
        __printLog(7, "fw->isEncrypt : %d\n", fw->isEncrypt);
        // Second place: the checksum computed over the data as read.
        __printLog(7, "fw->fileCheckSum : %02X:%02X\n", fw->fileCheckSum, pFwHeader->dataCheckSum);
        __printLog(7, "fw->fileSize : %0d\n", (int)fw->fileSize);
        __printLog(7, "fw->fileName : %s\n", fileName);
        __printLog(7, "fw->fwVersion : %s\n", fwVersion);
        __printLog(7, "fw->productID : %s\n", productID);
        __printLog(7, "fw->manufactoryID : %s\n", manufactoryID);
        __printLog(7, "fw->cpuID : %s\n", cpuID);
        __printLog(7, "fw->forceUpdate : %d\n", fw->forceUpdate);
        __printLog(7, "fw->packageHeader : %d\n", fw->packageHeader);
        __printLog(7, "\n");
    }
    if (fw->isEncrypt != 0) {
        FW_LOG(4, "[%s] not support Encrypt function yet! Encrypt Type is %d.\n", "fwHeaderCheck",
               fw->isEncrypt);
        return -1;
    }
    char *factoryID = nullptr;
    if (factory_read_data("ProductID", &factoryID) <= 0) {
        FW_LOG(4, "not found factory productID!\r\n");
        free(factoryID);
        return -1;
    }
    if (factoryID == nullptr)
        return -1;
    FW_LOG(9, "productID=%s\r\n", factoryID);
    char productID[FW_PRODUCT_ID_SIZE + 1];
    fwFieldText(fw->productID, FW_PRODUCT_ID_SIZE, productID);
    if (strcmp(factoryID, productID) != 0) {
        FW_LOG(4, "[%s] fw file productID mismatch(%s:%s)!\r\n", "fwHeaderCheck", factoryID, productID);
        free(factoryID);
        return -1;
    }
    free(factoryID);
    return 0;
}

int dofwSaveFile(struct fwHeader *pFwHeader, FILE *fd1830)
{
    printf("[%s] [%d]\r\n", "dofwSaveFile", 226);
    char fileName[FW_FILE_NAME_SIZE + 1];
    fwFieldText(pFwHeader->h.fileName, FW_FILE_NAME_SIZE, fileName);
    if (fileName[0] == '\0') {
        FW_LOG(4, "[%s] parameter fw should not be empty!\r\n", "dofwSaveFile");
        return -1;
    }
    size_t size = pFwHeader->h.fileSize;
    if (fd1830 != nullptr) {
        size_t written = fwrite(pFwHeader->data, 1, size, fd1830);
        if (written != size) {
            FW_LOG(4, "wite header data error!(%d:%d)\r\n", (int)written, (int)size);
            return -1;
        }
    } else {
        // A file of its own under /tmp: only for a plain file name.
        if (strchr(fileName, '/') != nullptr || strcmp(fileName, ".") == 0 || strcmp(fileName, "..") == 0)
            return -1;
        char boxPath[1024], mapped[1024];
        if (snprintf(boxPath, sizeof(boxPath), "%s/%s", FW_TMP_DIR, fileName) >= (int)sizeof(boxPath))
            return -1;
        FW_LOG(9, "open file %s\r\n", boxPath);
        int fd = board_path(boxPath, mapped, sizeof(mapped)) == 0 ? createFreshFile(mapped) : -1;
        if (fd < 0) {
            FW_LOG(4, "Open destion file(%s) failed!\r\n", boxPath);
            return -1;
        }
        ssize_t written = writeFull(fd, pFwHeader->data, size);
        close(fd);
        if (written != (ssize_t)size) {
            FW_LOG(4, "wite header data error!(%d:%d)\r\n", (int)written, (int)size);
            return -1;
        }
    }
    totoalWiteSize += (long)size;
    return 1;
}

int doWriteFileToCurlPath(const char *path)
{
    printf("\e[0;36m[%s]\e[m\n", kWalk);
    shiftSize = 0;
    totoalWiteSize = 0;

    struct fwHeader rec;
    memset(&rec, 0, sizeof(rec));
    int result = 0;
    int pkg = -1;
    FILE *fd1830 = nullptr;
    char imagePath[64], mapped[1024];
    char fileName[FW_FILE_NAME_SIZE + 1];

    if (snprintf(imagePath, sizeof(imagePath), "%s/%s", FW_TMP_DIR, FW_MODULE_IMAGE_NAME) >= (int)sizeof(imagePath))
        return 0;
    int imageFd = board_path(imagePath, mapped, sizeof(mapped)) == 0 ? createFreshFile(mapped) : -1;
    if (imageFd >= 0) {
        fd1830 = fdopen(imageFd, "w+");
        if (fd1830 == nullptr)
            close(imageFd);
    }
    if (fd1830 != nullptr)
        FW_LOG(8, "[%s] open file %s success! fd=%p.\n", kWalk, imagePath, (void *)fd1830);
    else
        FW_LOG(5, "[%s] open file %s failed!\n", kWalk, imagePath);

    pkg = openFwFile(path);
    if (pkg < 0) {
        FW_LOG(5, "[%s] openFwFile failed!(%d)\n", kWalk, pkg);
        goto out;
    }
    {
        int r = readNextChildFw(pkg, &rec);
        if (r == 0) {
            FW_LOG(4, "[%s] readChildFw() failed!(%d)\r\n", kWalk, r);
            goto out;
        }
    }
    fwFieldText(rec.h.fileName, FW_FILE_NAME_SIZE, fileName);
    FW_LOG(8, "smallHeader.fileName=%s, smallHeader->header : %04X\n", fileName, rec.h.header);

    for (;;) {
        if (fwHeaderCheck(&rec) != 0)
            goto out;
        shiftSize += FW_HEADER_SIZE;
        fwFieldText(rec.h.fileName, FW_FILE_NAME_SIZE, fileName);
        char cpuID[FW_CPU_ID_SIZE + 1];
        fwFieldText(rec.h.cpuID, FW_CPU_ID_SIZE, cpuID);
        if (strcmp(cpuID, FW_CONTROLLER_CPU_ID) == 0) {
            FW_LOG(5, "[%s] ignore file %s. fd1830=%p.\n", kWalk, fileName, (void *)fd1830);
        } else {
            FW_LOG(8, "[%s] process file %s. fd1830=%p.\n", kWalk, fileName, (void *)fd1830);
            if (dofwSaveFile(&rec, fd1830) != 1) {
                FW_LOG(5, "[%s] save file %s data to 1830 failed. totoalWiteSize=%ld.\n", kWalk, fileName,
                       totoalWiteSize);
                goto out;
            }
        }
        shiftSize += rec.h.fileSize;

        if (shiftSize == totalFileSize) {
            FW_LOG(8, "[%s] reach file end!\r\n", kWalk);
            int flushed = fd1830 != nullptr ? fflush(fd1830) : 0;
            FW_LOG(8, "+++++++++++  fflush result=%d.\r\n", flushed);
            result = flushed == 0 ? 1 : 0;
            goto out;
        }
        if (shiftSize + FW_HEADER_SIZE <= totalFileSize) {
            releaseData(&rec);
            int r = readNextChildFw(pkg, &rec);
            if (r == 0) {
                // A child that cannot be read whole is a truncated or
                // damaged package: never uploaded.
                FW_LOG(4, "[%s] readNextChildFw() failed!(%d)\r\n", kWalk, r);
                goto out;
            }
            fwFieldText(rec.h.fileName, FW_FILE_NAME_SIZE, fileName);
            FW_LOG(8, "smallHeader.fileName=%s, smallHeader->header : %04X\n", fileName, rec.h.header);
            continue;
        }
        FW_LOG(5, "illeage shiftSize(%d), total file size(%d)\r\n", (int)shiftSize, (int)totalFileSize);
        result = 1;
        goto out;
    }

out:
    if (result == 1 && fd1830 == nullptr) {
        // The module children went to files of their own; what stands at
        // the module image path is not this package's image.
        FW_LOG(4, "[%s] module image file %s could not be created: package not used!\r\n", kWalk, imagePath);
        result = 0;
    }
    if (fd1830 != nullptr && fclose(fd1830) != 0 && result == 1) {
        FW_LOG(4, "[%s] write file %s failed!\r\n", kWalk, imagePath);
        result = 0;
    }
    if (pkg >= 0)
        close(pkg);
    releaseData(&rec);
    fflush(stdout);
    return result;
}

// ---- the module update driver ------------------------------------------------

namespace {

const char kAccept[] = "Accept: text/html, application/xhtml+xml, image/jxr, */*";
const char kRebootQuery[] = "a=command&cmd=REBOOT&_=1505182672275";

#define CURL_WORD_SIZE 1100
struct curlWords {
    char word[CURL_MAX_ARGS][CURL_WORD_SIZE];
    int quoted[CURL_MAX_ARGS];
    int count;
};

int addWord(struct curlWords *w, int quoted, const char *format, ...) __attribute__((format(printf, 3, 4)));
int addWord(struct curlWords *w, int quoted, const char *format, ...)
{
    if (w->count >= CURL_MAX_ARGS - 1)
        return -1;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(w->word[w->count], CURL_WORD_SIZE, format, ap);
    va_end(ap);
    if (n < 0 || n >= CURL_WORD_SIZE)
        return -1;
    w->quoted[w->count++] = quoted;
    return 0;
}

// The words after the program, in order. forShow: the form printed in the
// "[CURL]" lines (credentials in the target, the password as asterisks);
// otherwise the form curl is started with (credentials on its standard
// input, "-K -").
int curlWordList(enum curlRequestKind kind, int module, const char *imagePath, int forShow, struct curlWords *w)
{
    w->count = 0;
    if (module < 1 || module > FW_MODULE_COUNT)
        return -1;
    char host[32];
    if (snprintf(host, sizeof(host), "168.95.0.%d", 10 + module) >= (int)sizeof(host))
        return -1;
    int bad = 0;
    bad |= addWord(w, 0, "-i");
    bad |= addWord(w, 0, "--fail");
    bad |= addWord(w, 0, "-X");
    bad |= addWord(w, 0, "%s", kind == CURL_UPLOAD ? "POST" : "GET");
    if (kind == CURL_UPLOAD) {
        bad |= addWord(w, 0, "-F");
        bad |= addWord(w, 0, "name=@%s", imagePath);
        bad |= addWord(w, 0, "--header");
        bad |= addWord(w, 1, "%s", kAccept);
    }
    bad |= addWord(w, 0, "--header");
    bad |= addWord(w, 1, "Referer: http://%s/", host);
    if (kind == CURL_UPLOAD) {
        bad |= addWord(w, 0, "--header");
        bad |= addWord(w, 1, "Connection: Keep-Alive");
        bad |= addWord(w, 0, "--header");
        bad |= addWord(w, 1, "Cache-Control: no-cache");
    }
    if (!forShow) {
        bad |= addWord(w, 0, "-K");
        bad |= addWord(w, 0, "-");
    }
    const char *userInfo = forShow ? "root:****@" : "";
    if (kind == CURL_UPLOAD)
        bad |= addWord(w, 1, "http://%s%s/action.html", userInfo, host);
    else
        bad |= addWord(w, 1, "http://%s%s/aj.html?%s", userInfo, host, kRebootQuery);
    return bad != 0 ? -1 : 0;
}

} // namespace

int buildCurlArgs(enum curlRequestKind kind, int module, const char *curlPath, const char *imagePath,
                  struct curlArgs *out)
{
    static struct curlWords w; // large; one thread
    out->argc = 0;
    if (curlWordList(kind, module, imagePath, 0, &w) != 0)
        return -1;
    size_t used = 0;
    for (int i = -1; i < w.count; i++) {
        const char *text = i < 0 ? curlPath : w.word[i];
        size_t len = strlen(text);
        if (used + len + 1 > sizeof(out->store) || out->argc >= CURL_MAX_ARGS - 1)
            return -1;
        memcpy(out->store + used, text, len + 1);
        out->argv[out->argc++] = out->store + used;
        used += len + 1;
    }
    out->argv[out->argc] = nullptr;
    return 0;
}

int formatCurlCommandLine(enum curlRequestKind kind, int module, char *out, size_t outSize)
{
    static struct curlWords w;
    if (outSize == 0)
        return -1;
    out[0] = '\0';
    if (curlWordList(kind, module, FW_MODULE_IMAGE_PATH, 1, &w) != 0)
        return -1;
    size_t used = 0;
    int n = snprintf(out, outSize, "%s", FW_CURL_PATH);
    if (n < 0 || (size_t)n >= outSize)
        return -1;
    used = (size_t)n;
    for (int i = 0; i < w.count; i++) {
        n = snprintf(out + used, outSize - used, w.quoted[i] ? " '%s'" : " %s", w.word[i]);
        if (n < 0 || (size_t)n >= outSize - used)
            return -1;
        used += (size_t)n;
    }
    return 0;
}

int curlCredentialsConfig(const char *password, char *out, size_t outSize)
{
    const char head[] = "user = \"root:";
    size_t used = 0;
    if (outSize < sizeof(head))
        return -1;
    memcpy(out, head, sizeof(head) - 1);
    used = sizeof(head) - 1;
    for (const char *p = password; *p != '\0'; p++) {
        unsigned char c = (unsigned char)*p;
        if (c < 0x20 || c == 0x7f)
            return -1;
        if (c == '\\' || c == '"') {
            if (used + 1 >= outSize)
                return -1;
            out[used++] = '\\';
        }
        if (used + 1 >= outSize)
            return -1;
        out[used++] = (char)c;
    }
    if (used + 3 > outSize)
        return -1;
    out[used++] = '"';
    out[used++] = '\n';
    out[used] = '\0';
    return 0;
}

int readModuleWebPassword(char *out, size_t outSize)
{
    char mapped[1024];
    if (outSize < 2)
        return -1;
    out[0] = '\0';
    if (board_path(FW_PASSWORD_PATH, mapped, sizeof(mapped)) != 0)
        return -1;
    int fd = open(mapped, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = readFull(fd, out, outSize - 1);
    close(fd);
    if (n <= 0) {
        out[0] = '\0';
        return -1;
    }
    out[n] = '\0';
    size_t len = strcspn(out, "\r\n");
    if (len == (size_t)n && (size_t)n == outSize - 1) {
        // No line end within the field: a longer line than any password.
        memset(out, 0, outSize);
        return -1;
    }
    memset(out + len, 0, (size_t)n - len);
    return len > 0 ? 0 : -1;
}

int formatProgressDocument(int isOn, char *out, size_t outSize)
{
    int n = snprintf(out, outSize, "{\"system\":{\"update\":{\"progressEvent\": {\"isOn\": %s}}}}",
                     isOn ? "true" : "false");
    return n < 0 || (size_t)n >= outSize ? -1 : 0;
}

namespace {

// Starts curl with the request's argument list, hands it the credentials on
// its standard input and waits for it. curl's exit status, or -1 when it
// could not be started.
int runCurl(enum curlRequestKind kind, int module, const char *config)
{
    static struct curlArgs args;
    char curlPath[1024], imagePath[1024];
    if (board_path(FW_CURL_PATH, curlPath, sizeof(curlPath)) != 0 ||
        board_path(FW_MODULE_IMAGE_PATH, imagePath, sizeof(imagePath)) != 0 ||
        buildCurlArgs(kind, module, curlPath, imagePath, &args) != 0)
        return -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        perror("pipe");
        return -1;
    }
    // The configuration is small: it waits in the pipe before curl starts.
    size_t len = strlen(config);
    if (writeFull(fds[1], config, len) != (ssize_t)len) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    close(fds[1]);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        close(fds[0]);
        return -1;
    }
    if (pid == 0) {
        if (dup2(fds[0], 0) < 0)
            _exit(127);
        signal(SIGPIPE, SIG_DFL);
        execv(args.argv[0], args.argv);
        perror("execv");
        _exit(127);
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return -1;
}

int runShell(const char *command)
{
    char mapped[1024];
    if (board_shell_command(command, mapped, sizeof(mapped)) != 0)
        return -1;
    fflush(stdout);
    return system(mapped);
}

} // namespace

void curlFWUpdate(void)
{
    char password[128];
    static char config[512];
    char line[1024];
    int haveCredentials = readModuleWebPassword(password, sizeof(password)) == 0 &&
                          curlCredentialsConfig(password, config, sizeof(config)) == 0;
    memset(password, 0, sizeof(password));
    if (!haveCredentials) {
        printf("\e[0;32;31m[%s] module web password setting %s missing or unusable: no module can be "
               "updated\e[m\r\n",
               "curlFWUpdate", FW_PASSWORD_PATH);
        FW_LOG(4, "[%s] module web password setting %s missing or unusable!\r\n", "curlFWUpdate",
               FW_PASSWORD_PATH);
    }
    for (int m = 1; m <= FW_MODULE_COUNT; m++) {
        if (formatCurlCommandLine(CURL_UPLOAD, m, line, sizeof(line)) != 0)
            line[0] = '\0';
        printf("\e[1;32m[CURL] [UPDATE] [KVD Module %d]: \r\n%s\e[m\r\n", m, line);
        int status = haveCredentials ? runCurl(CURL_UPLOAD, m, config) : -1;
        if (status != 0) {
            curlUpdateFailCount++;
            printf("update module %d failed. fail count=%d\r\n", m, curlUpdateFailCount);
        }
    }
    fflush(stdout);
    sleepSeconds(2);
    printf("update successful.\r\n");
    for (int m = 1; m <= FW_MODULE_COUNT; m++) {
        if (formatCurlCommandLine(CURL_REBOOT, m, line, sizeof(line)) != 0)
            line[0] = '\0';
        printf("\e[1;32m[CURL] [REBOOT] [KVD Module %d]: \r\n%s\e[m\r\n", m, line);
        int status = haveCredentials ? runCurl(CURL_REBOOT, m, config) : -1;
        if (status != 0)
            printf("reboot kvd module %d failed.\r\n", m);
    }
    memset(config, 0, sizeof(config));
    fflush(stdout);
}

void firmwareUpdateChanged(void *userData, const char *payload)
{
    (void)userData;
    if (payload == nullptr)
        return;
    char cmdStr[256];
    printf("\e[0;32;32m[%s] params=%s\e[m\n", kChanged, payload);
    int isOn = strcmp(payload, FW_PACKAGE_PATH) == 0;
    if (formatProgressDocument(isOn, cmdStr, sizeof(cmdStr)) == 0) {
        if (!isOn)
            printf("\e[0;32;32m[%s] cmdStr=%s\e[m\n", kChanged, cmdStr);
        if (user_status_update(cmdStr) != 0)
            FW_LOG(5, "user_config_update");
    }
    if (!isOn) {
        fflush(stdout);
        return;
    }
    printf("\e[0;32;32m[%s] filePath=%s\e[m\n", kChanged, FW_PACKAGE_PATH);
    int walked = doWriteFileToCurlPath(FW_PACKAGE_PATH);
    fflush(stdout);
    sleepSeconds(5);
    if (walked != 1) {
        printf("\e[0;32;32m[%s] get wrong file.\e[m\n", kChanged);
        fflush(stdout);
        return;
    }
    printf("\e[0;32;32m[%s] get correct file.\e[m\n", kChanged);
    if (runShell("rm -Rf " FW_PACKAGE_PATH) != 0)
        printf("\e[0;32;32m[%s] tmp/fw1830.bin remove failed\e[m\n", kChanged);
    curlFWUpdate();
    if (curlUpdateFailCount > 0) {
        printf("\e[0;32;31m[%s] curl update failed(error count=%d),please wait NUC977 update done...\e[m\n",
               kChanged, curlUpdateFailCount);
        fflush(stdout);
        sleepSeconds(70);
    } else {
        sleepSeconds(2);
    }
    printf("\e[0;32;32m[%s] curl update process done.\e[m\n", kChanged);
    printf("\e[0;32;32m[%s] nuc977 now reboot...\e[m\n", kChanged);
    if (runShell("reboot") != 0)
        printf("\e[0;32;32m[%s] nuc977 reboot failed\e[m\n", kChanged);
    fflush(stdout);
}
