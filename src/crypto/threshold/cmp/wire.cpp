#include <fmt/format.h>

#include <algorithm>

#include "crypto/threshold/cmp/messages.h"
#include "crypto/threshold/cmp/wire_internal.h"

namespace threshold::cmp::detail {

void PutU8(base::Bytes& to, std::uint8_t v) {
    to.push_back(v);
}

void PutU16(base::Bytes& to, std::uint16_t v) {
    to.push_back(static_cast<std::uint8_t>(v >> 8));
    to.push_back(static_cast<std::uint8_t>(v));
}

void PutU32(base::Bytes& to, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        to.push_back(static_cast<std::uint8_t>(v >> shift));
}

void PutField(base::Bytes& to, base::ByteView v) {
    PutU32(to, static_cast<std::uint32_t>(v.size()));
    to.insert(to.end(), v.begin(), v.end());
}

base::ByteView Reader::take(const char* field, std::size_t n) {
    if (err_) return {};
    if (data_.size() < n) {
        err_ = fmt::format("{}: truncated", field);
        return {};
    }
    base::ByteView out = data_.first(n);
    data_ = data_.subspan(n);
    return out;
}

std::uint8_t Reader::U8(const char* field) {
    base::ByteView b = take(field, 1);
    return b.empty() ? 0 : b[0];
}

std::uint16_t Reader::U16(const char* field) {
    base::ByteView b = take(field, 2);
    return b.empty() ? 0 : static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

std::uint32_t Reader::U32(const char* field) {
    base::ByteView b = take(field, 4);
    if (b.empty()) return 0;
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

base::ByteView Reader::Field(const char* field, std::size_t maxLen) {
    const std::uint32_t n = U32(field);
    if (err_) return {};
    if (n > maxLen) {
        err_ = fmt::format("{}: length {} above {}", field, n, maxLen);
        return {};
    }
    return take(field, n);
}

base::ByteView Reader::FixedField(const char* field, std::size_t len) {
    const std::uint32_t n = U32(field);
    if (err_) return {};
    if (n != len) {
        err_ = fmt::format("{}: length {}, want {}", field, n, len);
        return {};
    }
    return take(field, n);
}

base::Result<void> Reader::Finish() const {
    if (err_) return base::Fail(base::Error(*err_));
    if (!data_.empty()) return base::Failf("{} bytes after the last field", data_.size());
    return {};
}

void PutInt(base::Bytes& to, const crypto::bn::Int& v) {
    PutField(to, v.ToBytes());
}

void PutPoint(base::Bytes& to, const crypto::zk::Point& p) {
    PutField(to, p.Encode());
}

MessageWriter::MessageWriter(std::uint8_t version, std::uint8_t round) {
    PutU8(out_, version);
    PutU8(out_, round);
}

MessageReader::MessageReader(base::ByteView data,
                             std::uint8_t version,
                             std::uint8_t round,
                             RoundText text)
    : r_(data) {
    const std::uint8_t v = r_.U8("version");
    const std::uint8_t k = r_.U8("round");
    if (r_.Failed() || (v == version && k == round)) return;
    err_ = text == RoundText::kHex
               ? fmt::format("version {} round {:#x}, want {} {:#x}", v, k, version, round)
               : fmt::format("version {} round {}, want {} {}", v, k, version, round);
}

void MessageReader::Int(const char* field, crypto::bn::Int& v, std::size_t maxLen) {
    const base::ByteView b = r_.Field(field, maxLen);
    if (!r_.Failed() && !err_ && !b.empty() && b[0] == 0) {
        err_ = fmt::format("{}: leading zero byte", field);
    }
    v = crypto::bn::Int::FromBytes(b);
}

void MessageReader::Point(const char* field, crypto::zk::Point& p) {
    const base::ByteView b = r_.FixedField(field, 33);
    if (r_.Failed() || err_) return;
    auto parsed = crypto::zk::Point::Parse(b);
    if (!parsed) {
        err_ = fmt::format("{}: not a point", field);
        return;
    }
    p = *parsed;
}

void MessageReader::Hash(const char* field, base::Hash32& h) {
    const base::ByteView b = r_.FixedField(field, h.size());
    if (!b.empty()) std::copy(b.begin(), b.end(), h.begin());
}

void MessageReader::Bytes(const char* field, base::Bytes& b, std::size_t maxLen) {
    const base::ByteView v = r_.Field(field, maxLen);
    b.assign(v.begin(), v.end());
}

void MessageReader::Fixed(const char* field, base::SecretBytes& b, std::size_t len) {
    b = base::SecretBytes::CopyOf(r_.FixedField(field, len));
}

std::size_t MessageReader::count(const char* field, std::size_t min, std::size_t max) {
    const std::uint16_t n = r_.U16(field);
    if (!r_.Failed() && !err_ && (n < min || n > max)) {
        err_ = fmt::format("{}: {} entries", field, n);
    }
    return r_.Failed() || err_ ? 0 : n;
}

base::Result<void> MessageReader::Finish() const {
    if (err_) return base::Fail(base::Wrap(ErrInvalidMessage, *err_));
    if (auto ok = r_.Finish(); !ok) {
        return base::Fail(base::Wrap(ErrInvalidMessage, ok.error().Message()));
    }
    return {};
}

}  // namespace threshold::cmp::detail
