#include "codec/abi.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/bytes.h"

namespace codec {
namespace {

using base::BigInt;

std::string zeros(std::size_t hexDigits) {
    return std::string(hexDigits, '0');
}

base::Address countingAddress() {
    base::Address a;
    for (std::size_t i = 0; i < a.size(); ++i)
        a[i] = static_cast<std::uint8_t>(i + 1);
    return a;
}

// What an encoder appends behind a prefix that it must leave as it was.
template <typename Encode>
std::string appended(Encode encode) {
    base::Bytes out{0xde, 0xad};
    encode(out);
    EXPECT_EQ(base::HexEncode(base::ByteView(out).first(2)), "dead");
    return base::HexEncode(base::ByteView(out).subspan(2));
}

TEST(Words, EncodeAsTheMessagesNeed) {
    const BigInt kMax256 = (BigInt(1) << 256) - 1;
    struct Case {
        const char* name;
        std::string got;
        std::string want;
    };
    using B = base::Bytes;
    // clang-format off
    const Case cases[] = {
        {"absent integer",     appended([](B& o) { Uint256Bytes(o, std::optional<BigInt>()); }),  zeros(64)},
        {"zero integer",       appended([](B& o) { Uint256Bytes(o, BigInt(0)); }),                zeros(64)},
        {"present integer",    appended([](B& o) { Uint256Bytes(o, std::optional<BigInt>(7)); }), zeros(63) + "7"},
        {"largest 64-bit",     appended([](B& o) { Uint256Bytes(o, UINT64_MAX); }),               zeros(48) + "ffffffffffffffff"},
        {"2^256 - 1",          appended([&](B& o) { Uint256Bytes(o, kMax256); }),                 std::string(64, 'f')},
        {"negative magnitude", appended([](B& o) { Uint256Bytes(o, BigInt(-258)); }),             zeros(60) + "0102"},
        {"address word",       appended([](B& o) { LeftPad(o, countingAddress(), 32); }),         zeros(24) + "0102030405060708090a0b0c0d0e0f1011121314"},
        {"empty left pad",     appended([](B& o) { LeftPad(o, {}, 4); }),                         zeros(8)},
        {"tag word",           appended([](B& o) { ABIEncodeBytes32Tag(o, "BACKING"); }),         "4241434b494e47" + zeros(50)},
        {"empty tag",          appended([](B& o) { ABIEncodeBytes32Tag(o, ""); }),                zeros(64)},
        {"bytes value",        appended([](B& o) { ABIEncodeBytes(o, B{1, 2}); }),                zeros(62) + "02" + "0102" + zeros(60)},
        {"empty bytes value",  appended([](B& o) { ABIEncodeBytes(o, {}); }),                     zeros(64)},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(WordsDeathTest, RefuseToTruncate) {
    base::Bytes out;
    EXPECT_DEATH(Uint256Bytes(out, BigInt(1) << 256), "Uint256Bytes: value wider than 256 bits");
    EXPECT_DEATH(LeftPad(out, base::Bytes(33), 32), "LeftPad: 33 bytes do not fit in 32");
    EXPECT_DEATH(ABIEncodeBytes32Tag(out, std::string(33, 'T')),
                 "ABIEncodeBytes32Tag: tag longer than 32 bytes");
}

TEST(RightPad, ToMultiplesOf32) {
    struct Case {
        std::size_t in, want;
    };
    for (const Case c : {Case{0, 0}, Case{1, 32}, Case{32, 32}, Case{33, 64}, Case{65, 96}}) {
        SCOPED_TRACE(c.in);
        // Alignment counts from the start of b, not of the buffer it is appended to.
        const std::string prefix = "deadbe";
        base::Bytes got = *base::HexDecode(prefix);
        RightPad(got, base::Bytes(c.in, 0xee), 32);
        const std::string want = prefix + std::string(2 * c.in, 'e') + zeros(2 * (c.want - c.in));
        EXPECT_EQ(base::HexEncode(got), want);
    }
}

}  // namespace
}  // namespace codec
