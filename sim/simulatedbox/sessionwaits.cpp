// The engineer's box: the waits, the expectations and the named checks and
// steps, the only commands that take time or fail.
#include "session.h"

#include <fnmatch.h>
#include <stdio.h>

#include <algorithm>

#include "board.h"
#include "virtualboard.h"

using nlohmann::json;

namespace sim {

Outcome Session::wait(const Command &c)
{
    const std::string &what = c.args[0];
    double began = elapsed();
    auto limit = [&](double fallback) { return (c.limit > 0 ? c.limit : fallback) * limitScale(); };
    bool ok = false;
    if (what == "up") {
        ok = waitUntil([&] { return phase_ == Phase::Up || phase_ == Phase::Failed; }, limit(180), "the box to be up",
                       [&] { return std::string("start-up ") + std::to_string(passes_) + " not over"; }) &&
             phase_ == Phase::Up;
    } else if (what == "event") {
        std::string topic = c.args[1];
        bool anyPayload = c.args.size() < 3;
        size_t from = eventsWaited_;
        ok = waitUntil(
            [&] {
                for (size_t i = from; i < events_.size(); ++i)
                    if (events_[i].topic == topic && (anyPayload || events_[i].payload == c.args[2])) {
                        eventsWaited_ = i + 1;
                        return true;
                    }
                return false;
            },
            limit(30), "the event \"" + topic + "\"" + (anyPayload ? "" : " " + json(c.args[2]).dump()), [&] {
                std::string s;
                for (size_t i = from; i < events_.size(); ++i)
                    s += (s.empty() ? "" : ", ") + events_[i].topic + " " + json(events_[i].payload).dump();
                return s.empty() ? std::string("no event since the last one waited for") : s;
            });
    } else if (what == "output") {
        std::string key = c.args[1] + "-" + std::to_string(passes_);
        // The controller may reboot (a new start-up pass) within the same
        // turn as the line: the pass the wait began in is read to its end too.
        int firstPass = passes_;
        ok = waitUntil(
            [&] {
                for (int pass = firstPass; pass <= passes_; ++pass) {
                    std::string text = board_.programOutput(c.args[1], pass);
                    key = c.args[1] + "-" + std::to_string(pass);
                    size_t at = text.find(c.args[2], outputWaited_[key]);
                    if (at != std::string::npos) {
                        outputWaited_[key] = at + c.args[2].size();
                        lastOutputMatch_[c.args[1]] = std::make_pair(pass, at + c.args[2].size());
                        return true;
                    }
                }
                return false;
            },
            limit(30), "\"" + c.args[2] + "\" in " + c.args[1] + "'s output",
            [&] {
                std::string text = programOutput(c.args[1]);
                return "\n" + seenText(text.substr(std::min(outputWaited_[key], text.size())));
            });
    } else if (what == "status") {
        std::string path = c.args[1];
        bool anyValue = c.args.size() < 3;
        ok = waitUntil(
            [&] {
                json v = valueAt(board_.statusTree(), path);
                return anyValue ? !v.is_null() && v != json("") : valueText(v) == c.args[2];
            },
            limit(30), "status " + path + (anyValue ? " to be set" : " = " + c.args[2]),
            [&] { return path + " = " + valueText(valueAt(board_.statusTree(), path)); });
    } else if (what == "clients") {
        ok = waitUntil([&] { return std::to_string(board_.consoleClients().size()) == c.args[1]; }, limit(60),
                       c.args[1] + " console clients", [&] {
                           std::vector<std::string> clients = board_.consoleClients();
                           std::string s = std::to_string(clients.size()) + " running";
                           for (const std::string &cl : clients)
                               s += "; " + cl;
                           return s;
                       });
    } else if (what == "reboot") {
        // A reboot since the previous `wait reboot` (it may come within the
        // same turn as the line before it), then its start-up.
        ok = waitUntil([&] { return reboots_ > rebootsWaited_ && (phase_ == Phase::Up || phase_ == Phase::Failed); },
                       limit(180), "the controller reboot and its start-up",
                       [&] { return reboots_ > rebootsWaited_ ? "the start-up after the reboot not over" : "no reboot requested"; }) &&
             phase_ == Phase::Up;
        if (ok)
            rebootsWaited_ = reboots_;
    } else if (what == "check") {
        const NamedCheck *nc = nullptr;
        for (const NamedCheck &k : checks_)
            if (k.name == c.args[1])
                nc = &k;
        if (nc == nullptr) {
            say("no check \"" + c.args[1] + "\" (help check lists them)");
            return Outcome::Error;
        }
        // The result when the wait ends is the check's result.
        Check last{false, ""};
        ok = waitUntil([&] { return (last = nc->run(*this)).ok; }, limit(30), nc->description,
                       [&] { return last.seen; });
        checkResults_.emplace_back(nc->description, last);
    } else if (what == "released") {
        ok = waitUntil([&] { return !buttonActive_; }, limit(120), "the button's release", nullptr);
    } else {
        double seconds;
        parseNumber(what, &seconds);
        double until = elapsed() + seconds;
        waitUntil([&] { return elapsed() >= until; }, seconds + 1, "", nullptr);
        ok = !stopRequested;
    }
    if (stopRequested)
        return Outcome::Quit;
    if (ok && elapsed() - began >= 0.1) {
        // "what (X s)", as every step's time is told.
        char text[48];
        snprintf(text, sizeof(text), " (%.1f s)", elapsed() - began);
        say((c.line.empty() ? "wait " + what : c.line) + text);
    }
    return ok ? Outcome::Done : Outcome::Failed;
}

Outcome Session::expect(const Command &c)
{
    const std::string &what = c.args[0];
    bool negate = what == "no";
    const std::string &kind = negate ? c.args[1] : what;
    if (kind == "status" || kind == "config") {
        json tree = kind == "status" ? board_.statusTree() : board_.configTree();
        if (!tree.is_object())
            return fail(c.line, "the " + kind + " store cannot be read");
        std::string v = valueText(valueAt(tree, c.args[1]));
        if (v != c.args[2])
            return fail(c.line, c.args[1] + " = " + v);
    } else if (kind == "line") {
        std::string value;
        if (auto *vbox = dynamic_cast<VirtualBoard *>(&board_))
            vbox->guest("cat /sys/class/gpio/gpio" + c.args[1] + "/value 2>/dev/null", &value);
        else
            value = readFile(board_.path("/sys/class/gpio/gpio" + c.args[1] + "/value"));
        while (!value.empty() && value.back() == '\n')
            value.pop_back();
        if (value != c.args[2])
            return fail(c.line, "line " + c.args[1] + (value.empty() ? " not exported" : " reads " + value));
    } else if (kind == "output") {
        const std::string &program = c.args[negate ? 2 : 1], &text = c.args[negate ? 3 : 2];
        std::string out = outputSinceMatch(program);
        size_t at = out.find(text);
        if ((at != std::string::npos) == negate)
            return fail(c.line, negate ? out.substr(at, std::min<size_t>(out.size() - at, 200))
                                       : "\n" + seenText(out));
    } else if (kind == "clients") {
        std::vector<std::string> clients = board_.consoleClients();
        if (std::to_string(clients.size()) != c.args[1]) {
            std::string s = std::to_string(clients.size()) + " running";
            for (const std::string &cl : clients)
                s += "; " + cl;
            return fail(c.line, s);
        }
    } else if (kind == "file") {
        const std::string &path = c.args[negate ? 2 : 1];
        std::vector<std::string> found;
        size_t glob = path.find_first_of("*?["), slash = path.find('/', 1);
        if (glob != std::string::npos && (slash == std::string::npos || glob < slash))
            return fail(c.line, "a pattern names files in a folder of the box (/tmp/fw*.bin), not the folders of /");
        if (!filesOnBox(path, &found))
            return fail(c.line, "the box's files cannot be listed");
        if (found.empty() != negate) {
            std::string names;
            for (const std::string &f : found)
                names += (names.empty() ? "" : ", ") + f;
            return fail(c.line, found.empty() ? path + " does not exist" : names + (found.size() > 1 ? " exist" : " exists"));
        }
    }
    say("ok: " + c.line);
    return Outcome::Done;
}

std::string Session::outputSinceMatch(const std::string &program)
{
    auto match = lastOutputMatch_.find(program);
    int pass = match == lastOutputMatch_.end() ? 1 : match->second.first;
    size_t at = match == lastOutputMatch_.end() ? 0 : match->second.second;
    std::string text = board_.programOutput(program, pass);
    std::string out = text.substr(std::min(at, text.size()));
    for (int p = pass + 1; p <= passes_; ++p)
        out += board_.programOutput(program, p);
    return out;
}

bool Session::filesOnBox(const std::string &pattern, std::vector<std::string> *found)
{
    found->clear();
    size_t glob = pattern.find_first_of("*?[");
    if (glob == std::string::npos) {
        if (board_.fileExists(pattern))
            found->push_back(pattern);
        return true;
    }
    // The pattern matched against the box's own listing of the folder
    // above its first pattern character.
    size_t slash = pattern.rfind('/', glob);
    if (slash == std::string::npos || slash == 0)
        return false; // not the whole box
    std::string dir = pattern.substr(0, slash);
    std::vector<std::string> listing;
    if (!board_.fileExists(dir))
        return true;
    if (!board_.listFiles(dir, false, &listing))
        return false;
    for (const std::string &entry : listing) {
        // "./PATH" under dir.
        std::string path = dir + "/" + entry.substr(entry.compare(0, 2, "./") == 0 ? 2 : 0);
        if (fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0)
            found->push_back(path);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Named checks

void Session::addCheck(const std::string &name, const std::string &description, CheckFn check)
{
    checks_.push_back(NamedCheck{name, description, std::move(check)});
}

void Session::addStep(const std::string &name, const std::string &description, StepFn step)
{
    steps_.push_back(NamedStep{name, description, std::move(step)});
}

std::string Session::checkList() const
{
    std::string out;
    for (const NamedCheck &c : checks_)
        out += "  check " + c.name + ": " + c.description + "\n";
    return out.empty() ? "  (no named checks in this program)\n" : out;
}

std::string Session::stepList() const
{
    std::string out;
    for (const NamedStep &c : steps_)
        out += "  step " + c.name + ": " + c.description + "\n";
    return out.empty() ? "  (no named steps in this program)\n" : out;
}

std::vector<std::pair<std::string, std::string>> Session::checkTexts() const
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const NamedCheck &c : checks_)
        out.emplace_back(c.name, c.description);
    return out;
}

std::vector<std::pair<std::string, std::string>> Session::stepTexts() const
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const NamedStep &c : steps_)
        out.emplace_back(c.name, c.description);
    return out;
}

std::string Session::unknownName(const Command &c) const
{
    bool isCheck = c.verb == "check" || (c.verb == "wait" && c.args[0] == "check");
    if (!isCheck && c.verb != "step")
        return "";
    const std::string &name = c.verb == "wait" ? c.args[1] : c.args[0];
    if (isCheck) {
        for (const NamedCheck &k : checks_)
            if (k.name == name)
                return "";
        return "no check \"" + name + "\" (help check lists them)";
    }
    for (const NamedStep &k : steps_)
        if (k.name == name)
            return "";
    return "no step \"" + name + "\" (help step lists them)";
}

Outcome Session::check(const Command &c)
{
    for (NamedCheck &nc : checks_) {
        if (nc.name != c.args[0])
            continue;
        Check r = nc.run(*this);
        checkResults_.emplace_back(nc.description, r);
        say(std::string(r.ok ? "ok: " : "FAILED: ") + nc.description + (r.seen.empty() ? "" : ": " + r.seen));
        return r.ok ? Outcome::Done : Outcome::Failed;
    }
    say("no check \"" + c.args[0] + "\" (help check lists them)");
    return Outcome::Error;
}

Outcome Session::step(const Command &c)
{
    for (NamedStep &ns : steps_)
        if (ns.name == c.args[0])
            return ns.run(*this) ? Outcome::Done : Outcome::Error;
    say("no step \"" + c.args[0] + "\" (help step lists them)");
    return Outcome::Error;
}

} // namespace sim
