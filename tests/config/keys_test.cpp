#include "config/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/keys_internal.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace {

const std::string kKeyHex(support::kTestKeyHex);

TEST(LoadSignerKey, FormsAndFailures) {
    support::TempDir tmp{"plyth-keys"};
    struct Case {
        const char* name;
        std::string content;
        std::string wantErr;  // empty: loads kKeyHex
    };
    std::string upper = kKeyHex;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // clang-format off
    const Case cases[] = {
        {"prefix and line feed",     "0x" + kKeyHex + "\n",     ""},
        {"carriage return and lf",   kKeyHex + "\r\n",          ""},
        {"upper case",               upper,                     ""},
        {"trailing mix",             kKeyHex + " \n\r \n",      ""},
        {"leading space",            " " + kKeyHex,             "load signer key: invalid hex: encoding/hex: odd length hex string"},
        {"space for a digit",        " " + kKeyHex.substr(1),   "load signer key: invalid hex: encoding/hex: invalid byte: U+0020"},
        {"trailing tab",             kKeyHex + "\t",            "load signer key: invalid hex: encoding/hex: odd length hex string"},
        {"upper-case prefix",        "0X" + kKeyHex,            "load signer key: invalid hex: encoding/hex: invalid byte: U+0058"},
        {"odd digit count",          kKeyHex.substr(1),         "load signer key: invalid hex: encoding/hex: odd length hex string"},
        {"62 digits",                kKeyHex.substr(2),         "load signer key: expected 32 bytes, got 31"},
        {"66 digits",                kKeyHex + "00",            "load signer key: expected 32 bytes, got 33"},
        {"empty file",               "",                        "load signer key: expected 32 bytes, got 0"},
        {"prefix only",              "0x",                      "load signer key: expected 32 bytes, got 0"},
        {"prefix then spaces only",  "0x \n",                   "load signer key: expected 32 bytes, got 0"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = config::LoadSignerKey(tmp.Write("key", c.content));
        if (c.wantErr.empty()) {
            ASSERT_TRUE(key.has_value()) << key.error().Message();
            EXPECT_EQ(base::HexEncode(key->View()), kKeyHex);
            continue;
        }
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error().Message(), c.wantErr);
    }
}

TEST(LoadSignerKey, FileErrors) {
    support::TempDir tmp{"plyth-keys"};
    auto missing = config::LoadSignerKey(tmp.Path("none"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Message(),
              "load signer key: open " + tmp.Path("none") + ": no such file or directory");
    auto dir = config::LoadSignerKey(tmp.Path());
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().Message(),
              "load signer key: read " + tmp.Path() + ": not a regular file");
}

TEST(LoadSignerKey, ReadsLongFilesWhole) {
    support::TempDir tmp{"plyth-keys"};
    // Longer than the first read buffer: the trailing padding must all be seen and trimmed.
    auto key = config::LoadSignerKey(tmp.Write("key", kKeyHex + std::string(5000, ' ') + "\n"));
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    EXPECT_EQ(base::HexEncode(key->View()), kKeyHex);
}

TEST(LoadSignerKey, FilesUpTo64KiB) {
    support::TempDir tmp{"plyth-keys"};
    // A key padded to the limit loads; one byte more is refused before the key is looked at.
    std::string padded = kKeyHex + std::string(64 * 1024 - kKeyHex.size() - 1, ' ') + "\n";
    auto at = config::LoadSignerKey(tmp.Write("at", padded));
    ASSERT_TRUE(at.has_value()) << at.error().Message();
    EXPECT_EQ(base::HexEncode(at->View()), kKeyHex);
    auto over = config::LoadSignerKey(tmp.Write("over", padded + " "));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().Message(),
              "load signer key: read " + tmp.Path("over") + ": larger than 64 KiB");
}

TEST(KMSHostInClear, PlainHttpBeyondLoopbackOnly) {
    struct Case {
        const char* endpoint;
        const char* want;
    };
    // clang-format off
    const Case cases[] = {
        {"http://kms.internal:8200",        "kms.internal"},
        {"http://10.0.0.7",                 "10.0.0.7"},
        {"HTTP://KMS.Example/",             "KMS.Example"},
        {"http://[2001:db8::1]:8200",       "[2001:db8::1]"},
        {"http://128.0.0.1",                "128.0.0.1"},
        {"http://localhost.example",        "localhost.example"},
        {"https://kms.internal:8200",       ""},
        {"http://127.0.0.1:8200",           ""},
        {"http://127.200.3.4",              ""},
        {"http://localhost:8200",           ""},
        {"http://LocalHost",                ""},
        {"http://kms.localhost",            ""},
        {"http://[::1]:8200",               ""},
        {"http://[::ffff:127.0.0.1]",       ""},
        {"http://[::1",                     ""},  // does not parse: its fetch fails instead
        {"",                                ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        EXPECT_EQ(config::KMSHostInClear(c.endpoint), c.want);
    }
}

support::Reply answer(std::string body, int status = 200) {
    support::Reply r;
    r.Status = status;
    r.Body = std::move(body);
    return r;
}

class KMSFetch : public ::testing::Test {
protected:
    base::Result<config::KMSKeyShare> fetch(const std::string& endpoint,
                                            const std::string& token = "s3cret-token") {
        return config::LoadKeyShareFromKMSWithToken(endpoint, "node/7", tmp.Write("token", token));
    }

    // The endpoint without a trailing slash.
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(server.Port()); }

    support::TempDir tmp{"plyth-keys"};
    support::HttpServer server;
};

TEST_F(KMSFetch, SendsBearerAndDecodesTheAnswer) {
    server.OnPath("/v1/secrets/node/7", answer(R"({"share":"0a0b","group_key":"ABCD","x":1})"));
    auto got = fetch(endpoint());
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(base::HexEncode(got->Share.View()), "0a0b");
    EXPECT_EQ(base::HexEncode(got->GroupKey), "abcd");
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Method, "GET");
    EXPECT_EQ(reqs[0].Target, "/v1/secrets/node/7");
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer s3cret-token");
    EXPECT_EQ(reqs[0].Body, "");
}

TEST_F(KMSFetch, URLIsJoinedAsPlainText) {
    struct Case {
        const char* name;
        std::string suffix;  // after the endpoint's host and port
        std::string keyPath;
        std::string wantTarget;
    };
    // clang-format off
    const Case cases[] = {
        {"trailing slash kept beside the joined one", "/",     "node/7",         "//v1/secrets/node/7"},
        {"endpoint path kept",                        "/kms",  "node/7",         "/kms/v1/secrets/node/7"},
        {"dot segments sent as written",              "",      "team/../node/7", "/v1/secrets/team/../node/7"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.SetFallback(
            [](const support::RecordedRequest&) { return answer(R"({"share":"01"})"); });
        const std::size_t before = server.Requests().size();
        auto got = config::LoadKeyShareFromKMSWithToken(endpoint() + c.suffix, c.keyPath,
                                                        tmp.Write("token", "tok"));
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        auto reqs = server.Requests();
        ASSERT_EQ(reqs.size(), before + 1);
        EXPECT_EQ(reqs.back().Target, c.wantTarget);
    }
}

TEST_F(KMSFetch, AnswersAndTheirErrors) {
    struct Case {
        const char* name;
        support::Reply reply;
        std::string wantErr;  // empty: success
        const char* wantShare;
        const char* wantGroupKey;
    };
    // clang-format off
    const Case cases[] = {
        {"not found",            answer(R"({"share":"01","group_key":"02"})", 404), "kms: status 404", "", ""},
        {"server error",         answer("oops", 500),                 "kms: status 500", "", ""},
        {"bad JSON",             answer(R"({"share": "0102)"),                  "kms decode: invalid JSON at byte 16", "", ""},
        {"empty body",           answer(""),                                     "kms decode: empty body", "", ""},
        {"array",                answer("[]"),                                   "kms decode: cannot decode an array as the key share answer", "", ""},
        {"number",               answer("5"),                                           "kms decode: cannot decode a number as the key share answer", "", ""},
        {"null answer",          answer("null"),                                        "", "", ""},
        {"share a number",       answer(R"({"share":12})"),                     "kms decode: member \"share\" is a number, not a string", "", ""},
        {"group key an object",  answer(R"({"group_key":{}})"),                 "kms decode: member \"group_key\" is an object, not a string", "", ""},
        {"prefixed share",       answer(R"({"share":"0x01","group_key":"02"})"), "kms share hex: encoding/hex: invalid byte: U+0078", "", ""},
        {"bad group key",        answer(R"({"share":"01","group_key":"0"})"),    "kms group key hex: encoding/hex: odd length hex string", "", ""},
        {"no group key",         answer(R"({"share":"0102"})"),                 "", "0102", ""},
        {"null members",         answer(R"({"share":null,"group_key":"ff"})"),   "", "", "ff"},
        {"nested lookalikes",    answer(R"({"a":{"share":"ff"},"share":"01"})"), "", "01", ""},
        {"last duplicate wins",  answer(R"({"share":"01","share":"02"})"),      "", "02", ""},
        {"trailing text ignored",answer(R"({"share":"01"} garbage)"),           "", "01", ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.OnPath("/v1/secrets/node/7", c.reply);
        auto got = fetch(endpoint());
        if (!c.wantErr.empty()) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().Message(), c.wantErr);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        EXPECT_EQ(base::HexEncode(got->Share.View()), c.wantShare);
        EXPECT_EQ(base::HexEncode(got->GroupKey), c.wantGroupKey);
    }
}

TEST_F(KMSFetch, FailsBeforeSendingAnything) {
    struct Case {
        const char* name;
        std::string endpoint;
        std::string tokenPath;
        std::string wantErr;
    };
    const std::string okToken = tmp.Write("good", "tok");
    const std::string lfToken = tmp.Write("lf", "s3cret-token\n");
    // clang-format off
    const Case cases[] = {
        {"malformed endpoint before a missing token", "http://[::1", tmp.Path("none"),
         "kms request: parse url: bad IPv6 address"},
        {"missing token file", endpoint(), tmp.Path("none"),
         "kms auth token: open " + tmp.Path("none") + ": no such file or directory"},
        {"token file over 64 KiB", endpoint(), tmp.Write("big", std::string(64 * 1024 + 1, 't')),
         "kms auth token: read " + tmp.Path("big") + ": larger than 64 KiB"},
        {"token ending in a line feed", endpoint(), lfToken,
         "kms fetch: Get \"" + endpoint() + "/v1/secrets/node/7\": "
         "invalid header field value for \"Authorization\""},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = config::LoadKeyShareFromKMSWithToken(c.endpoint, "node/7", c.tokenPath);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Message(), c.wantErr);
    }
    EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(KMSFetch, TransportFailure) {
    std::string url = endpoint();
    server.SetFallback([](const support::RecordedRequest&) {
        support::Reply r;
        r.DropMode = support::Reply::Drop::BeforeAnswer;
        return r;
    });
    auto got = fetch(url);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message().rfind("kms fetch: Get \"" + url + "/v1/secrets/node/7\": ", 0),
              0u)
        << got.error().Message();
    EXPECT_EQ(got.error().Message().find("s3cret"), std::string::npos);
}

}  // namespace
