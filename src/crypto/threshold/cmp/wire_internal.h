#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secret.h"
#include "crypto/bn/bn.h"
#include "crypto/zk/curve.h"

// The framing of the scheme's byte forms (shares, round messages): big-endian integers and
// fields as u32 length ‖ bytes, each length bounded by the reader's caller. A round message
// (presigning's, signing's, the key ceremony's) starts with u8 version ‖ u8 round.
namespace threshold::cmp::detail {

// The round messages' version: 2 since they are sealed and carry signed parts and echoes.
inline constexpr std::uint8_t kMessageVersion = 2;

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

// How a refused header shows its round byte.
enum class RoundText { kDecimal, kHex };

// The two directions of one round message, with one set of operations: a message's field list
// is written once, as a function template over either, and is both its encoding and its
// decoding. The maximum lengths bound what a reader takes; the writer writes what it is given.
//
// Writes u8 version ‖ u8 round, then the fields; without a header, a part of a message.
class MessageWriter {
public:
    MessageWriter() = default;
    MessageWriter(std::uint8_t version, std::uint8_t round);
    // A non-negative integer as its minimal big-endian magnitude.
    void Int(const char*, const crypto::bn::Int& v, std::size_t) { PutInt(out_, v); }
    // A point as its 33 compressed bytes.
    void Point(const char*, const crypto::zk::Point& p) { PutPoint(out_, p); }
    void U16(const char*, std::uint16_t v) { PutU16(out_, v); }
    void Hash(const char*, const base::Hash32& h) { PutField(out_, h); }
    void Bytes(const char*, const base::Bytes& b, std::size_t) { PutField(out_, b); }
    // Exactly len bytes; the bytes may be secret, and what is written is the caller's to wipe.
    void Fixed(const char*, const base::SecretBytes& b, std::size_t) { PutField(out_, b.View()); }
    // A u16 count, then each entry as each writes it.
    template <typename T, typename Each>
    void List(const char*, const std::vector<T>& v, std::size_t, std::size_t, Each each) {
        PutU16(out_, static_cast<std::uint16_t>(v.size()));
        for (const T& e : v)
            each(e);
    }
    bool Failed() const { return false; }
    base::Bytes Take() { return std::move(out_); }

private:
    base::Bytes out_;
};

// Reads one round message: its header, then its fields, all of them and nothing more. The first
// failure sticks and names its field (later reads leave their values unset); Finish reports it
// as ErrInvalidMessage.
class MessageReader {
public:
    MessageReader(base::ByteView data, std::uint8_t version, std::uint8_t round, RoundText text);
    // A magnitude of at most maxLen bytes, without a leading zero byte.
    void Int(const char* field, crypto::bn::Int& v, std::size_t maxLen);
    void Point(const char* field, crypto::zk::Point& p);
    void U16(const char* field, std::uint16_t& v) { v = r_.U16(field); }
    void Hash(const char* field, base::Hash32& h);
    void Bytes(const char* field, base::Bytes& b, std::size_t maxLen);
    void Fixed(const char* field, base::SecretBytes& b, std::size_t len);
    // A u16 count from min to max, then as many entries, each read by each.
    template <typename T, typename Each>
    void List(const char* field, std::vector<T>& v, std::size_t min, std::size_t max, Each each) {
        v.clear();
        const std::size_t n = count(field, min, max);
        for (std::size_t i = 0; i < n && !Failed(); ++i)
            each(v.emplace_back());
    }
    bool Failed() const { return r_.Failed() || err_.has_value(); }
    [[nodiscard]] base::Result<void> Finish() const;

private:
    std::size_t count(const char* field, std::size_t min, std::size_t max);
    Reader r_;
    std::optional<std::string> err_;
};

}  // namespace threshold::cmp::detail
