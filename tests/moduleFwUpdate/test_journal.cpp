// The update journal: the report's sentence and outcomes from a table of
// records, the record's text both ways, and the package digest it keeps.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "updateJournal.h"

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

// The package digest is SHA-256 (known answers, one of them fed in pieces
// across the block boundaries).
TEST(Journal, PackageDigestIsSha256)
{
    const struct {
        std::string text;
        const char *hex;
    } known[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &k : known) {
        for (size_t piece : {(size_t)1000000, (size_t)63, (size_t)1}) {
            fwDigest d;
            fwDigestStart(&d);
            for (size_t at = 0; at < k.text.size(); at += piece)
                fwDigestAdd(&d, k.text.data() + at, std::min(piece, k.text.size() - at));
            unsigned char digest[FW_DIGEST_SIZE];
            char hex[FW_DIGEST_HEX_SIZE];
            fwDigestEnd(&d, digest);
            fwDigestHex(digest, hex);
            EXPECT_STREQ(hex, k.hex) << k.text.size() << " bytes in pieces of " << piece;
            if (k.text.size() > 100000)
                break; // byte by byte would only be slow under emulation
        }
    }
}

} // namespace
