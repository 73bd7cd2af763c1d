// The loops with a state: position and restarts, the ledger, retries on an injected clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "state/store.h"
#include "support/fake_ports.h"
#include "support/hang_limit.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "watcher/fakes.h"
#include "watcher/watcher.h"
#include "watcher/watcher_access.h"

namespace watcher {
namespace {

using namespace std::chrono_literals;
using support::FakeRelay;
using support::FakeSigner;
using support::LogCapture;
using testing::Deposit;
using ::testing::ElementsAre;
using testing::FakePlugin;
using ::testing::IsEmpty;

constexpr std::uint64_t kChain = 1330663759;
constexpr auto kPoll = 5s;

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

state::Identity identity() {
    return {kChain, "bridge", std::string(40, 'a'), 96369, std::string(40, 'b')};
}

// One run of the service over a state directory that outlives it; restart() is a new run
// with the same fakes on the same directory.
struct DurableRig {
    support::TempDir dir;
    std::shared_ptr<FakePlugin> plugin = std::make_shared<FakePlugin>();
    std::shared_ptr<FakeSigner> signer = std::make_shared<FakeSigner>();
    std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
    WallTime now = WallTime(std::chrono::seconds(1'800'000'000));
    std::shared_ptr<state::Store> store;
    std::unique_ptr<Watcher> w;

    explicit DurableRig(std::uint64_t startBlock = 0,
                        std::optional<std::uint64_t> rescanFrom = std::nullopt) {
        start(startBlock, rescanFrom);
    }
    void start(std::uint64_t startBlock, std::optional<std::uint64_t> rescanFrom) {
        w.reset();
        store.reset();  // releases the lock, as the end of a process does
        auto s = state::NewStore(dir.Path("state"), identity());
        ASSERT_TRUE(s) << s.error().Message();
        store = *s;
        config::Config cfg = config::DefaultConfig();
        cfg.StartBlock = startBlock;
        cfg.BlockPollInterval = kPoll;
        w = NewWatcher(cfg, plugin, signer, relay);
        Durable durable;
        durable.State = store;
        durable.RescanFrom = rescanFrom;
        durable.Now = [this] { return now; };
        durable.Sender = relay;
        // Receipts never come: these are tests of the ledger, and nothing is replaced within
        // the hours their clock runs (delivery_test covers receipts and replacements).
        durable.TxTimeout = std::chrono::hours(24);
        auto used = w->UseState(std::move(durable));
        ASSERT_TRUE(used) << used.error().Message();
    }
    void restart(std::uint64_t startBlock = 0,
                 std::optional<std::uint64_t> rescanFrom = std::nullopt) {
        start(startBlock, rescanFrom);
    }
    void poll(std::vector<plugins::DepositEvent> events, std::uint64_t tip) {
        plugin->ScriptPoll(plugins::PollResult{std::move(events), tip});
        watcher::detail::WatcherAccess::pollAndRelay(*w, base::Context::Background());
    }
    std::vector<std::uint64_t> relayed() const {
        std::vector<std::uint64_t> out;
        for (const auto& d : relay->Deposits())
            out.push_back(d.nonceOrTimestamp);
        return out;
    }
    DepositStatus status(std::uint64_t nonce) {
        auto e = store->Deposit(kChain, nonce).value();
        EXPECT_TRUE(e) << "nonce " << nonce << " is not in the ledger";
        return e ? e->Status : DepositStatus::kPending;
    }
};

TEST(Durable, SavedPositionWinsOverStartBlockAfterARestart) {
    LogCapture log;
    DurableRig rig(3);
    EXPECT_THAT(log.Lines(),
                ElementsAre("watcher: position pos=3 from -start-block (no saved position yet)"));
    rig.poll({Deposit(10, 1)}, 20);
    EXPECT_EQ(watcher::detail::WatcherAccess::lastPos(*rig.w), 14u);
    EXPECT_EQ(rig.store->SavedPosition().value(), 14u);

    log.Clear();
    rig.restart(3);
    EXPECT_THAT(log.Lines(), ElementsAre("watcher: position pos=14 from the state (the saved "
                                         "position wins over -start-block=3)"));
    rig.poll({}, 25);
    EXPECT_THAT(rig.plugin->FromPositions(), ElementsAre(3, 14));
    EXPECT_EQ(rig.store->SavedPosition().value(), 19u);
}

TEST(Durable, RescanSendsOnlyWhatTheLedgerDoesNotHold) {
    LogCapture log;
    DurableRig rig;
    rig.poll({Deposit(8, 1), Deposit(9, 2)}, 20);
    ASSERT_THAT(rig.relayed(), ElementsAre(1, 2));

    log.Clear();
    rig.restart(0, 5);
    rig.poll({Deposit(8, 1), Deposit(9, 2), Deposit(12, 3)}, 30);
    EXPECT_THAT(rig.plugin->FromPositions(), ElementsAre(0, 5));
    EXPECT_THAT(rig.relayed(), ElementsAre(1, 2, 3));
    EXPECT_THAT(rig.signer->Deposits().size(), 3u);
    auto lines = log.Lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "watcher: position pos=5 from -rescan-from (saved position 14 set aside)");
    EXPECT_EQ(lines[1], "watcher: deposit nonce=1 already sent, not sent again");
    EXPECT_EQ(lines[2], "watcher: deposit nonce=2 already sent, not sent again");
    EXPECT_EQ(lines.back(), "watcher: processed 3 deposits through pos=24 (tip=30 depth=6)");
    EXPECT_EQ(rig.store->SavedPosition().value(), 24u);
}

// A deposit is in the ledger, pending, with the poll's position saved, by the time it is signed.
class LedgerCheckingSigner : public FakeSigner {
public:
    std::function<void(std::uint64_t)> onSign;
    base::Result<base::Bytes> SignDeposit(std::uint64_t srcChainID,
                                          std::uint64_t nonce,
                                          const base::Address& r,
                                          const base::BigInt& amount) const override {
        onSign(nonce);
        return FakeSigner::SignDeposit(srcChainID, nonce, r, amount);
    }
};

TEST(Durable, DepositIsWrittenBeforeItIsSigned) {
    DurableRig rig;
    auto signer = std::make_shared<LedgerCheckingSigner>();
    int checked = 0;
    signer->onSign = [&](std::uint64_t nonce) {
        auto e = rig.store->Deposit(kChain, nonce).value();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->Status, DepositStatus::kPending);
        EXPECT_EQ(e->Amount, 100);
        EXPECT_EQ(e->BlockHeight, 10u);
        EXPECT_EQ(rig.store->SavedPosition().value(), 14u);
        ++checked;
    };
    rig.signer = signer;
    rig.restart();
    rig.poll({Deposit(10, 1)}, 20);
    EXPECT_EQ(checked, 1);
    EXPECT_EQ(rig.status(1), DepositStatus::kSent);
}

TEST(Durable, FailedDepositRetriesWithBackoffWhileThePositionMovesOn) {
    LogCapture log;
    DurableRig rig;
    rig.relay->FailNonce(1);
    const WallTime t0 = rig.now;
    rig.poll({Deposit(10, 1), Deposit(11, 2)}, 20);
    EXPECT_THAT(rig.relayed(), ElementsAre(1, 2));  // the bad one holds nothing back
    EXPECT_EQ(rig.status(1), DepositStatus::kPending);
    EXPECT_EQ(rig.status(2), DepositStatus::kSent);
    EXPECT_EQ(watcher::detail::WatcherAccess::lastPos(*rig.w), 14u);
    EXPECT_THAT(log.Lines(),
                ::testing::Contains("watcher: deposit nonce=1 stays pending after 1 failed "
                                    "attempts, next attempt in 5s"));

    // One poll every period for an hour: attempts after 5 s, then 10, 20, ... up to 10 min.
    std::vector<int> attemptsAt;  // seconds after the first attempt
    for (int tick = 1; tick <= 720; ++tick) {
        rig.now = t0 + tick * kPoll;
        std::size_t before = rig.relay->Deposits().size();
        rig.poll({}, 20);
        if (rig.relay->Deposits().size() != before) attemptsAt.push_back(tick * 5);
    }
    EXPECT_THAT(attemptsAt, ElementsAre(5, 15, 35, 75, 155, 315, 635, 1235, 1835, 2435, 3035));
    EXPECT_EQ(rig.store->Deposit(kChain, 1).value()->Failures, 12u);

    // A restart keeps the schedule; the relay heals and the next due attempt sends it.
    rig.relay->HealNonce(1);
    rig.restart();
    rig.now = t0 + 3600s;
    rig.poll({}, 20);
    EXPECT_EQ(rig.status(1), DepositStatus::kPending);  // due at 3635 s
    rig.now = t0 + 3635s;
    rig.poll({}, 20);
    EXPECT_EQ(rig.status(1), DepositStatus::kSent);
    rig.now = t0 + 4000s;
    rig.poll({}, 20);
    EXPECT_EQ(rig.relay->Deposits().size(), 14u);  // 12 failures, one success, nonce 2
}

TEST(Durable, ConflictingDepositIsRefusedAndNeverSigned) {
    LogCapture log;
    DurableRig rig;
    rig.poll({Deposit(10, 1)}, 20);
    log.Clear();
    plugins::DepositEvent other = Deposit(16, 1, 999);
    other.Recipient.fill(0x0f);
    rig.poll({other, Deposit(16, 2)}, 22);
    EXPECT_THAT(rig.relayed(), ElementsAre(1, 2));
    ASSERT_EQ(rig.signer->Deposits().size(), 2u);
    EXPECT_EQ(rig.signer->Deposits()[1].nonceOrTimestamp, 2u);
    EXPECT_EQ(log.Lines().front(),
              "watcher: deposit conflict nonce=1 block=16 recipient=" + repeat("0f", 20) +
                  " amount=999: the ledger holds recipient=" + repeat("01", 20) +
                  " amount=100 status=sent; refused, not signed");
    EXPECT_EQ(rig.store->Deposit(kChain, 1).value()->Amount, 100);
}

TEST(Durable, PendingDepositOfAnEarlierRunIsDeliveredWithoutBeingPolledAgain) {
    DurableRig rig;
    // The earlier run entered the deposit and saved its position, then ended before sending.
    const std::vector events = {Deposit(10, 7)};
    ASSERT_TRUE(rig.store->RecordPoll(kChain, events, 14, rig.now));
    rig.restart();
    rig.poll({}, 20);
    EXPECT_THAT(rig.plugin->FromPositions(), ElementsAre(14));
    EXPECT_THAT(rig.relayed(), ElementsAre(7));
    EXPECT_EQ(rig.status(7), DepositStatus::kSent);
}

TEST(Durable, BackingGuardHoldsAcrossRestarts) {
    LogCapture log;
    DurableRig rig;
    rig.plugin->ScriptBacking(base::BigInt(1000));
    watcher::detail::WatcherAccess::attestBacking(*rig.w, base::Context::Background());
    log.Clear();
    rig.restart();
    EXPECT_EQ(watcher::detail::WatcherAccess::lastBacking(*rig.w), base::BigInt(1000));
    rig.plugin->ScriptBacking(base::BigInt(2001));
    watcher::detail::WatcherAccess::attestBacking(*rig.w, base::Context::Background());
    EXPECT_THAT(log.Lines(),
                ElementsAre("watcher: position pos=0 from -start-block (no saved position yet)",
                            "backing: last accepted total 1000 from the state",
                            "backing: REJECTED \u2014 change too large: 1000 -> 2001 (max 100% = "
                            "1000)"));
    EXPECT_EQ(rig.relay->Backings().size(), 1u);
}

TEST(Durable, ADipToZeroDoesNotOpenTheGuard) {
    LogCapture log;
    DurableRig rig;
    log.Clear();
    for (const base::BigInt& total : {base::BigInt(1'000'000), base::BigInt(0),
                                      base::BigInt("1000000000000000000000000000000")}) {
        rig.plugin->ScriptBacking(total);
        watcher::detail::WatcherAccess::attestBacking(*rig.w, base::Context::Background());
    }
    EXPECT_EQ(watcher::detail::WatcherAccess::lastBacking(*rig.w), base::BigInt(1'000'000));
    EXPECT_EQ(log.Lines().back(),
              "backing: REJECTED \u2014 change too large: 1000000 -> "
              "1000000000000000000000000000000 (max 100% = 1000000)");
    EXPECT_EQ(rig.relay->Backings().size(), 2u);
    EXPECT_EQ(rig.store->SavedBacking().value(), base::BigInt(0));
    EXPECT_EQ(rig.store->SavedBackingReference().value(), base::BigInt(1'000'000));
}

// One attestation per (total, time stamp): a second attempt within the same second, as a tick
// kept through an outage brought right after the retry, sends nothing.
TEST(Durable, ABackingTotalIsSentOncePerTimestamp) {
    LogCapture log;
    DurableRig rig;
    rig.plugin->ScriptBacking(base::BigInt(1000));
    for (int i = 0; i < 2; ++i) {
        watcher::detail::WatcherAccess::attestBacking(*rig.w, base::Context::Background());
    }
    EXPECT_EQ(rig.relay->Backings().size(), 1u);
    EXPECT_EQ(log.Lines().back(),
              "backing: total 1000 with timestamp 1800000000 sent already, not sent again");
    rig.now += 1s;
    watcher::detail::WatcherAccess::attestBacking(*rig.w, base::Context::Background());
    ASSERT_EQ(rig.relay->Backings().size(), 2u);
    EXPECT_EQ(rig.relay->Backings()[1].nonceOrTimestamp, 1'800'000'001u);
}

TEST(Durable, ADipToZeroKeepsTheGuardAcrossRestarts) {
    LogCapture log;
    DurableRig rig;
    for (int total : {1'000'000, 0}) {
        rig.plugin->ScriptBacking(base::BigInt(total));
        watcher::detail::WatcherAccess::attestBacking(*rig.w, base::Context::Background());
    }
    log.Clear();
    rig.restart();
    EXPECT_EQ(watcher::detail::WatcherAccess::lastBacking(*rig.w), base::BigInt(1'000'000));
    rig.plugin->ScriptBacking(base::BigInt("1000000000000000000000000000000"));
    watcher::detail::WatcherAccess::attestBacking(*rig.w, base::Context::Background());
    EXPECT_THAT(log.Lines(),
                ElementsAre("watcher: position pos=0 from -start-block (no saved position yet)",
                            "backing: last accepted total 0 from the state",
                            "backing: the change guard measures against the last non-zero total "
                            "1000000",
                            "backing: REJECTED \u2014 change too large: 1000000 -> "
                            "1000000000000000000000000000000 (max 100% = 1000000)"));
    EXPECT_EQ(rig.relay->Backings().size(), 2u);
}

TEST(Durable, APositionMovedBackIsSavedAndTheLedgerSendsNothingTwice) {
    LogCapture log;
    DurableRig rig;
    constexpr std::uint64_t kBogus = std::uint64_t{1} << 63;
    // Block 5's deposit was found by the poll that overshot; block 6's came after it.
    rig.plugin->ScriptPoll(plugins::PollResult{{}, 5, 5});
    watcher::detail::WatcherAccess::pollAndRelay(*rig.w, base::Context::Background());
    rig.plugin->ScriptPoll(plugins::PollResult{{Deposit(5, 1)}, kBogus, kBogus});
    watcher::detail::WatcherAccess::pollAndRelay(*rig.w, base::Context::Background());
    ASSERT_EQ(rig.store->SavedPosition().value(), kBogus - 6);
    rig.plugin->ScriptPoll(plugins::PollResult{{}, kBogus - 6, 9});
    watcher::detail::WatcherAccess::pollAndRelay(*rig.w, base::Context::Background());
    EXPECT_TRUE(rig.w->PositionRegressed());
    EXPECT_EQ(rig.store->SavedPosition().value(), 0u);
    rig.restart();
    rig.plugin->ScriptPoll(plugins::PollResult{{Deposit(5, 1), Deposit(6, 2)}, 12, 12});
    watcher::detail::WatcherAccess::pollAndRelay(*rig.w, base::Context::Background());
    EXPECT_THAT(rig.plugin->FromPositions(), ElementsAre(0, 0, kBogus - 6, 0));
    EXPECT_THAT(rig.relayed(), ElementsAre(1, 2));
    EXPECT_EQ(rig.store->SavedPosition().value(), 6u);
    const auto lines = log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "watcher: WARNING \u2014 source reports newest position 9, more than "
                         "depth=6 below pos=9223372036854775802; moving back to pos=0 to read the "
                         "positions after it again"),
              1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "watcher: deposit nonce=1 already sent, not sent again"),
              1);
}

// Both tasks write the one state while the loops run (the sanitizer builds watch this one).
TEST(Durable, BothLoopsShareTheStateWhileRunning) {
    DurableRig rig;
    config::Config cfg = config::DefaultConfig();
    cfg.BlockPollInterval = 10ms;
    cfg.BackingInterval = 5ms;
    cfg.ConfirmationDepth = 1;
    rig.w = NewWatcher(cfg, rig.plugin, rig.signer, rig.relay);
    ASSERT_TRUE(rig.w->UseState(testing::DurableOf(rig.store, rig.relay)));
    for (std::uint64_t n = 1; n <= 5; ++n) {
        rig.plugin->ScriptPoll(plugins::PollResult{{Deposit(n, n)}, n + 1});
    }
    base::Context ctx;
    std::thread task([&] { (void)rig.w->Run(ctx); });
    const auto deadline = std::chrono::steady_clock::now() + support::kHangLimit;
    while ((rig.relay->Deposits().size() < 5 || rig.relay->Backings().size() < 2) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ctx.Cancel();
    task.join();
    rig.w.reset();  // waits for the backing task
    EXPECT_THAT(rig.relayed(), ElementsAre(1, 2, 3, 4, 5));
    EXPECT_EQ(rig.store->SavedPosition().value(), 5u);
    EXPECT_EQ(rig.store->SavedBacking().value(), base::BigInt(0));
    EXPECT_GE(rig.store->OutstandingTransactions().value().size(), 6u);
}

struct DelayCase {
    std::uint32_t failures;
    base::Duration poll, want;
};

TEST(RetryDelay, DoublesFromOnePollIntervalUpToTenMinutes) {
    // clang-format off
    const DelayCase cases[] = {
        {1, 5s, 5s}, {2, 5s, 10s}, {3, 5s, 20s}, {7, 5s, 320s}, {8, 5s, 600s}, {9, 5s, 600s},
        {4'000'000'000u, 5s, 600s},
        {1, 15min, 10min},  // a poll interval above the cap: the next poll
        {1, 500ms, 500ms}, {2, 500ms, 1s},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        EXPECT_EQ(RetryDelay(c.failures, c.poll), c.want);
    }
}

}  // namespace
}  // namespace watcher
