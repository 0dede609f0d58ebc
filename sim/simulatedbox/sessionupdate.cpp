// The engineer's box: the firmware update (a package built with fwpkg or
// given, stored on the box and announced on the bus).
#include "session.h"

#include <string.h>
#include <sys/stat.h>


#include "board.h"
#include "digest.h"
#include "moduledevice.h"
#include "packageRules.h"
#include "platform.h"

using nlohmann::json;

namespace sim {

namespace {

const char *const PACKAGE_PATH = "/tmp/fw1830.bin";


// Bytes that look like an image: the same for the same seed.
std::string pseudoImage(size_t size, unsigned seed)
{
    std::string image;
    image.reserve(size);
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        image += (char)(seed >> 16);
    }
    return image;
}

// A module image of `size` bytes that carries `version` (the simulated
// modules run it after their reboot).
std::string stampedImage(size_t size, unsigned seed, const std::string &version)
{
    std::string stamp = moduleImageStamp(version);
    return size > stamp.size() ? stamp + pseudoImage(size - stamp.size(), seed) : pseudoImage(size, seed);
}

// The module image the box's walk makes of a package: the data of every
// child but the controller's, in order, along the chain of headers; "" when
// the package holds no module image or its chain breaks.
std::string moduleImageOf(const std::string &package)
{
    long long total = (long long)package.size(), at = 0;
    if (total <= FW_MAX_REFUSED_PACKAGE_SIZE)
        return "";
    std::string image;
    for (int after = FW_AFTER_NEXT_CHILD; after == FW_AFTER_NEXT_CHILD;) {
        struct fwChildHeader h;
        if (at + FW_HEADER_SIZE > total)
            return "";
        memcpy(&h, package.data() + at, sizeof(h));
        at += FW_HEADER_SIZE;
        if (!fwChildDataFits(at, h.fileSize, total))
            return "";
        if (!fwIsControllerChild(&h))
            image.append(package, (size_t)at, h.fileSize);
        at += h.fileSize;
        after = fwAfterChild(at, total);
    }
    return image;
}

} // namespace

void Session::notePackage(const std::string &package)
{
    std::string image = moduleImageOf(package);
    imageDigest_ = image.empty() ? "" : sha256Hex(image);
    packageVersion_ = stampedVersion(image);
}

bool Session::buildPackage(const std::vector<std::string> &parts, std::string *hostPath)
{
    std::string product = PRODUCT_ID, version = "1.3.25"; // published as 1.1.15
    std::string encrypt; // the module image's encryption type (none: 0)
    std::vector<std::pair<std::string, std::string>> children; // cpu, host file
    int n = ++packages_;
    std::string work = board_.path("/sim/work/");
    imageDigest_.clear();
    packageVersion_.clear();
    for (const std::string &p : parts)
        if (p.compare(0, 8, "version=") == 0)
            version = p.substr(8);
    for (const std::string &p : parts) {
        size_t eq = p.find('=');
        if (eq == std::string::npos || eq == 0) {
            say("a part is CPU=FILE, CPU=random:BYTES, product=ID, version=V or encrypt=N, not \"" + p + "\"");
            return false;
        }
        std::string key = p.substr(0, eq), value = p.substr(eq + 1);
        if (key == "product") {
            product = value;
        } else if (key == "version") {
            version = value;
        } else if (key == "encrypt") {
            double type;
            if (!parseNumber(value, &type) || type < 0 || type > 255 || type != (int)type) {
                say("encrypt=N takes a number 0-255, not \"" + value + "\"");
                return false;
            }
            encrypt = std::to_string((int)type);
        } else {
            std::string file = work + key + "-" + std::to_string(n) + ".bin";
            std::string data;
            double bytes;
            if (value.compare(0, 7, "random:") == 0 && parseNumber(value.substr(7), &bytes) && bytes >= 0) {
                data = key == "LPC1830" ? stampedImage((size_t)bytes, 1830 + (unsigned)n, version)
                                        : pseudoImage((size_t)bytes, 1830 + (unsigned)n);
            } else {
                struct stat st;
                if (stat(value.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                    say("no file \"" + value + "\" for the part " + key);
                    return false;
                }
                data = readFile(value);
            }
            writeFile(file, data);
            children.emplace_back(key, file);
        }
    }
    if (children.empty()) {
        // The standard parts: the controller's own image (which
        // moduleFwUpdate skips) and a 96 KiB module image.
        std::string image = stampedImage(96 * 1024, 1830, version);
        writeFile(work + "LPC1830_app.bin", image);
        writeFile(work + "NUC977_app.bin", std::string(32 * 1024, '\x5a'));
        children = {{"NUC977", work + "NUC977_app.bin"}, {"LPC1830", work + "LPC1830_app.bin"}};
    }
    *hostPath = work + "fw1830-" + std::to_string(n) + ".bin";
    std::vector<std::string> args = {"create", *hostPath, "--product", product};
    std::string desc;
    for (const auto &ch : children) {
        args.insert(args.end(), {"--child", ch.second, "--cpu", ch.first});
        if (ch.first == "LPC1830")
            args.insert(args.end(), {"--fw-version", version});
        if (ch.first == "LPC1830" && !encrypt.empty())
            args.insert(args.end(), {"--encrypt", encrypt});
        desc += (desc.empty() ? "" : " + ") + ch.first + " " + std::to_string(readFile(ch.second).size()) + " bytes";
    }
    std::string err;
    if (board_.runTool(binDir() + "/fwpkg", args, &err) != 0) {
        say("fwpkg create failed: " + err);
        return false;
    }
    notePackage(readFile(*hostPath));
    say("fwpkg: package for " + product + ": " + desc +
        (imageDigest_.empty() ? "" : ", module image sha256 " + imageDigest_.substr(0, 12) + "..."));
    return true;
}

bool Session::sendPackage(const std::string &hostPath)
{
    if (!board_.storeFile(PACKAGE_PATH, hostPath)) {
        say(std::string("cannot store the package at ") + PACKAGE_PATH);
        return false;
    }
    updatePass_ = passes_;
    packagesSent_.push_back({passes_, imageDigest_});
    // The flag may still be on from a rejected package (it stays on until
    // an event with another payload): then this update's blinks start now.
    flagOnAt_ = lastFlag_ == 1 ? timeOfDay() : 0;
    nowRebootAt_ = 0;
    webLogAtUpdate_ = readFile(logPath("webmodules.log")).size();
    say(std::string("firmware update: package at ") + PACKAGE_PATH + "; publishing \"CURLUpdatePath\"");
    return board_.publish("CURLUpdatePath", PACKAGE_PATH);
}

Outcome Session::update(const Command &c)
{
    std::string hostPath;
    if (c.args.empty() || c.args[0] == "build") {
        std::vector<std::string> parts;
        if (!c.args.empty())
            parts.assign(c.args.begin() + 1, c.args.end());
        if (!buildPackage(parts, &hostPath))
            return Outcome::Error;
    } else {
        // A package of this machine: copied into the board's folder, from
        // where the box's upload stores it.
        std::string data = readFile(c.args[0]);
        struct stat st;
        if (stat(c.args[0].c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            say("no package file \"" + c.args[0] + "\"");
            return Outcome::Error;
        }
        hostPath = board_.path("/sim/work/fw1830-" + std::to_string(++packages_) + ".bin");
        writeFile(hostPath, data);
        notePackage(data);
        say("package " + c.args[0] + ": " + std::to_string(data.size()) + " bytes" +
            (imageDigest_.empty() ? ", no module image"
                                  : ", module image sha256 " + imageDigest_.substr(0, 12) + "..."));
    }
    return sendPackage(hostPath) ? Outcome::Done : Outcome::Error;
}

} // namespace sim
