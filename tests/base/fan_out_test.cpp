#include "base/fan_out.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// What one run did: the values taken in order, the indexes called, the most calls at once.
struct Record {
    std::vector<std::uint64_t> taken;
    std::mutex mu;
    std::set<std::uint64_t> called;
    std::set<std::thread::id> threads;
    std::atomic<int> inFlight{0};
    std::atomic<int> mostInFlight{0};
};

// Calls that take longer the lower their index (so later ones finish first), fail at the
// indexes in `failing` with "fail <i>", and wait for cancellation (10 s at most) at `hangAt`.
Result<void> runScripted(const Context& ctx,
                         std::uint64_t count,
                         unsigned concurrency,
                         Record& rec,
                         std::set<std::uint64_t> failing = {},
                         std::uint64_t hangAt = UINT64_MAX) {
    auto newWorker = [&]() -> FanOutWork<std::uint64_t> {
        return [&, failing, hangAt](const Context& c, std::uint64_t i) -> Result<std::uint64_t> {
            {
                std::lock_guard lock(rec.mu);
                rec.called.insert(i);
                rec.threads.insert(std::this_thread::get_id());
            }
            int now = ++rec.inFlight;
            int most = rec.mostInFlight.load();
            while (now > most && !rec.mostInFlight.compare_exchange_weak(most, now)) {
            }
            if (i == hangAt) {
                c.WaitFor(10s);  // ended early only by cancellation
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200 * ((i % 8) + 1)));
            }
            --rec.inFlight;
            if (c.Canceled()) return Fail(ErrCanceled);
            if (failing.contains(i)) return Failf("fail {}", i);
            return i * 10;
        };
    };
    return FanOutInOrder<std::uint64_t>(ctx, count, concurrency, newWorker,
                                        [&](std::uint64_t&& v) { rec.taken.push_back(v); });
}

std::vector<std::uint64_t> upTo(std::uint64_t n) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = 0; i < n; ++i)
        out.push_back(i * 10);
    return out;
}

TEST(FanOutInOrder, TakesEveryValueInIndexOrderAtEveryConcurrency) {
    for (unsigned n : {1u, 2u, 7u, 64u}) {
        SCOPED_TRACE(n);
        Record rec;
        ASSERT_TRUE(runScripted(Context::Background(), 200, n, rec));
        EXPECT_EQ(rec.taken, upTo(200));
        EXPECT_LE(rec.mostInFlight.load(), static_cast<int>(n));
        if (n > 1) {
            EXPECT_GT(rec.mostInFlight.load(), 1);
        }
    }
}

TEST(FanOutInOrder, OneAtATimeRunsOnTheCallingThread) {
    for (auto [count, n] : {std::pair{5u, 1u}, std::pair{1u, 16u}}) {
        Record rec;
        ASSERT_TRUE(runScripted(Context::Background(), count, n, rec));
        EXPECT_EQ(rec.threads, std::set{std::this_thread::get_id()});
    }
    Record none;
    ASSERT_TRUE(runScripted(Context::Background(), 0, 16, none));
    EXPECT_TRUE(none.called.empty());
}

struct FailCase {
    const char* name;
    std::set<std::uint64_t> failing;
    const char* wantError;
    std::uint64_t wantTaken;
};

// The loop's answer whatever order the calls finish in: later failures finish first here,
// since a call's time grows with (i % 8).
TEST(FanOutInOrder, FirstFailureInIndexOrderWinsAsInTheLoop) {
    // clang-format off
    const FailCase cases[] = {
        {"one failure",                 {41},          "fail 41", 41},
        {"later ones fail first",       {47, 49, 100}, "fail 47", 47},
        {"the first call",              {0, 1},        "fail 0",  0},
        {"the last call",               {199},         "fail 199", 199},
    };
    // clang-format on
    for (const auto& c : cases) {
        for (unsigned n : {1u, 16u}) {
            SCOPED_TRACE(std::string(c.name) + " at concurrency " + std::to_string(n));
            Record rec;
            auto got = runScripted(Context::Background(), 200, n, rec, c.failing);
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().Message(), c.wantError);
            EXPECT_EQ(rec.taken, upTo(c.wantTaken));
            // Nothing far past the failure is started: at most the window of four per worker.
            EXPECT_LE(*rec.called.rbegin(), c.wantTaken + 4 * n);
        }
    }
}

struct CheckCase {
    const char* name;
    std::set<std::uint64_t> failing;
    bool wantOk;
    std::uint64_t wantIndex;
};

// The lowest failing index and its own error, whatever order the checks end in: a check's time
// falls with its index here, so the higher failures end first.
TEST(CheckEachInOrder, GivesTheLowestFailingIndexWithItsError) {
    // clang-format off
    const CheckCase cases[] = {
        {"every check passes",       {},         true,  0},
        {"one failure",              {3},        false, 3},
        {"higher ones fail first",   {2, 5, 7},  false, 2},
        {"the first check",          {0, 7},     false, 0},
        {"the last check",           {7},        false, 7},
    };
    // clang-format on
    for (const auto& c : cases) {
        for (unsigned n : {1u, 3u, 8u}) {
            SCOPED_TRACE(std::string(c.name) + " at concurrency " + std::to_string(n));
            std::atomic<int> inFlight{0};
            std::set<std::thread::id> threads;
            std::mutex mu;
            auto got = CheckEachInOrder(8, n, [&](std::uint64_t i) -> Result<void> {
                ++inFlight;
                {
                    std::lock_guard lock(mu);
                    threads.insert(std::this_thread::get_id());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2 * (8 - i)));
                --inFlight;
                if (c.failing.contains(i)) return Failf("fail {}", i);
                return Ok();
            });
            EXPECT_EQ(inFlight.load(), 0);  // nothing runs on once it has returned
            EXPECT_LE(threads.size(), n);
            if (c.wantOk) {
                EXPECT_TRUE(got);
                continue;
            }
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().Index, c.wantIndex);
            EXPECT_EQ(got.error().Err.Message(), "fail " + std::to_string(c.wantIndex));
        }
    }
}

TEST(FanOutInOrder, WorkersWaitWhileTheLowestCallIsSlow) {
    constexpr unsigned kWorkers = 4;
    std::mutex mu;
    std::uint64_t highest = 0, highestWhileSlow = 0;
    std::vector<std::uint64_t> taken;
    auto newWorker = [&]() -> FanOutWork<std::uint64_t> {
        return [&](const Context&, std::uint64_t i) -> Result<std::uint64_t> {
            {
                std::lock_guard lock(mu);
                highest = std::max(highest, i);
            }
            if (i == 0) {
                std::this_thread::sleep_for(100ms);
                std::lock_guard lock(mu);
                highestWhileSlow = highest;
            }
            return i;
        };
    };
    ASSERT_TRUE(FanOutInOrder<std::uint64_t>(Context::Background(), 500, kWorkers, newWorker,
                                             [&](std::uint64_t&& v) { taken.push_back(v); }));
    // Four results per worker may wait for the slow first one, no more.
    EXPECT_EQ(highestWhileSlow, 4 * kWorkers - 1);
    std::vector<std::uint64_t> want(500);
    for (std::uint64_t i = 0; i < want.size(); ++i)
        want[i] = i;
    EXPECT_EQ(taken, want);
}

TEST(FanOutInOrder, AFailureCancelsTheCallsStillInFlightAboveIt) {
    Record rec;
    auto started = std::chrono::steady_clock::now();
    // Index 12 would wait for cancellation for ever; the failure at 5 must end it.
    auto got = runScripted(Context::Background(), 50, 16, rec, {5}, 12);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "fail 5");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(FanOutInOrder, CancellingTheContextEndsEveryCallInFlight) {
    for (unsigned n : {1u, 16u}) {
        SCOPED_TRACE(n);
        Context ctx;
        Record rec;
        std::thread canceler([&] {
            for (;;) {
                {
                    std::lock_guard lock(rec.mu);
                    if (rec.called.contains(2)) break;
                }
                std::this_thread::sleep_for(1ms);
            }
            ctx.Cancel();
        });
        auto got = runScripted(ctx, 100, n, rec, {}, 2);
        canceler.join();
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().Is(ErrCanceled));
        // Calls below the hanging one may have been cancelled too; what was taken came in order.
        ASSERT_LE(rec.taken.size(), 2u);
        EXPECT_EQ(rec.taken, upTo(rec.taken.size()));
        if (n == 1) {
            EXPECT_EQ(rec.taken, upTo(2));
        }
        EXPECT_EQ(rec.inFlight.load(), 0);  // every worker has ended
    }
}

}  // namespace
}  // namespace base
