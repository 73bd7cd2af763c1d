#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bigint.h"
#include "base/bytes.h"
#include "base/error.h"

namespace codec {

// RLP, as legacy transactions use it. The encoders append one item to the end of to and touch
// nothing before it, so that a caller builds a whole list in one buffer: the list header with
// the payload's length first (the *Len functions give each item's encoded length), then the
// items in order.

// A string: a single byte below 0x80 is its own encoding, anything else gets a length prefix.
void RlpEncodeString(base::Bytes& to, base::ByteView s);
// An integer as the string of its minimal big-endian bytes: zero is the empty string (80).
void RlpEncodeUint(base::Bytes& to, std::uint64_t v);
// A big integer's magnitude, the same way.
void RlpEncodeBigInt(base::Bytes& to, const base::BigInt& v);
// The prefix of a list whose items, already encoded, take payloadLen bytes together.
void RlpEncodeListHeader(base::Bytes& to, std::size_t payloadLen);

// The number of bytes each encoder above appends.
std::size_t RlpStringLen(base::ByteView s);
std::size_t RlpUintLen(std::uint64_t v);
std::size_t RlpBigIntLen(const base::BigInt& v);
std::size_t RlpListHeaderLen(std::size_t payloadLen);

// The declared total length (prefix included) of the item at the start of data: 0 for empty
// data, and possibly more than data holds, which the caller must check. Reads nothing beyond
// data; a length that does not fit 64 bits comes back as UINT64_MAX.
std::uint64_t RlpItemLen(base::ByteView data);

// The top-level items of the list at the start of data, each in its complete encoding and a
// view into data; bytes after the list are ignored. Items are not checked for canonical form.
// A declared length that runs past the end is an error, never a read. Errors: "empty RLP",
// "not an RLP list: prefix 0x<p>", "RLP list length of <n> bytes runs past the end (<k>
// bytes left)", "RLP list of <n> bytes runs past the end (<k> bytes left)", "RLP item <i> of
// <n> bytes runs past the end of its list (<k> bytes left)".
[[nodiscard]] base::Result<std::vector<base::ByteView>> RlpDecodeList(base::ByteView data);
// The items would point into a buffer that is gone by the time they are read.
base::Result<std::vector<base::ByteView>> RlpDecodeList(base::Bytes&& data) = delete;

}  // namespace codec
