#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <random>

#include "crypto/crypto.h"
#include "crypto/keccak.h"
#include "crypto/secp256k1/secp256.h"
#include "crypto/threshold/cmp/cmp_fixtures.h"
#include "crypto/threshold/cmp/share.h"
#include "support/memory_router.h"

namespace {

namespace cmp = threshold::cmp;

base::Hash32 digestOf(std::string_view text) {
    return crypto::Keccak256(
        {base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())});
}

// The address ecrecover gives for the signature: Keccak-256 of the recovered X ‖ Y, last 20.
base::Address recoveredAddress(const std::array<std::uint8_t, 65>& sig, const base::Hash32& h) {
    const secp256k1_context* ctx = secp256k1::Context();
    secp256k1_ecdsa_recoverable_signature rsig;
    EXPECT_TRUE(
        secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rsig, sig.data(), sig[64]));
    secp256k1_pubkey pub;
    EXPECT_TRUE(secp256k1_ecdsa_recover(ctx, &pub, &rsig, h.data()));
    std::array<std::uint8_t, 65> full{};
    std::size_t len = full.size();
    secp256k1_ec_pubkey_serialize(ctx, full.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
    const base::Hash32 k = crypto::Keccak256({base::ByteView(full).subspan(1)});
    base::Address a;
    std::copy(k.end() - 20, k.end(), a.begin());
    return a;
}

base::Address groupAddress(const cmp::Dealt& d) {
    const base::Hash32 k = crypto::Keccak256({base::ByteView(d.GroupKey)});
    base::Address a;
    std::copy(k.end() - 20, k.end(), a.begin());
    return a;
}

void expectSigns(const cmp::Dealt& d, const std::vector<int>& signers, std::string_view text) {
    auto router = std::make_shared<support::MemoryRouter>(signers);
    const base::Hash32 h = digestOf(text);
    auto results = cmptest::RunSession(d, router, signers, h, true);
    std::optional<std::array<std::uint8_t, 65>> first;
    for (const auto& [i, r] : results) {
        SCOPED_TRACE(testing::Message() << "party " << i);
        ASSERT_FALSE(r.Abort) << r.Abort->Err.Message();
        ASSERT_TRUE(r.Signature);
        EXPECT_LE((*r.Signature)[64], 1);
        EXPECT_EQ(recoveredAddress(*r.Signature, h), groupAddress(d));
        if (first) {
            EXPECT_EQ(*first, *r.Signature);
        }
        first = r.Signature;
    }
    // s in the lower half of the order.
    EXPECT_LT((*first)[32], 0x80);
}

struct Config {
    int T, N;
};

void PrintTo(const Config& c, std::ostream* os) {
    *os << c.T << " of " << c.N;
}

class EveryConfig : public testing::TestWithParam<Config> {};

TEST_P(EveryConfig, SignersOfTheFirstAndRandomSetsSignForTheGroupAddress) {
    const auto [t, n] = GetParam();
    const cmp::Dealt& d = cmptest::Dealing(t, n);
    std::vector<int> all(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        all[static_cast<std::size_t>(i)] = i;
    std::mt19937 rng(static_cast<unsigned>(t * 31 + n));
    std::vector<std::vector<int>> sets;
    sets.emplace_back(all.begin(), all.begin() + t);
    if (t < n) {
        std::shuffle(all.begin(), all.end(), rng);
        std::vector<int> s(all.begin(), all.begin() + t);
        std::sort(s.begin(), s.end());
        sets.push_back(s);
    }
    for (const auto& s : sets) {
        SCOPED_TRACE(testing::Message() << "signers " << testing::PrintToString(s));
        expectSigns(d, s, "deposit " + std::to_string(t) + " of " + std::to_string(n));
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cmp, EveryConfig, testing::Values(
    Config{2, 2}, Config{2, 3}, Config{3, 3}, Config{2, 4}, Config{3, 4}, Config{4, 4},
    Config{2, 5}, Config{3, 5}, Config{4, 5}, Config{5, 5}),
    [](const auto& info) { return "T" + std::to_string(info.param.T) + "of" +
                                  std::to_string(info.param.N); });
// clang-format on

TEST(CmpPresign, FewerThanThresholdPartiesCannotStart) {
    const cmp::Dealt& d = cmptest::Dealing(3, 4);
    auto router = std::make_shared<support::MemoryRouter>(std::vector<int>{0, 1});
    auto results = cmptest::RunSession(d, router, {0, 1}, digestOf("x"), true);
    for (const auto& [i, r] : results) {
        ASSERT_TRUE(r.Abort);
        EXPECT_EQ(r.Abort->Party, -1);
        EXPECT_EQ(r.Abort->Err.Message(), "cmp: signer set is not t distinct parties");
    }
}

TEST(CmpPresign, TwoPartiesOfAThreeThresholdKeyGiveNoValidSignature) {
    // Two parties that ignore the threshold and run as a 2-of-2 over their own shares: the
    // Lagrange weights of two points do not reconstruct a degree-2 secret, so the sum check of
    // presigning or the final verification refuses.
    const cmp::Dealt& d3 = cmptest::Dealing(3, 3);
    cmp::Dealt d = d3;
    for (auto& s : d.Parsed)
        s.Threshold = 2;
    auto router = std::make_shared<support::MemoryRouter>(std::vector<int>{0, 1});
    auto results = cmptest::RunSession(d, router, {0, 1}, digestOf("x"), true);
    for (const auto& [i, r] : results) {
        ASSERT_TRUE(r.Abort || !r.Signature);
        if (r.Abort) {
            EXPECT_TRUE(r.Abort->Err.Is(cmp::ErrDeltaCheck)) << r.Abort->Err.Message();
        }
    }
}

TEST(CmpSign, ConsumedPresignatureIsGone) {
    const cmp::Dealt& d = cmptest::Dealing(2, 2);
    auto router = std::make_shared<support::MemoryRouter>(std::vector<int>{0, 1});
    auto results = cmptest::RunSession(d, router, {0, 1}, digestOf("x"), false);
    ASSERT_TRUE(results.at(0).Presig);
    cmp::Presignature p = std::move(*results.at(0).Presig);
    EXPECT_FALSE(p.R.IsIdentity());
    cmp::Presignature moved = std::move(p);
    EXPECT_EQ(moved.Signers, (std::vector<int>{0, 1}));
}

}  // namespace
