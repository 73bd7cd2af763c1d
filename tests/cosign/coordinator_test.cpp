#include "cosign/coordinator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
#include "relay/calldata.h"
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

// The first deposit nonce after after whose signer set, with every party up, satisfies want.
std::uint64_t nonceWhere(int t,
                         int n,
                         const std::function<bool(const cosign::Plan&)>& want,
                         std::uint64_t after = 0) {
    std::vector<int> all;
    for (int i = 0; i < n; ++i)
        all.push_back(i);
    for (std::uint64_t nonce = after + 1;; ++nonce) {
        if (want(*cosign::PlanFor(depositDigest(nonce, 100), n, t, all))) return nonce;
    }
}

// n co-signers of one dealt key in one process: each with its own coordinator, its own
// threshold signer and its own backing reading, joined by in-memory links.
class Cluster {
public:
    // tamper, when given, sees every frame from the first on.
    Cluster(int t,
            int n,
            cosign::Options opts,
            std::function<bool(int to, cosign::Frame& f)> tamper = nullptr)
        : net_(std::make_shared<support::MemoryNetwork>(n)), t_(t), n_(n) {
        if (tamper) net_->SetTamper(std::move(tamper));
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
    int Parties() const { return n_; }
    int Threshold() const { return t_; }
    const base::Bytes& KeyID() const { return cmptest::Dealing(t_, n_).Parsed[0].KeyID; }
    // A control frame that party from sends, as a peer holding only its TLS key can.
    void SendAs(int from, int to, const base::Bytes& session, const cosign::Control& c) {
        ASSERT_TRUE(
            net_->Send(from, to, cosign::FrameKind::kControl, session, cosign::EncodeControl(c)));
    }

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
            const cosign::Control mark =
                cosign::Relayed{{}, kChain, marker, support::FakeChain::HashOf("marker")};
            ASSERT_TRUE(net_->Send((to + 1) % n_, to, cosign::FrameKind::kControl, {},
                                   cosign::EncodeControl(mark)));
        }
        for (int to = 0; to < n_; ++to) {
            while (Coord(to).AnnouncedTxs(kChain, marker).empty())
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

// How often what occurs in text.
int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::string recovered(std::uint64_t nonce, std::uint64_t amount, const base::Bytes& sig) {
    return support::RecoveredAddress(depositDigest(nonce, amount), sig, support::VForm::Plus27);
}

struct SizeCase {
    const char* name;
    int t, n;
    std::size_t pool;  // presignatures per set; 0: presigning in the session
};

// A parameterised suite's test names: each case's own.
template <class Case>
std::string caseName(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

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
                         caseName<SizeCase>);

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

bool isMember(const cosign::Plan& p, int party) {
    return std::binary_search(p.Signers.begin(), p.Signers.end(), party);
}

// Whether f is a control frame of type C.
template <typename C>
bool isControl(const cosign::Frame& f) {
    if (f.Kind != cosign::FrameKind::kControl) return false;
    auto c = cosign::DecodeControl(f.Body);
    return c && std::holds_alternative<C>(*c);
}

std::vector<int> partiesBelow(int n) {
    std::vector<int> out;
    for (int i = 0; i < n; ++i)
        out.push_back(i);
    return out;
}

class CosignCulprit : public testing::TestWithParam<SizeCase> {};

// The highest party garbles every protocol message it sends: the session it is in aborts,
// its honest members name it, and the others sign without it. A party that named it keeps it
// out of its next calls: leading the next deposits whose planned set holds it, that party
// never proposes to it, waits for it or leaves it out again.
TEST_P(CosignCulprit, IsNamedAndStaysOutOfTheNextCalls) {
    const SizeCase& c = GetParam();
    cosign::Options o;
    o.PoolSize = 0;
    o.RoundTimeout = 10s;
    Cluster cl(c.t, c.n, o);
    const int culprit = c.n - 1;
    // Every signer set the culprit may be in: its garbled messages are sealed under one of them.
    std::vector<std::vector<int>> sets;
    for (unsigned mask = 1; mask < (1u << c.n); ++mask) {
        std::vector<int> set;
        for (int k = 0; k < c.n; ++k) {
            if (mask & (1u << k)) set.push_back(k);
        }
        if (static_cast<int>(set.size()) >= c.t &&
            std::binary_search(set.begin(), set.end(), culprit)) {
            sets.push_back(std::move(set));
        }
    }
    std::atomic<int> toCulprit{0};
    // The culprit signs what it garbles: its messages prove its fault.
    cl.Net().SetTamper([&](int to, cosign::Frame& f) {
        if (f.From == culprit && f.Kind == cosign::FrameKind::kProtocol && !f.Body.empty()) {
            (void)support::ResealEdited(cl.Net().Key(culprit), f, to, sets,
                                        [](base::Bytes& m) { m.back() ^= 1; });
        }
        if (to == culprit && isControl<cosign::Propose>(f)) ++toCulprit;
        return true;
    });
    const std::vector<int> all = partiesBelow(c.n), honest = partiesBelow(c.n - 1);
    auto signs = [&](std::uint64_t nonce, const std::vector<int>& parties) {
        auto got = cl.SignDeposit(nonce, parties, std::vector<std::uint64_t>(parties.size(), 100));
        for (std::size_t k = 0; k < got.size(); ++k) {
            SCOPED_TRACE("party " + std::to_string(parties[k]));
            ASSERT_TRUE(got[k]) << got[k].error().Message();
            EXPECT_EQ(recovered(nonce, 100, *got[k]), groupAddress(cl));
        }
    };
    std::uint64_t nonce = nonceWhere(c.t, c.n, [&](const cosign::Plan& p) {
        return p.Leader != culprit && isMember(p, culprit);
    });
    std::set<int> named;
    {
        support::LogCapture log;
        signs(nonce, all);
        EXPECT_NE(log.Text().find("cosign: party " + std::to_string(culprit) +
                                  " excluded from co-signing for 10m0s: named by an abort"),
                  std::string::npos)
            << log.Text();
        const auto plan = *cosign::PlanFor(depositDigest(nonce, 100), c.n, c.t, all);
        named.insert(plan.Signers.begin(), plan.Signers.end());
        named.erase(culprit);
    }
    for (const char* next : {"the next call", "the one after"}) {
        SCOPED_TRACE(next);
        nonce = nonceWhere(
            c.t, c.n,
            [&](const cosign::Plan& p) { return named.contains(p.Leader) && isMember(p, culprit); },
            nonce);
        toCulprit = 0;
        support::LogCapture log;
        signs(nonce, honest);
        EXPECT_EQ(toCulprit.load(), 0);
        EXPECT_EQ(log.Text().find("left out"), std::string::npos) << log.Text();
        EXPECT_EQ(log.Text().find("no word from party"), std::string::npos) << log.Text();
    }
}

INSTANTIATE_TEST_SUITE_P(Cosign,
                         CosignCulprit,
                         testing::Values(SizeCase{"T2of3", 2, 3, 0}, SizeCase{"T3of5", 3, 5, 0}),
                         caseName<SizeCase>);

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
    const char* refusal;       // the followers' line; nullptr: they co-sign
};

// The backing leader (party 0, the lowest up) proposes; the others co-sign only a total equal
// to their own reading and a time stamp neither older than the tolerance nor more than the
// skew ahead of their clock. A refusal is a line and a Leave of the leader's session. A
// follower's own backing loop gets nothing signed.
TEST(Cosign, BackingFollowsTheLeadersProposalWhenItChecksOut) {
    // clang-format off
    const BackingCase cases[] = {
        {"same total, now",          0,     0, nullptr},
        {"within the tolerance",     -50,   0, nullptr},
        {"total differs",            0,     1, "differs from this node's reading"},
        {"time stamp too old",       -3600, 0, "s old by this node's clock (tolerance 1m0s)"},
        {"ahead beyond the skew",    30,    0, "30s ahead of this node's clock (at most 5s)"},
        {"time stamp in the future", 120,   0, "120s ahead of this node's clock (at most 5s)"},
    };
    // clang-format on
    cosign::Options o;
    o.PoolSize = 1;
    o.RoundTimeout = 1s;
    o.BackingTolerance = 60s;
    Cluster cl(2, 3, o);
    std::atomic<int> leaves{0};
    cl.Net().SetTamper([&](int to, cosign::Frame& f) {
        if (to == 0 && !f.Session.empty() && isControl<cosign::Leave>(f)) ++leaves;
        return true;
    });
    std::uint64_t total = 1000;  // one per case: a message signed once is not asked for again
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cl.WaitForPool(1);
        ++total;
        leaves = 0;
        cl.SetReading(1, base::BigInt(total + c.readingOff));
        cl.SetReading(2, base::BigInt(total + c.readingOff));
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        const auto ts = static_cast<std::uint64_t>(now + c.skew);
        support::LogCapture log;
        auto sig = cl.Signer(0).SignBacking(kChain, base::BigInt(total), ts);
        EXPECT_EQ(sig.has_value(), c.refusal == nullptr)
            << (sig ? "signed" : sig.error().Message());
        if (sig) {
            const base::Hash32 d =
                signer::AttestationDigest(signer::PackBacking(kChain, base::BigInt(total), ts));
            EXPECT_EQ(support::RecoveredAddress(d, *sig, support::VForm::Plus27), groupAddress(cl));
            continue;
        }
        EXPECT_NE(log.Text().find("cosign: refused the backing attestation of party 0: "),
                  std::string::npos)
            << log.Text();
        EXPECT_NE(log.Text().find(c.refusal), std::string::npos) << log.Text();
        EXPECT_GT(leaves.load(), 0);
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

// Only the backing leader's loop is handed the backing signature: a party whose own loop
// reaches the total and time stamp it checked for the leader (a member co-signing it, the
// other checking it and taking the signature) gets the refusal that leaves it to the leader,
// also while its link to the leader is down.
TEST(Cosign, AFollowersLoopIsNeverHandedTheBackingSignature) {
    cosign::Options o;
    o.PoolSize = 0;  // the leader's set is the planned one, parties 0 and 1
    o.RoundTimeout = 1s;
    o.BackingTolerance = 60s;
    Cluster cl(2, 3, o);
    const std::uint64_t ts = unixSeconds();
    support::LogCapture log;
    ASSERT_TRUE(loopSigner(cl, 0).SignBacking(kChain, base::BigInt(1000), ts));
    // Both others are done with the proposal: co-signed it, or (on a loaded machine, past the
    // 1 s round) gave up on it; either way each remembers it as party 0's.
    ASSERT_TRUE(waitUntil([&] {
        return occurrences(log.Text(), "co-signed the backing") +
                   occurrences(log.Text(),
                               "co-signing the backing attestation of party 0 failed") >=
               2;
    })) << log.Text();
    cl.Net().SetConnected(0, false);
    struct Refusal {
        int party;
        std::uint64_t ts;
        const char* want;
    };
    const Refusal refusals[] = {
        {1, ts,
         "signer: cosign: cosign: party 0 proposed this backing attestation: cosign: this node "
         "does not propose backing attestations"},
        {2, ts,
         "signer: cosign: cosign: party 0 proposed this backing attestation: cosign: this node "
         "does not propose backing attestations"},
        {2, ts + 1,
         "signer: cosign: cosign: party 1 proposes the backing attestations: cosign: this node "
         "does not propose backing attestations"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.party);
        auto own = loopSigner(cl, r.party).SignBacking(kChain, base::BigInt(1000), r.ts);
        ASSERT_FALSE(own);
        EXPECT_TRUE(own.error().Is(cosign::ErrNotBackingLeader));
        EXPECT_EQ(own.error().Message(), r.want);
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

// A party proposing out of turn (party 1, while party 0 leads) is refused with a line and a
// Leave of its session, whatever its total and time stamp.
TEST(Cosign, ABackingProposalOutOfTurnIsRefusedWithAnAnswer) {
    cosign::Options o;
    o.PoolSize = 0;
    o.RoundTimeout = 1s;
    Cluster cl(2, 3, o);
    const base::Bytes session(32, 0x5a);
    std::atomic<int> leaves{0};
    cl.Net().SetTamper([&](int to, cosign::Frame& f) {
        if (to == 1 && f.From == 2 && f.Session == session && isControl<cosign::Leave>(f)) {
            ++leaves;
        }
        return true;
    });
    support::LogCapture log;
    cl.SendAs(
        1, 2, session,
        cosign::BackingProposal{signer::PackBacking(kChain, base::BigInt(1000), unixSeconds())});
    ASSERT_TRUE(waitUntil([&] { return leaves.load() == 1; }));
    EXPECT_NE(log.Text().find("cosign: refused the backing attestation of party 1: party 0 leads "
                              "the backing attestations now"),
              std::string::npos)
        << log.Text();
}

class CosignBackingTurn : public testing::TestWithParam<SizeCase> {};

// Party 0, the lowest, is up but never proposes: after a backing interval without an
// attestation party 1 leads, and once it attested the lowest party leads again.
TEST_P(CosignBackingTurn, ASilentBackingLeaderIsReplacedAfterAnInterval) {
    const SizeCase& c = GetParam();
    cosign::Options o;
    o.PoolSize = c.pool;
    o.RoundTimeout = 2s;
    o.BackingInterval = 6s;  // longer than the round either side of a turn
    Cluster cl(c.t, c.n, o);
    const char* const zeroLeads =
        "signer: cosign: cosign: party 0 proposes the backing attestations: cosign: this node "
        "does not propose backing attestations";
    auto first = loopSigner(cl, 1).SignBacking(kChain, base::BigInt(1000), unixSeconds());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().Message(), zeroLeads);
    std::optional<base::Result<base::Bytes>> led;
    ASSERT_TRUE(waitUntil([&] {
        led = loopSigner(cl, 1).SignBacking(kChain, base::BigInt(1000), unixSeconds());
        return led->has_value() || !led->error().Is(cosign::ErrNotBackingLeader);
    }));
    ASSERT_TRUE(*led) << (*led).error().Message();
    auto after = loopSigner(cl, 1).SignBacking(kChain, base::BigInt(1000), unixSeconds() + 1);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().Message(), zeroLeads);
}

INSTANTIATE_TEST_SUITE_P(Cosign,
                         CosignBackingTurn,
                         testing::Values(SizeCase{"T2of3", 2, 3, 0}, SizeCase{"T3of5", 3, 5, 0}),
                         caseName<SizeCase>);

class CosignRestart : public testing::TestWithParam<SizeCase> {};

// The deposit's planned leader was cut off while the others signed it (as if it restarted):
// back, and asked by its own watcher, it takes the signature they hold without proposing a
// session.
TEST_P(CosignRestart, ALateLeaderTakesTheHeldSignatureWithoutLeading) {
    const SizeCase& c = GetParam();
    cosign::Options o;
    o.PoolSize = c.pool;
    o.RoundTimeout = 5s;
    Cluster cl(c.t, c.n, o);
    const int late = c.n - 1;
    std::atomic<int> proposed{0};
    cl.Net().SetTamper([&](int, cosign::Frame& f) {
        if (f.From == late && isControl<cosign::Propose>(f)) ++proposed;
        return true;
    });
    const std::uint64_t nonce =
        nonceWhere(c.t, c.n, [&](const cosign::Plan& p) { return p.Leader == late; });
    cl.Net().SetConnected(late, false);
    const std::vector<int> others = partiesBelow(c.n - 1);
    auto held = cl.SignDeposit(nonce, others, std::vector<std::uint64_t>(others.size(), 100));
    ASSERT_TRUE(held[0]) << held[0].error().Message();
    cl.Net().SetConnected(late, true);
    auto got = cl.SignDeposit(nonce, {late}, {100});
    ASSERT_TRUE(got[0]) << got[0].error().Message();
    EXPECT_EQ(*got[0], *held[0]);
    EXPECT_EQ(proposed.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cosign,
                         CosignRestart,
                         testing::Values(SizeCase{"T2of3", 2, 3, 1}, SizeCase{"T3of5", 3, 5, 0}),
                         caseName<SizeCase>);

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

// The hash of party i's transaction of the deposit with nonce, as its relay sends it first.
std::string txOf(std::uint64_t nonce, int i) {
    return support::FakeChain::HashOf("0xdep" + std::to_string(nonce) + party(i));
}

// Each node's relay behind its gate, for one cluster, over one destination.
struct Relaying {
    Relaying(Cluster& cl, int n, base::Duration grace, int failing = -1) {
        for (int i = 0; i < n; ++i) {
            relays.push_back(std::make_shared<support::FakeRelay>(chain, party(i)));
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
    std::shared_ptr<support::FakeChain> chain = std::make_shared<support::FakeChain>();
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
            Relaying::ExpectTakenOrStandingBy(got, txOf(nonce, sender));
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
                Relaying::ExpectTakenOrStandingBy(got, txOf(nonce, plan.Leader));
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
        r.chain->Hold(true);  // the leader's first transaction is not mined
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
                waitUntil([&] { return !cl.Coord(next).AnnouncedTxs(kChain, nonce).empty(); }));
            auto taken = build(next);
            ASSERT_TRUE(taken) << taken.error().Message();
            EXPECT_EQ(taken->Hash, led->Hash);
            EXPECT_TRUE(taken->Signed.empty());
            // The leader replaces its transaction; the replacement is mined. The follower's
            // ledger holds the first hash, which stands for the replacement.
            const std::string replacement = support::FakeChain::HashOf("replacement");
            r.chain->Put(replacement, support::FakeChain::kContract,
                         relay::DepositCalldata(kChain, nonce, kRecipient, base::BigInt(100),
                                                *sigs[static_cast<std::size_t>(plan.Leader)]));
            r.chain->Mine(replacement);
            cl.Coord(plan.Leader)
                .AnnounceRelayed(depositDigest(nonce, 100), kChain, nonce, replacement);
            ASSERT_TRUE(waitUntil([&] {
                return cl.Coord(next).AnnouncedTxs(kChain, nonce) ==
                       std::vector<std::string>{replacement};
            }));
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
        EXPECT_EQ(own->Hash, txOf(nonce, next));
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
        const std::string tx = txOf(nonce, r.relays[0]->Sends() == 1 ? 0 : 1);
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

// What a compromised co-signer announces for the deposits of one case.
enum class Lie { kInvented, kOneForTwo, kUnrelated, kLineFeed, kFlood };

struct LieCase {
    const char* name;
    Lie lie;
};

// The announcements of the lie for the deposits with nonces, as the liar sends them.
std::vector<cosign::Relayed> lies(Lie lie,
                                  const std::vector<std::uint64_t>& nonces,
                                  support::FakeChain& chain) {
    std::vector<cosign::Relayed> out;
    const std::string unrelated = support::FakeChain::HashOf("unrelated");
    // A mined transaction that calls another contract, and one that mints another deposit.
    chain.Put(unrelated, base::Address{0x01}, {0xa9, 0x05, 0x9c, 0xbb});
    chain.Put(support::FakeChain::HashOf("other deposit"), support::FakeChain::kContract,
              relay::DepositCalldata(kChain, 999, kRecipient, base::BigInt(100), base::Bytes(65)));
    for (std::uint64_t nonce : nonces) {
        std::string hash;
        switch (lie) {
            case Lie::kInvented:
                hash = support::FakeChain::HashOf("invented " + std::to_string(nonce));
                break;
            case Lie::kOneForTwo:
                hash = support::FakeChain::HashOf("invented");
                break;
            case Lie::kUnrelated:
                hash = nonce == nonces.front() ? unrelated
                                               : support::FakeChain::HashOf("other deposit");
                break;
            case Lie::kLineFeed:
                hash = "0x" + std::string(40, 'e') + "\n2027/01/04 cosign: FORGED line";
                break;
            case Lie::kFlood:
                for (std::uint64_t k = 0; k < 2 * cosign::RelayTurns::kMaxPerSender; ++k) {
                    out.push_back({depositDigest(nonce, 100), kChain, 100000 + k,
                                   support::FakeChain::HashOf("flood " + std::to_string(k))});
                }
                hash = support::FakeChain::HashOf("invented " + std::to_string(nonce));
                break;
        }
        out.push_back({depositDigest(nonce, 100), kChain, nonce, hash});
    }
    return out;
}

struct LieSize {
    const char* name;
    int t, n;
};

class AnnouncementLies : public testing::TestWithParam<LieSize> {};

// A compromised co-signer, which sends nothing itself, announces transactions that are not the
// deposits' before any node sends them: each deposit is still minted exactly once, and every
// node takes a transaction of the deposit, stands by or finds it minted, never takes the liar's.
TEST_P(AnnouncementLies, NeverTakeTheDeposit) {
    // clang-format off
    const LieCase cases[] = {
        {"invented hashes",                      Lie::kInvented},
        {"one hash for two deposits",            Lie::kOneForTwo},
        {"unrelated mined transactions",         Lie::kUnrelated},
        {"a hash holding a line feed",           Lie::kLineFeed},
        {"a flood past the quota",               Lie::kFlood},
    };
    // clang-format on
    const auto [name, t, n] = GetParam();
    cosign::Options o;
    o.PoolSize = 1;
    o.RoundTimeout = 5s;
    Cluster cl(t, n, o);
    std::vector<int> all;
    for (int i = 0; i < n; ++i)
        all.push_back(i);
    std::uint64_t nonce = 500, marker = 2000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::LogCapture log;
        const std::vector<std::uint64_t> nonces{nonce + 1, nonce + 2};
        nonce += 2;
        // A party that leads neither deposit's session as planned, where there is one: the
        // deposits' own senders then stay honest.
        std::set<int> leaders;
        for (std::uint64_t d : nonces)
            leaders.insert(cosign::PlanFor(depositDigest(d, 100), n, t, all)->Leader);
        int liar = 0;
        while (liar + 1 < n && leaders.contains(liar))
            ++liar;
        std::vector<int> honest;
        for (int i = 0; i < n; ++i) {
            if (i != liar) honest.push_back(i);
        }
        Relaying r(cl, n, 1s);
        for (int to : honest) {
            for (const cosign::Control a : lies(c.lie, nonces, *r.chain)) {
                ASSERT_TRUE(cl.Net().Send(liar, to, cosign::FrameKind::kControl, {},
                                          cosign::EncodeControl(a)));
            }
            const cosign::Control mark =
                cosign::Relayed{{}, kChain, ++marker, support::FakeChain::HashOf("mark")};
            ASSERT_TRUE(cl.Net().Send(liar, to, cosign::FrameKind::kControl, {},
                                      cosign::EncodeControl(mark)));
            ASSERT_TRUE(
                waitUntil([&] { return !cl.Coord(to).AnnouncedTxs(kChain, marker).empty(); }));
        }
        // Each deposit is handed to the gates as soon as it is signed, as the loops do, the
        // liar's aside: it co-signs, but sends nothing itself.
        std::vector<std::vector<base::Result<base::Bytes>>> sigs;
        std::vector<std::vector<base::Result<std::string>>> sent;
        for (std::uint64_t d : nonces) {
            cl.WaitForPool(1);
            auto made = cl.SignDeposit(d, all, std::vector<std::uint64_t>(all.size(), 100));
            sigs.emplace_back();
            for (int i : honest) {
                ASSERT_TRUE(made[static_cast<std::size_t>(i)])
                    << made[static_cast<std::size_t>(i)].error().Message();
                sigs.back().push_back(std::move(made[static_cast<std::size_t>(i)]));
            }
            sent.push_back(r.Submit(d, honest, sigs.back()));
        }
        r.Settle();
        for (std::size_t k = 0; k < nonces.size(); ++k) {
            SCOPED_TRACE("deposit " + std::to_string(nonces[k]));
            // Two nodes that finished sessions of one digest with different leaders may both
            // send it; the contract mints it once and reverts the copy.
            const auto calls = r.chain->CallsOf(kChain, nonces[k]);
            EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                    [&](const std::string& h) {
                                        return r.chain->Receipt(h) ==
                                               relay::ReceiptOutcome::kSucceeded;
                                    }),
                      1);
            for (std::size_t i = 0; i < honest.size(); ++i) {
                SCOPED_TRACE("party " + std::to_string(honest[i]));
                const auto& got = sent[k][i];
                if (got) {
                    EXPECT_NE(std::find(calls.begin(), calls.end(), *got), calls.end()) << *got;
                } else {
                    EXPECT_TRUE(got.error().Is(watcher::ErrDeferred) ||
                                got.error().Is(watcher::ErrMintedElsewhere))
                        << got.error().Message();
                }
            }
        }
        // A ledger's build records the deposit's own transaction, or nothing: never the liar's,
        // nor one hash for both deposits.
        for (std::size_t i = 0; i < honest.size(); ++i) {
            SCOPED_TRACE("the ledger of party " + std::to_string(honest[i]));
            for (std::size_t k = 0; k < nonces.size(); ++k) {
                auto built = r.gates[static_cast<std::size_t>(honest[i])]->BuildDeposit(
                    r.ctx, kChain, nonces[k], kRecipient, base::BigInt(100), *sigs[k][i],
                    relay::TxPricing{});
                if (!built) {
                    EXPECT_TRUE(built.error().Is(watcher::ErrMintedElsewhere))
                        << built.error().Message();
                    continue;
                }
                const auto calls = r.chain->CallsOf(kChain, nonces[k]);
                EXPECT_NE(std::find(calls.begin(), calls.end(), built->Hash), calls.end())
                    << built->Hash;
            }
        }
        EXPECT_FALSE(log.Has("FORGED"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cosign,
                         AnnouncementLies,
                         testing::Values(LieSize{"T2of3", 2, 3}, LieSize{"T3of5", 3, 5}),
                         caseName<LieSize>);

}  // namespace

namespace {

// Party 0's link in the hands of an attacker, beside its node: what it sends every other party
// on top of what its node sends, and the answers it gets.
std::vector<int> all(int n) {
    std::vector<int> out;
    for (int i = 0; i < n; ++i)
        out.push_back(i);
    return out;
}

class Flooder {
public:
    Flooder(int t, int n) : t_(t), n_(n) { keyID_ = cmptest::Dealing(t, n).Parsed[0].KeyID; }
    // What the cluster's network is to call for every frame, from its first.
    std::function<bool(int, cosign::Frame&)> Watch() {
        return [this](int to, cosign::Frame& f) {
            if (f.Kind != cosign::FrameKind::kControl) return true;
            auto c = cosign::DecodeControl(f.Body);
            if (!c) return true;
            std::lock_guard lock(mu_);
            if (to == 0 && std::holds_alternative<cosign::Leave>(*c)) {
                left_.insert({f.From, f.Session});
            } else if (f.From == 0 && std::holds_alternative<cosign::PresignOpen>(*c)) {
                invited_[{to, std::get<cosign::PresignOpen>(*c).Signers}] = f;
            }
            return true;
        };
    }
    void Attach(Cluster& cl) { cl_ = &cl; }

    const base::Bytes& KeyID() const { return keyID_; }
    // The ids of every attempt's session for the deposit, with every party up.
    std::vector<base::Bytes> DepositSessions(std::uint64_t nonce) const {
        const base::Hash32 digest = depositDigest(nonce, 100);
        const auto plan = *cosign::PlanFor(digest, n_, t_, all(n_));
        std::vector<base::Bytes> out;
        for (std::uint32_t attempt = 0; attempt < 4; ++attempt)
            out.push_back(cosign::SigningSessionID(keyID_, digest, plan.Signers, attempt));
        return out;
    }
    void Protocol(int to, const base::Bytes& session, std::size_t size) {
        ASSERT_TRUE(
            cl_->Net().Send(0, to, cosign::FrameKind::kProtocol, session, base::Bytes(size, 0x5a)));
    }
    // A presigning of party 0's with to that never starts.
    void Invite(int to, const base::Bytes& presigID) {
        std::vector<int> set{0, to};
        for (int j = 1; static_cast<int>(set.size()) < t_; ++j) {
            if (j != to) set.push_back(j);
        }
        std::sort(set.begin(), set.end());
        const base::Bytes sid = cosign::PresignSessionID(keyID_, set, presigID);
        send(to, sid, cosign::PresignOpen{set, presigID});
    }
    // Each invitation party 0's node sent to, again.
    void ReplayInvitations(int to) {
        std::vector<cosign::Frame> again;
        {
            std::lock_guard lock(mu_);
            for (const auto& [key, f] : invited_) {
                if (key.first == to) again.push_back(f);
            }
        }
        ASSERT_FALSE(again.empty()) << "party 0's node invited party " << to << " to nothing";
        for (const auto& f : again) {
            expected_.insert({to, f.Session});
            ASSERT_TRUE(cl_->Net().Send(0, to, f.Kind, f.Session, f.Body));
        }
    }
    // Returns once every party has handled what was sent it so far.
    void Settle() {
        const base::Hash32 marker = depositDigest(++markers_, 1);
        for (int to = 1; to < n_; ++to)
            send(to, {}, cosign::DigestDerived{marker});
        for (int to = 1; to < n_; ++to)
            ASSERT_TRUE(waitUntil([&] { return cl_->Coord(to).DerivedBy(marker).contains(0); }));
    }
    // Whether every invitation was answered with a Leave.
    bool AllDeclined() {
        std::lock_guard lock(mu_);
        return std::all_of(expected_.begin(), expected_.end(),
                           [&](const auto& e) { return left_.contains(e); });
    }

private:
    void send(int to, const base::Bytes& session, const cosign::Control& c) {
        if (std::holds_alternative<cosign::PresignOpen>(c)) expected_.insert({to, session});
        ASSERT_TRUE(
            cl_->Net().Send(0, to, cosign::FrameKind::kControl, session, cosign::EncodeControl(c)));
    }

    Cluster* cl_ = nullptr;
    const int t_, n_;
    base::Bytes keyID_;
    std::uint64_t markers_ = 900000;
    std::mutex mu_;
    std::set<std::pair<int, base::Bytes>> left_;  // Leaves to party 0
    std::map<std::pair<int, std::vector<int>>, cosign::Frame> invited_;
    std::set<std::pair<int, base::Bytes>> expected_;  // invitations to be declined
};

base::Bytes numbered(std::string_view tag, int k) {
    std::string s = std::string(tag) + std::to_string(k);
    return base::Bytes(s.begin(), s.end());
}

struct FloodCase {
    const char* name;
    // What party 0 sends every other party to before they sign; nonce is the deposit's.
    std::function<void(Flooder&, int to, std::uint64_t nonce)> flood;
};

// clang-format off
const FloodCase kFloodCases[] = {
    {"sessions nobody opens", [](Flooder& f, int to, std::uint64_t) {
         for (int k = 0; k < 300; ++k)
             f.Protocol(to, numbered("unopened", k), 1);
     }},
    {"the largest frames", [](Flooder& f, int to, std::uint64_t) {
         for (int k = 0; k < 6; ++k)
             f.Protocol(to, numbered("large", k), links::kMaxFrameBody);
     }},
    {"more than a round, in the deposit's sessions", [](Flooder& f, int to, std::uint64_t nonce) {
         for (const auto& sid : f.DepositSessions(nonce)) {
             for (int k = 0; k < 8; ++k)
                 f.Protocol(to, sid, 1 << 20);
         }
     }},
    {"presigning invitations that never start", [](Flooder& f, int to, std::uint64_t) {
         for (int k = 0; k < 20; ++k)
             f.Invite(to, numbered("idle", k));
     }},
    {"a presignature id reused", [](Flooder& f, int to, std::uint64_t) {
         f.ReplayInvitations(to);
     }},
};
// clang-format on

struct FloodSize {
    const char* name;
    int t, n;
};

void PrintTo(const FloodSize& c, std::ostream* os) {
    *os << c.name;
}

class CosignFloods : public testing::TestWithParam<FloodSize> {};

// Party 0's link floods every other party with the most it may send. What the flood holds at
// each stays within party 0's quota; a deposit signed without party 0 (its member slower than
// its leader, so that the leader's frames wait for the session) and a backing attestation
// still are, nobody is left out, and every invitation of the flood is declined, the idle ones
// within a round.
TEST_P(CosignFloods, OnePeerStarvesOnlyItself) {
    const FloodSize& size = GetParam();
    const int n = size.n, t = size.t;
    std::uint64_t total = 2000;  // one per case: a message signed once is not asked for again
    for (const auto& c : kFloodCases) {
        SCOPED_TRACE(c.name);
        cosign::Options o;
        o.PoolSize = 1;
        o.RoundTimeout = 5s;
        o.PresignTimeout = 1h;  // an idle invitation ends within a round or not at all
        o.BackingTolerance = 60s;
        Flooder f(t, n);
        Cluster cl(t, n, o, f.Watch());
        f.Attach(cl);
        cl.WaitForPool(1);
        const std::uint64_t nonce = nonceWhere(t, n, [](const cosign::Plan& p) {
            return std::count(p.Signers.begin(), p.Signers.end(), 0) == 0;
        });
        support::LogCapture log;
        for (int to = 1; to < n; ++to)
            c.flood(f, to, nonce);
        f.Settle();

        for (int to = 1; to < n; ++to) {
            for (const auto& s : cosign::WindowSets(all(n), t)) {
                if (s.front() == 0 && std::binary_search(s.begin(), s.end(), to)) {
                    EXPECT_EQ(cl.Coord(to).Pooled(s), 1u) << "a reused id replaced a part";
                }
            }
        }

        const auto plan = *cosign::PlanFor(depositDigest(nonce, 100), n, t, all(n));
        std::optional<base::Result<base::Bytes>> led;
        std::thread leader([&] { led = cl.SignDeposit(nonce, {plan.Leader}, {100})[0]; });
        std::vector<int> members;
        for (int m : plan.Signers) {
            if (m != plan.Leader) members.push_back(m);
        }
        // The leader's first message reaches the members before they open its session.
        ASSERT_TRUE(waitUntil([&] {
            return std::all_of(members.begin(), members.end(),
                               [&](int m) { return cl.Coord(m).HeldBy(plan.Leader).Frames > 0; });
        }));
        auto joined =
            cl.SignDeposit(nonce, members, std::vector<std::uint64_t>(members.size(), 100));
        leader.join();
        ASSERT_TRUE(*led) << led->error().Message();
        EXPECT_EQ(recovered(nonce, 100, **led), groupAddress(cl));
        for (const auto& j : joined)
            ASSERT_TRUE(j) << j.error().Message();

        ++total;
        for (int i = 0; i < n; ++i)
            cl.SetReading(i, base::BigInt(total));
        auto backing = cl.Signer(0).SignBacking(kChain, base::BigInt(total), unixSeconds());
        ASSERT_TRUE(backing) << backing.error().Message();

        EXPECT_TRUE(waitUntil([&] { return f.AllDeclined(); })) << "an invitation held a worker";
        for (int to = 1; to < n; ++to) {
            SCOPED_TRACE("party " + std::to_string(to));
            const auto held = cl.Coord(to).HeldBy(0);
            EXPECT_LE(held.WaitingSessions, links::Sessions::kMaxWaitingSessions);
            EXPECT_LE(held.WaitingBytes, links::Sessions::kMaxWaitingBytes);
            EXPECT_LE(held.Bytes, links::Sessions::kMaxHeldBytes);
            for (int from = 1; from < n; ++from) {
                if (from == to) continue;
                EXPECT_EQ(cl.Coord(to).HeldBy(from).Dropped, 0u) << "party " << from;
            }
        }
        EXPECT_FALSE(log.Has("left out")) << log.Text();
    }
}

// 3 of 5 repeats 2 of 3 at a larger size: heavy.
INSTANTIATE_TEST_SUITE_P(Cosign,
                         CosignFloods,
                         testing::Values(FloodSize{"T2of3", 2, 3}, FloodSize{"T3of5", 3, 5}),
                         caseName<FloodSize>);

}  // namespace
