#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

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

// Writes each call down as a line.
class RecordingObserver final : public Observer {
public:
    void Running(bool running) override { add(fmt::format("running {}", running)); }
    void PollSucceeded(std::uint64_t head, std::uint64_t confirmed, std::uint64_t pos) override {
        add(fmt::format("poll head={} confirmed={} pos={}", head, confirmed, pos));
    }
    void PollFailed() override { add("poll failed"); }
    void DepositRelayed() override { add("deposit relayed"); }
    void DepositFailed() override { add("deposit failed"); }
    void BackingAttested(const base::BigInt& total, std::uint64_t timestamp) override {
        add(fmt::format("backing attested {} ts>0={}", total.str(), timestamp > 0));
    }
    void BackingRefused() override { add("backing refused"); }
    void BackingFailed() override { add("backing failed"); }
    std::vector<std::string> Calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }

private:
    void add(std::string s) {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(s));
    }
    mutable std::mutex mu_;
    std::vector<std::string> calls_;
};

TEST(Observer, ToldOfEveryPollDepositAndAttestation) {
    LogCapture log;
    auto plugin = std::make_shared<FakePlugin>();
    auto signer = std::make_shared<FakeSigner>();
    auto relay = std::make_shared<FakeRelay>();
    config::Config cfg = config::DefaultConfig();
    cfg.StartBlock = 10;
    cfg.ConfirmationDepth = 6;
    cfg.MaxBackingChangePct = 10;
    auto w = NewWatcher(cfg, plugin, signer, relay);
    auto obs = std::make_shared<RecordingObserver>();
    w->SetObserver(obs);

    const auto& ctx = base::Context::Background();
    plugin->ScriptPoll(base::Fail(base::Errorf("opnet: get height: boom")));
    plugin->ScriptPoll(plugins::PollResult{{}, 5});  // not deeper than the depth
    relay->FailNonce(2);
    plugin->ScriptPoll(plugins::PollResult{{Deposit(12, 1), Deposit(13, 2), Deposit(19, 3)}, 20});
    for (int i = 0; i < 3; ++i)
        watcher::detail::WatcherAccess::pollAndRelay(*w, ctx);

    plugin->ScriptBacking(base::BigInt(1000));
    plugin->ScriptBacking(base::BigInt(2000));  // over the 10 % guard
    watcher::detail::WatcherAccess::attestBacking(*w, ctx);
    watcher::detail::WatcherAccess::attestBacking(*w, ctx);
    relay->FailBacking(true);
    plugin->ScriptBacking(base::BigInt(1001));
    watcher::detail::WatcherAccess::attestBacking(*w, ctx);

    EXPECT_THAT(
        obs->Calls(),
        ElementsAre("poll failed", "poll head=5 confirmed=0 pos=10", "deposit relayed",
                    "deposit failed", "poll head=20 confirmed=14 pos=14",
                    "backing attested 1000 ts>0=true", "backing refused", "backing failed"));
}

// With a state a failed attempt stays pending for a retry, and is told as failed all the same;
// every poll the source answered is told, whatever the ledger makes of it.
TEST(Observer, DurableModeToldOfPollsAndSentDeposits) {
    LogCapture log;
    support::TempDir dir;
    auto store = state::NewStore(dir.Path("state"), {1330663759, "bridge", std::string(40, 'a'),
                                                     96369, std::string(40, 'b')});
    ASSERT_TRUE(store) << store.error().Message();
    auto plugin = std::make_shared<FakePlugin>();
    auto relay = std::make_shared<FakeRelay>();
    config::Config cfg = config::DefaultConfig();
    cfg.StartBlock = 10;
    cfg.ConfirmationDepth = 6;
    auto w = NewWatcher(cfg, plugin, std::make_shared<FakeSigner>(), relay);
    ASSERT_TRUE(w->UseState(testing::DurableOf(*store, relay)));
    auto obs = std::make_shared<RecordingObserver>();
    w->SetObserver(obs);

    const auto& ctx = base::Context::Background();
    plugin->ScriptPoll(base::Fail(base::Errorf("opnet: get height: boom")));
    plugin->ScriptPoll(plugins::PollResult{{}, 5});
    plugin->ScriptPoll(plugins::PollResult{{}, 12});  // nothing new confirmed, nothing to write
    relay->FailNonce(2);
    plugin->ScriptPoll(plugins::PollResult{{Deposit(12, 1), Deposit(13, 2)}, 20});
    for (int i = 0; i < 4; ++i)
        watcher::detail::WatcherAccess::pollAndRelay(*w, ctx);

    EXPECT_THAT(obs->Calls(),
                ElementsAre("poll failed", "poll head=5 confirmed=0 pos=10",
                            "poll head=12 confirmed=6 pos=10", "poll head=20 confirmed=14 pos=14",
                            "deposit failed", "deposit relayed"));
}

}  // namespace
}  // namespace watcher
