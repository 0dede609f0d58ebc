// The update journal: the report's sentence and outcomes from a table of
// records, the record's text both ways, and the report at the daemon's
// start (console, level-4 log, status store, marked reported once).
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "board.h"
#include "firmwareUpdated.h"
#include "platform.h"

namespace {

const int N = FW_STEP_NOT_REACHED, R = FW_STEP_RUNNING, D = FW_STEP_DONE, F = FW_STEP_FAILED;

fwUpdateJournal record(std::vector<int> upload, std::vector<int> reboot, int finished)
{
    fwUpdateJournal j;
    unsigned char digest[FW_DIGEST_SIZE];
    for (int i = 0; i < FW_DIGEST_SIZE; i++)
        digest[i] = (unsigned char)(i * 7);
    fwJournalStart(&j, 123456, digest);
    for (int m = 0; m < FW_MODULE_COUNT; m++) {
        j.upload[m] = upload[(size_t)m];
        j.reboot[m] = reboot[(size_t)m];
    }
    j.finished = finished;
    return j;
}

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
         "the last firmware update did not finish: module 1 updated, module 2 interrupted during its upload, "
         "modules 3 and 4 not reached",
         {"updated", "interrupted during its upload", "not reached", "not reached"}},
        {record({D, F, D, D}, {D, D, F, R}, 0),
         "the last firmware update did not finish: module 1 updated, module 2 upload failed, module 3 reboot "
         "request failed, module 4 interrupted during its reboot request",
         {"updated", "upload failed", "reboot request failed", "interrupted during its reboot request"}},
        {record({N, N, N, N}, {N, N, N, N}, 1), "the last firmware update finished: modules 1 to 4 not reached",
         {"not reached", "not reached", "not reached", "not reached"}},
        {record({F, F, F, D}, {F, F, F, D}, 1),
         "the last firmware update finished: modules 1 to 3 upload failed, module 4 updated",
         {"upload failed", "upload failed", "upload failed", "updated"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.report);
        char report[512];
        ASSERT_EQ(fwJournalReport(&r.j, report, sizeof(report)), 0);
        EXPECT_STREQ(report, r.report);
        for (int m = 1; m <= FW_MODULE_COUNT; m++)
            EXPECT_EQ(fwJournalModuleOutcome(&r.j, m), r.outcomes[(size_t)m - 1]);

        // The record's text gives back the same record.
        char text[1024];
        ASSERT_EQ(fwJournalFormat(&r.j, text, sizeof(text)), 0);
        fwUpdateJournal back;
        ASSERT_EQ(fwJournalParse(text, &back), 0) << text;
        EXPECT_EQ(memcmp(&back, &r.j, sizeof(back)), 0) << text;

        char doc[1024];
        ASSERT_EQ(fwJournalStatusDocument(&r.j, doc, sizeof(doc)), 0);
        std::string want = std::string("{\"system\":{\"update\":{\"lastUpdate\":{\"finished\":") +
                           (r.j.finished ? "true" : "false") + ",\"modules\":[\"" + r.outcomes[0] + "\",\"" +
                           r.outcomes[1] + "\",\"" + r.outcomes[2] + "\",\"" + r.outcomes[3] + "\"],\"report\":\"" +
                           r.report + "\"}}}}";
        EXPECT_EQ(doc, want);
    }
    char small[40];
    EXPECT_EQ(fwJournalReport(&rows[1].j, small, sizeof(small)), -1);
}

TEST(Journal, TextsThatAreNoRecord)
{
    fwUpdateJournal good = record({D, R, N, N}, {N, N, N, N}, 0), j;
    char text[1024];
    ASSERT_EQ(fwJournalFormat(&good, text, sizeof(text)), 0);
    std::string t = text;
    const std::vector<std::string> bad = {
        "",
        "{",
        "[]",
        t.substr(0, t.size() / 2),
        "{\"package\":{\"size\":1,\"sha256\":\"x\"},\"modules\":[],\"finished\":false,\"reported\":false}",
        std::string(t).replace(t.find("in progress"), 11, "half"),
        std::string(t).replace(t.find("false"), 5, "0"),
    };
    for (const std::string &b : bad)
        EXPECT_EQ(fwJournalParse(b.c_str(), &j), -1) << b;
}

class JournalAtStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        board.useInThisProcess();
        saved4 = __logLevels[4].enable;
        __logLevels[4].enable = 1;
    }
    void TearDown() override { __logLevels[4].enable = saved4; }

    // The report at start: what it printed and logged.
    std::string report(std::string *err)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        fwJournalReportAtStart();
        *err = testing::internal::GetCapturedStderr();
        return testing::internal::GetCapturedStdout();
    }
    std::string lastUpdate()
    {
        json_token *t = user_status_query_to_json_token("{\"system\":{\"update\":{}}}");
        std::string s = t != nullptr ? json_token_to_string(t) : "";
        if (t != nullptr)
            json_token_ref_put(t);
        return s;
    }
    sim::Board board;
    int saved4 = 0;
};

TEST_F(JournalAtStart, UnreportedRecordIsReportedOnce)
{
    std::string err;
    EXPECT_EQ(report(&err), "") << "no journal: nothing to say";
    fwUpdateJournal j = record({D, R, N, N}, {N, N, N, N}, 0);
    ASSERT_EQ(fwJournalWrite(&j), 0);
    const std::string sentence = "the last firmware update did not finish: module 1 updated, module 2 interrupted "
                                 "during its upload, modules 3 and 4 not reached";
    EXPECT_EQ(report(&err), "\e[0;32;31m[reportLastUpdate] " + sentence + "\e[m\n");
    EXPECT_NE(err.find("<4> [reportLastUpdate] " + sentence), std::string::npos) << err;
    EXPECT_NE(lastUpdate().find("\"lastUpdate\":{\"finished\":false,\"modules\":[\"updated\",\"interrupted during its "
                                "upload\",\"not reached\",\"not reached\"],\"report\":\"" +
                                sentence + "\"}"),
              std::string::npos)
        << lastUpdate();
    fwUpdateJournal back;
    ASSERT_EQ(fwJournalRead(&back), 0);
    EXPECT_EQ(back.reported, 1);
    EXPECT_EQ(back.upload[1], FW_STEP_RUNNING);
    EXPECT_EQ(report(&err), "") << "said once";
    EXPECT_EQ(err, "");
    // Written atomically: no temporary file is left beside it.
    EXPECT_NE(access(board.path(std::string(FW_JOURNAL_PATH) + ".new").c_str(), F_OK), 0);

    // A record that is no record is said to be unreadable, and left.
    ASSERT_TRUE(sim::writeFile(board.path(FW_JOURNAL_PATH), "{\"package\":"));
    EXPECT_EQ(report(&err), "");
    EXPECT_NE(err.find("<4> [reportLastUpdate] update journal " FW_JOURNAL_PATH " unreadable: not reported"),
              std::string::npos)
        << err;
    EXPECT_EQ(sim::readFile(board.path(FW_JOURNAL_PATH)), "{\"package\":");
}

} // namespace
