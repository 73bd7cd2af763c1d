#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "watcher/fakes.h"
#include "watcher/watcher.h"

namespace watcher {
namespace {

using namespace std::chrono_literals;
using testing::FakePlugin;
using testing::FakeRelay;
using testing::FakeSigner;
using testing::LogCapture;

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

TEST(Run, StartLinesFirstPollAfterOnePeriodShutdownLines) {
    LogCapture log;
    Running r(300ms, 12h, 42);
    r.start();
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(r.plugin->FromPositions().empty());  // no poll at start
    EXPECT_EQ(r.plugin->BackingQueries(), 1);        // backing attests at once
    std::this_thread::sleep_for(300ms);
    r.stop();
    ASSERT_FALSE(r.result.has_value());
    EXPECT_TRUE(r.result.error().Is(base::ErrCanceled));
    auto from = r.plugin->FromPositions();
    ASSERT_EQ(from.size(), 1u);
    EXPECT_EQ(from[0], 42u);
    EXPECT_GE(r.plugin->PollStarts()[0] - r.started, 300ms);

    auto lines = log.Lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(
        lines[0],
        "watcher: starting chain=opnet chain_id=1330663759 source=http://src vorn=http://vorn");
    EXPECT_EQ(lines[1],
              "watcher: plyther=0xplyther bridge=bridge poll=300ms backing=12h0m0s depth=6");
    auto has = [&](const char* l) {
        return std::find(lines.begin(), lines.end(), l) != lines.end();
    };
    EXPECT_TRUE(has("watcher: shutting down"));
    EXPECT_TRUE(has("backing: shutting down"));
}

TEST(Run, SlowPollIsFollowedAtOnceAndPollsNeverOverlap) {
    LogCapture log;
    Running r(50ms, 12h);
    r.plugin->SetPollDelay(120ms);
    r.start();
    std::this_thread::sleep_for(330ms);
    r.stop();
    auto starts = r.plugin->PollStarts();
    auto ends = r.plugin->PollEnds();
    ASSERT_GE(starts.size(), 2u);
    EXPECT_FALSE(r.plugin->Overlapped());
    // The tick that fell due during the first poll waited, so the second starts right
    // after the first ends rather than a whole period later.
    EXPECT_LT(starts[1] - ends[0], 40ms);
}

// A poke wakes the deposit loop for a poll long before its tick; a second poke within the
// poll interval does not, so pokes can at most double the poll rate.
TEST(Run, APokePollsEarlyOncePerInterval) {
    Running r(1h, 12h);
    r.start();
    auto polls = [&] { return r.plugin->PollStarts().size(); };
    auto waitFor = [&](std::size_t n) {
        for (int i = 0; i < 250 && polls() < n; ++i)
            std::this_thread::sleep_for(20ms);
        return polls();
    };
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(polls(), 0u);
    r.w->Nudge()->Poke();
    EXPECT_EQ(waitFor(1), 1u);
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
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(r.plugin->BackingQueries(), 1);  // not retried before the next tick
    std::this_thread::sleep_for(350ms);
    r.stop();
    EXPECT_EQ(r.plugin->BackingQueries(), 2);
    auto lines = log.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "backing: query failed: down"), lines.end());
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "backing: attested chain=opnet total=5 tx=0xback5"),
        lines.end());
}

}  // namespace
}  // namespace watcher
