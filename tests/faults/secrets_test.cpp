// Secrets stay out of every log line and error text, whatever fails: the signer key, the
// key-management token and the key share, each distinctive, are looked for in everything the
// key readers, the signers and the binary say on their failure paths; in threshold mode also a
// real CMP share's secret share and Paillier primes, and the co-signing TLS key. A quoted piece
// of 16 characters counts as a leak as much as the whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/log.h"
#include "config/keys_internal.h"
#include "crypto/threshold/cmp/cmp_fixtures.h"
#include "crypto/threshold/interfaces.h"
#include "signer/signer.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/private_run.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::Reply;

constexpr std::string_view kKeyHex =
    "7a3f9c2e5b8d1f4a6c0e9b2d7f5a3c1e8b6d4f2a0c9e7b5d3f1a8c6e4b2d0f9a";
constexpr std::string_view kToken = "kmstok-Q7x9VwZr2mLp4sNd8fHj3kTy";
constexpr std::string_view kShareHex =
    "9d41c7e3a2b6f8051e7c3a9d5b2f4e6081c3e5a7b9d1f3e5c7a9b1d3f5e7a9c1";

// The first 16-character piece of a secret found in text, or "".
std::string leakedPiece(std::string_view text, std::string_view secret) {
    for (std::size_t i = 0; i + 16 <= secret.size(); ++i) {
        if (text.find(secret.substr(i, 16)) != std::string_view::npos) {
            return std::string(secret.substr(i, 16));
        }
    }
    return "";
}

void expectNoSecret(std::string_view text) {
    for (std::string_view secret : {kKeyHex, kToken, kShareHex}) {
        EXPECT_EQ(leakedPiece(text, secret), "") << text;
    }
}

// A co-signing TLS key made for this test only.
constexpr std::string_view kTLSKeyPEM =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgQlf26rTGiaL/B3Bp\n"
    "zJVlqZdzBtiN984uOTZ5LI3/6LKhRANCAAQT4tXTDRwhCXBSTC5i4lV/pGeI2Q3K\n"
    "cHjE7tymbkdvd35UEqaQzfOm8JtsJ1wsQY7u5FtpVTONvjS0++ehQefi\n"
    "-----END PRIVATE KEY-----\n";
// Its private scalar and the base64 lines that carry it.
constexpr std::string_view kTLSSecrets[] = {
    "4257f6eab4c689a2ff077069cc9565a9977306d88df7ce2e3936792c8dffe8b2",
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgQlf26rTGiaL/B3Bp",
    "zJVlqZdzBtiN984uOTZ5LI3/6LKhRANCAAQT4tXTDRwhCXBSTC5i4lV/pGeI2Q3K",
};

// The secret fields of a share's byte form as hex: the secret share and the Paillier primes.
// The form starts u8 version, the key id field and u16 index, t and n; then come those three,
// each a u32 big-endian length and its bytes.
std::vector<std::string> shareSecrets(base::ByteView share) {
    std::size_t at = 1;
    auto field = [&] {
        std::uint32_t len = 0;
        for (int i = 0; i < 4; ++i)
            len = len << 8 | share[at++];
        base::ByteView v = share.subspan(at, len);
        at += len;
        return v;
    };
    (void)field();
    at += 6;
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i)
        out.push_back(base::HexEncode(field()));
    return out;
}

std::string s(std::string_view v) {
    return std::string(v);
}

TEST(Secrets, KeyFileFailuresNeverQuoteTheKey) {
    support::TempDir dir("plyth-secrets");
    // clang-format off
    const std::string contents[] = {
        s(kKeyHex).substr(0, 62),                    // one byte short
        s(kKeyHex) + "00",                           // one byte long
        s(kKeyHex).substr(0, 63) + "z",              // a bad digit at the end
        "0X" + s(kKeyHex),                           // the upper-case prefix
        " " + s(kKeyHex),                            // a leading space
        s(kKeyHex) + "\n" + s(kKeyHex) + "\n",       // two keys
        s(kKeyHex) + "\t\n",                         // a tab in the trailer
        s(kKeyHex).substr(0, 33),                    // an odd digit count
    };
    // clang-format on
    support::LogCapture log;
    for (const auto& text : contents) {
        SCOPED_TRACE(text.size());
        auto key = config::LoadSignerKey(dir.Write("key", text));
        ASSERT_FALSE(key.has_value());
        expectNoSecret(key.error().Message());
    }
    auto missing = config::LoadSignerKey(dir.Write("key", "") + ".absent");
    ASSERT_FALSE(missing.has_value());
    expectNoSecret(log.Text());
}

TEST(Secrets, SignerRefusalsNeverQuoteTheKeyOrShare) {
    support::LogCapture log;
    auto bad = base::HexDecode(std::string(64, 'f'));  // above the curve order
    auto overOrder = signer::NewSigner(*bad);
    ASSERT_FALSE(overOrder.has_value());
    auto key = base::HexDecode(kKeyHex);
    key->push_back(1);
    auto tooLong = signer::NewSigner(*key);
    ASSERT_FALSE(tooLong.has_value());
    expectNoSecret(tooLong.error().Message());

    auto share = base::HexDecode(kShareHex);
    for (auto scheme : {threshold::SchemeCMP, threshold::SchemeBLS, threshold::SchemeFROST}) {
        auto t = signer::NewThresholdSigner(scheme, *share, *share);
        ASSERT_FALSE(t.has_value());
        expectNoSecret(t.error().Message());
    }
    expectNoSecret(log.Text());
}

struct KMSCase {
    const char* name;
    Reply reply;
};

TEST(Secrets, KeyShareFetchFailuresNeverQuoteTokenOrShare) {
    const std::string share = s(kShareHex);
    // clang-format off
    const KMSCase cases[] = {
        {"401 echoing the token", Reply::JSON(R"({"error":"bad token )" + s(kToken) + R"("})", 401)},
        {"500 echoing the share", Reply::Text("share " + share, 500)},
        {"share not hex", Reply::JSON(R"({"share":")" + share + R"(zz","group_key":"00"})")},
        {"share of odd length", Reply::JSON(R"({"share":")" + share + R"(0","group_key":"00"})")},
        {"group key not hex", Reply::JSON(R"({"share":")" + share + R"(","group_key":")" + share + R"(q"})")},
        {"JSON broken after the share", Reply::JSON(R"({"share":")" + share + R"(", oops)")},
        {"share cut inside its string", Reply::JSON(R"({"share":")" + share)},
        {"share of the wrong type", Reply::JSON(R"({"share":[")" + share + R"("]})")},
        {"answer a bare string", Reply::JSON("\"" + share + "\"")},
        {"connection dropped mid-body", Reply::JSON(R"({"share":")" + share + share + R"("})").Dropped(Reply::Drop::MidBody)},
    };
    // clang-format on
    support::TempDir dir("plyth-secrets");
    std::string tokenPath = dir.Write("token", kToken);
    support::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::HttpServer kms;
        kms.SetFallback([&](const support::RecordedRequest&) { return c.reply; });
        auto got = config::LoadKeyShareFromKMSWithToken(kms.URL(""), "node-1", tokenPath);
        ASSERT_FALSE(got.has_value());
        expectNoSecret(got.error().Message());
        // The token did go out, in its header only.
        ASSERT_EQ(kms.Requests().size(), 1u);
        EXPECT_EQ(kms.Requests()[0].Header("Authorization"), "Bearer " + s(kToken));
    }

    // Tokens that cannot be a header value are refused before anything is sent.
    support::HttpServer kms;
    for (std::string bad : {s(kToken) + "\n", s(kToken) + "\r\nX-Injected: 1"}) {
        auto refused = config::LoadKeyShareFromKMSWithToken(kms.URL(""), "node-1",
                                                            dir.Write("bad-token", bad));
        ASSERT_FALSE(refused.has_value());
        expectNoSecret(refused.error().Message());
    }
    EXPECT_EQ(kms.RequestCount(), 0u);
    auto gone = config::LoadKeyShareFromKMSWithToken("http://127.0.0.1:1", "node-1", tokenPath);
    ASSERT_FALSE(gone.has_value());
    expectNoSecret(gone.error().Message());
    expectNoSecret(log.Text());
}

struct BinaryCase {
    const char* name;
    std::string keyText;
    bool runs;  // the key loads and the loops run until SIGTERM
};

TEST(Secrets, BinaryNeverPrintsTheKey) {
    // clang-format off
    const BinaryCase cases[] = {
        {"key one byte short", s(kKeyHex).substr(0, 62) + "\n", false},
        {"key with a bad digit", s(kKeyHex).substr(0, 63) + "g\n", false},
        {"key followed by text", s(kKeyHex) + " trailing\n", false},
        {"good key, failing nodes", "0x" + s(kKeyHex) + "\n", true},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir("plyth-secrets");
        std::string key = dir.Write("key", c.keyText);
        // Both nodes fail every call, echoing what was sent to them.
        support::HttpServer source, dest;
        auto echo = [](const support::RecordedRequest& r) {
            return support::RPCError(-32000, "rejected " + r.Body);
        };
        source.SetFallback(echo);
        dest.SetFallback(echo);
        source.OnRPC("opnet_blockNumber", support::RPCResult("\"0x5\""));
        source.OnRPC("opnet_call", support::RPCResult("\"0x" + std::string(63, '0') + "1\""));
        support::Process p({"-source-rpc", source.URL(), "-vorn-rpc", dest.URL(), "-plyther-addr",
                            "0x5fbdb2315678afecb367f032d93f642f64180aa3", "-source-addr", "bridge",
                            "-signer-key-path", key, "-poll-interval", "50ms", "-vorn-chain-id",
                            "1337"});
        if (c.runs) {
            ASSERT_TRUE(p.WaitFor("backing: submit failed", support::kHangLimit)) << p.Stderr();
            p.WaitFor("never printed", 300ms);
            p.Signal(SIGTERM);
            EXPECT_EQ(p.Wait(), 0) << p.Stderr();
        } else {
            EXPECT_EQ(p.Wait(), 1) << p.Stderr();
        }
        expectNoSecret(p.Stderr());
    }
}

// Start-up with a real share verifies every party's proofs: about 3 s in an idle build, up to a
// minute in a sanitizer build on a loaded two-core machine. The limit only ends a hung binary.
constexpr auto kThresholdStartUpLimit = 10min;

struct ThresholdCase {
    const char* name;
    std::string txKeyText;  // empty: no tx key file at all
};

TEST(Secrets, ThresholdStartUpNeverPrintsShareTLSKeyOrToken) {
    if (!support::CanUnshareMounts()) GTEST_SKIP() << "needs a private mount namespace (root)";
    const auto& dealt = cmptest::Dealing(2, 3);
    const std::string answer = R"({"share":")" + base::HexEncode(dealt.Shares[0]) +
                               R"(","group_key":")" + base::HexEncode(dealt.GroupKey) + R"("})";
    const auto secretFields = shareSecrets(dealt.Shares[0]);
    ASSERT_EQ(secretFields[0].size(), 64u);
    // clang-format off
    const ThresholdCase cases[] = {
        {"no tx key file", ""},
        {"tx key file holding the key-management answer", answer},
        {"tx key file holding the token", s(kToken)},
        {"tx key file holding the TLS key", s(kTLSKeyPEM)},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir("plyth-secrets");
        const std::string token = dir.Write("token", kToken);
        const std::string tlsKey = dir.Write("cosign.pem", kTLSKeyPEM);
        ::chmod(tlsKey.c_str(), 0600);
        const std::string txKey =
            c.txKeyText.empty() ? "/nonexistent/tx.key" : dir.Write("tx.key", c.txKeyText);
        support::HttpServer kms;
        kms.OnPath("/v1/secrets/node-0", Reply::JSON(answer));
        const std::string endpoint = "http://127.0.0.1:" + std::to_string(kms.Port());
        // The co-signing settings come from the environment, so that a build without them
        // runs the same start-up.
        // clang-format off
        support::Process p(
            support::InPrivateRun(
                "cat " + token + " >" + support::kTokenDir + "/kms-token",
                {"-threshold", "-source-rpc", "http://127.0.0.1:1",
                 "-vorn-rpc", "http://127.0.0.1:1",
                 "-plyther-addr", "0x5fbdb2315678afecb367f032d93f642f64180aa3",
                 "-source-addr", "bridge", "-kms-endpoint", endpoint,
                 "-kms-key-path", "node-0", "-tx-key-path", txKey}),
            {support::kInPrivateRun, "PLYTH_COSIGN_ADDR=127.0.0.1:1",
             "PLYTH_COSIGN_TLS_KEY=" + tlsKey});
        // clang-format on
        EXPECT_EQ(p.Wait(kThresholdStartUpLimit), 1) << p.Stderr();
        // The share came and was parsed: start-up ends later, at the co-signing link.
        EXPECT_EQ(p.Stderr().find("load key share"), std::string::npos) << p.Stderr();
        EXPECT_EQ(kms.RequestCount(), 1u) << "the share reached the service";
        expectNoSecret(p.Stderr());
        for (const auto& secret : secretFields)
            EXPECT_EQ(leakedPiece(p.Stderr(), secret), "") << p.Stderr();
        for (std::string_view secret : kTLSSecrets)
            EXPECT_EQ(leakedPiece(p.Stderr(), secret), "") << p.Stderr();
    }
}

}  // namespace
}  // namespace faults
