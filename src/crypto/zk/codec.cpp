#include "crypto/zk/codec.h"

namespace crypto::zk {

const base::Error ErrProofRejected = base::Error::Sentinel("proof rejected");
const base::Error ErrInvalidProof = base::Error::Sentinel("invalid proof encoding");
const base::Error ErrInvalidStatement = base::Error::Sentinel("invalid statement");
const base::Error ErrProofVersion =
    base::Error::Sentinel("proof encoding of another version", ErrInvalidProof);

namespace {

constexpr std::uint8_t kVersion = 2;

void putU32(base::Bytes& to, std::uint32_t v) {
    for (int i = 3; i >= 0; --i)
        to.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t getU32(base::ByteView b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

}  // namespace

ProofWriter::ProofWriter(ProofKind kind) : out_{kVersion, static_cast<std::uint8_t>(kind)} {}

void ProofWriter::Int(const bn::Int& v) {
    out_.push_back(v.IsNegative() ? 1 : 0);
    putU32(out_, static_cast<std::uint32_t>((v.Bits() + 7) / 8));
    v.AppendBytes(out_);
}

void ProofWriter::Point(const zk::Point& p) {
    const auto enc = p.Encode();
    out_.insert(out_.end(), enc.begin(), enc.end());
}

void ProofWriter::Bit(bool b) {
    out_.push_back(b ? 1 : 0);
}

void ProofWriter::Count(std::uint32_t n) {
    putU32(out_, n);
}

ProofReader::ProofReader(base::ByteView data, ProofKind kind) : data_(data) {
    if (data_.size() < 2) {
        fail(base::Wrap(ErrInvalidProof, "truncated header"));
    } else if (data_[0] != kVersion) {
        fail(base::Wrapf(ErrProofVersion, "version {}, want {}", data_[0], kVersion));
    } else if (data_[1] != static_cast<std::uint8_t>(kind)) {
        fail(base::Wrapf(ErrInvalidProof, "proof of kind {}, want {}", data_[1],
                         static_cast<int>(kind)));
    } else {
        data_ = data_.subspan(2);
    }
}

void ProofReader::fail(base::Error err) {
    if (!err_) err_ = std::move(err);
    data_ = {};
}

std::optional<base::ByteView> ProofReader::take(const char* field, std::size_t n) {
    if (err_) return std::nullopt;
    if (data_.size() < n) {
        fail(base::Wrapf(ErrInvalidProof, "{}: truncated", field));
        return std::nullopt;
    }
    const base::ByteView out = data_.first(n);
    data_ = data_.subspan(n);
    return out;
}

bn::Int ProofReader::Int(const char* field, unsigned maxBits) {
    const auto head = take(field, 5);
    if (!head) return bn::Int();
    const std::uint8_t sign = (*head)[0];
    const std::uint32_t n = getU32(head->subspan(1));
    const std::size_t maxBytes = (maxBits + 7) / 8;
    const char* bad = nullptr;
    if (sign > 1) {
        bad = "sign byte not 0 or 1";
    } else if (n > maxBytes) {
        bad = "too long";
    } else if (data_.size() < n) {
        bad = "truncated";
    } else if (n > 0 && data_[0] == 0) {
        bad = "leading zero byte";
    } else if (n == 0 && sign == 1) {
        bad = "negative zero";
    }
    if (bad) {
        fail(base::Wrapf(ErrInvalidProof, "{}: {}", field, bad));
        return bn::Int();
    }
    bn::Int v = bn::Int::FromBytes(data_.first(n));
    data_ = data_.subspan(n);
    if (v.Bits() > static_cast<int>(maxBits)) {
        fail(base::Wrapf(ErrInvalidProof, "{}: too long", field));
        return bn::Int();
    }
    return sign == 1 ? -v : v;
}

zk::Point ProofReader::Point(const char* field) {
    const auto enc = take(field, 33);
    if (!enc) return zk::Point();
    auto p = zk::Point::Parse(*enc);
    if (!p) {
        fail(base::Wrapf(ErrInvalidProof, "{}: not a curve point", field));
        return zk::Point();
    }
    return *p;
}

bool ProofReader::Bit(const char* field) {
    const auto b = take(field, 1);
    if (!b) return false;
    if ((*b)[0] > 1) {
        fail(base::Wrapf(ErrInvalidProof, "{}: not 0 or 1", field));
        return false;
    }
    return (*b)[0] == 1;
}

void ProofReader::Count(const char* field, std::uint32_t want) {
    const auto b = take(field, 4);
    if (!b) return;
    const std::uint32_t n = getU32(*b);
    if (n != want) fail(base::Wrapf(ErrInvalidProof, "{}: {}, want {}", field, n, want));
}

base::Result<void> ProofReader::Finish() const {
    if (err_) return base::Fail(*err_);
    if (!data_.empty()) return base::FailWrap(ErrInvalidProof, "trailing bytes");
    return base::Ok();
}

}  // namespace crypto::zk
