#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "crypto/keccak.h"
#include "crypto/secp256k1/secp256.h"
#include "support/recovered_address.h"

namespace {

using base::BigInt;

base::Bytes hexBytes(std::string_view text) {
    auto out = base::HexDecode(text);
    EXPECT_TRUE(out.has_value()) << text;
    return out.value_or(base::Bytes{});
}

const char* kOrderHex = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
const char* kOrderMinusOneHex = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
const char* kKeyHex = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

TEST(ToECDSA, ChecksLengthRangeAndZero) {
    struct Case {
        const char* name;
        base::Bytes key;
        const char* wantErr;  // nullptr: accepted
    };
    // clang-format off
    const Case cases[] = {
        {"31 bytes",   base::Bytes(31, 1),       "invalid length, need 256 bits"},
        {"33 bytes",   base::Bytes(33, 1),       "invalid length, need 256 bits"},
        {"empty",      {},                       "invalid length, need 256 bits"},
        {"equal to N", hexBytes(kOrderHex),      "invalid private key, >=N"},
        {"all FF",     base::Bytes(32, 0xff),    "invalid private key, >=N"},
        {"zero",       base::Bytes(32, 0),       "invalid private key, zero or negative"},
        {"N - 1",      hexBytes(kOrderMinusOneHex), nullptr},
        {"one",        hexBytes("0000000000000000000000000000000000000000000000000000000000000001"), nullptr},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = crypto::ToECDSA(c.key);
        if (c.wantErr != nullptr) {
            ASSERT_FALSE(key.has_value());
            EXPECT_EQ(key.error().Message(), c.wantErr);
            continue;
        }
        ASSERT_TRUE(key.has_value()) << key.error().Message();
        EXPECT_EQ(key->D, base::BigIntFromBytes(c.key));
        EXPECT_EQ(key->Public.Curve, &secp256k1::S256());
        EXPECT_TRUE(secp256k1::S256().IsOnCurve(key->Public.X, key->Public.Y));
    }
}

TEST(PubkeyToAddress, OfKnownKeys) {
    struct Case {
        const char* key;
        const char* want;
    };
    const Case cases[] = {
        {kKeyHex, "2c7536e3605d9c16a7a3d7b1898e529396a65c23"},
        {"0000000000000000000000000000000000000000000000000000000000000001",
         "7e5f4552091a69125d5dfcb7b8c2659029395bdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto key = crypto::ToECDSA(hexBytes(c.key));
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(base::HexEncode(crypto::PubkeyToAddress(key->Public)), c.want);
    }
}

TEST(PubkeyToAddress, PadsCoordinates) {
    struct Case {
        const char* name;
        const char* x;
        const char* y;
        const char* want;
    };
    // clang-format off
    const Case cases[] = {
        {"generator (key 1)",
         "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",
         "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8",
         "7e5f4552091a69125d5dfcb7b8c2659029395bdf"},
        {"X with a leading zero byte (key 153)",
         "e3ae1974566ca06cc516d47e0fb165a674a3dabcfca15e722f0e3450f45889",
         "2aeabe7e4531510116217f07bf4d07300de97e4874f81f533420a72eeb0bd6a4",
         "2798ba84d7830c5f60d750f37f87d93277106905"},
        {"Y with a leading zero byte (key 122)",
         "139ae46a1133f1f9d23f25efba0f6dd87bf7ddaf568a5fb9e0a3bfda73176237",
         "995e555c8aabd263fd238833a12188b8a5ffbeb480ba0e3e6ec481a8991472",
         "872917cec8992487651ee633dba73bd3a9dca309"},
    };
    // clang-format on
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const crypto::PublicKey key{&secp256k1::S256(), BigInt(std::string("0x") + tc.x),
                                    BigInt(std::string("0x") + tc.y)};
        EXPECT_EQ(base::HexEncode(crypto::PubkeyToAddress(key)), tc.want);
    }
}

TEST(Sign, SignaturesAreDeterministicLowSAndRecoverToTheKey) {
    const BigInt halfN = BigInt(std::string("0x") + kOrderHex) / 2;
    // The second key has two leading zero bytes: its D is shorter than 32 bytes and must be
    // padded before it reaches the library.
    const char* keys[] = {kKeyHex,
                          "0000e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852",
                          kOrderMinusOneHex};
    for (const char* hex : keys) {
        SCOPED_TRACE(hex);
        auto key = crypto::ToECDSA(hexBytes(hex));
        ASSERT_TRUE(key.has_value());
        const std::string addr = base::HexEncode(crypto::PubkeyToAddress(key->Public));
        for (int i = 0; i < 8; ++i) {
            base::Hash32 digest = crypto::Keccak256({base::AsBytes(std::to_string(i))});
            auto sig = crypto::Sign(digest, *key);
            ASSERT_TRUE(sig.has_value()) << sig.error().Message();
            ASSERT_EQ(sig->size(), crypto::kSignatureLength);
            EXPECT_EQ(*sig, *crypto::Sign(digest, *key));
            EXPECT_LE(base::BigIntFromBytes(base::ByteView(sig->data() + 32, 32)), halfN);
            EXPECT_LE((*sig)[crypto::kRecoveryIDOffset], 1);
            EXPECT_EQ(support::RecoveredAddress(digest, *sig, support::VForm::RecoveryID), addr);
        }
    }
}

// The one check of a threshold signature: only the key's own low-s signature of the digest,
// with the recovery id that recovers that key, passes.
TEST(VerifyRecover, AcceptsOnlyTheKeysLowSSignatureWithItsRecoveryID) {
    auto key = crypto::ToECDSA(hexBytes(kKeyHex));
    auto other = crypto::ToECDSA(hexBytes(kOrderMinusOneHex));
    ASSERT_TRUE(key && other);
    auto sec1 = [](const crypto::PublicKey& p) {
        base::Bytes out{0x04};
        for (const auto* c : {&p.X, &p.Y}) {
            const base::Bytes b = crypto::PaddedBigBytes(*c, 32);
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    };
    const base::Hash32 digest = crypto::Keccak256({base::AsBytes("attestation")});
    const base::Bytes good = crypto::Sign(digest, *key).value();
    auto changed = [&](const std::function<void(base::Bytes&)>& f) {
        base::Bytes b = good;
        f(b);
        return b;
    };
    // s' = n − s with the recovery id flipped recovers the same key, but is not low-s.
    const base::Bytes highS = changed([](base::Bytes& b) {
        const BigInt n(std::string("0x") + kOrderHex);
        const BigInt s = base::BigIntFromBytes(base::ByteView(b.data() + 32, 32));
        const base::Bytes flipped = crypto::PaddedBigBytes(n - s, 32);
        std::copy(flipped.begin(), flipped.end(), b.begin() + 32);
        b[64] ^= 1;
    });
    struct Case {
        const char* name;
        base::Bytes sig;
        base::Hash32 digest;
        base::Bytes key;
        bool want;
    };
    const Case cases[] = {
        {"the signature", good, digest, sec1(key->Public), true},
        {"another digest", good, base::Hash32{1}, sec1(key->Public), false},
        {"another key", good, digest, sec1(other->Public), false},
        {"the other recovery id", changed([](base::Bytes& b) { b[64] ^= 1; }), digest,
         sec1(key->Public), false},
        {"v as the contract reads it", changed([](base::Bytes& b) { b[64] += 27; }), digest,
         sec1(key->Public), false},
        {"high s", highS, digest, sec1(key->Public), false},
        {"too short", changed([](base::Bytes& b) { b.pop_back(); }), digest, sec1(key->Public),
         false},
        {"no key", good, digest, base::Bytes{0x04}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(crypto::VerifyRecover(c.digest, c.sig, c.key), c.want);
    }
}

TEST(Sign, RefusesDigestOfWrongLength) {
    auto key = crypto::ToECDSA(hexBytes(kKeyHex));
    ASSERT_TRUE(key.has_value());
    struct Case {
        std::size_t len;
        const char* want;
    };
    const Case cases[] = {
        {31, "hash is required to be exactly 32 bytes (31)"},
        {33, "hash is required to be exactly 32 bytes (33)"},
        {0, "hash is required to be exactly 32 bytes (0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        auto sig = crypto::Sign(base::Bytes(c.len, 1), *key);
        ASSERT_FALSE(sig.has_value());
        EXPECT_EQ(sig.error().Message(), c.want);
    }
}

TEST(Sign, KeyRecordOutOfRangeIsRefusedByTheLibrary) {
    crypto::PrivateKey key;
    key.D = BigInt(1) << 256;  // 33 bytes once padded
    auto sig = crypto::Sign(base::Bytes(32, 1), key);
    ASSERT_FALSE(sig.has_value());
    EXPECT_TRUE(sig.error().Is(secp256k1::ErrInvalidKey));
}

TEST(PaddedBigBytes, PadsOrKeepsMinimalForm) {
    struct Case {
        const char* name;
        BigInt value;
        std::size_t n;
        std::string want;
    };
    // clang-format off
    const Case cases[] = {
        {"zero",              0,                              4,  "00000000"},
        {"one",               1,                              4,  "00000001"},
        {"exact width",       BigInt("0xdeadbeef"),           4,  "deadbeef"},
        {"wider than n",      BigInt("0x0102"),               1,  "0102"},
        {"2^256 - 1",         (BigInt(1) << 256) - 1,         32, std::string(64, 'f')},
        {"magnitude of -5",   -5,                             2,  "0005"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base::HexEncode(crypto::PaddedBigBytes(c.value, c.n)), c.want);
    }
}

}  // namespace
