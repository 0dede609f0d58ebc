/*
 * Plays the port, the clock and the four modules for the link state machine. run() calls the
 * machine and hands its list of actions to perform(), where a write ending in a carriage return
 * reaches moduleHears(); the reply lands in input_ or late_, and run() feeds it back through
 * linkOnRead(). channel_ ties these together: it decides who hears a write and whose late reply or
 * chatter still arrives. Results and counters add up and are not reset, so each pass needs a fresh
 * VirtualPass.
 */
#include "virtual_bank.h"

#include <string.h>

VirtualPass::VirtualPass()
{
    for (int i = 0; i < 4; ++i)
        modules[i].mac = "02-4e-7a-00-00-0" + std::to_string(i + 1);
}

std::string VirtualPass::allPrinted() const
{
    std::string all;
    for (const auto &p : prints)
        all += p.text;
    return all;
}

// Searches each print by itself, so text split over two prints shows up in allPrinted() but not
// here.
int VirtualPass::tickOf(const std::string &needle) const
{
    for (const auto &p : prints)
        if (p.text.find(needle) != std::string::npos)
            return p.tick;
    return -1;
}

// cmd comes without its carriage return, and module must be 1 to 4. Commands that return early,
// such as "fac" or an unlisted status, do not reach the raw lookup.
void VirtualPass::moduleHears(int module, const std::string &cmd)
{
    VirtualModule &m = modules[module - 1];
    auto line = [&](const std::string &t) { return t + m.lineEnd; };
    std::string reply;
    bool silent = false;
    std::string word = cmd.substr(0, cmd.find(' '));
    if (word == "ROrvMac") {
        // Silent queries count too: the first obeys silentMac, later ones silentStatus.
        bool first = ++macQueries_[module - 1] == 1;
        silent = first ? m.silentMac : m.silentStatus;
        reply = line(m.mac);
        // A reply scripted in raw is not delayed. Asked at tick 5 with macLateTicks 3, the usual
        // reply is due at tick 8.
        if (first && !silent && m.macLateTicks > 0 && !m.raw.count(cmd)) {
            late_.push_back({ticks + m.macLateTicks, module, reply});
            return;
        }
    } else if (word == "Version") {
        silent = m.silentVersion;
        reply = line(m.version);
        if (!silent && m.versionLateTicks > 0 && !m.raw.count(cmd)) {
            late_.push_back({ticks + m.versionLateTicks, module, reply});
            return;
        }
    } else if (word == "SOrvMac" || word == "IPDHCP" || word == "IPTimeout") {
        silent = m.silentProvision;
        reply = line(cmd);
    } else if (word == "IPStatic") {
        silent = m.silentProvision;
        reply = line(cmd) + line("MAC " + m.mac);
    } else if (word == "IPCFG") {
        silent = m.silentStatus;
        reply = line("IP 168.95.0.1" + std::to_string(module) + " 255.255.0.0 168.95.0.10");
    } else if (word == "fac") {
        return;
    } else {
        silent = m.silentStatus;
        static const std::map<std::string, std::string> status = {
            {"HDCPSet1 sta", "HDCPSet1 on"},   {"PrefTimg sta", "PrefTimg 3"},
            {"AudioOut1 sta", "AudioOut1 on"}, {"VOUTMute1 sta", "VOUTMute1 on"},
            {"VOUT1 sta", "VOUT1 25"},         {"BASS1 sta", "BASS1 4"},
            {"TREBLE1 sta", "TREBLE1 -2"},     {"Dspwake", "DSP Wake"}};
        // The whole command must match: "VOUT1 sta" is answered, "VOUT1 40" gets nothing.
        auto it = status.find(cmd);
        if (it == status.end())
            return;
        reply = line(it->second);
    }
    // Raw bytes go out as they are, without lineEnd; a silent module still sends nothing.
    if (m.raw.count(cmd))
        reply = m.raw[cmd];
    if (!silent)
        input_ += reply;
}

void VirtualPass::selected(int channel)
{
    channel_ = channel >= 1 && channel <= 4 ? channel : 0;
    const VirtualModule *m = channel_ != 0 ? &modules[channel_ - 1] : nullptr;
    if (m != nullptr && m->chatterMs > 0) {
        // The first chatter comes one full period after the selection, and selecting the same
        // channel again restarts both period and count.
        nextChatterMs_ = nowMs + m->chatterMs;
        chatterLeft_ = m->chatterLimit;
    } else {
        // chatterLeft_ is nonzero only with a real channel selected, which run() relies on when it
        // indexes modules[channel_ - 1].
        chatterLeft_ = 0;
    }
}

void VirtualPass::perform(LinkActions &a, LinkState &s)
{
    (void)s;
    for (int i = 0; i < a.count; ++i) {
        const LinkAction &act = a.items[i];
        // lastAction_ outlives the call, so a drain that closes one batch still pairs with a
        // selection that opens the next.
        if (act.type == ACT_SELECT && lastAction_ != ACT_DRAIN)
            undrainedSelects++;
        if (lastAction_ == ACT_DRAIN && act.type != ACT_SELECT)
            strayDrains++;
        lastAction_ = act.type;
        switch (act.type) {
        case ACT_WRITE: {
            std::string bytes(act.text, (size_t)act.len);
            traffic[channel_] += bytes;
            order.push_back(std::to_string(channel_) + ":" + bytes);
            // Nothing is gathered across writes: a command is heard only if its carriage return
            // ends the same write.
            if (channel_ >= 1 && channel_ <= 4 && !bytes.empty() && bytes.back() == '\r')
                moduleHears(channel_, bytes.substr(0, bytes.size() - 1));
            break;
        }
        case ACT_DRAIN:
            drains++;
            break;
        case ACT_SELECT:
            selects.push_back(act.value);
            selected(act.value);
            break;
        case ACT_PRINT:
            prints.push_back({ticks, act.text});
            break;
        case ACT_PUBLISH:
            published.push_back(act.text);
            break;
        case ACT_TRANSLATE:
            translated.push_back({act.value, act.text});
            break;
        case ACT_SLEEP_MS:
            // Sleeps are only recorded; the virtual clock does not move.
            sleeps.push_back(act.value);
            break;
        case ACT_START_KEEPER:
            keeperStarts++;
            break;
        case ACT_END:
            ended++;
            endStatus = act.value;
            break;
        }
    }
    linkActionsClear(&a);
}

void VirtualPass::run(int maxSteps)
{
    // Being static, both outlive the call, so they must be reset here before linkStart().
    static LinkState s;
    static LinkActions a;
    linkInit(&s);
    linkActionsClear(&a);
    linkStart(&s, &a);
    perform(a, s);
    for (int step = 0; step < maxSteps && ended == 0; ++step) {
        // Late replies of modules whose channel is still selected arrive.
        for (size_t i = 0; i < late_.size();) {
            if (late_[i].dueTick <= ticks) {
                if (late_[i].module == channel_)
                    input_ += late_[i].bytes;
                // Erasing moves the next entry to index i, so i advances only when an entry is
                // kept.
                late_.erase(late_.begin() + (long)i);
            } else {
                ++i;
            }
        }
        long passStart = nowMs;
        // A chattering module on the selected channel speaks before the
        // 200 ms wait ends.
        if (input_.empty() && s.sendPending != 1 && chatterLeft_ != 0 &&
            nextChatterMs_ < nowMs + 200) {
            nowMs = nextChatterMs_;
            input_ += modules[channel_ - 1].chatterText;
            nextChatterMs_ += modules[channel_ - 1].chatterMs;
            if (chatterLeft_ > 0)
                chatterLeft_--;
        }
        bool readable = !input_.empty();
        bool writable = s.sendPending == 1;
        if (readable || writable) {
            if (readable) {
                int want = linkReadSize(&s);
                int n = (int)std::min<size_t>((size_t)want, input_.size());
                int activity = linkOnRead(&s, input_.data(), n, &a);
                input_.erase(0, (size_t)n);
                perform(a, s);
                if (ended)
                    break;
                if (activity == 0 && !writable) {
                    // NULs alone: the wait is held to its tick, a quiet one.
                    ticks++;
                    // Counted from passStart, so time already spent on chatter is included: after
                    // chatter at 150 ms, 50 ms are added.
                    nowMs = passStart + 200;
                    linkOnQuietTick(&s, &a);
                    perform(a, s);
                    continue;
                }
            }
            // The read just handled may have ended the pending send, so the flag is checked again.
            if (writable && s.sendPending == 1)
                linkOnWritable(&s, &a);
            perform(a, s);
            if (ended)
                break;
            // Taken before linkOnBusy(), which may change these flags.
            bool awaited = s.waitMac == 1 || s.waitVersion == 1 || s.waitProvision == 1 || s.waitStatus == 1;
            int elapsed = (int)(nowMs - passStart);
            linkOnBusy(&s, elapsed, &a);
            if (awaited && elapsed > 0 && s.busyMs == 0)
                forcedTicks++; // the quiet tick reset the count
        } else {
            // Counted before the call, so text printed by the first quiet tick is stamped 1.
            ticks++;
            nowMs += 200;
            linkOnQuietTick(&s, &a);
        }
        perform(a, s);
    }
}
