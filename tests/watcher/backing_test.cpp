#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "support/fake_ports.h"
#include "support/log_capture.h"
#include "watcher/fakes.h"
#include "watcher/watcher.h"
#include "watcher/watcher_access.h"

namespace watcher {
namespace {

using support::FakeRelay;
using support::FakeSigner;
using support::LogCapture;
using ::testing::ElementsAre;
using testing::FakePlugin;
using ::testing::IsEmpty;

struct GuardCase {
    const char* label;
    std::optional<int> last;
    int total;
    std::uint64_t pct;
    GuardVerdict want;
    int wantMax;
};

// clang-format off
const GuardCase kGuardCases[] = {
    {"first total passes unguarded",   std::nullopt, 0,    100, GuardVerdict::kAccept, 0},
    {"after zero, anything passes",    0,            5000, 10,  GuardVerdict::kAccept, 0},
    {"down to 0 equals the maximum",   1000,         0,    100, GuardVerdict::kAcceptWithWarning, 1000},
    {"double equals the maximum",      1000,         2000, 100, GuardVerdict::kAcceptWithWarning, 1000},
    {"one past the maximum",           1000,         2001, 100, GuardVerdict::kReject, 1000},
    {"ten percent is no warning",      1000,         1100, 100, GuardVerdict::kAccept, 1000},
    {"just over ten percent warns",    1000,         1101, 100, GuardVerdict::kAcceptWithWarning, 1000},
    {"zero percent refuses a change",  1000,         1001, 0,   GuardVerdict::kReject, 0},
    {"zero percent keeps the same",    1000,         1000, 0,   GuardVerdict::kAccept, 0},
    {"five at ten percent rounds to 0", 5,           6,    10,  GuardVerdict::kReject, 0},
    {"five at ten percent, unchanged", 5,            5,    10,  GuardVerdict::kAccept, 0},
};
// clang-format on

TEST(CheckBackingChange, Boundaries) {
    for (const auto& c : kGuardCases) {
        SCOPED_TRACE(c.label);
        std::optional<base::BigInt> last;
        if (c.last) last = base::BigInt(*c.last);
        GuardResult got = CheckBackingChange(last, c.total, c.pct);
        EXPECT_EQ(got.verdict, c.want);
        if (last && *last > 0) {
            EXPECT_EQ(got.maxDelta, c.wantMax);
        }
    }
}

TEST(CheckBackingChange, ExactBeyondSixtyFourBits) {
    base::BigInt last("1000000000000000000000000000000");  // 10^30
    GuardResult ok = CheckBackingChange(last, last * 2, UINT64_MAX);
    EXPECT_EQ(ok.verdict, GuardVerdict::kAcceptWithWarning);
    EXPECT_EQ(ok.maxDelta, last * UINT64_MAX / 100);
    EXPECT_EQ(CheckBackingChange(last, last * 2 + 1, 100).verdict, GuardVerdict::kReject);
}

// Each attempt at a tick of its own: one second after the last.
struct Rig {
    std::shared_ptr<FakePlugin> plugin = std::make_shared<FakePlugin>();
    std::shared_ptr<FakeSigner> signer = std::make_shared<FakeSigner>();
    std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
    WallTime now = std::chrono::system_clock::now();
    std::unique_ptr<Watcher> w;
    explicit Rig(std::uint64_t pct = 100) {
        config::Config cfg = config::DefaultConfig();
        cfg.MaxBackingChangePct = pct;
        w = NewWatcher(cfg, plugin, signer, relay);
        w->SetClock([this] { return now; });
    }
    void attest(int total) {
        now += std::chrono::seconds(1);
        plugin->ScriptBacking(base::BigInt(total));
        watcher::detail::WatcherAccess::attestBacking(*w, base::Context::Background());
    }
};

TEST(AttestBacking, GuardLinesAndLastBacking) {
    LogCapture log;
    Rig rig;
    rig.attest(1000);
    rig.attest(2001);
    rig.attest(2000);
    rig.attest(2000);
    EXPECT_EQ(watcher::detail::WatcherAccess::lastBacking(*rig.w), base::BigInt(2000));
    EXPECT_THAT(
        log.Lines(),
        ElementsAre("backing: attested chain=opnet total=1000 tx=0xback1000",
                    "backing: REJECTED \u2014 change too large: 1000 -> 2001 (max 100% = 1000)",
                    "backing: WARNING \u2014 significant change: 1000 -> 2000",
                    "backing: attested chain=opnet total=2000 tx=0xback2000",
                    "backing: attested chain=opnet total=2000 tx=0xback2000"));
    EXPECT_EQ(rig.relay->Backings().size(), 3u);  // the rejected total was never signed or sent
    EXPECT_EQ(rig.signer->Backings().size(), 3u);
}

TEST(AttestBacking, ADipToZeroDoesNotOpenTheGuard) {
    LogCapture log;
    Rig rig;
    const base::BigInt huge("1000000000000000000000000000000");  // 10^30
    for (const base::BigInt& total : {base::BigInt(1'000'000), base::BigInt(0), huge}) {
        rig.plugin->ScriptBacking(total);
        watcher::detail::WatcherAccess::attestBacking(*rig.w, base::Context::Background());
    }
    EXPECT_EQ(watcher::detail::WatcherAccess::lastBacking(*rig.w), base::BigInt(1'000'000));
    EXPECT_THAT(log.Lines(),
                ElementsAre("backing: attested chain=opnet total=1000000 tx=0xback1000000",
                            "backing: WARNING \u2014 significant change: 1000000 -> 0",
                            "backing: attested chain=opnet total=0 tx=0xback0",
                            "backing: REJECTED \u2014 change too large: 1000000 -> "
                            "1000000000000000000000000000000 (max 100% = 1000000)"));
    EXPECT_EQ(rig.relay->Backings().size(), 2u);
}

TEST(AttestBacking, OnlyZerosSoFarLetTheFirstNonZeroTotalPass) {
    LogCapture log;
    Rig rig(10);
    rig.attest(0);
    rig.attest(0);
    rig.attest(5000);
    rig.attest(6000);  // the guard holds from the first non-zero total on
    EXPECT_EQ(watcher::detail::WatcherAccess::lastBacking(*rig.w), base::BigInt(5000));
    EXPECT_THAT(log.Lines(),
                ElementsAre("backing: attested chain=opnet total=0 tx=0xback0",
                            "backing: attested chain=opnet total=0 tx=0xback0",
                            "backing: attested chain=opnet total=5000 tx=0xback5000",
                            "backing: REJECTED \u2014 change too large: 5000 -> 6000 (max 10% = "
                            "500)"));
}

TEST(AttestBacking, OneTimestampSignedAndSubmitted) {
    LogCapture log;
    Rig rig;
    auto before =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    rig.attest(7);
    ASSERT_EQ(rig.signer->Backings().size(), 1u);
    ASSERT_EQ(rig.relay->Backings().size(), 1u);
    std::uint64_t signedTs = rig.signer->Backings()[0].nonceOrTimestamp;
    EXPECT_EQ(rig.relay->Backings()[0].nonceOrTimestamp, signedTs);
    EXPECT_GE(signedTs, before);
    EXPECT_LE(signedTs, before + 5);
    EXPECT_EQ(rig.signer->Backings()[0].chainID, 1330663759u);
    EXPECT_EQ(rig.relay->Backings()[0].sig, base::Bytes{0xba});
}

TEST(AttestBacking, FailuresLeaveLastBackingAndAreLogged) {
    LogCapture log;
    Rig rig;
    rig.attest(1000);
    rig.plugin->ScriptBacking(base::Fail(base::Errorf("opnet: query backing: rpc error 1: x")));
    watcher::detail::WatcherAccess::attestBacking(*rig.w, base::Context::Background());
    rig.signer->FailBacking(true);
    rig.attest(1001);
    rig.signer->FailBacking(false);
    rig.relay->FailBacking(true);
    rig.attest(1002);
    EXPECT_EQ(watcher::detail::WatcherAccess::lastBacking(*rig.w), base::BigInt(1000));
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "backing: query failed: opnet: query backing: rpc error 1: x");
    EXPECT_EQ(lines[2], "backing: sign failed: signer: sign: boom");
    EXPECT_EQ(lines[3], "backing: submit failed: relay send tx: rpc error -32000: nope");
}

// A signer whose backing answers follow a script, one per call.
class ScriptedBackingSigner final : public AttestationSigner {
public:
    explicit ScriptedBackingSigner(std::vector<base::Result<base::Bytes>> answers)
        : answers_(std::move(answers)) {}
    base::Result<base::Bytes> SignDeposit(std::uint64_t,
                                          std::uint64_t,
                                          const base::Address&,
                                          const base::BigInt&) const override {
        return base::Failf("not used");
    }
    base::Result<base::Bytes> SignBacking(std::uint64_t,
                                          const base::BigInt&,
                                          std::uint64_t) const override {
        return answers_[next_++ % answers_.size()];
    }

private:
    std::vector<base::Result<base::Bytes>> answers_;
    mutable std::size_t next_ = 0;
};

// A node that leaves the backing to another says so once per streak, however often its loop
// asks; a real failure in between is still logged, and nothing is submitted.
TEST(AttestBacking, LeavingTheBackingToAnotherNodeIsSaidOnce) {
    const base::Error notMine = base::Error::Sentinel("signer: party 0 proposes", ErrNotProposer);
    auto signer = std::make_shared<ScriptedBackingSigner>(std::vector<base::Result<base::Bytes>>{
        base::Fail(base::Wrapf(notMine, "signer")), base::Fail(base::Wrapf(notMine, "signer")),
        base::Failf("signer: sign: boom"), base::Fail(base::Wrapf(notMine, "signer")),
        base::Fail(base::Wrapf(notMine, "signer"))});
    auto plugin = std::make_shared<FakePlugin>();
    auto relay = std::make_shared<FakeRelay>();
    auto w = NewWatcher(config::DefaultConfig(), plugin, signer, relay);
    LogCapture log;
    for (int i = 0; i < 5; ++i) {
        plugin->ScriptBacking(base::BigInt(1000));
        watcher::detail::WatcherAccess::attestBacking(*w, base::Context::Background());
    }
    EXPECT_THAT(log.Lines(), ElementsAre("backing: signer: signer: party 0 proposes",
                                         "backing: sign failed: signer: sign: boom",
                                         "backing: signer: signer: party 0 proposes"));
    EXPECT_THAT(relay->Backings(), IsEmpty());
}

TEST(AttestBacking, ZeroPercentAttestsOnlyTheUnchangedTotal) {
    LogCapture log;
    Rig rig(0);
    rig.attest(500);
    rig.attest(499);
    rig.attest(500);
    EXPECT_EQ(rig.relay->Backings().size(), 2u);
    EXPECT_EQ(log.Lines()[1], "backing: REJECTED \u2014 change too large: 500 -> 499 (max 0% = 0)");
}

}  // namespace
}  // namespace watcher
