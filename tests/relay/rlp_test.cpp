#include "relay/rlp.h"

#include <gtest/gtest.h>

#include <string>

#include "base/bytes.h"

namespace relay {
namespace {

// Hex with optional spaces, so that expected encodings can show their structure.
base::Bytes Unhex(std::string spaced) {
    std::erase(spaced, ' ');
    auto b = base::HexDecode(spaced);
    if (!b) ADD_FAILURE() << "bad test hex: " << b.error().Message();
    return b.value_or(base::Bytes{});
}

std::string Hex(const base::Bytes& b) {
    return base::HexEncode(b);
}

base::Bytes Filled(std::size_t n, std::uint8_t v) {
    return base::Bytes(n, v);
}

base::Bytes Cat(base::Bytes a, const base::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct UintCase {
    const char* name;
    std::uint64_t in;
    const char* want;
};
// clang-format off
constexpr UintCase kUintCases[] = {
    {"zero is the empty string",   0,          "80"},
    {"127 is its own byte",        127,        "7f"},
    {"128 needs a prefix",         128,        "8180"},
    {"256 is two bytes",           256,        "820100"},
    {"the gas limit",              1000000,    "830f4240"},
    {"the destination chain id",   96369,      "83017871"},
    {"largest value",              ~0ULL,      "88ffffffffffffffff"},
};
// clang-format on

TEST(RlpEncodeUint, MatchesTable) {
    for (const auto& c : kUintCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Hex(rlpEncodeUint(c.in)), c.want);
    }
}

TEST(RlpEncodeBigInt, ZeroLargeAndNegative) {
    EXPECT_EQ(Hex(rlpEncodeBigInt(0)), "80");
    EXPECT_EQ(Hex(rlpEncodeBigInt(base::BigInt(25000000000ULL))), "8505d21dba00");
    base::BigInt max256 = (base::BigInt(1) << 256) - 1;
    EXPECT_EQ(Hex(rlpEncodeBigInt(max256)), "a0" + std::string(64, 'f'));
    EXPECT_EQ(Hex(rlpEncodeBigInt(-1000000)), "830f4240");
}

TEST(RlpEncodeBytes, MatchesTable) {
    struct Case {
        const char* name;
        base::Bytes in;
        base::Bytes want;
    };
    const Case cases[] = {
        {"empty", {}, Unhex("80")},
        {"zero byte", Unhex("00"), Unhex("00")},
        {"7f alone", Unhex("7f"), Unhex("7f")},
        {"80 needs a prefix", Unhex("80"), Unhex("81 80")},
        {"55 bytes, short form", Filled(55, 0xAB), Cat(Unhex("b7"), Filled(55, 0xAB))},
        {"56 bytes, long form", Filled(56, 0xAB), Cat(Unhex("b8 38"), Filled(56, 0xAB))},
        {"256 bytes, two length bytes", Filled(256, 1), Cat(Unhex("b9 01 00"), Filled(256, 1))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Hex(rlpEncodeBytes(c.in)), Hex(c.want));
    }
}

TEST(RlpEncodeList, ShortAndLongPayloads) {
    EXPECT_EQ(Hex(rlpEncodeList({})), "c0");
    // A 54-byte string encodes as 55 bytes (b6 + 54), a 55-byte one as 56 (b7 + 55).
    base::Bytes item55 = rlpEncodeBytes(Filled(54, 2));
    EXPECT_EQ(Hex(rlpEncodeList({item55})), Hex(Cat(Unhex("f7"), item55)));
    base::Bytes item54 = rlpEncodeBytes(Filled(53, 2));
    EXPECT_EQ(Hex(rlpEncodeList({item54})), Hex(Cat(Unhex("f6"), item54)));
    base::Bytes item56 = rlpEncodeBytes(Filled(55, 2));
    EXPECT_EQ(Hex(rlpEncodeList({item56})), Hex(Cat(Unhex("f8 38"), item56)));
}

TEST(RlpEncodeTx, NineItemsEndingInChainIDAndTwoEmpties) {
    base::Bytes to = Unhex("0102030405060708090a0b0c0d0e0f1011121314");
    base::Bytes got = rlpEncodeTx(0, base::BigInt(1), 1000000, to, 0, Unhex("abcd"), 96369);
    EXPECT_EQ(Hex(got),
              Hex(Unhex("e5"                                           // list of 37 bytes
                        "80"                                           // nonce 0
                        "01"                                           // gas price 1
                        "83 0f 42 40"                                  // gas limit
                        "94 0102030405060708090a0b0c0d0e0f1011121314"  // to
                        "80"                                           // value
                        "82 ab cd"                                     // data
                        "83 01 78 71"                                  // chain id
                        "80 80")));                                    // r, s
}

}  // namespace
}  // namespace relay
