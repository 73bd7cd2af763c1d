#include "crypto/threshold/bls/scheme.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "crypto/bls/bls.h"
#include "crypto/threshold/bls/lagrange.h"
#include "crypto/threshold/registry.h"
#include "support/bls_dealer.h"

namespace {

using base::Bytes;
using ShareList = std::vector<std::shared_ptr<const threshold::SignatureShare>>;

const base::Context& ctx() {
    return base::Context::Background();
}

const threshold::Scheme& scheme() {
    static const auto s = threshold::GetScheme(threshold::SchemeBLS).value();
    return *s;
}

const Bytes kMessage(32, 0xab);

std::string sigHex(const std::shared_ptr<const threshold::Signature>& sig) {
    return base::HexEncode(sig->Bytes());
}

// The BLS signature of kMessage under a 32-byte secret.
std::string signedBy(const Bytes& secret) {
    auto sk = bls::SecretKeyFromBytes(secret).value();
    return base::HexEncode(bls::SignatureToBytes(bls::Sign(sk.get(), kMessage).value().get()));
}

std::shared_ptr<const threshold::SignatureShare> signShare(const Bytes& shareBytes) {
    auto share = scheme().ParseKeyShare(shareBytes).value();
    auto signer = scheme().NewSigner(share).value();
    return signer->SignShare(ctx(), kMessage, std::vector<int>{signer->Index()}, nullptr).value();
}

std::string fr(const blst_fr& v) {
    return base::HexEncode(testsupport::BLSScalarBytes(v));
}

TEST(BLSScheme, IsRegisteredUnderItsIdentifierAtStart) {
    auto s = threshold::GetScheme(threshold::SchemeBLS);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ((*s)->ID(), threshold::SchemeBLS);
    EXPECT_EQ((*s)->Name(), "BLS Threshold");
    EXPECT_EQ((*s)->KeyShareSize(), 132);
    EXPECT_EQ((*s)->PublicKeySize(), 48);
    EXPECT_EQ((*s)->SignatureShareSize(), 100);
    EXPECT_EQ((*s)->SignatureSize(), 96);
}

TEST(BLSSchemeDeathTest, SecondRegistrationAbortsAndTheFirstStays) {
    const threshold::Scheme* first = &scheme();
    EXPECT_DEATH(threshold::bls::RegisterThisScheme(), "threshold: scheme BLS already registered");
    EXPECT_EQ(threshold::GetScheme(threshold::SchemeBLS).value().get(), first);
}

TEST(BLSKeyShare, ParsesAndWritesTheShareForm) {
    const auto dealt = testsupport::DealBLS(2, 3, 1);
    const Bytes secret(dealt.Shares[1].begin(), dealt.Shares[1].begin() + 32);
    const Bytes valid = testsupport::BLSShareBytes(secret, dealt.GroupKey, 0xfe, 0x07, 0x0102);
    auto with = [&](std::size_t offset, Bytes part) {
        Bytes b = valid;
        std::copy(part.begin(), part.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
        return b;
    };
    Bytes infinity(48, 0);
    infinity[0] = 0xc0;
    Bytes longer = valid;
    longer.push_back(0x99);
    struct Case {
        const char* name;
        Bytes in;
        const char* wantErr;
    };
    const Case cases[] = {
        {"132 bytes", valid, nullptr},
        {"133 bytes parse as their first 132", longer, nullptr},
        {"131 bytes", Bytes(valid.begin(), valid.end() - 1), "threshold: data too short"},
        {"zero secret", with(0, Bytes(32, 0)), "threshold: invalid key share"},
        {"public share at infinity", with(32, infinity), "threshold: invalid key share"},
        {"group key off the curve", with(80, Bytes(48, 0x80)), "threshold: invalid key share"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto share = scheme().ParseKeyShare(c.in);
        if (c.wantErr == nullptr) {
            ASSERT_TRUE(share.has_value()) << share.error().Message();
            EXPECT_EQ(base::HexEncode((*share)->Bytes()), base::HexEncode(valid));
            EXPECT_EQ((*share)->Index(), 0xfe);
            EXPECT_EQ((*share)->Threshold(), 7);
            EXPECT_EQ((*share)->TotalParties(), 258);
            EXPECT_EQ(base::HexEncode((*share)->GroupKey()->Bytes()),
                      base::HexEncode(dealt.GroupKey));
        } else {
            ASSERT_FALSE(share.has_value());
            EXPECT_EQ(share.error().Message(), c.wantErr);
        }
    }
}

TEST(BLSPublicKey, ParsesExactly48BytesOfAG1Point) {
    const Bytes key = testsupport::DealBLS(1, 1, 2).GroupKey;
    Bytes infinity(48, 0);
    infinity[0] = 0xc0;
    Bytes longer = key;
    longer.push_back(0);
    struct Case {
        const char* name;
        Bytes in;
        bool ok;
    };
    const Case cases[] = {
        {"48 bytes", key, true},
        {"47 bytes", Bytes(key.begin(), key.end() - 1), false},
        {"49 bytes", longer, false},
        {"infinity", infinity, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pk = scheme().ParsePublicKey(c.in);
        if (c.ok) {
            ASSERT_TRUE(pk.has_value()) << pk.error().Message();
            EXPECT_EQ(base::HexEncode((*pk)->Bytes()), base::HexEncode(c.in));
        } else {
            ASSERT_FALSE(pk.has_value());
            EXPECT_EQ(pk.error().Message(), "threshold: invalid public key");
        }
    }
}

// A key of some other scheme.
class ForeignKey final : public threshold::PublicKey {
public:
    base::Bytes Bytes() const override { return {}; }
    bool Equal(const threshold::PublicKey&) const override { return false; }
    threshold::SchemeID SchemeID() const override { return threshold::SchemeFROST; }
};

TEST(BLSScheme, RefusesForeignKeysAndShares) {
    auto aggregator = scheme().NewAggregator(std::make_shared<ForeignKey>());
    ASSERT_FALSE(aggregator.has_value());
    EXPECT_EQ(aggregator.error().Message(), "threshold: invalid public key");

    auto signer = scheme().NewSigner(nullptr);
    ASSERT_FALSE(signer.has_value());
    EXPECT_EQ(signer.error().Message(), "threshold: invalid key share");
}

TEST(BLSSigner, HasNoNonceRoundAndSignsWithTheSecretShare) {
    const auto dealt = testsupport::DealBLS(2, 3, 3);
    auto share = scheme().ParseKeyShare(dealt.Shares[2]).value();
    auto signer = scheme().NewSigner(share).value();
    EXPECT_EQ(signer->Index(), 2);

    auto nonce = signer->NonceGen(ctx());
    ASSERT_TRUE(nonce.has_value());
    EXPECT_EQ(nonce->Commitment, nullptr);
    EXPECT_EQ(nonce->State, nullptr);

    auto a = signer->SignShare(ctx(), kMessage, std::vector<int>{2}, nullptr).value();
    auto b = signer->SignShare(ctx(), kMessage, std::vector<int>{0, 1, 2}, nullptr).value();
    EXPECT_EQ(base::HexEncode(a->Bytes()), base::HexEncode(b->Bytes()));
    EXPECT_EQ(base::HexEncode(a->Bytes()),
              "00000002" + signedBy(Bytes(dealt.Shares[2].begin(), dealt.Shares[2].begin() + 32)));

    auto parsed = scheme().ParseSignatureShare(a->Bytes());
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_EQ(base::HexEncode((*parsed)->Bytes()), base::HexEncode(a->Bytes()));
}

TEST(LagrangeCoefficients, InterpolateAtZero) {
    const std::string r1 = "73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000000";
    const std::string r3 = "73eda753299d7d483339d80809a1d80553bda402fffe5bfefffffffefffffffe";
    const std::string zero(64, '0');
    auto small = [](int v) {
        std::string s(64, '0');
        s[63] = static_cast<char>('0' + v);
        return s;
    };
    struct Case {
        const char* name;
        std::vector<std::uint64_t> points;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"one point", {5}, {small(1)}},
        {"points 1 and 2", {1, 2}, {small(2), r1}},
        {"points 1, 2 and 3", {1, 2, 3}, {small(3), r3, small(1)}},
        {"a repeated point inverts zero to zero", {1, 1}, {zero, zero}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lambdas = threshold::bls::ComputeLagrangeCoefficients(c.points);
        ASSERT_EQ(lambdas.size(), c.want.size());
        for (std::size_t i = 0; i < lambdas.size(); ++i)
            EXPECT_EQ(fr(lambdas[i]), c.want[i]);
        EXPECT_EQ(threshold::bls::IsScalarOne(lambdas[0]), c.points.size() == 1);
    }
}

TEST(BLSAggregator, AnyThresholdOfSharesGivesTheGroupSignature) {
    struct Case {
        int threshold;
        int parties;
        std::vector<std::vector<int>> enough;
        std::vector<std::vector<int>> tooFew;
    };
    const Case cases[] = {
        {1, 3, {{0}, {2}, {0, 2}}, {}},
        {2, 3, {{0, 1}, {1, 2}, {2, 0}, {0, 1, 2}}, {{0}, {2}}},
        {3, 5, {{0, 1, 2}, {4, 2, 0}, {1, 3, 4}, {0, 1, 2, 3, 4}}, {{0, 1}, {3, 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threshold << " of " << c.parties);
        const auto dealt = testsupport::DealBLS(c.threshold, c.parties, 100 + c.threshold);
        const std::string want = signedBy(dealt.GroupSecret);
        auto aggregator =
            scheme().NewAggregator(scheme().ParsePublicKey(dealt.GroupKey).value()).value();
        auto aggregate = [&](const std::vector<int>& parties) {
            ShareList shares;
            for (int p : parties)
                shares.push_back(signShare(dealt.Shares[p]));
            return sigHex(aggregator->Aggregate(ctx(), kMessage, shares, {}).value());
        };
        for (const auto& set : c.enough) {
            SCOPED_TRACE(testing::PrintToString(set));
            EXPECT_EQ(aggregate(set), want);
        }
        for (const auto& set : c.tooFew) {
            SCOPED_TRACE(testing::PrintToString(set));
            EXPECT_NE(aggregate(set), want);
        }
        auto verifier = scheme().NewVerifier(aggregator->GroupKey()).value();
        EXPECT_TRUE(verifier->VerifyBytes(kMessage, base::HexDecode(want).value()));
    }
}

TEST(BLSAggregator, OneShareComesBackAsItsOwnSignature) {
    const auto dealt = testsupport::DealBLS(3, 3, 4);
    auto aggregator =
        scheme().NewAggregator(scheme().ParsePublicKey(dealt.GroupKey).value()).value();
    const auto share = signShare(dealt.Shares[1]);
    auto sig = aggregator->Aggregate(ctx(), kMessage, ShareList{share}, {});
    ASSERT_TRUE(sig.has_value()) << sig.error().Message();
    EXPECT_EQ(base::HexEncode(share->Bytes()).substr(8), sigHex(*sig));
}

TEST(BLSAggregator, RefusesSharesThatCannotInterpolate) {
    const auto dealt = testsupport::DealBLS(2, 3, 5);
    auto aggregator =
        scheme().NewAggregator(scheme().ParsePublicKey(dealt.GroupKey).value()).value();
    const auto a = signShare(dealt.Shares[0]);
    struct Case {
        const char* name;
        ShareList shares;
        const char* wantErr;
    };
    const Case cases[] = {
        {"no shares", {}, "threshold: insufficient shares for threshold"},
        {"an absent share", {a, nullptr}, "threshold: invalid signature share"},
        {"two shares of one party", {a, a}, "threshold: invalid signature share"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sig = aggregator->Aggregate(ctx(), kMessage, c.shares, {});
        ASSERT_FALSE(sig.has_value());
        EXPECT_EQ(sig.error().Message(), c.wantErr);
    }
}

TEST(AggregateWithLagrange, NeedsOneCoefficientPerShare) {
    auto sig = threshold::bls::AggregateWithLagrange(
        {}, threshold::bls::ComputeLagrangeCoefficients(std::vector<std::uint64_t>{1}));
    ASSERT_FALSE(sig.has_value());
    EXPECT_EQ(sig.error().Message(), "shares and coefficients length mismatch");
}

}  // namespace
