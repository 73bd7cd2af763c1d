#include "plugins/quorum.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/log.h"
#include "support/hang_limit.h"
#include "support/log_capture.h"

namespace plugins {
namespace {

using ::testing::ElementsAre;

constexpr std::uint64_t kFrom = 10;
constexpr std::uint64_t kDepth = 2;

DepositEvent deposit(std::uint64_t pos, std::uint64_t nonce, int amount = 100) {
    DepositEvent e;
    e.SrcChainID = 7;
    e.Nonce = nonce;
    e.Recipient.fill(static_cast<std::uint8_t>(nonce));
    e.Amount = base::BigInt(amount);
    e.TxID = "tx" + std::to_string(nonce);
    e.BlockHeight = pos;
    return e;
}

// An endpoint whose poll and backing answers the test sets; it counts its calls (a head
// query is not a poll). With a rendezvous of n, each poll or backing query (or, with
// headMeeting, each head query) waits (at most 5 s) until n calls are in flight at once.
// While held, head queries wait until Release.
class Scripted final : public ChainPlugin {
public:
    std::uint64_t ChainID() const override { return 7; }
    std::string Name() const override { return "scripted"; }
    base::Result<PollResult> PollDeposits(const base::Context&, std::uint64_t) const override {
        meet(meeting);
        std::lock_guard lock(mu_);
        ++polls_;
        return poll_;
    }
    base::Result<std::uint64_t> QueryHead(const base::Context&, std::uint64_t) const override {
        meet(headMeeting);
        std::unique_lock lock(mu_);
        ++heads_;
        held_.wait_for(lock, support::kHangLimit, [this] { return !holding_; });
        if (!poll_) return base::Fail(poll_.error());
        return poll_->Head.value_or(poll_->NewPos);
    }
    base::Result<PollResult> PollDepositsThrough(const base::Context& ctx,
                                                 std::uint64_t fromPos,
                                                 std::uint64_t through) const override {
        {
            std::lock_guard lock(mu_);
            throughs_.push_back(through);
        }
        return ChainPlugin::PollDepositsThrough(ctx, fromPos, through);
    }
    base::Result<base::BigInt> QueryBacking(const base::Context&) const override {
        meet(meeting);
        std::lock_guard lock(mu_);
        ++queries_;
        return backing_;
    }

    void Answer(std::uint64_t head, std::vector<DepositEvent> events) {
        std::lock_guard lock(mu_);
        poll_ = PollResult{std::move(events), head};
    }
    // An answer that read through newPos while its source reported head.
    void AnswerRead(std::uint64_t newPos, std::uint64_t head, std::vector<DepositEvent> events) {
        std::lock_guard lock(mu_);
        poll_ = PollResult{std::move(events), newPos, head};
    }
    void Fail() {
        std::lock_guard lock(mu_);
        poll_ = base::Failf("connection refused");
        backing_ = base::Failf("connection refused");
    }
    void Backing(int total) {
        std::lock_guard lock(mu_);
        backing_ = base::BigInt(total);
    }
    int Polls() const {
        std::lock_guard lock(mu_);
        return polls_;
    }
    int Queries() const {
        std::lock_guard lock(mu_);
        return queries_;
    }
    int Heads() const {
        std::lock_guard lock(mu_);
        return heads_;
    }
    // The bound of every read so far.
    std::vector<std::uint64_t> Throughs() const {
        std::lock_guard lock(mu_);
        return throughs_;
    }
    void Hold() {
        std::lock_guard lock(mu_);
        holding_ = true;
    }
    void Release() {
        {
            std::lock_guard lock(mu_);
            holding_ = false;
        }
        held_.notify_all();
    }

    struct Rendezvous {
        std::mutex mu;
        std::condition_variable cv;
        int inFlight = 0, want = 0, peak = 0;
    };
    Rendezvous* meeting = nullptr;
    Rendezvous* headMeeting = nullptr;

private:
    static void meet(Rendezvous* at) {
        if (!at) return;
        std::unique_lock lock(at->mu);
        at->peak = std::max(at->peak, ++at->inFlight);
        at->cv.notify_all();
        at->cv.wait_for(lock, std::chrono::seconds(5), [at] { return at->peak >= at->want; });
        --at->inFlight;
    }

    mutable std::mutex mu_;
    mutable std::condition_variable held_;
    bool holding_ = false;
    base::Result<PollResult> poll_ = PollResult{{}, kFrom};
    base::Result<base::BigInt> backing_ = base::BigInt(0);
    mutable int polls_ = 0, queries_ = 0, heads_ = 0;
    mutable std::vector<std::uint64_t> throughs_;
};

// The poll's time limit ends no wait of a test, apart from the tests of that limit.
struct Quorum {
    Quorum(std::size_t endpoints, std::uint64_t k, base::Duration timeLimit = support::kHangLimit) {
        std::vector<QuorumEndpoint> list;
        for (std::size_t i = 0; i < endpoints; ++i) {
            nodes.push_back(std::make_shared<Scripted>());
            list.push_back({std::string(1, static_cast<char>('A' + i)), nodes.back()});
        }
        plugin =
            NewQuorumPlugin(std::move(list), {k, kDepth, [this] { ++disagreements; }, timeLimit});
    }
    base::Result<PollResult> Poll(std::uint64_t from = kFrom) {
        return plugin->PollDeposits(base::Context::Background(), from);
    }
    std::vector<int> Polls() const {
        std::vector<int> out;
        for (const auto& n : nodes)
            out.push_back(n->Polls());
        return out;
    }
    std::vector<int> Heads() const {
        std::vector<int> out;
        for (const auto& n : nodes)
            out.push_back(n->Heads());
        return out;
    }

    support::LogCapture log;
    std::vector<std::shared_ptr<Scripted>> nodes;
    std::shared_ptr<QuorumPlugin> plugin;
    int disagreements = 0;
};

std::vector<std::uint64_t> nonces(const PollResult& r) {
    std::vector<std::uint64_t> out;
    for (const auto& e : r.Events)
        out.push_back(e.Nonce);
    return out;
}

TEST(QuorumPlugin, AgreeingEndpointsPassEveryConfirmedDepositOnce) {
    Quorum q(3, 2);
    for (auto& n : q.nodes)
        n->Answer(20, {deposit(15, 2), deposit(12, 1), deposit(19, 3)});
    auto got = q.Poll();
    ASSERT_TRUE(got) << got.error().Message();
    // Oldest first; the deposit above the confirmed boundary (18) waits for a later poll.
    EXPECT_EQ(nonces(*got), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(got->NewPos, 20u);
    EXPECT_EQ(got->Events[0].TxID, "tx1");
    // Every head is asked; K endpoints read and agreed: the third is not read.
    EXPECT_EQ(q.Heads(), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(q.Polls(), (std::vector<int>{1, 1, 0}));
    EXPECT_TRUE(q.log.Take().empty());
}

TEST(QuorumPlugin, HeadIsTheKthHighest) {
    struct Case {
        const char* name;
        std::uint64_t k;
        std::vector<std::uint64_t> heads;
        std::uint64_t want;
    };
    // clang-format off
    const Case cases[] = {
        {"one behind, K 2: the third is asked",    2, {20, 16, 30},   20},
        {"one behind within the depth, K 2",       2, {20, 19, 30},   19},
        {"one far ahead, K 2: read to the head", 2, {9000, 20, 21}, 20},
        {"K 3 takes the lowest",                   3, {9000, 20, 25}, 20},
        {"K 1 takes the first",                    1, {25, 20, 30},   25},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Quorum q(3, c.k);
        for (std::size_t i = 0; i < 3; ++i)
            q.nodes[i]->Answer(c.heads[i], {});
        auto got = q.Poll();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->NewPos, c.want);
    }
}

// With K = 1 the endpoints only stand in for one another: an extra endpoint's head far ahead
// neither confirms a deposit the endpoint read has barely seen nor gets that endpoint read.
TEST(QuorumPlugin, QuorumOfOneIsNotConfirmedByAnotherEndpointsHead) {
    Quorum q(3, 1);
    q.nodes[0]->Answer(20, {deposit(19, 1)});
    q.nodes[1]->Answer(1000000, {});
    q.nodes[2]->Answer(20, {});
    auto got = q.Poll();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Head, 20u);
    EXPECT_TRUE(nonces(*got).empty()) << "pos 19 is within the depth of 20";
    EXPECT_TRUE(q.nodes[1]->Throughs().empty()) << "the endpoint far ahead was read";
}

// The agreed head passes through apart from the positions read: a range cut short still counts
// its confirmations from the K-th highest head, and a head the quorum reports below the
// position reaches the watcher, which moves back.
TEST(QuorumPlugin, TheAgreedHeadPassesThroughApartFromThePositionsRead) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> reads, heads;
        std::uint64_t wantNewPos, wantHead;
        std::vector<std::uint64_t> wantNonces;
    };
    // clang-format off
    const Case cases[] = {
        {"ranges cut short",        {30, 30, 30},         {1000, 900, 5}, 30,    900, {1, 2}},
        {"one liar below the rest", {kFrom, 30, 30},      {4, 900, 1000}, 30,    900, {1, 2}},
        {"a quorum below",          {kFrom, kFrom, 30},   {4, 3, 1000},   kFrom, 3,   {}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Quorum q(3, 2);
        for (std::size_t i = 0; i < 3; ++i) {
            std::vector<DepositEvent> events;
            if (c.reads[i] == 30) events = {deposit(12, 1), deposit(30, 2)};
            q.nodes[i]->AnswerRead(c.reads[i], c.heads[i], std::move(events));
        }
        auto got = q.Poll();
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(got->NewPos, c.wantNewPos);
        EXPECT_EQ(got->Head, c.wantHead);
        EXPECT_EQ(nonces(*got), c.wantNonces);
    }
}

TEST(QuorumPlugin, HeadFarAheadIsReportedOnceUntilItComesBack) {
    // K = M, so that every poll asks every endpoint.
    Quorum q(3, 3);
    q.nodes[0]->Answer(9000, {});
    q.nodes[1]->Answer(20, {});
    q.nodes[2]->Answer(21, {});
    ASSERT_TRUE(q.Poll());
    EXPECT_THAT(q.log.Take(),
                ElementsAre("watcher: source disagreement head: A pos=9000, B pos=20, "
                            "C pos=21; the quorum head is pos=20, the highest that 3 "
                            "endpoints reach"));
    ASSERT_TRUE(q.Poll(18));
    EXPECT_TRUE(q.log.Take().empty());
    q.nodes[0]->Answer(21, {});
    ASSERT_TRUE(q.Poll(18));
    q.nodes[0]->Answer(9000, {});
    ASSERT_TRUE(q.Poll(18));
    EXPECT_EQ(q.log.Take().size(), 1u);
    EXPECT_EQ(q.disagreements, 2);
}

TEST(QuorumPlugin, HeldDepositKeepsTheBoundaryBelowIt) {
    Quorum q(3, 2);
    // A alone reports nonce 9 at 14; B answers without it and C, which could settle it, is
    // down: held. The boundary the watcher derives (newPos - depth) stops at 13.
    q.nodes[0]->Answer(20, {deposit(12, 1), deposit(14, 9), deposit(16, 2)});
    q.nodes[1]->Answer(20, {deposit(12, 1), deposit(16, 2)});
    q.nodes[2]->Fail();
    auto got = q.Poll();
    ASSERT_TRUE(got);
    EXPECT_EQ(nonces(*got), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(got->NewPos, 14 - 1 + kDepth);
    auto lines = q.log.Take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "watcher: source endpoint C failed, the others stand in: connection refused");
    EXPECT_EQ(lines[1],
              "watcher: source disagreement nonce=9: A pos=14 recipient=" +
                  base::HexEncode(deposit(14, 9).Recipient) +
                  " amount=100, B no deposit; not signed, held at pos=14 until 2 endpoints agree");

    // C is back and agrees with A: nonce 9 is a deposit after all.
    q.nodes[2]->Answer(20, {deposit(14, 9), deposit(16, 2)});
    q.nodes[0]->Answer(20, {deposit(14, 9), deposit(16, 2)});
    q.nodes[1]->Answer(20, {deposit(16, 2)});
    got = q.Poll(13);
    ASSERT_TRUE(got);
    EXPECT_EQ(nonces(*got), (std::vector<std::uint64_t>{9, 2}));
    EXPECT_EQ(got->NewPos, 20u);
}

TEST(QuorumPlugin, TwoBackedVersionsOfANonceAreNeverPassedOn) {
    Quorum q(4, 2);
    q.nodes[0]->Answer(20, {deposit(12, 1, 100), deposit(16, 2)});
    q.nodes[1]->Answer(20, {deposit(12, 1, 999), deposit(16, 2)});
    q.nodes[2]->Answer(20, {deposit(12, 1, 100), deposit(16, 2)});
    q.nodes[3]->Answer(20, {deposit(12, 1, 999), deposit(16, 2)});
    auto got = q.Poll();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->Events.empty());
    EXPECT_EQ(got->NewPos, 12 - 1 + kDepth);
    EXPECT_EQ(q.Polls(), (std::vector<int>{1, 1, 1, 1}));
    auto lines = q.log.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::EndsWith(
                              "; not signed, held at pos=12: 2 versions have 2 or more endpoints "
                              "behind each"));
}

TEST(QuorumPlugin, SameNonceAtAnotherPositionIsAnotherVersion) {
    Quorum q(3, 2);
    q.nodes[0]->Answer(20, {deposit(13, 1)});
    q.nodes[1]->Answer(20, {deposit(12, 1)});
    q.nodes[2]->Answer(20, {deposit(12, 1)});
    auto got = q.Poll();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->Events.size(), 1u);
    EXPECT_EQ(got->Events[0].BlockHeight, 12u);
}

TEST(QuorumPlugin, FailedAndOutvotedEndpointsAreAskedLast) {
    Quorum q(3, 2);
    for (auto& n : q.nodes)
        n->Answer(20, {deposit(12, 1)});
    q.nodes[0]->Fail();
    ASSERT_TRUE(q.Poll());
    // A's head failed: B and C are read.
    EXPECT_EQ(q.Polls(), (std::vector<int>{0, 1, 1}));
    // A failed: B and C go first now, and A is not needed.
    q.nodes[0]->Answer(20, {deposit(12, 1)});
    ASSERT_TRUE(q.Poll());
    EXPECT_EQ(q.Polls(), (std::vector<int>{0, 2, 2}));

    // B invents a deposit; C is read first with B, A settles it, and B goes to the back.
    q.nodes[1]->Answer(20, {deposit(12, 1), deposit(13, 5)});
    ASSERT_TRUE(q.Poll());
    EXPECT_EQ(q.Polls(), (std::vector<int>{1, 3, 3}));
    ASSERT_TRUE(q.Poll());
    EXPECT_EQ(q.Polls(), (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(q.Heads(), (std::vector<int>{4, 4, 4}));
}

TEST(QuorumPlugin, QuorumOfOneFailsOverWithinThePoll) {
    Quorum q(3, 1);
    q.nodes[0]->Fail();
    q.nodes[1]->Fail();
    q.nodes[2]->Answer(20, {deposit(12, 1)});
    auto got = q.Poll();
    ASSERT_TRUE(got);
    EXPECT_EQ(nonces(*got), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(q.Heads(), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(q.Polls(), (std::vector<int>{0, 0, 1}));
}

TEST(QuorumPlugin, TooFewAnswersFailThePollNamingEach) {
    Quorum q(3, 2);
    q.nodes[0]->Answer(20, {deposit(12, 1)});
    q.nodes[1]->Fail();
    q.nodes[2]->Fail();
    auto got = q.Poll();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "source quorum: 1 of 3 endpoints answered, 2 needed: B: connection refused; C: "
              "connection refused");
}

TEST(QuorumPlugin, AsksEndpointsAtOnce) {
    Quorum q(3, 2);
    Scripted::Rendezvous meeting, heads;
    meeting.want = 2;
    heads.want = 3;
    for (auto& n : q.nodes) {
        n->Answer(20, {});
        n->meeting = &meeting;
        n->headMeeting = &heads;
    }
    ASSERT_TRUE(q.Poll());
    EXPECT_EQ(heads.peak, 3);
    EXPECT_EQ(meeting.peak, 2);
    meeting.peak = 0;
    for (auto& n : q.nodes)
        n->Backing(5);
    ASSERT_TRUE(q.plugin->QueryBacking(base::Context::Background()));
    EXPECT_EQ(meeting.peak, 2);
}

// No endpoint is read beyond the K-th highest head, nor beyond its own.
TEST(QuorumPlugin, ReadsStopAtTheQuorumHead) {
    struct Case {
        const char* name;
        std::uint64_t k;
        std::vector<std::uint64_t> heads;
        std::vector<std::vector<std::uint64_t>> wantThroughs;
    };
    // clang-format off
    const Case cases[] = {
        {"one lying far ahead",    2, {1000000, 20, 20}, {{20}, {20}, {}}},
        {"K 1 reads the first",    1, {1000000, 20, 20}, {{1000000}, {}, {}}},
        {"one behind is read to its own", 2, {20, 16, 25}, {{20}, {16}, {20}}},
        {"one below the position", 2, {20, 4, 25},       {{20}, {}, {20}}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Quorum q(3, c.k);
        for (std::size_t i = 0; i < 3; ++i)
            q.nodes[i]->Answer(c.heads[i], {deposit(12, 1), deposit(c.heads[i], 2)});
        auto got = q.Poll();
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(nonces(*got), (std::vector<std::uint64_t>{1}));
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(q.nodes[i]->Throughs(), c.wantThroughs[i]) << "endpoint " << i;
    }
}

// An endpoint whose head has not come within the poll's time limit is left out once K others
// answered, asked last from then on, and not asked again while its call runs.
TEST(QuorumPlugin, SilentEndpointIsLeftOutAndAskedLast) {
    Quorum q(3, 2, std::chrono::milliseconds(1));
    for (auto& n : q.nodes)
        n->Answer(20, {deposit(12, 1)});
    q.nodes[0]->Hold();
    auto got = q.Poll();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(nonces(*got), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(q.Polls(), (std::vector<int>{0, 1, 1}));
    EXPECT_THAT(q.log.Take(), ElementsAre("watcher: source endpoint A did not answer within 1ms, "
                                          "the others stand in"));
    // Still silent: not asked again.
    ASSERT_TRUE(q.Poll());
    EXPECT_EQ(q.Heads(), (std::vector<int>{1, 2, 2}));

    q.nodes[0]->Release();
    // A answers again (or is still finishing its call): either way B and C are read first.
    ASSERT_TRUE(q.Poll());
    EXPECT_EQ(q.Polls(), (std::vector<int>{0, 3, 3}));
}

TEST(QuorumPlugin, BackingTotalNeedsKAlike) {
    struct Case {
        const char* name;
        std::vector<int> totals;  // -1: the endpoint fails
        std::vector<int> wantQueries;
        const char* want;  // the total, or the error
    };
    // clang-format off
    const Case cases[] = {
        {"first two agree",      {5, 5, 7},   {1, 1, 0}, "5"},
        {"third settles it",     {5, 6, 5},   {1, 1, 1}, "5"},
        {"one down",             {-1, 5, 5},  {1, 1, 1}, "5"},
        {"no two alike",         {5, 6, 7},   {1, 1, 1},
         "source quorum: no backing total that 2 endpoints agree on: A said 5, B said 6, C said 7"},
        {"two down",             {-1, 5, -1}, {1, 1, 1},
         "source quorum: no backing total that 2 endpoints agree on: B said 5; failed: A: "
         "connection refused; C: connection refused"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Quorum q(3, 2);
        for (std::size_t i = 0; i < 3; ++i) {
            if (c.totals[i] < 0) {
                q.nodes[i]->Fail();
            } else {
                q.nodes[i]->Backing(c.totals[i]);
            }
        }
        auto got = q.plugin->QueryBacking(base::Context::Background());
        EXPECT_EQ(got ? got->str() : got.error().Message(), c.want);
        std::vector<int> queries;
        for (const auto& n : q.nodes)
            queries.push_back(n->Queries());
        EXPECT_EQ(queries, c.wantQueries);
    }
}

}  // namespace
}  // namespace plugins
