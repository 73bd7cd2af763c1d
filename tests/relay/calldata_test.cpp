#include "relay/calldata.h"

#include <gtest/gtest.h>

#include <string>

#include "base/bytes.h"
#include "support/hex.h"
#include "support/test_keys.h"

namespace relay {
namespace {

using support::CountingRecipient;

std::string Hex(base::ByteView b) {
    return base::HexEncode(b);
}

// The big-endian value of the 32-byte word at offset.
std::uint64_t WordAt(const base::Bytes& b, std::size_t offset) {
    std::uint64_t v = 0;
    for (std::size_t i = offset + 24; i < offset + 32; ++i)
        v = (v << 8) | b[i];
    return v;
}

TEST(FuncSelector, ContractFunctions) {
    EXPECT_EQ(Hex(FuncSelector("mintDeposit(uint256,uint256,address,uint256,bytes)")), "f93faaeb");
    EXPECT_EQ(Hex(FuncSelector("updateBacking(uint256,uint256,uint256,bytes)")), "1a518a77");
}

TEST(Calldata, LayoutOfBothCalls) {
    const base::Bytes sig65(65, 0x5a);
    const base::Bytes sig96(96, 0x5a);
    struct Case {
        const char* name;
        base::Bytes data;
        std::size_t wantSize;
        std::size_t offsetAt, offsetWant;
        std::size_t lengthAt, lengthWant;
    };
    const Case cases[] = {
        {"deposit, 65-byte signature", DepositCalldata(1, 2, CountingRecipient(), 3, sig65), 292,
         132, 160, 164, 65},
        {"deposit, 96-byte signature", DepositCalldata(1, 2, CountingRecipient(), 3, sig96), 292,
         132, 160, 164, 96},
        {"deposit, empty signature", DepositCalldata(1, 2, CountingRecipient(), 3, {}), 196, 132,
         160, 164, 0},
        {"backing, 65-byte signature", BackingCalldata(1, 2, 3, sig65), 260, 100, 128, 132, 65},
        {"backing, empty signature", BackingCalldata(1, 2, 3, {}), 164, 100, 128, 132, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.data.size(), c.wantSize);
        EXPECT_EQ(WordAt(c.data, c.offsetAt), c.offsetWant);
        EXPECT_EQ(WordAt(c.data, c.lengthAt), c.lengthWant);
        // The bytes argument starts at the offset, counted from after the selector.
        EXPECT_EQ(4 + c.offsetWant, c.lengthAt);
        const std::size_t sigAt = c.lengthAt + 32;
        for (std::size_t i = sigAt; i < c.data.size(); ++i) {
            ASSERT_EQ(c.data[i], i < sigAt + c.lengthWant ? 0x5a : 0) << "byte " << i;
        }
    }
}

TEST(Calldata, WordsInOrder) {
    const std::string z = std::string(48, '0');
    const base::Bytes sig = support::SpacedHex("01 02");
    struct Case {
        const char* name;
        base::Bytes got;
        std::string want;
    };
    const Case cases[] = {
        {"mintDeposit", DepositCalldata(0x4F50514F, 7, CountingRecipient(), 1000000, sig),
         "f93faaeb" + z + "000000004f50514f" + z + "0000000000000007" + std::string(24, '0') +
             "0102030405060708090a0b0c0d0e0f1011121314" + z + "00000000000f4240" + z +
             "00000000000000a0" + z + "0000000000000002" + "0102" + std::string(60, '0')},
        {"updateBacking", BackingCalldata(0x4F50514F, 123456789, 1700000000, sig),
         "1a518a77" + z + "000000004f50514f" + z + "00000000075bcd15" + z + "000000006553f100" + z +
             "0000000000000080" + z + "0000000000000002" + "0102" + std::string(60, '0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Hex(c.got), c.want);
    }
}

}  // namespace
}  // namespace relay
