// The update journal: the report's sentence and outcomes from a table of
// records, the record's text both ways (an older daemon's record too).
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "updateJournal.h"

namespace {

// One-letter names keep each table row on a line or two; a row gives four upload steps, then four
// reboot steps, in module order.
const int N = FW_STEP_NOT_REACHED, R = FW_STEP_RUNNING, D = FW_STEP_DONE, F = FW_STEP_FAILED;

// Both lists need at least KVD_MODULE_COUNT entries, because the indexing below isn't
// bounds-checked.
fwUpdateJournal record(std::vector<int> upload, std::vector<int> reboot, int finished)
{
    fwUpdateJournal j;
    // Runs before the steps are filled in, since it sets up what the arguments don't cover: the
    // package size 123456 and the reported flag, which the tests below expect as false.
    fwJournalStart(&j, 123456);
    for (int m = 0; m < KVD_MODULE_COUNT; m++) {
        j.upload[m] = upload[(size_t)m];
        j.reboot[m] = reboot[(size_t)m];
    }
    j.finished = finished;
    return j;
}

// The rows fix how two steps become one outcome. The upload decides first: {F, F, F, D} for both
// steps reads "upload failed" for modules 1 to 3, whatever their reboot step says. Only a done
// upload lets the reboot step count, and D with N gives "image received, not rebooted". Neighbours
// with the same outcome share one phrase: two become "modules 3 and 4", three or more "modules 1
// to 3".
TEST(Journal, ReportTable)
{
    struct Row {
        fwUpdateJournal j;
        const char *report;
        std::vector<std::string> outcomes;
    } rows[] = {
        {record({D, D, D, D}, {D, D, D, D}, 1), "the last firmware update finished: modules 1 to 4 updated",
         {"updated", "updated", "updated", "updated"}},
        {record({D, R, N, N}, {N, N, N, N}, 0),
         "the last firmware update did not finish: module 1 image received, not rebooted, module 2 interrupted "
         "during its upload, modules 3 and 4 not reached",
         {"image received, not rebooted", "interrupted during its upload", "not reached", "not reached"}},
        {record({D, F, D, D}, {D, D, F, R}, 0),
         "the last firmware update did not finish: module 1 updated, module 2 upload failed, module 3 reboot "
         "request failed, module 4 interrupted during its reboot request",
         {"updated", "upload failed", "reboot request failed", "interrupted during its reboot request"}},
        {record({N, N, N, N}, {N, N, N, N}, 1), "the last firmware update finished: modules 1 to 4 not reached",
         {"not reached", "not reached", "not reached", "not reached"}},
        {record({F, F, F, D}, {F, F, F, D}, 1),
         "the last firmware update finished: modules 1 to 3 upload failed, module 4 updated",
         {"upload failed", "upload failed", "upload failed", "updated"}},
        // The daemon ended after the uploads, before the reboot requests:
        // the modules hold the image and still run the old firmware.
        {record({D, D, D, D}, {N, N, N, N}, 0),
         "the last firmware update did not finish: modules 1 to 4 image received, not rebooted",
         {"image received, not rebooted", "image received, not rebooted", "image received, not rebooted",
          "image received, not rebooted"}},
        {record({D, D, F, D}, {D, R, N, N}, 0),
         "the last firmware update did not finish: module 1 updated, module 2 interrupted during its reboot "
         "request, module 3 upload failed, module 4 image received, not rebooted",
         {"updated", "interrupted during its reboot request", "upload failed", "image received, not rebooted"}},
    };
    for (const Row &r : rows) {
        // Names the row in a failure message, as the checks are the same for each row.
        SCOPED_TRACE(r.report);
        char report[512];
        ASSERT_EQ(fwJournalReport(&r.j, report, sizeof(report)), 0);
        EXPECT_STREQ(report, r.report);
        // Modules count from 1 in the call and from 0 in the outcomes list, hence the minus one.
        for (int m = 1; m <= KVD_MODULE_COUNT; m++)
            EXPECT_EQ(fwJournalModuleOutcome(&r.j, m), r.outcomes[(size_t)m - 1]);

        // The record's text gives back the same record.
        char text[1024];
        ASSERT_EQ(fwJournalFormat(&r.j, text, sizeof(text)), 0);
        fwUpdateJournal back;
        ASSERT_EQ(fwJournalParse(text, &back), 0) << text;
        // Compares raw bytes, including any padding, so parsing must set the whole struct; back
        // starts uninitialised.
        EXPECT_EQ(memcmp(&back, &r.j, sizeof(back)), 0) << text;

        char doc[1024];
        ASSERT_EQ(fwJournalStatusDocument(&r.j, doc, sizeof(doc)), 0);
        // The exact text pins the key order and, unlike the record's own text, no newline at the
        // end.
        std::string want = std::string("{\"system\":{\"update\":{\"lastUpdate\":{\"finished\":") +
                           (r.j.finished ? "true" : "false") + ",\"modules\":[\"" + r.outcomes[0] + "\",\"" +
                           r.outcomes[1] + "\",\"" + r.outcomes[2] + "\",\"" + r.outcomes[3] + "\"],\"report\":\"" +
                           r.report + "\"}}}}";
        EXPECT_EQ(doc, want);
    }
    // "the last firmware update did not finish:" alone takes 40 characters, leaving no room for
    // the terminating zero. A report that doesn't fit must return -1, not pass as a shortened
    // sentence.
    char small[40];
    EXPECT_EQ(fwJournalReport(&rows[1].j, small, sizeof(small)), -1);
}

TEST(Journal, TextsThatAreNoRecord)
{
    // Module 2 is left running so that the text contains "in progress", which a case below
    // replaces; a search that found nothing would make replace() throw.
    fwUpdateJournal good = record({D, R, N, N}, {N, N, N, N}, 0), j;
    char text[1024];
    ASSERT_EQ(fwJournalFormat(&good, text, sizeof(text)), 0);
    std::string t = text;
    // After the malformed, cut and wrongly shaped texts, each replacement breaks one thing in a
    // good record: an unknown step word, a number for a boolean, a negative or quoted size, a
    // fifth module, a missing reported key. The first "false" belongs to finished, which comes
    // before reported.
    const std::vector<std::string> bad = {
        "",
        "{",
        "[]",
        t.substr(0, t.size() / 2),
        "{\"package\":{\"size\":1,\"sha256\":\"x\"},\"modules\":[],\"finished\":false,\"reported\":false}",
        std::string(t).replace(t.find("in progress"), 11, "half"),
        std::string(t).replace(t.find("false"), 5, "0"),
        std::string(t).replace(t.find("123456"), 6, "-5"),
        std::string(t).replace(t.find("123456"), 6, "\"123456\""),
        std::string(t).replace(t.find("],"), 1, ",{\"reboot\":\"done\",\"upload\":\"done\"}]"),
        std::string(t).replace(t.find(",\"reported\":false"), 17, ""),
    };
    for (const std::string &b : bad)
        EXPECT_EQ(fwJournalParse(b.c_str(), &j), -1) << b;
}

// The record as it stands on the flash, and the record of an older daemon
// (which also kept the package's SHA-256) read back to the same record.
TEST(Journal, RecordTextAndAnOlderDaemonsRecord)
{
    fwUpdateJournal j = record({D, R, N, N}, {N, N, N, N}, 0), back;
    char text[1024];
    ASSERT_EQ(fwJournalFormat(&j, text, sizeof(text)), 0);
    // Keys stand in alphabetical order at each level, and a newline ends the text.
    EXPECT_STREQ(text, "{\"finished\":false,\"modules\":[{\"reboot\":\"not reached\",\"upload\":\"done\"},"
                       "{\"reboot\":\"not reached\",\"upload\":\"in progress\"},{\"reboot\":\"not reached\","
                       "\"upload\":\"not reached\"},{\"reboot\":\"not reached\",\"upload\":\"not reached\"}],"
                       "\"package\":{\"size\":123456},\"reported\":false}\n");
    // The additional sha256 key must not make parsing fail, or a record left by the older daemon
    // would be lost after an upgrade.
    const char older[] =
        "{\"finished\":true,\"modules\":[{\"reboot\":\"done\",\"upload\":\"done\"},{\"reboot\":\"done\","
        "\"upload\":\"failed\"},{\"reboot\":\"failed\",\"upload\":\"done\"},{\"reboot\":\"in progress\","
        "\"upload\":\"done\"}],\"package\":{\"sha256\":\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b"
        "7852b855\",\"size\":123456},\"reported\":true}\n";
    ASSERT_EQ(fwJournalParse(older, &back), 0);
    fwUpdateJournal want = record({D, F, D, D}, {D, D, F, R}, 1);
    // record() has no argument for this flag, and the byte comparison needs exactly 1 for true.
    want.reported = 1;
    EXPECT_EQ(memcmp(&back, &want, sizeof(back)), 0);
    // The text is well over 100 bytes, so formatting must report -1 here too.
    char small[100];
    EXPECT_EQ(fwJournalFormat(&j, small, sizeof(small)), -1);
}

} // namespace
