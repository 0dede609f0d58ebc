/*
 * Judges the records left by a firmware update, or by a power cut, and returns each verdict as a
 * Check: whether it passed, with a sentence of what was seen. The functions share no changing
 * state and can be called in any order. Values from the status store are fetched through one path
 * lookup that turns a missing step into null, so an absent value fails its comparison with a
 * readable message. Tests inside a check run from the most basic to the most detailed, and later
 * ones rely on what earlier ones ruled out.
 */
#include "updatechecks.h"

#include <stdlib.h>

#include <sstream>

using nlohmann::json;

namespace sim {

// The same words stand in kOutcomes in updatemodel.cpp, where the report sentence is parsed, so a
// changed wording has to change in both places.
const char *const kModuleUpdated = "updated";
const char *const kModuleImageReceived = "image received, not rebooted";
const char *const kModuleInterruptedUpload = "interrupted during its upload";
const char *const kModuleNotReached = "not reached";

namespace {

// Walks down by pointer and copies only the value it ends at. The contains test has to come before
// the [] below, because on a const json that operator must not be given a missing key.
json at(const json &root, const std::vector<std::string> &path)
{
    const json *node = &root;
    for (const std::string &key : path) {
        if (!node->is_object() || !node->contains(key))
            return json();
        node = &(*node)[key];
    }
    return *node;
}

} // namespace

Check checkVersionsArePackages(const std::map<int, std::string> &rawAfter, const json &status,
                               const std::string &packageVersion, const std::vector<int> &updated)
{
    // An empty package version would match a module that answered with an empty string, so it
    // fails before the comparison.
    if (packageVersion.empty())
        return Check{false, "the package's module image carries no version"};
    // With no modules the loop below would find nothing wrong and the check would pass without
    // having looked at anything.
    if (updated.empty())
        return Check{false, "no module was updated"};
    std::string wrong;
    for (int n : updated) {
        auto raw = rawAfter.find(n);
        std::string key = "mcu" + std::to_string(n);
        json published = at(status, {"device", "deviceVersion", "others", key, "version"});
        std::string has = published.is_string() ? published.get<std::string>() : "(none)";
        // The raw answer is judged first and the published form only when that answer is right, so
        // a module adds at most one complaint.
        if (raw == rawAfter.end() || raw->second != packageVersion)
            wrong += (wrong.empty() ? "" : "; ") + std::string("module ") + std::to_string(n) + " reported " +
                     (raw == rawAfter.end() ? "nothing" : "\"" + raw->second + "\"");
        else if (has != normalisedVersion(packageVersion))
            wrong += (wrong.empty() ? "" : "; ") + std::string("module ") + std::to_string(n) + " published " + has;
    }
    if (!wrong.empty())
        return Check{false, wrong + " (the package's: " + packageVersion + ")"};
    return Check{true, std::to_string(updated.size()) + " modules at " + packageVersion + ", published " +
                           normalisedVersion(packageVersion)};
}

Check checkInterruptedReport(const json &status, const std::string &daemonOutput,
                             const std::vector<std::string> &expected)
{
    json last = at(status, {"system", "update", "lastUpdate"});
    if (!last.is_object())
        return Check{false, "no system.update.lastUpdate in the status store"};
    if (!last.contains("finished") || last["finished"] != json(false))
        return Check{false, "lastUpdate.finished is " + (last.contains("finished") ? last["finished"].dump() : "absent")};
    json modules = last.contains("modules") ? last["modules"] : json();
    // Whole arrays are compared, so the order and the number of modules count as well as the
    // words.
    if (modules != json(expected))
        return Check{false, "lastUpdate.modules is " + modules.dump() + ", not " + json(expected).dump()};
    std::string report = last.contains("report") && last["report"].is_string() ? last["report"].get<std::string>() : "";
    const std::string opening = "the last firmware update did not finish";
    // A missing report was read as "" and fails here. It must not get as far as the search below,
    // since an empty string is found in any output.
    if (report.compare(0, opening.size(), opening) != 0)
        return Check{false, "the report reads \"" + report + "\""};
    if (daemonOutput.find(report) == std::string::npos)
        return Check{false, "the daemon's output does not say \"" + report + "\""};
    return Check{true, report};
}

namespace {

// A problem e2fsck finds after a cut that harms no file and that its
// preen pass (-p, as a box runs at boot) mends by itself: a summary count
// to refresh, or a block or inode bitmap that differs from what the files
// hold (the bitmaps' blocks were still in the page cache).
bool harmless(const std::string &problem)
{
    return problem.find("count wrong") != std::string::npos ||
           problem.find("bitmap differences:") != std::string::npos;
}

} // namespace

Check checkFlashClean(const std::string &record)
{
    std::istringstream in(record);
    std::string line, first, before, problems;
    std::getline(in, first);
    // An empty record leaves `first` empty and fails here too. The 7 is the length of "status ",
    // after which the number is read.
    if (first.compare(0, 7, "status ") != 0)
        return Check{false, "no check of the flash"};
    int status = atoi(first.c_str() + 7);
    int refreshed = 0;
    while (std::getline(in, line)) {
        size_t prompt = line.find("? no");
        if (prompt != std::string::npos) {
            // The question names its problem on its own line, or on the
            // line before ("Fix? no" alone).
            bool alone = line.find_first_not_of(" \t") == line.rfind(' ', prompt) + 1;
            // In "Fix? no" the question mark is at 3 and no blank precedes it, so npos + 1 wraps
            // to 0, which is also the first non-blank's index: the question stands alone. With
            // other text ahead of "Fix" the two indexes differ.
            std::string problem = alone ? before : line;
            if (harmless(problem))
                ++refreshed;
            else
                problems += (problems.empty() ? "" : "; ") + problem;
        }
        // Blank lines are passed over, so a lone question still finds its problem across a gap.
        if (line.find_first_not_of(" \t") != std::string::npos)
            before = line;
    }
    // e2fsck -n: 0 clean, 4 problems it left as they are.
    if (status == 0)
        return Check{true, "clean"};
    // Status 4 needs at least one recognised harmless problem: with no question found in the
    // output, refreshed stays 0 and the check fails.
    if (status == 4 && problems.empty() && refreshed > 0)
        return Check{true, std::to_string(refreshed) + " summary counts or leaked blocks to refresh, no file harmed"};
    return Check{false, "status " + std::to_string(status) + (problems.empty() ? "" : ": " + problems)};
}

Check checkFlagOff(const json &status)
{
    // A missing flag comes back as null, which is not equal to false.
    json flag = at(status, {"system", "update", "progressEvent", "isOn"});
    return Check{flag == json(false), "isOn " + (flag.is_null() ? std::string("absent") : flag.dump())};
}

} // namespace sim
