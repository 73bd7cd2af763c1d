#pragma once

#include <boost/multiprecision/cpp_int.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/secret.h"

// Exact integers of any size. Boost.Multiprecision is costly to compile: only the units whose
// types or code hold such integers include this header; base/numbers.h has the rest. The
// functions are defined in numbers.cpp, beside the 64-bit parser whose prefix rules they share.
namespace base {

// Deposit amounts and locked totals.
using BigInt = boost::multiprecision::cpp_int;

// An integer that is a secret held for the life of the process (a private key's scalar):
// its limbs sit on pages kept out of core dumps and are wiped whenever they are freed. Its
// value mixes with BigInt in comparisons; converting it to a BigInt makes an unprotected copy.
using SecretBigInt = boost::multiprecision::number<boost::multiprecision::cpp_int_backend<
    0,
    0,
    boost::multiprecision::signed_magnitude,
    boost::multiprecision::unchecked,
    SecureAllocator<boost::multiprecision::limb_type,
                    NoDumpAllocator<boost::multiprecision::limb_type>>>>;

// Unsigned big-endian bytes to an integer (empty input is zero).
BigInt BigIntFromBytes(ByteView be);

// Minimal big-endian bytes of a non-negative integer (zero gives no bytes).
Bytes BigIntToBytes(const BigInt& value);

// Decimal text; "<nil>" for an absent value, as the log prints one.
std::string BigIntText(const std::optional<BigInt>& value);

// Integer text whose base follows its prefix: optional sign, then 0x/0X (16), 0o/0O or a
// leading 0 (8), 0b/0B (2), otherwise decimal; underscores may separate digits after a prefix
// or between digits. With kQuantity, a text that FitsQuantityText refuses is ErrRange before
// any digit is read; kAnyLength is for the service's own texts (its state). Either way the
// digits are read in time linear in their count.
enum class TextLength { kQuantity, kAnyLength };
[[nodiscard]] Result<BigInt> ParseBigIntPrefixed(std::string_view text,
                                                 TextLength length = TextLength::kQuantity);

}  // namespace base
