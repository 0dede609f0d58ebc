// The engineer's box: the modules' faults, as the module bank and the
// module web servers play them.
#include "session.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "board.h"
#include "virtualboard.h"

using nlohmann::json;

namespace sim {

Outcome Session::module(const Command &c)
{
    if (c.verb == "bank") {
        if (c.args[0] == "settings") {
            distinctSettings_ = c.args[1] == "distinct";
            say(std::string("module bank: the modules' settings ") +
                (distinctSettings_ ? "each module's own" : "all alike"));
            return restartBank();
        }
        double ms = 0;
        if (c.args[0] == "selector" && !parseNumber(c.args[1], &ms))
            return selector(c.args[1]);
        if (c.args[0] == "ctrl-c") {
            // Not the bank's: the console's, taken at the next start-up.
            if (dynamic_cast<VirtualBoard *>(&board_) != nullptr) {
                say("a Ctrl-C on the virtual box's console is not played");
                return Outcome::Error;
            }
            parseNumber(c.args[1], &ms);
            if (!writeFile(board_.path("/sim/ctrl-c-every-ms"), std::to_string((int)ms) + "\n"))
                return Outcome::Error;
            say("a Ctrl-C on the console every " + std::to_string((int)ms) + " ms while moduleLink runs (from the next "
                "start-up)");
            return Outcome::Done;
        }
        if (c.args[0] == "healthy") {
            bankWide_ = json::object();
            unlink(board_.path("/sim/ctrl-c-every-ms").c_str());
            if (dynamic_cast<VirtualBoard *>(&board_) == nullptr && selector("ok") != Outcome::Done)
                return Outcome::Error;
        } else if (c.args[0] == "hangup") {
            bankWide_["hangUpAfterCommands"] = std::stoi(c.args[1]);
        } else if (c.args[0] == "switch") {
            bool late = c.args.size() > 2;
            bankWide_.erase(late ? "selectSwitchMs" : "switchLateMs");
            bankWide_[late ? "switchLateMs" : "selectSwitchMs"] = std::stoi(c.args[1]);
        } else {
            double ms = 0;
            parseNumber(c.args[1], &ms);
            bankWide_["selectDelayMs"] = (int)ms;
            bankWide_["selectDelayCount"] = c.args.size() > 2 ? std::stoi(c.args[2]) : 0;
        }
        say("module bank: " + (bankWide_.empty() ? std::string("healthy") : bankWide_.dump()));
        return restartBank();
    }
    int n = std::stoi(c.args[0]);
    const std::string &what = c.args[1];
    if (what == "console") {
        // A board file that both boxes' console clients look for at their start.
        std::string option = board_.path("/sim/console-0" + std::to_string(n) + "-refuses");
        bool refuse = c.args[2] == "refuse";
        if (refuse ? !writeFile(option, "") : unlink(option.c_str()) != 0 && errno != ENOENT) {
            say("module " + std::to_string(n) + ": cannot change " + option);
            return Outcome::Error;
        }
        say("module " + std::to_string(n) + ": console " +
            (refuse ? "refuses (its console client exits at once)" : "accepts"));
        return Outcome::Done;
    }
    ModuleState &m = modules_[n];
    bool web = false, bank = false;
    if (what == "up") {
        web = m.web != "answer";
        bank = !m.bank.empty();
        m.web = "answer";
        m.bank = json::object();
    } else if (what == "down") {
        m.web = "down";
        m.bank["silent"] = true;
        web = bank = true;
    } else if (what == "status") {
        m.web = c.args[2] == "200" ? "answer" : c.args[2] == "401" ? "refuse" : "status:" + c.args[2];
        web = true;
    } else if ((what == "stall" || what == "reset") && c.args.size() > 3) {
        m.web = what + "-after:" + c.args[3];
        web = true;
    } else if (what == "reboot") {
        m.web = "reboot-silent";
        web = true;
    } else if (what == "answer" || what == "power" || what == "boot") {
        m.web = what == "answer" ? "early-answer" : what == "power" ? "power-loss" : "boot-silent";
        web = true;
    } else if (what == "flash") {
        m.web = "flash:" + c.args[2];
        web = true;
    } else if (what == "trickle") {
        m.web = what;
        web = true;
    } else if (what == "unreachable" || what == "hang" || what == "stall" || what == "reset") {
        m.web = what;
        web = true;
    } else {
        bank = true;
        if (what == "silent") {
            if (c.args.size() > 2) {
                json phases = json::array();
                std::istringstream in(c.args[2]);
                std::string p;
                while (std::getline(in, p, ','))
                    phases.push_back(p);
                m.bank["silent"] = phases;
            } else {
                m.bank["silent"] = true;
            }
        } else if (what == "chattering" || what == "flooding") {
            json chatter = json::object();
            const double every = what == "flooding" ? 1 : 150;
            double ms = every;
            if (c.args.size() > 2 && !parseNumber(c.args[2], &ms)) {
                chatter["text"] = c.args[2];
                ms = every;
            } else if (c.args.size() > 3) {
                chatter["text"] = c.args[3];
            }
            chatter["everyMs"] = (int)ms;
            m.bank[what == "flooding" ? "flood" : "chatter"] = chatter;
            if (what == "flooding")
                flooded_.insert(n);
        } else if (what == "garbled") {
            m.bank["garbled"] = true;
        } else if (what == "breaks") {
            flooded_.insert(n);
            // A line that keeps breaking: a NUL every MS, heard while the
            // module's channel is selected.
            double ms = 170;
            if (c.args.size() > 2)
                parseNumber(c.args[2], &ms);
            m.bank["chatter"] = json{{"everyMs", (int)ms}, {"hex", "00"}};
        } else if (what == "break") {
            flooded_.insert(n);
            m.bank["noise"] = json{{"at", std::stoi(c.args[3])}, {"byte", "break"}};
        } else if (what == "mac") {
            m.bank["mac"] = c.args[2];
        } else if (what == "version") {
            m.bank["version"] = c.args[2];
        } else if (what == "delay") {
            double ms;
            parseNumber(c.args[2], &ms);
            m.bank["delayMs"] = (int)ms;
        }
    }
    say("module " + std::to_string(n) + ": web server " + m.web + ", serial port " +
        (m.bank.empty() ? std::string("healthy") : m.bank.dump()));
    if (!started_)
        return Outcome::Done; // the simulators start with it
    // (The virtual box follows the servers' ports file with its routes.)
    auto *vbox = dynamic_cast<VirtualBoard *>(&board_);
    bool ok = true;
    if (web) {
        // The servers' control FIFO where they have one; else (the simulated
        // board only) a restart with the new modes.
        int rc = setWebMode(n, m.web);
        ok = rc == 0 || (rc < 0 && vbox == nullptr && startModuleSimulator(false, true));
        if (!ok) {
            say("the module web servers cannot play \"" + m.web + "\" at run time here");
            return Outcome::Error;
        }
    }
    if (bank && vbox != nullptr && what == "down") {
        // Not told to the bank: its "up" has nothing to undo there.
        m.bank.erase("silent");
        say("module " + std::to_string(n) + "'s serial side keeps answering (the virtual box's module bank takes "
            "serial settings only before start)");
        return Outcome::Done;
    }
    return bank ? restartBank() : Outcome::Done;
}

// The channel selector of the simulated board: missing (moved aside),
// "failing" or "hang" (a mode the stub reads at every run), or itself
// again ("ok"). Taken at its next run.
Outcome Session::selector(const std::string &mode)
{
    if (dynamic_cast<VirtualBoard *>(&board_) != nullptr) {
        say("the virtual box's channel selector is its own: not played there");
        return Outcome::Error;
    }
    const std::string stub = board_.path("/mnt/mtd/bin/gpio_demo"), aside = board_.path("/sim/gpio_demo.missing"),
                      modeFile = board_.path("/sim/selector-mode");
    // The stub is on the flash, its place aside is not (another file system
    // where the flash is one of its own).
    auto move = [](const std::string &from, const std::string &to) {
        struct stat st;
        if (rename(from.c_str(), to.c_str()) == 0)
            return true;
        return errno == EXDEV && stat(from.c_str(), &st) == 0 && writeFile(to, readFile(from), st.st_mode & 0777) &&
               unlink(from.c_str()) == 0;
    };
    bool ok = (access(aside.c_str(), F_OK) != 0 || move(aside, stub)) &&
              (unlink(modeFile.c_str()) == 0 || errno == ENOENT);
    if (ok && mode == "missing")
        ok = move(stub, aside);
    else if (ok && mode != "ok")
        ok = writeFile(modeFile, mode + "\n");
    if (!ok) {
        say("cannot set the channel selector " + mode);
        return Outcome::Error;
    }
    say("channel selector: " + (mode == "ok" ? std::string("switches")
                                : mode == "missing" ? std::string("missing")
                                : mode == "hang" ? std::string("hangs (never switches nor ends)")
                                                 : std::string("switches, then reports a failure (status 1)")));
    return Outcome::Done;
}

// The module bank takes its settings when it starts: before the box's
// start they wait for it; afterwards the bank starts again with them (not
// while the start-up uses the port; on the virtual box not at all).
Outcome Session::restartBank()
{
    if (!started_)
        return Outcome::Done;
    if (dynamic_cast<VirtualBoard *>(&board_) != nullptr) {
        say("the virtual box's module bank takes serial settings only before start");
        return Outcome::Error;
    }
    if (phase_ == Phase::LinkRunning || phase_ == Phase::WaitReady) {
        say("the start-up is using the serial port: set the module bank again once the box is up");
        return Outcome::Error;
    }
    if (!startModuleSimulator(true, true)) {
        say("the module bank did not start again with the setting");
        return Outcome::Error;
    }
    return Outcome::Done;
}

int Session::setWebMode(int n, const std::string &mode)
{
    std::string control = board_.path("/sim/webmodules/control");
    struct stat st;
    if (stat(control.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
        return -1;
    int fd = open(control.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::string line = std::to_string(n) + "=" + mode + "\n";
    bool written = write(fd, line.data(), line.size()) == (ssize_t)line.size();
    close(fd);
    if (!written)
        return 1;
    webChanges_.push_back({timeOfDay(), n});
    // Applied once the ports file shows the module in its new mode.
    std::string want = std::to_string(n) + " ";
    bool ok = waitUntil(
        [&] {
            std::istringstream in(readFile(board_.path("/sim/webmodules/ports")));
            std::string l;
            while (std::getline(in, l))
                if (l.compare(0, want.size(), want) == 0 && l.size() > mode.size() &&
                    l.compare(l.size() - mode.size() - 1, mode.size() + 1, " " + mode) == 0)
                    return true;
            return false;
        },
        10 * limitScale(), "the module web server to take " + line.substr(0, line.size() - 1),
        [&] { return readFile(board_.path("/sim/webmodules/ports")); });
    return ok ? 0 : 1;
}

} // namespace sim
