// A deposit attestation (packing, both digests, the key copy, the recoverable signature)
// beside libsecp256k1's bare recoverable signing of a precomputed digest in the same run.

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "base/bytes.h"
#include "signer/signer.h"
#include "support/test_keys.h"

namespace {

using support::CountingRecipient;
using support::TestKey;

void BM_SignDeposit(benchmark::State& state) {
    const signer::Signer s = signer::NewSigner(TestKey()).value();
    const base::Address to = CountingRecipient();
    const base::BigInt amount(1000000);
    for (auto _ : state) {
        auto sig = s.SignDeposit(0x4F50514F, 7, to, amount);
        if (!sig) std::abort();
        benchmark::DoNotOptimize(sig->data());
    }
}

// Floor: the library's signing alone, on the digest of the same deposit.
void BM_BareSignRecoverable(benchmark::State& state) {
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    const base::Bytes seckey = TestKey();
    const base::Hash32 digest =
        signer::attestationDigest(signer::packDeposit(0x4F50514F, 7, CountingRecipient(), 1000000));
    for (auto _ : state) {
        secp256k1_ecdsa_recoverable_signature sig;
        if (secp256k1_ecdsa_sign_recoverable(ctx, &sig, digest.data(), seckey.data(),
                                             secp256k1_nonce_function_rfc6979, nullptr) != 1) {
            std::abort();
        }
        benchmark::DoNotOptimize(sig);
    }
    secp256k1_context_destroy(ctx);
}

// With --benchmark_repetitions the fastest run is reported too: on a shared machine it is
// the figure least disturbed by other load.
double fastest(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

BENCHMARK(BM_BareSignRecoverable)->ComputeStatistics("min", fastest);
BENCHMARK(BM_SignDeposit)->ComputeStatistics("min", fastest);

}  // namespace

BENCHMARK_MAIN();
