#include "cosign/coordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "cosign/control.h"
#include "cosign/plan.h"
#include "cosign/relay_gate.h"
#include "cosign/signer_port.h"
#include "crypto/threshold/cmp/cmp_fixtures.h"
#include "crypto/threshold/cmp/scheme.h"
#include "crypto/threshold/registry.h"
#include "signer/signer.h"
#include "support/fake_ports.h"
#include "support/hang_limit.h"
#include "support/log_capture.h"
#include "support/memory_link.h"
#include "support/recovered_address.h"
#include "support/resealed.h"

namespace {

namespace cmp = threshold::cmp;
using namespace std::chrono_literals;

constexpr std::uint64_t kChain = 7;
const base::Address kRecipient{0xaa, 0xbb};

base::Hash32 depositDigest(std::uint64_t nonce, std::uint64_t amount) {
    return signer::AttestationDigest(
        signer::PackDeposit(kChain, nonce, kRecipient, base::BigInt(amount)));
}

// A deposit nonce whose signer set, with every party up, satisfies want.
std::uint64_t nonceWhere(int t, int n, const std::function<bool(const cosign::Plan&)>& want) {
    std::vector<int> all;
    for (int i = 0; i < n; ++i)
        all.push_back(i);
    for (std::uint64_t nonce = 1;; ++nonce) {
        if (want(*cosign::PlanFor(depositDigest(nonce, 100), n, t, all))) return nonce;
    }
}

// n co-signers of one dealt key in one process: each with its own coordinator, its own
// threshold signer and its own backing reading, joined by in-memory links.
class Cluster {
public:
    Cluster(int t, int n, cosign::Options opts)
        : net_(std::make_shared<support::MemoryNetwork>(n)), t_(t), n_(n) {
        const cmp::Dealt& d = cmptest::Dealing(t, n);
        readings_.assign(static_cast<std::size_t>(n), base::BigInt(1000));
        auto scheme = threshold::GetScheme(threshold::SchemeCMP).value();
        auto groupKey = scheme->ParsePublicKey(d.GroupKey).value();
        for (int i = 0; i < n; ++i) {
            cosign::Options o = opts;
            o.ChainID = kChain;
            o.ReadBacking = [this, i](const base::Context&) -> base::Result<base::BigInt> {
                std::lock_guard lock(mu_);
                return readings_[static_cast<std::size_t>(i)];
            };
            coords_.push_back(cosign::Coordinator::New(
                o, [net = net_, i](const cmp::Share&) { return net->Endpoint(i); }));
        }
        // As start-up makes them (main/signers_step.h): the signer with its port, then the
        // share attached to the port.
        for (int i = 0; i < n; ++i) {
            auto share = std::make_shared<const cmp::Share>(d.Parsed[static_cast<std::size_t>(i)]);
            auto& coord = coords_[static_cast<std::size_t>(i)];
            signers_.push_back(
                signer::NewThresholdSigner(scheme, std::make_shared<const cmp::KeyShare>(share),
                                           groupKey, coord)
                    .value());
            EXPECT_TRUE(coord->Attach(share));
            coord->Start(ctx_);
        }
    }
    ~Cluster() {
        ctx_.Cancel();
        for (auto& c : coords_)
            c->Stop();
        net_->Close();
    }

    support::MemoryNetwork& Net() { return *net_; }
    cosign::Coordinator& Coord(int i) { return *coords_.at(static_cast<std::size_t>(i)); }
    const signer::Signer& Signer(int i) { return signers_.at(static_cast<std::size_t>(i)); }
    void SetReading(int i, base::BigInt v) {
        std::lock_guard lock(mu_);
        readings_.at(static_cast<std::size_t>(i)) = std::move(v);
    }
    void Cancel() { ctx_.Cancel(); }

    // Every party sends every other the digest's signature, as its late answer to a DigestDerived
    // would; returns once each has handled them (a party's frames are handled in order, and
    // the announcement of the marker deposit comes after them).
    void LateNotices(const base::Hash32& digest, const base::Bytes& sig, std::uint64_t marker) {
        for (int to = 0; to < n_; ++to) {
            for (int from = 0; from < n_; ++from) {
                if (from == to) continue;
                const cosign::Control notice = cosign::SignatureNotice{digest, sig};
                ASSERT_TRUE(net_->Send(from, to, cosign::FrameKind::kControl, {},
                                       cosign::EncodeControl(notice)));
            }
            const cosign::Control mark = cosign::Relayed{{}, kChain, marker, "0xmarker"};
            ASSERT_TRUE(net_->Send((to + 1) % n_, to, cosign::FrameKind::kControl, {},
                                   cosign::EncodeControl(mark)));
        }
        for (int to = 0; to < n_; ++to) {
            while (!Coord(to).AnnouncedTx(kChain, marker))
                std::this_thread::sleep_for(5ms);
        }
    }

    // Each party's watcher asks for the deposit with its own amount, all at once.
    std::vector<base::Result<base::Bytes>> SignDeposit(std::uint64_t nonce,
                                                       const std::vector<int>& parties,
                                                       const std::vector<std::uint64_t>& amounts) {
        std::vector<std::optional<base::Result<base::Bytes>>> out(parties.size());
        std::vector<std::thread> threads;
        for (std::size_t k = 0; k < parties.size(); ++k) {
            threads.emplace_back([&, k] {
                out[k] = Signer(parties[k])
                             .SignDeposit(kChain, nonce, kRecipient, base::BigInt(amounts[k]));
            });
        }
        for (auto& th : threads)
            th.join();
        std::vector<base::Result<base::Bytes>> results;
        for (auto& r : out)
            results.push_back(std::move(*r));
        return results;
    }

    // Waits until every member of every set a deposit can fall on holds count presignatures
    // for it.
    void WaitForPool(std::size_t count) {
        std::vector<int> all;
        for (int i = 0; i < n_; ++i)
            all.push_back(i);
        for (const auto& set : cosign::WindowSets(all, t_)) {
            for (int member : set) {
                const auto deadline = std::chrono::steady_clock::now() + support::kHangLimit;
                while (Coord(member).Pooled(set) < count) {
                    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                        << "party " << member << "'s pool never filled";
                    std::this_thread::sleep_for(20ms);
                }
            }
        }
    }

private:
    std::shared_ptr<support::MemoryNetwork> net_;
    std::vector<std::shared_ptr<cosign::Coordinator>> coords_;
    std::vector<signer::Signer> signers_;
    std::mutex mu_;
    std::vector<base::BigInt> readings_;
    base::Context ctx_;
    int t_, n_;
};

std::string groupAddress(Cluster& c) {
    return base::HexEncode(c.Signer(0).Address());
}

}  // namespace

namespace {

// Waits for done() to hold; false when it did not within the hang limit.
bool waitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + support::kHangLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string recovered(std::uint64_t nonce, std::uint64_t amount, const base::Bytes& sig) {
    return support::RecoveredAddress(depositDigest(nonce, amount), sig, support::VForm::Plus27);
}

struct SizeCase {
    const char* name;
    int t, n;
    std::size_t pool;  // presignatures per set; 0: presigning in the session
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}

// Every party asks for the same deposit; each gets a signature that recovers to the group
// address, whether or not it was in the signer set. With a warm pool the pool is back to its
// size afterwards, without the used presignature.
class CosignSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(CosignSizes, EveryPartyGetsTheGroupSignature) {
    const SizeCase& c = GetParam();
    cosign::Options o;
    o.PoolSize = c.pool;
    o.RoundTimeout = 20s;
    Cluster cl(c.t, c.n, o);
    if (c.pool != 0) cl.WaitForPool(c.pool);
    std::vector<int> all;
    for (int i = 0; i < c.n; ++i)
        all.push_back(i);
    const std::uint64_t nonce = 11;
    auto got = cl.SignDeposit(nonce, all, std::vector<std::uint64_t>(all.size(), 100));
    for (std::size_t k = 0; k < got.size(); ++k) {
        SCOPED_TRACE("party " + std::to_string(k));
        ASSERT_TRUE(got[k]) << got[k].error().Message();
        EXPECT_EQ(recovered(nonce, 100, *got[k]), groupAddress(cl));
    }
    if (c.pool != 0) cl.WaitForPool(c.pool);  // refilled
    // Asked again (a replacement transaction), a party gives the same signature without its
    // co-signers.
    for (int i = 1; i < c.n; ++i)
        cl.Net().SetConnected(i, false);
    auto again = cl.SignDeposit(nonce, {0}, {100});
    ASSERT_TRUE(again[0]) << again[0].error().Message();
    EXPECT_EQ(*again[0], *got[0]);
}

// 3 of 5 repeats 2 of 3 at a larger size (and without a pool): heavy.
INSTANTIATE_TEST_SUITE_P(Cosign,
                         CosignSizes,
                         testing::Values(SizeCase{"T2of3", 2, 3, 1}, SizeCase{"T3of5", 3, 5, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two deposits in a row fall on the set {0, 2}, which party 2 leads and party 0 drives: they
// take both of its presignatures, party 0's by id as the joining member. The driver refills
// every set to its size and no member ever holds more.
TEST(Cosign, ThePoolRefillsASetDrainedByDepositsInARow) {
    cosign::Options o;
    o.PoolSize = 2;
    o.RoundTimeout = 20s;
    Cluster cl(2, 3, o);
    cl.WaitForPool(2);
    const std::vector<int> set{0, 2};
    std::vector<std::uint64_t> nonces;
    for (int k = 0; k < 2; ++k) {
        int seen = 0;
        nonces.push_back(nonceWhere(
            2, 3, [&](const cosign::Plan& p) { return p.Signers == set && ++seen == k + 1; }));
    }
    for (std::uint64_t nonce : nonces) {
        SCOPED_TRACE("nonce " + std::to_string(nonce));
        auto got = cl.SignDeposit(nonce, {0, 1, 2}, {100, 100, 100});
        for (const auto& g : got) {
            ASSERT_TRUE(g) << g.error().Message();
            EXPECT_EQ(recovered(nonce, 100, *g), groupAddress(cl));
        }
    }
    cl.WaitForPool(2);
    for (const auto& s : cosign::WindowSets({0, 1, 2}, 2)) {
        for (int member : s)
            EXPECT_LE(cl.Coord(member).Pooled(s), 2u) << "party " << member;
    }
}

// The planned set's other member has not seen the deposit yet while the third party has: the
// leader signs with the third party and never proposes to the slower member.
TEST(Cosign, TheLeaderSignsWithThePartiesThatDerivedTheDeposit) {
    cosign::Options o;
    o.PoolSize = 1;
    o.RoundTimeout = 20s;
    Cluster cl(2, 3, o);
    cl.WaitForPool(1);
    const std::uint64_t nonce = nonceWhere(2, 3, [](const cosign::Plan&) { return true; });
    const auto plan = *cosign::PlanFor(depositDigest(nonce, 100), 3, 2, {0, 1, 2});
    const int leader = plan.Leader;
    const int slow = plan.Signers[0] == leader ? plan.Signers[1] : plan.Signers[0];
    const int third = 3 - leader - slow;
    std::atomic<int> toSlow{0};
    cl.Net().SetTamper([&](int to, cosign::Frame& f) {
        if (to != slow || f.Kind != cosign::FrameKind::kControl) return true;
        auto c = cosign::DecodeControl(f.Body);
        if (c && std::holds_alternative<cosign::Propose>(*c)) ++toSlow;
        return true;
    });
    std::optional<base::Result<base::Bytes>> thirds;
    std::thread asker([&] { thirds = cl.SignDeposit(nonce, {third}, {100})[0]; });
    while (!cl.Coord(leader).DerivedBy(depositDigest(nonce, 100)).contains(third))
        std::this_thread::sleep_for(5ms);
    auto leaders = cl.SignDeposit(nonce, {leader}, {100})[0];
    asker.join();
    ASSERT_TRUE(leaders) << leaders.error().Message();
    ASSERT_TRUE(*thirds) << (*thirds).error().Message();
    EXPECT_EQ(recovered(nonce, 100, *leaders), groupAddress(cl));
    EXPECT_EQ(**thirds, *leaders);
    EXPECT_EQ(toSlow.load(), 0);
}

// Party 0 saw amount 100; its peers saw 999. They sign 999 between them; nobody co-signs
// party 0's digest, which it derived alone, so it gets no signature.
TEST(Cosign, NobodyCoSignsADigestItDidNotDerive) {
    cosign::Options o;
    o.PoolSize = 0;
    o.RoundTimeout = 1s;
    Cluster cl(2, 3, o);
    auto got = cl.SignDeposit(5, {0, 1, 2}, {100, 999, 999});
    ASSERT_FALSE(got[0]);
    EXPECT_TRUE(got[0].error().Is(cosign::ErrTooFewCosigners) ||
                got[0].error().Is(cosign::ErrNotSigned))
        << got[0].error().Message();
    for (int k : {1, 2}) {
        ASSERT_TRUE(got[static_cast<std::size_t>(k)])
            << got[static_cast<std::size_t>(k)].error().Message();
        EXPECT_EQ(recovered(5, 999, *got[static_cast<std::size_t>(k)]), groupAddress(cl));
    }
}

struct HungCase {
    const char* name;
    std::function<bool(const cosign::Plan&)> plan;  // where party 2, the silent one, stands
};

// Party 2 is connected but its watcher never asks for the deposit. Whether it was to lead or
// to follow, the session that waits for it ends at its time limit and a set without it signs.
TEST(Cosign, ASilentCoSignerIsLeftOut) {
    const HungCase cases[] = {
        {"silent leader", [](const cosign::Plan& p) { return p.Leader == 2; }},
        {"silent follower",
         [](const cosign::Plan& p) {
             return p.Leader != 2 && std::count(p.Signers.begin(), p.Signers.end(), 2) == 1;
         }},
    };
    cosign::Options o;
    o.PoolSize = 1;
    o.RoundTimeout = 1s;
    Cluster cl(2, 3, o);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cl.WaitForPool(1);
        const std::uint64_t nonce = nonceWhere(2, 3, c.plan);
        auto got = cl.SignDeposit(nonce, {0, 1}, {100, 100});
        for (auto& r : got) {
            ASSERT_TRUE(r) << r.error().Message();
            EXPECT_EQ(recovered(nonce, 100, *r), groupAddress(cl));
        }
    }
}

// Party 2 garbles every protocol message it sends: the session it is in aborts naming it, and
// the others sign without it.
TEST(Cosign, APartySendingABadMessageIsNamedAndLeftOut) {
    cosign::Options o;
    o.PoolSize = 0;
    o.RoundTimeout = 10s;
    Cluster cl(2, 3, o);
    // Party 2 signs what it garbles: its messages prove its fault.
    cl.Net().SetTamper([&cl](int to, cosign::Frame& f) {
        if (f.From == 2 && f.Kind == cosign::FrameKind::kProtocol && !f.Body.empty()) {
            (void)support::ResealEdited(cl.Net().Key(2), f, to, {{0, 2}, {1, 2}, {0, 1, 2}},
                                        [](base::Bytes& m) { m.back() ^= 1; });
        }
        return true;
    });
    const std::uint64_t nonce = nonceWhere(2, 3, [](const cosign::Plan& p) {
        return p.Leader != 2 && std::count(p.Signers.begin(), p.Signers.end(), 2) == 1;
    });
    support::LogCapture log;
    auto got = cl.SignDeposit(nonce, {0, 1, 2}, {100, 100, 100});
    for (int k : {0, 1}) {
        ASSERT_TRUE(got[static_cast<std::size_t>(k)])
            << got[static_cast<std::size_t>(k)].error().Message();
        EXPECT_EQ(recovered(nonce, 100, *got[static_cast<std::size_t>(k)]), groupAddress(cl));
    }
    EXPECT_NE(log.Text().find("cosign: party 2 left out of signing digest"), std::string::npos)
        << log.Text();
}

// Party 2 is outside the deposit's signer set and the set's members never derive it: party 2
// waits one round for the signature, plans again without the silent leader, and gives up when
// the call's limit (a round plus a presigning) is spent — not a limit per attempt.
TEST(Cosign, ANodeOutsideTheSignerSetWaitsWithinOneLimit) {
    cosign::Options o;
    o.PoolSize = 0;
    // One call's limit is 3 s; an attempt per planned set, each waiting out the whole limit,
    // would take four times that.
    o.RoundTimeout = 1s;
    o.PresignTimeout = 2s;
    Cluster cl(2, 3, o);
    const std::uint64_t nonce = nonceWhere(2, 3, [](const cosign::Plan& p) {
        return std::count(p.Signers.begin(), p.Signers.end(), 2) == 0;
    });
    const auto start = std::chrono::steady_clock::now();
    auto got = cl.SignDeposit(nonce, {2}, {100});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got[0]);
    EXPECT_TRUE(got[0].error().Is(cosign::ErrNotSigned) ||
                got[0].error().Is(cosign::ErrTooFewCosigners))
        << got[0].error().Message();
    EXPECT_LT(took, 7500ms) << "the limit of one call is 3s";
}

// Parties 0 and 1 (party 2 cut off) each derived two deposits, and their loops ask for them in
// opposite orders, each leading the first it asks for: told of both first, each node joins the
// other's session on a thread of its own, so neither loop waits out the other's round.
TEST(Cosign, ANodeBusyWithOneDepositJoinsTheSessionOfAnother) {
    cosign::Options o;
    o.PoolSize = 1;
    o.RoundTimeout = 30s;
    Cluster cl(2, 3, o);
    cl.Net().SetConnected(2, false);
    auto ledBy = [](int leader) {
        for (std::uint64_t nonce = 1;; ++nonce) {
            auto plan = cosign::PlanFor(depositDigest(nonce, 100), 3, 2, std::vector<int>{0, 1});
            if (plan->Leader == leader) return nonce;
        }
    };
    const std::uint64_t first0 = ledBy(0), first1 = ledBy(1);
    const std::vector<std::uint64_t> order[] = {{first0, first1}, {first1, first0}};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::vector<base::Result<base::Bytes>>> got(2);
    std::vector<std::thread> loops;
    for (int i = 0; i < 2; ++i) {
        loops.emplace_back([&, i] {
            auto& c = cl.Coord(i);
            for (std::uint64_t nonce : order[i])
                c.ExpectDeposit(kChain, nonce, kRecipient, base::BigInt(100));
            for (std::uint64_t nonce : order[i]) {
                got[static_cast<std::size_t>(i)].push_back(
                    cl.Signer(i).SignDeposit(kChain, nonce, kRecipient, base::BigInt(100)));
            }
        });
    }
    for (auto& t : loops)
        t.join();
    for (int i = 0; i < 2; ++i) {
        for (std::size_t k = 0; k < 2; ++k) {
            const auto& r = got[static_cast<std::size_t>(i)][k];
            ASSERT_TRUE(r) << r.error().Message();
            EXPECT_EQ(recovered(order[i][k], 100, *r), groupAddress(cl));
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, o.RoundTimeout / 2)
        << "a loop waited out a round";
}

// Party 2 hears from t−1 = 1 peer that it derived a deposit party 2 has not seen: its loop is
// told once to read its source early. Not for a deposit it expected itself.
TEST(Cosign, ANodeBehindItsPeersIsToldOnce) {
    cosign::Options o;
    o.PoolSize = 0;
    Cluster cl(2, 3, o);
    std::atomic<int> told{0};
    cl.Coord(2).OnPeersAhead([&] { ++told; });
    auto waitTold = [&](int want) {
        const auto deadline = std::chrono::steady_clock::now() + support::kHangLimit;
        while (told.load() < want && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(50ms);  // and nothing more comes
        return told.load();
    };
    cl.Coord(0).ExpectDeposit(kChain, 51, kRecipient, base::BigInt(100));
    EXPECT_EQ(waitTold(1), 1);
    cl.Coord(1).ExpectDeposit(kChain, 51, kRecipient, base::BigInt(100));
    EXPECT_EQ(waitTold(1), 1);
    cl.Coord(2).ExpectDeposit(kChain, 52, kRecipient, base::BigInt(100));
    cl.Coord(0).ExpectDeposit(kChain, 52, kRecipient, base::BigInt(100));
    EXPECT_EQ(waitTold(1), 1);
}

struct BackingCase {
    const char* name;
    std::int64_t skew;         // the proposed time stamp against the clock, in seconds
    std::uint64_t readingOff;  // the followers' own total, less the proposed one
    bool signs;
};

// The backing leader (party 0, the lowest up) proposes; the others co-sign only a total equal
// to their own reading and a time stamp within the tolerance of their clock. A follower's own
// backing loop gets nothing signed.
TEST(Cosign, BackingFollowsTheLeadersProposalWhenItChecksOut) {
    // clang-format off
    const BackingCase cases[] = {
        {"same total, now",          0,     0, true},
        {"within the tolerance",     -50,   0, true},
        {"total differs",            0,     1, false},
        {"time stamp too old",       -3600, 0, false},
        {"time stamp in the future", 120,   0, false},
    };
    // clang-format on
    cosign::Options o;
    o.PoolSize = 1;
    o.RoundTimeout = 1s;
    o.BackingTolerance = 60s;
    Cluster cl(2, 3, o);
    std::uint64_t total = 1000;  // one per case: a message signed once is not asked for again
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cl.WaitForPool(1);
        ++total;
        cl.SetReading(1, base::BigInt(total + c.readingOff));
        cl.SetReading(2, base::BigInt(total + c.readingOff));
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        const auto ts = static_cast<std::uint64_t>(now + c.skew);
        auto sig = cl.Signer(0).SignBacking(kChain, base::BigInt(total), ts);
        EXPECT_EQ(sig.has_value(), c.signs) << (sig ? "signed" : sig.error().Message());
        if (sig) {
            const base::Hash32 d =
                signer::AttestationDigest(signer::PackBacking(kChain, base::BigInt(total), ts));
            EXPECT_EQ(support::RecoveredAddress(d, *sig, support::VForm::Plus27), groupAddress(cl));
        }
    }
    auto own = cl.Signer(1).SignBacking(kChain, base::BigInt(1000), 1);
    ASSERT_FALSE(own);
    EXPECT_TRUE(own.error().Is(cosign::ErrNotBackingLeader)) << own.error().Message();
}

// The loops' signer of node i as start-up builds it: the node's own threshold signer behind
// the coordinator's port.
cosign::CosigningSigner loopSigner(Cluster& cl, int i) {
    return cosign::CosigningSigner(
        std::shared_ptr<const signer::Signer>(&cl.Signer(i), [](const signer::Signer*) {}),
        std::shared_ptr<cosign::Coordinator>(&cl.Coord(i), [](cosign::Coordinator*) {}));
}

std::uint64_t unixSeconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Only the backing leader's loop is handed the backing signature: a follower whose own loop
// reaches the total and time stamp it just co-signed gets the refusal that leaves it to the
// leader, also while its link to the leader is down.
TEST(Cosign, AFollowersLoopIsNeverHandedTheBackingSignature) {
    cosign::Options o;
    o.PoolSize = 0;  // the leader's set is the planned one, parties 0 and 1
    o.RoundTimeout = 1s;
    o.BackingTolerance = 60s;
    Cluster cl(2, 3, o);
    const std::uint64_t ts = unixSeconds();
    ASSERT_TRUE(loopSigner(cl, 0).SignBacking(kChain, base::BigInt(1000), ts));
    // Party 1, of the leader's signer set, co-signed it; party 2 did not.
    cl.Net().SetConnected(0, false);
    const std::pair<int, const char*> refusals[] = {
        {1,
         "signer: cosign: cosign: party 0 proposed this backing attestation: cosign: this node "
         "does not propose backing attestations"},
        {2,
         "signer: cosign: cosign: party 1 proposes the backing attestations: cosign: this node "
         "does not propose backing attestations"},
    };
    for (const auto& [i, want] : refusals) {
        SCOPED_TRACE(i);
        auto own = loopSigner(cl, i).SignBacking(kChain, base::BigInt(1000), ts);
        ASSERT_FALSE(own);
        EXPECT_TRUE(own.error().Is(cosign::ErrNotBackingLeader));
        EXPECT_EQ(own.error().Message(), want);
    }
}

// Every node starting at once: a node whose link to a lower party is not up yet waits for it
// before it proposes, and leaves the backing to it once it is up.
TEST(Cosign, ANodeStartingBeforeTheLowerPartysLinkLeavesTheBackingToIt) {
    cosign::Options o;
    o.PoolSize = 0;
    o.RoundTimeout = 5s;  // the wait ends when the link comes up, or the test has failed
    o.BackingTolerance = 60s;
    Cluster cl(2, 3, o);
    cl.Net().SetConnected(0, false);
    support::LogCapture log;
    std::optional<base::Result<base::Bytes>> own;
    std::thread node1(
        [&] { own = loopSigner(cl, 1).SignBacking(kChain, base::BigInt(1000), unixSeconds()); });
    const auto deadline = std::chrono::steady_clock::now() + support::kHangLimit;
    while (log.Text().find("cosign: no lower party reachable; waiting up to 5s for one to lead "
                           "the backing attestation") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    cl.Net().SetConnected(0, true);
    node1.join();
    ASSERT_FALSE(*own);
    EXPECT_TRUE(own->error().Is(cosign::ErrNotBackingLeader)) << own->error().Message();
}

// With nobody to sign with, a signature waits at most its time limit for links to come up;
// cancelling the service ends a wait at once, however long its limit.
TEST(Cosign, TooFewCoSignersOrAStopEndTheWait) {
    {
        cosign::Options o;
        o.PoolSize = 0;
        o.RoundTimeout = 200ms;
        Cluster cl(2, 3, o);
        cl.Net().SetConnected(1, false);
        cl.Net().SetConnected(2, false);
        support::LogCapture log;
        auto alone = cl.SignDeposit(3, {0}, {100});
        ASSERT_FALSE(alone[0]);
        EXPECT_TRUE(alone[0].error().Is(cosign::ErrTooFewCosigners)) << alone[0].error().Message();
        EXPECT_NE(
            log.Text().find("cosign: too few co-signers reachable: 1 of 3 parties up, 2 needed"),
            std::string::npos)
            << log.Text();
    }
    cosign::Options o;
    o.PoolSize = 0;
    o.RoundTimeout = 1h;
    Cluster cl(2, 3, o);
    cl.Net().SetConnected(2, false);  // party 1 is up, but its watcher never asks
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        cl.Cancel();
    });
    auto waiting = cl.SignDeposit(3, {0}, {100});
    stopper.join();
    ASSERT_FALSE(waiting[0]);
    EXPECT_TRUE(waiting[0].error().Is(cosign::ErrStopped)) << waiting[0].error().Message();
}

// The tag of party i's relay, ending each of its transaction hashes.
std::string party(int i) {
    return "/" + std::to_string(i);
}

// Each node's relay behind its gate, for one cluster.
struct Relaying {
    Relaying(Cluster& cl, int n, base::Duration grace, int failing = -1) {
        for (int i = 0; i < n; ++i) {
            relays.push_back(std::make_shared<support::FakeRelay>(party(i)));
            if (i == failing) relays.back()->FailDeposits();
            gates.push_back(std::make_unique<cosign::RelayGate>(
                relays.back(), std::shared_ptr<cosign::Coordinator>(&cl.Coord(i), [](auto*) {}),
                grace));
        }
    }
    // The parties' gates take the deposit at once, each with its own signature.
    std::vector<base::Result<std::string>> Submit(
        std::uint64_t nonce,
        const std::vector<int>& parties,
        const std::vector<base::Result<base::Bytes>>& sigs) {
        std::vector<std::optional<base::Result<std::string>>> out(parties.size());
        std::vector<std::thread> threads;
        for (std::size_t k = 0; k < parties.size(); ++k) {
            threads.emplace_back([&, k] {
                out[k] = gates[static_cast<std::size_t>(parties[k])]->SubmitDeposit(
                    ctx, kChain, nonce, kRecipient, base::BigInt(100), *sigs[k]);
            });
        }
        for (auto& t : threads)
            t.join();
        std::vector<base::Result<std::string>> results;
        for (auto& r : out)
            results.push_back(std::move(*r));
        return results;
    }
    // Waits until no gate holds a deposit any more: its last one is due a few grace periods
    // after the signature; the limit only ends a hung gate.
    void Settle() {
        const auto deadline = std::chrono::steady_clock::now() + 5min;
        while (std::chrono::steady_clock::now() < deadline) {
            bool idle = true;
            for (auto& g : gates)
                idle = idle && g->StandingBy() == 0;
            if (idle) return;
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "a gate still holds a deposit";
    }
    int Sends() {
        int total = 0;
        for (auto& r : relays)
            total += r->Sends();
        return total;
    }
    // A follower's answer: the announced transaction, or standing by.
    static void ExpectTakenOrStandingBy(const base::Result<std::string>& r, const std::string& tx) {
        if (r) {
            EXPECT_EQ(*r, tx);
        } else {
            EXPECT_TRUE(r.error().Is(cosign::ErrStandingBy)) << r.error().Message();
            EXPECT_TRUE(r.error().Is(watcher::ErrDeferred));
        }
    }

    base::Context ctx;
    std::vector<std::shared_ptr<support::FakeRelay>> relays;
    std::vector<std::unique_ptr<cosign::RelayGate>> gates;
};

// Every node hands the signed deposit to its gate at once: the session's leader sends it and
// the others stand by without holding up their loops; when the leader's send fails, the next
// node after it sends once its grace has passed, and the one after that takes that node's
// transaction.
TEST(Cosign, OneNodeSendsEachDeposit) {
    cosign::Options o;
    o.PoolSize = 1;
    o.RoundTimeout = 5s;
    Cluster cl(2, 3, o);
    cl.WaitForPool(1);
    for (bool leaderFails : {false, true}) {
        SCOPED_TRACE(leaderFails ? "the leader's send fails" : "the leader sends");
        const std::uint64_t nonce = leaderFails ? 21 : 22;
        auto sigs = cl.SignDeposit(nonce, {0, 1, 2}, {100, 100, 100});
        for (const auto& s : sigs)
            ASSERT_TRUE(s) << s.error().Message();
        const auto plan =
            *cosign::PlanFor(depositDigest(nonce, 100), 3, 2, std::vector<int>{0, 1, 2});
        Relaying r(cl, 3, 1s, leaderFails ? plan.Leader : -1);
        auto sent = r.Submit(nonce, {0, 1, 2}, sigs);
        r.Settle();
        const int next = (plan.Leader + 1) % 3;
        const int sender = leaderFails ? next : plan.Leader;
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE("party " + std::to_string(i));
            const bool sends = i == sender || (leaderFails && i == plan.Leader);
            EXPECT_EQ(r.relays[static_cast<std::size_t>(i)]->Sends(), sends ? 1 : 0);
            const auto& got = sent[static_cast<std::size_t>(i)];
            if (i == plan.Leader) {
                EXPECT_EQ(got.has_value(), !leaderFails);
                continue;
            }
            Relaying::ExpectTakenOrStandingBy(got, "0xdep" + std::to_string(nonce) + party(sender));
        }
    }
}

// The deposit was minted by a transaction whose announcement never came (or by another
// session's leader): no node sends it again, the leader included. A record that cannot be
// read does not stop the deposit.
TEST(Cosign, NoNodeSendsADepositTheContractRecordsMinted) {
    struct Case {
        const char* name;
        base::Result<bool> minted;
    };
    const Case cases[] = {{"minted", true},
                          {"record unreadable", base::Failf("relay read minted: reverted")}};
    cosign::Options o;
    o.PoolSize = 1;
    o.RoundTimeout = 5s;
    Cluster cl(2, 3, o);
    std::uint64_t nonce = 30, marker = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cl.WaitForPool(1);
        ++nonce;
        auto sigs = cl.SignDeposit(nonce, {0, 1, 2}, {100, 100, 100});
        for (const auto& s : sigs)
            ASSERT_TRUE(s) << s.error().Message();
        const auto plan =
            *cosign::PlanFor(depositDigest(nonce, 100), 3, 2, std::vector<int>{0, 1, 2});
        const base::Hash32 digest = depositDigest(nonce, 100);
        std::vector<cosign::Coordinator::RelayTurn> turns;
        for (int i = 0; i < 3; ++i)
            turns.push_back(cl.Coord(i).TurnOf(digest));
        Relaying r(cl, 3, 1s);
        for (auto& relay : r.relays)
            relay->SetMinted(c.minted);
        // The peers' answers to a DigestDerived that reached them late restart no grace and make
        // none of them the leader: neither before the gates decide nor while they stand by.
        cl.LateNotices(digest, *sigs[0], ++marker);
        auto sent = r.Submit(nonce, {0, 1, 2}, sigs);
        cl.LateNotices(digest, *sigs[0], ++marker);
        r.Settle();
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE("party " + std::to_string(i));
            const auto turn = cl.Coord(i).TurnOf(digest);
            EXPECT_EQ(turn.Leader, plan.Leader);
            EXPECT_EQ(turn.Rank, turns[static_cast<std::size_t>(i)].Rank);
            EXPECT_EQ(turn.Signed, turns[static_cast<std::size_t>(i)].Signed);
        }
        for (int i = 0; i < 3; ++i) {
            const auto& got = sent[static_cast<std::size_t>(i)];
            if (i != plan.Leader) {
                Relaying::ExpectTakenOrStandingBy(
                    got, "0xdep" + std::to_string(nonce) + party(plan.Leader));
            } else if (c.minted) {
                ASSERT_FALSE(got);
                EXPECT_TRUE(got.error().Is(cosign::ErrMintedElsewhere)) << got.error().Message();
                EXPECT_TRUE(got.error().Is(watcher::ErrMintedElsewhere));
            } else {
                EXPECT_TRUE(got) << got.error().Message();
            }
        }
        EXPECT_EQ(r.Sends(), c.minted ? 0 : 1);
    }
}

// With a ledger a follower's build stands by (the loop keeps the deposit pending) until the
// leader's transaction is announced, which it then records as its own; a follower whose grace
// passed without one builds and sends the deposit itself.
TEST(Cosign, AFollowersBuildStandsByForTheLeadersTransaction) {
    cosign::Options o;
    o.PoolSize = 1;
    o.RoundTimeout = 5s;
    Cluster cl(2, 3, o);
    for (bool leaderSends : {true, false}) {
        SCOPED_TRACE(leaderSends ? "the leader sends" : "the leader is silent");
        cl.WaitForPool(1);
        const std::uint64_t nonce = leaderSends ? 41 : 42;
        auto sigs = cl.SignDeposit(nonce, {0, 1, 2}, {100, 100, 100});
        for (const auto& s : sigs)
            ASSERT_TRUE(s) << s.error().Message();
        const auto plan =
            *cosign::PlanFor(depositDigest(nonce, 100), 3, 2, std::vector<int>{0, 1, 2});
        const int next = (plan.Leader + 1) % 3;
        // Long enough that the first build falls within the grace on a loaded machine.
        const auto grace = leaderSends ? base::Duration(1h) : base::Duration(1s);
        Relaying r(cl, 3, grace);
        auto build = [&](int i) {
            return r.gates[static_cast<std::size_t>(i)]->BuildDeposit(
                r.ctx, kChain, nonce, kRecipient, base::BigInt(100),
                *sigs[static_cast<std::size_t>(i)], relay::TxPricing{});
        };
        auto early = build(next);
        ASSERT_FALSE(early);
        EXPECT_TRUE(early.error().Is(watcher::ErrDeferred)) << early.error().Message();
        if (leaderSends) {
            auto led = build(plan.Leader);
            ASSERT_TRUE(led) << led.error().Message();
            EXPECT_EQ(r.gates[static_cast<std::size_t>(plan.Leader)]->Send(r.ctx, *led).Answer,
                      relay::SendAnswer::kAccepted);
            ASSERT_TRUE(
                waitUntil([&] { return cl.Coord(next).AnnouncedTx(kChain, nonce).has_value(); }));
            auto taken = build(next);
            ASSERT_TRUE(taken) << taken.error().Message();
            EXPECT_EQ(taken->Hash, led->Hash);
            EXPECT_TRUE(taken->Signed.empty());
            // The leader replaces its transaction; the replacement is mined. The follower's
            // ledger holds the first hash, which stands for the replacement.
            cl.Coord(plan.Leader)
                .AnnounceRelayed(depositDigest(nonce, 100), kChain, nonce, "0xreplacement");
            r.relays[static_cast<std::size_t>(next)]->Mine("0xreplacement");
            ASSERT_TRUE(waitUntil(
                [&] { return cl.Coord(next).AnnouncedTx(kChain, nonce) == "0xreplacement"; }));
            auto receipt = r.gates[static_cast<std::size_t>(next)]->Receipt(r.ctx, led->Hash);
            ASSERT_TRUE(receipt) << receipt.error().Message();
            EXPECT_EQ(*receipt, relay::ReceiptOutcome::kSucceeded);
            continue;
        }
        // Its turn comes a grace or two after the signature, by its rank behind the sender the
        // first notice named; until then it stands by.
        auto own = build(next);
        const auto deadline = std::chrono::steady_clock::now() + support::kHangLimit;
        while (!own && own.error().Is(watcher::ErrDeferred) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            own = build(next);
        }
        ASSERT_TRUE(own) << own.error().Message();
        EXPECT_EQ(own->Hash, "0xdep" + std::to_string(nonce) + party(next));
        EXPECT_EQ(r.gates[static_cast<std::size_t>(next)]->Send(r.ctx, *own).Answer,
                  relay::SendAnswer::kAccepted);
        EXPECT_EQ(r.Sends(), 1);
    }
}

// Party 2 was cut off while the others signed and sent the deposit. When it is back and its
// own watcher derives the deposit, it gets the group's signature and the transaction sent
// from the others, whether the rotation makes it the leader or not, and sends nothing itself.
TEST(Cosign, ALateNodeTakesTheSignatureAndTheTransaction) {
    struct Case {
        const char* name;
        bool lateLeads;
    };
    const Case cases[] = {{"late follower", false}, {"late leader", true}};
    cosign::Options o;
    o.PoolSize = 1;
    o.RoundTimeout = 2s;
    Cluster cl(2, 3, o);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cl.WaitForPool(1);
        const std::uint64_t nonce =
            nonceWhere(2, 3, [&](const cosign::Plan& p) { return (p.Leader == 2) == c.lateLeads; });
        cl.Net().SetConnected(2, false);
        auto first = cl.SignDeposit(nonce, {0, 1}, {100, 100});
        ASSERT_TRUE(first[0] && first[1]);
        Relaying r(cl, 3, 1s);
        auto sent = r.Submit(nonce, {0, 1}, first);
        r.Settle();
        ASSERT_EQ(r.Sends(), 1);
        const std::string tx =
            "0xdep" + std::to_string(nonce) + party(r.relays[0]->Sends() == 1 ? 0 : 1);
        for (const auto& got : sent)
            Relaying::ExpectTakenOrStandingBy(got, tx);

        cl.Net().SetConnected(2, true);
        auto late = cl.SignDeposit(nonce, {2}, {100});
        ASSERT_TRUE(late[0]) << late[0].error().Message();
        EXPECT_EQ(*late[0], *first[0]);
        auto sent2 = r.gates[2]->SubmitDeposit(r.ctx, kChain, nonce, kRecipient, 100, *late[0]);
        ASSERT_TRUE(sent2) << sent2.error().Message();
        EXPECT_EQ(*sent2, tx);
        EXPECT_EQ(r.relays[2]->Sends(), 0);
    }
}

}  // namespace
