// The event bus's records: what a reader takes out of a queue's bytes and
// how much of them it is done with.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "eventrecord.h"

namespace {

std::string record(const std::string &topic, const std::string &payload)
{
    return platform::buildRecord(topic.data(), topic.size(), payload.data(), payload.size());
}

TEST(EventRecords, TakenUpToWhatIsStillBeingWritten)
{
    const std::string a = record("t", "one"), b = record("t", "two"), c = record("topic", std::string(300, 'p'));
    std::string badBody = b;
    badBody[badBody.size() - 1] ^= 1;
    struct Row {
        const char *name;
        std::string data;
        bool writing; // a publisher may be in the middle of a record
        std::vector<std::string> payloads;
        size_t done; // the front that is done with
    } rows[] = {
        {"empty", "", false, {}, 0},
        {"whole records", a + b + c, false, {"one", "two", std::string(300, 'p')}, a.size() + b.size() + c.size()},
        {"the last one cut short, being written", a + c.substr(0, 100), true, {"one"}, a.size()},
        {"the last one cut short, nobody writing", a + c.substr(0, 100), false, {"one"}, a.size() + 100},
        {"a header cut short, being written", a + b.substr(0, 10), true, {"one"}, a.size()},
        {"a header cut short, nobody writing", a + b.substr(0, 10), false, {"one"}, a.size() + 10},
        {"a torn record before a good one", c.substr(0, 100) + a, true, {"one"}, 100 + a.size()},
        {"a torn record before one being written", c.substr(0, 100) + c.substr(0, 30), true, {}, 100},
        {"a torn record before a cut header", c.substr(0, 100) + b.substr(0, 3), true, {}, 0},
        {"garbage before a cut header", "xyz" + b.substr(0, 5), true, {}, 3},
        {"garbage before a cut header, nobody writing", "xyz" + b.substr(0, 5), false, {}, 8},
        {"a bad body is skipped", a + badBody + c, true, {"one", std::string(300, 'p')},
         a.size() + badBody.size() + c.size()},
        {"bytes without any header", std::string("garbage\n"), true, {}, 8},
    };
    std::vector<Row> all(std::begin(rows), std::end(rows));
    for (size_t cut = 1; cut < c.size(); cut += cut < 30 ? 1 : 97) {
        // Wherever the file's growth cuts the record being written, its
        // header too, it waits; nobody writing, it is a dead writer's.
        all.push_back({"cut being written", a + c.substr(0, cut), true, {"one"}, a.size()});
        all.push_back({"cut, nobody writing", a + c.substr(0, cut), false, {"one"}, a.size() + cut});
    }
    for (const Row &r : all) {
        std::vector<platform::Event> events;
        EXPECT_EQ(platform::takeRecords(r.data, events, r.writing), r.done) << r.name << " " << r.data.size();
        std::vector<std::string> payloads;
        for (const platform::Event &e : events)
            payloads.push_back(e.payload);
        EXPECT_EQ(payloads, r.payloads) << r.name;
    }
}

} // namespace
