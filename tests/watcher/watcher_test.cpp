#include "watcher/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "support/fake_ports.h"
#include "support/log_capture.h"
#include "watcher/fakes.h"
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

struct Rig {
    std::shared_ptr<FakePlugin> plugin = std::make_shared<FakePlugin>();
    std::shared_ptr<FakeSigner> signer = std::make_shared<FakeSigner>();
    std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
    std::unique_ptr<Watcher> w;

    explicit Rig(std::uint64_t startBlock = 0, std::uint64_t depth = 6) {
        config::Config cfg = config::DefaultConfig();
        cfg.StartBlock = startBlock;
        cfg.ConfirmationDepth = depth;
        w = NewWatcher(cfg, plugin, signer, relay);
    }
    std::vector<std::uint64_t> relayedNonces() const {
        std::vector<std::uint64_t> out;
        for (const auto& d : relay->Deposits())
            out.push_back(d.nonceOrTimestamp);
        return out;
    }
};

struct ConfirmCase {
    const char* label;
    std::uint64_t lastPos;
    std::uint64_t newPos;
    std::vector<std::uint64_t> heights;  // one event per height, nonce = index + 1
    std::vector<std::uint64_t> wantRelayed;
    std::uint64_t wantLastPos;
    std::vector<std::string> wantLog;  // lines after the deposit lines
};

// clang-format off
const ConfirmCase kConfirmCases[] = {
    {"tip equal to depth handles nothing", 0, 6, {1}, {}, 0, {}},
    {"tip below depth handles nothing",    0, 3, {1}, {}, 0, {}},
    {"one past depth confirms position 1", 0, 7, {1, 2}, {1}, 1,
     {"watcher: processed 1 deposits through pos=1 (tip=7 depth=6)"}},
    {"deposit at the boundary is handled, one above is not", 100, 120, {114, 115}, {1}, 114,
     {"watcher: processed 1 deposits through pos=114 (tip=120 depth=6)"}},
    {"no confirmed deposits moves silently", 100, 120, {}, {}, 114, {}},
    {"boundary not above lastPos: deposits handled, nothing logged, no move back",
     114, 116, {105}, {1}, 114, {}},
};
// clang-format on

TEST(PollAndRelay, ConfirmationDepthAndPosition) {
    for (const auto& c : kConfirmCases) {
        SCOPED_TRACE(c.label);
        LogCapture log;
        Rig rig(c.lastPos);
        plugins::PollResult poll{{}, c.newPos};
        for (std::size_t i = 0; i < c.heights.size(); ++i) {
            poll.Events.push_back(Deposit(c.heights[i], i + 1));
        }
        rig.plugin->ScriptPoll(poll);
        watcher::detail::WatcherAccess::pollAndRelay(*rig.w, base::Context::Background());
        EXPECT_EQ(rig.plugin->FromPositions(), std::vector<std::uint64_t>{c.lastPos});
        EXPECT_EQ(rig.relayedNonces(), c.wantRelayed);
        EXPECT_EQ(watcher::detail::WatcherAccess::lastPos(*rig.w), c.wantLastPos);
        auto lines = log.Lines();
        std::vector<std::string> tail(lines.begin() + 2 * c.wantRelayed.size(), lines.end());
        EXPECT_EQ(tail, c.wantLog);
    }
}

TEST(PollAndRelay, PollErrorHandlesNothingAndKeepsPosition) {
    LogCapture log;
    Rig rig(50);
    rig.plugin->ScriptPoll(base::Fail(base::Errorf("opnet: block 53: rpc error -1: gone")));
    watcher::detail::WatcherAccess::pollAndRelay(*rig.w, base::Context::Background());
    EXPECT_EQ(watcher::detail::WatcherAccess::lastPos(*rig.w), 50u);
    EXPECT_THAT(rig.relay->Deposits(), IsEmpty());
    EXPECT_THAT(log.Lines(),
                ElementsAre("watcher: poll error: opnet: block 53: rpc error -1: gone"));
}

TEST(PollAndRelay, FailedDepositIsLoggedAndTheOthersGoOn) {
    LogCapture log;
    Rig rig(0);
    rig.relay->FailNonce(8);
    rig.signer->FailNonce(9);
    rig.plugin->ScriptPoll(plugins::PollResult{
        {Deposit(10, 7, 1000), Deposit(11, 8), Deposit(12, 9), Deposit(12, 10)}, 20});
    watcher::detail::WatcherAccess::pollAndRelay(*rig.w, base::Context::Background());
    EXPECT_EQ(rig.relayedNonces(), (std::vector<std::uint64_t>{7, 8, 10}));
    EXPECT_EQ(watcher::detail::WatcherAccess::lastPos(*rig.w), 14u);
    EXPECT_THAT(
        log.Lines(),
        ElementsAre(
            "watcher: deposit block=10 nonce=7 "
            "recipient=0707070707070707070707070707070707070707 amount=1000",
            "watcher: deposit relayed nonce=7 tx=0xdep7",
            "watcher: deposit block=11 nonce=8 "
            "recipient=0808080808080808080808080808080808080808 amount=100",
            "watcher: deposit error block=11 nonce=8: relay send tx: rpc error -32000: nope",
            "watcher: deposit block=12 nonce=9 "
            "recipient=0909090909090909090909090909090909090909 amount=100",
            "watcher: deposit error block=12 nonce=9: signer: sign: boom",
            "watcher: deposit block=12 nonce=10 "
            "recipient=0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a amount=100",
            "watcher: deposit relayed nonce=10 tx=0xdep10",
            "watcher: processed 4 deposits through pos=14 (tip=20 depth=6)"));
}

TEST(PollAndRelay, SignsAndSubmitsWithThePluginsChainID) {
    LogCapture log;
    Rig rig(0);
    auto event = Deposit(1, 3, 42);
    event.SrcChainID = 999;
    rig.plugin->ScriptPoll(plugins::PollResult{{event}, 10});
    watcher::detail::WatcherAccess::pollAndRelay(*rig.w, base::Context::Background());
    ASSERT_EQ(rig.signer->Deposits().size(), 1u);
    EXPECT_EQ(rig.signer->Deposits()[0].chainID, 1330663759u);
    ASSERT_EQ(rig.relay->Deposits().size(), 1u);
    EXPECT_EQ(rig.relay->Deposits()[0].chainID, 1330663759u);
    EXPECT_EQ(rig.relay->Deposits()[0].amount, 42);
    EXPECT_EQ(rig.relay->Deposits()[0].sig, (base::Bytes{0xd0, 3}));
}

TEST(PollAndRelay, EventWithoutAmountIsRefusedNotSigned) {
    LogCapture log;
    Rig rig(0);
    plugins::PollResult poll{{Deposit(1, 3)}, 10};
    poll.Events[0].Amount.reset();
    rig.plugin->ScriptPoll(std::move(poll));
    watcher::detail::WatcherAccess::pollAndRelay(*rig.w, base::Context::Background());
    EXPECT_THAT(rig.signer->Deposits(), IsEmpty());
    EXPECT_THAT(rig.relay->Deposits(), IsEmpty());
    EXPECT_EQ(log.Lines().at(0),
              "watcher: deposit block=1 nonce=3 "
              "recipient=0303030303030303030303030303030303030303 amount=<nil>");
    EXPECT_EQ(log.Lines().at(1),
              "watcher: deposit error block=1 nonce=3: watcher: deposit has no amount");
}

TEST(PollAndRelay, UnconfirmedDepositIsHandledOnceItsBoundaryArrives) {
    LogCapture log;
    Rig rig(0);
    rig.plugin->ScriptPoll(plugins::PollResult{{Deposit(5, 1), Deposit(9, 2)}, 14});
    rig.plugin->ScriptPoll(plugins::PollResult{{Deposit(9, 2)}, 15});
    watcher::detail::WatcherAccess::pollAndRelay(*rig.w, base::Context::Background());
    watcher::detail::WatcherAccess::pollAndRelay(*rig.w, base::Context::Background());
    EXPECT_EQ(rig.plugin->FromPositions(), (std::vector<std::uint64_t>{0, 8}));
    EXPECT_EQ(rig.relayedNonces(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(watcher::detail::WatcherAccess::lastPos(*rig.w), 9u);
}

// A poll whose source reports head: NewPos as the plugin gives it (never below fromPos).
plugins::PollResult headAt(std::uint64_t fromPos, std::uint64_t head) {
    plugins::PollResult r;
    r.NewPos = std::max(fromPos, head);
    r.Head = head;
    return r;
}

TEST(PollAndRelay, AHeadBelowThePositionMovesItBackOnce) {
    LogCapture log;
    Rig rig(0, 3);
    constexpr std::uint64_t kBogus = std::uint64_t{1} << 63;
    rig.plugin->ScriptPoll(headAt(0, 20));       // pos 17
    rig.plugin->ScriptPoll(headAt(17, kBogus));  // pos 2^63 - 3: the jump that overshot
    rig.plugin->ScriptPoll(headAt(kBogus - 3, 14));
    rig.plugin->ScriptPoll(headAt(17, 13));  // still below: no second line, no further move
    rig.plugin->ScriptPoll(headAt(17, 14));  // within the depth: not regressed
    const struct {
        std::uint64_t wantPos;
        bool wantRegressed;
    } steps[] = {{17, false}, {kBogus - 3, false}, {17, true}, {17, true}, {17, false}};
    for (const auto& step : steps) {
        watcher::detail::WatcherAccess::pollAndRelay(*rig.w, base::Context::Background());
        EXPECT_EQ(watcher::detail::WatcherAccess::lastPos(*rig.w), step.wantPos);
        EXPECT_EQ(rig.w->PositionRegressed(), step.wantRegressed);
    }
    EXPECT_THAT(rig.plugin->FromPositions(), ElementsAre(0, 17, kBogus - 3, 17, 17));
    EXPECT_THAT(log.Lines(),
                ElementsAre("watcher: WARNING \u2014 source reports newest position 14, more than "
                            "depth=3 below pos=9223372036854775805; moving back to pos=17 to read "
                            "the positions after it again"));
}

// A capped poll under a bogus head moves to the end of its range, confirmed against that head;
// the real head below then moves the position back to where the capped poll began.
TEST(PollAndRelay, ACappedRangeUnderABogusHeadIsReadAgainOnceTheRealHeadReturns) {
    LogCapture log;
    Rig rig(0, 3);
    constexpr std::uint64_t kBogus = std::uint64_t{1} << 63;
    rig.plugin->ScriptPoll(headAt(0, 20));  // pos 17
    plugins::PollResult capped{{Deposit(1016, 1), Deposit(1018, 2)}, 1017, kBogus};
    rig.plugin->ScriptPoll(capped);
    rig.plugin->ScriptPoll(headAt(1017, 22));
    rig.plugin->ScriptPoll(headAt(17, 22));
    for (int i = 0; i < 4; ++i)
        watcher::detail::WatcherAccess::pollAndRelay(*rig.w, base::Context::Background());
    EXPECT_THAT(rig.plugin->FromPositions(), ElementsAre(0, 17, 1017, 17));
    EXPECT_EQ(rig.relayedNonces(), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(watcher::detail::WatcherAccess::lastPos(*rig.w), 19u);
    EXPECT_FALSE(rig.w->PositionRegressed());
}

TEST(PollAndRelay, WithNoEarlierPositionAHeadBelowOnlyWarns) {
    LogCapture log;
    Rig rig(500, 3);
    rig.plugin->ScriptPoll(headAt(500, 60));
    watcher::detail::WatcherAccess::pollAndRelay(*rig.w, base::Context::Background());
    EXPECT_EQ(watcher::detail::WatcherAccess::lastPos(*rig.w), 500u);
    EXPECT_TRUE(rig.w->PositionRegressed());
    EXPECT_THAT(log.Lines(),
                ElementsAre("watcher: WARNING \u2014 source reports newest position 60, more than "
                            "depth=3 below pos=500; no earlier position to move back to "
                            "(-rescan-from sets one)"));
}

}  // namespace
}  // namespace watcher
