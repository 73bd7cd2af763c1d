// Durable delivery against a scripted EVM node: transactions recorded before they are sent,
// receipts, replacements and the node's refusals, with the real relay and state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/bytes.h"
#include "codec/endian.h"
#include "codec/rlp.h"
#include "crypto/keccak.h"
#include "relay/relay.h"
#include "signer/signer.h"
#include "state/store.h"
#include "support/fake_ports.h"
#include "support/hang_limit.h"
#include "support/hex.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"
#include "watcher/evm_node.h"
#include "watcher/fakes.h"
#include "watcher/watcher.h"
#include "watcher/watcher_access.h"

namespace watcher {
namespace {

using namespace std::chrono_literals;
using support::FakeSigner;
using support::LogCapture;
using testing::Chain;
using testing::Deposit;
using ::testing::ElementsAre;
using testing::FakePlugin;
using ::testing::HasSubstr;
using testing::identity;
using testing::NodeTx;
using testing::txSigner;

constexpr std::uint64_t kChain = 1330663759;
constexpr auto kPoll = 5s;
constexpr auto kTimeout = 2min;

// The service over a scripted node and a state directory that outlives each run.
struct Rig {
    Chain chain;  // outlives the node that answers from it
    support::HttpServer node;
    support::TempDir dir;
    std::shared_ptr<FakePlugin> plugin = std::make_shared<FakePlugin>();
    std::shared_ptr<FakeSigner> signer = std::make_shared<FakeSigner>();
    WallTime now = WallTime(std::chrono::seconds(1'800'000'000));
    std::optional<base::BigInt> maxGasPrice;
    std::vector<std::string> extraURLs;  // more endpoints of the relay
    std::shared_ptr<state::Store> store;
    std::shared_ptr<support::FakeRelay> gate;
    std::unique_ptr<Watcher> w;

    Rig() {
        chain.Serve(node);
        start();
    }
    void start() {
        w.reset();
        store.reset();
        store = state::NewStore(dir.Path("state"), identity()).value();
        gate = std::make_shared<support::FakeRelay>(
            relay::NewRelay(node.URL(), "0x" + std::string(40, 'a'), txSigner(), 96369, extraURLs)
                .value());
        config::Config cfg = config::DefaultConfig();
        cfg.BlockPollInterval = kPoll;
        w = NewWatcher(cfg, plugin, signer, gate);
        Durable d;
        d.State = store;
        d.Now = [this] { return now; };
        d.Sender = gate;
        d.TxTimeout = kTimeout;
        d.MaxGasPrice = maxGasPrice;
        ASSERT_TRUE(w->UseState(std::move(d)));
    }
    void poll(std::vector<plugins::DepositEvent> events = {}, std::uint64_t tip = 20) {
        plugin->ScriptPoll(plugins::PollResult{std::move(events), tip});
        watcher::detail::WatcherAccess::pollAndRelay(*w, base::Context::Background());
    }
    DepositStatus status(std::uint64_t nonce) {
        return store->Deposit(kChain, nonce).value()->Status;
    }
    std::vector<TxRecord> txs(std::uint64_t nonce) {
        return store->TransactionsOf(kChain, nonce).value();
    }
    std::vector<std::uint64_t> sentNonces() {
        std::vector<std::uint64_t> out;
        for (const NodeTx& t : chain.Sent())
            out.push_back(t.Nonce);
        return out;
    }
    // Enters deposit nonce as sent by a transaction the node never saw, as a run that took a
    // lied nonce left it.
    void recordSent(std::uint64_t nonce, const std::string& hash, std::uint64_t txNonce) {
        const plugins::DepositEvent e[] = {Deposit(10 + nonce, nonce)};
        ASSERT_TRUE(store->RecordPoll(kChain, e, std::nullopt, now));
        DeliveryOutcome out;
        out.SrcChainID = kChain;
        out.Nonce = nonce;
        out.At = now;
        out.Sent = SentTx{hash, txNonce, base::BigInt(100), now};
        ASSERT_TRUE(store->RecordDeliveries({&out, 1}));
    }
    // Polls, mining between polls, until every deposit of nonces is mined or the polls run out.
    void mineAll(const std::vector<std::uint64_t>& nonces) {
        for (int i = 0; i < 10; ++i) {
            chain.Mine();
            now += kPoll;
            poll();
            if (std::all_of(nonces.begin(), nonces.end(),
                            [&](std::uint64_t n) { return status(n) == DepositStatus::kMined; })) {
                return;
            }
        }
    }
    // Each deposit of nonces minted once by the contract, and one of its transactions mined.
    void expectMintedOnce(const std::vector<std::uint64_t>& nonces) {
        EXPECT_EQ(chain.minted, std::set<std::uint64_t>(nonces.begin(), nonces.end()));
        for (std::uint64_t n : nonces) {
            SCOPED_TRACE(n);
            EXPECT_EQ(status(n), DepositStatus::kMined);
            int mined = 0;
            for (const TxRecord& t : txs(n))
                mined += t.Status == TxStatus::kMined;
            EXPECT_EQ(mined, 1);
        }
    }
};

std::vector<std::string> matching(const std::vector<std::string>& lines, std::string_view part) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) {
            out.push_back(l);
        }
    return out;
}

TEST(Delivery, EachTransactionIsRecordedBeforeTheNodeSeesIt) {
    Rig rig;
    int checked = 0;
    rig.chain.onSend = [&](const NodeTx& tx) {
        auto held = rig.store->TransactionsOf(kChain, tx.DepositNonce).value();
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0].Hash, tx.Hash);
        EXPECT_EQ(held[0].TxNonce, tx.Nonce);
        EXPECT_EQ(held[0].GasPrice, tx.GasPrice);
        EXPECT_EQ(held[0].SentAt, rig.now);
        EXPECT_EQ(rig.status(tx.DepositNonce), DepositStatus::kSent);
        ++checked;
    };
    rig.poll({Deposit(10, 1), Deposit(11, 2)});
    EXPECT_EQ(checked, 2);
    EXPECT_THAT(rig.sentNonces(), ElementsAre(0, 1));

    // A restart that scans the same range again sends nothing: the receipts decide.
    rig.chain.onSend = nullptr;
    rig.start();
    rig.poll({Deposit(10, 1), Deposit(11, 2)}, 25);
    EXPECT_EQ(rig.chain.Sent().size(), 2u);
}

TEST(Delivery, ReceiptsDecideMinedAndRevertedOnce) {
    LogCapture log;
    Rig rig;
    rig.chain.reverts = {2};
    rig.poll({Deposit(10, 1), Deposit(11, 2)});
    rig.poll();
    EXPECT_EQ(rig.status(1), DepositStatus::kSent);  // not mined yet
    rig.chain.Mine();
    rig.poll();
    rig.poll();
    EXPECT_EQ(rig.status(1), DepositStatus::kMined);
    EXPECT_EQ(rig.status(2), DepositStatus::kReverted);
    EXPECT_EQ(rig.chain.Sent().size(), 2u);  // a revert is not sent again
    const auto reverted = matching(log.Lines(), "reverted");
    ASSERT_EQ(reverted.size(), 1u);
    EXPECT_THAT(reverted[0],
                HasSubstr("watcher: deposit nonce=2 reverted tx=" + rig.txs(2)[0].Hash +
                          " block=11 recipient=" + base::HexEncode(Deposit(11, 2).Recipient) +
                          " amount=100"));
    EXPECT_TRUE(rig.store->OutstandingTransactions().value().empty());
}

struct ReplaceCase {
    const char* name;
    int oldPrice, currentPrice;
    std::optional<int> cap;
    std::optional<int> wantPrice;  // none: the deposit waits
};

TEST(Delivery, NotMinedInTimeIsReplacedWithTheSameNonce) {
    // clang-format off
    const ReplaceCase cases[] = {
        {"12.5 % above the old price, rounded up", 100, 100, std::nullopt, 113},
        {"the node's price when it is higher", 100, 150, std::nullopt, 150},
        {"at the cap", 100, 100, 113, 113},
        {"above the cap: waits", 100, 100, 112, std::nullopt},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Rig rig;
        if (c.cap) {
            rig.maxGasPrice = *c.cap;
            rig.start();
        }
        rig.chain.gasPrice = c.oldPrice;
        rig.chain.minePrice = c.oldPrice + 1;  // the first never mines
        rig.poll({Deposit(10, 1)});
        rig.chain.Mine();
        rig.now += kTimeout - 1s;
        rig.poll();
        EXPECT_EQ(rig.chain.Sent().size(), 1u) << "replaced before the timeout";
        rig.now += 1s;
        rig.chain.gasPrice = c.currentPrice;
        rig.poll();
        if (!c.wantPrice) {
            EXPECT_EQ(rig.chain.Sent().size(), 1u);
            EXPECT_EQ(matching(log.Lines(), "waits").size(), 1u);
            EXPECT_THAT(
                matching(log.Lines(), "waits")[0],
                HasSubstr("watcher: deposit nonce=1 waits: tx=" + rig.txs(1)[0].Hash +
                          " not mined after 2m0s, and relay: gas price 113 (cap 112): above "
                          "-max-gas-price"));
            continue;
        }
        auto sent = rig.chain.Sent();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].Nonce, sent[0].Nonce);
        EXPECT_EQ(sent[1].GasPrice, *c.wantPrice);
        rig.chain.Mine();
        rig.poll();
        EXPECT_EQ(rig.status(1), DepositStatus::kMined);
        auto held = rig.txs(1);
        ASSERT_EQ(held.size(), 2u);
        EXPECT_EQ(held[0].Status, TxStatus::kReplaced);
        EXPECT_EQ(held[1].Status, TxStatus::kMined);
    }
}

TEST(Delivery, UnderpricedReplacementIsBumpedAgain) {
    Rig rig;
    rig.chain.minePrice = 1000;
    rig.poll({Deposit(10, 1)});
    rig.now += kTimeout;
    rig.chain.forcedSends.push_back(
        support::RPCError(-32000, "replacement transaction underpriced"));
    rig.poll();
    auto sent = rig.chain.Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].GasPrice, 113);
    EXPECT_EQ(sent[2].GasPrice, 128);  // 113 × 1.125, rounded up
    EXPECT_EQ(sent[2].Nonce, sent[0].Nonce);
    EXPECT_EQ(rig.store->OutstandingTransactions().value().at(0).Hash, sent[2].Hash);
}

TEST(Delivery, NonceTooLowChecksTheDepositsReceiptsBeforeSendingAgain) {
    for (bool minedMeanwhile : {true, false}) {
        SCOPED_TRACE(minedMeanwhile ? "the first was mined meanwhile" : "another took the nonce");
        Rig rig;
        rig.chain.minePrice = 1000;
        rig.poll({Deposit(10, 1)});
        const NodeTx first = rig.chain.Sent()[0];
        rig.now += kTimeout;
        // The nonce is used up just as the replacement goes out.
        rig.chain.onSend = [&](const NodeTx& tx) {
            if (tx.Hash == first.Hash) return;
            std::lock_guard lock(rig.chain.mu);
            rig.chain.pool.clear();
            rig.chain.minedCount = 1;
            if (minedMeanwhile) rig.chain.receipts[first.Hash] = true;
            rig.chain.minePrice = 0;
            rig.chain.onSend = nullptr;
        };
        rig.poll();
        auto sent = rig.chain.Sent();
        if (minedMeanwhile) {
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(rig.status(1), DepositStatus::kMined);
            continue;
        }
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent[2].Nonce, 1u);  // resynced from the node
        rig.chain.Mine();
        rig.poll();
        EXPECT_EQ(rig.status(1), DepositStatus::kMined);
    }
}

struct SendCase {
    const char* name;
    support::Reply answer;
    DepositStatus want1, want2;  // after the poll whose first send got the answer
    std::uint32_t wantFailures;
    std::vector<std::uint64_t> wantNonces;  // of the sends, after the next poll
};

TEST(Delivery, TheNodesAnswersToAFreshSend) {
    using D = DepositStatus;
    // A later deposit of the poll is not sent after a failed send: its nonce would leave a gap.
    // clang-format off
    const SendCase cases[] = {
        {"already known counts as sent", support::RPCError(-32000, "already known"),
         D::kSent, D::kSent, 0, {0, 1}},
        {"refused: back to pending with a failure",
         support::RPCError(-32000, "insufficient funds for gas * price + value"),
         D::kPending, D::kPending, 1, {0, 0, 1}},
        {"nonce too low: back to pending with a failure, sent at the next poll from the node's nonce",
         support::RPCError(-32000, "nonce too low"), D::kPending, D::kPending, 1, {0, 0, 1}},
        {"no answer: its receipt decides",
         support::RPCResult("\"0x01\"").Dropped(support::Reply::Drop::MidBody),
         D::kSent, D::kPending, 0, {0, 0}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.chain.forcedSends.push_back(c.answer);
        rig.poll({Deposit(10, 1), Deposit(11, 2)});
        EXPECT_EQ(rig.status(1), c.want1);
        EXPECT_EQ(rig.status(2), c.want2);
        EXPECT_EQ(rig.store->Deposit(kChain, 1).value()->Failures, c.wantFailures);
        if (c.want1 == D::kPending) {
            EXPECT_TRUE(rig.txs(1).empty());
        }
        rig.now += kPoll;
        rig.poll();
        EXPECT_EQ(rig.sentNonces(), c.wantNonces);
    }
}

// Answers of a node that shares the deposits with others: left to another node for now (pending,
// no failure, built again at the next poll), minted by another node's transaction (mined with
// no transaction of this node's, never sent), and minted in between build and send (the next
// poll finds it minted).
TEST(Delivery, DepositsLeftToOrMintedByAnotherNode) {
    const base::Error later = base::Error::Sentinel("gate: another node sends it", ErrDeferred);
    const base::Error minted = base::Error::Sentinel("gate: minted", ErrMintedElsewhere);
    struct Case {
        const char* name;
        std::optional<base::Error> build, send;  // the first poll's answers
        DepositStatus wantFirst, wantSecond;
        std::size_t wantSends;  // after the second poll
    };
    const Case cases[] = {
        {"deferred", base::Wrapf(later, "deposit nonce=1"), std::nullopt, DepositStatus::kPending,
         DepositStatus::kSent, 1},
        {"minted elsewhere at build", base::Wrapf(minted, "deposit nonce=1"), std::nullopt,
         DepositStatus::kMined, DepositStatus::kMined, 0},
        {"minted elsewhere at send", std::nullopt, base::Wrapf(minted, "deposit nonce=1"),
         DepositStatus::kPending, DepositStatus::kMined, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.build) rig.gate->AnswerBuild(1, *c.build);
        if (c.send) rig.gate->RefuseSend(1, *c.send);
        LogCapture log;
        rig.poll({Deposit(10, 1)});
        if (c.build && c.build->Is(ErrDeferred)) {
            rig.now += kPoll;
            rig.poll();  // deferred again: the deposit's line is not said again
            EXPECT_EQ(matching(log.Lines(), "watcher: deposit block=10 nonce=1").size(), 1u);
        }
        EXPECT_EQ(rig.status(1), c.wantFirst);
        EXPECT_EQ(rig.store->Deposit(kChain, 1).value()->Failures, 0u);
        EXPECT_TRUE(rig.txs(1).empty());
        rig.gate->ClearAnswers();
        if (c.send) rig.gate->AnswerBuild(1, *c.send);
        rig.now += kPoll;
        rig.poll();
        EXPECT_EQ(rig.status(1), c.wantSecond);
        EXPECT_EQ(rig.chain.Sent().size(), c.wantSends);
        rig.gate->ClearAnswers();
        rig.now += kPoll;
        rig.poll();
        EXPECT_EQ(rig.chain.Sent().size(), c.wantSends);
    }
}

// A send repeated after a lost answer finds its own transaction mined: "nonce too low" then
// must not put the deposit back to pending.
TEST(Delivery, NonceTooLowForATransactionAlreadyMinedSettlesIt) {
    Rig rig;
    rig.chain.onSend = [&](const NodeTx& tx) {
        std::lock_guard lock(rig.chain.mu);
        rig.chain.receipts[tx.Hash] = true;
        rig.chain.minedCount = tx.Nonce + 1;
        rig.chain.forcedSends.push_back(support::RPCError(-32003, "nonce too low"));
        rig.chain.onSend = nullptr;
    };
    rig.poll({Deposit(10, 1)});
    EXPECT_EQ(rig.status(1), DepositStatus::kMined);
    rig.now += kPoll;
    rig.poll();
    EXPECT_EQ(rig.chain.Sent().size(), 1u);
}

TEST(Delivery, FailedBackingIsRetriedAtTheNextPoll) {
    LogCapture log;
    Rig rig;
    rig.chain.forcedSends.push_back(support::RPCError(-32000, "insufficient funds"));
    rig.plugin->ScriptBacking(base::BigInt(500));
    config::Config cfg = config::DefaultConfig();
    cfg.BlockPollInterval = 20ms;
    cfg.BackingInterval = 1h;
    auto relay = std::make_shared<support::FakeRelay>(
        relay::NewRelay(rig.node.URL(), "0x" + std::string(40, 'a'), txSigner(), 96369).value());
    rig.w = NewWatcher(cfg, rig.plugin, rig.signer, relay);
    Durable d;
    d.State = rig.store;
    d.Sender = relay;
    ASSERT_TRUE(rig.w->UseState(std::move(d)));
    base::Context ctx;
    std::thread loop([&] { watcher::detail::WatcherAccess::runBackingLoop(*rig.w, ctx); });
    const auto deadline = std::chrono::steady_clock::now() + support::kHangLimit;
    while (!rig.store->SavedBacking().value() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ctx.Cancel();
    loop.join();
    EXPECT_EQ(rig.store->SavedBacking().value(), 500);
    EXPECT_EQ(matching(log.Lines(), "backing: submit failed").size(), 1u);
    auto sent = rig.chain.Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[1].Backing);
    EXPECT_EQ(sent[1].Nonce, 0u);  // the refused one took no nonce
    auto out = rig.store->OutstandingTransactions().value();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Kind, TxKind::kBacking);
}

// Two endpoints of one chain both say "nonce too low" once another transaction took the
// relay's next nonce: read as such through the endpoints' labels, the deposit goes back to
// pending, is sent again from the node's nonce and is minted.
TEST(Delivery, NonceTooLowFromEveryEndpointSendsAgainFromTheNodesNonce) {
    Rig rig;
    support::HttpServer extra;
    rig.chain.Serve(extra);
    rig.extraURLs = {extra.URL()};
    rig.start();
    rig.poll({Deposit(10, 1)});
    rig.chain.Mine();
    {
        std::lock_guard lock(rig.chain.mu);
        ++rig.chain.minedCount;  // another transaction of the account took nonce 1
    }
    rig.now += kPoll;
    rig.poll({Deposit(11, 2)});
    EXPECT_EQ(rig.status(1), DepositStatus::kMined);
    EXPECT_EQ(rig.status(2), DepositStatus::kPending);
    rig.now += kPoll;
    rig.poll();
    rig.chain.Mine();
    rig.now += kPoll;
    rig.poll();
    EXPECT_EQ(rig.status(2), DepositStatus::kMined);
    auto held = rig.txs(2);
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(held.back().TxNonce, 2u);
}

// The deposits of one cycle share one gas-price read: one round trip per cycle, not per deposit.
TEST(Delivery, OneGasPriceReadPerCycle) {
    Rig rig;
    rig.poll({Deposit(10, 1), Deposit(11, 2), Deposit(12, 3)});
    EXPECT_EQ(rig.chain.Sent().size(), 3u);
    std::size_t reads = 0;
    for (const auto& m : rig.node.RPCMethods())
        reads += m == "eth_gasPrice";
    EXPECT_EQ(reads, 1u);
}

// Every send refused for five minutes of polls, then the account funded: the deposit and the
// backing each back off (the next poll, then doubling delays) instead of being sent every poll,
// and after funding one send mints the deposit.
TEST(Delivery, RepeatedRefusalsBackOffForDepositsAndBackings) {
    const char* refusals[] = {"insufficient funds for gas * price + value", "nonce too low"};
    for (const char* refusal : refusals) {
        SCOPED_TRACE(refusal);
        Rig rig;
        rig.plugin->ScriptBacking(base::BigInt(500));
        {
            std::lock_guard lock(rig.chain.mu);
            rig.chain.forcedSends.assign(1000, support::RPCError(-32000, refusal));
        }
        auto sends = [&](bool backing) {
            std::size_t n = 0;
            for (const auto& tx : rig.chain.Sent())
                n += tx.Backing == backing;
            return n;
        };
        auto tick = [&] {
            rig.now += kPoll;
            rig.poll();
            watcher::detail::WatcherAccess::attestBacking(*rig.w, base::Context::Background());
        };
        rig.poll({Deposit(10, 1)});
        watcher::detail::WatcherAccess::attestBacking(*rig.w, base::Context::Background());
        for (int i = 0; i < 60; ++i)
            tick();
        // Attempts at 0, 5, 15, 35, 75, 155 s: six in 300 s, where every poll would be 61.
        EXPECT_EQ(sends(false), 6u);
        EXPECT_EQ(sends(true), 6u);
        EXPECT_EQ(rig.status(1), DepositStatus::kPending);
        {
            std::lock_guard lock(rig.chain.mu);
            rig.chain.forcedSends.clear();
        }
        const std::size_t before = sends(false);
        rig.now += std::chrono::minutes(10);
        tick();
        rig.chain.Mine();
        tick();
        EXPECT_EQ(rig.status(1), DepositStatus::kMined);
        EXPECT_EQ(sends(false) - before, 1u);
        EXPECT_EQ(rig.store->SavedBacking().value(), 500);
    }
}

// Both tasks send through the one relay: their transactions take consecutive nonces, each
// recorded before it is sent, and the node mines them all.
TEST(Delivery, BothTasksTakeConsecutiveNonces) {
    Rig rig;
    config::Config cfg = config::DefaultConfig();
    cfg.BlockPollInterval = 10ms;
    cfg.BackingInterval = 5ms;
    cfg.ConfirmationDepth = 1;
    auto relay = std::make_shared<support::FakeRelay>(
        relay::NewRelay(rig.node.URL(), "0x" + std::string(40, 'a'), txSigner(), 96369).value());
    rig.w = NewWatcher(cfg, rig.plugin, rig.signer, relay);
    Durable d;
    d.State = rig.store;
    d.Sender = relay;
    ASSERT_TRUE(rig.w->UseState(std::move(d)));
    for (std::uint64_t n = 1; n <= 8; ++n) {
        rig.plugin->ScriptPoll(plugins::PollResult{{Deposit(n, n)}, n + 1});
    }
    base::Context ctx;
    std::thread task([&] { (void)rig.w->Run(ctx); });
    auto backings = [&] {
        std::size_t n = 0;
        for (const NodeTx& t : rig.chain.Sent())
            n += t.Backing;
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + support::kHangLimit;
    while ((rig.chain.Sent().size() < 8 + backings() || backings() < 3) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ctx.Cancel();
    task.join();
    rig.w.reset();
    auto sent = rig.chain.Sent();
    ASSERT_GE(sent.size(), 11u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].Nonce, i) << "send " << i;
    }
    rig.chain.Mine();
    EXPECT_EQ(rig.chain.minedCount, sent.size());
}

const std::string k2To63 = "0x8000000000000000";

TEST(DeliveryNonce, OneLiedCountStrandsNothing) {
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "with a restart" : "in one run");
        LogCapture log;
        Rig rig;
        rig.chain.forcedCounts = {k2To63};
        rig.poll({Deposit(10, 1), Deposit(11, 2)});
        if (restart) rig.start();
        rig.poll({Deposit(10, 1), Deposit(11, 2), Deposit(12, 3)}, 21);
        rig.mineAll({1, 2, 3});
        rig.expectMintedOnce({1, 2, 3});
        EXPECT_THAT(rig.sentNonces(), ElementsAre(0, 1, 2));
        EXPECT_EQ(matching(log.Lines(),
                           "relay: WARNING \u2014 account nonce 9223372036854775808 "
                           "refused (confirmed 0, last known 0)")
                      .size(),
                  1u);
    }
}

TEST(DeliveryNonce, AStrandedLedgerHealsAtStartUp) {
    LogCapture log;
    Rig rig;
    const std::string a = "0x" + std::string(64, 'a'), b = "0x" + std::string(64, 'b');
    rig.recordSent(1, a, 9223372036854775808u);
    rig.recordSent(2, b, 9223372036854775809u);
    rig.start();  // against an honest node
    rig.poll();
    EXPECT_THAT(rig.sentNonces(), ElementsAre(0, 1));
    EXPECT_THAT(
        matching(log.Lines(), "lies far above"),
        ElementsAre(HasSubstr("watcher: deposit nonce=1 tx=" + a +
                              " nonce=9223372036854775808 lies far above the confirmed "
                              "nonce 0 without a receipt; sending again with a fresh nonce"),
                    HasSubstr("deposit nonce=2 tx=" + b)));
    rig.mineAll({1, 2});
    rig.expectMintedOnce({1, 2});
    EXPECT_EQ(rig.chain.Sent().size(), 2u);
}

TEST(DeliveryNonce, ANonceUsedWithoutAReceiptIsSettledByTheContract) {
    for (bool minted : {true, false}) {
        SCOPED_TRACE(minted ? "minted by another transaction" : "not minted");
        LogCapture log;
        Rig rig;
        const std::string lost = "0x" + std::string(64, 'c');
        rig.recordSent(1, lost, 0);
        {
            std::lock_guard lock(rig.chain.mu);
            rig.chain.minedCount = 1;  // nonce 0 went to another transaction
            if (minted) rig.chain.minted = {1};
        }
        rig.start();
        rig.poll();
        if (minted) {
            EXPECT_EQ(rig.status(1), DepositStatus::kMined);
            EXPECT_EQ(rig.txs(1).at(0).Status, TxStatus::kReplaced);
            EXPECT_TRUE(rig.chain.Sent().empty());
            EXPECT_EQ(rig.store->OutstandingTransactions().value().size(), 0u);
            EXPECT_EQ(matching(log.Lines(), "mined by another transaction").size(), 1u);
            continue;
        }
        EXPECT_THAT(rig.sentNonces(), ElementsAre(1));
        rig.mineAll({1});
        rig.expectMintedOnce({1});
    }
}

TEST(DeliveryReceipt, AReceiptNamingAnotherTransactionIsNone) {
    LogCapture log;
    Rig rig;
    rig.poll({Deposit(10, 1)});
    const NodeTx tx = rig.chain.Sent().at(0);
    const std::string other = "0x" + std::string(64, 'f');
    rig.chain.ForceReceipt(tx.Hash, other, "0x1");
    rig.now += kPoll;
    rig.poll();
    EXPECT_EQ(rig.status(1), DepositStatus::kSent);
    EXPECT_EQ(matching(log.Lines(), "relay: WARNING \u2014 receipt asked for tx=" + tx.Hash +
                                        " names tx=\"" + other + "\"; taken as none")
                  .size(),
              1u);
    rig.chain.UnforceReceipt(tx.Hash);
    rig.mineAll({1});
    rig.expectMintedOnce({1});
}

TEST(DeliveryReceipt, AStatusNeitherOneNorZeroKeepsItUnderWatch) {
    LogCapture log;
    Rig rig;
    rig.poll({Deposit(10, 1)});
    const NodeTx tx = rig.chain.Sent().at(0);
    rig.chain.ForceReceipt(tx.Hash, tx.Hash, "0x2");
    rig.now += kPoll;
    rig.poll();
    EXPECT_EQ(rig.status(1), DepositStatus::kSent);
    EXPECT_THAT(matching(log.Lines(), "receipt error"),
                ElementsAre(HasSubstr("watcher: receipt error tx=" + tx.Hash +
                                      ": relay parse receipt: status \"0x2\": neither success nor "
                                      "failure")));
    // Not mined in time: replaced, as if there were no receipt.
    rig.now += kTimeout;
    rig.poll();
    ASSERT_EQ(rig.chain.Sent().size(), 2u);
    EXPECT_EQ(rig.txs(1).at(0).Status, TxStatus::kReplaced);
    rig.mineAll({1});
    rig.expectMintedOnce({1});
}

struct ReorgCase {
    const char* name;
    bool moved;  // the transaction lands in another block; else its block is dropped
    const char* wantLine;
};

TEST(DeliveryReceipt, AReceiptThatGoesWithinTheDepthPutsTheDepositBack) {
    // clang-format off
    const ReorgCase cases[] = {
        {"the block is dropped", false, "vanished within depth=6 (head 1); back to sent"},
        {"the transaction moves", true, "moved to block 2 0x" "0000000000000000000000000000000000000000000000000000000000000002 within depth=6 (head 2); back to sent"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Rig rig;
        rig.poll({Deposit(10, 1)});
        rig.chain.Mine();
        rig.poll();
        ASSERT_EQ(rig.status(1), DepositStatus::kMined);
        ASSERT_EQ(rig.store->UnsettledTransactions().value().size(), 1u);
        const NodeTx tx = rig.chain.Sent().at(0);
        {
            std::lock_guard lock(rig.chain.mu);
            if (c.moved) {
                rig.chain.head = 2;
                rig.chain.block[tx.Hash] = 2;
            } else {
                rig.chain.receipts.erase(tx.Hash);
                rig.chain.minted.clear();
                rig.chain.minedCount = 0;
                rig.chain.pool[tx.Nonce] = tx;
            }
        }
        rig.now += kPoll;
        rig.poll();
        EXPECT_EQ(rig.status(1), DepositStatus::kSent);
        EXPECT_THAT(matching(log.Lines(), "back to sent"),
                    ElementsAre(HasSubstr("watcher: deposit nonce=1 tx=" + tx.Hash +
                                          ": its receipt of block 1 0x" + std::string(63, '0') +
                                          "1 " + c.wantLine)));
        rig.mineAll({1});
        // Final once its block lies six below the head, and not before.
        const std::uint64_t minedIn = [&] {
            std::lock_guard lock(rig.chain.mu);
            return rig.chain.block.at(tx.Hash);
        }();
        for (std::uint64_t head = minedIn; head <= minedIn + 6; ++head) {
            {
                std::lock_guard lock(rig.chain.mu);
                rig.chain.head = head;
            }
            rig.poll();
            EXPECT_EQ(rig.store->UnsettledTransactions().value().size(),
                      head < minedIn + 6 ? 1u : 0u)
                << "head " << head;
        }
        rig.expectMintedOnce({1});
        EXPECT_EQ(rig.chain.Sent().size(), 1u);
    }
}

}  // namespace
}  // namespace watcher
