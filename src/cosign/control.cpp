#include "cosign/control.h"

#include <algorithm>

#include "crypto/threshold/cmp/share.h"
#include "link/session_control.h"

namespace cosign {
namespace {

// Leaving a session is the link's session control, read alike by the key ceremony; the link's
// other type bytes are left free here.
enum Type : std::uint8_t {
    kPropose = 1,
    kLeave = static_cast<std::uint8_t>(links::SessionControl::kLeave),
    kSignature = 3,
    kPresignOpen = 4,
    kBacking = 5,
    kRelayed = 6,
    kWanted = 7,
};

// The longest message a backing proposal carries: the attestation messages are 128 and 160
// bytes.
constexpr std::size_t kMaxMessage = 255;

void putU64(base::Bytes& out, std::uint64_t v, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Byte by byte: g++ 12 warns falsely about an insert right after a push_back.
void put(base::Bytes& out, base::ByteView b) {
    for (std::uint8_t x : b)
        out.push_back(x);
}

void putShort(base::Bytes& out, base::ByteView b) {
    out.push_back(static_cast<std::uint8_t>(b.size()));
    put(out, b);
}

void putSigners(base::Bytes& out, const std::vector<int>& s) {
    out.push_back(static_cast<std::uint8_t>(s.size()));
    for (int i : s)
        putU64(out, static_cast<std::uint64_t>(i), 2);
}

class Reader {
public:
    explicit Reader(base::ByteView b) : b_(b) {}
    bool U64(std::uint64_t& v, int bytes) {
        if (b_.size() < static_cast<std::size_t>(bytes)) return false;
        v = 0;
        for (int i = 0; i < bytes; ++i)
            v = (v << 8) | b_[static_cast<std::size_t>(i)];
        b_ = b_.subspan(static_cast<std::size_t>(bytes));
        return true;
    }
    bool Fixed(std::span<std::uint8_t> out) {
        if (b_.size() < out.size()) return false;
        std::copy_n(b_.begin(), out.size(), out.begin());
        b_ = b_.subspan(out.size());
        return true;
    }
    bool Short(base::Bytes& out) {
        std::uint64_t n = 0;
        if (!U64(n, 1) || b_.size() < n) return false;
        out.assign(b_.begin(), b_.begin() + static_cast<std::ptrdiff_t>(n));
        b_ = b_.subspan(n);
        return true;
    }
    // Distinct indices below kMaxParties, ascending.
    bool Signers(std::vector<int>& out) {
        std::uint64_t n = 0;
        if (!U64(n, 1) || n == 0) return false;
        out.clear();
        for (std::uint64_t i = 0; i < n; ++i) {
            std::uint64_t v = 0;
            if (!U64(v, 2) || v >= static_cast<std::uint64_t>(threshold::cmp::kMaxParties)) {
                return false;
            }
            if (!out.empty() && static_cast<int>(v) <= out.back()) return false;
            out.push_back(static_cast<int>(v));
        }
        return true;
    }
    bool Done() const { return b_.empty(); }

private:
    base::ByteView b_;
};

}  // namespace

base::Bytes EncodeControl(const Control& c) {
    base::Bytes out;
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Propose>) {
                out.push_back(kPropose);
                put(out, m.Digest);
                putU64(out, m.Attempt, 4);
                putSigners(out, m.Signers);
                putShort(out, m.PresigID);
            } else if constexpr (std::is_same_v<T, Leave>) {
                out.push_back(kLeave);
            } else if constexpr (std::is_same_v<T, SignatureNotice>) {
                out.push_back(kSignature);
                put(out, m.Digest);
                putShort(out, m.Signature);
            } else if constexpr (std::is_same_v<T, PresignOpen>) {
                out.push_back(kPresignOpen);
                putSigners(out, m.Signers);
                putShort(out, m.PresigID);
            } else if constexpr (std::is_same_v<T, BackingProposal>) {
                out.push_back(kBacking);
                putShort(out, m.Message);
            } else if constexpr (std::is_same_v<T, DigestDerived>) {
                out.push_back(kWanted);
                put(out, m.Digest);
            } else {
                out.push_back(kRelayed);
                put(out, m.Digest);
                putU64(out, m.SrcChainID, 8);
                putU64(out, m.Nonce, 8);
                putShort(out, base::AsBytes(m.TxHash));
            }
        },
        c);
    return out;
}

base::Result<Control> DecodeControl(base::ByteView body) {
    if (body.empty()) return base::Failf("cosign: control: empty frame");
    Reader r(body.subspan(1));
    auto done = [&](Control c) -> base::Result<Control> {
        if (!r.Done()) return base::Failf("cosign: control: trailing bytes");
        return c;
    };
    const auto bad = [] { return base::Failf("cosign: control: malformed"); };
    switch (body[0]) {
        case kPropose: {
            Propose p;
            std::uint64_t attempt = 0;
            if (!r.Fixed(p.Digest) || !r.U64(attempt, 4) || !r.Signers(p.Signers) ||
                !r.Short(p.PresigID)) {
                return bad();
            }
            p.Attempt = static_cast<std::uint32_t>(attempt);
            return done(std::move(p));
        }
        case kLeave:
            return done(Leave{});
        case kSignature: {
            SignatureNotice s;
            if (!r.Fixed(s.Digest) || !r.Short(s.Signature)) return bad();
            return done(std::move(s));
        }
        case kPresignOpen: {
            PresignOpen p;
            if (!r.Signers(p.Signers) || !r.Short(p.PresigID)) return bad();
            return done(std::move(p));
        }
        case kBacking: {
            BackingProposal b;
            if (!r.Short(b.Message) || b.Message.size() > kMaxMessage) return bad();
            return done(std::move(b));
        }
        case kRelayed: {
            Relayed m;
            base::Bytes hash;
            if (!r.Fixed(m.Digest) || !r.U64(m.SrcChainID, 8) || !r.U64(m.Nonce, 8) ||
                !r.Short(hash)) {
                return bad();
            }
            m.TxHash.assign(hash.begin(), hash.end());
            return done(std::move(m));
        }
        case kWanted: {
            DigestDerived w;
            if (!r.Fixed(w.Digest)) return bad();
            return done(w);
        }
        default:
            return base::Failf("cosign: control: unknown type {}", body[0]);
    }
}

}  // namespace cosign
