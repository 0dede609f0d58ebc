// The simulated box's checks: pure functions over the board's records (the
// LED recorder's edges, the box's program output, the controller's console,
// the module bank's and web servers' logs, the stores' trees, listings taken
// on the box). Each says whether what it names held and what it saw, so a
// broken record fails it with a reason. Both boards (simulated and virtual)
// keep the records in the same forms (sim/boxboard.h).
#ifndef SIM_CHECKS_H
#define SIM_CHECKS_H

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

struct Check {
    bool ok;
    std::string seen; // what the records showed (for the report line)
};

// items as "a, b, c"; ifEmpty when there are none.
std::string joined(const std::vector<std::string> &items, const std::string &ifEmpty);

// ---- records

// led.log: "<unix time> lit|dark" lines.
struct LedLevel {
    double at;
    bool lit;
};
std::vector<LedLevel> parseLedLog(const std::string &text);

// lines.log: "<unix time> LINE LEVEL [in|out]" lines (the direction when
// the recorder knows it).
struct LineLevel {
    double at;
    int line;
    int level;
    int output; // 1 driven by the controller, 0 an input, -1 unknown
};
std::vector<LineLevel> parseLinesLog(const std::string &text);

// webmodules.log: tab-separated "key=value" fields per request.
typedef std::map<std::string, std::string> WebRecord;
std::vector<WebRecord> parseWebLog(const std::string &text);

// The module bank's log: one JSON object per line with its event in "ev";
// other lines are left out.
std::vector<nlohmann::json> bankRecords(const std::string &bankLog);

// Each module's first answer to "Version" in modulebank.log (JSON lines:
// {"ev":"cmd","ch":N,"cmd":"Version"} then {"ev":"tx","ch":N,"text":...}),
// line ends removed, among the records from `since` on (the bank's "t";
// 0: every record). A module that never answered has no entry.
std::map<int, std::string> rawVersions(const std::string &bankLog, double since = 0);

// The published form of a module's raw firmware version: "1.2.15" gives
// "1.0.05", "2.0.5" gives "2.0.05", a rejected one "0.0.00", more than three
// pieces the empty text, anything but digits and dots "0.0.00".
std::string normalisedVersion(const std::string &raw);

// ---- checks

// The update blinks: between the progress flag going on (flagOnAt) and the
// end of the update (until: the reboot, or the next step), the LED blinks
// with 1 s lit and 1 s dark periods: at least `minPeriods` whole periods
// within `tolerance` of 1 s, the median period too, none shorter (a late
// wake-up on a loaded machine may stretch one). Edges outside the window
// (the button's acknowledgements) do not count. A period in which the LED
// daemon was killed (`killedAt`: its killed instance left the LED as it
// was, its successor begins a blink of its own) is not judged.
Check checkUpdateBlinks(const std::vector<LedLevel> &edges, double flagOnAt, double until, int minPeriods,
                        double tolerance, const std::vector<double> &killedAt = {});

// The addressing mode switched as the button hold switches it: "DHCP"
// to "STATIC", any other text (or none) to "DHCP"; both trees readable.
Check checkModeSwitched(const nlohmann::json &configBefore, const nlohmann::json &configAfter);

// The controller reboot: moduleFwUpdate said "now reboot", then the
// controller's console shows the kernel's "reboot: Restarting system" and
// no kernel panic.
Check checkControllerReboot(const std::string &updateOutput, const std::string &console);
// No controller reboot: no "now reboot" line and no restart on the console.
Check checkNoControllerReboot(const std::string &updateOutput, const std::string &console);

// The published versions: each module's
// device.deviceVersion.others.mcuN.version is the normalised form of what
// the bank reported (a module that never answered: "0.0.00").
Check checkPublishedVersions(const std::map<int, std::string> &raw, const nlohmann::json &status);

// Every module of `modules` answered a request of the kind `request`
// ("upload", "reboot") with status 200 on its own web server, an upload
// carrying the image whose sha256 is `digest` ("": any); judged per module
// (another module's request landing on its server is not its own).
Check checkModuleRequests(const std::vector<WebRecord> &web, const std::vector<int> &modules,
                          const std::string &request, const std::string &digest);

// The console clients: exactly one "/mnt/mtd/bin/telnet_client 168.95.0.1N
// 0N" per module and nothing else.
Check checkConsoleClients(const std::vector<std::string> &clients);

// After the controller reboot: /tmp is empty when the start-up begins (its
// listing then; markerLeft: a file was left there before the reboot), and
// the flash is as before (the same file digests at the same point of the
// start-up, the file left there before the reboot still present).
Check checkTmpEmptied(const std::vector<std::string> &tmpAtBoot, bool markerLeft);
Check checkFlashKept(const std::vector<std::string> &flashBefore, const std::vector<std::string> &flashAfter,
                     const std::string &marker);

// phyReset and resetLine: line 40 driven low (for at least minLow s) then
// released (an input again, or high), then line 41 likewise, the switch's
// reset starting only after the PHY's release; line 231 at 1 at the end.
// Only records from `from` on count.
Check checkResetLines(const std::vector<LineLevel> &lines, double from, double minLow);

// Every module expected to answer sent the controller something (a "tx"
// record of the bank on its channel) in every start-up pass: passStarts
// are the passes' start times (the bank's "t"), a pass ending where the next
// begins. A multiplexer that never switched shows here by name.
Check checkModulesAnswered(const std::string &bankLog, const std::vector<double> &passStarts,
                           const std::vector<int> &modules);

// The network script ran exactly once.
Check checkNetworkScriptOnce(const std::string &networkLog);

} // namespace sim

#endif
