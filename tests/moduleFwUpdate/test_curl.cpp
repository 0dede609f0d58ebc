// The driver's pure pieces: curl argument lists, the printed command lines,
// the credentials configuration, the progress document, the checksum.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "firmwareUpdated.h"

namespace {

std::vector<std::string> argvOf(const curlArgs &a)
{
    std::vector<std::string> out;
    for (int i = 0; i < a.argc; i++)
        out.push_back(a.argv[i]);
    EXPECT_EQ(a.argv[a.argc], nullptr);
    return out;
}

const char kAccept[] = "Accept: text/html, application/xhtml+xml, image/jxr, */*";
const curlLimits kLimits = curlDaemonLimits();
const long long kImage = 3000231; // 60 + 3000231 / 16384 + 1 = 244 s for the upload

TEST(CurlRequest, UploadArgumentListCarriesNoCredentials)
{
    curlArgs a;
    ASSERT_EQ(buildCurlArgs(CURL_UPLOAD, 2, "/r t/bin/curl", "/r t/tmp/LPC1830.BIN", kImage, &kLimits, &a), 0);
    std::vector<std::string> want = {"/r t/bin/curl", "-i", "--fail", "--connect-timeout", "10", "--speed-limit",
                                     "1", "--speed-time", "120", "--max-time", "244", "-w",
                                     "\\nsent %{size_upload} bytes\\n", "-X", "POST", "-F",
                                     "name=@/r t/tmp/LPC1830.BIN", "--header", kAccept, "--header",
                                     "Referer: http://168.95.0.12/", "--header", "Connection: Keep-Alive",
                                     "--header", "Cache-Control: no-cache", "-K", "-",
                                     "http://168.95.0.12/action.html"};
    EXPECT_EQ(argvOf(a), want);
}

TEST(CurlRequest, RebootArgumentList)
{
    curlArgs a;
    ASSERT_EQ(buildCurlArgs(CURL_REBOOT, 4, "/bin/curl", "/tmp/LPC1830.BIN", kImage, &kLimits, &a), 0);
    std::vector<std::string> want = {"/bin/curl", "-i", "--fail", "--connect-timeout", "10", "--speed-limit",
                                     "1", "--speed-time", "8", "--max-time", "30", "-X", "GET", "--header",
                                     "Referer: http://168.95.0.14/", "-K", "-",
                                     "http://168.95.0.14/aj.html?a=command&cmd=REBOOT&_=1505182672275"};
    EXPECT_EQ(argvOf(a), want);
}

TEST(CurlRequest, OnlyModulesOneToFour)
{
    curlArgs a;
    char line[1024];
    for (int m : {0, 5, -1}) {
        EXPECT_EQ(buildCurlArgs(CURL_UPLOAD, m, "/bin/curl", "/tmp/LPC1830.BIN", kImage, &kLimits, &a), -1) << m;
        EXPECT_EQ(formatCurlCommandLine(CURL_REBOOT, m, kImage, &kLimits, line, sizeof(line)), -1) << m;
    }
}

// The limits come from one place; the argument list carries whatever the
// caller's limits are (a call is never left without them); the reboot
// request has limits of its own; the upload's whole-call limit grows with
// the image.
TEST(CurlRequest, EveryCallIsBounded)
{
    EXPECT_EQ(kLimits.connectSeconds, 10);
    EXPECT_EQ(kLimits.stallSeconds, 120);
    EXPECT_EQ(kLimits.rebootStallSeconds, 8);
    EXPECT_EQ(kLimits.rebootMaxSeconds, 30);
    curlArgs a;
    const curlLimits shorter = {3, 7, 4, 20, 1000, 9};
    for (curlRequestKind kind : {CURL_UPLOAD, CURL_REBOOT}) {
        ASSERT_EQ(buildCurlArgs(kind, 1, "/bin/curl", "/tmp/LPC1830.BIN", 5000, &shorter, &a), 0);
        std::vector<std::string> words = argvOf(a);
        std::vector<std::string> limits(words.begin() + 3, words.begin() + 11);
        EXPECT_EQ(limits, (std::vector<std::string>{"--connect-timeout", "3", "--speed-limit", "1", "--speed-time",
                                                    kind == CURL_UPLOAD ? "7" : "4", "--max-time",
                                                    kind == CURL_UPLOAD ? "26" : "9"}));
        for (curlLimits bad : {curlLimits{0, 120, 10, 60, 8192, 30}, curlLimits{10, 0, 10, 60, 8192, 30},
                               curlLimits{-1, 5, 10, 60, 8192, 30}, curlLimits{10, 120, 0, 60, 8192, 30},
                               curlLimits{10, 120, 8, 0, 8192, 30}, curlLimits{10, 120, 8, 60, 0, 30},
                               curlLimits{10, 120, 8, 60, 8192, 0}})
            EXPECT_EQ(buildCurlArgs(kind, 1, "/bin/curl", "/tmp/LPC1830.BIN", 5000, &bad, &a), -1);
        EXPECT_EQ(buildCurlArgs(kind, 1, "/bin/curl", "/tmp/LPC1830.BIN", 5000, nullptr, &a), -1);
        EXPECT_EQ(buildCurlArgs(kind, 1, "/bin/curl", "/tmp/LPC1830.BIN", -1, &kLimits, &a), -1);
    }
    struct {
        long long image, seconds;
    } uploads[] = {{0, 61}, {16383, 61}, {16384, 62}, {kImage, 244}, {15LL << 20, 1021}};
    for (const auto &u : uploads)
        EXPECT_EQ(curlUploadMaxSeconds(&kLimits, u.image), u.seconds) << u.image;
}

// The bytes sent, from the end of curl's output: its own last line, and
// nothing that merely looks like it.
TEST(CurlRequest, SentBytesFromTheEndOfTheOutput)
{
    struct {
        const char *tail;
        long long sent;
    } rows[] = {
        {"HTTP/1.1 200 OK\r\n\r\nok\nsent 3000431 bytes\n", 3000431},
        {"sent 0 bytes\n", 0},
        {"body said sent 99 bytes\nsent 12 bytes\n", 12},
        {"\nsent 5 bytes\nsent 7 bytes\n", 7},
        {"HTTP/1.1 200 OK\r\n\r\n", -1},
        {"", -1},
        {"\nsent -3 bytes\n", -1},
        {"\nsent many bytes\n", -1},
        {"xsent 40 bytes\n", -1},
    };
    for (const auto &r : rows)
        EXPECT_EQ(curlSentBytes(r.tail), r.sent) << r.tail;
}

// The daemon's curl runner passes curl's output on and finds curl's
// "sent N bytes" line at its end, whatever bytes the module's answer held
// before it: an embedded server that sends its text's NUL terminator too
// took the image all the same.
TEST(CurlRequest, RunnerFindsTheSentLineAfterAnyAnswer)
{
    char dir[] = "/tmp/fwcurl-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string script = std::string(dir) + "/curl";
    struct {
        const char *answer; // printf format of what the module's answer ends with
        long long sent;
    } rows[] = {
        {"HTTP/1.1 200 OK\\r\\n\\r\\nok", 3000431},
        {"HTTP/1.1 200 OK\\r\\n\\r\\nok\\000", 3000431},
        {"HTTP/1.1 200 OK\\r\\n\\r\\n\\000\\000\\000\\000", 3000431},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.answer);
        FILE *f = fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "#!/bin/sh\ncat >/dev/null\nprintf '%s'\nprintf '\\nsent %lld bytes\\n'\n", r.answer, r.sent);
        fclose(f);
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
        curlArgs a = {};
        snprintf(a.store, sizeof(a.store), "%s", script.c_str());
        a.argv[0] = a.store;
        a.argv[1] = nullptr;
        a.argc = 1;
        long long sent = -2;
        testing::internal::CaptureStdout();
        int status = fwUpdateRealOps().runCurl(&a, "user = \"root:x\"\n", &sent);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, 0);
        EXPECT_EQ(sent, r.sent) << out;
    }
    unlink(script.c_str());
    rmdir(dir);
}

TEST(CurlRequest, PrintedCommandLinesShowAsterisksForThePassword)
{
    struct Row {
        curlRequestKind kind;
        int module;
        const char *want;
    } rows[] = {
        {CURL_UPLOAD, 1,
         "/bin/curl -i --fail --connect-timeout 10 --speed-limit 1 --speed-time 120 --max-time 244 -w '\\nsent "
         "%{size_upload} bytes\\n' -X POST -F name=@/tmp/LPC1830.BIN --header 'Accept: text/html, "
         "application/xhtml+xml, image/jxr, */*' --header 'Referer: http://168.95.0.11/' --header "
         "'Connection: Keep-Alive' --header 'Cache-Control: no-cache' 'http://root:****@168.95.0.11/action.html'"},
        {CURL_REBOOT, 3,
         "/bin/curl -i --fail --connect-timeout 10 --speed-limit 1 --speed-time 8 --max-time 30 -X GET --header "
         "'Referer: http://168.95.0.13/' 'http://root:****@168.95.0.13/aj.html?a=command&cmd=REBOOT&_=1505182672275'"},
    };
    for (const Row &r : rows) {
        char line[1024];
        ASSERT_EQ(formatCurlCommandLine(r.kind, r.module, kImage, &kLimits, line, sizeof(line)), 0);
        EXPECT_STREQ(line, r.want);
    }
    char small[40];
    EXPECT_EQ(formatCurlCommandLine(CURL_UPLOAD, 1, kImage, &kLimits, small, sizeof(small)), -1);
}

TEST(CurlRequest, CredentialsConfiguration)
{
    struct Row {
        const char *password;
        int rc;
        const char *want;
    } rows[] = {
        {"Kv4-test-pass", 0, "user = \"root:Kv4-test-pass\"\n"},
        {"a\"b\\c", 0, "user = \"root:a\\\"b\\\\c\"\n"},
        {"pass word:x", 0, "user = \"root:pass word:x\"\n"},
        {"line\nbreak", -1, nullptr},
        {"tab\there", -1, nullptr},
    };
    for (const Row &r : rows) {
        char out[128];
        EXPECT_EQ(curlCredentialsConfig(r.password, out, sizeof(out)), r.rc) << r.password;
        if (r.rc == 0) {
            EXPECT_STREQ(out, r.want);
        }
    }
    char tiny[16];
    EXPECT_EQ(curlCredentialsConfig("Kv4-test-pass", tiny, sizeof(tiny)), -1);
}

TEST(Progress, DocumentTemplate)
{
    char doc[256];
    ASSERT_EQ(formatProgressDocument(1, doc, sizeof(doc)), 0);
    EXPECT_STREQ(doc, "{\"system\":{\"update\":{\"progressEvent\": {\"isOn\": true}}}}");
    ASSERT_EQ(formatProgressDocument(0, doc, sizeof(doc)), 0);
    EXPECT_STREQ(doc, "{\"system\":{\"update\":{\"progressEvent\": {\"isOn\": false}}}}");
}

// The checksum as the package format defines it: every byte added, the
// sum cut to 16 bits after each addition.
static uint16_t bytewiseSum(const unsigned char *data, size_t size)
{
    uint16_t sum = 0;
    for (size_t i = 0; i < size; i++)
        sum = (uint16_t)(sum + data[i]);
    return sum;
}

TEST(ChildHeader, ChecksumKeepsTheLowSixteenBits)
{
    std::vector<unsigned char> ff257(257, 0xFF), ff258(258, 0xFF), big(300000, 0xFF);
    EXPECT_EQ(fwDataCheckSum(nullptr, 0), 0);
    EXPECT_EQ(fwDataCheckSum(ff257.data(), ff257.size()), 0xFFFF);
    EXPECT_EQ(fwDataCheckSum(ff258.data(), ff258.size()), (258 * 255) & 0xFFFF);
    EXPECT_EQ(fwDataCheckSum(big.data(), big.size()), (300000u * 255u) & 0xFFFF);
}

// Every start alignment against every length around the word and the lane
// folding boundaries (a fold every 128 words: 512 bytes on the controller,
// 1024 on the build machines), on mixed bytes and on all-0xFF bytes (the
// lanes at their fullest).
TEST(ChildHeader, ChecksumMatchesTheBytewiseSumAtEveryLengthAndOffset)
{
    std::vector<unsigned char> mixed(5000), full(5000, 0xFF);
    unsigned x = 12345;
    for (auto &b : mixed) {
        x = x * 1103515245u + 12345u;
        b = (unsigned char)(x >> 16);
    }
    const size_t sizes[] = {0,   1,   2,   3,   4,    5,    7,    8,    9,    15,   16,   17,  31,
                            511, 512, 513, 519, 1023, 1024, 1025, 1031, 2048, 2055, 4096, 4984};
    for (const std::vector<unsigned char> *data : {&mixed, &full}) {
        for (size_t offset = 0; offset < 16; offset++) {
            for (size_t size : sizes) {
                const unsigned char *p = data->data() + offset;
                EXPECT_EQ(fwDataCheckSum(p, size), bytewiseSum(p, size))
                    << "offset " << offset << " size " << size << (data == &full ? " 0xFF" : " mixed");
            }
        }
    }
}

TEST(ChildHeader, TextFieldsReadUpToNulOrFullWidth)
{
    char field[FW_FILE_NAME_SIZE], out[FW_FILE_NAME_SIZE + 1];
    std::string full(FW_FILE_NAME_SIZE, 'n');
    ASSERT_EQ(fwSetFieldText(field, sizeof(field), full.c_str()), 0);
    fwFieldText(field, sizeof(field), out);
    EXPECT_EQ(std::string(out), full);
    EXPECT_EQ(fwSetFieldText(field, sizeof(field), (full + "x").c_str()), -1);
    ASSERT_EQ(fwSetFieldText(field, sizeof(field), "app.bin"), 0);
    fwFieldText(field, sizeof(field), out);
    EXPECT_STREQ(out, "app.bin");
    EXPECT_EQ(field[FW_FILE_NAME_SIZE - 1], '\0');
}

} // namespace
