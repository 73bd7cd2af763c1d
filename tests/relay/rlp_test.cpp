#include "relay/rlp.h"

#include <gtest/gtest.h>

#include <string>

#include "base/bytes.h"
#include "codec/rlp.h"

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

TEST(RlpEncodeTx, NineItemsEndingInChainIDAndTwoEmpties) {
    base::Bytes to = Unhex("0102030405060708090a0b0c0d0e0f1011121314");
    base::Bytes got = RlpEncodeTx(0, base::BigInt(1), 1000000, to, 0, Unhex("abcd"), 96369);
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

TEST(RlpEncodeTx, LongCallDataTakesTheLongListForm) {
    const base::Bytes to(20, 0x11);
    const base::Bytes data(100, 0xee);
    const base::BigInt gasPrice(25000000000ULL);
    base::Bytes got = RlpEncodeTx(300, gasPrice, 1000000, to, 0, data, 96369);
    // 3 + 6 + 4 + 21 + 1 + 102 + 4 + 2 bytes of items behind a two-byte prefix.
    EXPECT_EQ(Hex(base::Bytes(got.begin(), got.begin() + 2)), "f88f");
    ASSERT_EQ(codec::RlpItemLen(got), got.size());
    auto items = codec::RlpDecodeList(got);
    ASSERT_TRUE(items.has_value()) << items.error().Message();
    ASSERT_EQ(items->size(), 9U);
    EXPECT_EQ(base::HexEncode((*items)[0]), "82012c");
    EXPECT_EQ(base::HexEncode((*items)[1]), "8505d21dba00");
    EXPECT_EQ(base::HexEncode((*items)[5]), "b864" + std::string(200, 'e'));
    EXPECT_EQ(base::HexEncode((*items)[8]), "80");
}

}  // namespace
}  // namespace relay
