// The CMP scheme in one process: dealing, parsing a share, presigning per party and the online
// signature, each beside its floor measured in the same run.
//
// Parsing's floor is the structural checks (ParseShareUnverified) plus one peer's proofs for
// every round of peers the usable cores can take at once: a peer's proofs are verified on one
// thread, so no schedule beats that. A peer's proofs cost the parse's process CPU less the
// structural checks, over the n - 1 peers.
//
// Presigning's floor is the sum of the full-size exponentiations one party does, run bare
// (BN_mod_exp_mont_consttime, Montgomery context prepared): per peer 18 N-th powers (the
// encryptions and the proofs' N-th powers on both sides), 21 mod N̂ with a 3400-bit exponent
// (the ring-Pedersen commitments and their checks) and 4 mod p² with a 1536-bit exponent (the
// two CRT decryptions), plus the party's own two encryptions. Of the 18, the 7 under the
// party's own key (F, F̂ and its provers' encryptions) run by CRT, as 2 mod p² with a 3072-bit
// exponent, as do its own two; the 11 others are mod N² with a 3072-bit exponent. Exponentiations
// with exponents below 1100 bits (C^α, K^γ, s^x, the challenges' powers) and the curve work are
// left out, so "vs_floor" errs high. The online signature's floor is libsecp256k1's recoverable
// sign and verify of one digest. Dealing uses the fixed Paillier keys, so it leaves out the
// safe-prime generation (minutes per party, once per key).

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <sched.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <thread>

#include "bench_main.h"
#include "crypto/bn/bn.h"
#include "crypto/paillier/params.h"
#include "crypto/secp256k1/secp256.h"
#include "crypto/threshold/cmp/dealer.h"
#include "crypto/threshold/cmp/presign.h"
#include "crypto/threshold/cmp/share.h"
#include "crypto/threshold/cmp/sign.h"
#include "crypto/threshold/cmp/transport.h"
#include "support/memory_router.h"
#include "support/paillier_fixtures.h"

namespace {

namespace cmp = threshold::cmp;
namespace bn = crypto::bn;
namespace paillier = crypto::paillier;

double clockNow(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double cpuNow() {
    return clockNow(CLOCK_THREAD_CPUTIME_ID);
}

// The cores this process may run on.
int usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(CPU_COUNT(&set), 1);
}

std::vector<cmp::AuxSecret> fixedAux(int n) {
    std::vector<cmp::AuxSecret> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(cmp::AuxSecret{
            std::make_shared<const paillier::PrivateKey>(support::FixedPaillierKey(i)),
            std::make_shared<const paillier::PedersenSecret>(support::FixedPedersen(i))});
    }
    return out;
}

const cmp::Dealt& dealing(int t, int n) {
    static std::map<std::pair<int, int>, cmp::Dealt> cache;
    auto it = cache.find({t, n});
    if (it == cache.end()) {
        it = cache
                 .emplace(std::pair{t, n}, cmp::Deal(cmp::DealOptions{.Threshold = t,
                                                                      .Parties = n,
                                                                      .Aux = fixedAux(n),
                                                                      .Endpoints = {},
                                                                      .TLSIdentities = {}})
                                               .value())
                 .first;
    }
    return it->second;
}

// Seconds of one bare exponentiation mod m with an exponent of expBits bits, over 8 runs.
double floorExp(const bn::Int& m, int expBits) {
    bn::Int base = bn::RandomPublicBelow(m);
    bn::Int exp = bn::RandomPublicBelow(bn::Int::Pow2(expBits - 1)) + bn::Int::Pow2(expBits - 1);
    BN_set_flags(base.Raw(), BN_FLG_CONSTTIME);
    BN_set_flags(exp.Raw(), BN_FLG_CONSTTIME);
    BN_CTX* ctx = BN_CTX_new();
    BN_MONT_CTX* mont = BN_MONT_CTX_new();
    BIGNUM* out = BN_new();
    if (BN_MONT_CTX_set(mont, m.Raw(), ctx) != 1) std::abort();
    const double t0 = cpuNow();
    for (int i = 0; i < 8; ++i) {
        if (BN_mod_exp_mont_consttime(out, base.Raw(), exp.Raw(), m.Raw(), ctx, mont) != 1) {
            std::abort();
        }
    }
    const double s = (cpuNow() - t0) / 8;
    BN_free(out);
    BN_MONT_CTX_free(mont);
    BN_CTX_free(ctx);
    return s;
}

double presignFloor(int t) {
    const auto& key = support::FixedPaillierKey(0);
    const bn::Int p = key.P().Reveal();
    const double n2 = floorExp(key.Public().NSquared(), paillier::kModulusBits);
    const double ped = floorExp(support::FixedPedersen(0).Public().N(), 3400);
    const double half = floorExp(p * p, paillier::kPrimeBits);
    const double own = 2 * floorExp(p * p, paillier::kModulusBits);
    return 2 * own + (t - 1) * (11 * n2 + 7 * own + 21 * ped + 4 * half);
}

std::vector<int> firstSigners(int t) {
    std::vector<int> s;
    for (int i = 0; i < t; ++i)
        s.push_back(i);
    return s;
}

// One session's presignatures, and each party's CPU seconds for them.
struct Presigned {
    std::map<int, cmp::Presignature> Presig;
    std::map<int, cmp::Session> Session;
    double MeanSeconds = 0;
};

Presigned presign(const cmp::Dealt& d,
                  const std::shared_ptr<support::MemoryRouter>& router,
                  int t) {
    const auto signers = firstSigners(t);
    router->SetSigners(signers);
    Presigned out;
    std::map<int, double> secs;
    std::mutex mu;
    std::vector<std::thread> th;
    for (int i : signers) {
        th.emplace_back([&, i] {
            auto tr = router->Endpoint(i);
            auto s = tr->Open(base::Context::Background()).value();
            const double t0 = cpuNow();
            auto p = cmp::Presign(base::Context::Background(),
                                  d.Parsed[static_cast<std::size_t>(i)], *tr, s);
            const double dt = cpuNow() - t0;
            if (!p) std::abort();
            std::lock_guard lock(mu);
            secs[i] = dt;
            out.Presig.emplace(i, std::move(*p));
            out.Session.emplace(i, s);
        });
    }
    for (auto& x : th)
        x.join();
    for (const auto& [i, s] : secs)
        out.MeanSeconds += s / t;
    return out;
}

void BM_Deal(benchmark::State& state) {
    const int t = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
    const auto aux = fixedAux(n);
    for (auto _ : state) {
        auto d = cmp::Deal(cmp::DealOptions{
            .Threshold = t, .Parties = n, .Aux = aux, .Endpoints = {}, .TLSIdentities = {}});
        if (!d) std::abort();
        benchmark::DoNotOptimize(d->Shares);
    }
}

// Wall time of ParseShare on party 0's share: its n - 1 peers' proofs and the structure.
void BM_ParseShare(benchmark::State& state) {
    const int t = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
    const cmp::Dealt& d = dealing(t, n);
    const base::ByteView share(d.Shares[0]);
    double cpu = 0, structure = 0;
    for (auto _ : state) {
        const double c0 = clockNow(CLOCK_PROCESS_CPUTIME_ID);
        auto s = cmp::ParseShare(share);
        cpu += clockNow(CLOCK_PROCESS_CPUTIME_ID) - c0;
        if (!s) std::abort();
        state.PauseTiming();
        const double u0 = cpuNow();
        if (!cmp::ParseShareUnverified(share)) std::abort();
        structure += cpuNow() - u0;
        state.ResumeTiming();
    }
    const auto iters = static_cast<double>(state.iterations());
    const int peers = n - 1;
    const double perPeer = (cpu - structure) / iters / peers;
    const int rounds = (peers + usableCores() - 1) / usableCores();
    state.counters["cpu_ms"] = cpu / iters * 1e3;
    state.counters["floor_ms"] = (structure / iters + rounds * perPeer) * 1e3;
}

void BM_PresignPerParty(benchmark::State& state) {
    const int t = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
    const cmp::Dealt& d = dealing(t, n);
    auto router = std::make_shared<support::MemoryRouter>(firstSigners(t));
    const double before = presignFloor(t);
    double total = 0;
    for (auto _ : state) {
        const Presigned p = presign(d, router, t);
        state.SetIterationTime(p.MeanSeconds);
        total += p.MeanSeconds;
    }
    const double floor = (before + presignFloor(t)) / 2;
    state.counters["floor_ms"] = floor * 1e3;
    state.counters["vs_floor"] = total / static_cast<double>(state.iterations()) / floor;
}

void BM_OnlineSignPerParty(benchmark::State& state) {
    const int t = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
    const cmp::Dealt& d = dealing(t, n);
    auto router = std::make_shared<support::MemoryRouter>(firstSigners(t));
    base::Hash32 digest{};
    digest[0] = 7;
    double total = 0;
    for (auto _ : state) {
        Presigned p = presign(d, router, t);
        std::map<int, double> secs;
        std::mutex mu;
        std::vector<std::thread> th;
        for (int i : firstSigners(t)) {
            th.emplace_back([&, i] {
                auto tr = router->Endpoint(i);
                const double t0 = cpuNow();
                auto parts = cmp::SignRound(base::Context::Background(), *tr, p.Session.at(i),
                                            std::move(p.Presig.at(i)), digest);
                if (!parts) std::abort();
                auto sig = cmp::Combine(*parts, d.Parsed[0].GroupKey);
                const double dt = cpuNow() - t0;
                if (!sig) std::abort();
                std::lock_guard lock(mu);
                secs[i] = dt;
            });
        }
        for (auto& x : th)
            x.join();
        double mean = 0;
        for (const auto& [i, s] : secs)
            mean += s / t;
        state.SetIterationTime(mean);
        total += mean;
    }
    state.counters["per_party_us"] = total / static_cast<double>(state.iterations()) * 1e6;
}

void BM_BareSignVerify(benchmark::State& state) {
    const secp256k1_context* ctx = secp256k1::Context();
    std::uint8_t key[32] = {1};
    base::Hash32 digest{};
    digest[0] = 7;
    secp256k1_pubkey pub;
    if (!secp256k1_ec_pubkey_create(ctx, &pub, key)) std::abort();
    for (auto _ : state) {
        secp256k1_ecdsa_recoverable_signature rsig;
        secp256k1_ecdsa_signature sig;
        if (!secp256k1_ecdsa_sign_recoverable(ctx, &rsig, digest.data(), key, nullptr, nullptr) ||
            !secp256k1_ecdsa_recoverable_signature_convert(ctx, &sig, &rsig) ||
            !secp256k1_ecdsa_verify(ctx, &sig, digest.data(), &pub)) {
            std::abort();
        }
        benchmark::DoNotOptimize(sig);
    }
}

BENCHMARK(BM_Deal)->Args({2, 3})->Args({3, 5})->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ParseShare)
    ->Args({2, 3})
    ->Args({3, 5})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_PresignPerParty)
    ->Args({2, 3})
    ->Args({3, 5})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_OnlineSignPerParty)
    ->Args({2, 3})
    ->Args({3, 5})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(3);
BENCHMARK(BM_BareSignVerify)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return benchsupport::Main(argc, argv);
}
