#include "dealer/dealer_tool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/file.h"
#include "crypto/keccak.h"
#include "crypto/threshold/cmp/dealer.h"
#include "crypto/threshold/cmp/share.h"
#include "link/tls_identity.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string kPrimes = std::string(PLYTH_PAILLIER_FIXTURES) + "/safe_primes_1536.txt";

TEST(DealerTool, WritesEachNodesKMSAnswerOnceWithPrivateMode) {
    const support::TempDir tmp("plyth-dealer");
    const std::string dir = tmp.Path();
    // Each party's TLS public key as `openssl pkey -pubout` writes it (64 base64 digits a line);
    // the share pins its DER.
    std::string keyFiles;
    std::vector<base::Bytes> pinned;
    for (int i = 0; i < 3; ++i) {
        auto pair = links::NewTLSKey();
        ASSERT_TRUE(pair);
        pinned.push_back(pair->PublicDER);
        const std::string b64 = base::Base64Encode(pair->PublicDER);
        const std::string path = dir + "/tls-" + std::to_string(i) + ".pub";
        std::ofstream pem(path);
        pem << "-----BEGIN PUBLIC KEY-----\n";
        for (std::size_t at = 0; at < b64.size(); at += 64)
            pem << b64.substr(at, 64) << "\n";
        pem << "-----END PUBLIC KEY-----\n";
        keyFiles += (i == 0 ? "" : ",") + path;
    }
    auto opts = dealer::ParseArgs({"-t", "2", "-n", "3", "-out", dir, "-primes", kPrimes,
                                   "-endpoints", "a:1,b:2,c:3", "-tls-keys", keyFiles});
    ASSERT_TRUE(opts) << opts.error().Message();
    auto address = dealer::Run(*opts);
    ASSERT_TRUE(address) << address.error().Message();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::string path = dir + "/party-" + std::to_string(i) + ".json";
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const auto answer = nlohmann::json::parse(base::ReadFile(path).value());
        const auto share = base::HexDecode(answer.at("share").get<std::string>()).value();
        const auto group = base::HexDecode(answer.at("group_key").get<std::string>()).value();
        auto parsed = threshold::cmp::ParseShareUnverified(share);
        ASSERT_TRUE(parsed) << parsed.error().Message();
        EXPECT_EQ(parsed->Index, i);
        EXPECT_EQ(parsed->Party[2].Endpoint, "c:3");
        EXPECT_EQ(parsed->Party[1].TLSIdentity, pinned[1]);
        const base::Hash32 h = crypto::Keccak256({base::ByteView(group)});
        EXPECT_EQ(*address, "0x" + base::HexEncode(base::ByteView(h).subspan(12)));
    }
    auto again = dealer::Run(*opts);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().Message().find("File exists"), std::string::npos);
}

TEST(DealerTool, RefusesBadArguments) {
    struct Case {
        std::vector<std::string> args;
        const char* want;
    };
    // clang-format off
    const Case cases[] = {
        {{"-t", "2", "-n", "3"}, "dealer: -out is required"},
        {{"-t", "x", "-out", "/tmp"}, "dealer: -t must be a number"},
        {{"-t"}, "dealer: flag -t needs a value"},
        {{"-k", "1"}, "dealer: unknown flag -k"},
    };
    // clang-format on
    for (const auto& c : cases) {
        auto got = dealer::ParseArgs(c.args);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), c.want);
    }
    auto one = dealer::Run(dealer::Options{.Threshold = 1,
                                           .Parties = 3,
                                           .OutDir = "/nonexistent",
                                           .Endpoints = {},
                                           .TLSKeyFiles = {},
                                           .PrimesFile = ""});
    ASSERT_FALSE(one);
    EXPECT_TRUE(one.error().Is(threshold::cmp::ErrDealerThreshold));
}

}  // namespace
