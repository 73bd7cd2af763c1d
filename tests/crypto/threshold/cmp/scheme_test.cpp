#include "crypto/threshold/cmp/scheme.h"

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <thread>

#include "crypto/keccak.h"
#include "crypto/secp256k1/secp256.h"
#include "crypto/threshold/cmp/cmp_fixtures.h"
#include "crypto/threshold/registry.h"
#include "signer/signer.h"

namespace {

namespace cmp = threshold::cmp;

// Hands every signer its end of one router.
class RouterScope {
public:
    explicit RouterScope(std::vector<int> signers)
        : router_(std::make_shared<cmp::MemoryRouter>(std::move(signers))) {
        cmp::SetTransportFactory(
            [r = router_](const std::shared_ptr<const cmp::Share>& s)
                -> base::Result<std::shared_ptr<cmp::Transport>> { return r->Endpoint(s->Index); });
    }
    ~RouterScope() { cmp::SetTransportFactory(nullptr); }

private:
    std::shared_ptr<cmp::MemoryRouter> router_;
};

base::Address recover(base::ByteView sig, const base::Hash32& digest) {
    const secp256k1_context* ctx = secp256k1::Context();
    secp256k1_ecdsa_recoverable_signature rsig;
    EXPECT_TRUE(
        secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rsig, sig.data(), sig[64] - 27));
    secp256k1_pubkey pub;
    EXPECT_TRUE(secp256k1_ecdsa_recover(ctx, &pub, &rsig, digest.data()));
    std::array<std::uint8_t, 65> full{};
    std::size_t len = full.size();
    secp256k1_ec_pubkey_serialize(ctx, full.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
    const base::Hash32 h = crypto::Keccak256({base::ByteView(full).subspan(1)});
    base::Address a;
    std::copy(h.end() - 20, h.end(), a.begin());
    return a;
}

TEST(CmpScheme, RegisteredUnderTwoAsCMP) {
    auto s = threshold::GetScheme(threshold::SchemeCMP);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->ID(), threshold::SchemeCMP);
    EXPECT_EQ((*s)->Name(), "CMP");
}

TEST(CmpScheme, WithoutTransportNoSignerIsBuilt) {
    const cmp::Dealt& d = cmptest::Dealing(2, 2);
    auto s = signer::NewThresholdSigner(threshold::SchemeCMP, d.Shares[0], d.GroupKey);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(cmp::ErrNoTransport));
    EXPECT_EQ(s.error().Message(), "signer: create signer: cmp: no transport to the other parties");
}

// Parties 0 and 2 of a 2-of-3 key, each a threshold Signer of the service built from the dealt
// bytes, sign one backing attestation at the same time.
TEST(CmpScheme, ServiceSignersSignTogetherForTheGroupAddress) {
    const cmp::Dealt& d = cmptest::Dealing(2, 3);
    RouterScope scope({0, 2});
    std::vector<std::optional<signer::Signer>> signers(2);
    std::vector<std::thread> build;
    for (int k = 0; k < 2; ++k) {
        build.emplace_back([&, k] {
            auto s = signer::NewThresholdSigner(
                threshold::SchemeCMP, d.Shares[static_cast<std::size_t>(k * 2)], d.GroupKey);
            ASSERT_TRUE(s) << s.error().Message();
            signers[static_cast<std::size_t>(k)].emplace(std::move(*s));
        });
    }
    for (auto& t : build)
        t.join();
    ASSERT_TRUE(signers[0] && signers[1]);

    std::vector<base::Result<base::Bytes>> sigs(2, base::Failf("not run"));
    std::vector<std::thread> run;
    for (int k = 0; k < 2; ++k) {
        run.emplace_back([&, k] {
            sigs[static_cast<std::size_t>(k)] =
                signers[static_cast<std::size_t>(k)]->SignBacking(7, std::nullopt, 1700000000);
        });
    }
    for (auto& t : run)
        t.join();
    const base::Hash32 digest =
        signer::AttestationDigest(signer::PackBacking(7, std::nullopt, 1700000000));
    for (const auto& sig : sigs) {
        ASSERT_TRUE(sig) << sig.error().Message();
        ASSERT_EQ(sig->size(), 65u);
        EXPECT_TRUE((*sig)[64] == 27 || (*sig)[64] == 28);
        EXPECT_EQ(recover(*sig, digest), signers[0]->Address());
    }
    EXPECT_EQ(*sigs[0], *sigs[1]);
}

TEST(CmpScheme, PresignatureSignsOnceOnly) {
    const cmp::Dealt& d = cmptest::Dealing(2, 2);
    RouterScope scope({0, 1});
    auto scheme = threshold::GetScheme(threshold::SchemeCMP).value();
    std::vector<std::shared_ptr<const threshold::Signer>> s;
    for (int i = 0; i < 2; ++i) {
        auto share = std::make_shared<const cmp::KeyShare>(
            std::make_shared<const cmp::Share>(d.Parsed[static_cast<std::size_t>(i)]));
        s.push_back(scheme->NewSigner(share).value());
    }
    std::vector<std::optional<threshold::Nonce>> nonces(2);
    std::vector<std::thread> th;
    for (int i = 0; i < 2; ++i) {
        th.emplace_back([&, i] {
            nonces[static_cast<std::size_t>(i)] =
                s[static_cast<std::size_t>(i)]->NonceGen(base::Context::Background()).value();
        });
    }
    for (auto& t : th)
        t.join();
    th.clear();
    const base::Hash32 h{1};
    for (int i = 0; i < 2; ++i) {
        th.emplace_back([&, i] {
            const int self[] = {i};
            auto share = s[static_cast<std::size_t>(i)]->SignShare(
                base::Context::Background(), h, self, nonces[static_cast<std::size_t>(i)]->State);
            EXPECT_TRUE(share) << share.error().Message();
        });
    }
    for (auto& t : th)
        t.join();
    const int self[] = {0};
    auto again = s[0]->SignShare(base::Context::Background(), h, self, nonces[0]->State);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(cmp::ErrPresignatureUsed));
}

}  // namespace
