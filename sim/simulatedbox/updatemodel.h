// The campaign's model of a firmware update, beside boxmodel.h: pure
// functions that take what the board saw of each update (the package on
// the bus, the module web servers' requests, the controller's reboot, the
// progress flag as the status store showed it, the LED) and judge what the
// daemon printed and reported of it and what the flag and the LED did.
// What must have happened is taken from the web servers' records and the
// script's faults, never from the daemon's own lines, and never from the
// box's routines.
#ifndef SIM_UPDATEMODEL_H
#define SIM_UPDATEMODEL_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "boxmodel.h"

namespace model {

// What a module's web server saw of one kind of request in an update.
enum class Seen {
    None,   // no such request reached it
    Taken,  // taken whole and answered 200 in time
    Failed, // refused, an error, cut, not taken whole, or an answer curl must give up on
};

// Module n's upload ("upload") or reboot request ("reboot") in an update's
// requests: Taken when a record of it has status 200, no body short of its
// size (received < size) and no endless answer (mode trickle); Failed when
// a record of it is anything else; None without a record.
Seen requestSeen(const std::vector<sim::WebRecord> &requests, int n, const std::string &request);

// One update, with what the daemon printed of it and reported after it.
struct UpdateRun {
    UpdateSeen seen;
    // moduleFwUpdate's output of the update: from its verdict line to the
    // next verdict or the end of that start-up's output.
    std::string output;
    // The first "[reportLastUpdate] ..." line the daemon printed after the
    // verdict (in that start-up or a later one), without its tag; "" none.
    std::string report;
    // A start of the daemon came after the update (so it must have
    // reported an accepted update).
    bool laterStart = false;
    // Its report must say it finished: the daemon asked for the
    // controller reboot and the board saw it.
    bool mustFinish() const { return seen.rebootAsked && seen.rebootAt > 0; }
};

// The fail-count lines of each update. An accepted one prints, for exactly
// the modules whose upload failed (requestSeen not Taken), in turn, "update
// module N failed. fail count=C" with C counting from 1 in that update (the
// box counts each update's failures afresh); and once its reboot requests
// are done, the red "curl update failed(error count=C)" line with the
// final count exactly when that count is above 0, and "reboot kvd module N
// failed." for exactly the modules whose reboot request failed. An update
// cut before its uploads ended printed a prefix of those lines. A rejected
// one prints none.
sim::Check checkFailCounts(const std::vector<UpdateRun> &runs);

// The four outcomes a report sentence names, module 1 first ("the last
// firmware update finished: modules 1 and 2 updated, module 3 upload
// failed, module 4 not reached"); false when it is no such sentence.
bool parseReport(const std::string &sentence, bool *finished, std::vector<std::string> *outcomes);

// The journal's report of each accepted update, against what the web
// servers saw: after an update that reached the controller reboot it says
// "finished" and per module "updated" (its image and its reboot request
// taken), "upload failed" or "reboot request failed"; after one a power
// cut, a reboot or a killed daemon ended, "did not finish" and of each
// module only what its records allow (a module whose server saw no upload
// did not receive an image, one that took its image was reached, at most
// one step interrupted). A later start must have reported it, unless the
// daemon said its journal could not be written. lastUpdate: the status
// store's system.update.lastUpdate (its report one the daemon printed, its
// modules the sentence's).
// record: the journal on the flash at the end ({"finished", "modules":
// [{"upload", "reboot"} x4], "reported"}; null when there is none or it
// cannot be read): the last accepted update's, each module's steps read as
// the manual reads them (a step "in progress" interrupted) judged as its
// report is, the report given of it the record's, and marked reported once
// a start followed.
sim::Check checkJournalReports(const std::vector<UpdateRun> &runs, const nlohmann::json &lastUpdate,
                               const nlohmann::json &record = nullptr);

// The outcomes a journal record gives its four modules, module 1 first;
// false when it is no record of that form.
bool recordOutcomes(const nlohmann::json &record, bool *finished, std::vector<std::string> *outcomes);

// The progress flag through each update: for a package on the bus (the
// package's path), the flag (flagChanges: each reading that changed it,
// time and value) is on by the first upload (or 3 s after the package
// when nothing was sent) and stays on until the controller reboot or the
// update's end (the next package, or the first of `ends` after it: each
// start-up, each moduleFwUpdate killed, the end of the records; 3.5 s
// before it, for the cut or reboot before a start-up); a rejected package leaves it on likewise; and the LED
// blinks 1 s / 1 s (within `tolerance`) from 1 s after the package to the
// controller reboot. exempt: stretches in which the status store or the
// bus could not carry the flag (a full /tmp, a holder stopped in the status
// store or on the bus): an update meeting one is not judged; ledOthers: stretches in which the LED
// is another's (the button's holds, ledIndicator restarting): not judged
// for blinking.
sim::Check checkProgressFlag(const std::vector<UpdateSeen> &updates,
                             const std::vector<std::pair<double, int>> &flagChanges,
                             const std::vector<sim::LedLevel> &levels, const std::vector<double> &ends,
                             const std::vector<Span> &exempt, const std::vector<Span> &ledOthers, double tolerance);

} // namespace model

#endif
