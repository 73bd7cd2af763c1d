#include "crypto/threshold/cmp/presign.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "crypto/keccak.h"
#include "crypto/paillier/params.h"
#include "crypto/threshold/cmp/presign_internal.h"
#include "crypto/threshold/cmp/sealed_internal.h"
#include "crypto/threshold/cmp/wire_internal.h"
#include "crypto/zk/aff_g.h"
#include "crypto/zk/dec.h"
#include "crypto/zk/enc.h"
#include "crypto/zk/log_star.h"
#include "crypto/zk/mul.h"
#include "crypto/zk/mul_star.h"
#include "crypto/zk/transcript.h"

namespace threshold::cmp {

const base::Error ErrDeltaCheck = base::Error::Sentinel("cmp: presign: δ check failed");
const base::Error ErrMisbehaved = base::Error::Sentinel("cmp: party misbehaved");

namespace {

namespace bn = crypto::bn;
namespace zk = crypto::zk;
namespace paillier = crypto::paillier;

// Plaintexts of honest senders lie in ±2^(ℓ′+ε+1); a sender's proofs hold its β only within
// ±2^(ℓ′+ε+2) with x·k beside it, so the offset is one bit wider still (and far below N/2).
// Adding it before the reduction mod N and taking it off again gives the signed value without
// a branch on it.
const bn::Int& centreOffset() {
    static const bn::Int off = bn::Int::Pow2(paillier::kEllPrime + paillier::kEpsilon + 3);
    return off;
}

std::unexpected<Abort> blame(int party, std::string_view what, const base::Error& cause) {
    return std::unexpected<Abort>(
        Abort{party,
              base::Wrap(ErrMisbehaved, fmt::format("cmp: party {}: {}: {}", party, what, cause))});
}

std::unexpected<Abort> blame(int party, std::string_view what) {
    return std::unexpected<Abort>(
        Abort{party, base::Wrap(ErrMisbehaved, fmt::format("cmp: party {}: {}", party, what))});
}

std::unexpected<Abort> unattributed(base::Error err) {
    return std::unexpected<Abort>(Abort{-1, std::move(err)});
}

Hash keccak(const base::Bytes& b) {
    return crypto::Keccak256({base::ByteView(b)});
}

// The signed plaintext of c under this party's key.
bn::Secret signedPlaintext(const paillier::PrivateKey& key, const bn::Int& c) {
    const bn::Int& n = key.Public().N();
    bn::Secret m = key.Decrypt(c).value();  // c was checked as a ciphertext by its proof
    return bn::Sub(bn::ModAdd(m, centreOffset(), n), centreOffset());
}

// The same, reduced mod q.
bn::Secret decryptCentred(const paillier::PrivateKey& key, const bn::Int& c) {
    return bn::Mod(signedPlaintext(key, c), paillier::CurveOrder());
}

// The randomness ρ of a ciphertext c = (1 + N)^y ρ^N of plaintext y under this party's key:
// c·(1 − y·N) = ρ^N mod N², and ρ is its N-th root mod N, by the exponent N^-1 mod φ(N).
bn::Secret randomnessOf(const paillier::PrivateKey& key, const bn::Int& c, const bn::Secret& y) {
    const bn::Int& n = key.Public().N();
    const bn::Int& n2 = key.Public().NSquared();
    const bn::Secret gInv = bn::ModSub(bn::Int::FromU64(1), bn::ModMul(bn::Mod(y, n), n, n2), n2);
    const bn::Secret rhoN = bn::Mod(bn::ModMul(c, gInv, n2), n);
    const bn::Secret root = bn::ModInverse(n, key.Phi()).value();  // gcd(N, φ(N)) = 1
    return key.Crt().Exp(rhoN, root);
}

// ∏ products · ∏ quotients^-1 mod N²; nothing when a quotient is no unit.
std::optional<bn::Int> combine(const paillier::PublicKey& key,
                               const bn::Int& first,
                               const std::vector<const bn::Int*>& products,
                               const std::vector<const bn::Int*>& quotients) {
    bn::Int acc = first;
    for (const bn::Int* c : products)
        acc = bn::ModMul(acc, *c, key.NSquared());
    for (const bn::Int* c : quotients) {
        auto inv = bn::ModInverse(*c, key.NSquared());
        if (!inv) return std::nullopt;
        acc = bn::ModMul(acc, *inv, key.NSquared());
    }
    return acc;
}

// What this party keeps of one peer during the rounds.
struct Peer {
    int Index = 0;
    const PartyInfo* Info = nullptr;
    bn::Int K, G;
    zk::Point Gamma, W;
    bn::Secret Beta, BetaHat;  // this party's additive masks for the peer
    // What this party sent the peer, with the randomness of D's mask (under the peer's key) and
    // of F (under this party's): the identification proves them anew.
    bn::Int SentD, SentF, SentDHat, SentFHat;
    bn::Secret MaskRho, FRho, MaskRhoHat, FRhoHat;
    bn::Int D, F, DHat, FHat;   // the peer's affine ciphertexts for this party
    base::Bytes AffG, AffGHat;  // and its proofs of them
    bn::Int Delta;
    zk::Point BigDelta, S;
};

class Presigner {
public:
    Presigner(const base::Context& ctx,
              const Share& share,
              Transport& tr,
              const Session& s,
              detail::Fault fault)
        : ctx_(ctx), share_(share), tr_(tr), s_(s), fault_(fault) {}

    Outcome<Presignature> Run() {
        if (auto ok = setUp(); !ok) return std::unexpected(std::move(ok.error()));
        if (auto ok = round1(); !ok) return std::unexpected(std::move(ok.error()));
        if (auto ok = round2(); !ok) return std::unexpected(std::move(ok.error()));
        if (auto ok = round3(); !ok) return std::unexpected(std::move(ok.error()));
        if (auto ok = echoRound3(); !ok) return std::unexpected(std::move(ok.error()));
        return output();
    }

private:
    Outcome<void> setUp() {
        self_ = tr_.Self();
        if (self_ != share_.Index) return unattributed(base::Error("cmp: share of another party"));
        std::set<int> set(s_.Signers.begin(), s_.Signers.end());
        if (set.size() != s_.Signers.size() || static_cast<int>(set.size()) != share_.Threshold ||
            !set.contains(self_) || *set.begin() < 0 || *set.rbegin() >= share_.Parties) {
            return unattributed(base::Error("cmp: signer set is not t distinct parties"));
        }
        sid_ = BoundSessionID(share_, s_);
        std::vector<std::uint16_t> points;
        for (int j : s_.Signers)
            points.push_back(share_.Party[static_cast<std::size_t>(j)].Point);
        const auto lambda = Lagrange(points, 0);
        const bn::Int& q = paillier::CurveOrder();
        for (std::size_t a = 0; a < s_.Signers.size(); ++a) {
            const int j = s_.Signers[a];
            const PartyInfo& info = share_.Party[static_cast<std::size_t>(j)];
            if (j == self_) {
                w_ = bn::ModMul(share_.X, lambda[a], q);
                selfW_ = info.PublicShare.Mul(lambda[a]);
                continue;
            }
            Peer p;
            p.Index = j;
            p.Info = &info;
            p.W = info.PublicShare.Mul(lambda[a]);
            peers_.push_back(std::move(p));
        }
        return {};
    }

    zk::ProofContext proveCtx(const Peer& p) const {
        return zk::ProofContext{.SessionID = sid_,
                                .Prover = static_cast<std::uint32_t>(self_),
                                .Verifier = &p.Info->Pedersen};
    }
    zk::ProofContext verifyCtx(const Peer& p) const {
        return zk::ProofContext{.SessionID = sid_,
                                .Prover = static_cast<std::uint32_t>(p.Index),
                                .Verifier = &share_.Self().Pedersen};
    }
    const paillier::PublicKey& ownKey() const { return share_.Paillier->Public(); }
    // The same key's factors: encryptions under it run by CRT.
    const paillier::PrivateKey& ownSecret() const { return *share_.Paillier; }

    Outcome<void> send(const Peer& p, base::Bytes msg) {
        if (auto ok = detail::SendSealed(ctx_, tr_, s_, p.Index, std::move(msg)); !ok) {
            return unattributed(base::Wrap(std::move(ok.error()), "cmp: send"));
        }
        return {};
    }
    // p's next sealed message of round; what else p sends is dropped unread.
    Outcome<base::Bytes> receive(const Peer& p, std::uint8_t round) {
        auto msg = detail::ReceiveSealed(ctx_, tr_, s_, round, p.Index);
        if (!msg) {
            return unattributed(
                base::Wrapf(std::move(msg.error()), "cmp: receive from party {}", p.Index));
        }
        return std::move(*msg);
    }

    // This party's signature over its part of round, kept to be shown on.
    Outcome<base::Bytes> signPart(std::uint8_t round,
                                  std::map<int, SignedPart>& parts,
                                  base::Bytes part) {
        auto sig = tr_.Sign(PartToSign(s_, round, self_, part));
        if (!sig) return unattributed(base::Wrap(std::move(sig.error()), "cmp: sign part"));
        parts[self_] = SignedPart{static_cast<std::uint16_t>(self_), std::move(part), *sig};
        return std::move(*sig);
    }
    // p's part of round, with its signature, before anything of it is used; the echo p shows.
    Outcome<void> takePart(const Peer& p,
                           std::uint8_t round,
                           std::map<int, SignedPart>& parts,
                           base::Bytes part,
                           const base::Bytes& sig,
                           const std::vector<SignedPart>* echo,
                           const std::map<int, SignedPart>* echoed) {
        if (!tr_.Verify(p.Index, PartToSign(s_, round, p.Index, part), sig)) {
            return blame(p.Index, fmt::format("round {}: part not signed by it", round));
        }
        parts[p.Index] = SignedPart{static_cast<std::uint16_t>(p.Index), std::move(part), sig};
        if (echo) return checkEcho(p, round - 1, *echo, *echoed);
        return {};
    }
    Outcome<void> checkEcho(const Peer& p,
                            std::uint8_t round,
                            const std::vector<SignedPart>& echo,
                            const std::map<int, SignedPart>& parts) {
        if (auto f = detail::CheckEcho(tr_, s_, round, p.Index, echo, parts)) {
            if (f->Party == p.Index) {
                return blame(f->Party, fmt::format("echo of round {}: {}", round, f->What));
            }
            return blame(f->Party,
                         fmt::format("round {}: {} (shown by party {})", round, f->What, p.Index));
        }
        return {};
    }

    Outcome<void> round1() {
        const bn::Int& q = paillier::CurveOrder();
        k_ = bn::RandomBelow(q);
        gamma_ = bn::RandomBelow(q);
        bigK_ = ownSecret().Encrypt(k_, &rho_);
        bigG_ = ownSecret().Encrypt(gamma_, &nu_);
        Round1Message own;
        own.K = bigK_;
        own.G = bigG_;
        auto sig = signPart(1, parts1_, own.Part());
        if (!sig) return std::unexpected(std::move(sig.error()));
        for (const Peer& p : peers_) {
            auto proof = zk::ProveEnc(proveCtx(p), zk::EncStatement{ownKey(), bigK_},
                                      zk::EncWitness{k_, rho_, &ownSecret()});
            if (!proof) return unattributed(base::Wrap(std::move(proof.error()), "cmp: prove"));
            Round1Message m{bigK_, bigG_, *sig, proof->Encode()};
            if (fault_.What == detail::FaultKind::kOtherK && fault_.Peer == p.Index) {
                if (auto ok = otherK(p, m); !ok) return ok;
            }
            if (auto ok = send(p, m.Encode()); !ok) return ok;
        }
        for (Peer& p : peers_) {
            auto bytes = receive(p, 1);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            auto m = DecodeRound1(*bytes);
            if (!m) return blame(p.Index, "round 1", m.error());
            if (auto ok = takePart(p, 1, parts1_, m->Part(), m->PartSig, nullptr, nullptr); !ok)
                return ok;
            auto proof = zk::DecodeEncProof(m->EncProof);
            if (!proof) return blame(p.Index, "round 1: encryption proof", proof.error());
            if (auto ok =
                    zk::VerifyEnc(verifyCtx(p), zk::EncStatement{p.Info->Paillier, m->K}, *proof);
                !ok) {
                return blame(p.Index, "round 1: encryption proof", ok.error());
            }
            if (!p.Info->Paillier.IsCiphertext(m->G)) {
                return blame(p.Index, "round 1: G is not a ciphertext");
            }
            p.K = std::move(m->K);
            p.G = std::move(m->G);
        }
        base::Bytes e;
        detail::PutField(e, sid_);
        for (int j : s_.Signers) {
            detail::PutU16(e, static_cast<std::uint16_t>(j));
            if (j == self_) {
                detail::PutInt(e, bigK_);
                detail::PutInt(e, bigG_);
            } else {
                const Peer& p = peer(j);
                detail::PutInt(e, p.K);
                detail::PutInt(e, p.G);
            }
        }
        echo1_ = keccak(e);
        return {};
    }

    Outcome<void> round2() {
        gammaPoint_ = zk::Point::BaseMul(gamma_);
        Round2Message own;
        own.Gamma = gammaPoint_;
        auto sig = signPart(2, parts2_, own.Part());
        if (!sig) return std::unexpected(std::move(sig.error()));
        for (Peer& p : peers_) {
            const paillier::PublicKey& theirs = p.Info->Paillier;
            p.Beta = bn::RandomSymmetric(paillier::kEllPrime);
            p.BetaHat = bn::RandomSymmetric(paillier::kEllPrime);
            p.MaskRho = bn::RandomUnit(theirs.N());
            p.MaskRhoHat = bn::RandomUnit(theirs.N());
            p.FRho = bn::RandomUnit(ownKey().N());
            p.FRhoHat = bn::RandomUnit(ownKey().N());
            affine(p, gamma_, p.Beta, p.MaskRho, p.FRho, p.SentD, p.SentF);
            affine(p, w_, p.BetaHat, p.MaskRhoHat, p.FRhoHat, p.SentDHat, p.SentFHat);
            auto aff = zk::ProveAffG(
                proveCtx(p),
                zk::AffGStatement{theirs, ownKey(), p.K, p.SentD, p.SentF, gammaPoint_},
                zk::AffGWitness{gamma_, p.Beta, p.MaskRho, p.FRho, &ownSecret()});
            auto affHat = zk::ProveAffG(
                proveCtx(p),
                zk::AffGStatement{theirs, ownKey(), p.K, p.SentDHat, p.SentFHat, selfW_},
                zk::AffGWitness{w_, p.BetaHat, p.MaskRhoHat, p.FRhoHat, &ownSecret()});
            auto log = zk::ProveLogStar(
                proveCtx(p),
                zk::LogStarStatement{ownKey(), bigG_, zk::Point::Generator(), gammaPoint_},
                zk::LogStarWitness{gamma_, nu_, &ownSecret()});
            if (!aff || !affHat || !log) return unattributed(base::Error("cmp: round 2: prove"));
            Round2Message m{gammaPoint_,  *sig,          detail::EchoFor(parts1_, self_, p.Index),
                            p.SentD,      p.SentF,       p.SentDHat,
                            p.SentFHat,   aff->Encode(), affHat->Encode(),
                            log->Encode()};
            if (auto ok = send(p, m.Encode()); !ok) return ok;
            if (fault_.What == detail::FaultKind::kSentD && fault_.Peer == p.Index) {
                // Goes on as if it had sent another mask, and says so in the identification.
                p.Beta = bn::RandomSymmetric(paillier::kEllPrime);
                p.MaskRho = bn::RandomUnit(theirs.N());
                p.FRho = bn::RandomUnit(ownKey().N());
                affine(p, gamma_, p.Beta, p.MaskRho, p.FRho, p.SentD, p.SentF);
            }
        }
        for (Peer& p : peers_) {
            auto bytes = receive(p, 2);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            auto m = DecodeRound2(*bytes);
            if (!m) return blame(p.Index, "round 2", m.error());
            if (auto ok = takePart(p, 2, parts2_, m->Part(), m->PartSig, &m->Echo, &parts1_); !ok)
                return ok;
            auto aff = zk::DecodeAffGProof(m->AffG);
            if (!aff) return blame(p.Index, "round 2: affine proof for γ", aff.error());
            if (auto ok = zk::VerifyAffG(
                    verifyCtx(p),
                    zk::AffGStatement{ownKey(), p.Info->Paillier, bigK_, m->D, m->F, m->Gamma},
                    *aff);
                !ok) {
                return blame(p.Index, "round 2: affine proof for γ", ok.error());
            }
            auto affHat = zk::DecodeAffGProof(m->AffGHat);
            if (!affHat) {
                return blame(p.Index, "round 2: affine proof for the key share", affHat.error());
            }
            if (auto ok = zk::VerifyAffG(
                    verifyCtx(p),
                    zk::AffGStatement{ownKey(), p.Info->Paillier, bigK_, m->DHat, m->FHat, p.W},
                    *affHat);
                !ok) {
                return blame(p.Index, "round 2: affine proof for the key share", ok.error());
            }
            auto log = zk::DecodeLogStarProof(m->LogStar);
            if (!log) return blame(p.Index, "round 2: exponent proof for Γ", log.error());
            if (auto ok = zk::VerifyLogStar(
                    verifyCtx(p),
                    zk::LogStarStatement{p.Info->Paillier, p.G, zk::Point::Generator(), m->Gamma},
                    *log);
                !ok) {
                return blame(p.Index, "round 2: exponent proof for Γ", ok.error());
            }
            p.Gamma = m->Gamma;
            p.D = std::move(m->D);
            p.F = std::move(m->F);
            p.DHat = std::move(m->DHat);
            p.FHat = std::move(m->FHat);
            p.AffG = std::move(m->AffG);
            p.AffGHat = std::move(m->AffGHat);
        }
        base::Bytes e;
        detail::PutField(e, echo1_);
        bigGamma_ = gammaPoint_;
        for (int j : s_.Signers) {
            const zk::Point& g = j == self_ ? gammaPoint_ : peer(j).Gamma;
            if (j != self_) bigGamma_ = bigGamma_ + g;
            detail::PutPoint(e, g);
        }
        echo2_ = keccak(e);
        if (bigGamma_.IsIdentity()) return unattributed(base::Error("cmp: round 2: Γ is zero"));
        return {};
    }

    Outcome<void> round3() {
        const bn::Int& q = paillier::CurveOrder();
        bigDelta_ = bigGamma_.Mul(k_);
        bn::Secret delta = bn::ModMul(k_, gamma_, q);
        chi_ = bn::ModMul(k_, w_, q);
        for (Peer& p : peers_) {
            const bn::Secret alpha = decryptCentred(*share_.Paillier, p.D);
            const bn::Secret alphaHat = decryptCentred(*share_.Paillier, p.DHat);
            delta = bn::ModAdd(delta, bn::ModSub(alpha, bn::Mod(p.Beta, q), q), q);
            chi_ = bn::ModAdd(chi_, bn::ModSub(alphaHat, bn::Mod(p.BetaHat, q), q), q);
        }
        if (fault_.What == detail::FaultKind::kDelta)
            delta = bn::ModAdd(delta, bn::Int::FromU64(1), q);
        if (fault_.What == detail::FaultKind::kChi) chi_ = bn::ModAdd(chi_, bn::Int::FromU64(1), q);
        sPoint_ = bigGamma_.Mul(chi_);
        delta_ = delta.Reveal();  // sent to all
        Round3Message own;
        own.Delta = delta_;
        own.BigDelta = bigDelta_;
        own.S = sPoint_;
        auto sig = signPart(3, parts3_, own.Part());
        if (!sig) return std::unexpected(std::move(sig.error()));
        for (const Peer& p : peers_) {
            auto log = zk::ProveLogStar(proveCtx(p),
                                        zk::LogStarStatement{ownKey(), bigK_, bigGamma_, bigDelta_},
                                        zk::LogStarWitness{k_, rho_, &ownSecret()});
            if (!log) return unattributed(base::Wrap(std::move(log.error()), "cmp: prove"));
            Round3Message m{
                delta_,       bigDelta_, sPoint_, *sig, detail::EchoFor(parts2_, self_, p.Index),
                log->Encode()};
            if (fault_.What == detail::FaultKind::kOtherDelta && fault_.Peer == p.Index) {
                // δ_i + 1 to this peer alone, signed as its part: Δ_i and its proof stay right.
                m.Delta = bn::ModAdd(delta_, bn::Int::FromU64(1), q);
                auto other = tr_.Sign(PartToSign(s_, 3, self_, m.Part()));
                if (!other) return unattributed(base::Error("cmp: sign part"));
                m.PartSig = std::move(*other);
            }
            if (auto ok = send(p, m.Encode()); !ok) return ok;
        }
        for (Peer& p : peers_) {
            auto bytes = receive(p, 3);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            auto m = DecodeRound3(*bytes);
            if (!m) return blame(p.Index, "round 3", m.error());
            if (auto ok = takePart(p, 3, parts3_, m->Part(), m->PartSig, &m->Echo, &parts2_); !ok)
                return ok;
            if (!bn::InRange(m->Delta, q)) return blame(p.Index, "round 3: δ out of range");
            auto log = zk::DecodeLogStarProof(m->LogStar);
            if (!log) return blame(p.Index, "round 3: exponent proof for Δ", log.error());
            if (auto ok = zk::VerifyLogStar(
                    verifyCtx(p),
                    zk::LogStarStatement{p.Info->Paillier, p.K, bigGamma_, m->BigDelta}, *log);
                !ok) {
                return blame(p.Index, "round 3: exponent proof for Δ", ok.error());
            }
            p.Delta = std::move(m->Delta);
            p.BigDelta = m->BigDelta;
            p.S = m->S;
        }
        return {};
    }

    // Every signer shows the others the third round's parts it received, so that all that go
    // on check the same sums; none of them is used before.
    Outcome<void> echoRound3() {
        for (const Peer& p : peers_) {
            PresignEchoMessage m{detail::EchoFor(parts3_, self_, p.Index)};
            if (auto ok = send(p, m.Encode()); !ok) return ok;
        }
        for (const Peer& p : peers_) {
            auto bytes = receive(p, 7);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            auto m = DecodePresignEcho(*bytes);
            if (!m) return blame(p.Index, "echo of round 3", m.error());
            if (auto ok = checkEcho(p, 3, m->Echo, parts3_); !ok) return ok;
        }
        return {};
    }

    // The fault seam's K′: a fresh encryption with its own proof for p, signed as this party's
    // part, so that only the echo can show it.
    Outcome<void> otherK(const Peer& p, Round1Message& m) {
        bn::Secret rho;
        const bn::Secret k = bn::RandomBelow(paillier::CurveOrder());
        m.K = ownSecret().Encrypt(k, &rho);
        auto proof = zk::ProveEnc(proveCtx(p), zk::EncStatement{ownKey(), m.K},
                                  zk::EncWitness{k, rho, &ownSecret()});
        auto sig = tr_.Sign(PartToSign(s_, 1, self_, m.Part()));
        if (!proof || !sig) return unattributed(base::Error("cmp: prove"));
        m.EncProof = proof->Encode();
        m.PartSig = std::move(*sig);
        return {};
    }

    Outcome<Presignature> output() {
        const bn::Int& q = paillier::CurveOrder();
        bn::Int delta = delta_;
        zk::Point sumDelta = bigDelta_, sumS = sPoint_;
        base::Bytes e;
        detail::PutField(e, echo2_);
        for (int j : s_.Signers) {
            if (j == self_) {
                detail::PutInt(e, delta_);
                detail::PutPoint(e, bigDelta_);
                detail::PutPoint(e, sPoint_);
                continue;
            }
            const Peer& p = peer(j);
            delta = bn::ModAdd(delta, p.Delta, q);
            sumDelta = sumDelta + p.BigDelta;
            sumS = sumS + p.S;
            detail::PutInt(e, p.Delta);
            detail::PutPoint(e, p.BigDelta);
            detail::PutPoint(e, p.S);
        }
        if (delta.IsZero() || !(zk::Point::BaseMul(delta) == sumDelta) ||
            !(share_.GroupKey.Mul(delta) == sumS)) {
            return identify();
        }
        const bn::Int inv = bn::ModInverse(delta, q).value();
        Presignature out;
        out.SessionID = sid_;
        out.Signers = s_.Signers;
        out.R = bigGamma_.Mul(inv);
        out.K = std::move(k_);
        out.Chi = std::move(chi_);
        out.RBar[self_] = bigDelta_.Mul(inv);
        out.SBar[self_] = sPoint_.Mul(inv);
        for (const Peer& p : peers_) {
            out.RBar[p.Index] = p.BigDelta.Mul(inv);
            out.SBar[p.Index] = p.S.Mul(inv);
        }
        out.Echo = keccak(e);
        return out;
    }

    // D = x ⊙ K_j ⊕ Enc_j(β; s) and F = Enc_i(β; r): one affine operation for peer p.
    void affine(const Peer& p,
                const bn::Secret& x,
                const bn::Secret& beta,
                const bn::Secret& s,
                const bn::Secret& r,
                bn::Int& d,
                bn::Int& f) const {
        const paillier::PublicKey& theirs = p.Info->Paillier;
        d = bn::ModMul(theirs.ScalarMul(p.K, x), theirs.Encrypt(beta, s), theirs.NSquared())
                .Reveal();
        f = ownSecret().Encrypt(beta, r);
    }

    // The identification after a failed δ check. Every party shows every other that δ_i and
    // S_i are what its ciphertexts add up to: H_i = Enc_i(k_i·γ_i) and Ĥ_i = Enc_i(k_i·w_i) with
    // their multiplication proofs, the affine ciphertexts it sent (proved anew for each
    // verifier, so that no two colluding parties vouch for each other) and received (with the
    // sender's proofs of round 2, which settle any dispute over them), and decryption proofs
    // that H_i · ∏ D_ji · ∏ F_ij^-1 decrypts to δ_i mod q and its key-share twin to χ_i with
    // S_i = χ_i·Γ. The first party whose showing fails is named; an echo then checks that all
    // saw the same showings, and if everything holds the abort stays unattributed.
    Outcome<Presignature> identify() {
        auto mine = identification();
        if (!mine) return std::unexpected(std::move(mine.error()));
        std::map<int, IdentifyMessage> got;
        for (const Peer& p : peers_) {
            auto bytes = receive(p, 5);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            auto m = DecodeIdentify(*bytes);
            if (!m) return blame(p.Index, "identification", m.error());
            if (auto ok = takePart(p, 5, partsId_, m->Part(), m->PartSig, nullptr, nullptr); !ok)
                return std::unexpected(ok.error());
            if (m->Sent.size() != peers_.size() || m->Received.size() != peers_.size()) {
                return blame(p.Index, "identification: links of another signer set");
            }
            got.emplace(p.Index, std::move(*m));
        }
        for (const Peer& p : peers_) {
            if (auto ok = checkParts(p, got.at(p.Index)); !ok) return std::unexpected(ok.error());
        }
        for (const Peer& to : peers_) {
            for (const Peer& from : peers_) {
                if (from.Index == to.Index) continue;
                if (auto ok = checkLink(from, to, got); !ok) return std::unexpected(ok.error());
            }
        }
        for (const Peer& p : peers_) {
            if (auto ok = checkSums(p, got.at(p.Index)); !ok) return std::unexpected(ok.error());
        }
        for (const Peer& p : peers_) {
            if (auto ok = send(
                    p, IdentifyEchoMessage{detail::EchoFor(partsId_, self_, p.Index)}.Encode());
                !ok) {
                return std::unexpected(ok.error());
            }
        }
        for (const Peer& p : peers_) {
            auto bytes = receive(p, 6);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            auto m = DecodeIdentifyEcho(*bytes);
            if (!m) return blame(p.Index, "identification echo", m.error());
            if (auto ok = checkEcho(p, 5, m->Echo, partsId_); !ok) {
                return std::unexpected(ok.error());
            }
        }
        return unattributed(ErrDeltaCheck);
    }

    // Sends every peer this party's showing; gives back its broadcast part.
    Outcome<IdentifyMessage> identification() {
        const paillier::PublicKey& own = ownKey();
        const paillier::PrivateKey& sk = *share_.Paillier;
        const bn::Int& n2 = own.NSquared();
        bn::Secret rhoH, rhoHHat;
        IdentifyMessage b;
        b.H = bn::ModMul(own.ScalarMul(bigG_, k_), sk.Encrypt(bn::Int(), &rhoH), n2).Reveal();
        b.HHat = bn::ModMul(own.ScalarMul(bigK_, w_), sk.Encrypt(bn::Int(), &rhoHHat), n2).Reveal();
        // The sums as integers, before any reduction mod q: the plaintexts of the combinations.
        bn::Secret yDelta = bn::Mul(k_, gamma_), yChi = bn::Mul(k_, w_);
        std::vector<const bn::Int*> d, f, dHat, fHat;
        for (const Peer& p : peers_) {
            b.Sent.push_back({p.SentD, p.SentF, p.SentDHat, p.SentFHat, {}, {}});
            b.Received.push_back({p.D, p.F, p.DHat, p.FHat, p.AffG, p.AffGHat});
            yDelta = bn::Add(yDelta, bn::Sub(signedPlaintext(sk, p.D), p.Beta));
            yChi = bn::Add(yChi, bn::Sub(signedPlaintext(sk, p.DHat), p.BetaHat));
            d.push_back(&p.D);
            f.push_back(&p.SentF);
            dHat.push_back(&p.DHat);
            fHat.push_back(&p.SentFHat);
        }
        // This party's own ciphertexts and those its proofs checked: all units.
        const bn::Int cDelta = combine(own, b.H, d, f).value();
        const bn::Int cChi = combine(own, b.HHat, dHat, fHat).value();
        const bn::Secret rhoDelta = randomnessOf(sk, cDelta, yDelta);
        const bn::Secret rhoChi = randomnessOf(sk, cChi, yChi);
        const zk::Point deltaPoint = zk::Point::BaseMul(delta_);
        if (deltaPoint.IsIdentity() || sPoint_.IsIdentity()) {
            return unattributed(base::Error("cmp: identification: δ_i or S_i is zero"));
        }
        auto sig = signPart(5, partsId_, b.Part());
        if (!sig) return std::unexpected(std::move(sig.error()));
        b.PartSig = std::move(*sig);
        const zk::ProofContext mulCtx{sid_, static_cast<std::uint32_t>(self_), nullptr};
        auto mul = zk::ProveMul(mulCtx, zk::MulStatement{own, bigK_, bigG_, b.H},
                                zk::MulWitness{k_, rhoH, rho_});
        if (!mul) return unattributed(base::Wrap(std::move(mul.error()), "cmp: prove"));
        for (const Peer& v : peers_) {
            IdentifyMessage m = b;
            m.Mul = mul->Encode();
            auto mulStar =
                zk::ProveMulStar(proveCtx(v), zk::MulStarStatement{own, bigK_, b.HHat, selfW_},
                                 zk::MulStarWitness{w_, rhoHHat});
            auto decDelta = zk::ProveDec(
                proveCtx(v), zk::DecStatement{own, cDelta, zk::Point::Generator(), deltaPoint},
                zk::DecWitness{yDelta, rhoDelta});
            auto decChi = zk::ProveDec(proveCtx(v), zk::DecStatement{own, cChi, bigGamma_, sPoint_},
                                       zk::DecWitness{yChi, rhoChi});
            if (!mulStar || !decDelta || !decChi) {
                return unattributed(base::Error("cmp: identification: prove"));
            }
            m.MulStar = mulStar->Encode();
            m.DecDelta = decDelta->Encode();
            m.DecChi = decChi->Encode();
            for (std::size_t a = 0; a < peers_.size(); ++a) {
                const Peer& p = peers_[a];
                if (p.Index == v.Index) continue;
                const paillier::PublicKey& theirs = p.Info->Paillier;
                auto aff = zk::ProveAffG(
                    proveCtx(v), zk::AffGStatement{theirs, own, p.K, p.SentD, p.SentF, gammaPoint_},
                    zk::AffGWitness{gamma_, p.Beta, p.MaskRho, p.FRho, &ownSecret()});
                auto affHat = zk::ProveAffG(
                    proveCtx(v),
                    zk::AffGStatement{theirs, own, p.K, p.SentDHat, p.SentFHat, selfW_},
                    zk::AffGWitness{w_, p.BetaHat, p.MaskRhoHat, p.FRhoHat, &ownSecret()});
                if (!aff || !affHat) return unattributed(base::Error("cmp: identification: prove"));
                m.Sent[a].AffG = aff->Encode();
                m.Sent[a].AffGHat = affHat->Encode();
            }
            if (auto ok = send(v, m.Encode()); !ok) return std::unexpected(ok.error());
        }
        return b;
    }

    // The a-th signer other than sender: whom link a of sender's showing is about.
    int otherSigner(int sender, std::size_t a) const {
        for (int j : s_.Signers) {
            if (j == sender) continue;
            if (a-- == 0) return j;
        }
        return -1;  // the showing's links were counted on receipt
    }
    std::size_t linkIndex(int sender, int j) const {
        std::size_t a = 0;
        for (int k : s_.Signers) {
            if (k == j) break;
            if (k != sender) ++a;
        }
        return a;
    }

    static bool sameCiphertexts(const IdentifyLink& l,
                                const bn::Int& d,
                                const bn::Int& f,
                                const bn::Int& dHat,
                                const bn::Int& fHat) {
        return l.D == d && l.F == f && l.DHat == dHat && l.FHat == fHat;
    }

    // The parts of p's showing that stand alone: H and Ĥ, the links with this party, and the
    // new proofs of what p sent the others.
    Outcome<void> checkParts(const Peer& p, const IdentifyMessage& m) {
        const paillier::PublicKey& theirs = p.Info->Paillier;
        const zk::ProofContext mulCtx{sid_, static_cast<std::uint32_t>(p.Index), nullptr};
        auto mul = zk::DecodeMulProof(m.Mul);
        if (!mul) return blame(p.Index, "identification: multiplication proof for H", mul.error());
        if (auto ok = zk::VerifyMul(mulCtx, zk::MulStatement{theirs, p.K, p.G, m.H}, *mul); !ok) {
            return blame(p.Index, "identification: multiplication proof for H", ok.error());
        }
        auto mulStar = zk::DecodeMulStarProof(m.MulStar);
        if (!mulStar) {
            return blame(p.Index, "identification: multiplication proof for Ĥ", mulStar.error());
        }
        if (auto ok = zk::VerifyMulStar(verifyCtx(p),
                                        zk::MulStarStatement{theirs, p.K, m.HHat, p.W}, *mulStar);
            !ok) {
            return blame(p.Index, "identification: multiplication proof for Ĥ", ok.error());
        }
        for (std::size_t a = 0; a < m.Sent.size(); ++a) {
            const int j = otherSigner(p.Index, a);
            const IdentifyLink& sent = m.Sent[a];
            if (j == self_) {
                if (!sameCiphertexts(sent, p.D, p.F, p.DHat, p.FHat)) {
                    return blame(p.Index, "identification: states other ciphertexts than it sent");
                }
                if (!sameCiphertexts(m.Received[a], p.SentD, p.SentF, p.SentDHat, p.SentFHat)) {
                    return blame(p.Index,
                                 "identification: states other ciphertexts than it received");
                }
                continue;
            }
            const Peer& to = peer(j);
            const std::string what = fmt::format("identification: affine proof for party {}", j);
            auto aff = zk::DecodeAffGProof(sent.AffG);
            if (!aff) return blame(p.Index, what, aff.error());
            if (auto ok = zk::VerifyAffG(
                    verifyCtx(p),
                    zk::AffGStatement{to.Info->Paillier, theirs, to.K, sent.D, sent.F, p.Gamma},
                    *aff);
                !ok) {
                return blame(p.Index, what, ok.error());
            }
            auto affHat = zk::DecodeAffGProof(sent.AffGHat);
            if (!affHat) return blame(p.Index, what, affHat.error());
            if (auto ok = zk::VerifyAffG(
                    verifyCtx(p),
                    zk::AffGStatement{to.Info->Paillier, theirs, to.K, sent.DHat, sent.FHat, p.W},
                    *affHat);
                !ok) {
                return blame(p.Index, what, ok.error());
            }
        }
        return {};
    }

    // What from says it sent to against what to says it received. Where they differ one of them
    // lies, and from's proofs of round 2, which only from could make, tell which.
    Outcome<void> checkLink(const Peer& from,
                            const Peer& to,
                            const std::map<int, IdentifyMessage>& got) {
        const IdentifyLink& said = got.at(from.Index).Sent[linkIndex(from.Index, to.Index)];
        const IdentifyLink& claimed = got.at(to.Index).Received[linkIndex(to.Index, from.Index)];
        if (sameCiphertexts(claimed, said.D, said.F, said.DHat, said.FHat)) return {};
        const zk::ProofContext ctx{sid_, static_cast<std::uint32_t>(from.Index),
                                   &to.Info->Pedersen};
        const paillier::PublicKey& toKey = to.Info->Paillier;
        const paillier::PublicKey& fromKey = from.Info->Paillier;
        auto aff = zk::DecodeAffGProof(claimed.AffG);
        auto affHat = zk::DecodeAffGProof(claimed.AffGHat);
        const bool proved =
            aff && affHat &&
            zk::VerifyAffG(
                ctx, zk::AffGStatement{toKey, fromKey, to.K, claimed.D, claimed.F, from.Gamma},
                *aff) &&
            zk::VerifyAffG(
                ctx, zk::AffGStatement{toKey, fromKey, to.K, claimed.DHat, claimed.FHat, from.W},
                *affHat);
        if (proved) {
            return blame(from.Index,
                         fmt::format("identification: states other ciphertexts for party {} "
                                     "than it proved in round 2",
                                     to.Index));
        }
        return blame(to.Index, fmt::format("identification: claims ciphertexts from party {} "
                                           "that party did not prove",
                                           from.Index));
    }

    // p's decryption proofs over the combinations of its links.
    Outcome<void> checkSums(const Peer& p, const IdentifyMessage& m) {
        const paillier::PublicKey& theirs = p.Info->Paillier;
        std::vector<const bn::Int*> d, f, dHat, fHat;
        for (std::size_t a = 0; a < m.Sent.size(); ++a) {
            d.push_back(&m.Received[a].D);
            f.push_back(&m.Sent[a].F);
            dHat.push_back(&m.Received[a].DHat);
            fHat.push_back(&m.Sent[a].FHat);
        }
        auto cDelta = combine(theirs, m.H, d, f);
        auto cChi = combine(theirs, m.HHat, dHat, fHat);
        if (!cDelta || !cChi) return blame(p.Index, "identification: F is no ciphertext");
        auto decDelta = zk::DecodeDecProof(m.DecDelta);
        if (!decDelta)
            return blame(p.Index, "identification: decryption proof for δ", decDelta.error());
        if (auto ok = zk::VerifyDec(verifyCtx(p),
                                    zk::DecStatement{theirs, *cDelta, zk::Point::Generator(),
                                                     zk::Point::BaseMul(p.Delta)},
                                    *decDelta);
            !ok) {
            return blame(p.Index, "identification: decryption proof for δ", ok.error());
        }
        auto decChi = zk::DecodeDecProof(m.DecChi);
        if (!decChi)
            return blame(p.Index, "identification: decryption proof for S", decChi.error());
        if (auto ok = zk::VerifyDec(verifyCtx(p), zk::DecStatement{theirs, *cChi, bigGamma_, p.S},
                                    *decChi);
            !ok) {
            return blame(p.Index, "identification: decryption proof for S", ok.error());
        }
        return {};
    }

    const Peer& peer(int j) const {
        return *std::find_if(peers_.begin(), peers_.end(),
                             [j](const Peer& p) { return p.Index == j; });
    }

    const base::Context& ctx_;
    const Share& share_;
    Transport& tr_;
    const Session& s_;
    detail::Fault fault_;
    int self_ = 0;
    base::Bytes sid_;
    std::vector<Peer> peers_;
    bn::Secret w_, k_, gamma_, rho_, nu_, chi_;
    zk::Point selfW_, gammaPoint_, bigGamma_, bigDelta_, sPoint_;
    bn::Int bigK_, bigG_, delta_;
    Hash echo1_{}, echo2_{};
    // Each signer's checked broadcast part of rounds 1 to 3 and the identification, this
    // party's own included.
    std::map<int, SignedPart> parts1_, parts2_, parts3_, partsId_;
};

}  // namespace

base::Bytes BoundSessionID(const Share& share, const Session& s) {
    base::Bytes b;
    const std::string_view tag = "cggmp21/presign/v1";
    detail::PutField(b,
                     base::ByteView(reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size()));
    detail::PutField(b, share.KeyID);
    detail::PutU16(b, static_cast<std::uint16_t>(s.Signers.size()));
    for (int j : s.Signers)
        detail::PutU16(b, static_cast<std::uint16_t>(j));
    detail::PutField(b, s.ID);
    const Hash h = keccak(b);
    return base::Bytes(h.begin(), h.end());
}

Outcome<Presignature> Presign(const base::Context& ctx,
                              const Share& share,
                              Transport& transport,
                              const Session& s) {
    return detail::PresignWithFault(ctx, share, transport, s, detail::Fault{});
}

namespace detail {

Outcome<Presignature> PresignWithFault(const base::Context& ctx,
                                       const Share& share,
                                       Transport& transport,
                                       const Session& s,
                                       Fault fault) {
    auto out = Presigner(ctx, share, transport, s, fault).Run();
    if (!out) transport.Abandon(s);
    return out;
}

}  // namespace detail

}  // namespace threshold::cmp
