#include "base/ticker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;
using TP = TickSchedule::TimePoint;

TEST(TickSchedule, FirstTickOnePeriodAfterStart) {
    TP start{};
    TickSchedule s(start, 5s);
    EXPECT_EQ(s.Next(), start + 5s);
}

TEST(TickSchedule, SlowWorkGetsOneWaitingTickThenFixedMultiples) {
    // A poll from 5 s to 17 s: the tick of 10 s waited (taken at once at 17 s), the tick of
    // 15 s was dropped, and the next falls at 20 s, not 22 s.
    TP start{};
    TickSchedule s(start, 5s);
    s.Take(start + 5s);
    EXPECT_EQ(s.Next(), start + 10s);
    EXPECT_LE(s.Next(), start + 17s);  // due already when the poll ends
    s.Take(start + 17s);
    EXPECT_EQ(s.Next(), start + 20s);
}

TEST(TickSchedule, TakingExactlyAtAMultipleSchedulesTheNext) {
    TP start{};
    TickSchedule s(start, 5s);
    s.Take(start + 10s);
    EXPECT_EQ(s.Next(), start + 15s);
}

struct DropCase {
    const char* name;
    std::chrono::seconds now, wantNext;
};

TEST(TickSchedule, DropMissedLeavesOnlyTicksStillToCome) {
    // clang-format off
    const DropCase cases[] = {
        {"before the tick: kept",           3s,  5s},
        {"at the tick: due now, kept",      5s,  5s},
        {"just after the tick: dropped",    6s,  10s},
        {"several periods late: one multiple ahead", 17s, 20s},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TP start{};
        TickSchedule s(start, 5s);
        s.DropMissed(start + c.now);
        EXPECT_EQ(s.Next(), start + c.wantNext);
    }
}

TEST(Ticker, CancellationWakesAWaitAtOnce) {
    Context ctx;
    Ticker t(1h);
    std::thread canceller([&] {
        std::this_thread::sleep_for(20ms);
        ctx.Cancel();
    });
    EXPECT_EQ(t.Wait(ctx), Ticker::Event::kCanceled);
    canceller.join();
}

TEST(Ticker, OverdueTickIsReturnedAtOnceAndLaterTicksKeepTheirMultiples) {
    Context ctx;
    auto start = std::chrono::steady_clock::now();
    Ticker t(50ms);
    std::this_thread::sleep_for(170ms);  // three ticks fall due while "busy"
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(t.Wait(ctx), Ticker::Event::kTick);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 40ms);
    // Only one tick waited; the next is due at the fourth multiple, never earlier.
    EXPECT_EQ(t.Wait(ctx), Ticker::Event::kTick);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(Context, CancelIsIdempotentAndRunsCallbacksOnce) {
    Context ctx;
    int calls = 0;
    ctx.OnCancel([&] { ++calls; });
    auto removed = ctx.OnCancel([&] { calls += 100; });
    ctx.RemoveOnCancel(removed);
    ctx.Cancel();
    ctx.Cancel();
    EXPECT_EQ(calls, 1);
    ctx.OnCancel([&] { ++calls; });  // already cancelled: runs at once
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(ctx.WaitFor(1h));
}

// Dropping: after a busy spell the next tick is the next multiple still to come, never one
// that fell due meanwhile (only a lower bound is checked: a slow machine makes it later).
TEST(Ticker, DroppingTickerSkipsTheTicksMissedWhileBusy) {
    Context ctx;
    auto start = std::chrono::steady_clock::now();
    Ticker t(50ms, Ticker::Missed::kDrop);
    std::this_thread::sleep_for(120ms);  // the ticks of 50 and 100 ms fall due while "busy"
    EXPECT_EQ(t.Wait(ctx), Ticker::Event::kTick);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

}  // namespace
}  // namespace base
