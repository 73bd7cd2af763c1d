#include "base/duration.h"

#include <cstdint>
#include <string>
#include <utility>

#include "base/log.h"

namespace base {
namespace {

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

struct Unit {
    std::string_view name;
    std::uint64_t nanos;
};

// clang-format off
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xc2\xb5s", 1000},  // U+00B5 micro sign
    {"\xce\xbcs", 1000},  // U+03BC Greek mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60000000000},
    {"h", 3600000000000},
};
// clang-format on

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Consumes leading decimal digits; false when the value passes 2^63.
bool leadingInt(std::string_view& s, std::uint64_t& x) {
    x = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
        if (x > kLimit / 10) return false;
        x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
        if (x > kLimit) return false;
    }
    s.remove_prefix(i);
    return true;
}

// Consumes the digits of a fraction, keeping as many as fit; scale is 10^(digits kept).
void leadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
    x = 0;
    scale = 1;
    bool overflow = false;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
        if (overflow) continue;
        if (x > (kLimit - 1) / 10) {
            overflow = true;
            continue;
        }
        std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
        if (y > kLimit) {
            overflow = true;
            continue;
        }
        x = y;
        scale *= 10;
    }
    s.remove_prefix(i);
}

// Writes the fraction v / 10^prec before position w, trailing zeros (and a bare point) left out.
std::size_t fmtFrac(char* buf, std::size_t w, std::uint64_t& v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
        std::uint64_t digit = v % 10;
        print = print || digit != 0;
        if (print) buf[--w] = static_cast<char>('0' + digit);
        v /= 10;
    }
    if (print) buf[--w] = '.';
    return w;
}

std::size_t fmtInt(char* buf, std::size_t w, std::uint64_t v) {
    if (v == 0) {
        buf[--w] = '0';
        return w;
    }
    while (v > 0) {
        buf[--w] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return w;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
    auto invalid = [&] { return Failf("time: invalid duration {}", Quote(text)); };
    std::string_view s = text;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s == "0") return Duration{0};
    if (s.empty()) return invalid();
    std::uint64_t total = 0;
    while (!s.empty()) {
        if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
        std::size_t before = s.size();
        std::uint64_t v = 0;
        if (!leadingInt(s, v)) return invalid();
        bool pre = before != s.size();
        bool post = false;
        std::uint64_t f = 0;
        double scale = 1;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            std::size_t at = s.size();
            leadingFraction(s, f, scale);
            post = at != s.size();
        }
        if (!pre && !post) return invalid();
        std::size_t i = 0;
        while (i < s.size() && s[i] != '.' && !isDigit(s[i]))
            ++i;
        if (i == 0) return Failf("time: missing unit in duration {}", Quote(text));
        std::string_view name = s.substr(0, i);
        s.remove_prefix(i);
        const Unit* unit = nullptr;
        for (const Unit& u : kUnits) {
            if (u.name == name) unit = &u;
        }
        if (unit == nullptr) {
            return Failf("time: unknown unit {} in duration {}", Quote(name), Quote(text));
        }
        if (v > kLimit / unit->nanos) return invalid();
        v *= unit->nanos;
        if (f > 0) {
            // Double precision keeps fractions of an hour exact to the nanosecond.
            v += static_cast<std::uint64_t>(static_cast<double>(f) *
                                            (static_cast<double>(unit->nanos) / scale));
            if (v > kLimit) return invalid();
        }
        total += v;
        if (total > kLimit) return invalid();
    }
    if (neg) return Duration{static_cast<std::int64_t>(0 - total)};
    if (total > kLimit - 1) return invalid();
    return Duration{static_cast<std::int64_t>(total)};
}

std::string FormatDuration(Duration d) {
    char buf[32];
    std::size_t w = sizeof buf;
    std::int64_t n = d.count();
    bool neg = n < 0;
    std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    if (u < 1000000000) {
        int prec = 0;
        buf[--w] = 's';
        if (u == 0) return "0s";
        if (u < 1000) {
            buf[--w] = 'n';
        } else if (u < 1000000) {
            prec = 3;
            buf[--w] = '\xb5';
            buf[--w] = '\xc2';
        } else {
            prec = 6;
            buf[--w] = 'm';
        }
        w = fmtFrac(buf, w, u, prec);
        w = fmtInt(buf, w, u);
    } else {
        buf[--w] = 's';
        w = fmtFrac(buf, w, u, 9);
        w = fmtInt(buf, w, u % 60);
        u /= 60;
        if (u > 0) {
            buf[--w] = 'm';
            w = fmtInt(buf, w, u % 60);
            u /= 60;
            if (u > 0) {
                buf[--w] = 'h';
                w = fmtInt(buf, w, u);
            }
        }
    }
    if (neg) buf[--w] = '-';
    return std::string(buf + w, sizeof buf - w);
}

}  // namespace base
