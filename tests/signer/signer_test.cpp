#include "signer/signer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/keccak.h"
#include "support/recovered_address.h"
#include "support/test_keys.h"

namespace {

using base::BigInt;
using support::CountingRecipient;

base::Bytes hexBytes(std::string_view text) {
    auto out = base::HexDecode(text);
    EXPECT_TRUE(out.has_value()) << text;
    return out.value_or(base::Bytes{});
}

std::string zeros(std::size_t hexDigits) {
    return std::string(hexDigits, '0');
}

constexpr std::string_view kKeyHex = support::kTestKeyHex;
const char* kKeyAddress = "2c7536e3605d9c16a7a3d7b1898e529396a65c23";
const BigInt kMax256 = (BigInt(1) << 256) - 1;

signer::Signer testSigner() {
    auto s = signer::NewSigner(hexBytes(kKeyHex));
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
}

TEST(PackDeposit, WorkedExample) {
    base::Bytes msg = signer::PackDeposit(0x4F50514F, 7, CountingRecipient(), BigInt(1000000));
    ASSERT_EQ(msg.size(), 160u);
    const std::string words[] = {
        "4445504f534954" + zeros(50),
        zeros(56) + "4f50514f",
        zeros(62) + "07",
        zeros(24) + "0102030405060708090a0b0c0d0e0f1011121314",
        zeros(58) + "0f4240",
    };
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(base::HexEncode(base::ByteView(msg).subspan(32 * i, 32)), words[i]);
    }
    EXPECT_EQ(base::HexEncode(crypto::Keccak256({msg})),
              "307c04aa436ed43b51feba4bfd89670d3e63b1bf8902f77addabe28a415c6982");
    EXPECT_EQ(base::HexEncode(signer::AttestationDigest(msg)),
              "378ee420105ec67df1c28eeb5bc0bdb388b3e752586edd9960b61ca5b64831f4");
}

TEST(PackMessages, FixedLayoutsWhateverTheValues) {
    struct Case {
        const char* name;
        base::Bytes got;
        std::string want;
    };
    // clang-format off
    const Case cases[] = {
        {"deposit of nothing to the zero address",
         signer::PackDeposit(0, 0, base::Address{}, std::nullopt),
         "4445504f534954" + zeros(50) + zeros(64 * 4)},
        {"deposit with largest values",
         signer::PackDeposit(UINT64_MAX, UINT64_MAX, CountingRecipient(), kMax256),
         "4445504f534954" + zeros(50) + zeros(48) + std::string(16, 'f') + zeros(48) +
             std::string(16, 'f') + zeros(24) + "0102030405060708090a0b0c0d0e0f1011121314" +
             std::string(64, 'f')},
        {"backing",
         signer::PackBacking(0x4F50514F, BigInt(123456789), UINT64_MAX),
         "4241434b494e47" + zeros(50) + zeros(56) + "4f50514f" + zeros(56) + "075bcd15" +
             zeros(48) + std::string(16, 'f')},
        {"backing of an absent total",
         signer::PackBacking(1, std::nullopt, 2),
         "4241434b494e47" + zeros(50) + zeros(62) + "01" + zeros(64) + zeros(62) + "02"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base::HexEncode(c.got), c.want);
    }
}

TEST(NewSigner, RefusesBadKeys) {
    struct Case {
        const char* name;
        base::Bytes key;
        const char* want;
    };
    // clang-format off
    const Case cases[] = {
        {"31 bytes",   base::Bytes(31, 1), "signer: key must be 32 bytes, got 31"},
        {"33 bytes",   base::Bytes(33, 1), "signer: key must be 32 bytes, got 33"},
        {"zero",       base::Bytes(32, 0), "signer: invalid key: invalid private key, zero or negative"},
        {"equal to N", hexBytes("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"),
                                           "signer: invalid key: invalid private key, >=N"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = signer::NewSigner(c.key);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().Message(), c.want);
    }
}

TEST(Signer, AddressOfTheKey) {
    EXPECT_EQ(base::HexEncode(testSigner().Address()), kKeyAddress);
}

TEST(Signer, AttestationsAreDeterministicAndRecoverToTheAddress) {
    const signer::Signer s = testSigner();
    const std::string addr = base::HexEncode(s.Address());
    for (std::uint64_t nonce = 0; nonce < 8; ++nonce) {
        SCOPED_TRACE(nonce);
        auto dep = s.SignDeposit(0x4F50514F, nonce, CountingRecipient(), BigInt(1000000));
        ASSERT_TRUE(dep.has_value()) << dep.error().Message();
        EXPECT_EQ(*dep, *s.SignDeposit(0x4F50514F, nonce, CountingRecipient(), BigInt(1000000)));
        const base::Hash32 depDigest = signer::AttestationDigest(
            signer::PackDeposit(0x4F50514F, nonce, CountingRecipient(), BigInt(1000000)));
        EXPECT_EQ(support::RecoveredAddress(depDigest, *dep, support::VForm::Plus27), addr);

        auto back = s.SignBacking(0x4F50514F, BigInt(5000) + nonce, 1700000000);
        ASSERT_TRUE(back.has_value()) << back.error().Message();
        const base::Hash32 backDigest = signer::AttestationDigest(
            signer::PackBacking(0x4F50514F, BigInt(5000) + nonce, 1700000000));
        EXPECT_EQ(support::RecoveredAddress(backDigest, *back, support::VForm::Plus27), addr);
    }
}

TEST(Signer, RefusesValuesWiderThan256Bits) {
    const signer::Signer s = testSigner();
    const BigInt tooWide = BigInt(1) << 256;
    struct Case {
        const char* name;
        base::Result<base::Bytes> got;
        const char* wantErr;  // nullptr: signed
    };
    const Case cases[] = {
        {"amount 2^256", s.SignDeposit(1, 1, CountingRecipient(), tooWide),
         "signer: amount does not fit in 256 bits"},
        {"amount -(2^256)", s.SignDeposit(1, 1, CountingRecipient(), -tooWide),
         "signer: amount does not fit in 256 bits"},
        {"total 2^256", s.SignBacking(1, tooWide, 1),
         "signer: total backing does not fit in 256 bits"},
        {"amount 2^256 - 1", s.SignDeposit(1, 1, CountingRecipient(), kMax256), nullptr},
        {"absent total", s.SignBacking(1, std::nullopt, 1), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.wantErr == nullptr) {
            EXPECT_TRUE(c.got.has_value());
            continue;
        }
        ASSERT_FALSE(c.got.has_value());
        EXPECT_EQ(c.got.error().Message(), c.wantErr);
    }
}

TEST(Signer, SignsFromTwoThreadsAtOnce) {
    const signer::Signer s = testSigner();
    std::vector<base::Bytes> want;
    for (std::uint64_t n = 0; n < 50; ++n) {
        want.push_back(*s.SignDeposit(1, n, CountingRecipient(), BigInt(n)));
    }
    std::vector<int> mismatches(2, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 4; ++round) {
                for (std::uint64_t n = 0; n < want.size(); ++n) {
                    auto sig = s.SignDeposit(1, n, CountingRecipient(), BigInt(n));
                    if (!sig || *sig != want[n]) ++mismatches[t];
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(mismatches, std::vector<int>(2, 0));
}

}  // namespace
