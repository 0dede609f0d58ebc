// One simulated module as one device: what an image and a reboot make of
// the version it reports.
#include <gtest/gtest.h>

#include "moduledevice.h"

namespace {

// Checks which image texts yield a version. The stamp must open the image, hold digits and dots,
// and end its line. The second case has no payload, so the stamp brings its own line end.
TEST(ModuleDevice, StampedVersion)
{
    struct {
        std::string image, version;
    } cases[] = {
        {sim::moduleImageStamp("1.3.0") + "payload", "1.3.0"},
        {sim::moduleImageStamp("10.20.300"), "10.20.300"},
        {"LPC1830 KVD firmware 1.3.0", ""},             // no line end
        {"LPC1830 KVD firmware V1.3\npayload", ""},     // not digits and dots
        {"LPC1830 KVD firmware \npayload", ""},         // empty
        {"random bytes\nLPC1830 KVD firmware 1.3.0\n", ""}, // not at the start
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sim::stampedVersion(c.image), c.version) << c.image;
}

TEST(ModuleDevice, RebootRunsAWholeImageOnly)
{
    struct {
        const char *what;
        std::string version;
        // An image is whole when the bytes received equal a size above zero: 1000 of 1000 is, 400
        // of 1000 is not, and 0 of 0 counts as no image.
        long long bytes, size;
        bool withImage;
        std::string reports;
    } cases[] = {
        {"whole image with a version", "1.3.0", 1000, 1000, true, "1.3.0"},
        {"part of an image", "1.3.0", 400, 1000, true, "1.2.15"},
        {"a whole image with no version", "", 1000, 1000, true, "1.2.15"},
        {"an empty upload", "1.3.0", 0, 0, true, "1.2.15"},
        {"no image at all", "", 0, 0, false, "1.2.15"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim::ModuleDevice d;
        // A new device has no firmware of its own, so it reports the version passed in as the one
        // it was set up with.
        EXPECT_EQ(sim::deviceVersion(d, "1.2.15"), "1.2.15");
        if (c.withImage)
            sim::takeImage(d, c.version, c.bytes, c.size);
        // An image alone changes nothing it reports.
        EXPECT_EQ(sim::deviceVersion(d, "1.2.15"), "1.2.15");
        // Rebooting at 100.0 for 3.0 seconds sets the end at 103.0. The end itself is outside the
        // boot, so 102.9 is still booting and 103.0 is not.
        sim::takeReboot(d, 100.0, 3.0);
        EXPECT_EQ(sim::deviceVersion(d, "1.2.15"), c.reports);
        EXPECT_TRUE(sim::deviceBooting(d, 102.9));
        EXPECT_FALSE(sim::deviceBooting(d, 103.0));
        EXPECT_EQ(d.image, "") << "the image is used up by the reboot";
        if (c.reports == "1.2.15") {
            EXPECT_NE(d.note.find("kept the firmware it was set up with"), std::string::npos) << d.note;
        }
    }
}

TEST(ModuleDevice, PartOfAnImageSaysSoAndKeepsTheNewerFirmware)
{
    sim::ModuleDevice d;
    // The first whole image and reboot give the device firmware of its own, so the later failed
    // update must fall back to 1.3.0 and not to the 1.2.15 passed in.
    sim::takeImage(d, "1.3.0", 2000, 2000);
    sim::takeReboot(d, 10, 3);
    sim::takeImage(d, "", 512, 2000);
    EXPECT_EQ(d.note, "received 512 of the 2000 bytes of an image: keeps its firmware");
    sim::takeReboot(d, 20, 3);
    EXPECT_EQ(sim::deviceVersion(d, "1.2.15"), "1.3.0");
    EXPECT_EQ(d.note, "rebooted after receiving 512 of the 2000 bytes of an image: kept 1.3.0");
    // Reboots are counted whether or not they took over an image.
    EXPECT_EQ(d.boots, 2);
}

TEST(ModuleDevice, StateSurvivesItsFileAndABrokenOneIsAFreshModule)
{
    sim::ModuleDevice d;
    sim::takeImage(d, "1.3.0", 7, 7);
    sim::takeReboot(d, 50, 2);
    sim::ModuleDevice back = sim::deviceFromJson(sim::deviceJson(d));
    EXPECT_EQ(back.firmware, "1.3.0");
    // The end of the boot is stored as a point in time, 50 + 2 = 52, and not as time left.
    EXPECT_EQ(back.bootUntil, 52);
    EXPECT_EQ(back.boots, 1);
    EXPECT_EQ(back.note, d.note);
    // Three kinds of damage: text that doesn't parse, which gives a discarded value without
    // throwing; valid JSON that is no object; and an object whose fields have the wrong types.
    // Each must give the defaults.
    for (const char *broken : {"", "[]", "{\"firmware\": 3, \"bootUntil\": \"soon\"}"}) {
        sim::ModuleDevice fresh = sim::deviceFromJson(nlohmann::json::parse(broken, nullptr, false));
        EXPECT_EQ(fresh.firmware, "") << broken;
        EXPECT_EQ(fresh.bootUntil, 0) << broken;
    }
}

} // namespace
