// The event bus's records: what a reader takes out of a queue's bytes and
// how much of them it is done with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eventrecord.h"

namespace {

bool writerRuns = false;
bool mayRun(int32_t) { return writerRuns; }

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
        bool writerRuns;
        std::vector<std::string> payloads;
        size_t done; // the front that is done with
    } rows[] = {
        {"empty", "", false, {}, 0},
        {"whole records", a + b + c, false, {"one", "two", std::string(300, 'p')}, a.size() + b.size() + c.size()},
        {"the last one cut short, its writer runs", a + c.substr(0, 100), true, {"one"}, a.size()},
        {"the last one cut short, its writer is gone", a + c.substr(0, 100), false, {"one"}, a.size() + 100},
        {"a header cut short, its writer runs", a + b.substr(0, 10), true, {"one"}, a.size()},
        {"a header cut short, its writer is gone", a + b.substr(0, 10), false, {"one"}, a.size() + 10},
        {"the magic alone, no pid yet", a + b.substr(0, 4), false, {"one"}, a.size() + 4},
        {"a torn record before a good one", c.substr(0, 100) + a, true, {"one"}, 100 + a.size()},
        {"a bad body is skipped", a + badBody + c, true, {"one", std::string(300, 'p')},
         a.size() + badBody.size() + c.size()},
        {"bytes without any header", std::string("garbage\n"), true, {}, 8},
    };
    for (const Row &r : rows) {
        writerRuns = r.writerRuns;
        std::vector<platform::Event> events;
        EXPECT_EQ(platform::takeRecords(r.data, events, mayRun), r.done) << r.name;
        std::vector<std::string> payloads;
        for (const platform::Event &e : events)
            payloads.push_back(e.payload);
        EXPECT_EQ(payloads, r.payloads) << r.name;
    }
}

} // namespace
