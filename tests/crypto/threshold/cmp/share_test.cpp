#include "crypto/threshold/cmp/share.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "crypto/paillier/params.h"
#include "crypto/threshold/cmp/cmp_fixtures.h"
#include "crypto/threshold/cmp/dealer.h"
#include "crypto/threshold/interfaces.h"

namespace {

namespace cmp = threshold::cmp;
namespace bn = crypto::bn;

using testing::HasSubstr;

TEST(CmpDealer, RefusesThresholdsOutsideTwoToN) {
    for (auto [t, n] : {std::pair{1, 3}, std::pair{0, 2}, std::pair{4, 3}, std::pair{2, 1}}) {
        SCOPED_TRACE(testing::Message() << t << " of " << n);
        auto d = cmp::Deal(cmp::DealOptions{
            .Threshold = t, .Parties = n, .Aux = {}, .Endpoints = {}, .TLSIdentities = {}});
        ASSERT_FALSE(d);
        EXPECT_TRUE(d.error().Is(cmp::ErrDealerThreshold));
    }
}

TEST(CmpShare, DealtSharesParseWithEveryProofAndEncodeBackTheSame) {
    const cmp::Dealt& d = cmptest::Dealing(2, 3);
    ASSERT_EQ(d.GroupKey.size(), 64u);
    for (std::size_t i = 0; i < d.Shares.size(); ++i) {
        SCOPED_TRACE(i);
        auto s = cmp::ParseShare(d.Shares[i]);
        ASSERT_TRUE(s) << s.error().Message();
        EXPECT_EQ(s->Index, static_cast<int>(i));
        EXPECT_EQ(cmp::EncodeShare(*s), d.Shares[i]);
        const auto group = cmp::EncodeGroupKey(s->GroupKey);
        EXPECT_EQ(base::Bytes(group.begin(), group.end()), d.GroupKey);
    }
}

// Edits of party 0's share of a 2-of-3 dealing, re-encoded.
struct EditCase {
    const char* name;
    std::function<void(cmp::Share&)> edit;
    const char* want;  // a '*' stands for the proof's own reason, which may vary between runs
};

// The parts of want around its '*', in order, in got.
testing::Matcher<const std::string&> reads(const std::string& want) {
    const auto star = want.find('*');
    if (star == std::string::npos) return HasSubstr(want);
    return testing::AllOf(HasSubstr(want.substr(0, star)), HasSubstr(want.substr(star + 1)));
}

cmp::Share copyOf(const cmp::Dealt& d, int i) {
    return d.Parsed[static_cast<std::size_t>(i)];
}

TEST(CmpShare, RefusesEveryInconsistency) {
    const cmp::Dealt& d = cmptest::Dealing(2, 3);
    const cmp::Dealt& other = cmptest::Dealing(3, 3);
    const bn::Int& q = crypto::paillier::CurveOrder();
    // clang-format off
    const EditCase cases[] = {
        {"threshold one", [](cmp::Share& s) { s.Threshold = 1; }, "threshold 1 of 3 parties"},
        {"threshold above n", [](cmp::Share& s) { s.Threshold = 4; }, "threshold 4 of 3 parties"},
        {"index past n", [](cmp::Share& s) { s.Index = 3; }, "index 3"},
        {"secret share moved", [&](cmp::Share& s) {
             s.X = bn::ModAdd(s.X, bn::Int::FromU64(1), q); },
         "secret share does not match the own public share"},
        {"another party's paillier factors", [&](cmp::Share& s) {
             s.Paillier = other.Parsed[1].Paillier; },
         "paillier factors do not match the own modulus"},
        {"group key of another dealing", [&](cmp::Share& s) { s.GroupKey = other.Parsed[0].GroupKey; },
         "public shares do not interpolate to the group key"},
        {"peer public share moved", [&](cmp::Share& s) {
             s.Party[2].PublicShare = s.Party[2].PublicShare + crypto::zk::Point::Generator(); },
         "party 2: public share off the sharing polynomial"},
        {"evaluation point zero", [](cmp::Share& s) { s.Party[1].Point = 0; },
         "party 1: evaluation point zero or repeated"},
        {"evaluation point repeated", [](cmp::Share& s) { s.Party[2].Point = s.Party[1].Point; },
         "party 2: evaluation point zero or repeated"},
        {"modulus repeated", [](cmp::Share& s) { s.Party[2].Paillier = s.Party[1].Paillier; },
         "party 2: modulus repeated"},
        {"no-small-factor proof missing", [](cmp::Share& s) { s.Party[1].FacProof.clear(); },
         "party 1: no-small-factor proof missing"},
        {"modulus proof of another party", [](cmp::Share& s) {
             s.Party[1].ModProof = s.Party[2].ModProof; },
         "party 1: modulus proof: mod proof: *: proof rejected"},
        {"parameter proof of another party", [](cmp::Share& s) {
             s.Party[2].PrmProof = s.Party[1].PrmProof; },
         "party 2: parameter proof: prm proof: *: proof rejected"},
        {"no-small-factor proof for another verifier", [&](cmp::Share& s) {
             s.Party[1].FacProof = d.Parsed[2].Party[1].FacProof; },
         "party 1: no-small-factor proof: verify fac: *: proof rejected"},
        {"key id of another key", [](cmp::Share& s) { s.KeyID[0] ^= 1; },
         "party 1: modulus proof: mod proof: *: proof rejected"},
        {"modulus proof cut short", [](cmp::Share& s) { s.Party[1].ModProof.pop_back(); },
         "party 1: modulus proof: decode mod proof: *: invalid proof encoding"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cmp::Share s = copyOf(d, 0);
        c.edit(s);
        auto got = cmp::ParseShare(cmp::EncodeShare(s));
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().Is(threshold::ErrInvalidKeyShare));
        EXPECT_THAT(got.error().Message(), reads(c.want));
    }
}

// Bad proofs of some peers in one share of a 3-of-4 dealing. The peers' proofs are verified side
// by side, yet the error names the lowest bad peer, as a loop in index order would: a
// no-small-factor proof is checked last and a cut-short proof fails at once, so there the higher
// peer's failure is ready first.
TEST(CmpShare, BadPeerProofNamesTheLowestBadPeerWhicheverItIs) {
    const cmp::Dealt& d = cmptest::Dealing(3, 4);
    auto facFor = [&](int verifier, int prover) {
        return d.Parsed[static_cast<std::size_t>(verifier)]
            .Party[static_cast<std::size_t>(prover)]
            .FacProof;
    };
    struct PeerCase {
        const char* name;
        int own;
        std::function<void(cmp::Share&)> edit;
        const char* want;
    };
    // clang-format off
    const PeerCase cases[] = {
        {"peer 0, below the own index", 1, [](cmp::Share& s) {
             s.Party[0].ModProof = s.Party[2].ModProof; },
         "party 0: modulus proof: mod proof: *: proof rejected"},
        {"peer 2 in the middle", 0, [](cmp::Share& s) {
             s.Party[2].PrmProof = s.Party[1].PrmProof; },
         "party 2: parameter proof: prm proof: *: proof rejected"},
        {"peer 3, the last", 0, [&](cmp::Share& s) { s.Party[3].FacProof = facFor(1, 3); },
         "party 3: no-small-factor proof: verify fac: *: proof rejected"},
        {"peers 1 and 3, the higher failing first", 0, [&](cmp::Share& s) {
             s.Party[1].FacProof = facFor(2, 1);
             s.Party[3].ModProof.pop_back(); },
         "party 1: no-small-factor proof: verify fac: *: proof rejected"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cmp::Share s = copyOf(d, c.own);
        c.edit(s);
        auto got = cmp::ParseShare(cmp::EncodeShare(s));
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().Is(threshold::ErrInvalidKeyShare));
        EXPECT_THAT(got.error().Message(), reads(std::string("cmp: share: ") + c.want));
    }
}

// Byte edits of party 0's share: framing, version, sizes.
TEST(CmpShare, RefusesBadFraming) {
    const base::Bytes& good = cmptest::Dealing(2, 3).Shares[0];
    const base::Bytes ownN = cmptest::Dealing(2, 3).Parsed[0].Party[1].Paillier.Encode();
    struct ByteCase {
        const char* name;
        std::function<base::Bytes()> make;
        const char* want;
    };
    // clang-format off
    const ByteCase cases[] = {
        {"empty", [] { return base::Bytes{}; }, "version: truncated"},
        {"one byte short", [&] { return base::Bytes(good.begin(), good.end() - 1); }, "truncated"},
        {"one byte after", [&] { auto b = good; b.push_back(0); return b; },
         "1 bytes after the last field"},
        {"peer modulus of 3071 bits", [&] {
             auto b = good;
             auto at = std::search(b.begin(), b.end(), ownN.begin(), ownN.end());
             EXPECT_NE(at, b.end());
             at[5] &= 0x7f;  // the top byte of N, after the version and the length
             return b; },
         "party 1: paillier key"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = cmp::ParseShareUnverified(c.make());
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().Is(threshold::ErrInvalidKeyShare));
        EXPECT_THAT(got.error().Message(), HasSubstr(c.want));
    }
}

// Version 1 came before the range proofs' wider ε, and its no-small-factor proofs are proofs of
// the narrower ranges: refused as a share of another version, before anything else is read.
TEST(CmpShare, RefusesSharesOfAnotherVersion) {
    const base::Bytes& good = cmptest::Dealing(2, 3).Shares[0];
    ASSERT_EQ(good[0], cmp::kShareVersion);
    for (const std::uint8_t version : {1, 3}) {
        SCOPED_TRACE(version);
        auto b = good;
        b[0] = version;
        for (const auto& got : {cmp::ParseShareUnverified(b), cmp::ParseShare(b)}) {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().Is(cmp::ErrShareVersion));
            EXPECT_TRUE(got.error().Is(threshold::ErrInvalidKeyShare));
            EXPECT_EQ(got.error().Message(),
                      fmt::format("cmp: share: version {}, want 2: threshold: invalid key share",
                                  version));
        }
    }
}

TEST(CmpGroupKey, OnlyPointsOfSixtyFourBytesParse) {
    const base::Bytes& good = cmptest::Dealing(2, 2).GroupKey;
    EXPECT_TRUE(cmp::ParseGroupKey(good));
    auto off = good;
    off[63] ^= 1;
    for (const base::Bytes& b : {base::Bytes(good.begin(), good.end() - 1), off, base::Bytes(64)}) {
        auto got = cmp::ParseGroupKey(b);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().Is(threshold::ErrInvalidPublicKey));
    }
}

}  // namespace
