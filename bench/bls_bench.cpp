// Threshold BLS signing and aggregation, beside blst's bare operations on the same inputs in
// the same run: the floors that the scheme's own code adds to.

#include <benchmark/benchmark.h>
#include <blst.h>

#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "bench_main.h"
#include "crypto/bls/ciphersuite.h"
#include "crypto/threshold/bls/lagrange.h"
#include "crypto/threshold/bls/scheme.h"
#include "crypto/threshold/registry.h"
#include "support/bls_dealer.h"

namespace {

const base::Bytes kDigest(32, 0x5a);
constexpr int kParties = 10;

struct Fixture {
    std::shared_ptr<const threshold::Scheme> scheme;
    testsupport::DealtBLS dealt;
    std::vector<std::shared_ptr<const threshold::Signer>> signers;
    std::vector<std::shared_ptr<const threshold::SignatureShare>> shares;
    std::shared_ptr<const threshold::Aggregator> aggregator;
};

const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture f;
        f.scheme = threshold::GetScheme(threshold::SchemeBLS).value();
        f.dealt = testsupport::DealBLS(kParties, kParties, 42);
        for (const auto& bytes : f.dealt.Shares) {
            auto signer = f.scheme->NewSigner(f.scheme->ParseKeyShare(bytes).value()).value();
            f.shares.push_back(signer
                                   ->SignShare(base::Context::Background(), kDigest,
                                               std::vector<int>{signer->Index()}, nullptr)
                                   .value());
            f.signers.push_back(std::move(signer));
        }
        f.aggregator =
            f.scheme->NewAggregator(f.scheme->ParsePublicKey(f.dealt.GroupKey).value()).value();
        return f;
    }();
    return f;
}

// Floor: hash to G2, multiply by the secret, compress.
void BM_BlstBareSign(benchmark::State& state) {
    blst_scalar sk;
    blst_scalar_from_bendian(&sk, fixture().dealt.Shares[0].data());
    for (auto _ : state) {
        blst_p2 hash;
        blst_hash_to_g2(&hash, kDigest.data(), kDigest.size(),
                        reinterpret_cast<const byte*>(bls::kDstSignature.data()),
                        bls::kDstSignature.size(), nullptr, 0);
        blst_p2_affine sig;
        blst_sign_pk2_in_g1(nullptr, &sig, &hash, &sk);
        benchmark::DoNotOptimize(sig);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlstBareSign);

void BM_ShareSign(benchmark::State& state) {
    const auto& signer = fixture().signers[0];
    const std::vector<int> parties{signer->Index()};
    for (auto _ : state) {
        auto share = signer->SignShare(base::Context::Background(), kDigest, parties, nullptr);
        benchmark::DoNotOptimize(share);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShareSign);

// Floor for k shares: the weighted sum alone, each signature decompressed, multiplied by its
// coefficient and added, then the sum compressed.
void BM_BlstBareWeightedSum(benchmark::State& state) {
    const auto k = static_cast<std::size_t>(state.range(0));
    std::vector<base::Bytes> sigs;
    std::vector<std::uint64_t> points;
    for (std::size_t i = 0; i < k; ++i) {
        const base::Bytes share = fixture().shares[i]->Bytes();
        sigs.emplace_back(share.begin() + 4, share.end());
        points.push_back(i + 1);
    }
    std::vector<blst_scalar> lambdas;
    for (const auto& l : threshold::bls::ComputeLagrangeCoefficients(points)) {
        blst_scalar s;
        blst_scalar_from_fr(&s, &l);
        lambdas.push_back(s);
    }
    for (auto _ : state) {
        blst_p2 sum{};
        for (std::size_t i = 0; i < k; ++i) {
            blst_p2_affine affine;
            blst_p2_uncompress(&affine, sigs[i].data());
            blst_p2 p;
            blst_p2_from_affine(&p, &affine);
            blst_p2_mult(&p, &p, lambdas[i].b, 255);
            blst_p2_add_or_double(&sum, &sum, &p);
        }
        byte out[96];
        blst_p2_compress(out, &sum);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlstBareWeightedSum)->Arg(1)->Arg(3)->Arg(10);

void BM_Aggregate(benchmark::State& state) {
    const auto k = static_cast<std::size_t>(state.range(0));
    const std::vector<std::shared_ptr<const threshold::SignatureShare>> shares(
        fixture().shares.begin(), fixture().shares.begin() + static_cast<std::ptrdiff_t>(k));
    for (auto _ : state) {
        auto sig =
            fixture().aggregator->Aggregate(base::Context::Background(), kDigest, shares, {});
        benchmark::DoNotOptimize(sig);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Aggregate)->Arg(1)->Arg(3)->Arg(10);

}  // namespace

int main(int argc, char** argv) {
    return benchsupport::Main(argc, argv);
}
