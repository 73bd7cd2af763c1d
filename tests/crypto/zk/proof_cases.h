#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/bn/bn.h"
#include "crypto/paillier/paillier.h"
#include "crypto/paillier/params.h"
#include "crypto/zk/codec.h"
#include "crypto/zk/curve.h"
#include "crypto/zk/transcript.h"
#include "support/paillier_fixtures.h"

// Tables of tampered proofs for the range proofs' tests: every field set to the values that
// broke verifiers elsewhere, each with the exact refusal it must meet.
namespace crypto::zk::cases {

inline base::Bytes Bytes(std::string_view s) {
    return base::Bytes(s.begin(), s.end());
}

// The message of a refusal by the verifier whose errors start with prefix ("verify log*: ").
inline std::string Refusal(const std::string& prefix, const std::string& what) {
    return prefix + what + ": proof rejected";
}

// The largest honest response α + e·x: the mask at the top of ±2^(bits+ε), the witness at the top
// of ±2^bits and the challenge at ±2^kChallengeBits. The verifier's bound must admit it.
inline bn::Int WidestResponse(unsigned bits) {
    return bn::Int::Pow2(bits + paillier::kEpsilon) +
           bn::Int::Pow2(bits + paillier::kChallengeBits);
}

// The moduli of a range proof's fields, the prover's N0 and N0² and the verifier's N̂, with a
// prime factor of each (of the fixed keys and parameters) for the multiples a field is set to.
struct RangeModuli {
    RangeModuli(const paillier::PrivateKey& prover, const paillier::PedersenParams& verifier)
        : N0(prover.Public().N()),
          N02(prover.Public().NSquared()),
          NHat(verifier.N()),
          P0(prover.P().Reveal()) {
        for (const auto& p : support::SafePrimes()) {
            if (bn::Mod(NHat, p.Reveal()).IsZero()) {
                PHat = p.Reveal();
                break;
            }
        }
    }
    const bn::Int& N0;
    const bn::Int& N02;
    const bn::Int& NHat;
    bn::Int P0, PHat;
};

// A change to a proof (or to what it is verified against) and the error verification must give;
// an empty want asks only for ErrProofRejected.
template <typename Proof>
struct Tamper {
    std::string Name;
    std::function<void(Proof&)> Apply;
    std::string Want;
};

// An integer field of a proof and how its verifier refuses it: outside a group of units mod
// Modulus ("S not in Z*_Nhat"), or outside ±Bound ("z1 out of range"). Eq is the refusal of the
// first equation the field enters, the one a value that passes those checks runs into.
template <typename Proof>
struct IntField {
    const char* Name;
    bn::Int Proof::*Member;
    const bn::Int* Modulus;  // for a group element, else null
    const char* Group;       // "Z*_Nhat", for a group element
    const bn::Int* Factor;   // a prime factor of Modulus, for a group element
    const bn::Int* Bound;    // for a range field, else null
    std::string Eq;
};

// The tampered values of each field: 0, 1, N and N − 1 for the field's own N (a group field's
// modulus, else the prover's Paillier modulus n), a multiple of a factor, one past the range at
// either end, the bound itself, the value changed and negated.
template <typename Proof>
std::vector<Tamper<Proof>> FieldCases(const std::vector<IntField<Proof>>& fields,
                                      const Proof& good,
                                      const bn::Int& n,
                                      const std::string& prefix) {
    using bn::Int;
    std::vector<Tamper<Proof>> out;
    const Int one = Int::FromU64(1);
    for (const auto& f : fields) {
        const std::string name = f.Name;
        auto add = [&](std::string what, Int value, std::string want) {
            auto member = f.Member;
            out.push_back({name + " " + what, [member, value](Proof& p) { p.*member = value; },
                           Refusal(prefix, want)});
        };
        const std::string eq = f.Eq;
        if (f.Modulus) {
            const Int& m = *f.Modulus;
            const std::string notIn = name + " not in " + f.Group;
            add("set to 0", Int(), notIn);
            add("set to 1", one, eq);
            add("set to N", m, notIn);
            add("set to N-1", m - one, eq);
            add("set to -1", -one, notIn);
            add("set to a multiple of a factor", *f.Factor * Int::FromU64(3), notIn);
            add("changed", bn::ModMul(good.*f.Member, Int::FromU64(4), m), eq);
            add("negated", m - good.*f.Member, eq);
        } else {
            const Int& b = *f.Bound;
            const std::string range = name + " out of range";
            auto byBound = [&](const Int& v) { return v <= b && -v <= b ? eq : range; };
            add("set to 0", Int(), eq);
            add("set to 1", one, eq);
            add("set to N", n, byBound(n));
            add("set to N-1", n - one, byBound(n - one));
            add("set to its bound", b, eq);
            add("set to minus its bound", -b, eq);
            add("one past its bound", b + one, range);
            add("one past minus its bound", -b - one, range);
            add("changed", good.*f.Member + one, eq);
            add("negated", -(good.*f.Member), eq);
        }
    }
    return out;
}

// A point field: the identity, the generator, and the value negated.
template <typename Proof>
std::vector<Tamper<Proof>> PointCases(const char* name,
                                      Point Proof::*member,
                                      const Proof& good,
                                      const std::string& eq,
                                      const std::string& prefix) {
    const Point g = Point::Generator();
    const Point neg = (good.*member).Mul(bn::Int::FromI64(-1));
    const std::string n = name;
    return {
        {n + " set to the identity", [=](Proof& p) { p.*member = Point(); },
         Refusal(prefix, n + " is the identity")},
        {n + " set to the generator", [=](Proof& p) { p.*member = g; }, Refusal(prefix, eq)},
        {n + " negated", [=](Proof& p) { p.*member = neg; }, Refusal(prefix, eq)},
    };
}

// The representative of a mod n in (−n/2, n/2].
inline bn::Int Centered(const bn::Int& a, const bn::Int& n) {
    bn::Int r = bn::Mod(a, n);
    if (r > bn::ShiftRight(n, 1)) r = r - n;
    return r;
}

// A ciphertext c·u^N re-randomised and the response z·u^e that goes with it: the pair leaves a
// Paillier equation true for an unchanged challenge e, so only the challenge's dependence on the
// statement can refuse a proof moved to the new ciphertext.
struct Rerandomised {
    bn::Int C, Z;
};
inline Rerandomised Rerandomise(const paillier::PublicKey& key,
                                const bn::Int& c,
                                const bn::Int& z,
                                const bn::Int& e) {
    const bn::Int u = bn::RandomUnit(key.N()).Reveal();
    return {bn::ModMul(c, *bn::ModExp(u, key.N(), key.N2Modulus()), key.NSquared()),
            bn::ModMul(z, *bn::ModExp(u, e, key.NModulus()), key.N())};
}

// Two fields of a proof exchanged.
template <typename Proof, typename T>
Tamper<Proof> Swap(const char* a, T Proof::*ma, const char* b, T Proof::*mb, std::string want) {
    return {std::string("swap ") + a + " and " + b, [ma, mb](Proof& p) { std::swap(p.*ma, p.*mb); },
            std::move(want)};
}

template <typename Proof, typename Verify>
void ExpectAllRejected(const Proof& good,
                       const std::vector<Tamper<Proof>>& cases,
                       const Verify& verify) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Proof p = good;
        c.Apply(p);
        const base::Result<void> r = verify(p);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().Is(ErrProofRejected));
        if (!c.Want.empty()) {
            EXPECT_EQ(r.error().Message(), c.Want);
        }
    }
}

// An honest proof verifies, and so does the proof read back from its encoding.
template <typename Proof, typename Verify, typename Decode>
void ExpectVerifiesThroughEncoding(const base::Result<Proof>& proof,
                                   const Verify& verify,
                                   const Decode& decode) {
    ASSERT_TRUE(proof.has_value()) << proof.error().Message();
    EXPECT_TRUE(verify(*proof).has_value());
    auto back = decode(proof->Encode());
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_TRUE(verify(*back).has_value());
}

// A proof verified in its context changed in each part (the session, the prover's index, the
// verifier's parameters for otherVerifier) is refused every time.
template <typename Verify>
void ExpectBoundToContext(const ProofContext& ctx,
                          const paillier::PedersenParams& otherVerifier,
                          const Verify& verify) {
    base::Bytes otherSession(ctx.SessionID.begin(), ctx.SessionID.end());
    otherSession.push_back('2');
    const ProofContext others[] = {
        {otherSession, ctx.Prover, ctx.Verifier},
        {ctx.SessionID, ctx.Prover + 1, ctx.Verifier},
        {ctx.SessionID, ctx.Prover, &otherVerifier},
    };
    for (const auto& other : others) {
        const base::Result<void> r = verify(other);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().Is(ErrProofRejected));
    }
}

// Every field at the edge of what verification accepts (a range field at either bound, a group
// element at N − 1) still decodes: the decoder's length limits refuse nothing a verifier takes.
template <typename Proof, typename Decode>
void ExpectEdgesDecode(const std::vector<IntField<Proof>>& fields,
                       const Proof& good,
                       const Decode& decode) {
    for (const auto& f : fields) {
        SCOPED_TRACE(f.Name);
        std::vector<bn::Int> edges;
        if (f.Modulus) {
            edges.push_back(*f.Modulus - bn::Int::FromU64(1));
        } else {
            edges.push_back(*f.Bound);
            edges.push_back(-*f.Bound);
        }
        for (const auto& v : edges) {
            Proof p = good;
            p.*f.Member = v;
            const base::Bytes enc = p.Encode();
            auto back = decode(enc);
            ASSERT_TRUE(back.has_value()) << back.error().Message();
            EXPECT_EQ(back->Encode(), enc);
        }
    }
}

// Decoding refuses every strict prefix of an encoding and the encoding with a byte appended,
// and reads the whole encoding back to the same bytes.
template <typename Decode>
void ExpectStrictDecoding(const base::Bytes& enc, const Decode& decode) {
    auto back = decode(enc);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(back->Encode(), enc);
    for (std::size_t cut = 0; cut < enc.size(); cut += 1 + cut / 8) {
        SCOPED_TRACE(cut);
        auto r = decode(base::ByteView(enc).first(cut));
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().Is(ErrInvalidProof));
    }
    base::Bytes longer = enc;
    longer.push_back(0);
    auto r = decode(longer);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrInvalidProof));
    // The same proof in the encoding of version 1, made for the narrower ε.
    base::Bytes older = enc;
    older[0] = 1;
    r = decode(older);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrProofVersion));
    EXPECT_TRUE(
        r.error().Message().ends_with(": version 1, want 2: proof encoding of another version"))
        << r.error().Message();
}

// The decoder of another kind of proof refuses enc, though the fields may line up.
template <typename Decode>
void ExpectRefusedAsAnotherKind(const base::Bytes& enc, const Decode& decode) {
    auto r = decode(enc);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrInvalidProof));
}

}  // namespace crypto::zk::cases
