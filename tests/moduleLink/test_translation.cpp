// Report translation: each reply line's documents, in order, from a table.
#include <gtest/gtest.h>

#if BOX_TEST_JSON
#include <nlohmann/json.hpp>
#endif

#include "reportTranslation.h"

namespace {

struct Doc {
    std::string doc;
    std::string marker; // "" = none
};

struct Row {
    const char *line;
    // The number picks the input or output: 1 gives hdmiIn1 or A, 2 gives B. In this table 4, 7
    // and 0 land on the fourth, so "TREBLE1 -2" with 7 expects analogOutD.
    int module;
    // In the order they must come; an empty list means the line gives none, as for "DSP Wake "
    // with its trailing space.
    std::vector<Doc> docs;
};

// The value goes in without quotes, so numbers and booleans stay bare: "A", "volume", "40" ends in
// "volume":40 under analogOutA. Documents are compared as exact text, so spacing counts too.
std::string analog(const char *letter, const char *key, const std::string &value)
{
    return std::string("{\"audio\":{\"audOut\":{\"analogOut\":{\"analogOut") + letter +
           "\":{\"audioSinkControl\":{\"" + key + "\":" + value + "}}}}}}";
}

std::string optical(const char *letter, const char *key, const std::string &value)
{
    return std::string("{\"audio\":{\"audOut\":{\"opticalOut\":{\"opticalOut") + letter +
           "\":{\"audioSinkControl\":{\"" + key + "\":" + value + "}}}}}}";
}

// VOUTMute1 turns the switch round: on gives mute false. For VOUT1 the analog document carries the
// number, while the optical one has 3 in each row. Number reading starts at index 6 for VOUT1, so
// "xxVOUT1 9" is read from "1 9" and gives 1, and "PrefTimg 5 VOUT1 6" from "mg 5" and gives 0.
// Text without a number, such as "sta", also gives 0.
const Row kRows[] = {
    {"HDCPSet1 on", 2, {{"{\"video\":{\"vidIn\":{\"hdmiIn\":{\"hdmiIn2\":{\"hdcpSet\": \"on\"}}}}}",
                         "user_config_update HDCPSet1 1\r"}}},
    {"HDCPSet1 off", 1, {{"{\"video\":{\"vidIn\":{\"hdmiIn\":{\"hdmiIn1\":{\"hdcpSet\": \"off\"}}}}}",
                          "user_config_update HDCPSet1 1\r"}}},
    {"AudioOut1 on", 2, {{"{\"video\":{\"vidOut\":{\"hdmiOut\":{\"hdmiOutB\":{\"audioMute\":false}}}}}", ""}}},
    {"AudioOut1 off", 1, {{"{\"video\":{\"vidOut\":{\"hdmiOut\":{\"hdmiOutA\":{\"audioMute\":true}}}}}", ""}}},
    {"VOUTMute1 on", 4, {{analog("D", "mute", "false"), "user_config_update VOUTMute1 1\r"},
                         {optical("D", "mute", "false"), "user_config_update VOUTMute1 1.1\r"}}},
    {"VOUTMute1 off", 3, {{analog("C", "mute", "true"), "user_config_update VOUTMute1 3\r"},
                          {optical("C", "mute", "true"), "user_config_update VOUTMute1 4\r"}}},
    {"VOUTMute1 on ", 1, {}},
    {"PrefTimg 7", 4, {{"{\"video\":{\"vidIn\":{\"hdmiIn\":{\"hdmiIn4\":{\"prefTimg\": 7}}}}}",
                        "user_config_update PrefTimg\r"}}},
    {"VOUT1 40", 1, {{analog("A", "volume", "40"), "user_config_update VOUT1 1\r"},
                     {optical("A", "volume", "3"), "user_config_update VOUT1 2\r"}}},
    {"VOUT1 -12", 2, {{analog("B", "volume", "-12"), "user_config_update VOUT1 1\r"},
                      {optical("B", "volume", "3"), "user_config_update VOUT1 2\r"}}},
    {"VOUT1 sta", 2, {{analog("B", "volume", "0"), "user_config_update VOUT1 1\r"},
                      {optical("B", "volume", "3"), "user_config_update VOUT1 2\r"}}},
    // The number is read the key's length into the line, wherever the key is.
    {"xxVOUT1 9", 1, {{analog("A", "volume", "1"), "user_config_update VOUT1 1\r"},
                      {optical("A", "volume", "3"), "user_config_update VOUT1 2\r"}}},
    {"BASS1 4", 3, {{analog("C", "bass", "4"), "user_config_update BASS1 1\r"},
                    {optical("C", "bass", "4"), "user_config_update BASS1 2\r"}}},
    {"TREBLE1 -2", 7, {{analog("D", "treble", "-2"), "user_config_update TREBLE1 1\r"},
                       {optical("D", "treble", "-2"), "user_config_update TREBLE1 2\r"}}},
    // Only 31 characters of number text are read: the 32nd digit is not.
    {"BASS1 00000000000000000000000000000012", 1,
     {{analog("A", "bass", "1"), "user_config_update BASS1 1\r"},
      {optical("A", "bass", "1"), "user_config_update BASS1 2\r"}}},
    {"BASS1 99999999999999999999", 1,
     {{analog("A", "bass", "2147483647"), "user_config_update BASS1 1\r"},
      {optical("A", "bass", "2147483647"), "user_config_update BASS1 2\r"}}},
    {"DSP Wake", 2, {{"{\"system\":{\"boardTest\":{\"module2\":{\"dspStatus\":true}}}}",
                      "user_config_update DSP Wake\r"}}},
    {"DSP Dead...reset", 0, {{"{\"system\":{\"boardTest\":{\"module4\":{\"dspStatus\":false}}}}",
                              "user_config_update DSP Dead...reset\r"}}},
    {"DSP Wake ", 1, {}},
    {"", 1, {}},
    // A line may match several rows; each acts in table order.
    {"PrefTimg 5 VOUT1 6", 1, {{"{\"video\":{\"vidIn\":{\"hdmiIn\":{\"hdmiIn1\":{\"prefTimg\": 5}}}}}",
                                "user_config_update PrefTimg\r"},
                               {analog("A", "volume", "0"), "user_config_update VOUT1 1\r"},
                               {optical("A", "volume", "3"), "user_config_update VOUT1 2\r"}}},
};

class TranslateRow : public ::testing::TestWithParam<Row> {};

TEST_P(TranslateRow, GivesTheDocumentsInOrder)
{
    const Row &r = GetParam();
    TranslateDoc docs[KVD_MAX_DOCS];
    int n = translateLine(r.line, r.module, docs, KVD_MAX_DOCS);
    // A wrong count must stop the test here, since the loop indexes r.docs up to n and could run
    // past its end. The line is printed because the test's name holds only the row's index.
    ASSERT_EQ(n, (int)r.docs.size()) << r.line;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(docs[i].doc, r.docs[i].doc);
        // A null marker is read as "", which is how the table writes none.
        EXPECT_EQ(docs[i].marker ? docs[i].marker : "", r.docs[i].marker);
        // Only the "AudioOut1 off" row expects announce; "AudioOut1 on" must leave it false.
        EXPECT_EQ(docs[i].announce, std::string(r.line) == "AudioOut1 off");
#if BOX_TEST_JSON
        // The last argument turns exceptions off: bad JSON comes back as a discarded value, and
        // the failure can show the document.
        EXPECT_FALSE(nlohmann::json::parse(docs[i].doc, nullptr, false).is_discarded()) << docs[i].doc;
#endif
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TranslateRow, ::testing::ValuesIn(kRows));

TEST(TranslateLine, OverlongLinesAreHandledWithinTheFields)
{
    // 6 + 1017 makes 1023 characters. Cut to 31 nines, the number is still too big for an int, so
    // the volume stops at 2147483647.
    std::string line = "VOUT1 " + std::string(1017, '9');
    TranslateDoc docs[KVD_MAX_DOCS];
    ASSERT_EQ(translateLine(line.c_str(), 1, docs, KVD_MAX_DOCS), 2);
    EXPECT_EQ(docs[0].doc, analog("A", "volume", "2147483647"));
    // These two bytes are not digits, so the number is 0, yet both documents still come.
    std::string binary = "BASS1 \xff\xfe";
    ASSERT_EQ(translateLine(binary.c_str(), 2, docs, KVD_MAX_DOCS), 2);
    EXPECT_EQ(docs[0].doc, analog("B", "bass", "0"));
}

} // namespace
