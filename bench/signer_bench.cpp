// A deposit attestation (packing, both digests, the key copy, the recoverable signature)
// beside libsecp256k1's bare recoverable signing of a precomputed digest in the same run.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "base/bytes.h"
#include "bench_main.h"
#include "sign_floor.h"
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
    benchsupport::BareSignRecoverable(state, signer::AttestationDigest(signer::PackDeposit(
                                                 0x4F50514F, 7, CountingRecipient(), 1000000)));
}

BENCHMARK(BM_BareSignRecoverable)->ComputeStatistics("min", benchsupport::Fastest);
BENCHMARK(BM_SignDeposit)->ComputeStatistics("min", benchsupport::Fastest);

}  // namespace

int main(int argc, char** argv) {
    return benchsupport::Main(argc, argv);
}
