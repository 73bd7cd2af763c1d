// The range proofs' provers and verifiers beside their floors measured in the same run: bare
// BN_mod_exp_mont_consttime at the sizes of each modular exponentiation the operation performs,
// once each. Everything else (inversions, multiplications, hashing, curve operations, range
// checks) is what the proofs' own code adds to that floor.

#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <cstdlib>
#include <vector>

#include "bench_main.h"
#include "crypto/paillier/params.h"
#include "crypto/zk/aff_g.h"
#include "crypto/zk/dec.h"
#include "crypto/zk/enc.h"
#include "crypto/zk/fac.h"
#include "crypto/zk/log_star.h"
#include "crypto/zk/mul.h"
#include "crypto/zk/mul_star.h"
#include "support/paillier_fixtures.h"

namespace {

using crypto::bn::Int;
using crypto::bn::Secret;
using namespace crypto::zk;  // NOLINT(google-build-using-namespace)
namespace bn = crypto::bn;
namespace paillier = crypto::paillier;

constexpr unsigned kEll = paillier::kEll;
constexpr unsigned kEps = paillier::kEpsilon;
constexpr unsigned kEllP = paillier::kEllPrime;
constexpr unsigned kN = paillier::kModulusBits;
constexpr unsigned kE = paillier::kChallengeBits;

const base::Bytes kSession(16, 0x42);

const paillier::PrivateKey& prover() {
    return support::FixedPaillierKey(0);
}
const paillier::PrivateKey& other() {
    return support::FixedPaillierKey(1);
}
const paillier::PedersenParams& verifier() {
    return support::FixedPedersen(0).Public();
}
ProofContext context() {
    return {kSession, 1, &verifier()};
}

// One exponentiation of the floor: a modulus and the bit length of the exponent.
struct Exp {
    const Int* Modulus;
    unsigned Bits;
};

// The floor: each exponentiation once, on a random base below the modulus and a random exponent
// of exactly its length, both drawn before the clock starts.
void floorOf(benchmark::State& state, const std::vector<Exp>& exps) {
    struct Prepared {
        BIGNUM *base, *exp, *result;
        const BIGNUM* mod;
        BN_MONT_CTX* mont;
    };
    BN_CTX* ctx = BN_CTX_new();
    std::vector<Prepared> ps;
    for (const auto& e : exps) {
        Prepared p{BN_new(), BN_new(), BN_new(), e.Modulus->Raw(), BN_MONT_CTX_new()};
        BN_rand_range(p.base, p.mod);
        BN_rand(p.exp, static_cast<int>(e.Bits), BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
        BN_set_flags(p.exp, BN_FLG_CONSTTIME);
        BN_MONT_CTX_set(p.mont, p.mod, ctx);
        ps.push_back(p);
    }
    for (auto _ : state) {
        for (auto& p : ps) {
            if (BN_mod_exp_mont_consttime(p.result, p.base, p.exp, p.mod, ctx, p.mont) != 1) {
                std::abort();
            }
            benchmark::DoNotOptimize(p.result);
        }
    }
    for (auto& p : ps) {
        BN_free(p.base);
        BN_free(p.exp);
        BN_free(p.result);
        BN_MONT_CTX_free(p.mont);
    }
    BN_CTX_free(ctx);
    state.counters["exps"] = static_cast<double>(exps.size());
}

const Int& nHat() {
    return verifier().N();
}
const Int& n0() {
    return prover().Public().N();
}
const Int& n0Squared() {
    return prover().Public().NSquared();
}
// The prover's factors squared: its own encryptions run by CRT over them.
const Int& p0Squared() {
    static const Int v = prover().P().Reveal() * prover().P().Reveal();
    return v;
}
const Int& q0Squared() {
    static const Int v = prover().Q().Reveal() * prover().Q().Reveal();
    return v;
}
const Int& n1() {
    return other().Public().N();
}
const Int& n1Squared() {
    return other().Public().NSquared();
}

// Π^enc: prover s^k t^μ, r^N0, s^α t^γ, ρ^e; verifier z2^N0, K^e, s^z1 t^z3, S^e.
struct EncCase {
    EncStatement st;
    EncWitness w;
    EncProof proof;
};
const EncCase& encCase() {
    static const EncCase c = [] {
        const Secret k = bn::RandomSymmetric(kEll);
        Secret rho;
        const Int ct = prover().Public().Encrypt(k, &rho);
        EncStatement st{prover().Public(), ct};
        EncWitness w{k, rho, &prover()};
        EncProof p = ProveEnc(context(), st, w).value();
        return EncCase{st, w, p};
    }();
    return c;
}

void BM_EncProve(benchmark::State& state) {
    const auto& c = encCase();
    for (auto _ : state)
        benchmark::DoNotOptimize(ProveEnc(context(), c.st, c.w));
}
// Π^enc's and Π^log*'s exponentiations are the same; the prover's r^N0 runs by CRT, mod p² and
// mod q².
const std::vector<Exp>& encProveExps() {
    static const std::vector<Exp> exps = {
        {&nHat(), kEll},        {&nHat(), kEll + kN},        {&p0Squared(), kN}, {&q0Squared(), kN},
        {&nHat(), kEll + kEps}, {&nHat(), kEll + kEps + kN}, {&n0(), kE}};
    return exps;
}
const std::vector<Exp>& encVerifyExps() {
    static const std::vector<Exp> exps = {{&n0Squared(), kN},
                                          {&n0Squared(), kE},
                                          {&nHat(), kEll + kEps},
                                          {&nHat(), kEll + kEps + kN},
                                          {&nHat(), kE}};
    return exps;
}
void BM_EncProveFloor(benchmark::State& state) {
    floorOf(state, encProveExps());
}
void BM_EncVerify(benchmark::State& state) {
    const auto& c = encCase();
    for (auto _ : state) {
        if (!VerifyEnc(context(), c.st, c.proof)) std::abort();
    }
}
void BM_EncVerifyFloor(benchmark::State& state) {
    floorOf(state, encVerifyExps());
}
BENCHMARK(BM_EncProve)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncProveFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncVerify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncVerifyFloor)->Unit(benchmark::kMillisecond);

// Π^log*: Π^enc's exponentiations; the curve operations count as the code's own.
struct LogStarCase {
    LogStarStatement st;
    LogStarWitness w;
    LogStarProof proof;
};
const LogStarCase& logStarCase() {
    static const LogStarCase c = [] {
        const Secret x = bn::RandomSymmetric(kEll);
        Secret rho;
        const Int ct = prover().Public().Encrypt(x, &rho);
        const Point g = Point::BaseMul(bn::RandomBelow(paillier::CurveOrder()));
        LogStarStatement st{prover().Public(), ct, g, g.Mul(x)};
        LogStarWitness w{x, rho, &prover()};
        LogStarProof p = ProveLogStar(context(), st, w).value();
        return LogStarCase{st, w, p};
    }();
    return c;
}

void BM_LogStarProve(benchmark::State& state) {
    const auto& c = logStarCase();
    for (auto _ : state)
        benchmark::DoNotOptimize(ProveLogStar(context(), c.st, c.w));
}
void BM_LogStarVerify(benchmark::State& state) {
    const auto& c = logStarCase();
    for (auto _ : state) {
        if (!VerifyLogStar(context(), c.st, c.proof)) std::abort();
    }
}
void BM_LogStarProveFloor(benchmark::State& state) {
    floorOf(state, encProveExps());
}
void BM_LogStarVerifyFloor(benchmark::State& state) {
    floorOf(state, encVerifyExps());
}
BENCHMARK(BM_LogStarProve)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogStarProveFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogStarVerify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogStarVerifyFloor)->Unit(benchmark::kMillisecond);

// Π^aff-g: prover C^α, r^N0, r_y^N1, s^α t^γ, s^x t^m, s^β t^δ, s^y t^μ, ρ^e, ρ_y^e; verifier
// C^z1, w^N0, D^e, wy^N1, Y^e, s^z1 t^z3, S^e, s^z2 t^z4, T^e.
struct AffGCase {
    AffGStatement st;
    AffGWitness w;
    AffGProof proof;
};
const AffGCase& affGCase() {
    static const AffGCase c = [] {
        // C and D under the verifier's key N0 (other()), Y under the prover's N1 (prover()).
        const paillier::PublicKey& k0 = other().Public();
        const paillier::PublicKey& k1 = prover().Public();
        const Int ct = k0.Encrypt(bn::RandomSymmetric(kEll));
        const Secret x = bn::RandomSymmetric(kEll);
        const Secret y = bn::RandomSymmetric(kEllP);
        Secret rho, rhoY;
        const Int d = k0.Add(k0.ScalarMul(ct, x).Reveal(), k0.Encrypt(y, &rho));
        const Int yc = k1.Encrypt(y, &rhoY);
        AffGStatement st{k0, k1, ct, d, yc, Point::BaseMul(x)};
        AffGWitness w{x, y, rho, rhoY, &prover()};
        AffGProof p = ProveAffG(context(), st, w).value();
        return AffGCase{st, w, p};
    }();
    return c;
}

void BM_AffGProve(benchmark::State& state) {
    const auto& c = affGCase();
    for (auto _ : state)
        benchmark::DoNotOptimize(ProveAffG(context(), c.st, c.w));
}
void BM_AffGProveFloor(benchmark::State& state) {
    // r^N0 under the verifier's key in full; r_y^N1 under the prover's own by CRT.
    floorOf(state, {{&n1Squared(), kEll + kEps},
                    {&p0Squared(), kN},
                    {&q0Squared(), kN},
                    {&n0Squared(), kN},
                    {&nHat(), kEll + kEps},
                    {&nHat(), kEll + kEps + kN},
                    {&nHat(), kEll},
                    {&nHat(), kEll + kN},
                    {&nHat(), kEllP + kEps},
                    {&nHat(), kEll + kEps + kN},
                    {&nHat(), kEllP},
                    {&nHat(), kEll + kN},
                    {&n1(), kE},
                    {&n0(), kE}});
}
void BM_AffGVerify(benchmark::State& state) {
    const auto& c = affGCase();
    for (auto _ : state) {
        if (!VerifyAffG(context(), c.st, c.proof)) std::abort();
    }
}
void BM_AffGVerifyFloor(benchmark::State& state) {
    floorOf(state, {{&n1Squared(), kEll + kEps},
                    {&n1Squared(), kN},
                    {&n1Squared(), kE},
                    {&n0Squared(), kN},
                    {&n0Squared(), kE},
                    {&nHat(), kEll + kEps},
                    {&nHat(), kEll + kEps + kN},
                    {&nHat(), kE},
                    {&nHat(), kEllP + kEps},
                    {&nHat(), kEll + kEps + kN},
                    {&nHat(), kE}});
}
BENCHMARK(BM_AffGProve)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AffGProveFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AffGVerify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AffGVerifyFloor)->Unit(benchmark::kMillisecond);

// Π^fac: prover s^p t^μ, s^q t^ν, s^α t^x, s^β t^y, Q^α t^r; verifier s^z1 t^w1, P^e,
// s^z2 t^w2, Q^e, s^N0 t^σ, Q^z1 t^v, R^e. All modulo N̂.
struct FacCase {
    FacStatement st;
    FacWitness w;
    FacProof proof;
};
const FacCase& facCase() {
    static const FacCase c = [] {
        FacStatement st{prover().Public()};
        FacWitness w{prover().P(), prover().Q()};
        FacProof p = ProveFac(context(), st, w);
        return FacCase{st, w, p};
    }();
    return c;
}

void BM_FacProve(benchmark::State& state) {
    const auto& c = facCase();
    for (auto _ : state)
        benchmark::DoNotOptimize(ProveFac(context(), c.st, c.w));
}
void BM_FacProveFloor(benchmark::State& state) {
    const unsigned z = kEll + kEps + kN / 2;
    floorOf(state, {{&nHat(), kN / 2},
                    {&nHat(), kEll + kN},
                    {&nHat(), kN / 2},
                    {&nHat(), kEll + kN},
                    {&nHat(), z},
                    {&nHat(), kEll + kEps + kN},
                    {&nHat(), z},
                    {&nHat(), kEll + kEps + kN},
                    {&nHat(), z},
                    {&nHat(), kEll + kEps + 2 * kN}});
}
void BM_FacVerify(benchmark::State& state) {
    const auto& c = facCase();
    for (auto _ : state) {
        if (!VerifyFac(context(), c.st, c.proof)) std::abort();
    }
}
void BM_FacVerifyFloor(benchmark::State& state) {
    const unsigned z = kEll + kEps + kN / 2;
    floorOf(state, {{&nHat(), z},
                    {&nHat(), kEll + kEps + kN},
                    {&nHat(), kE},
                    {&nHat(), z},
                    {&nHat(), kEll + kEps + kN},
                    {&nHat(), kE},
                    {&nHat(), kN},
                    {&nHat(), kEll + 2 * kN},
                    {&nHat(), z},
                    {&nHat(), kEll + kEps + 2 * kN},
                    {&nHat(), kE}});
}
BENCHMARK(BM_FacProve)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FacProveFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FacVerify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FacVerifyFloor)->Unit(benchmark::kMillisecond);

// The identification's proofs, run only after a failed δ check. Π^mul: prover Y^α, r^N, s^N,
// ρ^e, ρ_x^e; verifier Y^z, u^N, C^e, v^N, X^e (all mod N²).
struct MulCase {
    MulStatement st;
    MulWitness w;
    MulProof proof;
};
const MulCase& mulCase() {
    static const MulCase c = [] {
        const paillier::PublicKey& k = prover().Public();
        const Secret x = bn::RandomBelow(paillier::CurveOrder());
        Secret rhoX, rho;
        const Int bigX = k.Encrypt(x, &rhoX);
        const Int y = k.Encrypt(bn::RandomBelow(paillier::CurveOrder()));
        const Int ct = k.Add(k.ScalarMul(y, x).Reveal(), k.Encrypt(Int(), &rho));
        MulStatement st{k, bigX, y, ct};
        MulWitness w{x, rho, rhoX};
        MulProof p = ProveMul(context(), st, w).value();
        return MulCase{st, w, p};
    }();
    return c;
}
void BM_MulProve(benchmark::State& state) {
    const auto& c = mulCase();
    for (auto _ : state)
        benchmark::DoNotOptimize(ProveMul(context(), c.st, c.w));
}
void BM_MulProveFloor(benchmark::State& state) {
    floorOf(state,
            {{&n0Squared(), kN}, {&n0Squared(), kN}, {&n0Squared(), kN}, {&n0(), kE}, {&n0(), kE}});
}
void BM_MulVerify(benchmark::State& state) {
    const auto& c = mulCase();
    for (auto _ : state) {
        if (!VerifyMul(context(), c.st, c.proof)) std::abort();
    }
}
void BM_MulVerifyFloor(benchmark::State& state) {
    floorOf(state, {{&n0Squared(), kN},
                    {&n0Squared(), kN},
                    {&n0Squared(), kE},
                    {&n0Squared(), kN},
                    {&n0Squared(), kE}});
}
BENCHMARK(BM_MulProve)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MulProveFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MulVerify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MulVerifyFloor)->Unit(benchmark::kMillisecond);

// Π^mul*: prover C^α, r^N0, s^α t^γ, s^x t^m, ρ^e; verifier C^z1, w^N0, D^e, s^z1 t^z2, S^e.
struct MulStarCase {
    MulStarStatement st;
    MulStarWitness w;
    MulStarProof proof;
};
const MulStarCase& mulStarCase() {
    static const MulStarCase c = [] {
        const paillier::PublicKey& k = prover().Public();
        const Secret x = bn::RandomBelow(paillier::CurveOrder());
        Secret rho;
        const Int ct = k.Encrypt(bn::RandomBelow(paillier::CurveOrder()));
        const Int d = k.Add(k.ScalarMul(ct, x).Reveal(), k.Encrypt(Int(), &rho));
        MulStarStatement st{k, ct, d, Point::BaseMul(x)};
        MulStarWitness w{x, rho};
        MulStarProof p = ProveMulStar(context(), st, w).value();
        return MulStarCase{st, w, p};
    }();
    return c;
}
void BM_MulStarProve(benchmark::State& state) {
    const auto& c = mulStarCase();
    for (auto _ : state)
        benchmark::DoNotOptimize(ProveMulStar(context(), c.st, c.w));
}
void BM_MulStarProveFloor(benchmark::State& state) {
    floorOf(state, {{&n0Squared(), kEll + kEps},
                    {&n0Squared(), kN},
                    {&nHat(), kEll + kEps},
                    {&nHat(), kEll + kEps + kN},
                    {&nHat(), kEll},
                    {&nHat(), kEll + kN},
                    {&n0(), kE}});
}
void BM_MulStarVerify(benchmark::State& state) {
    const auto& c = mulStarCase();
    for (auto _ : state) {
        if (!VerifyMulStar(context(), c.st, c.proof)) std::abort();
    }
}
void BM_MulStarVerifyFloor(benchmark::State& state) {
    floorOf(state, {{&n0Squared(), kEll + kEps},
                    {&n0Squared(), kN},
                    {&n0Squared(), kE},
                    {&nHat(), kEll + kEps},
                    {&nHat(), kEll + kEps + kN},
                    {&nHat(), kE}});
}
BENCHMARK(BM_MulStarProve)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MulStarProveFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MulStarVerify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MulStarVerifyFloor)->Unit(benchmark::kMillisecond);

// Π^dec, L = kDecBits: prover s^y t^μ, r^N0, s^α t^γ, ρ^e; verifier z2^N0, C^e, s^z1 t^z3, S^e;
// the curve operations count as the code's own.
struct DecCase {
    DecStatement st;
    DecWitness w;
    DecProof proof;
};
const DecCase& decCase() {
    static const DecCase c = [] {
        const Secret y = bn::RandomSymmetric(kDecBits);
        Secret rho;
        const Int ct = prover().Public().Encrypt(y, &rho);
        const Point g = Point::BaseMul(bn::RandomBelow(paillier::CurveOrder()));
        DecStatement st{prover().Public(), ct, g, g.Mul(y)};
        DecWitness w{y, rho};
        DecProof p = ProveDec(context(), st, w).value();
        return DecCase{st, w, p};
    }();
    return c;
}
void BM_DecProve(benchmark::State& state) {
    const auto& c = decCase();
    for (auto _ : state)
        benchmark::DoNotOptimize(ProveDec(context(), c.st, c.w));
}
void BM_DecProveFloor(benchmark::State& state) {
    floorOf(state, {{&nHat(), kDecBits},
                    {&nHat(), kDecBits + kN},
                    {&n0Squared(), kN},
                    {&nHat(), kDecBits + kEps},
                    {&nHat(), kDecBits + kEps + kN},
                    {&n0(), kE}});
}
void BM_DecVerify(benchmark::State& state) {
    const auto& c = decCase();
    for (auto _ : state) {
        if (!VerifyDec(context(), c.st, c.proof)) std::abort();
    }
}
void BM_DecVerifyFloor(benchmark::State& state) {
    floorOf(state, {{&n0Squared(), kN},
                    {&n0Squared(), kE},
                    {&nHat(), kDecBits + kEps},
                    {&nHat(), kDecBits + kEps + kN},
                    {&nHat(), kE}});
}
BENCHMARK(BM_DecProve)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecProveFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecVerify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecVerifyFloor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return benchsupport::Main(argc, argv);
}
