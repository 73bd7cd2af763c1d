#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "base/bigint.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/numbers.h"

namespace base {
namespace {

const Error kErrRoot = Error::Sentinel("root cause");

TEST(Error, WrapKeepsCauseAndText) {
    Error err = Wrapf(Wrap(kErrRoot, "rpc decode"), "opnet: block {}", 5);
    EXPECT_EQ(err.Message(), "opnet: block 5: rpc decode: root cause");
    EXPECT_TRUE(err.Is(kErrRoot));
    ASSERT_NE(err.Cause(), nullptr);
    EXPECT_EQ(err.Cause()->Message(), "rpc decode: root cause");
    EXPECT_FALSE(Error("root cause").Is(kErrRoot));  // same text, other identity
    EXPECT_FALSE(err.Is(Error::Sentinel("root cause")));
}

TEST(Error, JoinKeepsEveryCausesIdentity) {
    const Error other = Error::Sentinel("other");
    Error joined = Join("a: x; b: y", {Wrap(kErrRoot, "x"), Error("y")});
    Error err = Wrap(joined, "relay send");
    EXPECT_EQ(err.Message(), "relay send: a: x; b: y");
    EXPECT_TRUE(err.Is(kErrRoot));  // under the first cause, not the last
    EXPECT_FALSE(err.Is(other));
    ASSERT_NE(joined.Cause(), nullptr);
    EXPECT_EQ(joined.Cause()->Message(), "y");
    EXPECT_FALSE(Join("alone", {}).Is(kErrRoot));
}

struct BigCase {
    const char* in;
    const char* want;  // decimal, or nullptr when refused
};

// clang-format off
const BigCase kBigCases[] = {
    {"500",    "500"},
    {"0x1f4",  "500"},
    {"0X1F4",  "500"},
    {"0o764",  "500"},
    {"0764",   "500"},
    {"0b111110100", "500"},
    {"-12",    "-12"},
    {"+12",    "12"},
    {"0",      "0"},
    {"1_000",  nullptr},
    {"0x_1f4", "500"},
    {"0x1__f", nullptr},
    {"abc",    nullptr},
    {"0x",     nullptr},
    {"",       nullptr},
    {"089",    nullptr},
    {"0xffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
               "115792089237316195423570985008687907853269984665640564039457584007913129639935"},
    {"-115792089237316195423570985008687907853269984665640564039457584007913129639935",
               "-115792089237316195423570985008687907853269984665640564039457584007913129639935"},
    {"0x00000000000000000000000000000000000000000000000000000000000000001", nullptr},
    {"1157920892373161954235709850086879078532699846656405640394575840079131296399350", nullptr},
};
// clang-format on

TEST(ParseBigIntPrefixed, RefusesTextsLongerThanA256BitValueUnread) {
    // A million digits would cost seconds with digit-by-digit big arithmetic.
    const std::string million(1'000'000, '7');
    for (const std::string& in : {million, "0x" + std::string(65, 'f'), std::string(79, '9')}) {
        auto got = ParseBigIntPrefixed(in);
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().Is(ErrRange));
        EXPECT_EQ(got.error().Message(),
                  fmt::format("integer text of {} characters: value out of range", in.size()));
    }
    EXPECT_FALSE(FitsQuantityText(million));
    EXPECT_TRUE(FitsQuantityText("+0x" + std::string(64, 'f')));
    // The service's own texts (its state) may be longer: 2^256.
    auto own =
        ParseBigIntPrefixed("0x10000000000000000000000000000000000000000000000000000000000000000",
                            TextLength::kAnyLength);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->str(),
              "115792089237316195423570985008687907853269984665640564039457584007913129639936");
}

TEST(ParseBigIntPrefixed, ErrorsQuoteTheTextEscaped) {
    auto got = ParseBigIntPrefixed("12\nwatcher: forged");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), R"(invalid integer "12\nwatcher: forged")");
}

TEST(ParseBigIntPrefixed, ReadsBaseFromPrefix) {
    for (const auto& c : kBigCases) {
        SCOPED_TRACE(c.in);
        auto got = ParseBigIntPrefixed(c.in);
        if (c.want == nullptr) {
            EXPECT_FALSE(got.has_value());
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->str(), c.want);
        }
    }
}

TEST(ParseUint64Prefixed, TellsRangeFromSyntaxByIdentity) {
    struct Case {
        const char* in;
        bool wantRange;
    };
    // clang-format off
    const Case cases[] = {
        {"18446744073709551616", true},   // 2^64
        {"0x1_0000_0000_0000_0000", true},
        {"0x",                   false},
        {"12a",                  false},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto got = ParseUint64Prefixed(c.in);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Is(ErrRange), c.wantRange);
        EXPECT_EQ(got.error().Message(), c.wantRange ? "value out of range" : "invalid syntax");
    }
    EXPECT_EQ(*ParseUint64Prefixed("18446744073709551615"), UINT64_MAX);
}

TEST(BigIntBytes, RoundTripBigEndian) {
    Bytes be = {0x01, 0x00, 0xff};
    BigInt v = BigIntFromBytes(be);
    EXPECT_EQ(v, 65791);
    EXPECT_EQ(BigIntToBytes(v), be);
    EXPECT_TRUE(BigIntToBytes(0).empty());
    EXPECT_EQ(BigIntFromBytes({}), 0);
    EXPECT_EQ(BigIntText(std::nullopt), "<nil>");
}

TEST(Hex, DecodesStrictly) {
    EXPECT_EQ(HexEncode(Bytes{0x00, 0xAB, 0x0f}), "00ab0f");
    EXPECT_EQ(*HexDecode("00AbfF"), (Bytes{0x00, 0xab, 0xff}));
    EXPECT_EQ(HexDecode("abc").error().Message(), "encoding/hex: odd length hex string");
    EXPECT_FALSE(HexDecode("0x12").has_value());
    EXPECT_FALSE(HexDecode("zz").has_value());
    EXPECT_EQ(HexDecode("00aG").error().Message(), "encoding/hex: invalid byte: U+0047");
}

TEST(Hex, DecodeToCountsTheDigitsRead) {
    struct Case {
        const char* in;
        std::size_t outSize;
        std::size_t wantRead;
        const char* wantHex;  // out afterwards, its unwritten bytes 0xee
    };
    // clang-format off
    const Case cases[] = {
        {"0aFf",   2, 4, "0aff"},
        {"0aFf99", 2, 4, "0aff"},  // stops when out is full
        {"0a",     2, 2, "0aee"},  // text ends first
        {"0a9",    2, 3, "0aee"},  // a lone last digit is read but fills nothing
        {"0ag9",   2, 2, "0aee"},
        {"0a9g",   2, 3, "0aee"},
        {"",       1, 0, "ee"},
        {"zz",     0, 0, ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        Bytes out(c.outSize, 0xee);
        EXPECT_EQ(HexDecodeTo(out, c.in), c.wantRead);
        EXPECT_EQ(HexEncode(out), c.wantHex);
    }
}

struct B64Case {
    const char* in;
    const char* wantHex;  // nullptr when refused
};

// clang-format off
const B64Case kB64Cases[] = {
    {"",         ""},
    {"AA==",     "00"},
    {"AAE=",     "0001"},
    {"AAEC",     "000102"},
    {"/+8=",     "ffef"},
    {"AA",       nullptr},   // padding required
    {"AB==",     nullptr},   // stray bits under the padding
    {"AA=A",     nullptr},
    {"A===",     nullptr},
    {"-_8=",     nullptr},   // URL alphabet
    {"AA==AA==", nullptr},   // padding only at the end
    {"AA AA",    nullptr},
};
// clang-format on

TEST(Base64, StandardAndStrict) {
    for (const auto& c : kB64Cases) {
        SCOPED_TRACE(c.in);
        auto got = Base64Decode(c.in);
        if (c.wantHex == nullptr) {
            EXPECT_FALSE(got.has_value());
            continue;
        }
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(HexEncode(*got), c.wantHex);
        EXPECT_EQ(Base64Encode(*got), c.in);
    }
}

}  // namespace
}  // namespace base
