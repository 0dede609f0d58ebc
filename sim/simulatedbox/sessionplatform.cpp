// The engineer's box: the platform (the bus, the stores, the factory
// records) and the controller (its reboot, its programs, the virtual box's
// shell).
#include "session.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <sstream>

#include "moduledevice.h"
#include "nativeboard.h"
#include "platform.h"
#include "virtualboard.h"

using nlohmann::json;

namespace sim {

namespace {

// A text quoted for a POSIX shell.
std::string shellQuote(const std::string &text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// True when the board's /tmp is a tmpfs of its own (the simulated board
// mounts one of the box's size where it runs as root), not a folder of this
// machine's file system, which a filler would fill instead.
bool tmpIsOwnTmpfs(BoxBoard &board)
{
    struct stat tmp, root;
    struct statfs fs;
    std::string dir = board.path("/tmp");
    return stat(dir.c_str(), &tmp) == 0 && stat(board.root().c_str(), &root) == 0 && tmp.st_dev != root.st_dev &&
           statfs(dir.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

// Writes zeros to `path` until its file system is full: blocks of 64 KiB,
// then smaller ones down to a byte. The bytes written, -1 when it could not
// be opened or a write failed for another reason than the space.
long long fillFile(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    static const char zeros[65536] = {0};
    long long written = 0;
    for (size_t block = sizeof(zeros); block > 0;) {
        ssize_t n = write(fd, zeros, block);
        if (n > 0) {
            written += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno != ENOSPC) {
            written = -1;
            break;
        } else {
            block /= 2;
        }
    }
    close(fd);
    return written;
}

} // namespace

// `platform tmp full|free`: the box's /tmp filled up to its size with one
// file (TMP_FILLER), or that file removed. The controller's reboot and a
// power cut empty /tmp, the filler with it.
Outcome Session::tmpFiller(bool full)
{
    std::string out;
    if (auto *vbox = dynamic_cast<VirtualBoard *>(&board_)) {
        // The guest's /tmp is a tmpfs in its 64 MB of RAM, most of which its
        // Debian kernel and userland take already: a dd filling it did not
        // end in 4.5 minutes (the guest starved). Not filled there.
        if (full) {
            say("the virtual box's /tmp is RAM of its 64 MB guest, which filling it starves: not filled (the "
                "simulated board fills its own tmpfs)");
            return Outcome::Error;
        }
        if (vbox->guest(std::string("rm -f ") + TMP_FILLER, &out, 60 * limitScale()) != 0) {
            say("cannot remove the filler in the guest");
            return Outcome::Error;
        }
    } else if (!tmpIsOwnTmpfs(board_)) {
        say("this board's /tmp is a folder of this machine's file system, not a tmpfs of its own (the simulated "
            "board mounts one only when run as root): it is not filled");
        return Outcome::Error;
    } else if (!full) {
        if (unlink(board_.path(TMP_FILLER).c_str()) != 0 && errno != ENOENT) {
            say("cannot remove " + std::string(TMP_FILLER));
            return Outcome::Error;
        }
    } else {
        long long bytes = fillFile(board_.path(TMP_FILLER));
        if (bytes < 0) {
            say("cannot write " + std::string(TMP_FILLER));
            return Outcome::Error;
        }
        say("/tmp full: " + std::to_string(bytes) + " bytes more in " + TMP_FILLER);
        return Outcome::Done;
    }
    say(full ? std::string("/tmp full (") + TMP_FILLER + ")" : std::string("/tmp: ") + TMP_FILLER + " removed");
    return Outcome::Done;
}

int Session::runOnController(const std::vector<std::string> &argv, std::string *out)
{
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    auto *vbox = dynamic_cast<VirtualBoard *>(&board_);
    if (vbox != nullptr && argv[0] == "boxctl") {
        // The board's own tool, not on the box's flash.
        std::string cmd = "/mnt/tools/boxctl";
        for (const std::string &a : args)
            cmd += " " + shellQuote(a);
        return vbox->guest(cmd + " 2>&1", out, 60 * limitScale());
    }
    return board_.runBoxProgram(argv[0], args, out);
}

Outcome Session::platform(const Command &c)
{
    if (c.verb == "platform") {
        std::string why;
        if (c.args[0] == "tmp") {
            Outcome o = tmpFiller(c.args[1] == "full");
            if (o == Outcome::Done)
                platformFaults_.push_back({sim::timeOfDay(), "tmp " + c.args[1]});
            return o;
        }
        if (c.args[0] == "publishers") {
            // boxctl on the controller: its publishers tell what each
            // publication returned (taken by every subscriber, some, none).
            std::string out;
            int rc = runOnController({"boxctl", "publish", c.args[3], c.args.size() > 4 ? c.args[4] : "",
                                      "--publishers", c.args[1], "--count", c.args[2]},
                                     &out);
            while (!out.empty() && out.back() == '\n')
                out.pop_back();
            say(out.empty() ? "publishers: no report" : out);
            return rc == 0 || rc == 1 ? Outcome::Done : Outcome::Error;
        }
        if (c.args[0] == "release-holder") {
            if (!board_.releaseHolder()) {
                say("no holder is stopped");
                return Outcome::Error;
            }
            say("holder released");
            platformFaults_.push_back({sim::timeOfDay(), "release-holder"});
            return Outcome::Done;
        }
        std::string topic = c.args.size() > 2 ? c.args[2] : "";
        if (!board_.stopHolder(c.args[1], topic, &why)) {
            say("cannot stop a holder: " + why);
            return Outcome::Error;
        }
        say("holder stopped at " + c.args[1] + (topic.empty() ? "" : " (" + topic + ")"));
        platformFaults_.push_back({sim::timeOfDay(), "stop-holder " + c.args[1]});
        return Outcome::Done;
    }
    if (c.verb == "daemon") {
        std::string why;
        if (!board_.killDaemon(c.args[0], &why)) {
            say("cannot kill " + c.args[0] + ": " + why);
            return Outcome::Error;
        }
        kills_.push_back({c.args[0], sim::timeOfDay()});
        say(c.args[0] + " killed (SIGKILL)");
        return Outcome::Done;
    }
    if (c.verb == "publish") {
        std::string payload = c.args.size() > 1 ? c.args[1] : "";
        if (!board_.publish(c.args[0], payload)) {
            say("cannot publish \"" + c.args[0] + "\"");
            return Outcome::Error;
        }
        say("published \"" + c.args[0] + "\" " + json(payload).dump());
        return Outcome::Done;
    }
    if (c.verb == "status" || c.verb == "config") {
        json tree = c.verb == "status" ? board_.statusTree() : board_.configTree();
        if (!tree.is_object()) {
            say("the " + std::string(c.verb == "status" ? "status" : "configuration") + " store cannot be read");
            return Outcome::Error;
        }
        json v = valueAt(tree, c.args.empty() ? "" : c.args[0]);
        std::string text = v.is_null() ? "(not set)" : v.dump(2);
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line))
            out_("  " + line);
        return Outcome::Done;
    }
    // factory
    if (c.args.size() == 2) {
        int rc;
        std::string err;
        if (!started_ || dynamic_cast<NativeBoard *>(&board_)) {
            rc = factory_write_data(c.args[0].c_str(), c.args[1].c_str());
            if (!started_)
                factorySet_[c.args[0]] = c.args[1];
        } else {
            rc = runOnController({"boxctl", "factory", "set", c.args[0], c.args[1]}, &err);
        }
        if (rc != 0) {
            say("cannot set the factory record " + c.args[0] + (err.empty() ? "" : ": " + err));
            return Outcome::Error;
        }
        say("factory record " + c.args[0] + " = " + json(c.args[1]).dump());
        return Outcome::Done;
    }
    std::vector<std::string> names = {"ProductID", "AppImgVer", "BootVer", "SerialNumber", "MacAddress"};
    if (!c.args.empty())
        names = {c.args[0]};
    for (const std::string &name : names) {
        std::string text;
        bool present;
        if (!started_ || dynamic_cast<NativeBoard *>(&board_)) {
            // > 0: the record is there; 0: absent; -1: unreadable.
            char *value = nullptr;
            int rc = factory_read_data(name.c_str(), &value);
            present = rc > 0 && value != nullptr;
            if (present)
                text = value;
            free(value);
        } else {
            present = runOnController({"boxctl", "factory", "get", name}, &text) == 0;
            while (!text.empty() && text.back() == '\n')
                text.pop_back();
        }
        out_("  " + name + ": " + (present ? json(text).dump() : std::string("(none)")));
    }
    return Outcome::Done;
}

Outcome Session::controller(const Command &c)
{
    if (c.verb == "reboot") {
        std::string out;
        say("controller: running reboot");
        if (auto *vbox = dynamic_cast<VirtualBoard *>(&board_)) {
            // The control line may end with the machine before it answers.
            vbox->guest("reboot", &out, 10);
            return Outcome::Done;
        }
        return runOnController({board_.path("/sim/bin/reboot")}, &out) == 0 ? Outcome::Done : Outcome::Error;
    }
    if (c.verb == "shell") {
        auto *vbox = dynamic_cast<VirtualBoard *>(&board_);
        if (vbox == nullptr) {
            say("the simulated board has no shell of its own (its programs run on this machine under the board "
                "root); use run");
            return Outcome::Error;
        }
        std::string cmd, out;
        for (const std::string &a : c.args)
            cmd += (cmd.empty() ? "" : " ") + a;
        int rc = vbox->guest(cmd + " 2>&1", &out, 60);
        std::istringstream in(out);
        std::string l;
        while (std::getline(in, l))
            out_("  " + l);
        out_("  (exit status " + std::to_string(rc) + ")");
        return rc == 0 ? Outcome::Done : Outcome::Error;
    }
    std::string out;
    int rc = runOnController(c.args, &out);
    std::istringstream in(out);
    std::string l;
    while (std::getline(in, l))
        out_("  " + l);
    out_("  (" + c.args[0] + " exit status " + std::to_string(rc) + ")");
    return rc == 0 ? Outcome::Done : Outcome::Error;
}

// The box loses its power: the controller's programs end at once, the
// modules start again (their web servers' "power-cut"), then the box starts
// as at power-on, its flash as the cut left it.
Outcome Session::powerCut()
{
    say("power cut: every program of the box ends at once, /tmp is lost, the modules start again");
    buttonActive_ = false;
    if (!board_.cutPower()) {
        say("this board cannot cut its power");
        return Outcome::Error;
    }
    if (!board_.flashAtCut().empty())
        say("flash: " + board_.flashAtCut());
    double cutAt = timeOfDay();
    cutPasses_.push_back(passes_);
    int fd = open(board_.path("/sim/webmodules/control").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    bool told = fd >= 0 && write(fd, "power-cut\n", 10) == 10;
    if (fd >= 0)
        close(fd);
    if (!told || !waitUntil([&] { return modulesBootEnd(board_.root()) >= cutAt; }, 10 * limitScale(),
                            "the modules to start again", nullptr)) {
        say("the modules did not take the power cut");
        return Outcome::Error;
    }
    if (!board_.restartController()) {
        say("the controller did not start again");
        phase_ = Phase::Failed;
        return Outcome::Failed;
    }
    boot();
    return Outcome::Done;
}

} // namespace sim
