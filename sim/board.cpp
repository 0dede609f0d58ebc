/*
 * Builds a throwaway box under a temporary directory, runs the box's programs against it and
 * clears it away again. The constructor lays out folders and stubs and mounts /tmp and the flash;
 * start() then forks programs whose environment points at that root. wait() and finished() reap
 * those programs and strike them from started_, so the destructor kills only what is left before
 * it unmounts and deletes. Helper processes are asked by signal and answer by raising a counter in
 * a JSON file, which the caller polls. The free functions supply the file, process, mount and time
 * steps these share.
 */
#include "board.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "boardroot.h"

extern char **environ;

namespace sim {

namespace {

// Creates each prefix of path in turn: "/a/b" gives "" (skipped), then "/a", then "/a/b". The
// results of mkdir are ignored because most prefixes exist already; a folder that could not be
// made shows up later, when something is opened in it.
void mkdirs(const std::string &path)
{
    std::string cur;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        cur = path.substr(0, slash);
        if (!cur.empty())
            mkdir(cur.c_str(), 0755);
        start = slash + 1;
    }
}

// Removes path and everything under it (a folder's contents only with
// keepFolder).
void removeTree(const std::string &path, bool keepFolder = false)
{
    struct stat st;
    // lstat, not stat: a symbolic link is removed itself and never followed, so deleting the
    // root's bin/sh leaves the machine's shell alone.
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR *d = opendir(path.c_str())) {
            // The names are gathered first, so the folder stream is closed before the recursion
            // starts and is not read while its folder changes.
            std::vector<std::string> names;
            while (struct dirent *e = readdir(d)) {
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    names.push_back(e->d_name);
            }
            closedir(d);
            // keepFolder is not passed down: only the top folder is spared, subfolders go
            // entirely.
            for (const auto &n : names)
                removeTree(path + "/" + n);
        }
        if (!keepFolder)
            rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Copies every file under src into dst, keeping the relative paths and the
// execute bits.
void copyTree(const std::string &src, const std::string &dst)
{
    DIR *d = opendir(src.c_str());
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d)) {
        // Skips every name that begins with a dot: "." and "..", which would recurse without end,
        // and hidden files with them.
        if (e->d_name[0] == '.')
            continue;
        std::string s = src + "/" + e->d_name, t = dst + "/" + e->d_name;
        struct stat st;
        // stat follows links, so a link under src arrives in dst as a copy of what it points to.
        if (stat(s.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            mkdirs(t);
            copyTree(s, t);
        } else {
            writeFile(t, readFile(s), st.st_mode & 0777);
        }
    }
    closedir(d);
}

} // namespace

// ASan wants its runtime first in the list of libraries; a preloaded
// library of the board comes before it and needs none.
static std::string asanAcceptingPreload()
{
    // Options already set stay in front, joined by a colon: "a=1" becomes
    // "a=1:verify_asan_link_order=0".
    const char *asan = getenv("ASAN_OPTIONS");
    return std::string(asan != nullptr && asan[0] != '\0' ? std::string(asan) + ":" : "") +
           "verify_asan_link_order=0";
}

// Replaces any LD_PRELOAD in vars. To load both libraries, pass this result to withPacedWire(),
// which keeps an existing entry; the other way round the wire library would be lost.
std::map<std::string, std::string> withFaults(const std::map<std::string, std::string> &vars)
{
    std::map<std::string, std::string> env = vars;
    env["LD_PRELOAD"] = simDir() + "/sim_faults.so";
    env["ASAN_OPTIONS"] = asanAcceptingPreload();
    return env;
}

std::map<std::string, std::string> withPacedWire(const std::map<std::string, std::string> &vars)
{
    std::map<std::string, std::string> env = vars;
    // First in the list: it passes open() on to a faults library after it.
    auto preload = env.find("LD_PRELOAD");
    env["LD_PRELOAD"] = simDir() + "/sim_wire.so" + (preload != env.end() ? " " + preload->second : "");
    // Built from this process's own environment, so an ASAN_OPTIONS entry in vars is replaced, not
    // extended.
    env["ASAN_OPTIONS"] = asanAcceptingPreload();
    return env;
}

// The ELF machine of a program file (bytes 18-19 of its header), -1 when
// unreadable.
static int elfMachine(const std::string &path)
{
    // The header only: a program with its debugging information is tens of
    // megabytes, read at every start of moduleLink.
    unsigned char head[20];
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = pread(fd, head, sizeof(head), 0);
    close(fd);
    if (n != (ssize_t)sizeof(head) || memcmp(head, "\x7f" "ELF", 4) != 0)
        return -1;
    // Low byte first: bytes 0x28 0x00 give 40. The shift binds tighter than the |, so no brackets
    // are needed.
    return head[18] | head[19] << 8;
}

// Measures the program against the running process itself. A script or an unreadable file yields
// -1, which differs from this process's own machine number, so it gets the empty map as well.
std::map<std::string, std::string> pacedWireFor(const std::string &program)
{
    // A program built for another machine (run under qemu-arm) cannot load
    // the wire library.
    if (elfMachine(program) != elfMachine("/proc/self/exe"))
        return {};
    return withPacedWire();
}

std::vector<std::string> mountsUnder(const std::string &dir)
{
    std::vector<std::string> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // Fifth field: the mount point, with blanks and backslashes as \ooo.
        std::istringstream fields(line);
        std::string f, point;
        for (int i = 0; i < 5 && fields >> f; ++i)
            point = f;
        std::string decoded;
        for (size_t i = 0; i < point.size(); ++i) {
            // A blank in a mount point is listed as \040: the three digits are read as octal (32)
            // and skipped. The root's name may hold a blank, so without this its mounts would not
            // be found. The length check makes sure three characters follow the backslash.
            if (point[i] == '\\' && i + 3 < point.size()) {
                decoded += (char)std::stoi(point.substr(i + 1, 3), nullptr, 8);
                i += 3;
            } else {
                decoded += point[i];
            }
        }
        // The slash belongs to the comparison: for dir "/r/tmp" it takes in "/r/tmp/x" but not
        // "/r/tmp2".
        if (decoded == dir || decoded.compare(0, dir.size() + 1, dir + "/") == 0)
            out.push_back(decoded);
    }
    return out;
}

void unmountUnder(const std::string &dir)
{
    // A mount point inside another has the longer path, so sorting by falling length is enough to
    // reach the inner one first.
    std::vector<std::string> mounts = mountsUnder(dir);
    // Innermost first.
    std::sort(mounts.begin(), mounts.end(), [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    for (const std::string &m : mounts) {
        // MNT_DETACH takes the mount out of the tree at once, even while files in it are still
        // open.
        if (umount2(m.c_str(), MNT_DETACH) == 0)
            continue;
        // umount2 needs privileges; fusermount3 lets an ordinary user release a FUSE mount of
        // their own. The child ends with _exit so that it does not run the parent's exit handlers
        // or flush its copied output buffers.
        pid_t pid = fork();
        if (pid == 0) {
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execlp("fusermount3", "fusermount3", "-u", "-z", m.c_str(), (char *)nullptr);
            _exit(127);
        }
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
}

void killBoardProcesses(const std::string &root)
{
    // An empty root would make the prefix "/", which matches every program started by its absolute
    // path.
    if (root.size() < 2)
        return;
    std::string prefix = root + "/";
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d)) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        // Only wholly numeric names in /proc are processes. This process is spared even if it was
        // itself started from under the root.
        if (*end != '\0' || pid <= 0 || pid == getpid())
            continue;
        std::string cmdline = readFile(std::string("/proc/") + e->d_name + "/cmdline");
        // argv0, and argv1 for a script run through its interpreter
        size_t firstEnd = cmdline.find('\0');
        std::string argv0 = cmdline.substr(0, firstEnd);
        // The arguments in cmdline each end in a NUL: "/bin/sh", NUL, "/r/x.sh", NUL gives argv0
        // "/bin/sh" and argv1 "/r/x.sh". With no NUL at all there is no second argument.
        std::string argv1 = firstEnd == std::string::npos ? "" : cmdline.substr(firstEnd + 1, cmdline.find('\0', firstEnd + 1) - firstEnd - 1);
        if (argv0.compare(0, prefix.size(), prefix) == 0 || argv1.compare(0, prefix.size(), prefix) == 0)
            kill((pid_t)pid, SIGKILL);
    }
    closedir(d);
}

bool ofBoard(pid_t pid, const std::string &root)
{
    if (pid <= 0 || root.size() < 2)
        return false;
    std::string proc = "/proc/" + std::to_string((long)pid);
    // A NUL is put on both sides so that the search below matches a whole entry: root "/t/a" must
    // match neither BOX_ROOT=/t/ab nor the tail of another variable whose name ends in BOX_ROOT.
    // For a process that has ended both files read as empty, and the answer is false.
    std::string env = std::string(1, '\0') + readFile(proc + "/environ") + '\0';
    std::string argv0 = readFile(proc + "/cmdline");
    argv0 = argv0.substr(0, argv0.find('\0'));
    return env.find(std::string(1, '\0') + "BOX_ROOT=" + root + '\0') != std::string::npos ||
           argv0.compare(0, root.size() + 1, root + "/") == 0;
}

bool signalBoardProcess(pid_t pid, int signal, const std::string &root)
{
    return ofBoard(pid, root) && kill(pid, signal) == 0;
}

std::string binDir()
{
    // The environment wins over the path fixed at build time; the last resort is relative to the
    // working directory. simDir() chooses in the same way, and environment() hands both results on
    // to the programs it serves.
    const char *env = getenv("BOX_BIN_DIR");
    if (env != nullptr && env[0] != '\0')
        return env;
#ifdef BOX_BIN_DIR
    return BOX_BIN_DIR;
#else
    return "build/bin";
#endif
}

std::string simDir()
{
    const char *env = getenv("BOX_SIM_DIR");
    if (env != nullptr && env[0] != '\0')
        return env;
#ifdef BOX_SIM_DIR
    return BOX_SIM_DIR;
#else
    return "build/sim";
#endif
}

std::string sourceDir()
{
#ifdef BOX_SOURCE_DIR
    return BOX_SOURCE_DIR;
#else
    return ".";
#endif
}

void sleepMs(int ms)
{
    // 1500 ms becomes 1 s and 500000000 ns. When a signal interrupts the sleep, nanosleep writes
    // the time left back into ts, so the loop sleeps only the rest.
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

double timeOfDay()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

double monotonicSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

std::string makeTempDir(const std::string &name, const std::string &parent)
{
    std::string base = parent;
    if (base.empty()) {
        const char *tmp = getenv("TMPDIR");
        base = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
    }
    std::string tmpl = base + "/" + name + ".XXXXXX";
    // mkdtemp rewrites the six X in place, so it needs a writable copy with its own terminating
    // NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    return buf.data();
}

int connectUnixSocket(const std::string &path)
{
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // >= and not >, because the terminating NUL has to fit into sun_path too.
    if (path.size() >= sizeof(addr.sun_path))
        return -1;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

size_t countOf(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    // The search resumes one character on, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Returns "" for a missing or unreadable file, which callers cannot tell from an empty one. It
// reads to the end instead of asking for a size, which the /proc files read through it report as
// 0.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string firstEnded(Board &board, std::vector<Process> &ps)
{
    for (size_t i = 0; i < ps.size(); ++i) {
        // Stays 0 when finished() reports an entry that has no pid or was reaped elsewhere, so
        // such an entry reads as "exit status 0".
        int status = 0;
        if (!board.finished(ps[i], &status))
            continue;
        // "/r/sim/log/web.out" gives "web.out", then "web": the tag that was handed to start().
        std::string tag = ps[i].stdoutPath.substr(ps[i].stdoutPath.rfind('/') + 1);
        if (tag.size() > 4 && tag.compare(tag.size() - 4, 4, ".out") == 0)
            tag.erase(tag.size() - 4);
        ps.erase(ps.begin() + (long)i);
        return tag + (status >= 128 ? " (signal " + std::to_string(status - 128) + ")"
                                    : " (exit status " + std::to_string(status) + ")");
    }
    return "";
}

namespace {

int summariesAsked(const std::string &text)
{
    // Parsing with exceptions off turns missing or broken text into a value that is no object, so
    // it comes out as -1 and not as a throw.
    nlohmann::json s = nlohmann::json::parse(text, nullptr, false);
    return s.is_object() && s.contains("asked") && s["asked"].is_number_integer() ? s["asked"].get<int>() : -1;
}

} // namespace

std::string bankSummary(const std::string &root, int timeoutMs)
{
    const std::string path = root + "/sim/log/modulebank-summary.json";
    pid_t pid = (pid_t)atoi(readFile(root + "/sim/modulebank/pid").c_str());
    // Taken before the signal, so that even an immediate answer counts as a rise. Without a
    // summary this is -1, and a first count of 0 is already higher.
    int before = summariesAsked(readFile(path));
    // Only the bank itself is signalled (a pid file left by a bank that was
    // killed may name another process by now), and only while it runs.
    std::string stat = pid > 0 ? readFile("/proc/" + std::to_string(pid) + "/stat") : "";
    // The state letter stands two characters after the bracket that closes the name: "12 (kvdbank)
    // S 1" gives S. The last bracket is used because a process name may itself contain one. Only
    // running, sleeping and disk-waiting processes pass; a zombie or a stopped one could not
    // answer.
    size_t close = stat.rfind(')');
    bool running = stat.find("(kvdbank)") != std::string::npos && close + 2 < stat.size() &&
                   strchr("RSD", stat[close + 2]) != nullptr;
    if (running && kill(pid, SIGUSR1) == 0) {
        // A bank that stops meanwhile writes its last summary instead.
        waitFor(
            [&] {
                return summariesAsked(readFile(path)) > before || access((root + "/sim/modulebank/pid").c_str(), F_OK) != 0;
            },
            timeoutMs, 2);
    }
    // After a time-out this is the earlier summary, if there was one.
    return readFile(path);
}

std::string moduleDeviceFile(const std::string &root, int module)
{
    return root + "/sim/modules/module" + std::to_string(module) + ".json";
}

bool writeFile(const std::string &path, const std::string &text, int mode)
{
    size_t slash = path.rfind('/');
    if (slash != std::string::npos)
        mkdirs(path.substr(0, slash));
    std::string tmp = path + ".w";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    // Sets the mode again because open() cuts it by the umask, and ignores it when the temporary
    // file exists already. copyTree() relies on this for the stubs' execute bits.
    fchmod(fd, mode);
    // fsync stands first in the expression so that it runs even after a short write. The rename
    // happens only if both succeeded, so a failed write leaves the old file in place.
    ok = fsync(fd) == 0 && ok;
    close(fd);
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

Board::Board(const std::string &parent, bool spaceInName, long long tmpBytes)
{
    root_ = makeTempDir(spaceInName ? "box root" : "boxroot", parent);
    for (const char *dir : {"/sim/bin", "/sim/log", "/tmp", "/dev", "/bin", "/mnt/mtd/bin",
                            "/mnt/mtd/etc/init.d", "/sys/class/gpio"})
        mkdirs(root_ + dir);
    // The box's /tmp is RAM of a size of its own: a tmpfs of that size where
    // one can be mounted (root), so that a full /tmp shows as on the box.
    std::string tmpOptions = "size=" + std::to_string(tmpBytes) + ",mode=0755";
    // The tests run from left to right, so mount() is tried only as root and with a positive size;
    // the default gives "size=33554432". If it fails, the plain folder made above serves as /tmp.
    tmpSized_ = geteuid() == 0 && tmpBytes > 0 &&
                mount("board-tmp", (root_ + "/tmp").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, tmpOptions.c_str()) == 0;
    // The box's shell: commands such as "/bin/sh /mnt/mtd/etc/init.d/network.sh &"
    // name it by its absolute path, which the board root maps like any other.
    if (symlink("/bin/sh", (root_ + "/bin/sh").c_str()) != 0)
        perror("symlink bin/sh");
    copyTree(sourceDir() + "/sim/stubs/path", root_ + "/sim/bin");
    copyTree(sourceDir() + "/sim/stubs/board", root_);
    // Goes last: the flash is mounted over mnt/mtd, so the folders and stubs must be in place
    // underneath it by then.
    mountFlash();
}

namespace {

// A count of the flash's counts file (-1 when it has none).
long flashCount(const std::string &root, const char *key)
{
    nlohmann::json c = nlohmann::json::parse(readFile(root + "/sim/log/flash-counts.json"), nullptr, false);
    return c.is_object() && c.contains(key) && c[key].is_number_integer() ? c[key].get<long>() : -1;
}

} // namespace

void Board::mountFlash()
{
    std::string log = root_ + "/sim/log/sim_flash_fs.log", exe = simDir() + "/sim_flash_fs";
    // Created here because the child opens the log without O_CREAT.
    writeFile(log, "");
    pid_t pid = access(exe.c_str(), X_OK) == 0 ? fork() : -1;
    if (pid == 0) {
        // It never outlives its board: on the board's death it unmounts
        // and ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int out = open(log.c_str(), O_WRONLY | O_APPEND);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execl(exe.c_str(), exe.c_str(), "--root", root_.c_str(), (char *)nullptr);
        _exit(127);
    }
    if (pid > 0) {
        // Mounted once it has written its first counts.
        bool up = waitFor([&] { return flashCount(root_, "cuts") == 0 || waitpid(pid, nullptr, WNOHANG) == pid; },
                          5000, 5);
        // The wait also ends when the child has exited, so both the counts and the mount are
        // checked before the pid is kept. flashPid_ above 0 therefore means a flash that was
        // mounted and answering.
        if (up && flashCount(root_, "cuts") == 0 && !mountsUnder(root_ + "/mnt/mtd").empty()) {
            flashPid_ = pid;
            return;
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        // Releases a mount the helper may have made before it failed, so that the plain folder
        // shows again.
        unmountUnder(root_ + "/mnt/mtd");
        // The helper's output went to this log, so its last words become the reason given by
        // flashWhy().
        flashWhy_ = readFile(log);
        while (!flashWhy_.empty() && flashWhy_.back() == '\n')
            flashWhy_.pop_back();
    } else {
        flashWhy_ = exe + " missing";
    }
    if (flashWhy_.empty())
        flashWhy_ = "sim_flash_fs did not start";
    // Static, so the notice is printed once per process, however many boards are made.
    static bool told = false;
    if (!told)
        fprintf(stderr, "flash: a plain folder that keeps every write at a power cut (%s)\n", flashWhy_.c_str());
    told = true;
}

void Board::unmountFlash()
{
    if (flashPid_ <= 0)
        return;
    // SIGTERM gives the helper the chance to unmount and end by itself. After 3 s it is killed,
    // and unmountUnder() below clears a mount left behind.
    kill(flashPid_, SIGTERM);
    bool ended = waitFor([&] { return waitpid(flashPid_, nullptr, WNOHANG) == flashPid_; }, 3000, 5);
    if (!ended) {
        kill(flashPid_, SIGKILL);
        waitpid(flashPid_, nullptr, 0);
    }
    flashPid_ = -1;
    unmountUnder(root_ + "/mnt/mtd");
}

bool Board::cutFlash(std::string *line)
{
    if (flashPid_ <= 0) {
        *line = "the flash is a folder of this machine that keeps every write (" + flashWhy_ + ")";
        return false;
    }
    // What the kernel still holds for the flash (the pages of a shared
    // mapping of a killed program) reaches it first, unsynced.
    int fd = open((root_ + "/mnt/mtd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        syncfs(fd);
        close(fd);
    }
    // A signal brings no reply, so the rise of this counter is the answer. It must be read before
    // the signal; a negative value means there are no counts to compare with.
    long before = flashCount(root_, "cuts");
    if (before < 0 || kill(flashPid_, SIGUSR1) != 0 ||
        !waitFor([&] { return flashCount(root_, "cuts") > before; }, 10000, 5)) {
        *line = "the flash did not answer the cut";
        return false;
    }
    // Cuts the newest entry out of the log: from a last line "5.1 cut 2: x" the text after the
    // first blank, "cut 2: x", is handed back. A log of one line works too, since rfind then gives
    // npos, and npos + 1 is 0.
    std::string log = readFile(root_ + "/sim/log/flash.log");
    while (!log.empty() && log.back() == '\n')
        log.pop_back();
    *line = log.substr(log.rfind('\n') + 1); // "TIME cut N: ..."
    *line = line->substr(line->find(' ') + 1);
    return true;
}

std::string Board::flashCounts()
{
    if (flashPid_ <= 0)
        return "";
    // The same exchange as in cutFlash(), but with SIGUSR2 and a counter of its own, so asking for
    // counts is not taken for a cut.
    long before = flashCount(root_, "asked");
    if (before < 0 || kill(flashPid_, SIGUSR2) != 0 ||
        !waitFor([&] { return flashCount(root_, "asked") > before; }, 10000, 5))
        return "";
    return readFile(root_ + "/sim/log/flash-counts.json");
}

Board::~Board()
{
    // started_ holds only children not yet reaped, so none of these pids can have passed to
    // another process. A zombie still answers kill(pid, 0) and is reaped here.
    for (pid_t pid : started_) {
        if (kill(pid, 0) == 0) {
            // The negative pid reaches the whole process group that start() made, so children the
            // program left in it die too.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Stubs that the programs started (console clients, ...) run from
    // under the root: end them too.
    killBoardProcesses(root_);
    unmountFlash();
    // A file system left mounted in the root (the GPIO model of a test that
    // failed) goes before the root is removed.
    unmountUnder(root_);
    // Comes after the unmounting, so that the removal does not reach into a mounted file system.
    // BOX_KEEP_ROOT counts as soon as it is set, even to an empty value.
    if (!keep && getenv("BOX_KEEP_ROOT") == nullptr)
        removeTree(root_);
}

bool Board::resetTmp()
{
    std::string tmp = root_ + "/tmp";
    struct stat st;
    if (stat(tmp.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    // Only the contents go: where /tmp is a tmpfs the folder is a mount point, which rmdir could
    // not remove.
    removeTree(tmp, true);
    return true;
}

std::string Board::path(const std::string &boxPath) const
{
    // No separator is added, so boxPath must begin with a slash: "/tmp/x" under "/t/r" gives
    // "/t/r/tmp/x".
    return root_ + boxPath;
}

std::vector<std::string> Board::environment(const std::map<std::string, std::string> &extra) const
{
    // A map, so that a later assignment replaces an earlier one: first the inherited variables,
    // then the board's own, then extra.
    std::map<std::string, std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const char *eq = strchr(*e, '=');
        if (eq != nullptr)
            env[std::string(*e, eq - *e)] = eq + 1;
    }
    std::string path = env.count("PATH") ? env["PATH"] : "/usr/bin:/bin";
    env["PATH"] = root_ + "/sim/bin:" + path;
    env["BOX_ROOT"] = root_;
    env["BOX_BIN_DIR"] = binDir();
    env["BOX_SIM_DIR"] = simDir();
    // Applied last, so extra can override even PATH and BOX_ROOT; start() checks the resulting
    // PATH.
    for (const auto &kv : extra)
        env[kv.first] = kv.second;
    std::vector<std::string> out;
    for (const auto &kv : env)
        out.push_back(kv.first + "=" + kv.second);
    return out;
}

Process Board::start(const std::string &program, const std::vector<std::string> &args,
                     const std::string &tag, const std::map<std::string, std::string> &extra)
{
    Process p;
    std::string exe = program.find('/') == std::string::npos ? binDir() + "/" + program : program;
    std::vector<std::string> env = environment(extra);
    // The safety rule: the stubs come first in PATH and the reboot stub is
    // there. Refuse to start anything otherwise.
    std::string stubs = root_ + "/sim/bin";
    bool safe = access((stubs + "/reboot").c_str(), X_OK) == 0 &&
                access((stubs + "/killall").c_str(), X_OK) == 0;
    // Checks the finished environment and not the map it came from, so a PATH passed in extra is
    // caught as well. The colon is part of the comparison: the first entry must be exactly the
    // stub folder, not one whose name merely begins like it.
    for (const std::string &kv : env) {
        if (kv.compare(0, 5, "PATH=") == 0)
            safe = safe && kv.compare(5, stubs.size() + 1, stubs + ":") == 0;
    }
    if (!safe) {
        fprintf(stderr, "sim::Board: refusing to start %s: the board's stubs are not first in PATH\n",
                exe.c_str());
        abort();
    }
    p.stdoutPath = root_ + "/sim/log/" + tag + ".out";
    p.stderrPath = root_ + "/sim/log/" + tag + ".err";
    // These point into exe, args and env, which all live until after the fork. Both lists are
    // built before it, so the child only has to redirect its streams and execute.
    std::vector<char *> argv, envp;
    argv.push_back(const_cast<char *>(exe.c_str()));
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        // A program of the board never outlives the test or simulated box
        // that started it, even when that one is killed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Close-on-exec: the program gets the three standard streams only.
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        int out = open(p.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int err = open(p.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // dup2 makes copies without close-on-exec, so 0, 1 and 2 survive execve while the
        // descriptors opened above close.
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (chdir(root_.c_str()) != 0) {
        }
        execve(exe.c_str(), argv.data(), envp.data());
        perror("execve");
        _exit(127);
    }
    if (pid > 0) {
        // Done in the parent as well as in the child: whichever runs first, the group exists
        // before a later kill(-pid) needs it.
        setpgid(pid, pid);
        started_.push_back(pid);
    }
    // -1 when the fork failed; wait() then returns -1 and finished() returns true.
    p.pid = pid;
    return p;
}

int Board::wait(Process &p, int timeoutMs)
{
    if (p.pid <= 0)
        return -1;
    int status = 0;
    for (int waited = 0;; waited += 5) {
        // A negative timeoutMs blocks in waitpid; otherwise it polls every 5 ms. The time is
        // counted in steps, not read from a clock, so the real limit is somewhat longer. A
        // timeoutMs of 0 looks once and then kills.
        pid_t r = waitpid(p.pid, &status, timeoutMs < 0 ? 0 : WNOHANG);
        if (r == p.pid)
            break;
        if (r < 0 && errno != EINTR)
            return -1;
        if (timeoutMs >= 0 && waited >= timeoutMs) {
            kill(-p.pid, SIGKILL);
            kill(p.pid, SIGKILL);
            // Blocks until the killed process is reaped, so no zombie remains and its pid can
            // leave started_.
            waitpid(p.pid, &status, 0);
            started_.erase(std::remove(started_.begin(), started_.end(), p.pid), started_.end());
            p.pid = -1;
            return -1;
        }
        if (timeoutMs >= 0)
            sleepMs(5);
    }
    started_.erase(std::remove(started_.begin(), started_.end(), p.pid), started_.end());
    p.pid = -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A program ended by SIGKILL (9) gives 137, as a shell would report it.
    return 128 + WTERMSIG(status);
}

bool Board::finished(Process &p, int *status)
{
    if (p.pid <= 0)
        return true;
    int st = 0;
    pid_t r = waitpid(p.pid, &st, WNOHANG);
    // 0 means still running. ECHILD means it was reaped elsewhere, which counts as ended, but
    // *status is left as it was, just as when p.pid had been cleared before.
    if (r != p.pid)
        return r < 0 && errno == ECHILD;
    started_.erase(std::remove(started_.begin(), started_.end(), p.pid), started_.end());
    p.pid = -1;
    if (status != nullptr)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
}

int Board::run(const std::string &program, const std::vector<std::string> &args, std::string *out,
               std::string *err, int timeoutMs, const std::map<std::string, std::string> &extra)
{
    // Shared by all boards of the process, so repeated runs of one program get separate files:
    // "run-curl-1.out", then "run-curl-2.out". It is read again after the wait, so calls must not
    // overlap.
    static int counter = 0;
    std::string base = program.substr(program.rfind('/') == std::string::npos ? 0 : program.rfind('/') + 1);
    Process p = start(program, args, "run-" + base + "-" + std::to_string(++counter), extra);
    int rc = wait(p, timeoutMs);
    if (out != nullptr)
        *out = readFile(root_ + "/sim/log/run-" + base + "-" + std::to_string(counter) + ".out");
    if (err != nullptr)
        *err = readFile(root_ + "/sim/log/run-" + base + "-" + std::to_string(counter) + ".err");
    return rc;
}

void Board::stop(Process &p, int signal)
{
    // Signals the program alone, not its group, and does not reap it: p stays valid for wait() or
    // finished().
    if (p.pid > 0)
        kill(p.pid, signal);
}

void Board::useInThisProcess() const
{
    // Nothing in this class unsets the variable again, so it outlives the board in this process.
    setenv("BOX_ROOT", root_.c_str(), 1);
    board_root_reload();
}

} // namespace sim
