#include "crypto/bls/bls.h"

#include <gtest/gtest.h>

#include <string>

#include "base/bytes.h"
#include "crypto/bls/ciphersuite.h"

namespace {

using base::Bytes;

Bytes hexBytes(std::string_view hex) {
    return base::HexDecode(hex).value();
}

// n bytes: first, then zeros, then last as the final byte.
Bytes pattern(std::size_t n, std::uint8_t first, std::uint8_t last = 0) {
    Bytes b(n, 0);
    b[0] = first;
    b[n - 1] |= last;
    return b;
}

// The group order r, big-endian.
const std::string kOrderHex = "73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001";

Bytes scalarBytes(std::uint8_t v) {
    Bytes b(32, 0);
    b[31] = v;
    return b;
}

bls::SecretKeyPtr secretKey(std::uint8_t v) {
    return bls::SecretKeyFromBytes(scalarBytes(v)).value();
}

Bytes publicKeyOf(std::uint8_t v) {
    blst_p1 pk;
    blst_sk_to_pk_in_g1(&pk, &secretKey(v)->Scalar());
    Bytes out(48);
    blst_p1_compress(out.data(), &pk);
    return out;
}

bls::SignaturePtr sign(std::uint8_t key, std::string_view msg) {
    return bls::Sign(secretKey(key).get(), base::AsBytes(msg)).value();
}

struct BytesCase {
    const char* name;
    Bytes in;
    const char* wantErr;  // nullptr: accepted and written back unchanged
};

TEST(SecretKeyFromBytes, AcceptsOnlyScalarsInRange) {
    Bytes r = hexBytes(kOrderHex);
    Bytes rMinusOne = r;
    rMinusOne[31] = 0x00;
    const BytesCase cases[] = {
        {"one", scalarBytes(1), nullptr},
        {"r minus one", rMinusOne, nullptr},
        {"zero", scalarBytes(0), "couldn't deserialize secret key"},
        {"r itself", r, "couldn't deserialize secret key"},
        {"all ones", Bytes(32, 0xff), "couldn't deserialize secret key"},
        {"31 bytes", Bytes(31, 1), "couldn't deserialize secret key"},
        {"33 bytes", Bytes(33, 1), "couldn't deserialize secret key"},
        {"empty", Bytes{}, "couldn't deserialize secret key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sk = bls::SecretKeyFromBytes(c.in);
        if (c.wantErr == nullptr) {
            ASSERT_TRUE(sk.has_value()) << sk.error().Message();
            EXPECT_EQ(base::HexEncode(bls::SecretKeyToBytes(sk->get())), base::HexEncode(c.in));
        } else {
            ASSERT_FALSE(sk.has_value());
            EXPECT_EQ(sk.error().Message(), c.wantErr);
            EXPECT_TRUE(sk.error().Is(bls::ErrFailedSecretKeyDeserialize));
        }
    }
}

TEST(PublicKeyFromCompressedBytes, ChecksLengthCurveSubgroupAndInfinity) {
    const Bytes generator = hexBytes(
        "97f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb"
        "22c6bb");
    Bytes generator49 = generator;
    generator49.push_back(0);
    const BytesCase cases[] = {
        {"generator", generator, nullptr},
        {"public key of 7", publicKeyOf(7), nullptr},
        {"47 bytes", Bytes(generator.begin(), generator.end() - 1),
         "couldn't decompress public key"},
        {"49 bytes", generator49, "couldn't decompress public key"},
        {"x = 1 is off the curve", pattern(48, 0x80, 1), "couldn't decompress public key"},
        {"compression flag missing", pattern(48, 0x00, 4), "couldn't decompress public key"},
        {"x = 4 is on the curve, outside G1", pattern(48, 0x80, 4), "invalid public key"},
        {"infinity", pattern(48, 0xc0), "invalid public key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pk = bls::PublicKeyFromCompressedBytes(c.in);
        if (c.wantErr == nullptr) {
            ASSERT_TRUE(pk.has_value()) << pk.error().Message();
            EXPECT_EQ(base::HexEncode(bls::PublicKeyToCompressedBytes(pk->get())),
                      base::HexEncode(c.in));
        } else {
            ASSERT_FALSE(pk.has_value());
            EXPECT_EQ(pk.error().Message(), c.wantErr);
        }
    }
}

TEST(SignatureFromBytes, ChecksLengthCurveAndSubgroupAcceptsInfinity) {
    const Bytes valid = bls::SignatureToBytes(sign(7, "message").get());
    const BytesCase cases[] = {
        {"a signature", valid, nullptr},
        {"infinity", pattern(96, 0xc0), nullptr},
        {"95 bytes", Bytes(valid.begin(), valid.end() - 1), "couldn't decompress signature"},
        {"97 bytes", pattern(97, 0xc0), "couldn't decompress signature"},
        {"x = 1 is off the curve", pattern(96, 0x80, 1), "couldn't decompress signature"},
        {"x = 2 is on the curve, outside G2", pattern(96, 0x80, 2), "invalid signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sig = bls::SignatureFromBytes(c.in);
        if (c.wantErr == nullptr) {
            ASSERT_TRUE(sig.has_value()) << sig.error().Message();
            EXPECT_EQ(base::HexEncode(bls::SignatureToBytes(sig->get())), base::HexEncode(c.in));
        } else {
            ASSERT_FALSE(sig.has_value());
            EXPECT_EQ(sig.error().Message(), c.wantErr);
        }
    }
}

TEST(BLSBytes, AbsentValuesWriteNothing) {
    EXPECT_TRUE(bls::SecretKeyToBytes(nullptr).empty());
    EXPECT_TRUE(bls::PublicKeyToCompressedBytes(nullptr).empty());
    EXPECT_TRUE(bls::SignatureToBytes(nullptr).empty());
}

TEST(Sign, IsDeterministicAndVerifiesUnderTheBasicSchemeTag) {
    const auto sk = secretKey(7);
    const auto msg = base::AsBytes("attestation digest");
    const auto a = bls::Sign(sk.get(), msg).value();
    const auto b = bls::Sign(sk.get(), msg).value();
    EXPECT_EQ(base::HexEncode(bls::SignatureToBytes(a.get())),
              base::HexEncode(bls::SignatureToBytes(b.get())));

    blst_p1 pk;
    blst_sk_to_pk_in_g1(&pk, &sk->Scalar());
    blst_p1_affine pkAffine;
    blst_p1_to_affine(&pkAffine, &pk);
    auto verify = [&](std::string_view dst) {
        return blst_core_verify_pk_in_g1(&pkAffine, &a->Point(), true, msg.data(), msg.size(),
                                         reinterpret_cast<const byte*>(dst.data()), dst.size(),
                                         nullptr, 0);
    };
    EXPECT_EQ(verify(bls::kDstSignature), BLST_SUCCESS);
    EXPECT_EQ(verify("BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_POP_"), BLST_VERIFY_FAIL);
}

TEST(Sign, RefusesAnAbsentKey) {
    auto sig = bls::Sign(nullptr, base::AsBytes("m"));
    ASSERT_FALSE(sig.has_value());
    EXPECT_EQ(sig.error().Message(), "nil secret key");
}

TEST(AggregateSignatures, SumsThePoints) {
    const std::string hexOf5 = base::HexEncode(bls::SignatureToBytes(sign(5, "m").get()));
    struct Case {
        const char* name;
        std::vector<bls::SignaturePtr> sigs;
        std::string want;
        const char* wantErr;
    };
    const auto infinity = bls::SignatureFromBytes(pattern(96, 0xc0)).value();
    const Case cases[] = {
        {"one signature comes back equal", {sign(5, "m")}, hexOf5, nullptr},
        {"2 + 3 signs as 5", {sign(2, "m"), sign(3, "m")}, hexOf5, nullptr},
        {"1 + 1 + 3 doubles on the way",
         {sign(1, "m"), sign(1, "m"), sign(3, "m")},
         hexOf5,
         nullptr},
        {"infinity adds nothing", {infinity, sign(5, "m")}, hexOf5, nullptr},
        {"empty", {}, "", "no signatures"},
        {"absent signature", {sign(5, "m"), nullptr}, "", "couldn't aggregate signatures"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sum = bls::AggregateSignatures(c.sigs);
        if (c.wantErr == nullptr) {
            ASSERT_TRUE(sum.has_value()) << sum.error().Message();
            EXPECT_EQ(base::HexEncode(bls::SignatureToBytes(sum->get())), c.want);
        } else {
            ASSERT_FALSE(sum.has_value());
            EXPECT_EQ(sum.error().Message(), c.wantErr);
        }
    }
}

}  // namespace
