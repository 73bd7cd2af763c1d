#include "base/numbers.h"

#include <limits>

#include "base/bigint.h"
#include "base/log.h"

namespace base {

const Error ErrRange = Error::Sentinel("value out of range");

namespace {

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

struct Prefixed {
    unsigned base = 10;
    std::string_view digits;
    bool prefixed = false;  // a base prefix (or leading 0) was present: underscores allowed
};

Prefixed splitPrefix(std::string_view s) {
    Prefixed p{10, s, false};
    if (s.size() >= 2 && s[0] == '0') {
        char c = s[1];
        if (c == 'x' || c == 'X') return {16, s.substr(2), true};
        if (c == 'o' || c == 'O') return {8, s.substr(2), true};
        if (c == 'b' || c == 'B') return {2, s.substr(2), true};
        return {8, s.substr(1), true};
    }
    return p;
}

// Checks underscore placement: only between digits, or right after a base prefix.
bool underscoresOk(std::string_view digits, bool prefixed) {
    if (digits.find('_') == std::string_view::npos) return true;
    if (!prefixed) return false;
    char prev = '0';  // the prefix counts as a digit before a first '_'
    for (char c : digits) {
        if (c == '_' && prev == '_') return false;
        prev = c;
    }
    return prev != '_';
}

// Parses the digits after the prefix into value; false on a bad digit or no digits.
template <typename Acc>
bool accumulate(const Prefixed& p, Acc&& add) {
    bool any = false;
    for (char c : p.digits) {
        if (c == '_') continue;
        int d = digitValue(c);
        if (d >= static_cast<int>(p.base)) return false;
        if (!add(static_cast<unsigned>(d))) return false;
        any = true;
    }
    // "0" alone splits into octal with no digits: that is the number zero.
    return any || (p.base == 8 && p.digits.empty());
}

bool explicitPrefix(std::string_view s) {
    return s.size() >= 2 && s[0] == '0' &&
           std::string_view("xXoObB").find(s[1]) != std::string_view::npos;
}

}  // namespace

BigInt BigIntFromBytes(ByteView be) {
    BigInt v;
    if (!be.empty()) boost::multiprecision::import_bits(v, be.begin(), be.end(), 8, true);
    return v;
}

Bytes BigIntToBytes(const BigInt& value) {
    Bytes out;
    if (value.is_zero()) return out;
    boost::multiprecision::export_bits(value, std::back_inserter(out), 8, true);
    return out;
}

std::string BigIntText(const std::optional<BigInt>& value) {
    return value ? value->str() : std::string("<nil>");
}

Result<BigInt> ParseBigIntPrefixed(std::string_view text, TextLength length) {
    if (length == TextLength::kQuantity && !FitsQuantityText(text)) {
        return FailWrapf(ErrRange, "integer text of {} characters", text.size());
    }
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    Prefixed p = splitPrefix(s);
    if (s.empty() || (explicitPrefix(s) && p.digits.empty()) ||
        !underscoresOk(p.digits, p.prefixed)) {
        return Failf("invalid integer {}", QuoteOutside(text));
    }
    // Digits gather in a machine word and reach the big value a word at a time.
    BigInt value;
    std::uint64_t word = 0, scale = 1;
    const std::uint64_t wordLimit = std::numeric_limits<std::uint64_t>::max() / p.base;
    bool ok = accumulate(p, [&](unsigned d) {
        word = word * p.base + d;
        scale *= p.base;
        if (scale > wordLimit) {
            value = value * scale + word;
            word = 0;
            scale = 1;
        }
        return true;
    });
    if (!ok) return Failf("invalid integer {}", QuoteOutside(text));
    if (scale > 1) value = value * scale + word;
    return negative ? BigInt(-value) : value;
}

bool FitsQuantityText(std::string_view text) {
    std::string_view s = text;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    const Prefixed p = splitPrefix(s);
    std::size_t most = kMaxQuantityDigits10;
    if (p.base == 16) most = kMaxQuantityDigits16;
    if (p.base == 8) most = 86;
    if (p.base == 2) most = 256;
    return p.digits.size() <= most;
}

Result<std::uint64_t> ParseUint64Prefixed(std::string_view text) {
    Prefixed p = splitPrefix(text);
    if (text.empty() || (explicitPrefix(text) && p.digits.empty()) ||
        !underscoresOk(p.digits, p.prefixed)) {
        return Failf("invalid syntax");
    }
    std::uint64_t value = 0;
    bool overflow = false;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    bool ok = accumulate(p, [&](unsigned d) {
        if (value > (kMax - d) / p.base) overflow = true;
        value = value * p.base + d;
        return true;
    });
    if (!ok) return Failf("invalid syntax");
    if (overflow) return Fail(ErrRange);
    return value;
}

}  // namespace base
