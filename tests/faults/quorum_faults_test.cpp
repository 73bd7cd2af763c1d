// The watcher over three endpoints of each source chain, built as start-up builds it, against
// scripted loopback nodes of which some are down or lie. Cycles are driven one at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "main/plugin_step.h"
#include "net/endpoints.h"
#include "support/fake_ports.h"
#include "support/hang_limit.h"
#include "support/log_capture.h"
#include "support/source_node.h"
#include "watcher/fakes.h"
#include "watcher/watcher.h"
#include "watcher/watcher_access.h"

namespace faults {
namespace {

// The start-up settings of a run on chain, everything else at its default.
app::Settings SettingsForChain(std::string chain) {
    app::Settings s;
    s.Chain = std::move(chain);
    return s;
}

using support::ScriptedDeposit;
using support::SourceChain;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::uint64_t kStart = 10;
constexpr std::uint64_t kDepth = 2;
constexpr std::uint64_t kHead = 20;  // confirmed through 18

base::Address recipient(std::uint8_t b) {
    base::Address a{};
    a.fill(b);
    return a;
}

// The honest chain: two deposits in the range a first poll from 10 confirms.
std::vector<ScriptedDeposit> honest() {
    return {{12, 1, recipient(0x11), 100}, {15, 2, recipient(0x22), 200}};
}

struct Rig {
    Rig(SourceChain chain, std::uint64_t quorum) {
        for (int i = 0; i < 3; ++i)
            nodes.push_back(std::make_unique<support::SourceNode>(chain));
        for (auto& n : nodes) {
            n->SetHead(kHead);
            n->SetDeposits(honest());
            n->SetBacking(5000);
        }
        config::Config cfg = config::DefaultConfig();
        cfg.SourceRPCURL = nodes[0]->URL();
        cfg.SourceRPCExtra = nodes[1]->URL() + "," + nodes[2]->URL();
        cfg.SourceQuorum = quorum;
        cfg.SourceBridgeAddr = support::SourceNode::kBridge;
        cfg.StartBlock = kStart;
        cfg.ConfirmationDepth = kDepth;
        // The poll's time limit for a silent endpoint ends no wait of these tests.
        cfg.BlockPollInterval = support::kHangLimit;
        plugin = app::BuildPlugin(SettingsForChain(support::ChainName(chain)), cfg);
        w = watcher::NewWatcher(cfg, plugin, signer, relay);
        for (std::size_t i = 0; i < 3; ++i)
            labels.push_back(net::EndpointLabel(nodes[i]->URL()));
    }

    // One cycle; its lines with the three endpoints written A, B and C.
    std::vector<std::string> Tick() {
        log.Clear();
        watcher::detail::WatcherAccess::pollAndRelay(*w, base::Context::Background());
        std::vector<std::string> out;
        for (std::string line : log.Lines()) {
            for (std::size_t i = 0; i < 3; ++i) {
                const std::string name(1, static_cast<char>('A' + i));
                for (auto at = line.find(labels[i]); at != std::string::npos;
                     at = line.find(labels[i]))
                    line.replace(at, labels[i].size(), name);
            }
            out.push_back(std::move(line));
        }
        return out;
    }
    // The (nonce, amount) of every deposit handed to the relay so far.
    std::vector<std::pair<std::uint64_t, std::string>> Relayed() const {
        std::vector<std::pair<std::uint64_t, std::string>> out;
        for (const auto& c : relay->Deposits())
            out.emplace_back(c.nonceOrTimestamp, c.amount.str());
        return out;
    }

    std::vector<std::unique_ptr<support::SourceNode>> nodes;
    std::vector<std::string> labels;
    support::LogCapture log;
    std::shared_ptr<support::FakeSigner> signer = std::make_shared<support::FakeSigner>();
    std::shared_ptr<support::FakeRelay> relay = std::make_shared<support::FakeRelay>();
    std::shared_ptr<const plugins::ChainPlugin> plugin;
    std::unique_ptr<watcher::Watcher> w;
};

const std::vector<std::pair<std::uint64_t, std::string>> kHonestRelayed = {{1, "100"}, {2, "200"}};

constexpr SourceChain kChains[] = {SourceChain::kOPNET, SourceChain::kSolana, SourceChain::kTON};

// Lines of the watcher's own for one relayed deposit.
bool relayedLine(const std::vector<std::string>& lines, std::uint64_t nonce) {
    const std::string want = "watcher: deposit relayed nonce=" + std::to_string(nonce) + " ";
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.starts_with(want); });
}

TEST(QuorumFaults, OneEndpointDownStillRelays) {
    for (SourceChain chain : kChains) {
        for (std::uint64_t quorum : {1u, 2u}) {
            SCOPED_TRACE(std::string(support::ChainName(chain)) + " quorum " +
                         std::to_string(quorum));
            Rig rig(chain, quorum);
            rig.nodes[0]->SetDown(true);
            auto lines = rig.Tick();
            EXPECT_EQ(rig.Relayed(), kHonestRelayed);
            EXPECT_EQ(watcher::detail::WatcherAccess::lastPos(*rig.w), kHead - kDepth);
            ASSERT_FALSE(lines.empty());
            EXPECT_THAT(lines[0], StartsWith("watcher: source endpoint A failed, the others "
                                             "stand in: "));
            EXPECT_EQ(lines.back(),
                      "watcher: processed 2 deposits through pos=18 (tip=20 depth=2)");
        }
    }
}

struct Lie {
    const char* name;
    std::vector<ScriptedDeposit> deposits;  // what the lying endpoint A reports
    std::uint64_t head;
    std::vector<std::string> wantLines;  // the disagreement lines, in order
    std::vector<std::pair<std::uint64_t, std::string>> wantRelayed;
};

TEST(QuorumFaults, OneLyingEndpointNeverGetsADepositSigned) {
    const std::string r1 = base::HexEncode(recipient(0x11));
    const std::string r9 = base::HexEncode(recipient(0x99));
    const std::vector<Lie> lies = {
        {"an invented deposit",
         {{12, 1, recipient(0x11), 100},
          {13, 9, recipient(0x99), 7777},
          {15, 2, recipient(0x22), 200}},
         kHead,
         {"watcher: source disagreement nonce=9: A pos=13 recipient=" + r9 +
          " amount=7777, B no deposit, C no deposit; not signed, dropped: 2 or more endpoints "
          "that reached it answered without it"},
         kHonestRelayed},
        {"a changed amount",
         {{12, 1, recipient(0x11), 100000}, {15, 2, recipient(0x22), 200}},
         kHead,
         {"watcher: source disagreement nonce=1: A pos=12 recipient=" + r1 +
          " amount=100000, B pos=12 recipient=" + r1 + " amount=100, C pos=12 recipient=" + r1 +
          " amount=100; passed on for signing as 2 endpoints report it"},
         kHonestRelayed},
        {"a head far ahead with a deposit up there",
         {{12, 1, recipient(0x11), 100},
          {15, 2, recipient(0x22), 200},
          {4000, 9, recipient(0x99), 7777}},
         5000,
         {"watcher: source disagreement head: A pos=5000, B pos=20, C pos=20; the quorum head "
          "is pos=20, the highest that 2 endpoints reach"},
         kHonestRelayed},
    };
    for (SourceChain chain : kChains) {
        for (const Lie& lie : lies) {
            SCOPED_TRACE(std::string(support::ChainName(chain)) + ": " + lie.name);
            Rig rig(chain, 2);
            rig.nodes[0]->SetDeposits(lie.deposits);
            rig.nodes[0]->SetHead(lie.head);
            auto lines = rig.Tick();
            std::vector<std::string> disagreements;
            for (const auto& l : lines) {
                if (l.starts_with("watcher: source disagreement")) disagreements.push_back(l);
            }
            EXPECT_EQ(disagreements, lie.wantLines);
            EXPECT_EQ(rig.Relayed(), lie.wantRelayed);
            EXPECT_EQ(watcher::detail::WatcherAccess::lastPos(*rig.w), kHead - kDepth);

            // The next cycle asks the honest endpoints first; the lie is not signed later.
            rig.nodes[0]->SetHead(std::max(lie.head, kHead + 5));
            rig.nodes[1]->SetHead(kHead + 5);
            rig.nodes[2]->SetHead(kHead + 5);
            rig.Tick();
            EXPECT_EQ(rig.Relayed(), lie.wantRelayed);
        }
    }
}

// One endpoint answering a head of a million while the others answer 20 does not stall the
// poll: it is read no further than the others, and the honest deposits go out in that poll.
TEST(QuorumFaults, OneEndpointLyingAboutItsHeadDoesNotStallThePoll) {
    for (SourceChain chain : kChains) {
        SCOPED_TRACE(support::ChainName(chain));
        Rig rig(chain, 2);
        rig.nodes[0]->SetHead(1000000);
        auto lines = rig.Tick();
        EXPECT_EQ(rig.Relayed(), kHonestRelayed);
        EXPECT_EQ(watcher::detail::WatcherAccess::lastPos(*rig.w), kHead - kDepth);
        // A poll reads each of the ten blocks above the position at most, besides the head.
        EXPECT_LE(rig.nodes[0]->Requests(), rig.nodes[1]->Requests() + 2);
        EXPECT_LE(rig.nodes[0]->Requests(), 2 * (kHead - kStart) + 2);
    }
}

TEST(QuorumFaults, TwoOfThreeDownHoldsThePositionUntilTheyReturn) {
    for (SourceChain chain : kChains) {
        SCOPED_TRACE(support::ChainName(chain));
        Rig rig(chain, 2);
        rig.nodes[1]->SetDown(true);
        rig.nodes[2]->SetDown(true);
        for (int tick = 0; tick < 2; ++tick) {
            auto lines = rig.Tick();
            ASSERT_FALSE(lines.empty());
            EXPECT_THAT(lines.back(), StartsWith("watcher: poll error: source quorum: 1 of 3 "
                                                 "endpoints answered, 2 needed: "));
            EXPECT_THAT(lines.back(), HasSubstr("; C: "));
            EXPECT_TRUE(rig.Relayed().empty());
            EXPECT_EQ(watcher::detail::WatcherAccess::lastPos(*rig.w), kStart);
        }
        rig.nodes[1]->SetDown(false);
        rig.nodes[2]->SetDown(false);
        auto lines = rig.Tick();
        EXPECT_EQ(rig.Relayed(), kHonestRelayed);
        EXPECT_TRUE(relayedLine(lines, 1) && relayedLine(lines, 2));
        EXPECT_EQ(watcher::detail::WatcherAccess::lastPos(*rig.w), kHead - kDepth);
    }
}

TEST(QuorumFaults, BackingTotalNeedsTheQuorum) {
    for (SourceChain chain : kChains) {
        SCOPED_TRACE(support::ChainName(chain));
        Rig rig(chain, 2);
        rig.nodes[0]->SetBacking(9999999);
        rig.nodes[1]->SetBacking(6000);
        rig.log.Clear();
        watcher::detail::WatcherAccess::attestBacking(*rig.w, base::Context::Background());
        EXPECT_TRUE(rig.relay->Backings().empty());
        auto lines = rig.log.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0], StartsWith("backing: query failed: source quorum: no backing total "
                                         "that 2 endpoints agree on: "));
        EXPECT_THAT(lines[0], HasSubstr(rig.labels[0] + " said 9999999"));

        rig.nodes[1]->SetBacking(5000);
        watcher::detail::WatcherAccess::attestBacking(*rig.w, base::Context::Background());
        ASSERT_EQ(rig.relay->Backings().size(), 1u);
        EXPECT_EQ(rig.relay->Backings()[0].amount, 5000);
    }
}

}  // namespace
}  // namespace faults
