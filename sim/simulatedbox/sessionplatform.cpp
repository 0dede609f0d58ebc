// The engineer's box: the platform (the bus, the stores, the factory
// records) and the controller (its reboot, its programs, the virtual box's
// shell).
#include "session.h"

#include <stdlib.h>

#include <sstream>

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

} // namespace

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

} // namespace sim
