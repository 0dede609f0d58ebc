// The update journal on the flash.
#include "updateJournal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "boardroot.h"
#include "packageWalk.h"
#include "platform.h"

namespace {

const char kReport[] = "reportLastUpdate";
const char *const kStepNames[FW_STEP_STATE_COUNT] = {"not reached", "in progress", "done", "failed"};

int stepFromName(const std::string &name)
{
    for (int s = 0; s < FW_STEP_STATE_COUNT; s++)
        if (name == kStepNames[s])
            return s;
    return -1;
}

// Appends printf-style text at *used; false when it does not fit.
bool append(char *out, size_t outSize, size_t *used, const char *format, ...) __attribute__((format(printf, 4, 5)));
bool append(char *out, size_t outSize, size_t *used, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(out + *used, outSize - *used, format, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= outSize - *used)
        return false;
    *used += (size_t)n;
    return true;
}

int copyText(const std::string &text, char *out, size_t outSize)
{
    if (text.size() >= outSize)
        return -1;
    memcpy(out, text.c_str(), text.size() + 1);
    return 0;
}

bool writeAndSync(int fd, const char *text)
{
    size_t len = strlen(text);
    return writeFull(fd, text, len) == (ssize_t)len && fsync(fd) == 0;
}

} // namespace

void fwJournalStart(struct fwUpdateJournal *j, long long packageSize, const unsigned char digest[FW_DIGEST_SIZE])
{
    memset(j, 0, sizeof(*j));
    j->packageSize = packageSize;
    fwDigestHex(digest, j->packageDigest);
}

const char *fwJournalModuleOutcome(const struct fwUpdateJournal *j, int module)
{
    int up = j->upload[module - 1], rb = j->reboot[module - 1];
    if (up == FW_STEP_FAILED)
        return "upload failed";
    if (up == FW_STEP_RUNNING)
        return "interrupted during its upload";
    if (up == FW_STEP_NOT_REACHED)
        return "not reached";
    if (rb == FW_STEP_FAILED)
        return "reboot request failed";
    if (rb == FW_STEP_RUNNING)
        return "interrupted during its reboot request";
    return "updated";
}

int fwJournalReport(const struct fwUpdateJournal *j, char *out, size_t outSize)
{
    size_t used = 0;
    if (outSize == 0 ||
        !append(out, outSize, &used, "the last firmware update %s:", j->finished ? "finished" : "did not finish"))
        return -1;
    for (int first = 1; first <= FW_MODULE_COUNT;) {
        const char *outcome = fwJournalModuleOutcome(j, first);
        int last = first;
        while (last < FW_MODULE_COUNT && strcmp(fwJournalModuleOutcome(j, last + 1), outcome) == 0)
            last++;
        bool ok = last == first       ? append(out, outSize, &used, " module %d", first)
                  : last == first + 1 ? append(out, outSize, &used, " modules %d and %d", first, last)
                                      : append(out, outSize, &used, " modules %d to %d", first, last);
        if (!ok || !append(out, outSize, &used, " %s%s", outcome, last < FW_MODULE_COUNT ? "," : ""))
            return -1;
        first = last + 1;
    }
    return 0;
}

int fwJournalStatusDocument(const struct fwUpdateJournal *j, char *out, size_t outSize)
{
    char report[512];
    if (fwJournalReport(j, report, sizeof(report)) != 0)
        return -1;
    nlohmann::json modules = nlohmann::json::array();
    for (int m = 1; m <= FW_MODULE_COUNT; m++)
        modules.push_back(fwJournalModuleOutcome(j, m));
    nlohmann::json doc = {
        {"system",
         {{"update", {{"lastUpdate", {{"finished", j->finished != 0}, {"report", report}, {"modules", modules}}}}}}}};
    return copyText(doc.dump(), out, outSize);
}

int fwJournalFormat(const struct fwUpdateJournal *j, char *out, size_t outSize)
{
    nlohmann::json modules = nlohmann::json::array();
    for (int m = 0; m < FW_MODULE_COUNT; m++)
        modules.push_back({{"upload", kStepNames[j->upload[m]]}, {"reboot", kStepNames[j->reboot[m]]}});
    nlohmann::json record = {{"package", {{"size", j->packageSize}, {"sha256", j->packageDigest}}},
                             {"modules", modules},
                             {"finished", j->finished != 0},
                             {"reported", j->reported != 0}};
    return copyText(record.dump() + "\n", out, outSize);
}

int fwJournalParse(const char *text, struct fwUpdateJournal *j)
{
    memset(j, 0, sizeof(*j));
    nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
    if (!record.is_object())
        return -1;
    auto package = record.find("package");
    auto modules = record.find("modules");
    auto finished = record.find("finished");
    auto reported = record.find("reported");
    if (package == record.end() || !package->is_object() || modules == record.end() || !modules->is_array() ||
        modules->size() != FW_MODULE_COUNT || finished == record.end() || !finished->is_boolean() ||
        reported == record.end() || !reported->is_boolean())
        return -1;
    auto size = package->find("size");
    auto digest = package->find("sha256");
    if (size == package->end() || !size->is_number_integer() || digest == package->end() || !digest->is_string() ||
        copyText(digest->get<std::string>(), j->packageDigest, sizeof(j->packageDigest)) != 0)
        return -1;
    j->packageSize = size->get<long long>();
    for (int m = 0; m < FW_MODULE_COUNT; m++) {
        const nlohmann::json &module = (*modules)[(size_t)m];
        if (!module.is_object())
            return -1;
        auto up = module.find("upload"), rb = module.find("reboot");
        if (up == module.end() || !up->is_string() || rb == module.end() || !rb->is_string())
            return -1;
        j->upload[m] = stepFromName(up->get<std::string>());
        j->reboot[m] = stepFromName(rb->get<std::string>());
        if (j->upload[m] < 0 || j->reboot[m] < 0)
            return -1;
    }
    j->finished = finished->get<bool>() ? 1 : 0;
    j->reported = reported->get<bool>() ? 1 : 0;
    return 0;
}

int fwJournalWrite(const struct fwUpdateJournal *j)
{
    char text[1024], path[1024], tmp[1024], dir[1024];
    if (fwJournalFormat(j, text, sizeof(text)) != 0) {
        errno = EMSGSIZE;
        return -1;
    }
    if (board_path(FW_JOURNAL_PATH, path, sizeof(path)) != 0 || board_path(FW_JOURNAL_DIR, dir, sizeof(dir)) != 0 ||
        snprintf(tmp, sizeof(tmp), "%s.new", path) >= (int)sizeof(tmp))
        return -1;
    if (board_make_dirs(FW_JOURNAL_DIR) != 0)
        return -1;
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    bool ok = writeAndSync(fd, text);
    int saved = errno;
    close(fd);
    if (!ok || rename(tmp, path) != 0) {
        saved = ok ? errno : saved;
        unlink(tmp);
        errno = saved;
        return -1;
    }
    // The rename itself reaches the flash with the folder. The folder's and
    // the file's own syncs may leave the file system's allocation records
    // (bitmaps, group descriptors of a flash file system without a journal)
    // in memory, so that a power cut leaves a record whose inode the file
    // system counts as free: syncfs writes those too.
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        syncfs(dfd);
        close(dfd);
    }
    return 0;
}

int fwJournalRead(struct fwUpdateJournal *j)
{
    char path[1024], text[2048];
    memset(j, 0, sizeof(*j));
    if (board_path(FW_JOURNAL_PATH, path, sizeof(path)) != 0)
        return -1;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 1 : -1;
    size_t n = 0;
    for (;;) {
        ssize_t r = read(fd, text + n, sizeof(text) - 1 - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0 || (n += (size_t)r) == sizeof(text) - 1)
            break;
    }
    close(fd);
    text[n] = '\0';
    return fwJournalParse(text, j);
}

void fwJournalReportAtStart(void)
{
    struct fwUpdateJournal j;
    int found = fwJournalRead(&j);
    if (found < 0) {
        FW_LOG(4, "[%s] update journal %s unreadable: not reported\r\n", kReport, FW_JOURNAL_PATH);
        return;
    }
    if (found != 0 || j.reported)
        return;
    char report[512], document[1024];
    if (fwJournalReport(&j, report, sizeof(report)) != 0 ||
        fwJournalStatusDocument(&j, document, sizeof(document)) != 0)
        return;
    // Stored before it is said: whoever sees the line finds the report in
    // the status store too.
    int stored = user_status_update(document);
    printf("%s[%s] %s\e[m\n", j.finished ? "\e[0;32;32m" : "\e[0;32;31m", kReport, report);
    fflush(stdout);
    FW_LOG(4, "[%s] %s\r\n", kReport, report);
    if (stored != 0) {
        // Not marked: the next start reports it again.
        FW_LOG(5, "user_config_update");
        return;
    }
    j.reported = 1;
    if (fwJournalWrite(&j) != 0)
        perror("update journal");
}
