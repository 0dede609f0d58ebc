// Report translation against the real configuration store of a simulated
// board: what lands in the store, what is printed, refused documents.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "board.h"
#include "reportTranslation.h"
#include "platform.h"
#include "storetree.h"

namespace {

using sim::configTree;

TEST(UpdateValuetoJSON, StoresEveryRecognisedLineOfTheReply)
{
    sim::Board board;
    board.useInThisProcess();
    // The address lines, the blank lines and "garbage" match no key and must be passed over
    // without ending the run. The last line ends in "\r" alone.
    const char *reply = "02-4e-7a-00-00-02\r\nIP 168.95.0.12 255.255.0.0 168.95.0.10\r\n"
                        "HDCPSet1 off\r\nPrefTimg 3\r\n\r\n\r\nAudioOut1 off\r\nVOUTMute1 off\r\nVOUT1 25\r\n"
                        "BASS1 4\r\nTREBLE1 -2\r\nDSP Dead...reset\r\ngarbage\r";
    testing::internal::CaptureStdout();
    EXPECT_EQ(updateValuetoJSON(2, reply), 0);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // Position 0 means that nothing may be printed ahead of these two lines.
    EXPECT_EQ(out.find("[updateValuetoJSON] [306] Update status JSON starts.\r\n"
                       "[updateValuetoJSON] [307] recvBuf: "),
              0u);
    EXPECT_NE(out.find("\r\n\r\n[updateValuetoJSON] [309] No update JSON in here\r\n\r\n\r\n"
                       "[updateValuetoJSON] [330] readBuf: 02-4e-7a-00-00-02\r\n"),
              std::string::npos);
    // The one document with the announce flag is printed in full; module 2 makes it hdmiOutB.
    EXPECT_NE(out.find("[updateCommand] [148] jsonAudioOut1: "
                       "{\"video\":{\"vidOut\":{\"hdmiOut\":{\"hdmiOutB\":{\"audioMute\":true}}}}}\r\n"),
              std::string::npos);
    EXPECT_EQ(out.find("user_config_update"), std::string::npos); // nothing refused
    nlohmann::json c = configTree();
    EXPECT_EQ(c["video"]["vidIn"]["hdmiIn"]["hdmiIn2"]["hdcpSet"], "off");
    EXPECT_EQ(c["video"]["vidIn"]["hdmiIn"]["hdmiIn2"]["prefTimg"], 3);
    EXPECT_EQ(c["video"]["vidOut"]["hdmiOut"]["hdmiOutB"]["audioMute"], true);
    // These refer into c, so c must outlive them. On a non-const tree, a missing key yields null
    // rather than an exception, so a lost update shows up as a failed comparison.
    auto &analogB = c["audio"]["audOut"]["analogOut"]["analogOutB"]["audioSinkControl"];
    auto &opticalB = c["audio"]["audOut"]["opticalOut"]["opticalOutB"]["audioSinkControl"];
    // Four reply lines fill this one object. Comparing it whole shows that each update keeps the
    // values stored before it and that no other key slips in.
    EXPECT_EQ(analogB, (nlohmann::json{{"mute", true}, {"volume", 25}, {"bass", 4}, {"treble", -2}}));
    // Volume is 3 although the line says 25: the optical output gets a fixed volume.
    EXPECT_EQ(opticalB, (nlohmann::json{{"mute", true}, {"volume", 3}, {"bass", 4}, {"treble", -2}}));
    EXPECT_EQ(c["system"]["boardTest"]["module2"]["dspStatus"], false);
}

TEST(UpdateValuetoJSON, EmptyOrMissingText)
{
    sim::Board board;
    board.useInThisProcess();
    testing::internal::CaptureStdout();
    // A null text is an error and prints nothing, while an empty text below succeeds and still
    // prints its headings.
    EXPECT_EQ(updateValuetoJSON(1, nullptr), -1);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(updateValuetoJSON(1, ""), 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[updateValuetoJSON] [306] Update status JSON starts.\r\n"
              "[updateValuetoJSON] [307] recvBuf: \r\n"
              "\r\n\r\n[updateValuetoJSON] [309] No update JSON in here\r\n\r\n\r\n"
              "[updateValuetoJSON] [330] readBuf: \r\n");
    // The empty text is handled as one line that matches no key, so the store stays empty.
    EXPECT_EQ(configTree(), nlohmann::json::object());
    // A text without any line end is one line.
    testing::internal::CaptureStdout();
    // Module 3 selects analogOutC. The output is captured only to be dropped.
    updateValuetoJSON(3, "VOUT1 12");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(configTree()["audio"]["audOut"]["analogOut"]["analogOutC"]["audioSinkControl"]["volume"], 12);
}

TEST(UpdateValuetoJSON, RefusedDocumentsPrintTheirMarkersAndTheRestGoesOn)
{
    sim::Board board;
    board.useInThisProcess();
    // A lock that cannot be opened makes the store refuse every update.
    ASSERT_EQ(mkdir(board.path("/mnt/mtd/platform").c_str(), 0755), 0);
    // A directory in the lock file's place cannot be opened for writing, whatever rights the test
    // runs with.
    ASSERT_EQ(mkdir(board.path("/mnt/mtd/platform/config.lock").c_str(), 0755), 0);
    testing::internal::CaptureStdout();
    // The result is 0 even though the store takes none of the documents: refusals show only in the
    // printed text.
    EXPECT_EQ(updateValuetoJSON(1, "VOUTMute1 on\r\nAudioOut1 on\r\nVOUT1 5\r\nHDCPSet1 on\r\nDSP Wake\r\n"), 0);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    std::string markers;
    // Cuts out each marker from its first letter through its newline, in printed order, and leaves
    // out the other output.
    for (size_t p = out.find("user_config_update"); p != std::string::npos;
         p = out.find("user_config_update", p + 1))
        markers += out.substr(p, out.find('\n', p) - p + 1);
    // Five lines give 2 + 0 + 2 + 1 + 1 markers. "AudioOut1 on" has an empty marker, so its
    // refusal leaves no trace here, and the lines after it are still tried.
    EXPECT_EQ(markers, "user_config_update VOUTMute1 1\r\nuser_config_update VOUTMute1 1.1\r\n"
                       "user_config_update VOUT1 1\r\nuser_config_update VOUT1 2\r\n"
                       "user_config_update HDCPSet1 1\r\nuser_config_update DSP Wake\r\n");
}

} // namespace
