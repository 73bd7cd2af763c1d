#include "crypto/threshold/cmp/keygen.h"

#include <gtest/gtest.h>
#include <secp256k1.h>

#include <functional>
#include <thread>

#include "crypto/keccak.h"
#include "crypto/paillier/params.h"
#include "crypto/secp256k1/secp256.h"
#include "crypto/threshold/cmp/cmp_fixtures.h"
#include "crypto/threshold/cmp/cmp_replay.h"
#include "crypto/threshold/cmp/presign_internal.h"
#include "crypto/threshold/cmp/seeded_random.h"
#include "support/memory_router.h"

// Ceremonies over the in-memory router with the fixed primes: the shares must be the dealer's
// kind in every respect that matters (they parse, they are one sharing of the group key, they
// sign), and a party that cheats in any round must be named by the honest ones.
namespace {

namespace cmp = threshold::cmp;
namespace bn = crypto::bn;
namespace zk = crypto::zk;

// Party i's auxiliary information over fixed primes 2i and 2i + 1, once per process; its
// ring-Pedersen parameters drawn from a seed of i, so that they are the same in every process
// and a recorded ceremony stays valid.
const cmp::AuxSecret& fixedAux(int i) {
    static std::mutex mu;
    static std::map<int, cmp::AuxSecret> cache;
    std::lock_guard lock(mu);
    auto it = cache.find(i);
    if (it == cache.end()) {
        int next = 2 * i;
        cmp::PrimeSource primes = [&next]() -> base::Result<bn::Secret> {
            return support::SafePrimes().at(static_cast<std::size_t>(next++));
        };
        const std::string seed = "plyth/test/cmp/keygen/aux/" + std::to_string(i);
        const cmptest::SeededRandom seeded(crypto::Keccak256({base::AsBytes(seed)}));
        it = cache.emplace(i, cmp::NewAuxSecretFrom(primes).value()).first;
    }
    return it->second;
}

std::vector<std::string> endpointsOf(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back("10.0.0." + std::to_string(i + 1) + ":7400");
    return out;
}

std::vector<base::Bytes> identitiesOf(int n) {
    std::vector<base::Bytes> out;
    for (int i = 0; i < n; ++i)
        out.push_back(base::Bytes(40, static_cast<std::uint8_t>(0xa0 + i)));
    return out;
}

// Party i's run of a t-of-n ceremony over tr.
cmp::Outcome<cmp::KeygenResult> ceremonyParty(int t, int n, int i, cmp::Transport& tr) {
    const cmp::KeygenOptions opts{.Threshold = t,
                                  .Parties = n,
                                  .Aux = fixedAux(i),
                                  .Endpoints = endpointsOf(n),
                                  .TLSIdentities = identitiesOf(n)};
    auto s = tr.Open(base::Context::Background()).value();
    return cmp::Keygen(base::Context::Background(), opts, tr, s);
}

using PartyWrap =
    std::function<std::shared_ptr<cmp::Transport>(int party, std::shared_ptr<cmp::Transport>)>;

// Every party of a t-of-n ceremony on its own thread; wrap, when set, gives each party's end of
// the router.
std::vector<cmp::Outcome<cmp::KeygenResult>> runCeremony(int t,
                                                         int n,
                                                         const PartyWrap& wrap = nullptr) {
    std::vector<int> all;
    for (int i = 0; i < n; ++i)
        all.push_back(i);
    auto router = std::make_shared<support::MemoryRouter>(all);
    std::vector<std::optional<cmp::Outcome<cmp::KeygenResult>>> out(static_cast<std::size_t>(n));
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            auto tr = router->Endpoint(i);
            if (wrap) tr = wrap(i, std::move(tr));
            out[static_cast<std::size_t>(i)] = ceremonyParty(t, n, i, *tr);
        });
    }
    for (auto& th : threads)
        th.join();
    std::vector<cmp::Outcome<cmp::KeygenResult>> results;
    for (auto& o : out)
        results.push_back(std::move(*o));
    return results;
}

bool verifies(const std::array<std::uint8_t, 65>& sig,
              const base::Hash32& digest,
              base::ByteView groupKey) {
    const secp256k1_context* ctx = secp256k1::Context();
    std::array<std::uint8_t, 65> full{0x04};
    std::copy(groupKey.begin(), groupKey.end(), full.begin() + 1);
    secp256k1_pubkey pub;
    secp256k1_ecdsa_signature s;
    return secp256k1_ec_pubkey_parse(ctx, &pub, full.data(), full.size()) &&
           secp256k1_ecdsa_signature_parse_compact(ctx, &s, sig.data()) &&
           secp256k1_ecdsa_verify(ctx, &s, digest.data(), &pub);
}

class KeygenCeremony : public testing::TestWithParam<std::pair<int, int>> {};

TEST_P(KeygenCeremony, SharesParseInterpolateAndSign) {
    const auto [t, n] = GetParam();
    auto results = runCeremony(t, n);
    // Each node parses its own share, the peers' proofs verified, as at start-up.
    std::vector<std::optional<base::Result<cmp::Share>>> parsed(static_cast<std::size_t>(n));
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        const auto& r = results[static_cast<std::size_t>(i)];
        if (!r) continue;
        threads.emplace_back([&parsed, &r, i] {
            parsed[static_cast<std::size_t>(i)] = cmp::ParseShare(r->Share.View());
        });
    }
    for (auto& th : threads)
        th.join();
    cmp::Dealt d;
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(testing::Message() << "party " << i);
        auto& r = results[static_cast<std::size_t>(i)];
        ASSERT_TRUE(r) << r.error().Err.Message();
        auto& share = *parsed[static_cast<std::size_t>(i)];
        ASSERT_TRUE(share) << share.error().Message();
        EXPECT_EQ(share->Index, i);
        EXPECT_EQ(share->Threshold, t);
        EXPECT_EQ(share->Parties, n);
        EXPECT_EQ(share->Self().Endpoint, endpointsOf(n)[static_cast<std::size_t>(i)]);
        EXPECT_EQ(share->Party.back().TLSIdentity, identitiesOf(n).back());
        EXPECT_EQ(base::HexEncode(r->GroupKey),
                  base::HexEncode(cmp::EncodeGroupKey(share->GroupKey)));
        if (i > 0) {
            EXPECT_EQ(share->KeyID, d.Parsed[0].KeyID);
            EXPECT_EQ(r->GroupKey, d.GroupKey);
        } else {
            d.GroupKey = r->GroupKey;
        }
        d.Shares.emplace_back(r->Share.View().begin(), r->Share.View().end());
        d.Parsed.push_back(std::move(*share));
    }

    // Every t of the secret shares, the first and the last, give back the group key's secret.
    const bn::Int& q = crypto::paillier::CurveOrder();
    for (int first : {0, n - t}) {
        std::vector<std::uint16_t> points;
        for (int j = first; j < first + t; ++j)
            points.push_back(d.Parsed[static_cast<std::size_t>(j)].Self().Point);
        const auto lambda = cmp::Lagrange(points, 0);
        bn::Secret x = bn::Secret::FromU64(0);
        for (int j = 0; j < t; ++j) {
            x = bn::ModAdd(
                x, bn::ModMul(d.Parsed[static_cast<std::size_t>(first + j)].X, lambda[j], q), q);
        }
        EXPECT_TRUE(zk::Point::BaseMul(x) == d.Parsed[0].GroupKey);
    }

    std::vector<int> signers;
    for (int j = n - t; j < n; ++j)
        signers.push_back(j);
    auto router = std::make_shared<support::MemoryRouter>(signers);
    const base::Hash32 digest = crypto::Keccak256({base::AsBytes("deposit 7")});
    for (const auto& [i, r] : cmptest::RunSession(d, router, signers, digest, true)) {
        SCOPED_TRACE(testing::Message() << "signer " << i);
        ASSERT_FALSE(r.Abort) << r.Abort->Err.Message();
        ASSERT_TRUE(r.Signature);
        EXPECT_TRUE(verifies(*r.Signature, digest, d.GroupKey));
    }
    for (auto& s : d.Shares)
        base::SecureZero(s);
}

INSTANTIATE_TEST_SUITE_P(Thresholds,
                         KeygenCeremony,
                         testing::Values(std::pair{2, 3}, std::pair{3, 5}),
                         [](const auto& info) {
                             return std::to_string(info.param.first) + "of" +
                                    std::to_string(info.param.second);
                         });

TEST(Keygen, RefusesThresholdOutsideTwoToN) {
    // clang-format off
    const std::pair<int, int> kCases[] = {{1, 3}, {0, 3}, {4, 3}, {2, 1}, {2, cmp::kMaxParties + 1}};
    // clang-format on
    for (const auto& [t, n] : kCases) {
        SCOPED_TRACE(testing::Message() << t << " of " << n);
        auto router = std::make_shared<support::MemoryRouter>(std::vector<int>{0, 1, 2});
        auto tr = router->Endpoint(0);
        const cmp::KeygenOptions opts{
            .Threshold = t, .Parties = n, .Aux = fixedAux(0), .Endpoints = {}, .TLSIdentities = {}};
        auto out = cmp::Keygen(base::Context::Background(), opts, *tr,
                               tr->Open(base::Context::Background()).value());
        ASSERT_FALSE(out);
        EXPECT_TRUE(out.error().Err.Is(cmp::ErrKeygenThreshold)) << out.error().Err.Message();
        EXPECT_EQ(out.error().Party, -1);
    }
}

constexpr int kCulprit = 1;

using cmptest::Tamper;

// A ceremony message's kind, its second byte: 0x10 + its round.
constexpr int keygenKind(int round) {
    return 0x10 + round;
}

const auto r1 = [](auto edit) {
    return cmptest::TamperAs<cmp::KeygenCommitMessage>(cmp::DecodeKeygenCommit, edit);
};
const auto r2 = [](auto edit) {
    return cmptest::TamperAs<cmp::KeygenDecommitMessage>(cmp::DecodeKeygenDecommit, edit);
};
const auto r3 = [](auto edit) {
    return cmptest::TamperAs<cmp::KeygenShareMessage>(cmp::DecodeKeygenShare, edit);
};

void flip(base::Bytes& b) {
    b[b.size() / 2] ^= 0x01;
}
void flipHash(cmp::Hash& h) {
    h[7] ^= 0x01;
}

enum class Target { kEveryone, kPartyZero };

struct FaultCase {
    const char* name;
    int round;
    Target target;
    Tamper tamper;
    const char* wantReason;  // in the error text of every party that names the culprit
};

// clang-format off
const FaultCase kFaults[] = {
    {"Garbled", 1, Target::kEveryone,
     [](base::ByteView in) { return base::Bytes(in.begin(), in.end() - 1); }, "round 1: part signature: truncated"},
    {"OtherConfiguration", 1, Target::kEveryone,
     r1([](cmp::KeygenCommitMessage& m) { flipHash(m.Config); }), "configuration differs"},
    {"CommitmentEquivocated", 1, Target::kPartyZero,
     r1([](cmp::KeygenCommitMessage& m) { flipHash(m.Commitment); }), "does not open the commitment"},
    {"DecommittedOtherCoefficient", 2, Target::kEveryone,
     r2([](cmp::KeygenDecommitMessage& m) { m.Coeffs[1] = m.Coeffs[1] + zk::Point::Generator(); }), "does not open the commitment"},
    {"DecommittedOtherNonce", 2, Target::kEveryone,
     r2([](cmp::KeygenDecommitMessage& m) { flipHash(m.Nonce); }), "does not open the commitment"},
    {"EchoSignature", 2, Target::kEveryone,
     r2([](cmp::KeygenDecommitMessage& m) { flip(m.Echo.at(0).Sig); }), "echo shows a part its sender did not sign"},
    {"EchoLeftOut", 2, Target::kEveryone,
     r2([](cmp::KeygenDecommitMessage& m) { m.Echo.clear(); }), "echo does not show one part per other signer"},
    {"CommitmentSignature", 1, Target::kEveryone,
     r1([](cmp::KeygenCommitMessage& m) { flip(m.PartSig); }), "round 1: part not signed by it"},
    {"ShareOffCommitments", 3, Target::kPartyZero,
     r3([](cmp::KeygenShareMessage& m) { m.Share.data()[31] ^= 0x01; }), "share off its commitments"},
    {"SchnorrProof", 3, Target::kEveryone,
     r3([](cmp::KeygenShareMessage& m) { flip(m.SchProof); }), "schnorr proof"},
    {"ModulusProof", 3, Target::kEveryone,
     r3([](cmp::KeygenShareMessage& m) { flip(m.ModProof); }), "modulus proof"},
    {"ParameterProof", 3, Target::kEveryone,
     r3([](cmp::KeygenShareMessage& m) { flip(m.PrmProof); }), "parameter proof"},
    {"NoSmallFactorProof", 3, Target::kPartyZero,
     r3([](cmp::KeygenShareMessage& m) { flip(m.FacProof); }), "no-small-factor proof"},
    {"KeyIDEcho", 3, Target::kEveryone,
     r3([](cmp::KeygenShareMessage& m) { flipHash(m.Echo); }), "echo of the key id differs"},
    {"Confirmation", 4, Target::kEveryone,
     cmptest::TamperAs<cmp::KeygenConfirmMessage>(cmp::DecodeKeygenConfirm, [](cmp::KeygenConfirmMessage& m) { flipHash(m.Confirm); }), "confirmation differs"},
};
// clang-format on

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class KeygenFault : public testing::TestWithParam<FaultCase> {};

// The honest 2-of-3 ceremony replayed (cmp_replay.h), the honest parties live and the culprit
// played back with its messages of round to onlyTo (everyone for −1) passed through tamper;
// what each honest party ends with.
std::map<int, cmp::Outcome<cmp::KeygenResult>> tamperedCeremony(int round,
                                                                const Tamper& tamper,
                                                                int onlyTo) {
    const std::vector<int> parties{0, 1, 2};
    base::Bytes aux;
    for (int i : parties) {
        for (const base::Bytes& b :
             {fixedAux(i).Paillier->Public().Encode(), fixedAux(i).Pedersen->Public().Encode()}) {
            aux.insert(aux.end(), b.begin(), b.end());
        }
    }
    std::map<int, std::optional<cmp::Outcome<cmp::KeygenResult>>> out;
    for (int i : parties)
        out[i];
    const cmptest::PartyBody body = [&](int i, cmp::Transport& tr) {
        out.at(i) = ceremonyParty(2, 3, i, tr);
    };
    const std::string name = "keygen-2of3";
    const cmptest::Recording& rec = cmptest::Recorded(name, parties, aux, body);
    cmptest::Replay(rec, name, {0, 2}, body, [&](int, std::shared_ptr<cmp::Transport> inner) {
        return std::make_shared<cmptest::TamperingEnd>(std::move(inner), keygenKind(round), tamper,
                                                       onlyTo);
    });
    std::map<int, cmp::Outcome<cmp::KeygenResult>> results;
    for (int i : {0, 2})
        results.emplace(i, std::move(*out.at(i)));
    return results;
}

// Every party the tampered messages reach names the culprit; every honest party aborts, and
// none ends with a share.
TEST_P(KeygenFault, NamesTheCulpritAndAborts) {
    const FaultCase& c = GetParam();
    const int onlyTo = c.target == Target::kPartyZero ? 0 : -1;
    auto results = tamperedCeremony(c.round, c.tamper, onlyTo);
    for (int i = 0; i < 3; ++i) {
        if (i == kCulprit) continue;
        SCOPED_TRACE(testing::Message() << "party " << i);
        const auto& r = results.at(i);
        ASSERT_FALSE(r);
        if (onlyTo < 0 || onlyTo == i) {
            EXPECT_EQ(r.error().Party, kCulprit) << r.error().Err.Message();
            EXPECT_TRUE(r.error().Err.Is(cmp::ErrMisbehaved));
            EXPECT_NE(r.error().Err.Message().find(c.wantReason), std::string::npos)
                << r.error().Err.Message();
            EXPECT_NE(r.error().Err.Message().find("party 1"), std::string::npos);
        }
    }
}

// Party 1 signs party 2 a second commitment (the fault seam): parties 0 and 2 each see the other
// show the one they did not get, and name party 1 alone.
TEST(Keygen, SecondCommitmentNamesOnlyItsSigner) {
    std::vector<std::optional<cmp::Outcome<cmp::KeygenResult>>> out(3);
    auto router = std::make_shared<support::MemoryRouter>(std::vector<int>{0, 1, 2});
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            auto tr = router->Endpoint(i);
            const cmp::KeygenOptions opts{.Threshold = 3,
                                          .Parties = 3,
                                          .Aux = fixedAux(i),
                                          .Endpoints = endpointsOf(3),
                                          .TLSIdentities = identitiesOf(3)};
            auto s = tr->Open(base::Context::Background()).value();
            const cmp::detail::Fault fault =
                i == kCulprit ? cmp::detail::Fault{cmp::detail::FaultKind::kOtherCommitment, 2}
                              : cmp::detail::Fault{};
            out[static_cast<std::size_t>(i)] =
                cmp::detail::KeygenWithFault(base::Context::Background(), opts, *tr, s, fault);
        });
    }
    for (auto& th : threads)
        th.join();
    for (int i : {0, 2}) {
        SCOPED_TRACE(testing::Message() << "party " << i);
        const auto& r = *out[static_cast<std::size_t>(i)];
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Party, kCulprit) << r.error().Err.Message();
        EXPECT_NE(r.error().Err.Message().find("round 1: signed two different parts"),
                  std::string::npos)
            << r.error().Err.Message();
    }
}

struct TwoCulpritsCase {
    const char* name;
    Tamper byParty1, byParty2;  // their round 3 messages to party 0
    const char* wantReason;
};

// Parties 1 and 2 both misbehave towards party 0 in round 3. It names party 1, as a loop over
// the peers would, though party 2's fault is found first: party 1's no-small-factor proof is
// verified last, while a cut-short proof or a share off its commitments fails at once.
TEST(Keygen, OfTwoCulpritsTheLowerIsNamed) {
    const Tamper badFac = r3([](cmp::KeygenShareMessage& m) { flip(m.FacProof); });
    // clang-format off
    const TwoCulpritsCase cases[] = {
        {"modulus proof cut short", badFac,
         r3([](cmp::KeygenShareMessage& m) { m.ModProof.pop_back(); }), "no-small-factor proof"},
        {"share off its commitments", badFac,
         r3([](cmp::KeygenShareMessage& m) { m.Share.data()[31] ^= 0x01; }), "no-small-factor proof"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto results = runCeremony(2, 3, [&](int i, std::shared_ptr<cmp::Transport> tr) {
            if (i == 0) return tr;
            return std::shared_ptr<cmp::Transport>(std::make_shared<cmptest::TamperingEnd>(
                std::move(tr), keygenKind(3), i == 1 ? c.byParty1 : c.byParty2, 0));
        });
        const auto& r = results[0];
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Party, 1) << r.error().Err.Message();
        EXPECT_TRUE(r.error().Err.Is(cmp::ErrMisbehaved));
        EXPECT_NE(r.error().Err.Message().find(c.wantReason), std::string::npos)
            << r.error().Err.Message();
    }
}

INSTANTIATE_TEST_SUITE_P(Rounds, KeygenFault, testing::ValuesIn(kFaults), [](const auto& info) {
    return std::string(info.param.name);
});

}  // namespace
