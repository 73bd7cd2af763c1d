#include "crypto/threshold/cmp/messages.h"

#include <concepts>
#include <type_traits>

#include "crypto/threshold/cmp/share.h"
#include "crypto/threshold/cmp/wire_internal.h"

namespace threshold::cmp {

const base::Error ErrInvalidMessage = base::Error::Sentinel("cmp: invalid message encoding");

namespace {

namespace bn = crypto::bn;
namespace zk = crypto::zk;
using detail::RoundText;

constexpr std::uint8_t kVersion = detail::kMessageVersion;
constexpr std::size_t kMaxCiphertext = 2 * 3072 / 8;  // below N²
constexpr std::size_t kMaxScalar = 32;
constexpr std::size_t kMaxProof = 1 << 16;
constexpr std::size_t kMaxLinks = 1 << 10;  // other signers of a session
constexpr std::size_t kMaxSignature = 128;  // DER ECDSA over P-256: 72; Ed25519: 64
// A forwarded part: at most an identification's broadcast (its links' ciphertexts and proofs).
constexpr std::size_t kMaxPart = 1u << 20;
// The ceremony's: its proofs of the Paillier modulus are larger than signing's.
constexpr std::uint8_t kKeygenRoundBase = 0x10;
constexpr std::size_t kMaxKeyField = 4096;
constexpr std::size_t kMaxCeremonyProof = 1 << 20;
constexpr std::size_t kMinCoefficients = 2;  // a threshold of at least two
constexpr auto kMaxCeremonyParties = static_cast<std::size_t>(kMaxParties);

// M is T or const T: one field list serves the writer (const) and the reader.
template <typename M, typename T>
concept Of = std::same_as<std::remove_const_t<M>, T>;

template <typename IO, Of<SignedPart> M>
void fields(IO& io, M& p) {
    io.U16("echo sender", p.From);
    io.Bytes("echo part", p.Part, kMaxPart);
    io.Bytes("echo signature", p.Sig, kMaxSignature);
}

template <typename IO, typename V>
void echo(IO& io, V& v, std::size_t max = kMaxLinks) {
    io.List("echo", v, 0, max, [&](auto& p) { fields(io, p); });
}

template <typename IO, Of<Round1Message> M>
void part(IO& io, M& m) {
    io.Int("K", m.K, kMaxCiphertext);
    io.Int("G", m.G, kMaxCiphertext);
}

template <typename IO, Of<Round1Message> M>
void fields(IO& io, M& m) {
    part(io, m);
    io.Bytes("part signature", m.PartSig, kMaxSignature);
    io.Bytes("encryption proof", m.EncProof, kMaxProof);
}

template <typename IO, Of<Round2Message> M>
void part(IO& io, M& m) {
    io.Point("Γ", m.Gamma);
}

template <typename IO, Of<Round2Message> M>
void fields(IO& io, M& m) {
    part(io, m);
    io.Bytes("part signature", m.PartSig, kMaxSignature);
    echo(io, m.Echo);
    io.Int("D", m.D, kMaxCiphertext);
    io.Int("F", m.F, kMaxCiphertext);
    io.Int("D̂", m.DHat, kMaxCiphertext);
    io.Int("F̂", m.FHat, kMaxCiphertext);
    io.Bytes("affine proof for γ", m.AffG, kMaxProof);
    io.Bytes("affine proof for the key share", m.AffGHat, kMaxProof);
    io.Bytes("exponent proof for Γ", m.LogStar, kMaxProof);
}

template <typename IO, Of<Round3Message> M>
void part(IO& io, M& m) {
    io.Int("δ", m.Delta, kMaxScalar);
    io.Point("Δ", m.BigDelta);
    io.Point("S", m.S);
}

template <typename IO, Of<Round3Message> M>
void fields(IO& io, M& m) {
    part(io, m);
    io.Bytes("part signature", m.PartSig, kMaxSignature);
    echo(io, m.Echo);
    io.Bytes("exponent proof for Δ", m.LogStar, kMaxProof);
}

template <typename IO, Of<PresignEchoMessage> M>
void fields(IO& io, M& m) {
    echo(io, m.Echo);
}

template <typename IO, Of<SignMessage> M>
void fields(IO& io, M& m) {
    io.Int("σ", m.Sigma, kMaxScalar);
    io.Hash("echo", m.Echo);
}

template <typename IO, Of<IdentifyLink> M>
void fields(IO& io, M& l) {
    io.Int("D", l.D, kMaxCiphertext);
    io.Int("F", l.F, kMaxCiphertext);
    io.Int("D̂", l.DHat, kMaxCiphertext);
    io.Int("F̂", l.FHat, kMaxCiphertext);
    io.Bytes("affine proof for γ", l.AffG, kMaxProof);
    io.Bytes("affine proof for the key share", l.AffGHat, kMaxProof);
}

// The links' ciphertexts go to all; of what the sender states it sent, the proofs are made
// for the recipient, and so are left out.
template <typename IO, Of<IdentifyMessage> M>
void part(IO& io, M& m) {
    io.Int("H", m.H, kMaxCiphertext);
    io.Int("Ĥ", m.HHat, kMaxCiphertext);
    io.List("sent ciphertexts", m.Sent, 0, kMaxLinks, [&](auto& l) {
        io.Int("D", l.D, kMaxCiphertext);
        io.Int("F", l.F, kMaxCiphertext);
        io.Int("D̂", l.DHat, kMaxCiphertext);
        io.Int("F̂", l.FHat, kMaxCiphertext);
    });
    io.List("received", m.Received, 0, kMaxLinks, [&](auto& l) { fields(io, l); });
}

template <typename IO, Of<IdentifyMessage> M>
void fields(IO& io, M& m) {
    io.Int("H", m.H, kMaxCiphertext);
    io.Int("Ĥ", m.HHat, kMaxCiphertext);
    io.List("sent", m.Sent, 0, kMaxLinks, [&](auto& l) { fields(io, l); });
    io.List("received", m.Received, 0, kMaxLinks, [&](auto& l) { fields(io, l); });
    io.Bytes("multiplication proof", m.Mul, kMaxProof);
    io.Bytes("multiplication proof for the key share", m.MulStar, kMaxProof);
    io.Bytes("decryption proof for δ", m.DecDelta, kMaxProof);
    io.Bytes("decryption proof for χ", m.DecChi, kMaxProof);
    io.Bytes("part signature", m.PartSig, kMaxSignature);
}

template <typename IO, Of<IdentifyEchoMessage> M>
void fields(IO& io, M& m) {
    echo(io, m.Echo);
}

template <typename IO, Of<KeygenCommitMessage> M>
void part(IO& io, M& m) {
    io.Hash("config", m.Config);
    io.Hash("commitment", m.Commitment);
}

template <typename IO, Of<KeygenCommitMessage> M>
void fields(IO& io, M& m) {
    part(io, m);
    io.Bytes("part signature", m.PartSig, kMaxSignature);
}

// What the commitment covers: all but the echo.
template <typename IO, Of<KeygenDecommitMessage> M>
void decommitBody(IO& io, M& m) {
    io.List("commitment count", m.Coeffs, kMinCoefficients, kMaxCeremonyParties,
            [&](auto& c) { io.Point("commitment", c); });
    io.Point("schnorr first message", m.SchA);
    io.Hash("nonce", m.Nonce);
    io.Bytes("paillier key", m.Paillier, kMaxKeyField);
    io.Bytes("ring-pedersen parameters", m.Pedersen, kMaxKeyField);
}

template <typename IO, Of<KeygenDecommitMessage> M>
void fields(IO& io, M& m) {
    decommitBody(io, m);
    echo(io, m.Echo, kMaxCeremonyParties);
}

template <typename IO, Of<KeygenShareMessage> M>
void fields(IO& io, M& m) {
    io.Fixed("share", m.Share, kMaxScalar);
    io.Bytes("schnorr proof", m.SchProof, kMaxCeremonyProof);
    io.Bytes("modulus proof", m.ModProof, kMaxCeremonyProof);
    io.Bytes("parameter proof", m.PrmProof, kMaxCeremonyProof);
    io.Bytes("no-small-factor proof", m.FacProof, kMaxCeremonyProof);
    io.Hash("echo", m.Echo);
}

template <typename IO, Of<KeygenConfirmMessage> M>
void fields(IO& io, M& m) {
    io.Hash("confirmation", m.Confirm);
}

template <typename M>
base::Bytes encode(const M& m, std::uint8_t round) {
    detail::MessageWriter w(kVersion, round);
    fields(w, m);
    return w.Take();
}

// A message's broadcast part, headerless: what its sender signs apart.
template <typename M>
base::Bytes partOf(const M& m) {
    detail::MessageWriter w;
    part(w, m);
    return w.Take();
}

template <typename M>
base::Result<M> decode(base::ByteView data, std::uint8_t round, RoundText text) {
    detail::MessageReader r(data, kVersion, round, text);
    M m{};
    fields(r, m);
    if (auto ok = r.Finish(); !ok) return base::Fail(std::move(ok.error()));
    return m;
}

template <typename M>
base::Result<M> decodeKeygen(base::ByteView data, std::uint8_t round) {
    return decode<M>(data, kKeygenRoundBase + round, RoundText::kHex);
}

}  // namespace

base::Bytes Round1Message::Part() const {
    return partOf(*this);
}
base::Bytes Round2Message::Part() const {
    return partOf(*this);
}
base::Bytes Round3Message::Part() const {
    return partOf(*this);
}
base::Bytes IdentifyMessage::Part() const {
    return partOf(*this);
}
base::Bytes KeygenCommitMessage::Part() const {
    return partOf(*this);
}

base::Bytes Round1Message::Encode() const {
    return encode(*this, 1);
}
base::Bytes Round2Message::Encode() const {
    return encode(*this, 2);
}
base::Bytes Round3Message::Encode() const {
    return encode(*this, 3);
}
base::Bytes PresignEchoMessage::Encode() const {
    return encode(*this, 7);
}
base::Bytes SignMessage::Encode() const {
    return encode(*this, 4);
}
base::Bytes IdentifyMessage::Encode() const {
    return encode(*this, 5);
}
base::Bytes IdentifyEchoMessage::Encode() const {
    return encode(*this, 6);
}

base::Result<Round1Message> DecodeRound1(base::ByteView data) {
    return decode<Round1Message>(data, 1, RoundText::kDecimal);
}
base::Result<Round2Message> DecodeRound2(base::ByteView data) {
    return decode<Round2Message>(data, 2, RoundText::kDecimal);
}
base::Result<Round3Message> DecodeRound3(base::ByteView data) {
    return decode<Round3Message>(data, 3, RoundText::kDecimal);
}
base::Result<PresignEchoMessage> DecodePresignEcho(base::ByteView data) {
    return decode<PresignEchoMessage>(data, 7, RoundText::kDecimal);
}
base::Result<SignMessage> DecodeSign(base::ByteView data) {
    return decode<SignMessage>(data, 4, RoundText::kDecimal);
}
base::Result<IdentifyMessage> DecodeIdentify(base::ByteView data) {
    return decode<IdentifyMessage>(data, 5, RoundText::kDecimal);
}
base::Result<IdentifyEchoMessage> DecodeIdentifyEcho(base::ByteView data) {
    return decode<IdentifyEchoMessage>(data, 6, RoundText::kDecimal);
}

base::Bytes KeygenCommitMessage::Encode() const {
    return encode(*this, kKeygenRoundBase + 1);
}
base::Bytes KeygenDecommitMessage::Body() const {
    detail::MessageWriter w;
    decommitBody(w, *this);
    return w.Take();
}
base::Bytes KeygenDecommitMessage::Encode() const {
    return encode(*this, kKeygenRoundBase + 2);
}
base::Bytes KeygenShareMessage::Encode() const {
    return encode(*this, kKeygenRoundBase + 3);
}
base::Bytes KeygenConfirmMessage::Encode() const {
    return encode(*this, kKeygenRoundBase + 4);
}

base::Result<KeygenCommitMessage> DecodeKeygenCommit(base::ByteView data) {
    return decodeKeygen<KeygenCommitMessage>(data, 1);
}
base::Result<KeygenDecommitMessage> DecodeKeygenDecommit(base::ByteView data) {
    return decodeKeygen<KeygenDecommitMessage>(data, 2);
}
base::Result<KeygenShareMessage> DecodeKeygenShare(base::ByteView data) {
    return decodeKeygen<KeygenShareMessage>(data, 3);
}
base::Result<KeygenConfirmMessage> DecodeKeygenConfirm(base::ByteView data) {
    return decodeKeygen<KeygenConfirmMessage>(data, 4);
}

}  // namespace threshold::cmp
