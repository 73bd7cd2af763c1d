// Paillier encryption and decryption and the modulus, parameter and Schnorr proofs, each beside
// its floor measured in the same run: bare BN_mod_exp_mont_consttime (Montgomery context
// prepared, constant-time flag set) at the sizes the operation works at, counted as often as
// the operation needs it. "vs_floor" is the operation's mean CPU time over that many floor
// exponentiations, their mean CPU time taken in the same benchmark just before and after the
// operation's runs, so that both see the same load on a shared machine; the goal is at most
// 1.2.

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <secp256k1.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "bench_main.h"
#include "crypto/bn/bn.h"
#include "crypto/paillier/paillier.h"
#include "crypto/paillier/params.h"
#include "crypto/paillier/pedersen.h"
#include "crypto/zk/mod.h"
#include "crypto/zk/prm.h"
#include "crypto/zk/sch.h"
#include "support/paillier_fixtures.h"

namespace {

using crypto::bn::Int;
using crypto::bn::Secret;
namespace paillier = crypto::paillier;
namespace zk = crypto::zk;

// This thread's CPU time in seconds.
double cpuNow() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Seconds per run of f, over five batches of n.
template <typename F>
double meanRun(F&& f, int n) {
    const double t0 = cpuNow();
    for (int i = 0; i < 5 * n; ++i)
        f();
    return (cpuNow() - t0) / (5 * n);
}

const paillier::PrivateKey& key() {
    return support::FixedPaillierKey(0);
}

// One bare constant-time exponentiation: a random base below the modulus, a random exponent
// of exactly expBits bits (top bit set, as the operations' exponents have).
class FloorExp {
public:
    FloorExp(const Int& modulus, int expBits)
        : m_(modulus),
          base_(crypto::bn::RandomPublicBelow(modulus)),
          exp_(crypto::bn::RandomPublicBelow(Int::Pow2(expBits - 1)) + Int::Pow2(expBits - 1)),
          ctx_(BN_CTX_new()),
          mont_(BN_MONT_CTX_new()),
          out_(BN_new()) {
        BN_set_flags(exp_.Raw(), BN_FLG_CONSTTIME);
        BN_set_flags(base_.Raw(), BN_FLG_CONSTTIME);
        if (BN_MONT_CTX_set(mont_, m_.Raw(), ctx_) != 1) std::abort();
    }
    ~FloorExp() {
        BN_free(out_);
        BN_MONT_CTX_free(mont_);
        BN_CTX_free(ctx_);
    }
    void Run() {
        if (BN_mod_exp_mont_consttime(out_, base_.Raw(), exp_.Raw(), m_.Raw(), ctx_, mont_) != 1) {
            std::abort();
        }
        benchmark::DoNotOptimize(out_);
    }
    double Seconds() {
        return meanRun([this] { Run(); }, 8);
    }

private:
    Int m_, base_, exp_;
    BN_CTX* ctx_;
    BN_MONT_CTX* mont_;
    BIGNUM* out_;
};

struct Floor {
    const Int& modulus;
    int expBits;
    int count;
};

Floor nSquared(int count) {
    return {key().Public().NSquared(), paillier::kModulusBits, count};
}
Floor pSquared(int count) {
    static const Int p2 = key().P().Reveal() * key().P().Reveal();
    return {p2, paillier::kPrimeBits, count};
}
// The holder's encryption: r^(N mod p(p − 1)) mod p² and the same mod q², exponents of about
// the modulus's length.
Floor pSquaredFullExponent(int count) {
    Floor f = pSquared(count);
    f.expBits = paillier::kModulusBits;
    return f;
}
Floor prime(int count) {
    static const Int p = key().P().Reveal();
    return {p, paillier::kPrimeBits, count};
}
Floor modulus(int count) {
    return {key().Public().N(), paillier::kModulusBits, count};
}

// Times op per iteration against count runs of the floor, timed before and after.
template <typename Op, typename FloorT>
void measureAgainst(benchmark::State& state, FloorT& floor, int count, Op op) {
    const double before = floor.Seconds();
    const double t0 = cpuNow();
    for (auto _ : state)
        op();
    const double perOp = (cpuNow() - t0) / static_cast<double>(state.iterations());
    const double floorSeconds = (before + floor.Seconds()) / 2 * count;
    state.counters["floor_ops"] = count;
    state.counters["vs_floor"] = perOp / floorSeconds;
}

template <typename Op>
void measure(benchmark::State& state, const Floor& floor, Op op) {
    FloorExp f(floor.modulus, floor.expBits);
    measureAgainst(state, f, floor.count, op);
}

// libsecp256k1 alone: k·G by its table, and k·P when withPoint.
class FloorCurve {
public:
    explicit FloorCurve(bool withPoint)
        : ctx_(secp256k1_context_create(SECP256K1_CONTEXT_NONE)), withPoint_(withPoint) {}
    ~FloorCurve() { secp256k1_context_destroy(ctx_); }
    void Run() {
        if (!secp256k1_ec_pubkey_create(ctx_, &pk_, k_)) std::abort();
        if (withPoint_ && !secp256k1_ec_pubkey_tweak_mul(ctx_, &pk_, k_)) std::abort();
        benchmark::DoNotOptimize(pk_);
    }
    double Seconds() {
        return meanRun([this] { Run(); }, 200);
    }

private:
    secp256k1_context* ctx_;
    bool withPoint_;
    unsigned char k_[32] = {1, 2, 3};
    secp256k1_pubkey pk_{};
};

void BM_FloorExp(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const Floor fl = which == 0   ? nSquared(1)
                     : which == 1 ? pSquared(1)
                     : which == 2 ? prime(1)
                                  : modulus(1);
    FloorExp f(fl.modulus, fl.expBits);
    for (auto _ : state)
        f.Run();
    state.SetLabel(which == 0   ? "mod N^2, 3072-bit exponent"
                   : which == 1 ? "mod p^2, 1536-bit exponent"
                   : which == 2 ? "mod p, 1536-bit exponent"
                                : "mod N, 3072-bit exponent");
}

// Enc(m; r): r^N mod N².
void BM_Encrypt(benchmark::State& state) {
    const auto& pub = key().Public();
    const Secret m = crypto::bn::RandomBelow(pub.N());
    const Secret r = crypto::bn::RandomUnit(pub.N());
    measure(state, nSquared(1), [&] { benchmark::DoNotOptimize(pub.Encrypt(m, r)); });
}

// The holder of the factors: r^N by CRT over p² and q².
void BM_EncryptByFactors(benchmark::State& state) {
    const auto& pub = key().Public();
    const Secret m = crypto::bn::RandomBelow(pub.N());
    const Secret r = crypto::bn::RandomUnit(pub.N());
    measure(state, pSquaredFullExponent(2), [&] { benchmark::DoNotOptimize(key().Encrypt(m, r)); });
}

// CRT: c^(p−1) mod p² and c^(q−1) mod q².
void BM_Decrypt(benchmark::State& state) {
    const auto& pub = key().Public();
    const Int c = pub.Encrypt(crypto::bn::RandomBelow(pub.N()));
    measure(state, pSquared(2), [&] {
        auto m = key().Decrypt(c);
        if (!m) std::abort();
        benchmark::DoNotOptimize(m->Raw());
    });
}

const zk::ProofContext kCtx{{}, 1, nullptr};

// Per round y^(((p+1)/4)^2) and y^(N^-1) mod p and mod q.
void BM_ProveMod(benchmark::State& state) {
    measure(state, prime(4 * paillier::kRepetitions), [&] {
        auto p = zk::ProveMod(kCtx, key());
        if (!p) std::abort();
        benchmark::DoNotOptimize(p->W.Raw());
    });
}

// Per round z^N mod N, and one Miller–Rabin round on N.
void BM_VerifyMod(benchmark::State& state) {
    const zk::ModProof proof = zk::ProveMod(kCtx, key()).value();
    measure(state, modulus(paillier::kRepetitions + 1), [&] {
        if (!zk::VerifyMod(kCtx, key().Public(), proof)) std::abort();
    });
}

// Per round t^a mod N̂ by CRT: two exponentiations mod a prime.
void BM_ProvePrm(benchmark::State& state) {
    const auto& sec = support::FixedPedersen(0);
    measure(state, prime(2 * paillier::kRepetitions), [&] {
        auto p = zk::ProvePrm(kCtx, sec);
        benchmark::DoNotOptimize(p.Rounds.data());
    });
}

// Per round t^z mod N̂.
void BM_VerifyPrm(benchmark::State& state) {
    const auto& sec = support::FixedPedersen(0);
    const zk::PrmProof proof = zk::ProvePrm(kCtx, sec);
    measure(state, modulus(paillier::kRepetitions), [&] {
        if (!zk::VerifyPrm(kCtx, sec.Public(), proof)) std::abort();
    });
}

// The Schnorr proof's floor is libsecp256k1's: k·G to prove, k·G and k·P to verify.
void BM_ProveSch(benchmark::State& state) {
    const Secret x = crypto::bn::RandomBelow(paillier::CurveOrder());
    const zk::Point X = zk::Point::BaseMul(x);
    FloorCurve f(false);
    measureAgainst(state, f, 1,
                   [&] { benchmark::DoNotOptimize(zk::ProveSch(kCtx, X, x).Z.Raw()); });
}

void BM_VerifySch(benchmark::State& state) {
    const Secret x = crypto::bn::RandomBelow(paillier::CurveOrder());
    const zk::Point X = zk::Point::BaseMul(x);
    const zk::SchProof p = zk::ProveSch(kCtx, X, x);
    FloorCurve f(true);
    measureAgainst(state, f, 1, [&] {
        if (!zk::VerifySch(kCtx, X, p)) std::abort();
    });
}

void BM_FloorSecp256k1(benchmark::State& state) {
    FloorCurve f(state.range(0) == 2);
    for (auto _ : state)
        f.Run();
    state.SetLabel(state.range(0) == 2 ? "k*G and k*P" : "k*G");
}

double fastest(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

BENCHMARK(BM_FloorExp)
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_Encrypt)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_EncryptByFactors)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_Decrypt)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_ProveMod)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_VerifyMod)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_ProvePrm)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_VerifyPrm)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_FloorSecp256k1)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_ProveSch)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_VerifySch)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

}  // namespace

int main(int argc, char** argv) {
    return benchsupport::Main(argc, argv);
}
