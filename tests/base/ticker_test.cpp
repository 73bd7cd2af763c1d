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

}  // namespace
}  // namespace base
