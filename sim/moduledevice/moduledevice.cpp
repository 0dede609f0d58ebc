/*
 * Keeps the firmware life of a simulated module in a small record. takeImage notes what an upload
 * brought, takeReboot turns that into the running firmware and starts the boot time, and the rest
 * answer questions from the record or move it to and from its JSON file. Callers load, change and
 * save the record themselves; nothing is cached or locked here.
 */
#include "moduledevice.h"

#include <algorithm>

#include "board.h"

namespace sim {

namespace {

const char kStampPrefix[] = "LPC1830 KVD firmware ";

// Accepts 1 to 15 digits and dots: "1.2.10" passes, "1.2b" does not.
bool versionText(const std::string &text)
{
    if (text.empty() || text.size() > 15)
        return false;
    for (char c : text)
        if ((c < '0' || c > '9') && c != '.')
            return false;
    return true;
}

} // namespace

std::string moduleImageStamp(const std::string &version)
{
    return kStampPrefix + version + "\n";
}

std::string stampedVersion(const std::string &image)
{
    // sizeof counts the closing zero byte, so the prefix is 21 characters, not 22.
    size_t prefix = sizeof(kStampPrefix) - 1;
    if (image.compare(0, prefix, kStampPrefix) != 0)
        return "";
    // The line end is required, so an image cut inside its stamp line carries no version instead
    // of a shortened one.
    size_t end = image.find('\n', prefix);
    if (end == std::string::npos)
        return "";
    std::string version = image.substr(prefix, end - prefix);
    return versionText(version) ? version : "";
}

void takeImage(ModuleDevice &d, const std::string &version, long long bytes, long long size)
{
    // An announced size of 0 is never whole, even when 0 bytes came. 500 of 1000 bytes is a part,
    // and its version is dropped so that a reboot cannot adopt it.
    bool whole = size > 0 && bytes == size;
    d.image = whole ? "whole" : "part";
    d.imageVersion = whole ? version : "";
    d.imageBytes = bytes;
    d.imageSize = size;
    d.note = whole ? "received a whole image" + (version.empty() ? std::string(" with no version in it")
                                                                  : " of version " + version)
                   : "received " + std::to_string(bytes) + " of the " + std::to_string(size) +
                         " bytes of an image: keeps its firmware";
}

void takeReboot(ModuleDevice &d, double now, double bootSeconds)
{
    std::string before = d.firmware.empty() ? "the firmware it was set up with" : d.firmware;
    if (d.image == "whole" && !d.imageVersion.empty()) {
        d.firmware = d.imageVersion;
        d.note = "rebooted into version " + d.firmware + " from the image it received";
    } else if (d.image == "whole") {
        d.note = "rebooted; the image it received carries no version: kept " + before;
    } else if (d.image == "part") {
        d.note = "rebooted after receiving " + std::to_string(d.imageBytes) + " of the " +
                 std::to_string(d.imageSize) + " bytes of an image: kept " + before;
    } else {
        d.note = "rebooted with no new image: kept " + before;
    }
    // Clearing the image in all four cases means a second reboot reports "no new image" instead of
    // applying the same one again.
    d.image.clear();
    d.imageVersion.clear();
    d.imageBytes = d.imageSize = 0;
    d.bootUntil = now + bootSeconds;
    ++d.boots;
}

bool deviceBooting(const ModuleDevice &d, double now)
{
    // The end is exclusive: with bootUntil at 103.0 the module is booting at 102.9 and up at
    // 103.0.
    return now < d.bootUntil;
}

std::string deviceVersion(const ModuleDevice &d, const std::string &configured)
{
    return d.firmware.empty() ? configured : d.firmware;
}

nlohmann::json deviceJson(const ModuleDevice &d)
{
    return {{"firmware", d.firmware}, {"image", d.image},          {"imageVersion", d.imageVersion},
            {"imageBytes", d.imageBytes}, {"imageSize", d.imageSize}, {"bootUntil", d.bootUntil},
            {"boots", d.boots},           {"note", d.note}};
}

// The keys must match those of deviceJson. A missing or mistyped field falls back to "" or 0, so a
// partial file loads as far as it goes.
ModuleDevice deviceFromJson(const nlohmann::json &j)
{
    ModuleDevice d;
    if (!j.is_object())
        return d;
    auto text = [&](const char *key) {
        return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
    };
    auto number = [&](const char *key) { return j.contains(key) && j[key].is_number() ? j[key].get<double>() : 0.0; };
    d.firmware = text("firmware");
    d.image = text("image");
    d.imageVersion = text("imageVersion");
    d.imageBytes = (long long)number("imageBytes");
    d.imageSize = (long long)number("imageSize");
    d.bootUntil = number("bootUntil");
    d.boots = (int)number("boots");
    d.note = text("note");
    return d;
}

ModuleDevice loadModuleDevice(const std::string &root, int module)
{
    // Text that is not JSON parses to a discarded value, which is no object and so gives a fresh
    // module.
    return deviceFromJson(nlohmann::json::parse(readFile(moduleDeviceFile(root, module)), nullptr, false));
}

bool saveModuleDevice(const std::string &root, int module, const ModuleDevice &d)
{
    return writeFile(moduleDeviceFile(root, module), deviceJson(d).dump() + "\n");
}

double modulesBootEnd(const std::string &root)
{
    // Boots already over count too, so the result may lie in the past.
    double end = 0;
    for (int n = 1; n <= 4; ++n)
        end = std::max(end, loadModuleDevice(root, n).bootUntil);
    return end;
}

} // namespace sim
