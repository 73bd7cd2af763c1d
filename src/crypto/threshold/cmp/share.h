#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/bn/bn.h"
#include "crypto/paillier/paillier.h"
#include "crypto/paillier/pedersen.h"
#include "crypto/zk/curve.h"

// Key shares of the threshold ECDSA scheme: a secp256k1 group key whose secret is Shamir-shared
// over the curve order, and for every party its public share and its auxiliary information
// (Paillier key, ring-Pedersen parameters) with the proofs that make them safe to use.
//
// Share byte form, version 2; every field is u32 big-endian length ‖ bytes unless it is a bare
// integer:
//   u8 version (2) ‖ key id (1 to 64 bytes) ‖ u16 index ‖ u16 t ‖ u16 n ‖
//   secret share (32 bytes) ‖ Paillier p ‖ Paillier q (192 bytes each) ‖
//   group key (64 bytes, X ‖ Y) ‖ n × party
//   party = field of: u16 evaluation point ‖ public share (33 bytes compressed) ‖
//           Paillier key ‖ ring-Pedersen parameters (their own encodings) ‖
//           modulus proof ‖ parameter proof ‖ no-small-factor proof addressed to this share's
//           party (empty for the party itself) ‖ endpoint (text, up to 255 bytes) ‖
//           TLS identity (up to 64 KiB)
// The index is 0-based and names the share's own party entry. Nothing follows the last party.
// Version 2 came with the range proofs' wider slack ε: the no-small-factor proofs a share holds
// are proofs of those ranges, so a share of version 1 is refused and its key made again.
namespace threshold::cmp {

namespace bn = crypto::bn;
namespace zk = crypto::zk;
namespace paillier = crypto::paillier;

inline constexpr std::uint8_t kShareVersion = 2;
inline constexpr std::size_t kGroupKeySize = 64;
inline constexpr std::size_t kMaxKeyID = 64;
inline constexpr int kMaxParties = 255;

// A share of another version than kShareVersion; ParseShare's error is this and
// threshold::ErrInvalidKeyShare at once.
extern const base::Error ErrShareVersion;  // "cmp: share of another version"

// One party as every share describes it.
struct PartyInfo {
    std::uint16_t Point = 0;  // the party's evaluation point of the sharing polynomial
    zk::Point PublicShare;    // X_j = x_j·G
    paillier::PublicKey Paillier;
    paillier::PedersenParams Pedersen;
    base::Bytes ModProof, PrmProof;  // by the party, for everyone
    base::Bytes FacProof;            // by the party, for the share's own party
    std::string Endpoint;
    base::Bytes TLSIdentity;
};

// One party's share. Secret fields wipe themselves.
struct Share {
    base::Bytes KeyID;
    int Index = 0;
    int Threshold = 0;
    int Parties = 0;
    bn::Secret X;  // x_i in [1, q)
    std::shared_ptr<const paillier::PrivateKey> Paillier;
    zk::Point GroupKey;
    std::vector<PartyInfo> Party;  // Parties of them, in index order

    const PartyInfo& Self() const { return Party.at(static_cast<std::size_t>(Index)); }
};

// The share's byte form; it holds secrets, so the caller wipes it.
base::Bytes EncodeShare(const Share& share);

// Reads a share and checks all of it before anything uses it: the framing and version (also
// ErrShareVersion); every length; 2 <= t <= n <= kMaxParties and index < n; every point and key
// well formed and every Paillier modulus of kModulusBits and distinct; p·q the own modulus; x_i·G
// the own public share; evaluation points non-zero and distinct; the public shares on one
// polynomial of degree below t whose value at zero is the group key; and every peer's modulus,
// parameter and no-small-factor proofs. Every failure wraps threshold::ErrInvalidKeyShare and says
// which check failed and for which party. The peers' proofs are verified side by side, one peer per
// usable core at a time, and all threads have ended when it returns; a failure among them is the
// lowest failing peer's, as a loop over the peers in order would give.
[[nodiscard]] base::Result<Share> ParseShare(base::ByteView data);

// The same without the proofs: what ParseShare checks before it verifies them, for the dealer
// that made them and for decoders under test.
[[nodiscard]] base::Result<Share> ParseShareUnverified(base::ByteView data);

// The 64-byte X ‖ Y form of a point.
std::array<std::uint8_t, kGroupKeySize> EncodeGroupKey(const zk::Point& p);
// A 64-byte X ‖ Y point on the curve (threshold::ErrInvalidPublicKey otherwise).
[[nodiscard]] base::Result<zk::Point> ParseGroupKey(base::ByteView data);

// λ_j of each point at x, mod q: Σ λ_j·f(points_j) = f(x) for f of degree below the count.
// The points must be distinct and non-zero mod q (aborts otherwise).
std::vector<bn::Int> Lagrange(std::span<const std::uint16_t> points, std::uint64_t x);

}  // namespace threshold::cmp
