/*
 * Builds a sysfs-like GPIO tree under a board root and drives and reads its lines. A GpioTree
 * starts the FUSE process and waits until its control socket answers, or else writes plain files.
 * The level calls then pick their route by whether the socket path exists: a one-line text command
 * with a one-line reply, or the value file itself. GpioRoot wraps a tree in a temporary directory,
 * so the tree has to be unmounted before the directory is deleted.
 */
#include "sim_gpio.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "board.h"
#include "boardroot.h"
#include "gpio_fs_args.h"

namespace sim {

const std::vector<int> &gpioLines()
{
    static const std::vector<int> lines = {40, 41, 202, 203, 205, 231};
    return lines;
}

std::string gpioValuePath(const std::string &root, int line)
{
    return root + "/sys/class/gpio/gpio" + std::to_string(line) + "/value";
}

std::string gpioDirectionPath(const std::string &root, int line)
{
    return root + "/sys/class/gpio/gpio" + std::to_string(line) + "/direction";
}

int gpioCreateTree(const std::string &root)
{
    if (root.empty() || root[0] != '/')
        return -1;
    if (!writeFile(root + "/sys/class/gpio/export", ""))
        return -1;
    for (int line : gpioLines()) {
        bool up = false;
        for (const GpioLinePull &p : gpioBoardPulls())
            up = up || (p.line == line && p.pull == GPIO_PULL_UP);
        if (!writeFile(gpioDirectionPath(root, line), "in\n"))
            return -1;
        if (!writeFile(gpioValuePath(root, line), up ? "1\n" : "0\n"))
            return -1;
    }
    return 0;
}

std::string gpioControlPath(const std::string &root)
{
    return root + "/sim/gpio.ctl";
}

bool gpioModelRunning(const std::string &root)
{
    struct stat st;
    // A socket file can outlast its process, so the path alone proves nothing; the model counts as
    // running only once it answers a command with ok.
    return stat(gpioControlPath(root).c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
           gpioControl(root, "get 0") == 0;
}

int gpioControl(const std::string &root, const std::string &command, std::string *reply)
{
    int fd = connectUnixSocket(gpioControlPath(root));
    if (fd < 0)
        return -1;
    std::string text = command + "\n", answer;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    // The reply may come in pieces, so reading goes on to the first newline; an end of stream
    // before it is a failure.
    while (ok && answer.find('\n') == std::string::npos) {
        char buf[128];
        ssize_t got = read(fd, buf, sizeof(buf));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            ok = false;
        else
            answer.append(buf, got);
    }
    close(fd);
    if (!ok)
        return -1;
    answer.erase(answer.find('\n'));
    // The text is handed over even for an error reply, so a caller can read the reason although
    // the result is -1.
    if (reply != nullptr)
        *reply = answer;
    return answer.compare(0, 2, "ok") == 0 ? 0 : -1;
}

int gpioWriteFile(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ssize_t n = write(fd, text.data(), text.size());
    // errno is taken before close, which may overwrite it.
    int err = n < 0 ? errno : 0;
    close(fd);
    return err;
}

int gpioSetReadFault(const std::string &root, int line, int fault)
{
    std::string what = fault == 0 ? "none" : fault < 0 ? "empty" : std::to_string(fault);
    return gpioControl(root, "fault " + std::to_string(line) + " " + what);
}

int gpioLineState(const std::string &root, int line, GpioLineState *state)
{
    std::string reply;
    if (gpioControl(root, "get " + std::to_string(line), &reply) != 0)
        return -1;
    char dir[8] = {0};
    // "ok 1 out 0" gives exported 1, output 1 and value 0. On a mismatch the fields already parsed
    // stay changed in *state.
    if (sscanf(reply.c_str(), "ok %d %7s %d", &state->exported, dir, &state->value) != 3)
        return -1;
    state->output = strcmp(dir, "out") == 0;
    return 0;
}

int gpioSetLevel(const std::string &root, int line, int level)
{
    struct stat st;
    // Once the socket path exists, a failed command returns -1 and never falls back to the value
    // file.
    if (stat(gpioControlPath(root).c_str(), &st) == 0)
        return gpioControl(root, "level " + std::to_string(line) + " " + (level ? "1" : "0"));
    // writeFile writes a temporary file and renames it over the old one.
    return writeFile(gpioValuePath(root, line), std::to_string(level) + "\n") ? 0 : -1;
}

int gpioReadLevel(const std::string &root, int line)
{
    struct stat st;
    if (stat(gpioControlPath(root).c_str(), &st) == 0) {
        GpioLineState state;
        return gpioLineState(root, line, &state) == 0 ? state.value : -1;
    }
    int fd = open(gpioValuePath(root, line).c_str(), O_RDONLY);
    if (fd < 0)
        return -1;
    char buf[16] = {0};
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    // An empty read, or text not starting with a digit, is no level; "1\n" gives 1.
    if (n <= 0 || buf[0] < '0' || buf[0] > '9')
        return -1;
    return atoi(buf);
}

std::vector<LedEdge> readLedLog(const std::string &path)
{
    std::vector<LedEdge> edges;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return edges;
    char line[128];
    while (fgets(line, sizeof(line), f) != nullptr) {
        double t = 0;
        char word[16] = {0};
        if (sscanf(line, "%lf %15s", &t, word) == 2 && (strcmp(word, "lit") == 0 || strcmp(word, "dark") == 0))
            edges.push_back({t, strcmp(word, "lit") == 0});
    }
    fclose(f);
    return edges;
}

std::vector<LedEdge> readLedLogAfter(const std::string &path, double t)
{
    std::vector<LedEdge> out;
    // Strictly later: an edge stamped exactly t is left out.
    for (const LedEdge &e : readLedLog(path))
        if (e.time > t)
            out.push_back(e);
    return out;
}

namespace {

int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

} // namespace

int gpioRemoveTree(const std::string &root)
{
    std::string dir = root + "/sys/class/gpio";
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0)
        return 0;
    // FTW_DEPTH hands over a folder's contents before the folder, which remove needs empty;
    // FTW_PHYS removes symbolic links themselves instead of following them.
    return nftw(dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) == 0 ? 0 : -1;
}

GpioTree::GpioTree(const std::string &root) : root_(root)
{
    std::string log = root + "/sim/log/sim_gpio_fs.log";
    writeFile(log, ""); // makes the folders too
    std::string exe = simDir() + "/sim_gpio_fs";
    pid_t pid = access(exe.c_str(), X_OK) == 0 ? fork() : -1;
    if (pid == 0) {
        // The file system never outlives its owner: on its death it
        // unmounts and ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int out = open(log.c_str(), O_WRONLY | O_APPEND);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execl(exe.c_str(), exe.c_str(), "--root", root.c_str(), (char *)nullptr);
        // Reached only when exec fails; _exit keeps the child from flushing stdio buffers copied
        // from the parent.
        _exit(127);
    }
    if (pid > 0) {
        for (int waited = 0; waited < 5000; waited += 5) {
            if (gpioModelRunning(root)) {
                pid_ = pid;
                return;
            }
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                // Already reaped: -1 keeps the kill below from hitting a process that has since
                // got the same number.
                pid = -1;
                break;
            }
            sleepMs(5);
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        // A mount left by the ended process would cover the folder where the plain tree is to go.
        unmountUnder(root + "/sys/class/gpio");
        why_ = readFile(log);
        while (!why_.empty() && why_.back() == '\n')
            why_.pop_back();
    } else {
        why_ = exe + " missing";
    }
    if (why_.empty())
        why_ = "sim_gpio_fs did not start";
    static bool told = false;
    if (!told)
        fprintf(stderr, "GPIO: plain file tree, no kernel rules (the FUSE model cannot be mounted: %s)\n",
                why_.c_str());
    told = true;
    gpioRemoveTree(root);
    gpioCreateTree(root);
}

GpioTree::~GpioTree()
{
    // With the plain tree there is no process or mount, and its files are left in place.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    bool ended = false;
    for (int waited = 0; waited < 3000 && !ended; waited += 5) {
        ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!ended)
            sleepMs(5);
    }
    if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    unmountUnder(root_ + "/sys/class/gpio");
    // After a SIGKILL the process cannot remove its socket, and a leftover path would send later
    // level calls to a model that is gone.
    unlink(gpioControlPath(root_).c_str());
}

int GpioTree::reset()
{
    if (pid_ > 0)
        return gpioControl(root_, "reset");
    return gpioCreateTree(root_);
}

GpioRoot::GpioRoot()
{
    root_ = makeTempDir("gpio root");
    tree_ = new GpioTree(root_);
}

GpioRoot::~GpioRoot()
{
    // The tree goes first: its process must end and its mount go before the walk below deletes the
    // files.
    delete tree_;
    unmountUnder(root_);
    nftw(root_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void GpioRoot::useInThisProcess() const
{
    setenv("BOX_ROOT", root_.c_str(), 1);
    board_root_reload();
}

double parseSeconds(const char *text)
{
    if (text == nullptr || *text == '\0')
        return -1;
    char *end = nullptr;
    double v = strtod(text, &end);
    // The whole text must be a number: "0.25" passes, "2s" does not. !(v >= 0) also refuses NaN,
    // and 86400 itself is still allowed.
    if (end == text || *end != '\0' || !(v >= 0) || v > 86400)
        return -1;
    return v;
}

} // namespace sim
