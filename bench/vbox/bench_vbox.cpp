// bench_vbox [IDLE_SECONDS] [SIZE_MIB...]: figures of the virtual box.
//   - boot time (machine start to the control shell, and the guest's own
//     uptime when its start-up script runs) and the start-up pass;
//   - each daemon's RSS, CPU time, read/write system calls and context
//     switches over IDLE_SECONDS (default 60) at idle, from the guest's
//     /proc, and the guest's free memory at idle;
//   - firmware updates with module images of SIZE_MIB (default 8 7 6), one
//     boot each: the lowest free memory during the update (sampled every
//     100 ms in the guest), the time to the controller reboot, and whether
//     the kernel killed the daemon; then the largest size that updated.
//     With --box-tmp (first), the guest's /tmp is made a tmpfs of the box's
//     size (half of its 64 MB: 32 MiB) before each update, in place of the
//     guest kernel's default (half of the 46 MB it sees); a package the
//     daemon refuses ends the update at its "get wrong file.", with the
//     reason it gave.
// Needs the cross build's install tree and programs (VBOX_ARM_STAGING,
// VBOX_ARM_BIN, as sim/box --vm sets them; bench/vbox/run does it all).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "platform.h"
#include "virtualboard.h"

namespace {

bool waitFor(sim::VirtualBoard &b, double seconds, bool (*pred)(sim::VirtualBoard &))
{
    double deadline = sim::monotonicSeconds() + seconds;
    while (sim::monotonicSeconds() < deadline) {
        b.poll();
        if (pred(b))
            return true;
        sim::sleepMs(50);
    }
    return false;
}

// A limit at the guest's pace, as the simulated box stretches a script's
// limits: x (1 + 3 x the seconds one start of curl takes there). Only a fault
// ends on it.
double paced(sim::VirtualBoard &b, double seconds)
{
    return seconds * (1 + 3 * b.processStartSeconds());
}

bool killedForMemory(const std::string &console, const char *program)
{
    size_t at = console.find("Killed process");
    for (; at != std::string::npos; at = console.find("Killed process", at + 1)) {
        size_t end = console.find('\n', at);
        if (console.substr(at, end - at).find(std::string("(") + program + ")") != std::string::npos)
            return true;
    }
    return false;
}

std::string randomBytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = (char)(seed >> 16);
    }
    return s;
}

int pass = 0;
bool boxTmp = false;

// The line of text that holds needle, or "".
std::string lineWith(const std::string &text, const std::string &needle)
{
    size_t at = text.find(needle);
    if (at == std::string::npos)
        return "";
    size_t start = text.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    size_t end = text.find('\n', at);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool bootAndStartUp(sim::VirtualBoard &b)
{
    ++pass;
    double t0 = sim::monotonicSeconds();
    if (!b.startDaemons(pass)) {
        printf("boot %d: the guest did not come up\n", pass);
        return false;
    }
    double ready = sim::monotonicSeconds() - t0;
    std::string console = sim::readFile(b.path("/sim/log/console-" + std::to_string(pass) + ".log"));
    std::string up = "?";
    size_t at = console.find("up at ");
    if (at != std::string::npos)
        up = console.substr(at + 6, console.find(' ', at + 6) - at - 6);
    bool linked = waitFor(b, paced(b, 120), [](sim::VirtualBoard &v) { return v.moduleLinkEnded(); });
    printf("boot %d: control shell after %.1f s (guest uptime at its start-up script %s s); moduleLink's pass "
           "ended %.1f s after the machine started\n",
           pass, ready, up.c_str(), sim::monotonicSeconds() - t0);
    fflush(stdout);
    b.publish("systemStatusConfigChanged", "system");
    return linked;
}

// One update with a module image of `mib` MiB; true when the controller
// reboot came and every module got the image.
bool update(sim::VirtualBoard &b, int mib)
{
    std::string image = randomBytes((size_t)mib << 20, 1830u + (unsigned)mib);
    sim::writeFile(b.path("/sim/work/LPC1830_app.bin"), image);
    sim::writeFile(b.path("/sim/work/NUC977_app.bin"), std::string(32 * 1024, '\x5a'));
    std::string err;
    if (b.runTool(sim::binDir() + "/fwpkg",
                  {"create", b.path("/sim/work/fw1830.bin"), "--product", "KVD-4X", "--child",
                   b.path("/sim/work/NUC977_app.bin"), "--cpu", "NUC977", "--child",
                   b.path("/sim/work/LPC1830_app.bin"), "--cpu", "LPC1830", "--fw-version", "1.3.0"},
                  &err) != 0) {
        printf("fwpkg failed: %s\n", err.c_str());
        return false;
    }
    struct stat st;
    stat(b.path("/sim/work/fw1830.bin").c_str(), &st);
    if (boxTmp) {
        std::string df;
        if (b.guest("mount -o remount,size=32m /tmp && df -k /tmp | tail -n 1", &df, paced(b, 10)) != 0) {
            printf("update %d MiB: the guest's /tmp cannot be sized as the box's\n", mib);
            b.stopBox();
            return false;
        }
        printf("guest /tmp sized as the box's (df -k): %s", df.c_str());
    }
    std::string memLog = "/sim/log/mem-" + std::to_string(mib) + "MiB.log";
    // Returns after its first sample; it goes on sampling in the background.
    if (b.guest("/mnt/tools/mem-sampler.sh /mnt" + memLog, nullptr, paced(b, 10)) != 0)
        printf("update %d MiB: the memory sampler did not start\n", mib);
    double t0 = sim::monotonicSeconds();
    if (!b.storeFile("/tmp/fw1830.bin", b.path("/sim/work/fw1830.bin"))) {
        printf("update %d MiB: the package cannot be stored in /tmp (%lld bytes)\n", mib, (long long)st.st_size);
        b.stopBox();
        return false;
    }
    b.publish("CURLUpdatePath", "/tmp/fw1830.bin");
    b.publish("systemStatusConfigChanged", "system.update.progressEvent");
    // Ends with the controller reboot (the machine ends after the kernel's
    // "reboot: Restarting system"), or when the kernel killed the update
    // daemon for memory. Each upload of the image is limited to 120 s by
    // the daemon's own curl limits; the rest is the daemon's sleeps.
    static std::string consolePath;
    consolePath = b.path("/sim/log/console-" + std::to_string(pass) + ".log");
    double limit = paced(b, 4 * 120 + 120);
    bool ended = waitFor(b, limit, [](sim::VirtualBoard &v) {
        return !v.running() || killedForMemory(sim::readFile(consolePath), "moduleFwUpdate") ||
               v.programOutput("moduleFwUpdate", pass).find("get wrong file.") != std::string::npos;
    });
    bool rebooted = !b.running();
    double took = sim::monotonicSeconds() - t0;
    if (!ended)
        printf("update %d MiB: gave up after %.0f s: neither the reboot nor the daemon's end came\n", mib, limit);
    if (!rebooted)
        b.stopBox();
    // The lowest free memory seen.
    std::istringstream in(sim::readFile(b.path(memLog)));
    std::string line;
    long minFree = -1, minAvail = -1, maxTmp = 0;
    while (std::getline(in, line)) {
        double t;
        long f, a, tmp;
        if (sscanf(line.c_str(), "%lf free %ld available %ld tmp %ld", &t, &f, &a, &tmp) == 4) {
            if (minFree < 0 || f < minFree)
                minFree = f;
            if (minAvail < 0 || a < minAvail)
                minAvail = a;
            if (tmp > maxTmp)
                maxTmp = tmp;
        }
    }
    int uploads = 0;
    std::istringstream web(sim::readFile(b.path("/sim/log/webmodules.log")));
    std::string size = "size=" + std::to_string(image.size()) + "\t";
    while (std::getline(web, line))
        uploads += line.find("request=upload") != std::string::npos &&
                   line.find("status=200") != std::string::npos && (line + "\t").find(size) != std::string::npos;
    std::string console = sim::readFile(b.path("/sim/log/console-" + std::to_string(pass) + ".log"));
    std::string out = b.programOutput("moduleFwUpdate", pass);
    bool killed = console.find("Killed process") != std::string::npos ||
                  console.find("Out of memory") != std::string::npos;
    bool noSpace = out.find("No space left") != std::string::npos;
    printf("update with a %d MiB module image (package %lld bytes): %s after %.1f s; %d of 4 modules got it; "
           "lowest MemFree %ld kB, lowest MemAvailable %ld kB, most /tmp in use %ld kB%s%s\n",
           mib, (long long)st.st_size, rebooted ? "controller reboot" : "no controller reboot", took, uploads,
           minFree, minAvail, maxTmp, killed ? "; the kernel killed a process (out of memory)" : "",
           noSpace ? "; /tmp ran out of space" : "");
    if (out.find("get wrong file.") != std::string::npos)
        printf("update %d MiB: refused (\"get wrong file.\"): %s\n", mib,
               lineWith(out, "package not used!").c_str());
    fflush(stdout);
    return rebooted && uploads == 4 && !killed;
}

} // namespace

int main(int argc, char **argv)
{
    // --idle SECONDS: the idle figures per daemon only (idle-figures.sh).
    bool idleOnly = argc > 1 && strcmp(argv[1], "--idle") == 0;
    if (idleOnly) {
        --argc;
        ++argv;
    }
    boxTmp = argc > 1 && strcmp(argv[1], "--box-tmp") == 0;
    if (boxTmp) {
        --argc;
        ++argv;
    }
    int idle = argc > 1 ? atoi(argv[1]) : 60;
    std::vector<int> sizes;
    for (int i = 2; i < argc; ++i)
        sizes.push_back(atoi(argv[i]));
    if (sizes.empty())
        sizes = {8, 7, 6};
    setvbuf(stdout, nullptr, _IOLBF, 0);
    sim::VirtualBoard b;
    printf("%s\n", b.describe().c_str());
    if (factory_write_data("ProductID", "KVD-4X") != 0 || factory_write_data("AppImgVer", "2.3.7") != 0 ||
        factory_write_data("BootVer", "1.0.4") != 0 ||
        user_config_update("{\"network\":{\"eth0\":{\"bootProto\":\"DHCP\"}}}") != 0 || !b.installFlash()) {
        printf("cannot prepare the board\n");
        return 1;
    }
    std::string src = sim::sourceDir() + "/bench/vbox/";
    for (const char *tool : {"measure-idle.sh", "mem-sampler.sh", "idle-figures.sh"})
        sim::writeFile(b.path(std::string("/vbox/tools/") + tool), sim::readFile(src + tool), 0755);
    b.startSimulator(sim::simDir() + "/kvdbank", {"--root", b.root()}, "kvdbank");
    b.startSimulator(sim::simDir() + "/moduleWebServers", {b.root()}, "moduleWebServers");
    struct stat st;
    if (!sim::waitFor([&] { return stat(b.path("/sim/webmodules/ports").c_str(), &st) == 0; }, 10000)) {
        printf("the module web servers did not start\n");
        return 1;
    }
    if (!bootAndStartUp(b))
        return 1;
    // Idle from consoleKeeper's first readiness check on (10 s after it
    // started the clients).
    printf("waiting for consoleKeeper's first check of the clients\n");
    if (!waitFor(b, paced(b, 300), [](sim::VirtualBoard &v) {
            nlohmann::json s = v.statusTree();
            for (const char *m : {"module1", "module2", "module3", "module4"})
                if (!s.is_object() || !s["system"]["slaveMcu"].contains(m) ||
                    !s["system"]["slaveMcu"][m].is_object() || s["system"]["slaveMcu"][m].value("isReady", false) != true)
                    return false;
            return true;
        })) {
        printf("consoleKeeper never checked the clients\n");
        return 1;
    }
    std::string out;
    if (idleOnly) {
        b.guest("sh /mnt/tools/idle-figures.sh " + std::to_string(idle), &out, 10 * idle);
        printf("%s\n", out.c_str());
        b.stopBox();
        b.stopSimulators();
        return 0;
    }
    b.guest("sh /mnt/tools/measure-idle.sh " + std::to_string(idle), &out, idle + paced(b, 60));
    printf("idle, %d s, from the guest's /proc:\n%s\n", idle, out.c_str());
    int largest = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        if (i > 0 && !bootAndStartUp(b))
            return 1;
        if (update(b, sizes[i]) && sizes[i] > largest)
            largest = sizes[i];
    }
    printf("largest module image that updated: %d MiB\n", largest);
    b.stopBox();
    b.stopSimulators();
    return 0;
}
