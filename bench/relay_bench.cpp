// One mintDeposit transaction built, signed and hex-encoded as the relay sends it (call data,
// EIP-155 signing form, Keccak-256, recoverable signature, splicing of v, r and s) beside
// libsecp256k1's bare recoverable signing of a precomputed digest in the same run. The last
// line gives the ratio of the two; the goal is at most 1.25.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "bench_main.h"
#include "crypto/keccak.h"
#include "relay/calldata.h"
#include "relay/relay.h"
#include "relay/relay_access.h"
#include "sign_floor.h"
#include "signer/signer.h"
#include "support/test_keys.h"

namespace {

using support::CountingRecipient;
using support::TestKey;

void BM_MintDepositTx(benchmark::State& state) {
    auto s = std::make_shared<const signer::Signer>(signer::NewSigner(TestKey()).value());
    // No request is made: only the encoding and signing path runs.
    auto r = relay::NewRelay("http://127.0.0.1:1/", "0x5fbdb2315678afecb367f032d93f642f64180aa3", s,
                             96369)
                 .value();
    const base::Bytes sig = s->SignDeposit(0x4F50514F, 7, CountingRecipient(), 1000000).value();
    const base::BigInt gasPrice(25000000000ULL);
    std::uint64_t nonce = 1;
    for (auto _ : state) {
        const base::Bytes data =
            relay::DepositCalldata(0x4F50514F, nonce, CountingRecipient(), 1000000, sig);
        const base::Bytes rawTx = relay::detail::RelayAccess::buildRawTx(*r, data, nonce, gasPrice);
        auto signedTx = s->SignTransaction(rawTx, 96369);
        if (!signedTx) std::abort();
        std::string hex = "0x" + base::HexEncode(*signedTx);
        benchmark::DoNotOptimize(hex.data());
        ++nonce;
    }
    state.SetItemsProcessed(state.iterations());
}

// Floor: the library's signing alone, on a precomputed digest.
void BM_BareSignRecoverable(benchmark::State& state) {
    benchsupport::BareSignRecoverable(state, crypto::Keccak256({base::AsBytes("a transaction")}));
}

BENCHMARK(BM_BareSignRecoverable);
BENCHMARK(BM_MintDepositTx);

// The time of each benchmark (the run itself, or the mean of its repetitions) and their ratio.
void printRatio(const benchsupport::Runs& runs) {
    std::map<std::string, double> nsPerOp;
    for (const auto& run : runs) {
        if (run.run_type == benchmark::BenchmarkReporter::Run::RT_Iteration ||
            run.aggregate_name == "mean") {
            nsPerOp[run.run_name.str()] = run.GetAdjustedRealTime();
        }
    }
    auto floor = nsPerOp.find("BM_BareSignRecoverable"), tx = nsPerOp.find("BM_MintDepositTx");
    if (floor != nsPerOp.end() && tx != nsPerOp.end() && floor->second > 0) {
        std::printf("mintDeposit transaction / bare sign: %.3f (goal <= 1.25)\n",
                    tx->second / floor->second);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchsupport::MainOptions options;
    options.Summary = printRatio;
    return benchsupport::Main(argc, argv, options);
}
