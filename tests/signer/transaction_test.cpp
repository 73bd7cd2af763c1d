#include "signer/transaction.h"

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "codec/rlp.h"
#include "crypto/crypto.h"
#include "crypto/secp256k1/secp256.h"
#include "signer/signer.h"
#include "support/hex.h"
#include "support/test_keys.h"

namespace signer {
namespace {

using support::SpacedHex;

std::string Hex(base::ByteView b) {
    return base::HexEncode(b);
}

base::Bytes Cat(std::initializer_list<base::Bytes> parts) {
    base::Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The signing form written by the relay: nonce 0, gas price 1, gas limit 1000000, a 20-byte
// recipient, value 0, the given data, the chain id item (96369 unless given), then two empty
// strings.
base::Bytes UnsignedTx(const base::Bytes& data, const char* chainItem = "83 01 78 71") {
    base::Bytes dataItem;
    if (data.size() <= 55) {
        dataItem = Cat({{static_cast<std::uint8_t>(0x80 + data.size())}, data});
    } else {
        dataItem = Cat({{0xb8, static_cast<std::uint8_t>(data.size())}, data});
    }
    base::Bytes payload = Cat({SpacedHex("80 01 83 0f 42 40"),
                               SpacedHex("94 0102030405060708090a0b0c0d0e0f1011121314 80"),
                               dataItem, SpacedHex(chainItem), SpacedHex("80 80")});
    if (payload.size() <= 55)
        return Cat({{static_cast<std::uint8_t>(0xc0 + payload.size())}, payload});
    return Cat({{0xf8, static_cast<std::uint8_t>(payload.size())}, payload});
}

TEST(ReplaceEIP155Sig, RefusesWhatIsNotANineItemList) {
    struct Case {
        const char* name;
        const char* in;
        const char* err;
    };
    // clang-format off
    const Case cases[] = {
        {"empty input",    "",                         "decode unsigned tx: empty RLP"},
        {"a string",       "80",                       "decode unsigned tx: not an RLP list: prefix 0x80"},
        {"truncated list", "c9 80 80",                 "decode unsigned tx: RLP list of 9 bytes runs past the end (2 bytes left)"},
        {"empty list",     "c0",                       "unsigned tx has 0 fields, expected 9"},
        {"eight items",    "c8 80 80 80 80 80 80 80 80", "unsigned tx has 8 fields, expected 9"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = ReplaceEIP155Sig(SpacedHex(c.in), 192773, 1, 1);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Message(), c.err);
    }
}

TEST(ReplaceEIP155Sig, KeepsSixItemsAndWritesMinimalSignature) {
    const base::BigInt r = base::BigIntFromBytes(SpacedHex("00 ab" + std::string(60, 'c')));
    const base::BigInt s = base::BigIntFromBytes(SpacedHex(std::string(64, '7')));
    struct Case {
        const char* name;
        base::Bytes unsignedTx;
        const char* wantPrefix;  // the recomputed outer prefix
    };
    const Case cases[] = {
        {"short payload becomes long", UnsignedTx(SpacedHex("abcd")), "f8 64"},
        {"long payload", UnsignedTx(base::Bytes(100, 0xee)), "f8 c7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto signedTx = ReplaceEIP155Sig(c.unsignedTx, 192774, r, s);
        ASSERT_TRUE(signedTx.has_value()) << signedTx.error().Message();
        EXPECT_EQ(Hex(base::ByteView(*signedTx).first(2)), Hex(SpacedHex(c.wantPrefix)));
        auto before = codec::RlpDecodeList(c.unsignedTx);
        auto after = codec::RlpDecodeList(*signedTx);
        ASSERT_TRUE(before && after);
        ASSERT_EQ(after->size(), 9U);
        EXPECT_EQ(codec::RlpItemLen(*signedTx), signedTx->size());
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(Hex((*after)[i]), Hex((*before)[i])) << "item " << i;
        EXPECT_EQ(Hex((*after)[6]), "8302f106");
        // r lost its leading zero byte: 31 bytes behind 9f.
        EXPECT_EQ(Hex((*after)[7]), "9fab" + std::string(60, 'c'));
        EXPECT_EQ(Hex((*after)[8]), "a0" + std::string(64, '7'));
    }
}

TEST(ReplaceEIP155Sig, UsesFirstSixOfMoreThanNineItems) {
    auto got = ReplaceEIP155Sig(SpacedHex("ca 01 02 03 04 05 06 07 80 80 0a"), 37, 0, 1);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(Hex(*got),
              "c901020304050625"
              "8001");
}

// The sender libsecp256k1 recovers from a signed transaction, as the destination chain does.
std::string Sender(const base::Bytes& unsignedTx,
                   const std::vector<base::ByteView>& items,
                   std::uint64_t chainID) {
    auto word = [](base::ByteView item) {
        base::Bytes b =
            item.size() == 1 ? base::Bytes{} : base::Bytes(item.begin() + 1, item.end());
        b.insert(b.begin(), 32 - b.size(), 0);
        return b;
    };
    std::uint64_t v = 0;
    for (std::size_t i = 1; i < items[6].size(); ++i)
        v = (v << 8) | items[6][i];
    base::Bytes compact = word(items[7]);
    const base::Bytes s = word(items[8]);
    compact.insert(compact.end(), s.begin(), s.end());
    const base::Hash32 hash = crypto::Keccak256({unsignedTx});
    const secp256k1_context* ctx = secp256k1::Context();
    secp256k1_ecdsa_recoverable_signature sig;
    secp256k1_pubkey pub;
    const int recid = static_cast<int>(v - chainID * 2 - 35);
    if (secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &sig, compact.data(), recid) !=
            1 ||
        secp256k1_ecdsa_recover(ctx, &pub, &sig, hash.data()) != 1) {
        return "unrecoverable";
    }
    std::uint8_t out[65];
    std::size_t len = sizeof out;
    secp256k1_ec_pubkey_serialize(ctx, out, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
    const base::Hash32 h = crypto::Keccak256({base::ByteView(out + 1, 64)});
    return Hex(base::ByteView(h).subspan(12));
}

TEST(SignTransaction, SignsForTheChainAndRecoversToTheSigner) {
    auto s = NewSigner(SpacedHex(std::string(support::kTestKeyHex)));
    ASSERT_TRUE(s.has_value());
    const std::string address = Hex(s->Address());
    // Both recovery ids and an r or s with a leading zero byte turn up within a few hundred
    // transactions; signing is deterministic, so the same ones do every run.
    bool sawV105 = false, sawV106 = false, sawShortWord = false;
    for (std::uint32_t i = 0; i < 2000 && !(sawV105 && sawV106 && sawShortWord); ++i) {
        SCOPED_TRACE(i);
        const base::Bytes unsignedTx = UnsignedTx(
            {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0xf9, 0x3f});
        auto signedTx = s->SignTransaction(unsignedTx, 96369);
        ASSERT_TRUE(signedTx.has_value()) << signedTx.error().Message();
        auto before = codec::RlpDecodeList(unsignedTx);
        auto after = codec::RlpDecodeList(*signedTx);
        ASSERT_TRUE(before && after);
        ASSERT_EQ(after->size(), 9U);
        for (int k = 0; k < 6; ++k)
            ASSERT_EQ(Hex((*after)[k]), Hex((*before)[k])) << "item " << k;
        const std::string v = Hex((*after)[6]);
        ASSERT_TRUE(v == "8302f105" || v == "8302f106") << v;
        sawV105 |= v == "8302f105";
        sawV106 |= v == "8302f106";
        for (int k = 7; k < 9; ++k) {
            const auto& w = (*after)[k];
            ASSERT_TRUE(w[0] == 0xa0 || (w[0] == 0x9f && w[1] != 0)) << Hex(w);
            sawShortWord |= w[0] == 0x9f;
        }
        ASSERT_EQ(Sender(unsignedTx, *after, 96369), address);
    }
    EXPECT_TRUE(sawV105);
    EXPECT_TRUE(sawV106);
    EXPECT_TRUE(sawShortWord);
}

TEST(SignTransaction, VIsComputedInUnsigned64BitArithmetic) {
    auto s = NewSigner(SpacedHex(std::string(support::kTestKeyHex)));
    ASSERT_TRUE(s.has_value());
    struct Case {
        const char* name;
        std::uint64_t chainID;
        const char* chainItem;
        const char* wantV0;  // v with recovery id 0; id 1 is one more
        const char* wantV1;
    };
    // clang-format off
    const Case cases[] = {
        {"above 32 bits",       1ULL << 32,         "85 01 00 00 00 00",          "85 02 00 00 00 23", "85 02 00 00 00 24"},
        {"2 x id wraps to 2",   (1ULL << 63) + 1,   "88 80 00 00 00 00 00 00 01", "25",                "26"},
        {"largest id",          ~0ULL,              "88 ff ff ff ff ff ff ff ff", "21",                "22"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto signedTx = s->SignTransaction(UnsignedTx(SpacedHex("f9 3f"), c.chainItem), c.chainID);
        ASSERT_TRUE(signedTx.has_value()) << signedTx.error().Message();
        auto items = codec::RlpDecodeList(*signedTx);
        ASSERT_TRUE(items.has_value());
        ASSERT_EQ(items->size(), 9U);
        const std::string v = Hex((*items)[6]);
        EXPECT_TRUE(v == Hex(SpacedHex(c.wantV0)) || v == Hex(SpacedHex(c.wantV1))) << v;
    }
}

TEST(SignTransaction, PassesDecodeErrorsOn) {
    auto s = NewSigner(SpacedHex(std::string(support::kTestKeyHex)));
    ASSERT_TRUE(s.has_value());
    auto got = s->SignTransaction(SpacedHex("c0"), 96369);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "unsigned tx has 0 fields, expected 9");
}

}  // namespace
}  // namespace signer
