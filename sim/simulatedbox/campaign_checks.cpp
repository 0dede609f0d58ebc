#include "campaign_checks.h"

#include "board.h"
#include "boxview.h"
#include "campaign_invariants.h"
#include "campaign_resources.h"
#include "stopholder.h"

using nlohmann::json;

namespace campaign {

namespace {

// The box's processes, as the board that runs them shows them.
bool processes(sim::Session &s, std::vector<BoxProcess> *out)
{
    return s.board().processes(out);
}

const sim::Check notHere = {false, "the box's processes cannot be read"};

std::vector<std::string> outputs(sim::Session &s, const std::string &program)
{
    std::vector<std::string> out;
    for (int pass = 1; pass <= s.passes(); ++pass)
        out.push_back(s.board().programOutput(program, pass));
    return out;
}

std::vector<Hold> holds(sim::Session &s)
{
    std::vector<Hold> out;
    for (const auto &h : s.holds())
        out.push_back(Hold{h.first, h.second < 0 ? sim::timeOfDay() - h.first : h.second});
    return out;
}

} // namespace

void addCampaignChecks(sim::Session &session)
{
    session.addCheck("daemons", "every daemon of the box runs", [](sim::Session &s) {
        std::vector<BoxProcess> procs;
        return processes(s, &procs) ? checkDaemonsRunning(procs, boxDaemons()) : notHere;
    });
    session.addCheck("no-leftovers", "no process of the box is left from before the last reboot", [](sim::Session &s) {
        std::vector<BoxProcess> procs;
        if (!processes(s, &procs))
            return notHere;
        return checkNoLeftovers(procs, s.passStarts().empty() ? 0 : s.passStarts().back(), s.passes());
    });
    session.addCheck("tmp-each-start-up", "/tmp was empty at every start-up", [](sim::Session &s) {
        std::vector<std::vector<std::string>> listings;
        for (int pass = 1; pass <= s.passes(); ++pass) {
            std::vector<std::string> l;
            if (!s.board().tmpAtBoot(pass, &l))
                break;
            listings.push_back(l);
        }
        return checkTmpEachStartUp(listings, s.passes(), std::string(".") + (sim::TMP_FILLER + 4));
    });
    session.addCheck("flash-own", "the flash holds only what the box writes", [](sim::Session &s) {
        std::vector<std::string> listing;
        if (!s.board().listFiles("/mnt/mtd", false, &listing))
            listing.clear();
        return checkFlashOwn(listing);
    });
    session.addCheck("updates-rebooted",
                     "every accepted package ended with the controller reboot, or a power cut the next start-up "
                     "reported",
                     [](sim::Session &s) { return checkUpdatesRebooted(outputs(s, "moduleFwUpdate"), s.cutPasses()); });
    session.addCheck("update-images", "each module an update sent the package's image to received it",
                     [](sim::Session &s) {
                         return checkImagesReceived(outputs(s, "moduleFwUpdate"), s.packagesSent(),
                                                    sim::parseWebLog(sim::readFile(
                                                        s.board().path("/sim/log/webmodules.log"))));
                     });
    session.addCheck("versions-flooded",
                     "the published versions are the modules' own; a flooding module's may have drowned (0.0.00)",
                     [](sim::Session &s) {
                         // A module whose line breaks (NULs) may have had its version judged
                         // wrong, as a flooding one's may have drowned.
                         std::vector<int> flooding;
                         for (const auto &m : s.modules())
                             if (m.second.bank.contains("flood") || m.second.bank.contains("noise") ||
                                 (m.second.bank.contains("chatter") && m.second.bank["chatter"].contains("hex")))
                                 flooding.push_back(m.first);
                         double since = s.passStarts().empty() ? 0 : s.passStarts().back();
                         return checkVersionsBesideFlooding(
                             sim::rawVersions(sim::readFile(s.board().path("/sim/log/modulebank.log")), since),
                             s.board().statusTree(), flooding);
                     });
    session.addCheck("factory-defaults", "no factory default without a hold of 18 s or more", [](sim::Session &s) {
        // Not the box's: what a stopped publisher (platform stop-holder
        // bus-record-half) sends once it is let go.
        int requests = 0;
        for (const sim::BusEvent &e : s.events())
            requests += e.topic == "UpgradeSlaveVersionQuery" && e.payload != sim::kStopHolderPayload;
        return checkFactoryDefaults(holds(s), outputs(s, "resetButton"), requests);
    });
    session.addCheck("mode-switches", "no addressing switch without a 9-18 s hold; the mode stored is the switches'",
                     [](sim::Session &s) {
                         json mode = sim::valueAt(s.board().configTree(), "network.eth0.bootProto");
                         return checkModeSwitches(holds(s), outputs(s, "resetButton"), "DHCP",
                                                  mode.is_null() ? "(unreadable)" : sim::valueText(mode));
                     });
}

} // namespace campaign
