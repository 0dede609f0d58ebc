// One simulated KVD module as one device. Its web face (the module web
// servers) takes images and reboot requests; its serial face (the module
// bank) answers the controller. Both meet in a small state file per module
// (sim::moduleDeviceFile), written whole and renamed into place by the web
// servers, read by the bank at every command.
//
// A module runs the firmware it was set up with until it reboots with a
// whole image that carries a version: from then on it reports that version.
// A reboot takes bootSeconds, during which the module is unreachable on
// both faces. A module that received part of an image, or an image with no
// version in it, keeps its firmware and says so in its note.
#ifndef SIM_MODULEDEVICE_H
#define SIM_MODULEDEVICE_H

#include <string>

#include <nlohmann/json.hpp>

namespace sim {

struct ModuleDevice {
    std::string firmware;     // the version it runs; "" = the one it was set up with
    std::string image;        // the last image taken: "" none, "whole", "part"
    std::string imageVersion; // the version a whole image carries ("" none)
    long long imageBytes = 0; // bytes of it received
    long long imageSize = 0;  // bytes the upload announced
    double bootUntil = 0;     // time of day its boot ends (0: never rebooted)
    int boots = 0;
    std::string note; // what its last image or reboot did, for the records
};

// The default boot time of a module, in seconds.
const double kModuleBootSeconds = 3.0;

// A simulated module image begins with this line, the version in it (the
// form the module's "Version" answer takes: digits and dots).
std::string moduleImageStamp(const std::string &version);
// The version stamped at the start of an image; "" when it carries none.
std::string stampedVersion(const std::string &image);

// The module took `bytes` of an upload of `size` bytes (the whole of it
// when bytes == size > 0); `version` is what the image carries.
void takeImage(ModuleDevice &d, const std::string &version, long long bytes, long long size);
// The module reboots at `now`: with a whole image that carries a version it
// then runs that version; otherwise it keeps its firmware. The image is
// used up either way.
void takeReboot(ModuleDevice &d, double now, double bootSeconds);
bool deviceBooting(const ModuleDevice &d, double now);
// The version the module reports: its firmware, or `configured` (what it
// was set up with) while it runs that.
std::string deviceVersion(const ModuleDevice &d, const std::string &configured);

nlohmann::json deviceJson(const ModuleDevice &d);
ModuleDevice deviceFromJson(const nlohmann::json &j);
// The module's state file under the board root; a module with no file yet
// is a fresh one.
ModuleDevice loadModuleDevice(const std::string &root, int module);
bool saveModuleDevice(const std::string &root, int module, const ModuleDevice &d);
// When the last of the four modules' boots ends (time of day; 0: none).
double modulesBootEnd(const std::string &root);

} // namespace sim

#endif
