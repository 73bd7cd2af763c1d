#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/bn/bn.h"
#include "crypto/zk/curve.h"

// The framing of the scheme's byte forms (shares, round messages): big-endian integers and
// fields as u32 length ‖ bytes, each length bounded by the reader's caller. A round message
// (presigning's, signing's, the key ceremony's) starts with u8 version ‖ u8 round.
namespace threshold::cmp::detail {

void PutU8(base::Bytes& to, std::uint8_t v);
void PutU16(base::Bytes& to, std::uint16_t v);
void PutU32(base::Bytes& to, std::uint32_t v);
// u32 length ‖ bytes.
void PutField(base::Bytes& to, base::ByteView v);

// Reads off the front of a byte form. The first failure sticks: later reads give zeros and
// empty fields, and Finish reports the first failure, naming the field.
class Reader {
public:
    explicit Reader(base::ByteView data) : data_(data) {}
    std::uint8_t U8(const char* field);
    std::uint16_t U16(const char* field);
    std::uint32_t U32(const char* field);
    // A field of at most maxLen bytes.
    base::ByteView Field(const char* field, std::size_t maxLen);
    // A field of exactly len bytes.
    base::ByteView FixedField(const char* field, std::size_t len);
    bool Failed() const { return err_.has_value(); }
    // The first failure, or bytes left after the last field, as "<field>: <reason>".
    [[nodiscard]] base::Result<void> Finish() const;

private:
    base::ByteView take(const char* field, std::size_t n);
    base::ByteView data_;
    std::optional<std::string> err_;
};

// A non-negative integer as its minimal big-endian magnitude, a point as its 33 compressed
// bytes, each as one field.
void PutInt(base::Bytes& to, const crypto::bn::Int& v);
void PutPoint(base::Bytes& to, const crypto::zk::Point& p);

// u8 version ‖ u8 round.
base::Bytes MessageHeader(std::uint8_t version, std::uint8_t round);

// How a refused header shows its round byte.
enum class RoundText { kDecimal, kHex };

// Reads one round message: its header, then its fields. The first failure sticks and names its
// field; Finish reports it as ErrInvalidMessage.
class MessageReader {
public:
    MessageReader(base::ByteView data, std::uint8_t version, std::uint8_t round, RoundText text);
    // A magnitude of at most maxLen bytes, without a leading zero byte.
    crypto::bn::Int Int(const char* field, std::size_t maxLen);
    crypto::zk::Point Point(const char* field);
    base::Hash32 HashField(const char* field);
    base::ByteView Fixed(const char* field, std::size_t len) { return r_.FixedField(field, len); }
    base::Bytes Bytes(const char* field, std::size_t maxLen);
    std::uint16_t U16(const char* field) { return r_.U16(field); }
    // A u16 count of at most max (0 after a failure); the entries follow.
    std::size_t Count(const char* field, std::size_t max);
    bool Failed() const { return r_.Failed() || err_.has_value(); }
    [[nodiscard]] base::Result<void> Finish() const;

private:
    Reader r_;
    std::optional<std::string> err_;
};

}  // namespace threshold::cmp::detail
