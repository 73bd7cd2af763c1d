#include "crypto/threshold/cmp/share.h"

#include <fmt/format.h>
#include <secp256k1.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/cores.h"
#include "base/fan_out.h"
#include "crypto/paillier/params.h"
#include "crypto/secp256k1/secp256.h"
#include "crypto/threshold/cmp/wire_internal.h"
#include "crypto/threshold/interfaces.h"
#include "crypto/zk/fac.h"
#include "crypto/zk/mod.h"
#include "crypto/zk/prm.h"
#include "crypto/zk/transcript.h"

namespace threshold::cmp {

const base::Error ErrShareVersion = base::Error::Sentinel("cmp: share of another version");

namespace {

constexpr std::size_t kScalarSize = 32;
constexpr std::size_t kPrimeSize = crypto::paillier::kPrimeBits / 8;
constexpr std::size_t kPointSize = 33;
constexpr std::size_t kMaxKeyField = 4096;
constexpr std::size_t kMaxProof = 1 << 20;
constexpr std::size_t kMaxEndpoint = 255;
constexpr std::size_t kMaxTLSIdentity = 1 << 16;
constexpr std::size_t kMaxParty = 4 * kMaxProof;

namespace bn = crypto::bn;
namespace zk = crypto::zk;
namespace paillier = crypto::paillier;

base::Error invalid(std::string_view what) {
    return base::Wrap(ErrInvalidKeyShare, fmt::format("cmp: share: {}", what));
}

std::unexpected<base::Error> failInvalid(std::string_view what) {
    return base::Fail(invalid(what));
}

// "cmp: share: version 1, want 2: threshold: invalid key share", also ErrShareVersion.
std::unexpected<base::Error> failVersion(std::uint8_t version) {
    base::Error err = invalid(fmt::format("version {}, want {}", version, kShareVersion));
    std::string text = err.Message();
    return base::Fail(base::Join(std::move(text), {ErrShareVersion, std::move(err)}));
}

void putPoint(base::Bytes& to, const zk::Point& p) {
    const auto enc = p.Encode();
    detail::PutField(to, enc);
}

void putSecret(base::Bytes& to, const bn::Secret& s, std::size_t width) {
    detail::PutU32(to, static_cast<std::uint32_t>(width));
    const std::size_t at = to.size();
    to.resize(at + width);
    s.WriteFixed(std::span<std::uint8_t>(to).subspan(at, width));
}

base::Result<PartyInfo> decodeParty(base::ByteView data) {
    detail::Reader r(data);
    const std::uint16_t point = r.U16("evaluation point");
    const base::ByteView pub = r.FixedField("public share", kPointSize);
    const base::ByteView pk = r.Field("paillier key", kMaxKeyField);
    const base::ByteView ped = r.Field("ring-pedersen parameters", kMaxKeyField);
    const base::ByteView mod = r.Field("modulus proof", kMaxProof);
    const base::ByteView prm = r.Field("parameter proof", kMaxProof);
    const base::ByteView fac = r.Field("no-small-factor proof", kMaxProof);
    const base::ByteView endpoint = r.Field("endpoint", kMaxEndpoint);
    const base::ByteView tls = r.Field("tls identity", kMaxTLSIdentity);
    if (auto ok = r.Finish(); !ok) return base::Fail(std::move(ok.error()));
    auto publicShare = zk::Point::Parse(pub);
    if (!publicShare) return base::Failf("public share: not a point");
    auto key = paillier::DecodePublicKey(pk);
    if (!key) return base::FailWrap(std::move(key.error()), "paillier key");
    auto params = paillier::DecodePedersenParams(ped);
    if (!params) return base::FailWrap(std::move(params.error()), "ring-pedersen parameters");
    return PartyInfo{
        .Point = point,
        .PublicShare = *publicShare,
        .Paillier = std::move(*key),
        .Pedersen = std::move(*params),
        .ModProof = base::Bytes(mod.begin(), mod.end()),
        .PrmProof = base::Bytes(prm.begin(), prm.end()),
        .FacProof = base::Bytes(fac.begin(), fac.end()),
        .Endpoint = std::string(endpoint.begin(), endpoint.end()),
        .TLSIdentity = base::Bytes(tls.begin(), tls.end()),
    };
}

// 0 < x < q for 32 big-endian secret bytes, without a branch on them.
bool scalarInRange(base::ByteView x) {
    base::Bytes q;
    paillier::CurveOrder().AppendFixed(q, kScalarSize);
    // borrow of x − q, byte by byte from the right: set exactly when x < q
    unsigned borrow = 0;
    unsigned any = 0;
    for (std::size_t i = kScalarSize; i-- > 0;) {
        const unsigned d = unsigned{x[i]} - unsigned{q[i]} - borrow;
        borrow = (d >> 8) & 1;
        any |= x[i];
    }
    return (borrow & static_cast<unsigned>(any != 0)) != 0;
}

// Σ λ_j·X_j over the parties in set, at x.
zk::Point interpolate(const std::vector<const PartyInfo*>& set, std::uint64_t x) {
    std::vector<std::uint16_t> points;
    for (const auto* p : set)
        points.push_back(p->Point);
    const auto lambda = Lagrange(points, x);
    zk::Point sum;
    for (std::size_t j = 0; j < set.size(); ++j)
        sum = sum + set[j]->PublicShare.Mul(lambda[j]);
    return sum;
}

// The checks that need no proof verified, in order of cost.
base::Result<void> checkStructure(const Share& s) {
    if (s.Party[static_cast<std::size_t>(s.Index)].FacProof.size() != 0) {
        return failInvalid("own entry carries a no-small-factor proof");
    }
    std::set<std::uint16_t> points;
    std::set<bn::Int> moduli;
    for (std::size_t j = 0; j < s.Party.size(); ++j) {
        const PartyInfo& p = s.Party[j];
        if (p.Point == 0 || !points.insert(p.Point).second) {
            return failInvalid(fmt::format("party {}: evaluation point zero or repeated", j));
        }
        const bool samePair = p.Paillier.N() == p.Pedersen.N();
        if (!moduli.insert(p.Paillier.N()).second ||
            (!samePair && !moduli.insert(p.Pedersen.N()).second)) {
            return failInvalid(fmt::format("party {}: modulus repeated", j));
        }
        if (j != static_cast<std::size_t>(s.Index) && p.FacProof.empty()) {
            return failInvalid(fmt::format("party {}: no-small-factor proof missing", j));
        }
    }
    const PartyInfo& self = s.Self();
    if (!(s.Paillier->Public().N() == self.Paillier.N())) {
        return failInvalid("paillier factors do not match the own modulus");
    }
    if (!(zk::Point::BaseMul(s.X) == self.PublicShare)) {
        return failInvalid("secret share does not match the own public share");
    }
    std::vector<const PartyInfo*> base;
    for (int j = 0; j < s.Threshold; ++j)
        base.push_back(&s.Party[static_cast<std::size_t>(j)]);
    if (!(interpolate(base, 0) == s.GroupKey)) {
        return failInvalid("public shares do not interpolate to the group key");
    }
    for (std::size_t k = static_cast<std::size_t>(s.Threshold); k < s.Party.size(); ++k) {
        if (!(interpolate(base, s.Party[k].Point) == s.Party[k].PublicShare)) {
            return failInvalid(fmt::format("party {}: public share off the sharing polynomial", k));
        }
    }
    return {};
}

// Peer j's modulus, parameter and no-small-factor proofs. Reads s only, so the peers' checks
// may run side by side.
base::Result<void> checkPeerProofs(const Share& s, std::size_t j) {
    const PartyInfo& p = s.Party[j];
    zk::ProofContext ctx{.SessionID = s.KeyID, .Prover = static_cast<std::uint32_t>(j)};
    auto mod = zk::DecodeModProof(p.ModProof);
    if (!mod) return failInvalid(fmt::format("party {}: modulus proof: {}", j, mod.error()));
    if (auto ok = zk::VerifyMod(ctx, p.Paillier, *mod); !ok) {
        return failInvalid(fmt::format("party {}: modulus proof: {}", j, ok.error()));
    }
    auto prm = zk::DecodePrmProof(p.PrmProof);
    if (!prm) return failInvalid(fmt::format("party {}: parameter proof: {}", j, prm.error()));
    if (auto ok = zk::VerifyPrm(ctx, p.Pedersen, *prm); !ok) {
        return failInvalid(fmt::format("party {}: parameter proof: {}", j, ok.error()));
    }
    auto fac = zk::DecodeFacProof(p.FacProof);
    if (!fac) {
        return failInvalid(fmt::format("party {}: no-small-factor proof: {}", j, fac.error()));
    }
    ctx.Verifier = &s.Self().Pedersen;
    if (auto ok = zk::VerifyFac(ctx, zk::FacStatement{p.Paillier}, *fac); !ok) {
        return failInvalid(fmt::format("party {}: no-small-factor proof: {}", j, ok.error()));
    }
    return {};
}

// Every peer's proofs, one peer per usable core at a time. The error is the one a loop over the
// peers in index order would stop at: the lowest failing peer's, whichever thread ends first.
base::Result<void> checkProofs(const Share& s) {
    std::vector<std::size_t> peers;
    for (std::size_t j = 0; j < s.Party.size(); ++j) {
        if (j != static_cast<std::size_t>(s.Index)) peers.push_back(j);
    }
    auto ok = base::CheckEachInOrder(peers.size(), base::UsableCores(),
                                     [&](std::uint64_t i) { return checkPeerProofs(s, peers[i]); });
    if (!ok) return base::Fail(std::move(ok.error().Err));
    return {};
}

}  // namespace

base::Bytes EncodeShare(const Share& s) {
    base::Bytes out;
    detail::PutU8(out, kShareVersion);
    detail::PutField(out, s.KeyID);
    detail::PutU16(out, static_cast<std::uint16_t>(s.Index));
    detail::PutU16(out, static_cast<std::uint16_t>(s.Threshold));
    detail::PutU16(out, static_cast<std::uint16_t>(s.Parties));
    putSecret(out, s.X, kScalarSize);
    putSecret(out, s.Paillier->P(), kPrimeSize);
    putSecret(out, s.Paillier->Q(), kPrimeSize);
    detail::PutField(out, EncodeGroupKey(s.GroupKey));
    for (const PartyInfo& p : s.Party) {
        base::Bytes party;
        detail::PutU16(party, p.Point);
        putPoint(party, p.PublicShare);
        detail::PutField(party, p.Paillier.Encode());
        detail::PutField(party, p.Pedersen.Encode());
        detail::PutField(party, p.ModProof);
        detail::PutField(party, p.PrmProof);
        detail::PutField(party, p.FacProof);
        detail::PutField(party,
                         base::ByteView(reinterpret_cast<const std::uint8_t*>(p.Endpoint.data()),
                                        p.Endpoint.size()));
        detail::PutField(party, p.TLSIdentity);
        detail::PutField(out, party);
    }
    return out;
}

base::Result<Share> ParseShareUnverified(base::ByteView data) {
    detail::Reader r(data);
    const std::uint8_t version = r.U8("version");
    if (!r.Failed() && version != kShareVersion) return failVersion(version);
    const base::ByteView keyID = r.Field("key id", kMaxKeyID);
    Share s;
    s.Index = r.U16("index");
    s.Threshold = r.U16("threshold");
    s.Parties = r.U16("parties");
    const base::ByteView x = r.FixedField("secret share", kScalarSize);
    const base::ByteView p = r.FixedField("paillier p", kPrimeSize);
    const base::ByteView q = r.FixedField("paillier q", kPrimeSize);
    const base::ByteView group = r.FixedField("group key", kGroupKeySize);
    if (r.Failed()) return failInvalid(r.Finish().error().Message());
    if (keyID.empty()) return failInvalid("key id empty");
    if (s.Parties > kMaxParties || s.Threshold < 2 || s.Threshold > s.Parties ||
        s.Index >= s.Parties) {
        return failInvalid(
            fmt::format("index {}, threshold {} of {} parties", s.Index, s.Threshold, s.Parties));
    }
    s.KeyID.assign(keyID.begin(), keyID.end());
    s.X = bn::Secret::FromBytes(x);
    if (!scalarInRange(x)) {
        return failInvalid("secret share out of range");
    }
    auto key = paillier::NewPrivateKey(bn::Secret::FromBytes(p), bn::Secret::FromBytes(q));
    if (!key) return failInvalid(fmt::format("paillier factors: {}", key.error()));
    s.Paillier = std::make_shared<const paillier::PrivateKey>(std::move(*key));
    auto groupKey = ParseGroupKey(group);
    if (!groupKey) return failInvalid("group key not a point");
    s.GroupKey = *groupKey;
    for (int j = 0; j < s.Parties; ++j) {
        const base::ByteView party = r.Field("party", kMaxParty);
        if (r.Failed()) break;
        auto info = decodeParty(party);
        if (!info) return failInvalid(fmt::format("party {}: {}", j, info.error()));
        s.Party.push_back(std::move(*info));
    }
    if (auto ok = r.Finish(); !ok) return failInvalid(ok.error().Message());
    if (auto ok = checkStructure(s); !ok) return base::Fail(std::move(ok.error()));
    return s;
}

base::Result<Share> ParseShare(base::ByteView data) {
    auto s = ParseShareUnverified(data);
    if (!s) return s;
    if (auto ok = checkProofs(*s); !ok) return base::Fail(std::move(ok.error()));
    return s;
}

std::array<std::uint8_t, kGroupKeySize> EncodeGroupKey(const zk::Point& p) {
    const auto compressed = p.Encode();
    secp256k1_pubkey key;
    if (!secp256k1_ec_pubkey_parse(secp256k1::Context(), &key, compressed.data(),
                                   compressed.size())) {
        std::fprintf(stderr, "cmp: a point does not parse back\n");
        std::abort();
    }
    std::array<std::uint8_t, 65> full{};
    std::size_t len = full.size();
    secp256k1_ec_pubkey_serialize(secp256k1::Context(), full.data(), &len, &key,
                                  SECP256K1_EC_UNCOMPRESSED);
    std::array<std::uint8_t, kGroupKeySize> out{};
    std::copy(full.begin() + 1, full.end(), out.begin());
    return out;
}

base::Result<zk::Point> ParseGroupKey(base::ByteView data) {
    if (data.size() != kGroupKeySize) return base::Fail(ErrInvalidPublicKey);
    std::array<std::uint8_t, 65> full{};
    full[0] = 0x04;
    std::copy(data.begin(), data.end(), full.begin() + 1);
    secp256k1_pubkey key;
    if (!secp256k1_ec_pubkey_parse(secp256k1::Context(), &key, full.data(), full.size())) {
        return base::Fail(ErrInvalidPublicKey);
    }
    std::array<std::uint8_t, 33> compressed{};
    std::size_t len = compressed.size();
    secp256k1_ec_pubkey_serialize(secp256k1::Context(), compressed.data(), &len, &key,
                                  SECP256K1_EC_COMPRESSED);
    auto p = zk::Point::Parse(compressed);
    if (!p) return base::Fail(ErrInvalidPublicKey);
    return *p;
}

std::vector<bn::Int> Lagrange(std::span<const std::uint16_t> points, std::uint64_t x) {
    const bn::Int& q = paillier::CurveOrder();
    const bn::Int xi = bn::Int::FromU64(x);
    std::vector<bn::Int> out;
    for (std::size_t i = 0; i < points.size(); ++i) {
        bn::Int num = bn::Int::FromU64(1), den = bn::Int::FromU64(1);
        for (std::size_t j = 0; j < points.size(); ++j) {
            if (j == i) continue;
            const bn::Int pj = bn::Int::FromU64(points[j]);
            num = bn::ModMul(num, bn::Mod(pj - xi, q), q);
            den = bn::ModMul(den, bn::Mod(pj - bn::Int::FromU64(points[i]), q), q);
        }
        auto inv = bn::ModInverse(den, q);
        if (!inv) {
            std::fprintf(stderr, "cmp: repeated evaluation points\n");
            std::abort();
        }
        out.push_back(bn::ModMul(num, *inv, q));
    }
    return out;
}

}  // namespace threshold::cmp
