#include "crypto/threshold/cmp/messages.h"

#include "crypto/threshold/cmp/wire_internal.h"

namespace threshold::cmp {

const base::Error ErrInvalidMessage = base::Error::Sentinel("cmp: invalid message encoding");

namespace {

namespace bn = crypto::bn;

constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kMaxCiphertext = 2 * 3072 / 8;  // below N²
constexpr std::size_t kMaxScalar = 32;
constexpr std::size_t kMaxProof = 1 << 16;
constexpr std::size_t kMaxLinks = 1 << 10;  // other signers of a session

base::Bytes header(std::uint8_t round) {
    return detail::MessageHeader(kVersion, round);
}

// Reads one message's fields; the first failure sticks and names its field.
class Reader : public detail::MessageReader {
public:
    Reader(base::ByteView data, std::uint8_t round)
        : MessageReader(data, kVersion, round, detail::RoundText::kDecimal) {}
    base::Bytes Bytes(const char* field) { return MessageReader::Bytes(field, kMaxProof); }
};

}  // namespace

base::Bytes Round1Message::Encode() const {
    base::Bytes out = header(1);
    detail::PutInt(out, K);
    detail::PutInt(out, G);
    detail::PutField(out, EncProof);
    return out;
}

base::Bytes Round2Message::Encode() const {
    base::Bytes out = header(2);
    detail::PutPoint(out, Gamma);
    detail::PutField(out, Echo);
    detail::PutInt(out, D);
    detail::PutInt(out, F);
    detail::PutInt(out, DHat);
    detail::PutInt(out, FHat);
    detail::PutField(out, AffG);
    detail::PutField(out, AffGHat);
    detail::PutField(out, LogStar);
    return out;
}

base::Bytes Round3Message::Encode() const {
    base::Bytes out = header(3);
    detail::PutInt(out, Delta);
    detail::PutPoint(out, BigDelta);
    detail::PutPoint(out, S);
    detail::PutField(out, Echo);
    detail::PutField(out, LogStar);
    return out;
}

base::Bytes SignMessage::Encode() const {
    base::Bytes out = header(4);
    detail::PutInt(out, Sigma);
    detail::PutField(out, Echo);
    return out;
}

base::Bytes IdentifyMessage::Encode() const {
    base::Bytes out = header(5);
    detail::PutInt(out, H);
    detail::PutInt(out, HHat);
    for (const auto* links : {&Sent, &Received}) {
        detail::PutU16(out, static_cast<std::uint16_t>(links->size()));
        for (const IdentifyLink& l : *links) {
            for (const bn::Int* c : {&l.D, &l.F, &l.DHat, &l.FHat})
                detail::PutInt(out, *c);
            detail::PutField(out, l.AffG);
            detail::PutField(out, l.AffGHat);
        }
    }
    for (const base::Bytes* p : {&Mul, &MulStar, &DecDelta, &DecChi})
        detail::PutField(out, *p);
    return out;
}

base::Bytes IdentifyEchoMessage::Encode() const {
    base::Bytes out = header(6);
    detail::PutField(out, Echo);
    return out;
}

base::Result<Round1Message> DecodeRound1(base::ByteView data) {
    Reader r(data, 1);
    Round1Message m;
    m.K = r.Int("K", kMaxCiphertext);
    m.G = r.Int("G", kMaxCiphertext);
    m.EncProof = r.Bytes("encryption proof");
    if (auto ok = r.Finish(); !ok) return base::Fail(std::move(ok.error()));
    return m;
}

base::Result<Round2Message> DecodeRound2(base::ByteView data) {
    Reader r(data, 2);
    Round2Message m;
    m.Gamma = r.Point("Γ");
    m.Echo = r.HashField("echo");
    m.D = r.Int("D", kMaxCiphertext);
    m.F = r.Int("F", kMaxCiphertext);
    m.DHat = r.Int("D̂", kMaxCiphertext);
    m.FHat = r.Int("F̂", kMaxCiphertext);
    m.AffG = r.Bytes("affine proof for γ");
    m.AffGHat = r.Bytes("affine proof for the key share");
    m.LogStar = r.Bytes("exponent proof for Γ");
    if (auto ok = r.Finish(); !ok) return base::Fail(std::move(ok.error()));
    return m;
}

base::Result<Round3Message> DecodeRound3(base::ByteView data) {
    Reader r(data, 3);
    Round3Message m;
    m.Delta = r.Int("δ", kMaxScalar);
    m.BigDelta = r.Point("Δ");
    m.S = r.Point("S");
    m.Echo = r.HashField("echo");
    m.LogStar = r.Bytes("exponent proof for Δ");
    if (auto ok = r.Finish(); !ok) return base::Fail(std::move(ok.error()));
    return m;
}

base::Result<SignMessage> DecodeSign(base::ByteView data) {
    Reader r(data, 4);
    SignMessage m;
    m.Sigma = r.Int("σ", kMaxScalar);
    m.Echo = r.HashField("echo");
    if (auto ok = r.Finish(); !ok) return base::Fail(std::move(ok.error()));
    return m;
}

namespace {

std::vector<IdentifyLink> readLinks(Reader& r, const char* field) {
    std::vector<IdentifyLink> out;
    const std::size_t n = r.Count(field, kMaxLinks);
    for (std::size_t i = 0; i < n && !r.Failed(); ++i) {
        IdentifyLink l;
        l.D = r.Int("D", kMaxCiphertext);
        l.F = r.Int("F", kMaxCiphertext);
        l.DHat = r.Int("D̂", kMaxCiphertext);
        l.FHat = r.Int("F̂", kMaxCiphertext);
        l.AffG = r.Bytes("affine proof for γ");
        l.AffGHat = r.Bytes("affine proof for the key share");
        out.push_back(std::move(l));
    }
    return out;
}

}  // namespace

base::Result<IdentifyMessage> DecodeIdentify(base::ByteView data) {
    Reader r(data, 5);
    IdentifyMessage m;
    m.H = r.Int("H", kMaxCiphertext);
    m.HHat = r.Int("Ĥ", kMaxCiphertext);
    m.Sent = readLinks(r, "sent");
    m.Received = readLinks(r, "received");
    m.Mul = r.Bytes("multiplication proof");
    m.MulStar = r.Bytes("multiplication proof for the key share");
    m.DecDelta = r.Bytes("decryption proof for δ");
    m.DecChi = r.Bytes("decryption proof for χ");
    if (auto ok = r.Finish(); !ok) return base::Fail(std::move(ok.error()));
    return m;
}

base::Result<IdentifyEchoMessage> DecodeIdentifyEcho(base::ByteView data) {
    Reader r(data, 6);
    IdentifyEchoMessage m;
    m.Echo = r.HashField("echo");
    if (auto ok = r.Finish(); !ok) return base::Fail(std::move(ok.error()));
    return m;
}

}  // namespace threshold::cmp
