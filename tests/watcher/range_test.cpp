// Polls whose range the plugin cut short: confirmations count from the chain's head, and the
// position moves to the end of the range, with and without a state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "state/store.h"
#include "support/fake_ports.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "watcher/fakes.h"
#include "watcher/watcher.h"
#include "watcher/watcher_access.h"

namespace watcher {
namespace {

using support::FakeRelay;
using support::FakeSigner;
using support::LogCapture;
using testing::Deposit;
using ::testing::ElementsAre;
using testing::FakePlugin;

struct RangeCase {
    const char* label;
    std::uint64_t lastPos;
    std::uint64_t newPos;                // the end of the range the poll covered
    std::optional<std::uint64_t> head;   // the chain's head beyond it, when capped
    std::vector<std::uint64_t> heights;  // one event per height, nonce = index + 1
    std::vector<std::uint64_t> wantRelayed;
    std::uint64_t wantLastPos;
    std::vector<std::string> wantLog;  // lines after the deposit lines
};

// clang-format off
const RangeCase kRangeCases[] = {
    {"the whole capped range lies deep enough", 0, 100, 1000, {50, 100}, {1, 2}, 100,
     {"watcher: processed 2 deposits through pos=100 (tip=1000 depth=6)"}},
    {"a range ending at the confirmed boundary", 900, 994, 1000, {994}, {1}, 994,
     {"watcher: processed 1 deposits through pos=994 (tip=1000 depth=6)"}},
    {"a range reaching past the boundary stops there", 900, 998, 1000, {994, 995}, {1}, 994,
     {"watcher: processed 1 deposits through pos=994 (tip=1000 depth=6)"}},
    {"an empty capped range moves silently", 0, 100, 1000, {}, {}, 100, {}},
    {"a head within the depth handles nothing", 0, 3, 6, {1}, {}, 0, {}},
    {"no head: the range's end is the head", 0, 100, std::nullopt, {94, 95}, {1}, 94,
     {"watcher: processed 1 deposits through pos=94 (tip=100 depth=6)"}},
};
// clang-format on

plugins::PollResult pollOf(const RangeCase& c) {
    plugins::PollResult poll{{}, c.newPos, c.head};
    for (std::size_t i = 0; i < c.heights.size(); ++i)
        poll.Events.push_back(Deposit(c.heights[i], i + 1));
    return poll;
}

std::vector<std::uint64_t> relayedNonces(const FakeRelay& relay) {
    std::vector<std::uint64_t> out;
    for (const auto& d : relay.Deposits())
        out.push_back(d.nonceOrTimestamp);
    return out;
}

config::Config configAt(std::uint64_t startBlock) {
    config::Config cfg = config::DefaultConfig();
    cfg.StartBlock = startBlock;
    cfg.ConfirmationDepth = 6;
    return cfg;
}

TEST(CappedRange, ConfirmsAgainstTheHeadAndMovesToTheRangesEnd) {
    for (const auto& c : kRangeCases) {
        SCOPED_TRACE(c.label);
        LogCapture log;
        auto plugin = std::make_shared<FakePlugin>();
        auto relay = std::make_shared<FakeRelay>();
        auto w = NewWatcher(configAt(c.lastPos), plugin, std::make_shared<FakeSigner>(), relay);
        plugin->ScriptPoll(pollOf(c));
        watcher::detail::WatcherAccess::pollAndRelay(*w, base::Context::Background());
        EXPECT_EQ(relayedNonces(*relay), c.wantRelayed);
        EXPECT_EQ(watcher::detail::WatcherAccess::lastPos(*w), c.wantLastPos);
        auto lines = log.Lines();
        std::vector<std::string> tail(lines.begin() + 2 * c.wantRelayed.size(), lines.end());
        EXPECT_EQ(tail, c.wantLog);
    }
}

TEST(CappedRange, TheStateKeepsTheSamePositions) {
    for (const auto& c : kRangeCases) {
        SCOPED_TRACE(c.label);
        LogCapture log;
        support::TempDir dir;
        auto store = state::NewStore(dir.Path("state"), {1330663759, "bridge", std::string(40, 'a'),
                                                         96369, std::string(40, 'b')});
        ASSERT_TRUE(store) << store.error().Message();
        auto plugin = std::make_shared<FakePlugin>();
        auto relay = std::make_shared<FakeRelay>();
        auto w = NewWatcher(configAt(c.lastPos), plugin, std::make_shared<FakeSigner>(), relay);
        ASSERT_TRUE(w->UseState(testing::DurableOf(*store, relay)));
        plugin->ScriptPoll(pollOf(c));
        watcher::detail::WatcherAccess::pollAndRelay(*w, base::Context::Background());
        EXPECT_EQ(relayedNonces(*relay), c.wantRelayed);
        EXPECT_EQ(watcher::detail::WatcherAccess::lastPos(*w), c.wantLastPos);
        auto saved = (*store)->SavedPosition();
        ASSERT_TRUE(saved) << saved.error().Message();
        EXPECT_EQ(saved->value_or(c.lastPos), c.wantLastPos);
        if (!c.wantLog.empty()) {
            EXPECT_EQ(log.Lines().back(), c.wantLog.back());
        }
    }
}

TEST(CappedRange, ALongCatchUpAdvancesStepByStep) {
    auto plugin = std::make_shared<FakePlugin>();
    auto relay = std::make_shared<FakeRelay>();
    auto w = NewWatcher(configAt(0), plugin, std::make_shared<FakeSigner>(), relay);
    plugin->ScriptPoll(plugins::PollResult{{Deposit(40, 1)}, 100, 250});
    plugin->ScriptPoll(plugins::PollResult{{Deposit(150, 2)}, 200, 250});
    plugin->ScriptPoll(plugins::PollResult{{Deposit(244, 3), Deposit(245, 4)}, 250});
    for (int i = 0; i < 3; ++i)
        watcher::detail::WatcherAccess::pollAndRelay(*w, base::Context::Background());
    EXPECT_THAT(plugin->FromPositions(), ElementsAre(0, 100, 200));
    EXPECT_THAT(relayedNonces(*relay), ElementsAre(1, 2, 3));
    EXPECT_EQ(watcher::detail::WatcherAccess::lastPos(*w), 244u);
}

}  // namespace
}  // namespace watcher
