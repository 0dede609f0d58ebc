/*
 * Compares what the update daemon printed, reported and stored about firmware updates with what
 * the modules' web servers and the board recorded. The web records are the reference: each
 * module's upload and reboot request is reduced to taken, failed or none, and the expected lines
 * and permitted outcomes are derived from that. Report sentences and the journal on the flash are
 * both translated into the same list of four outcome phrases, module 1 first, so one judgement
 * serves both. Updates cut short are held only to what must already have happened. The checks
 * collect complaints over all updates and pass when there are none.
 */
#include "updatemodel.h"

#include <stdio.h>
#include <stdlib.h>

#include <string.h>

#include <algorithm>

using nlohmann::json;

namespace model {

namespace {

std::string num(int n)
{
    return std::to_string(n);
}

// A missing key and an empty value look the same to callers, and the numeric conversions used here
// turn both into 0.
std::string field(const sim::WebRecord &r, const char *key)
{
    auto it = r.find(key);
    return it == r.end() ? std::string() : it->second;
}

double timeOf(const sim::WebRecord &r)
{
    return atof(field(r, "t").c_str());
}

// The lines of a text that contain `what`, in order.
std::vector<std::string> linesWith(const std::string &text, const std::string &what)
{
    // Each entry starts at the match, not at the start of its line, so a prefix on the line is
    // dropped and the results can be compared with expected text directly. The search resumes
    // behind the match, so two matches on one line give two entries.
    std::vector<std::string> out;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        size_t end = text.find_first_of("\r\n", at);
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    return out;
}

bool has(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

// The modules (1 to 4) whose request of a kind the update's records do not
// show taken.
std::vector<int> failedModules(const std::vector<sim::WebRecord> &requests, const std::string &request)
{
    // A module with no record of the request counts as failed too. For an update that was cut, the
    // list therefore also holds the modules it had not come to.
    std::vector<int> out;
    for (int m = 1; m <= 4; ++m)
        if (requestSeen(requests, m, request) != Seen::Taken)
            out.push_back(m);
    return out;
}

// "1, 3, 4"
std::string numbers(const std::vector<int> &modules)
{
    std::vector<std::string> out;
    for (int m : modules)
        out.push_back(num(m));
    return sim::joined(out, "");
}

// The phrases parseReport accepts. allowedOutcomes and recordOutcomes write the same phrases out
// again and the results are compared as strings, so a change of wording has to be made in all
// three.
const char *const kOutcomes[] = {"updated",
                                 "image received, not rebooted",
                                 "upload failed",
                                 "reboot request failed",
                                 "interrupted during its upload",
                                 "interrupted during its reboot request",
                                 "not reached"};

const char *seenText(Seen seen)
{
    return seen == Seen::Taken ? "taken" : seen == Seen::Failed ? "failed" : "none";
}

// What a report may say of module n after an update, from its records.
std::vector<std::string> allowedOutcomes(const std::vector<sim::WebRecord> &requests, int n, bool finished)
{
    Seen upload = requestSeen(requests, n, "upload"), reboot = requestSeen(requests, n, "reboot");
    // A finished update has been through all its steps, so exactly one outcome fits the records.
    // Here a request that was not recorded counts as failed.
    if (finished) {
        if (upload != Seen::Taken)
            return {"upload failed"};
        return {reboot == Seen::Taken ? "updated" : "reboot request failed"};
    }
    // In an unfinished update the cut can fall between a request and the daemon's note of its
    // result, so the outcomes on either side of that moment are allowed.
    if (upload == Seen::None)
        return {"not reached", "interrupted during its upload", "upload failed"};
    if (upload == Seen::Failed)
        return {"upload failed", "interrupted during its upload"};
    if (reboot == Seen::Taken)
        return {"updated", "interrupted during its reboot request"};
    if (reboot == Seen::Failed)
        return {"reboot request failed", "interrupted during its reboot request"};
    // Upload taken and no reboot request recorded: the daemon may have stopped before the request,
    // during it, or after it failed without reaching the module's server.
    return {"image received, not rebooted", "interrupted during its reboot request", "reboot request failed"};
}

// The flag's value at t as the readings show it (0 before any).
int flagAt(const std::vector<std::pair<double, int>> &changes, double t)
{
    // The changes have to be in time order, since the last one at or before t wins. With (10, 1)
    // and (40, 0) the value is 1 at 25 and 0 at 40.
    int v = 0;
    for (const auto &c : changes)
        if (c.first <= t)
            v = c.second;
    return v;
}

// Spans that only touch do not overlap: 5 to 10 against 10 to 12 gives false.
bool overlaps(const std::vector<Span> &spans, double from, double to)
{
    for (const Span &s : spans)
        if (s.from < to && s.to > from)
            return true;
    return false;
}

} // namespace

// The last matching record decides, so a request that failed and was then repeated with success
// counts as taken.
Seen requestSeen(const std::vector<sim::WebRecord> &requests, int n, const std::string &request)
{
    Seen out = Seen::None;
    for (const sim::WebRecord &r : requests) {
        if (atoi(field(r, "module").c_str()) != n || field(r, "request") != request)
            continue;
        std::string received = field(r, "received"), size = field(r, "size");
        // Status 200 alone is not enough: 4096 bytes received of a size of 8192 is a failed
        // request. A record without a received count is taken as whole.
        bool whole = received.empty() || atoll(received.c_str()) >= atoll(size.c_str());
        out = field(r, "status") == "200" && whole && field(r, "mode") != "trickle" ? Seen::Taken : Seen::Failed;
    }
    return out;
}

// Rebuilds from the web records the failure lines the daemon should have printed and compares them
// with its output, in the order of the daemon's work: upload lines, the error count, then reboot
// requests. The first mismatch ends the judging of that update, so each update gives at most one
// complaint.
sim::Check checkFailCounts(const std::vector<UpdateRun> &runs)
{
    std::vector<std::string> wrong, seen;
    for (size_t u = 0; u < runs.size(); ++u) {
        const UpdateRun &run = runs[u];
        const std::string where = "update " + num((int)u + 1) + ": ";
        std::vector<std::string> printed = linesWith(run.output, "update module ");
        std::vector<std::string> red = linesWith(run.output, "curl update failed(error count=");
        std::vector<std::string> rebootLines = linesWith(run.output, "reboot kvd module ");
        if (!run.seen.accepted) {
            // A rejected package must not lead to any upload or reboot line. The message quotes
            // the first line of the first kind that is not empty, and this condition guarantees
            // that there is one.
            if (!printed.empty() || !red.empty() || !rebootLines.empty())
                wrong.push_back(where + "a rejected package, yet \"" +
                                (printed.empty() ? (red.empty() ? rebootLines : red) : printed)[0] + "\"");
            continue;
        }
        std::vector<int> failed = failedModules(run.seen.requests, "upload");
        std::vector<std::string> want;
        // The fail count is a running number, not the module's: if modules 2 and 4 fail, the lines
        // are "update module 2 failed. fail count=1" and "update module 4 failed. fail count=2".
        for (size_t i = 0; i < failed.size(); ++i)
            want.push_back("update module " + num(failed[i]) + " failed. fail count=" + num((int)i + 1));
        // The uploads ended where "update successful." is printed; before
        // that only a prefix of the lines can be there.
        bool uploadsDone = has(run.output, "update successful.");
        // The size test has to come first, because std::equal is given no end for `want` and would
        // read past it if more lines were printed than expected.
        bool prefix = printed.size() <= want.size() && std::equal(printed.begin(), printed.end(), want.begin());
        if (uploadsDone ? printed != want : !prefix) {
            wrong.push_back(where + "printed \"" + sim::joined(printed, "no fail-count line") + "\", the uploads " +
                            (failed.empty() ? "all taken" : "not taken: modules " + numbers(failed)) +
                            " (\"" + sim::joined(want, "no line") + "\")");
            continue;
        }
        // The red line and the reboot request lines, once the requests are
        // done ("curl update process done." follows them).
        bool requestsDone = has(run.output, "curl update process done.");
        std::string wantRed = "curl update failed(error count=" + num((int)failed.size()) + ")";
        // Exactly one red line is right when uploads failed, and none when all were taken. Only
        // its beginning is compared, so text after the closing bracket is free.
        bool redRight = red.size() == (failed.empty() ? 0u : 1u) && (red.empty() || red[0].compare(0, wantRed.size(), wantRed) == 0);
        // A red line that is present is judged even if the requests never finished; a missing one
        // counts as wrong only once they have.
        if ((requestsDone || !red.empty()) && !redRight) {
            wrong.push_back(where + (red.empty() ? "no \"" + wantRed + "\" line" : "\"" + red[0] + "\"") + " with " +
                            num((int)failed.size()) + " upload(s) not taken");
            continue;
        }
        if (requestsDone) {
            // The reboot lines are compared as a complete list, which is possible only here, where
            // the walk over the modules is known to have ended.
            std::vector<std::string> wantReboot;
            for (int m : failedModules(run.seen.requests, "reboot"))
                wantReboot.push_back("reboot kvd module " + num(m) + " failed.");
            if (rebootLines != wantReboot) {
                wrong.push_back(where + "printed \"" + sim::joined(rebootLines, "no reboot failure line") +
                                "\", the reboot requests' records ask for \"" + sim::joined(wantReboot, "none") +
                                "\"");
                continue;
            }
        }
        seen.push_back(where + num((int)failed.size()) + " upload(s) not taken" +
                       (uploadsDone ? (requestsDone ? "" : ", cut after the uploads") : ", cut in the uploads"));
    }
    if (!wrong.empty())
        return sim::Check{false, sim::joined(wrong, "")};
    return sim::Check{true, sim::joined(seen, "no update")};
}

// Reads a sentence such as "the last firmware update finished: modules 1 to 3 updated, module 4
// upload failed" into four outcomes, here three times "updated" and then "upload failed". On
// false, *finished may already be set and the outcomes partly filled, so callers must use them
// only after true.
bool parseReport(const std::string &sentence, bool *finished, std::vector<std::string> *outcomes)
{
    static const std::string done = "the last firmware update finished:",
                             notDone = "the last firmware update did not finish:";
    size_t at;
    if (sentence.compare(0, done.size(), done) == 0) {
        *finished = true;
        at = done.size();
    } else if (sentence.compare(0, notDone.size(), notDone) == 0) {
        *finished = false;
        at = notDone.size();
    } else {
        return false;
    }
    outcomes->clear();
    while (outcomes->size() < 4) {
        // " module N" | " modules N and M" | " modules N to M", an outcome,
        // then "," before the next group.
        int first = 0, last = 0, used = 0;
        const char *p = sentence.c_str() + at;
        // A blank in a sscanf format also matches no blank at all, so p[7] is tested to make sure
        // one follows "module". The longer forms below are tied to their ranges: "and" only for
        // two neighbours, "to" only for three modules or more.
        if (sscanf(p, " module %d%n", &first, &used) == 1 && used > 0 && p[7] == ' ')
            last = first;
        else if (sscanf(p, " modules %d and %d%n", &first, &last, &used) == 2 && last == first + 1)
            ;
        else if (sscanf(p, " modules %d to %d%n", &first, &last, &used) == 2 && last > first + 1)
            ;
        else
            return false;
        // Each group has to start at the next module not yet named and end by 4. This rules out
        // gaps, repeats and a list longer than four.
        if (first != (int)outcomes->size() + 1 || last > 4)
            return false;
        at += used;
        const char *found = nullptr;
        // The phrase is matched against the table instead of being cut at the next comma, because
        // "image received, not rebooted" contains one. The longest match is kept so that a phrase
        // which begins another could not cut it short.
        for (const char *o : kOutcomes)
            if (sentence.compare(at, strlen(o) + 1, std::string(" ") + o) == 0 &&
                (found == nullptr || strlen(o) > strlen(found)))
                found = o;
        if (found == nullptr)
            return false;
        at += strlen(found) + 1;
        for (int m = first; m <= last; ++m)
            outcomes->push_back(found);
        // A comma must follow each group except the one that ends with module 4.
        if (last < 4) {
            if (sentence.compare(at, 1, ",") != 0)
                return false;
            ++at;
        }
    }
    // Anything left over after module 4, even a full stop, makes the sentence invalid.
    return at == sentence.size();
}

namespace {

// What is wrong with the outcomes said of an update's modules ("" none).
std::string judgeOutcomes(const UpdateSeen &up, bool finished, const std::vector<std::string> &said)
{
    // `said` must hold four entries, as it does after parseReport or recordOutcomes has returned
    // true; they are indexed without a check.
    std::vector<std::string> bad;
    int interrupted = 0;
    for (int m = 1; m <= 4; ++m) {
        const std::string &o = said[m - 1];
        std::vector<std::string> allowed = allowedOutcomes(up.requests, m, finished);
        interrupted += o.compare(0, 11, "interrupted") == 0;
        if (std::find(allowed.begin(), allowed.end(), o) == allowed.end())
            bad.push_back("module " + num(m) + " \"" + o + "\" (its web server saw: upload " +
                          seenText(requestSeen(up.requests, m, "upload")) + ", reboot request " +
                          seenText(requestSeen(up.requests, m, "reboot")) + ")");
    }
    // The modules are handled one after another, so a cut can interrupt only one step. Two
    // interrupted modules may each fit their own records and still be wrong together.
    if (interrupted > 1)
        bad.push_back(num(interrupted) + " steps interrupted at once");
    return sim::joined(bad, "");
}

} // namespace

// Translates the journal's two step words per module into the phrase a report would use. On false,
// *finished and the outcomes may already have been changed.
bool recordOutcomes(const json &record, bool *finished, std::vector<std::string> *outcomes)
{
    if (!record.is_object() || !record.contains("finished") || !record["finished"].is_boolean() ||
        !record.contains("modules") || !record["modules"].is_array() || record["modules"].size() != 4)
        return false;
    *finished = record["finished"].get<bool>();
    outcomes->clear();
    for (const json &m : record["modules"]) {
        if (!m.is_object() || !m.contains("upload") || !m.contains("reboot") || !m["upload"].is_string() ||
            !m["reboot"].is_string())
            return false;
        const std::string up = m["upload"].get<std::string>(), rb = m["reboot"].get<std::string>();
        // Both words are checked before the mapping, because its last branch takes whatever is
        // left as "updated" and would accept an unknown word.
        for (const std::string &step : {up, rb})
            if (step != "not reached" && step != "in progress" && step != "done" && step != "failed")
                return false;
        // The upload is looked at first, and the reboot word counts only once the upload is
        // "done". So "done" with "not reached" gives "image received, not rebooted", while a
        // failed upload gives "upload failed" whatever the reboot word is.
        outcomes->push_back(up == "failed"        ? "upload failed"
                            : up == "in progress" ? "interrupted during its upload"
                            : up == "not reached" ? "not reached"
                            : rb == "failed"      ? "reboot request failed"
                            : rb == "in progress" ? "interrupted during its reboot request"
                            : rb == "not reached" ? "image received, not rebooted"
                                                  : "updated");
    }
    return true;
}

// Follows each accepted update to the report of the daemon's next start, then judges the two
// lasting copies: the journal on the flash and lastUpdate in the status store. Rejected packages
// are passed over, as no report is expected of them.
sim::Check checkJournalReports(const std::vector<UpdateRun> &runs, const json &lastUpdate, const json &record)
{
    std::vector<std::string> wrong, seen;
    std::vector<std::string> reports;
    for (size_t u = 0; u < runs.size(); ++u) {
        const UpdateRun &run = runs[u];
        if (!run.seen.accepted)
            continue;
        const std::string where = "update " + num((int)u + 1) + ": ";
        // Without a written journal the next start has nothing to report from, so a missing report
        // is no fault here.
        if (has(run.output, "update journal ") && has(run.output, " not written")) {
            seen.push_back(where + "no journal (its writes failed)");
            continue;
        }
        // A missing report is wrong only if the daemon has started again since; otherwise it may
        // still come.
        if (run.report.empty()) {
            if (run.laterStart)
                wrong.push_back(where + "accepted, and the daemon's next start reported nothing");
            else
                seen.push_back(where + "not reported yet");
            continue;
        }
        reports.push_back(run.report);
        bool finished = false;
        std::vector<std::string> said;
        if (!parseReport(run.report, &finished, &said)) {
            wrong.push_back(where + "the report \"" + run.report + "\" names no four modules");
            continue;
        }
        // Finished: the daemon asked for the controller reboot and the
        // board saw it. Not: it never asked. Asked and then cut: either.
        bool mustFinish = run.mustFinish();
        if ((mustFinish && !finished) || (!run.seen.rebootAsked && finished)) {
            wrong.push_back(where + "the report says the update " + (finished ? "finished" : "did not finish") +
                            ", but the controller reboot " +
                            (mustFinish ? "followed it" : "was never asked for") + ": \"" + run.report + "\"");
            continue;
        }
        std::string bad = judgeOutcomes(run.seen, finished, said);
        if (!bad.empty()) {
            wrong.push_back(where + bad + ": \"" + run.report + "\"");
            continue;
        }
        seen.push_back(where + run.report);
    }
    // The record on the flash: the last accepted update's (with a journal).
    const UpdateRun *last = nullptr;
    // The loop runs to the end, so the latest accepted update wins. The pointer refers into
    // `runs`.
    for (const UpdateRun &run : runs)
        if (run.seen.accepted)
            last = &run;
    bool recordFinished = false;
    std::vector<std::string> recorded;
    if (record.is_null() || last == nullptr) {
        // Nothing to judge: no record, or no update of this cycle wrote it.
    } else if (has(last->output, "update journal ") && has(last->output, " not written")) {
        // Its writes failed: what stands there may be removed or old.
    } else if (!recordOutcomes(record, &recordFinished, &recorded)) {
        wrong.push_back("the journal on the flash is no record of four modules: " + record.dump());
    } else {
        std::string bad = judgeOutcomes(last->seen, recordFinished, recorded);
        bool reported = record.contains("reported") && record["reported"] == json(true);
        bool said = false;
        std::vector<std::string> fromReport;
        // Record and report describe the same update and must agree in outcomes and in whether it
        // finished. A finding in this chain replaces the one from judgeOutcomes, so one reason is
        // given for the record.
        if (!last->report.empty() && parseReport(last->report, &said, &fromReport) &&
            (fromReport != recorded || said != recordFinished))
            bad = "its report \"" + last->report + "\" reads otherwise";
        else if ((last->mustFinish() && !recordFinished) || (!last->seen.rebootAsked && recordFinished))
            bad = std::string("finished ") + (recordFinished ? "true" : "false");
        else if (!last->report.empty() && !reported && lastUpdate.is_object() && lastUpdate.contains("report") &&
                 lastUpdate["report"] == json(last->report))
            bad = "not marked reported, though a start reported and published it";
        if (!bad.empty())
            wrong.push_back("the journal on the flash: " + bad + ": " + record.dump());
        else
            seen.push_back("the journal on the flash holds the last one");
    }
    // The status store holds the last report given, as the sentence says.
    if (lastUpdate.is_object() && lastUpdate.contains("report") && lastUpdate["report"].is_string()) {
        std::string report = lastUpdate["report"].get<std::string>();
        bool finished = false;
        std::vector<std::string> said;
        // When no report was printed in these runs, a sentence in the store may come from earlier
        // and is let through here. Its own fields are still compared with it below.
        if (!reports.empty() && std::find(reports.begin(), reports.end(), report) == reports.end())
            wrong.push_back("system.update.lastUpdate says \"" + report + "\", a report the daemon never printed");
        else if (parseReport(report, &finished, &said) &&
                 (!lastUpdate.contains("modules") || lastUpdate["modules"] != json(said) ||
                  !lastUpdate.contains("finished") || lastUpdate["finished"] != json(finished)))
            wrong.push_back("system.update.lastUpdate " + lastUpdate.dump() + " is not what its report says");
    }
    if (!wrong.empty())
        return sim::Check{false, sim::joined(wrong, "")};
    return sim::Check{true, sim::joined(seen, "no accepted update")};
}

// Works out for each update the time from which the flag must be on and the time until which it
// must stay on, then looks at the flag's changes and the LED within that window. Updates whose
// window is empty or disturbed are noted as seen, not failed.
sim::Check checkProgressFlag(const std::vector<UpdateSeen> &updates,
                             const std::vector<std::pair<double, int>> &flagChanges,
                             const std::vector<sim::LedLevel> &levels, const std::vector<double> &ends,
                             const std::vector<Span> &exempt, const std::vector<Span> &ledOthers, double tolerance)
{
    std::vector<std::string> wrong, seen;
    char text[200];
    for (size_t u = 0; u < updates.size(); ++u) {
        const UpdateSeen &up = updates[u];
        const std::string where = "update " + num((int)u + 1) + ": ";
        // The update's end: the next package, start-up or daemon start.
        double end = 1e18;
        bool byStartUp = false;
        if (u + 1 < updates.size())
            end = updates[u + 1].publishedAt;
        // Finds the earliest end after the package, starting from the next package's time.
        // byStartUp records that a start ended the update, which allows for the shutdown time
        // before it below.
        for (double e : ends)
            if (e > up.publishedAt && e < end) {
                end = e;
                byStartUp = true;
            }
        // The flag holds up to the controller reboot, or up to the cut,
        // reboot or kill that came before the end (up to 3.5 s before it).
        // The daemon still ran at its last request.
        double lastRequest = 0;
        for (const sim::WebRecord &r : up.requests)
            lastRequest = std::max(lastRequest, timeOf(r));
        // A reboot at 100 gives 99.9. A start-up at 200 gives 196.5, or 198 if a request was
        // recorded then. A reboot time outside the update's own span is ignored.
        double until = up.rebootAt > up.publishedAt && up.rebootAt < end ? up.rebootAt - 0.1
                       : byStartUp                                      ? std::max(end - 3.5, lastRequest)
                                                                        : end;
        // Due by the first request, or, when nothing was sent, 3 s after
        // the package (the daemon writes it before its walk; its verdict
        // comes 5 s after).
        double from = up.requests.empty() ? up.publishedAt + 3 : 1e18;
        // The 1e18 is only a starting value for the minimum: requests at 52.5 and 60 give 52.5.
        // Without requests, a package at 50 makes the flag due at 53.
        for (const sim::WebRecord &r : up.requests)
            from = std::min(from, timeOf(r));
        // For example, a package at 50 with no requests and a start-up at 55: the flag is held to
        // 51.5 but due only at 53, so there is nothing to judge.
        if (until < from) {
            seen.push_back(where + "ended before its flag was due");
            continue;
        }
        // The span starts at the package and not at `from`, because a hold-up before the flag is
        // due can delay its writing.
        if (overlaps(exempt, up.publishedAt, until)) {
            seen.push_back(where + "the store or bus held up, not judged");
            continue;
        }
        if (flagAt(flagChanges, from) != 1) {
            snprintf(text, sizeof(text), "the progress flag off %.2f s after the package came%s", from - up.publishedAt,
                     up.requests.empty() ? " (before its verdict)" : " (its uploads began)");
            wrong.push_back(where + text);
            continue;
        }
        bool offLater = false;
        // Only changes strictly inside the window count, so the flag may go off at `until` or
        // later.
        for (const auto &c : flagChanges)
            offLater |= c.first > from && c.first < until && c.second == 0;
        if (offLater) {
            wrong.push_back(where + "the progress flag went off before the update ended");
            continue;
        }
        // The LED blinks from the package to the end.
        double ledFrom = up.publishedAt + 1, ledTo = until - 0.2;
        // Windows under 4 s are too short to judge, and those in which something else drives the
        // LED say nothing about the update.
        if (ledTo - ledFrom >= 4 && !overlaps(ledOthers, ledFrom, ledTo)) {
            // The count passed grows with the window: 10 s gives 4 and 4 s gives 1, as the
            // fraction is dropped.
            sim::Check c = sim::checkUpdateBlinks(levels, ledFrom, ledTo, std::max(1, (int)((ledTo - ledFrom) * 0.4)),
                                                  tolerance);
            if (!c.ok) {
                wrong.push_back(where + "the LED did not blink through it: " + c.seen);
                continue;
            }
        }
        snprintf(text, sizeof(text), "%s, the flag on from %.1f s after the package over %.1f s",
                 up.accepted ? "accepted" : "rejected", from - up.publishedAt, until - from);
        seen.push_back(where + text);
    }
    if (!wrong.empty())
        return sim::Check{false, sim::joined(wrong, "")};
    return sim::Check{true, sim::joined(seen, "no update")};
}

} // namespace model
