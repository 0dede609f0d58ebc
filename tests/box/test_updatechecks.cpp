// The checks of what an update leaves behind, fed good and broken records.
#include <gtest/gtest.h>

#include "updatechecks.h"

using nlohmann::json;

namespace {

// Builds the part of the status tree that holds the modules' versions. Entry i goes under "mcu"
// plus i + 1, so {"1.1.15", "", "1.0.05"} fills mcu1 to mcu3, with mcu2 present but empty. An
// empty list leaves the tree null.
json published(const std::vector<std::string> &versions)
{
    json status;
    for (size_t i = 0; i < versions.size(); ++i)
        status["device"]["deviceVersion"]["others"]["mcu" + std::to_string(i + 1)]["version"] = versions[i];
    return status;
}

TEST(UpdateChecks, VersionsArePackages)
{
    // What the modules themselves answered, by module number. The published form differs: in this
    // table a raw 1.3.25 goes with a published 1.1.15, and 1.2.15 with 1.0.05.
    std::map<int, std::string> all = {{1, "1.3.25"}, {2, "1.3.25"}, {3, "1.3.25"}, {4, "1.3.25"}};
    json good = published({"1.1.15", "1.1.15", "1.1.15", "1.1.15"});
    // Most failing rows spoil one input of the first row, so a wrong verdict points at its cause.
    // In the second row module 2 has no answer and module 3 is at an old version, yet it passes
    // because only module 1 was updated. An empty list of updated modules must fail, not pass for
    // want of anything to compare.
    struct {
        const char *what;
        std::map<int, std::string> raw;
        json status;
        std::string package;
        std::vector<int> updated;
        bool ok;
    } cases[] = {
        {"every module at the package's version", all, good, "1.3.25", {1, 2, 3, 4}, true},
        {"a module not updated is not asked", {{1, "1.3.25"}, {3, "1.2.15"}}, published({"1.1.15", "", "1.0.05"}),
         "1.3.25", {1}, true},
        {"a module still at its old version", {{1, "1.3.25"}, {2, "1.2.15"}, {3, "1.3.25"}, {4, "1.3.25"}}, good,
         "1.3.25", {1, 2, 3, 4}, false},
        {"a module that never answered after the reboot", {{1, "1.3.25"}, {2, "1.3.25"}, {3, "1.3.25"}}, good,
         "1.3.25", {1, 2, 3, 4}, false},
        {"the right answer but the old version published", all, published({"1.1.15", "1.0.05", "1.1.15", "1.1.15"}),
         "1.3.25", {1, 2, 3, 4}, false},
        {"no status tree", all, json(), "1.3.25", {1, 2, 3, 4}, false},
        {"a package with no version", all, good, "", {1, 2, 3, 4}, false},
        {"nothing updated", all, good, "1.3.25", {}, false},
    };
    for (const auto &c : cases) {
        sim::Check r = sim::checkVersionsArePackages(c.raw, c.status, c.package, c.updated);
        // An expectation and not an assertion, so one wrong row does not hide the rows after it.
        EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.seen;
    }
}

// Builds the stored record of the last update. `finished` is json and not bool so that a row can
// pass json(), which stores a null under the key in place of true or false.
json lastUpdate(const json &finished, const json &modules, const std::string &report)
{
    json status;
    status["system"]["update"]["lastUpdate"] = {{"finished", finished}, {"modules", modules}, {"report", report}};
    return status;
}

TEST(UpdateChecks, InterruptedReport)
{
    const std::string report = "the last firmware update did not finish: module 1 updated, module 2 interrupted "
                               "during its upload, modules 3 and 4 not reached";
    // The place in the list gives the module: entry 0 is module 1. It tells the same story as the
    // sentence above, with modules 3 and 4 as two separate entries.
    const std::vector<std::string> expected = {sim::kModuleUpdated, sim::kModuleInterruptedUpload,
                                               sim::kModuleNotReached, sim::kModuleNotReached};
    json modules = expected;
    // The report comes wrapped in terminal colour codes, so the check has to find it inside the
    // output; comparing whole lines would miss it.
    std::string output = "\e[0;32;31m" + report + "\e[m\n";
    // Modules 2 and 3 trade places, so a check that only counted the states would wrongly pass it.
    json swapped = {"updated", "not reached", "interrupted during its upload", "not reached"};
    // A pass needs the store and the console both to be right. In the row with a report of another
    // kind the two agree with each other, and it must still fail.
    struct {
        const char *what;
        json status;
        std::string output;
        bool ok;
    } cases[] = {
        {"reported in the store and on the console", lastUpdate(false, modules, report), output, true},
        {"no record in the store", json::object(), output, false},
        {"the store says it finished", lastUpdate(true, modules, report), output, false},
        {"finished absent", lastUpdate(json(), modules, report), output, false},
        {"the modules in another order", lastUpdate(false, swapped, report), output, false},
        {"three modules only", lastUpdate(false, {"updated", "interrupted during its upload", "not reached"}, report),
         output, false},
        {"a report of another kind", lastUpdate(false, modules, "the last firmware update finished"),
         "the last firmware update finished\n", false},
        {"the console says nothing", lastUpdate(false, modules, report), "curl update process done.\n", false},
    };
    for (const auto &c : cases) {
        sim::Check r = sim::checkInterruptedReport(c.status, c.output, expected);
        EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.seen;
    }
}

TEST(UpdateChecks, FlagOff)
{
    // The third tree holds the text "false", not the boolean: only a real false counts as off.
    json off, on, text;
    off["system"]["update"]["progressEvent"]["isOn"] = false;
    on["system"]["update"]["progressEvent"]["isOn"] = true;
    text["system"]["update"]["progressEvent"]["isOn"] = "false";
    EXPECT_TRUE(sim::checkFlagOff(off).ok);
    EXPECT_FALSE(sim::checkFlagOff(on).ok);
    EXPECT_FALSE(sim::checkFlagOff(text).ok);
    EXPECT_FALSE(sim::checkFlagOff(json::object()).ok) << "an absent flag is no flag turned off";
}

TEST(UpdateChecks, FlashClean)
{
    // Complaints about the free counts alone, which the check accepts. They are added to other
    // rows to show that they neither spoil an accepted record nor excuse real damage.
    const std::string counts = "Pass 5: Checking group summary information\n"
                               "Free blocks count wrong (3000, counted=2990).\nFix? no\n\n"
                               "Free inodes count wrong (1000, counted=998).\nFix? no\n";
    // A record is a first line with the checker's exit status, then its output. Status 4 passes
    // only if what it names is limited to counts and bitmaps, so status 4 with nothing named
    // fails, as does an empty record. In the zero dtime row the problem and "Fix? no" share a
    // line: dropping prompt lines whole would lose the problem.
    struct {
        const char *what;
        std::string record;
        bool ok;
    } cases[] = {
        {"clean", "status 0\nflash.img: 20/4096 files\n", true},
        {"only the summary counts", "status 4\n" + counts, true},
        {"bitmaps behind the files", "status 4\nBlock bitmap differences:  -2566 +(8761--8762)\nFix? no\n" + counts,
         true},
        {"a file's blocks claimed twice", "status 4\nMultiply-claimed block(s) in inode 12: 8761\nClone multiply-claimed blocks? no\n",
         false},
        {"a damaged inode besides the counts",
         "status 4\nInode 14 has illegal block(s).  Clear? no\n" + counts, false},
        {"a problem on the prompt's line", "status 4\nDeleted inode 13 has zero dtime.  Fix? no\n", false},
        {"status 4 naming nothing", "status 4\n", false},
        {"the checker could not run", "status 8\ne2fsck: No such file or directory\n", false},
        {"no record", "", false},
    };
    for (const auto &c : cases) {
        sim::Check r = sim::checkFlashClean(c.record);
        EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.seen;
    }
}

} // namespace
