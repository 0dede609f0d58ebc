// The campaign's model of the box, fed the records of a box that did what
// it must and of boxes that slipped: a module given another's address or
// no address, a MAC command skipped or sent to a right MAC, a status key
// stored from another module or not at all, the update's waits cut short,
// requests out of turn, a rejected package that sent something.
#include <gtest/gtest.h>

#include <functional>

#include "boxmodel.h"

namespace {

using model::SerialRecord;
using nlohmann::json;

// Builds the serial records of one start-up pass. The clock t starts at 100 and moves before each
// record, by 10 ms for a command and 1 ms for an answer or a channel change, so records come out
// in time order and no two share a time.
struct Pass {
    std::vector<SerialRecord> records;
    double t = 100;
    void cmd(int ch, const std::string &text) { records.push_back(SerialRecord{t += 0.01, "cmd", ch, "", text}); }
    void tx(int ch, const std::string &text) { records.push_back(SerialRecord{t += 0.001, "tx", ch, "", text}); }
    void select(int ch) { records.push_back(SerialRecord{t += 0.001, "select", ch, "", ""}); }
};

// Module n's status answers as the bank gives them (its own settings).
std::vector<std::pair<std::string, std::string>> statusOf(int n)
{
    // The numbers differ from module to module, so a value stored under the wrong module shows:
    // module 2 gives PrefTimg 6, VOUT1 22 and BASS1 2, module 3 gives 7, 23 and 3. The on/off
    // answers can only split the modules into groups, such as odd and even for HDCPSet1.
    std::string d = std::to_string(n);
    return {{"ROrvMac", model::fixedMac(n)},
            {"IPCFG", "IP " + model::ownAddress(n) + " 255.255.0.0 168.95.0.10\r\nMAC " + model::fixedMac(n)},
            {"HDCPSet1 sta", n % 2 ? "HDCPSet1 on" : "HDCPSet1 off"},
            {"PrefTimg sta", "PrefTimg " + std::to_string(n + 4)},
            {"AudioOut1 sta", n <= 2 ? "AudioOut1 on" : "AudioOut1 off"},
            {"VOUTMute1 sta", n == 2 ? "VOUTMute1 off" : "VOUTMute1 on"},
            {"VOUT1 sta", "VOUT1 " + std::to_string(20 + n)},
            {"BASS1 sta", "BASS1 " + d},
            {"TREBLE1 sta", "TREBLE1 -" + d},
            {"Dspwake", n == 3 ? "DSP Dead...reset" : "DSP Wake"}};
}

// A start-up pass of a box that did what it must; `macOf` the MACs the
// modules answer with.
Pass healthyPass(const std::map<int, std::string> &macOf = {})
{
    Pass p;
    // The pass goes over the four modules once per step, MAC, Version, provisioning and status,
    // and not through all steps of one module at a time. Tests below count on this order when they
    // insert a record by position or cut by time.
    for (int n = 1; n <= 4; ++n) {
        p.select(n);
        p.cmd(n, "ROrvMac");
        p.tx(n, (macOf.count(n) ? macOf.at(n) : model::fixedMac(n)) + "\r\n");
    }
    for (int n = 1; n <= 4; ++n) {
        p.cmd(n, "Version");
        p.tx(n, "1.2.15\r\n");
    }
    for (int n = 1; n <= 4; ++n) {
        std::vector<std::string> own = model::provisioningCommands(n);
        // The first provisioning command is the MAC command, sent only to modules listed in macOf.
        // Being listed is what counts here: the address given for the module is not compared with
        // its own.
        for (size_t i = macOf.count(n) ? 0 : 1; i < own.size(); ++i) {
            p.cmd(n, own[i]);
            p.tx(n, own[i] + "\r\n");
        }
    }
    for (int n = 1; n <= 4; ++n)
        for (const auto &q : statusOf(n)) {
            p.cmd(n, q.first);
            p.tx(n, q.second + "\r\n");
        }
    return p;
}

// The phases as the model reads them.
std::vector<std::vector<SerialRecord>> passes(std::vector<Pass> ps)
{
    std::vector<SerialRecord> all;
    std::vector<double> starts;
    double base = 0;
    for (Pass &p : ps) {
        // The first record of a pass comes just after 100, so a start at 99 lies about a second
        // before it. With 1000 s added per pass, the second one starts at 1099 and its records
        // follow from just after 1100.
        starts.push_back(base + 99);
        for (SerialRecord r : p.records) {
            r.t += base;
            all.push_back(r);
        }
        base += 1000;
    }
    return model::byPass(all, starts);
}

// What a correct box stores from the passes: each module's translation.
json storeOf(const std::vector<std::vector<SerialRecord>> &ps)
{
    // The network entry comes from no module. It stands in the store to show that the check lets
    // settings outside the modules' own keys be.
    json config = {{"network", {{"eth0", {{"bootProto", "DHCP"}}}}}};
    for (const auto &pass : ps)
        for (int n = 1; n <= 4; ++n) {
            // The reply is built from statusOf, not from the records, so a module that answered in
            // this pass counts as having answered in full.
            std::string reply;
            for (const auto &q : statusOf(n))
                reply += q.second + "\r\n";
            // One answer with PrefTimg in it stands for the whole status read. A module without it
            // is passed over, which leaves in config whatever an earlier pass stored for it.
            bool answered = false;
            for (const SerialRecord &r : pass)
                answered |= r.ch == n && r.ev == "tx" && r.text.find("PrefTimg") != std::string::npos;
            if (!answered)
                continue;
            // Turns the dotted key into a JSON pointer, "system.boardTest.module1.dspStatus" into
            // "/system/boardTest/module1/dspStatus". Indexing by a pointer creates the missing
            // objects on the way, so config need not be laid out beforehand.
            for (const auto &kv : model::translation(reply, n))
                config[json::json_pointer("/" + [&] {
                    std::string k = kv.first;
                    for (char &c : k)
                        c = c == '.' ? '/' : c;
                    return k;
                }())] = kv.second;
        }
    return config;
}

// The module number picks the place in the tree: module 3 writes to the outputs ending in C and to
// hdmiIn3, module 1 to those ending in A and to hdmiIn1. One audio line fills both the analog and
// the optical output.
TEST(BoxModel, TranslationFollowsTheReplyTable)
{
    std::map<std::string, json> t =
        model::translation("VOUTMute1 off\r\nBASS1 4\r\nVOUT1 40\r\nPrefTimg 7\r\nVOUT1 sta\r\n", 3);
    // "VOUTMute1 off" is stored as mute true, the reverse of how it reads. A key the translation
    // lacked would appear here as a null made by the map's operator[], which equals none of the
    // expected values.
    EXPECT_EQ(t["audio.audOut.analogOut.analogOutC.audioSinkControl.mute"], true);
    EXPECT_EQ(t["audio.audOut.opticalOut.opticalOutC.audioSinkControl.mute"], true);
    EXPECT_EQ(t["audio.audOut.opticalOut.opticalOutC.audioSinkControl.bass"], 4);
    // The later "VOUT1 sta" line reads 0; the optical volume is always 3.
    EXPECT_EQ(t["audio.audOut.analogOut.analogOutC.audioSinkControl.volume"], 0);
    EXPECT_EQ(t["audio.audOut.opticalOut.opticalOutC.audioSinkControl.volume"], 3);
    EXPECT_EQ(t["video.vidIn.hdmiIn.hdmiIn3.prefTimg"], 7);
    // Comparing the whole map also shows that no fourth key comes out. The last line has no CR LF
    // behind it and still counts.
    EXPECT_EQ(model::translation("AudioOut1 off\r\nHDCPSet1 off\r\nDSP Dead...reset", 1),
              (std::map<std::string, json>{{"video.vidOut.hdmiOut.hdmiOutA.audioMute", true},
                                           {"video.vidIn.hdmiIn.hdmiIn1.hdcpSet", "off"},
                                           {"system.boardTest.module1.dspStatus", false}}));
    // Equal lines only: a trailing blank matches nothing.
    EXPECT_TRUE(model::translation("VOUTMute1 on \r\nDSP Wake.", 2).empty());
}

TEST(BoxModel, MacJudgement)
{
    // Only a whole first line, ended by CR LF, can make a MAC wrong. The third reply carries the
    // same foreign address as the second, but ends in a bare LF and so expects false.
    struct Case {
        const char *reply;
        int module;
        bool wrong;
    } cases[] = {
        {"02-4e-7a-00-00-02\r\n", 2, false}, {"02-4e-7a-00-00-07\r\n", 2, true},
        {"02-4e-7a-00-00-07\n", 2, false}, // no CR LF pair: no MAC command
        {"\r\n\r\n", 2, false},             // no first line
        {"", 1, false},                     // silent
        {"\r\nMAC 02-4e-7a-00-00-01\r\n", 1, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(model::macWrong(c.reply, c.module), c.wrong) << c.reply;
}

TEST(BoxModel, Provisioning)
{
    // Each case spoils a healthy pass in one way, and seen is a part of the message the check must
    // give. Whether the check should pass is not listed: it follows from broken being null.
    struct Case {
        const char *name;
        std::function<void(Pass &)> broken; // null: a correct box
        const char *seen;
    } cases[] = {
        {"correct", nullptr, "provisioned, 0 MAC command(s)"},
        {"another module's address",
         [](Pass &p) {
             // The text is compared whole, so this changes the command alone. The module's echo
             // ends in CR LF, does not match, and keeps the right address.
             for (SerialRecord &r : p.records)
                 if (r.ch == 2 && r.text == "IPStatic 168.95.0.12 255.255.0.0 168.95.0.10")
                     r.text = "IPStatic 168.95.0.13 255.255.0.0 168.95.0.10";
         },
         "module 2 was sent module 3's"},
        {"a wrong gateway",
         [](Pass &p) {
             // Matching on the first 8 characters catches the command and its echo alike, so both
             // carry the wrong gateway.
             for (SerialRecord &r : p.records)
                 if (r.ch == 4 && r.text.compare(0, 8, "IPStatic") == 0)
                     r.text = "IPStatic 168.95.0.14 255.255.0.0 168.95.0.1";
         },
         "module 4 was sent \"IPStatic 168.95.0.14 255.255.0.0 168.95.0.1\", not one of its own"},
        {"a module left out",
         [](Pass &p) {
             // Only the command goes; its echo, with CR LF at the end, stays in the records. The
             // check must therefore go by what was sent and not by what came back.
             std::vector<SerialRecord> kept;
             for (const SerialRecord &r : p.records)
                 if (!(r.ch == 3 && r.text == "IPDHCP off"))
                     kept.push_back(r);
             p.records = kept;
         },
         "module 3 was never sent \"IPDHCP off\""},
        {"a MAC command to a right MAC",
         [](Pass &p) {
             // Position 16 lies behind the 12 records of the MAC round and the Version exchanges
             // of modules 1 and 2.
             p.records.insert(p.records.begin() + 16, SerialRecord{100.165, "cmd", 1, "", "SOrvMac 02-4e-7a-00-00-01"});
         },
         "module 1 was sent \"SOrvMac 02-4e-7a-00-00-01\" though its MAC was right"},
    };
    for (const Case &c : cases) {
        Pass p = healthyPass();
        if (c.broken)
            c.broken(p);
        sim::Check got = model::checkProvisioning(passes({p}), false);
        // The message is checked as well as the verdict, so a case cannot pass by failing for some
        // other reason.
        EXPECT_EQ(got.ok, c.broken == nullptr) << c.name << ": " << got.seen;
        EXPECT_NE(got.seen.find(c.seen), std::string::npos) << c.name << ": " << got.seen;
    }
    // Module 2's MAC wrong: its MAC command is due, on its channel only.
    Pass wrongMac = healthyPass({{2, "02-4e-7a-00-00-77"}});
    EXPECT_TRUE(model::checkProvisioning(passes({wrongMac}), false).ok) << model::checkProvisioning(passes({wrongMac}), false).seen;
    // Takes out the MAC command and its echo, both of which start with SOrvMac, and leaves the
    // wrong MAC answer without a consequence.
    std::vector<SerialRecord> kept;
    for (const SerialRecord &r : wrongMac.records)
        if (r.text.compare(0, 7, "SOrvMac") != 0)
            kept.push_back(r);
    wrongMac.records = kept;
    sim::Check skipped = model::checkProvisioning(passes({wrongMac}), false);
    EXPECT_FALSE(skipped.ok);
    EXPECT_NE(skipped.seen.find("module 2 answered its MAC wrong and was not sent \"SOrvMac 02-4e-7a-00-00-02\""),
              std::string::npos)
        << skipped.seen;
    // The same records that have just failed pass when the last argument is true: a missing MAC
    // command is then not held against the box.
    EXPECT_TRUE(model::checkProvisioning(passes({wrongMac}), true).ok);
    // In a cycle a module flooded the line in, no MAC answer is judged
    // whole; a module that chattered through its MAC answer is not judged
    // on it either;
    // a port that hung up is not asked for the provisioning it cut off.
    Pass chatter = healthyPass({{1, "02-4e-7a-00-00-99"}});
    // Module 1 now has a wrong MAC answer and, after the removal below, no MAC command, the very
    // state that failed for module 2. The chatter record on its channel is the difference that
    // excuses it.
    chatter.records.push_back(SerialRecord{100.5, "chatter", 1, "", ""});
    kept.clear();
    for (const SerialRecord &r : chatter.records)
        if (r.text.compare(0, 7, "SOrvMac") != 0)
            kept.push_back(r);
    chatter.records = kept;
    EXPECT_TRUE(model::checkProvisioning(passes({chatter}), false).ok);
    // Built by hand because healthyPass always runs to the end. All four MAC answers are right,
    // Version is sent but not answered, and the pass breaks off before any provisioning command.
    Pass hung;
    for (int n = 1; n <= 4; ++n) {
        hung.select(n);
        hung.cmd(n, "ROrvMac");
        hung.tx(n, model::fixedMac(n) + "\r\n");
    }
    for (int n = 1; n <= 4; ++n)
        hung.cmd(n, "Version");
    // After the hangup module 1 is asked again, still without any provisioning. The check must
    // accept that nothing more was sent.
    hung.records.push_back(SerialRecord{hung.t += 0.01, "hangup", 0, "", ""});
    hung.cmd(1, "ROrvMac");
    hung.cmd(1, "IPCFG");
    EXPECT_TRUE(model::checkProvisioning(passes({hung}), false).ok) << model::checkProvisioning(passes({hung}), false).seen;
    // A multiplexer that never left channel 1 (the selector missing): every
    // command reached module 1, and the pass is not judged.
    Pass stuck = healthyPass();
    // With the select records gone and every other record moved to channel 1, module 1 seems to
    // have been sent the commands of all four modules, which would fail if it were judged.
    std::vector<SerialRecord> onOne;
    for (SerialRecord r : stuck.records)
        if (r.ev != "select") {
            r.ch = 1;
            onOne.push_back(r);
        }
    stuck.records = onOne;
    sim::Check notJudged = model::checkProvisioning(passes({stuck}), false);
    // A good verdict alone does not tell a pass found right from one set aside, so the message has
    // to say "not judged".
    EXPECT_TRUE(notJudged.ok) << notJudged.seen;
    EXPECT_NE(notJudged.seen.find("not judged"), std::string::npos) << notJudged.seen;
}

TEST(BoxModel, ConfigurationStore)
{
    // Both passes give the same answers, and a setting is counted once however many passes
    // reported it: 12 settings for each of 4 modules make the 48 expected below.
    std::vector<std::vector<SerialRecord>> ps = passes({healthyPass(), healthyPass()});
    json good = storeOf(ps);
    sim::Check ok = model::checkConfigStore(ps, good, false);
    EXPECT_TRUE(ok.ok) << ok.seen;
    EXPECT_NE(ok.seen.find("48 settings"), std::string::npos) << ok.seen;
    // Each case changes the good store in one place. Module 2 owns analogOutB and reported volume
    // 22, so 23 is foreign there; it answered "VOUTMute1 off", which is stored as mute true, so
    // false is wrong. Module 1 did report 21, but an optical volume is always stored as 3.
    struct Case {
        const char *name;
        std::function<void(json &)> broken;
        const char *seen;
    } cases[] = {
        {"module 3's volume stored as module 2's",
         [](json &c) { c["audio"]["audOut"]["analogOut"]["analogOutB"]["audioSinkControl"]["volume"] = 23; },
         "audio.audOut.analogOut.analogOutB.audioSinkControl.volume = 23: module 2 never said so (22)"},
        {"the optical volume as reported",
         [](json &c) { c["audio"]["audOut"]["opticalOut"]["opticalOutA"]["audioSinkControl"]["volume"] = 21; },
         "opticalOutA.audioSinkControl.volume = 21"},
        {"a mute the wrong way round",
         [](json &c) { c["audio"]["audOut"]["analogOut"]["analogOutB"]["audioSinkControl"]["mute"] = false; },
         "analogOutB.audioSinkControl.mute = false"},
        {"a key misspelt",
         [](json &c) {
             // The misspelt key gets the value 5 that module 1 did report, so only the name is
             // wrong. The check reports it as the right key missing.
             c["video"]["vidIn"]["hdmiIn"]["hdmiIn1"].erase("prefTimg");
             c["video"]["vidIn"]["hdmiIn"]["hdmiIn1"]["prefTiming"] = 5;
         },
         "video.vidIn.hdmiIn.hdmiIn1.prefTimg missing"},
        {"a fifth module", [](json &c) { c["system"]["boardTest"]["module5"]["dspStatus"] = true; },
         "system.boardTest.module5.dspStatus = true belongs to no module"},
        {"module 4 not stored", [](json &c) { c["system"]["boardTest"].erase("module4"); },
         "system.boardTest.module4.dspStatus missing"},
    };
    for (const Case &c : cases) {
        // Works on a copy, so the change of one case does not carry over to the next, and good can
        // be used again further down.
        json config = good;
        c.broken(config);
        sim::Check got = model::checkConfigStore(ps, config, false);
        EXPECT_FALSE(got.ok) << c.name;
        EXPECT_NE(got.seen.find(c.seen), std::string::npos) << c.name << ": " << got.seen;
    }
    // A module silent in its status read leaves the settings of an earlier
    // pass; a module never heard has none, and any it has are no one's.
    Pass silent3 = healthyPass();
    // Ends up as the time of the last echo of this command in the pass. Module 3's answers up to
    // then stay, its MAC among them; those after it, which include all its status answers, are
    // dropped.
    double provisioned = 0;
    for (const SerialRecord &r : silent3.records)
        if (r.text == "IPTimeout 240\r\n")
            provisioned = r.t;
    std::vector<SerialRecord> kept;
    for (const SerialRecord &r : silent3.records)
        if (!(r.ch == 3 && r.ev == "tx" && r.t > provisioned))
            kept.push_back(r);
    silent3.records = kept;
    // The healthy pass comes first, so module 3's settings in good were reported once, and its
    // later silence does not make them wrong.
    std::vector<std::vector<SerialRecord>> later = passes({healthyPass(), silent3});
    EXPECT_TRUE(model::checkConfigStore(later, good, false).ok) << model::checkConfigStore(later, good, false).seen;
    // With the silent pass alone, the module 3 settings in good have no source and must fail.
    // storeOf leaves them out for the same records, and that store passes.
    std::vector<std::vector<SerialRecord>> only = passes({silent3});
    EXPECT_FALSE(model::checkConfigStore(only, good, false).ok);
    EXPECT_TRUE(model::checkConfigStore(only, storeOf(only), false).ok) << model::checkConfigStore(only, storeOf(only), false).seen;
}

// One request to a module as a web server records it. All values are text, the time too, which
// std::to_string writes with six decimals.
sim::WebRecord request(int module, const char *what, const char *status, double t)
{
    return sim::WebRecord{
        {"module", std::to_string(module)}, {"request", what}, {"status", status}, {"t", std::to_string(t)}};
}

// An update whose uploads begin at `first`, reboot requests 2 s after the
// last, controller reboot `rebootAfter` s after the last request.
model::UpdateSeen update(double first, double rebootAfter, const char *status3 = "200")
{
    model::UpdateSeen u;
    u.publishedAt = 1000;
    u.accepted = true;
    // The clock moves before each request, so the first upload comes 0.1 s after `first`.
    // update(5.1, 2.1) gives uploads from 1005.2 to 1005.5, reboot requests from 1007.55 to
    // 1007.70 and the controller reboot at 1009.80. This is why a `first` of 3 is reported as 3.10
    // s.
    double t = 1000 + first;
    for (int m = 1; m <= 4; ++m)
        u.requests.push_back(request(m, "upload", m == 3 ? status3 : "200", t += 0.1));
    t += 2;
    for (int m = 1; m <= 4; ++m)
        u.requests.push_back(request(m, "reboot", "200", t += 0.05));
    // A rebootAfter of -1e9 puts the reboot long before the package came, which the table below
    // uses for a reboot that never happened.
    u.rebootAt = t + rebootAfter;
    u.rebootAsked = true;
    return u;
}

TEST(BoxModel, UpdateWaits)
{
    // The waits looked for are 5 s before the first upload and 2 s before the controller reboot,
    // or 70 s when an upload failed. Waiting too long fails like waiting too little: 70.20 s is
    // right after a failed upload and wrong after a good one.
    struct Case {
        const char *name;
        model::UpdateSeen u;
        bool ok;
        const char *seen;
    } cases[] = {
        {"good", update(5.1, 2.1), true, "the controller reboot 2.10 s after the last module request (2 s)"},
        {"a failed upload waits 70 s", update(5.1, 70.2, "500"), true, "70.20 s after the last module request (70 s"},
        {"uploads too soon", update(3, 2.1), false, "the first upload 3.10 s after the package came (5 s)"},
        {"uploads far too late", update(12, 2.1), false, "the first upload 12.10 s after"},
        {"a failed upload that waited 2 s", update(5.1, 2.1, "500"), false, "(70 s: an upload failed)"},
        {"a good update that waited 70 s", update(5.1, 70.2), false, "70.20 s after the last module request (2 s)"},
        {"no controller reboot", update(5.1, -1e9), false, "accepted, but the controller did not reboot"},
    };
    for (const Case &c : cases) {
        sim::Check got = model::checkUpdateWaits({c.u}, 0.25, 3);
        EXPECT_EQ(got.ok, c.ok) << c.name << ": " << got.seen;
        EXPECT_NE(got.seen.find(c.seen), std::string::npos) << c.name << ": " << got.seen;
    }
    model::UpdateSeen outOfTurn = update(5.1, 2.1);
    // Swaps the whole records, so module 3's upload stands before module 2's in the list while
    // each keeps its own time.
    std::swap(outOfTurn.requests[1], outOfTurn.requests[2]);
    EXPECT_NE(model::checkUpdateWaits({outOfTurn}, 0.25, 3).seen.find("uploads out of turn"), std::string::npos);
    model::UpdateSeen early = update(5.1, 2.1);
    // Requests 0 to 3 are the uploads and 4 to 7 the reboot requests, so this moves the first
    // reboot request onto the time of the last upload.
    early.requests[4]["t"] = early.requests[3]["t"];
    EXPECT_NE(model::checkUpdateWaits({early}, 0.25, 3).seen.find("the reboot requests 0.00 s after the last upload"),
              std::string::npos);
    model::UpdateSeen noReboot4 = update(5.1, 2.1);
    // The last record is the reboot request to module 4, whose upload was answered with 200 and so
    // calls for one.
    noReboot4.requests.pop_back();
    EXPECT_NE(model::checkUpdateWaits({noReboot4}, 0.25, 3).seen.find("module 4 took the upload but was not asked to "
                                                                      "reboot"),
              std::string::npos);
    // Module 4 put down after its upload: its refused reboot request reached
    // no server.
    noReboot4.webChanged = {4};
    EXPECT_TRUE(model::checkUpdateWaits({noReboot4}, 0.25, 3).ok);
    // The excuse holds for the module named only: a change at module 3 does not explain the
    // request missing at module 4.
    noReboot4.webChanged = {3};
    EXPECT_FALSE(model::checkUpdateWaits({noReboot4}, 0.25, 3).ok);
    // Apart from its time, the package keeps the defaults: not accepted, no requests and no reboot
    // asked for, which is all a rejected package should show.
    model::UpdateSeen rejected;
    rejected.publishedAt = 10;
    EXPECT_TRUE(model::checkUpdateWaits({rejected}, 0.25, 3).ok);
    rejected.rebootAt = 20; // the engineer's
    EXPECT_TRUE(model::checkUpdateWaits({rejected}, 0.25, 3).ok);
    // The reboot time is unchanged. What makes it a fault is that the controller itself was asked
    // to reboot for a package it had rejected.
    rejected.rebootAsked = true;
    EXPECT_FALSE(model::checkUpdateWaits({rejected}, 0.25, 3).ok);
    // Set back, so that the upload added next is the only thing wrong.
    rejected.rebootAsked = false;
    rejected.requests.push_back(request(2, "upload", "200", 16));
    EXPECT_NE(model::checkUpdateWaits({rejected}, 0.25, 3).seen.find("a rejected package, yet 1 module request(s)"),
              std::string::npos);
    // A power cut ends it: no reboot is due.
    model::UpdateSeen cut = update(5.1, 2.1);
    // No reboot follows the accepted package, as in the failing case of the table, but here the
    // cut flag accounts for it.
    cut.rebootAt = 0;
    cut.cut = true;
    EXPECT_TRUE(model::checkUpdateWaits({cut}, 0.25, 3).ok);
}

// LED levels: a blinking run from `from` for `seconds` with periods of
// `lit` and `dark` s, then lit.
std::vector<sim::LedLevel> blinks(double from, double seconds, double lit, double dark)
{
    std::vector<sim::LedLevel> out = {{1000.2, true}};
    double t = from;
    // Adds whole periods only, so the run may go on a little past `seconds`. blinks(1020.1, 79, 1,
    // 1) makes 40 periods of 2 s, the last beginning at 1098.1, and the closing lit level stands
    // at 1100.1, just past the second start-up.
    while (t < from + seconds) {
        out.push_back({t, true});
        out.push_back({t + lit, false});
        t += lit + dark;
    }
    out.push_back({t, true});
    return out;
}

TEST(BoxModel, LedOverTheCycle)
{
    // Start-ups at 1000 and 1100. Messages count from the start-up, so the flag that goes on at
    // 1020 is "on at 20.0 s", and it lasts 80.0 s, up to the next start-up.
    const std::vector<double> passes = {1000, 1100};
    // The flag on from 1020 to the reboot (the second start-up).
    const std::vector<std::pair<double, int>> flag = {{1010, 0}, {1020, 1}};
    // Dark from 1012 to 1016, 4 s in which the flag is still off and the LED should be lit; the
    // blinking from 1020.1 on is as it should be.
    std::vector<sim::LedLevel> darkAt12 = {{1000.2, true}, {1012, false}, {1016, true}};
    for (const sim::LedLevel &l : blinks(1020.1, 79, 1, 1))
        darkAt12.push_back(l);
    // The others are spans in which something else drives the LED. The levels of darkAt12 are used
    // twice: they fail without a span and pass once 1011 to 1017 covers the dark stretch. An empty
    // list of levels counts as dark throughout.
    struct Case {
        const char *name;
        std::vector<sim::LedLevel> levels;
        std::vector<model::Span> others;
        bool ok;
        const char *seen;
    } cases[] = {
        {"blinking while on", blinks(1020.1, 79, 1, 1), {}, true, "1 stretch(es) of the flag on judged"},
        {"dark half as long", blinks(1020.1, 79, 1, 0.5), {}, false, "a dark period of 0.50 s"},
        {"no blinking", {{1000.2, true}}, {}, false, "the flag on at 20.0 s for 80.0 s"},
        {"never lit", {}, {}, false, "dark for"},
        {"dark with the flag off", darkAt12, {}, false, "dark for 4.0 s from 1"},
        {"dark while the button drives it", darkAt12, {{1011, 1017}}, true, "lit otherwise"},
    };
    for (const Case &c : cases) {
        sim::Check got = model::checkLedOverCycle(c.levels, flag, passes, {1003, 1103}, c.others, 1200, 0.35);
        EXPECT_EQ(got.ok, c.ok) << c.name << ": " << got.seen;
        EXPECT_NE(got.seen.find(c.seen), std::string::npos) << c.name << ": " << got.seen;
    }
    // A cycle without an update: lit after the start-up.
    EXPECT_TRUE(model::checkLedOverCycle({{1000.2, false}, {1002.9, true}}, {{1003, 0}}, passes, {1003, 1103}, {}, 1200, 0.35).ok);
}

} // namespace
