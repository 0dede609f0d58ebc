// The campaign's model of an update, fed the records of a box that did what
// it must and of boxes that slipped: a failed upload not counted or counted
// one off, a count carried over from an earlier update, the red line
// missing or there without a failure, a report that calls a module reached
// that its server never saw, a flag that never went on or went off in the
// middle, an LED that did not blink.
#include <gtest/gtest.h>

#include "updatemodel.h"

namespace {

using model::Seen;
using model::UpdateRun;
using nlohmann::json;

// Builds one web server record as a map of strings, so numbers go through std::to_string: module 2
// becomes "2" and a time of 1 becomes "1.000000". `more` adds fields such as mode, received and
// size for uploads that did not run normally.
sim::WebRecord request(int module, const char *what, const char *status, double t,
                       std::map<std::string, std::string> more = {})
{
    sim::WebRecord r = {{"module", std::to_string(module)}, {"request", what}, {"status", status}, {"t", std::to_string(t)}};
    // Written after the basic fields, so a key in `more` that repeats one of them replaces its
    // value.
    for (const auto &kv : more)
        r[kv.first] = kv.second;
    return r;
}

// An accepted update published at 1000: uploads from 1005.1, reboot
// requests 2 s after, the controller reboot `rebootAfter` s after them;
// upload[m-1] is module m's upload record (nullptr: none reached it).
model::UpdateSeen update(std::vector<sim::WebRecord> uploads, double rebootAfter = 2.1,
                         std::vector<const char *> reboots = {"200", "200", "200", "200"})
{
    // `reboots` needs four entries, because the loop below indexes it by m - 1; nullptr means that
    // module got no reboot request. Expected texts in the tests count from the publication at
    // 1000, so a change here also moves figures such as "5.1 s after the package".
    model::UpdateSeen u;
    u.publishedAt = 1000;
    u.accepted = true;
    u.requests = uploads;
    // t moves on by 0.05 only for a request really added. Four requests fall at 1008.05, 1008.10,
    // 1008.15 and 1008.20, which puts the default reboot at 1008.20 + 2.1 = 1010.3; with none, t
    // stays at 1008.
    double t = 1008;
    for (int m = 1; m <= 4; ++m)
        if (reboots[m - 1] != nullptr)
            u.requests.push_back(request(m, "reboot", reboots[m - 1], t += 0.05));
    // A delay of zero or less stands for a controller reboot never asked for: the time becomes 0
    // and rebootAsked false. The cut updates pass -1 for this.
    u.rebootAt = rebootAfter > 0 ? t + rebootAfter : 0;
    u.rebootAsked = rebootAfter > 0;
    return u;
}

std::vector<sim::WebRecord> uploads(const char *s1 = "200", const char *s2 = "200", const char *s3 = "200",
                                    const char *s4 = "200")
{
    std::vector<sim::WebRecord> out;
    const char *st[] = {s1, s2, s3, s4};
    // The time depends on the module number, not on how many records were added before: module 3
    // stays at 1005.3 even when module 2 has no record.
    for (int m = 1; m <= 4; ++m)
        if (st[m - 1] != nullptr)
            out.push_back(request(m, "upload", st[m - 1], 1005 + 0.1 * m));
    return out;
}

// The daemon's lines of an update: its fail-count lines, then (when the
// uploads ended) "update successful.", its reboot failure lines, the red
// line and "curl update process done.".
std::string lines(std::vector<std::string> failLines, bool uploadsDone = true, const char *red = nullptr,
                  std::vector<std::string> rebootLines = {})
{
    // Colour codes and the mixture of "\n" and "\r\n" belong to the imitation, as the checks have
    // to find their lines among them. The four curl lines appear whatever became of the uploads,
    // so they say nothing of success.
    std::string out = "\x1b[0;32;32m[firmwareUpdateChanged] get correct file.\x1b[m\n";
    for (int m = 1; m <= 4; ++m)
        out += "\x1b[1;32m[CURL] [UPDATE] [KVD Module " + std::to_string(m) + "]: \r\n/bin/curl ...\x1b[m\r\n";
    for (const std::string &l : failLines)
        out += l + "\r\n";
    // An output cut during the uploads ends here, after the fail-count lines; `red` and
    // `rebootLines` are ignored then.
    if (!uploadsDone)
        return out;
    out += "update successful.\r\n";
    for (const std::string &l : rebootLines)
        out += l + "\r\n";
    // Callers pass the words up to the closing bracket, as in "curl update failed(error count=1)";
    // the prefix and the tail are added here. nullptr leaves the line out, which is a different
    // case from a line with a count of 0.
    if (red != nullptr)
        out += std::string("\x1b[0;32;31m[firmwareUpdateChanged] ") + red +
               ",please wait NUC977 update done...\x1b[m\n";
    out += "\x1b[0;32;32m[firmwareUpdateChanged] curl update process done.\x1b[m\n";
    return out;
}

// Joins what the servers and the board saw with what the daemon printed and later reported.
// laterStart matters when the report is empty: with true the journal check fails, with false it
// answers "not reported yet".
UpdateRun run(model::UpdateSeen u, std::string output, std::string report = "", bool laterStart = true)
{
    UpdateRun r;
    r.seen = u;
    r.output = output;
    r.report = report;
    r.laterStart = laterStart;
    return r;
}

// Asks for module 2's upload in a list of one record. Status 200 is not enough for Taken: an early
// answer with 0 of 98304 bytes received is Failed, and so is mode trickle, while mode slow is
// still Taken. The last two records, a reboot and module 3's upload, do not match the question and
// must give None, not Failed.
TEST(UpdateModel, RequestSeen)
{
    struct Case {
        sim::WebRecord r;
        Seen want;
    } cases[] = {
        {request(2, "upload", "200", 1), Seen::Taken},
        {request(2, "upload", "500", 1), Seen::Failed},
        {request(2, "upload", "none", 1, {{"mode", "stall-after"}, {"received", "1000"}, {"size", "98304"}}), Seen::Failed},
        {request(2, "upload", "200", 1, {{"mode", "early-answer"}, {"received", "0"}, {"size", "98304"}}), Seen::Failed},
        {request(2, "upload", "200", 1, {{"mode", "trickle"}}), Seen::Failed},
        {request(2, "upload", "200", 1, {{"mode", "slow"}}), Seen::Taken},
        {request(2, "reboot", "200", 1), Seen::None},
        {request(3, "upload", "200", 1), Seen::None},
    };
    for (const Case &c : cases)
        EXPECT_EQ(model::requestSeen({c.r}, 2, "upload"), c.want) << sim::joined({c.r.at("status")}, "");
}

TEST(UpdateModel, FailCounts)
{
    const std::string one = "update module 3 failed. fail count=1", red1 = "curl update failed(error count=1)";
    // In `three` module 3's upload is refused with 500 while its reboot request still gets 200, so
    // there is exactly one failure to count.
    model::UpdateSeen all = update(uploads()), three = update(uploads("200", "200", "500"), 70.1);
    // A module without an upload record counts as failed just like one that answered 401, so this
    // update holds two failures.
    model::UpdateSeen twoFour = update(uploads("200", nullptr, "200", "401"), 70.1);
    // A reboot request without an answer has a line of its own and does not count as a failed
    // upload, so the passing case for it has no red line.
    model::UpdateSeen silentReboot = update(uploads(), 2.1, {"200", "none", "200", "200"});
    // Module 1 failed and module 2 was taken before the cut. One fail-count line is due, naming
    // module 1, but no red line, since the uploads never ended.
    model::UpdateSeen cut = update(uploads("500", "200", nullptr, nullptr), -1, {nullptr, nullptr, nullptr, nullptr});
    model::UpdateSeen rejected;
    rejected.publishedAt = 1000;
    // `seen` is a piece of the check's message, not the whole of it. An empty one is found in any
    // string, so those cases test `ok` alone.
    struct Case {
        const char *name;
        UpdateRun r;
        bool ok;
        const char *seen;
    } cases[] = {
        {"all taken", run(all, lines({})), true, "0 upload(s) not taken"},
        {"module 3 refused", run(three, lines({one}, true, red1.c_str())), true, "1 upload(s) not taken"},
        {"modules 2 and 4", run(twoFour, lines({"update module 2 failed. fail count=1", "update module 4 failed. fail count=2"}, true,
                                               "curl update failed(error count=2)")),
         true, "2 upload(s)"},
        {"a failure not counted", run(three, lines({"update module 3 failed. fail count=0"})), false,
         "printed \"update module 3 failed. fail count=0\", the uploads not taken: modules 3"},
        {"a failure not said", run(three, lines({}, true, red1.c_str())), false, "no fail-count line"},
        {"counted one off", run(three, lines({"update module 3 failed. fail count=2"}, true, "curl update failed(error count=2)")),
         false, "fail count=2"},
        {"the count of an earlier update carried", run(twoFour, lines({"update module 2 failed. fail count=2", "update module 4 failed. fail count=3"}, true, "curl update failed(error count=3)")),
         false, "fail count=1"},
        {"a taken upload said failed", run(all, lines({"update module 1 failed. fail count=1"}, true, red1.c_str())), false,
         "the uploads all taken"},
        {"no red line", run(three, lines({one})), false, "no \"curl update failed(error count=1)\" line"},
        {"a red line with none failed", run(all, lines({}, true, "curl update failed(error count=0)")), false,
         "\"curl update failed(error count=0),please"},
        {"a silent reboot request said", run(silentReboot, lines({}, true, nullptr, {"reboot kvd module 2 failed."})), true, ""},
        {"a silent reboot request not said", run(silentReboot, lines({})), false, "ask for \"reboot kvd module 2 failed.\""},
        {"cut in module 3's upload", run(cut, lines({"update module 1 failed. fail count=1"}, false)), true,
         "cut in the uploads"},
        {"cut, a line of another module", run(cut, lines({"update module 2 failed. fail count=1"}, false)), false, ""},
        {"rejected", run(rejected, "get wrong file.\n"), true, ""},
        {"rejected, yet a red line", run(rejected, lines({}, true, "curl update failed(error count=1)")), false,
         "a rejected package, yet"},
    };
    // Each case is checked as the sole update of its list, so no count can come from the case
    // before it.
    for (const Case &c : cases) {
        sim::Check got = model::checkFailCounts({c.r});
        EXPECT_EQ(got.ok, c.ok) << c.name << ": " << got.seen;
        EXPECT_NE(got.seen.find(c.seen), std::string::npos) << c.name << ": " << got.seen;
    }
    // The second update of a run counts from 1 again.
    EXPECT_TRUE(model::checkFailCounts({run(three, lines({one}, true, red1.c_str())), run(three, lines({one}, true, red1.c_str()))}).ok);
}

// Ranges and pairs are spread over their modules, so "modules 1 and 2" fills two entries of the
// list. The outcome "image received, not rebooted" has a comma inside, so a comma by itself cannot
// end an item. The refused sentences stop at module 3, name modules out of order, use an unknown
// outcome, go on to module 5 or begin with other words.
TEST(UpdateModel, ParseReport)
{
    struct Case {
        const char *sentence;
        bool ok, finished;
        std::vector<std::string> outcomes;
    } cases[] = {
        {"the last firmware update finished: modules 1 to 4 updated", true, true, {"updated", "updated", "updated", "updated"}},
        {"the last firmware update did not finish: modules 1 and 2 image received, not rebooted, module 3 interrupted "
         "during its upload, module 4 not reached",
         true, false, {"image received, not rebooted", "image received, not rebooted", "interrupted during its upload", "not reached"}},
        {"the last firmware update finished: module 1 updated, module 2 upload failed, modules 3 and 4 updated", true,
         true, {"updated", "upload failed", "updated", "updated"}},
        {"the last firmware update finished: modules 1 to 3 updated", false, true, {}},
        {"the last firmware update finished: modules 2 to 4 updated, module 1 updated", false, true, {}},
        {"the last firmware update finished: modules 1 to 4 installed", false, true, {}},
        {"the last firmware update finished: modules 1 to 4 updated, module 5 updated", false, true, {}},
        {"an update finished: modules 1 to 4 updated", false, true, {}},
    };
    for (const Case &c : cases) {
        // Starts as the opposite of the expected value, so a parser that returns true without
        // setting it is caught.
        bool finished = !c.finished;
        std::vector<std::string> got;
        EXPECT_EQ(model::parseReport(c.sentence, &finished, &got), c.ok) << c.sentence;
        // After a refusal the two outputs are not compared, so the `finished` and `outcomes` of
        // those rows have no effect.
        if (c.ok) {
            EXPECT_EQ(finished, c.finished) << c.sentence;
            EXPECT_EQ(got, c.outcomes) << c.sentence;
        }
    }
}

// Holds the report sentence against what the servers saw, and in the later parts also against the
// status store and the record on the flash. A null json as the second argument keeps the store out
// of the first cases.
TEST(UpdateModel, JournalReports)
{
    const std::string done = "the last firmware update finished: ", cut = "the last firmware update did not finish: ";
    model::UpdateSeen all = update(uploads()), three = update(uploads("200", "200", "500"), 70.1);
    // A power cut in module 3's upload: its server holds part of the image.
    std::vector<sim::WebRecord> part = uploads("200", "200", nullptr, nullptr);
    // Has the time uploads() would give module 3, but 4096 of 98304 bytes received. An upload that
    // began and broke off must be reported as interrupted, not as not reached.
    part.push_back(request(3, "upload", "none", 1005.3, {{"mode", "stall-after"}, {"received", "4096"}, {"size", "98304"}}));
    model::UpdateSeen inUpload3 = update(part, -1, {nullptr, nullptr, nullptr, nullptr});
    inUpload3.cut = true;
    // The daemon asked for the reboot; its board never saw one (a cut).
    model::UpdateSeen askedThenCut = all;
    // rebootAsked stays true from update(); only the time is cleared. With this pair the report
    // may say "did not finish", which is refused for `all`, whose reboot was seen.
    askedThenCut.rebootAt = 0;
    // The daemon's output is empty in these rows except in the last, where the line about the
    // unwritten journal excuses the missing report.
    struct Case {
        const char *name;
        UpdateRun r;
        bool ok;
        const char *seen;
    } cases[] = {
        {"all updated", run(all, "", done + "modules 1 to 4 updated"), true, "modules 1 to 4 updated"},
        {"module 3's upload failed", run(three, "", done + "modules 1 and 2 updated, module 3 upload failed, module 4 updated"),
         true, ""},
        {"a failed upload reported updated", run(three, "", done + "modules 1 to 4 updated"), false,
         "module 3 \"updated\" (its web server saw: upload failed, reboot request taken)"},
        {"a taken reboot request reported failed", run(all, "", done + "modules 1 to 3 updated, module 4 reboot request failed"),
         false, "module 4 \"reboot request failed\""},
        {"cut in module 3's upload",
         run(inUpload3, "", cut + "modules 1 and 2 image received, not rebooted, module 3 interrupted during its upload, module 4 not reached"),
         true, ""},
        {"cut, the upload in progress not recorded",
         run(inUpload3, "", cut + "modules 1 and 2 image received, not rebooted, modules 3 and 4 not reached"), false,
         "module 3 \"not reached\" (its web server saw: upload failed"},
        {"cut, a module never reached said to hold its image",
         run(inUpload3, "", cut + "modules 1 to 3 image received, not rebooted, module 4 image received, not rebooted"), false,
         "module 4 \"image received, not rebooted\""},
        {"cut, said finished", run(inUpload3, "", done + "modules 1 to 4 updated"), false,
         "says the update finished, but the controller reboot was never asked for"},
        {"finished, said not", run(all, "", cut + "modules 1 to 4 updated"), false, "followed it"},
        {"asked, then cut: either", run(askedThenCut, "", cut + "modules 1 to 4 updated"), true, ""},
        {"no four modules", run(all, "", done + "modules 1 to 3 updated"), false, "names no four modules"},
        {"not reported", run(all, "", "", true), false, "the daemon's next start reported nothing"},
        {"not reported yet", run(all, "", "", false), true, "not reported yet"},
        {"no journal", run(all, "update journal /mnt/mtd/var/moduleFwUpdate.journal not written: record removed", ""), true,
         "no journal"},
    };
    for (const Case &c : cases) {
        sim::Check got = model::checkJournalReports({c.r}, json());
        EXPECT_EQ(got.ok, c.ok) << c.name << ": " << got.seen;
        EXPECT_NE(got.seen.find(c.seen), std::string::npos) << c.name << ": " << got.seen;
    }
    // Two steps interrupted at once.
    std::vector<sim::WebRecord> both = part;
    // Modules 3 and 4 both broke off partway, so the report below agrees with each server taken
    // alone; the complaint has to come from looking at the steps together.
    both.push_back(request(4, "upload", "none", 1005.4, {{"mode", "stall-after"}, {"received", "4096"}, {"size", "98304"}}));
    model::UpdateSeen two = update(both, -1, {nullptr, nullptr, nullptr, nullptr});
    EXPECT_NE(model::checkJournalReports(
                  {run(two, "", cut + "modules 1 and 2 image received, not rebooted, modules 3 and 4 interrupted during its upload")},
                  json())
                  .seen.find("2 steps interrupted at once"),
              std::string::npos);
    // The status store holds the last report, as its sentence says.
    const std::string good = done + "modules 1 to 4 updated";
    // Flag, outcomes and sentence agree here. The copies made from it below change one field each
    // to bring in a disagreement.
    json last = {{"finished", true}, {"modules", {"updated", "updated", "updated", "updated"}}, {"report", good}};
    EXPECT_TRUE(model::checkJournalReports({run(all, "", good)}, last).ok);
    json wrongModules = last;
    // Index 2 is module 3, as the array counts from 0. The sentence still says that modules 1 to 4
    // were updated, so the store contradicts itself.
    wrongModules["modules"][2] = "upload failed";
    EXPECT_NE(model::checkJournalReports({run(all, "", good)}, wrongModules).seen.find("is not what its report says"),
              std::string::npos);
    // The record on the flash: the last accepted update's, as its report reads it.
    auto record = [](bool finished, std::vector<std::pair<const char *, const char *>> steps, bool reported) {
        json r = {{"finished", finished}, {"modules", json::array()}, {"package", {{"size", 5512}}}, {"reported", reported}};
        // The pairs are given as upload first, reboot second, although the object names reboot
        // first; swapping them would turn "image received, not rebooted" into an impossible step.
        for (const auto &st : steps)
            r["modules"].push_back({{"reboot", st.second}, {"upload", st.first}});
        return r;
    };
    const json allDone = record(true, {{"done", "done"}, {"done", "done"}, {"done", "done"}, {"done", "done"}}, true);
    // Read as a report, upload done with reboot not reached is "image received, not rebooted", in
    // progress is "interrupted during its upload", and not reached twice is "not reached".
    // cutReport below says the same of the four modules.
    const json cutRecord = record(false, {{"done", "not reached"}, {"done", "not reached"}, {"in progress", "not reached"},
                                          {"not reached", "not reached"}},
                                  true);
    const std::string cutReport =
        cut + "modules 1 and 2 image received, not rebooted, module 3 interrupted during its upload, module 4 not reached";
    // `record` is the journal as read from the flash. A null one brings no complaint, while the
    // unreadable one is a JSON string instead of an object and fails for lack of four modules.
    struct RecordCase {
        const char *name;
        UpdateRun r;
        json record;
        bool ok;
        const char *seen;
    } records[] = {
        {"the last update's", run(all, "", good), allDone, true, "the journal on the flash holds the last one"},
        {"not marked reported", run(all, "", good), record(true, {{"done", "done"}, {"done", "done"}, {"done", "done"}, {"done", "done"}}, false),
         false, "not marked reported"},
        {"a failed upload recorded done", run(three, "", done + "modules 1 and 2 updated, module 3 upload failed, module 4 updated"),
         allDone, false, "its report"},
        {"cut in module 3's upload", run(inUpload3, "", cutReport), cutRecord, true, "holds the last one"},
        {"cut, the upload in progress recorded as not reached", run(inUpload3, "", ""),
         record(false, {{"done", "not reached"}, {"done", "not reached"}, {"not reached", "not reached"}, {"not reached", "not reached"}}, false),
         false, "module 3 \"not reached\""},
        {"no record of four modules", run(all, "", good), json("(unreadable) {\"fin"), false, "no record of four modules"},
        {"none on the flash", run(all, "", good), json(), true, ""},
    };
    for (const RecordCase &c : records) {
        // `last` describes the sentence `good`, so it goes in only with a run that reported it.
        // The other cases get a null store, or they could fail for a reason they are not about.
        sim::Check got = model::checkJournalReports({c.r}, c.r.report == good ? last : json(), c.record);
        EXPECT_EQ(got.ok, c.ok) << c.name << ": " << got.seen;
        EXPECT_NE(got.seen.find(c.seen), std::string::npos) << c.name << ": " << got.seen;
    }
    json other = last;
    // A well-formed sentence, yet not the one this run reported: the store's sentence must be one
    // the daemon printed.
    other["report"] = cut + "modules 1 to 4 not reached";
    EXPECT_NE(model::checkJournalReports({run(all, "", good)}, other).seen.find("a report the daemon never printed"),
              std::string::npos);
}

// The LED blinking 1 s / 1 s from `from` to `to`, lit before and after.
std::vector<sim::LedLevel> blinking(double from, double to)
{
    std::vector<sim::LedLevel> out = {{990, true}};
    for (double t = from; t < to; t += 2) {
        out.push_back({t, true});
        out.push_back({t + 1, false});
    }
    out.push_back({to + 0.1, true});
    return out;
}

// The flag must be on before the uploads begin, at 1005.1 here, and stay on until the controller
// reboots: turned on at 1006 or off at 1007, it fails. A rejected package must have it on as well,
// and turning it off after the verdict, at 1005.2, is an error too.
TEST(UpdateModel, ProgressFlag)
{
    model::UpdateSeen good = update(uploads());           // reboot at 1010.3
    // Without uploads there is no first request to measure from, so the check looks at a moment
    // before the verdict instead, 3.00 s after the package in the expected text.
    model::UpdateSeen rejected;
    rejected.publishedAt = 1000;
    model::UpdateSeen rebootedAtVerdict = rejected;
    rebootedAtVerdict.rebootAt = 1005.1; // the engineer's
    const std::vector<std::pair<double, int>> on = {{990, 0}, {1000.05, 1}};
    // The update lies between two start-ups: 900 is before its publication and 1013 after its
    // reboot at 1010.3.
    const std::vector<double> ends = {900, 1013, 1100};  // start-ups, the records' end
    const std::vector<sim::LedLevel> blinks = blinking(1000.1, 1010.2), lit = {{990, true}};
    // `exempt` holds spans with /tmp full: 995 to 1020 reaches past the publication at 1000 and
    // excuses a missing flag, 995 to 1000 ends with it and does not. `others` holds spans in which
    // something else drives the LED, which excuses missing blinks.
    struct Case {
        const char *name;
        model::UpdateSeen u;
        std::vector<std::pair<double, int>> flag;
        std::vector<sim::LedLevel> led;
        std::vector<model::Span> exempt, others;
        bool ok;
        const char *seen;
    } cases[] = {
        {"accepted", good, on, blinks, {}, {}, true, "accepted, the flag on from 5.1 s after the package"},
        {"the flag never on", good, {{990, 0}, {1000.05, 0}}, blinks, {}, {}, false,
         "the progress flag off 5.10 s after the package came (its uploads began)"},
        {"the flag on after the uploads began", good, {{990, 0}, {1006, 1}}, blinks, {}, {}, false, "flag off 5.10 s"},
        {"the flag off in the middle", good, {{990, 0}, {1000.05, 1}, {1007, 0}}, blinks, {}, {}, false,
         "went off before the update ended"},
        {"no blinking", good, on, lit, {}, {}, false, "the LED did not blink through it"},
        {"/tmp full", good, {{990, 0}}, lit, {{995, 1020}}, {}, true, "not judged"},
        {"/tmp freed as the package came", good, {{990, 0}}, lit, {{995, 1000}}, {}, false, "flag off"},
        {"the button drives the LED", good, on, lit, {}, {{1003, 1020}}, true, "accepted"},
        {"rejected, the flag left on", rejected, on, blinking(1000.1, 1009.4), {}, {}, true, "rejected"},
        {"rejected, the flag turned off", rejected, {{990, 0}, {1000.05, 1}, {1005.2, 0}}, blinks, {}, {}, false,
         "went off before the update ended"},
        {"rejected, never on", rejected, {{990, 0}}, lit, {}, {}, false, "off 3.00 s after the package came (before its verdict)"},
        {"rejected, the controller rebooted at the verdict", rebootedAtVerdict, on, lit, {}, {}, true, "rejected"},
    };
    for (const Case &c : cases) {
        sim::Check got = model::checkProgressFlag({c.u}, c.flag, c.led, ends, c.exempt, c.others, 0.35);
        EXPECT_EQ(got.ok, c.ok) << c.name << ": " << got.seen;
        EXPECT_NE(got.seen.find(c.seen), std::string::npos) << c.name << ": " << got.seen;
    }
}

} // namespace
