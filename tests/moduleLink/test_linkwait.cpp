// The main loop's wait rules, one row per kind of wait: a signal storm must
// shorten no time-out, a broken port must cost no busy loop.
#include <gtest/gtest.h>

#include "initialKVD.h"
#include "linkWait.h"

namespace {

struct LeftRow {
    int interrupted, elapsedMs, left;
};

TEST(LinkWait, AnInterruptedWaitIsTakenUpForTheRestOfItsTick)
{
    const LeftRow rows[] = {
        {0, 0, 0},      // a wait that ended by itself (ready, time-out, failure) is over
        {0, 37, 0},
        {0, 200, 0},
        {1, 0, 200},    // a signal at once: the whole tick is still to wait
        {1, 1, 199},    // a storm at 1 ms
        {1, 50, 150},   // a storm at 50 ms
        {1, 199, 1},
        {1, 200, 0},    // the tick has passed: a quiet tick now
        {1, 5000, 0},
        {1, -3, 200},   // a clock that went back gives no longer wait
    };
    for (const LeftRow &r : rows)
        EXPECT_EQ(linkWaitLeftMs(r.interrupted, r.elapsedMs), r.left) << r.interrupted << " " << r.elapsedMs;
}

struct JudgeRow {
    const char *what;
    int readCount, sent, elapsedMs;
    int verdict, ms;
};

TEST(LinkWait, WhatAFinishedWaitWasForTheSequencer)
{
    const JudgeRow rows[] = {
        {"commands written", 0, 1, 3, WAIT_SENT, 0},
        {"commands written after reply bytes", 12, 1, 3, WAIT_SENT, 0},
        {"reply bytes", 8, 0, 40, WAIT_BUSY, 40},
        {"reply bytes at once", 1, 0, 0, WAIT_BUSY, 0},
        {"reply bytes after a minute", 8, 0, 90000, WAIT_BUSY, 60000},
        {"time-out", 0, 0, 200, WAIT_QUIET, 0},
        {"late time-out", 0, 0, 260, WAIT_QUIET, 0},
        {"interrupted to the end of its tick", 0, 0, 201, WAIT_QUIET, 0},
        {"failed select at once", 0, 0, 0, WAIT_QUIET, LINK_TICK_MS},
        {"failed read (hung-up port) after 2 ms", -1, 0, 2, WAIT_QUIET, 198},
        {"end of file", 0, 0, 5, WAIT_QUIET, 195},
    };
    for (const JudgeRow &r : rows) {
        LinkWaitJudgement j = linkJudgeWait(r.readCount, r.sent, r.elapsedMs);
        EXPECT_EQ(j.verdict, r.verdict) << r.what;
        EXPECT_EQ(j.ms, r.ms) << r.what;
    }
}

struct WaitOnRow {
    const char *what;
    int readCount, activity, sent, elapsedMs;
    int left;
};

// Bytes that are no activity (NULs: breaks on the line) end no wait: a
// line that sends only them holds no quiet tick off, and a reply with a
// break in it is not judged at the break.
TEST(LinkWait, AReadOfNoActivityEndsNoWait)
{
    const WaitOnRow rows[] = {
        {"a NUL after 20 ms", 1, 0, 0, 20, 180},
        {"NULs at the tick's end", 3, 0, 0, 200, 0},
        {"a NUL and the port writable", 1, 0, 1, 20, 0},
        {"reply bytes", 5, 5, 0, 20, 0},
        {"reply bytes with a NUL", 6, 5, 0, 20, 0},
        {"a failed read", -1, 0, 0, 2, 0},
        {"end of file", 0, 0, 0, 2, 0},
    };
    for (const WaitOnRow &r : rows)
        EXPECT_EQ(linkWaitOnMs(r.readCount, r.activity, r.sent, r.elapsedMs), r.left) << r.what;
}

} // namespace
