#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/fake_ports.h"
#include "support/hang_limit.h"
#include "support/log_capture.h"
#include "watcher/fakes.h"
#include "watcher/watcher.h"

namespace watcher {
namespace {

using namespace std::chrono_literals;
using support::FakeRelay;
using support::FakeSigner;
using support::LogCapture;
using testing::FakePlugin;

struct Running {
    std::shared_ptr<FakePlugin> plugin = std::make_shared<FakePlugin>();
    std::shared_ptr<FakeSigner> signer = std::make_shared<FakeSigner>();
    std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
    base::Context ctx;
    std::unique_ptr<Watcher> w;
    base::Result<void> result;
    std::thread task;
    std::chrono::steady_clock::time_point started;

    Running(base::Duration poll, base::Duration backing, std::uint64_t startBlock = 0) {
        config::Config cfg = config::DefaultConfig();
        cfg.BlockPollInterval = poll;
        cfg.BackingInterval = backing;
        cfg.StartBlock = startBlock;
        cfg.SourceRPCURL = "http://src";
        cfg.VornRPCURL = "http://vorn";
        cfg.PlytherAddr = "0xplyther";
        cfg.SourceBridgeAddr = "bridge";
        w = NewWatcher(cfg, plugin, signer, relay);
    }
    void start() {
        started = std::chrono::steady_clock::now();
        task = std::thread([this] { result = w->Run(ctx); });
    }
    void stop() {
        ctx.Cancel();
        task.join();
        w.reset();  // waits for the backing task
    }
};

// Waits for done() to hold; false when it did not within the hang limit.
bool waitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + support::kHangLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool hasLine(const LogCapture& log, const std::string& line) {
    auto lines = log.Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(Run, StartLinesFirstPollAfterOnePeriodShutdownLines) {
    LogCapture log;
    Running r(300ms, 12h, 42);
    r.start();
    ASSERT_TRUE(waitUntil([&] { return !r.plugin->PollStarts().empty(); }));
    r.stop();
    ASSERT_FALSE(r.result.has_value());
    EXPECT_TRUE(r.result.error().Is(base::ErrCanceled));
    auto from = r.plugin->FromPositions();
    ASSERT_GE(from.size(), 1u);
    EXPECT_EQ(from[0], 42u);
    // No poll at start; each a period after the one before.
    auto starts = r.plugin->PollStarts();
    EXPECT_GE(starts[0] - r.started, 300ms);
    for (std::size_t i = 1; i < starts.size(); ++i)
        EXPECT_GE(starts[i] - starts[i - 1], 250ms) << "poll " << i;
    // Backing attests at once, not a period (12 h) later, and once.
    auto backing = r.plugin->BackingTimes();
    ASSERT_EQ(backing.size(), 1u);
    EXPECT_LT(backing[0] - r.started, 6h);

    auto lines = log.Lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(
        lines[0],
        "watcher: starting chain=opnet chain_id=1330663759 source=http://src vorn=http://vorn");
    EXPECT_EQ(lines[1],
              "watcher: plyther=0xplyther bridge=bridge poll=300ms backing=12h0m0s depth=6");
    EXPECT_TRUE(hasLine(log, "watcher: shutting down"));
    EXPECT_TRUE(hasLine(log, "backing: shutting down"));
}

TEST(Run, SlowPollIsFollowedAtOnceAndPollsNeverOverlap) {
    LogCapture log;
    // The first poll (at 1 s) lasts until 2.5 s, past the tick at 2 s; the tick after its end
    // is at 3 s.
    Running r(1s, 12h);
    r.plugin->SetPollDelay(1500ms);
    r.start();
    ASSERT_TRUE(waitUntil([&] { return r.plugin->PollStarts().size() >= 2; }));
    r.stop();
    auto starts = r.plugin->PollStarts();
    auto ends = r.plugin->PollEnds();
    ASSERT_GE(ends.size(), 1u);
    EXPECT_FALSE(r.plugin->Overlapped());
    // The tick that fell due during the first poll waited, so the second starts right after
    // the first ends rather than at the next tick.
    EXPECT_LT(starts[1] - ends[0], 400ms);
}

// A poke wakes the deposit loop for a poll long before its tick; a second poke within the
// poll interval does not, so pokes can at most double the poll rate.
TEST(Run, APokePollsEarlyOncePerInterval) {
    Running r(1h, 12h);
    r.start();
    auto polls = [&] { return r.plugin->PollStarts().size(); };
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(polls(), 0u);
    r.w->Nudge()->Poke();
    ASSERT_TRUE(waitUntil([&] { return polls() >= 1; }));
    r.w->Nudge()->Poke();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(polls(), 1u);
    r.stop();
}

TEST(Run, BackingLoopKeepsItsPeriodAfterAFailure) {
    LogCapture log;
    Running r(1h, 300ms);
    r.plugin->ScriptBacking(base::Fail(base::Errorf("down")));
    r.plugin->ScriptBacking(base::BigInt(5));
    r.start();
    const std::string attested = "backing: attested chain=opnet total=5 tx=0xback5";
    ASSERT_TRUE(waitUntil([&] { return hasLine(log, attested); }));
    r.stop();
    // The failure is not retried before the next tick.
    auto backing = r.plugin->BackingTimes();
    ASSERT_GE(backing.size(), 2u);
    EXPECT_GE(backing[1] - r.started, 300ms);
    EXPECT_TRUE(hasLine(log, "backing: query failed: down"));
}

}  // namespace
}  // namespace watcher
