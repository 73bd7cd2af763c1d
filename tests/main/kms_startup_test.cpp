#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "main/startup_retry.h"
#include "support/http_server.h"
#include "support/process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A token file of the test's own, given with -kms-token-path.
class TokenFile {
public:
    TokenFile() {
        char tmpl[] = "/tmp/plyth-kms-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        dir_ = tmpl;
        std::ofstream(Path()) << "test-token";
    }
    ~TokenFile() { std::filesystem::remove_all(dir_); }
    std::string Path() const { return dir_ + "/token"; }

private:
    std::string dir_;
};

// A threshold start-up of node 1 whose share comes from kms; every other path is unusable, so
// start-up ends once a share is read (this one does not parse).
std::vector<std::string> thresholdArgs(const std::string& endpoint,
                                       const std::string& tokenPath,
                                       const std::string& startupTimeout) {
    return {"-threshold",
            "-source-rpc",
            "http://127.0.0.1:1",
            "-plyther-addr",
            "0x5fbdb2315678afecb367f032d93f642f64180aa3",
            "-source-addr",
            "bridge",
            "-kms-endpoint",
            endpoint,
            "-kms-key-path",
            "node-1",
            "-tx-key-path",
            "/nonexistent/tx",
            "-cosign-addr",
            "127.0.0.1:0",
            "-cosign-tls-key",
            "/nonexistent/tls",
            "-kms-token-path",
            tokenPath,
            "-startup-timeout",
            startupTimeout};
}

constexpr const char* kBadShare =
    "create threshold signer: signer: parse key share: cmp: share: key id: truncated: "
    "threshold: invalid key share";

TEST(KMSStartUp, AsksAgainWhileTheServiceCannotAnswerAndNeverAfterARefusal) {
    struct Case {
        const char* name;
        int failures;  // answers with failStatus before the share
        int failStatus;
        std::string timeout;
        std::size_t wantRequests;  // 0: at least two
        std::string wantLast;      // the fatal line's beginning
    };
    const Case cases[] = {
        {"two outages, then the share", 2, 503, "1m", 3, kBadShare},
        {"refused", 1, 403, "1m", 1, "load key share from KMS: kms http://127.0.0.1:"},
        {"down for good", 1000, 503, "1s", 0, "load key share from KMS: gave up after "},
        {"one attempt", 1000, 503, "0s", 1, "load key share from KMS: gave up after 1 attempt in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> asked{0};
        support::HttpServer kms;
        kms.SetFallback([&](const support::RecordedRequest&) {
            if (asked.fetch_add(1) < c.failures) return support::Reply::Text("no", c.failStatus);
            return support::Reply::JSON(R"({"share":"0202","group_key":"0304"})");
        });
        TokenFile token;
        support::Process p(thresholdArgs(kms.URL(""), token.Path(), c.timeout));
        EXPECT_EQ(p.Wait(), 1) << p.Stderr();
        auto lines = p.Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_THAT(lines.back(), StartsWith(c.wantLast));
        if (c.wantRequests != 0) {
            EXPECT_EQ(kms.RequestCount(), c.wantRequests);
        } else {
            EXPECT_GE(kms.RequestCount(), 2u);
        }
        // One line for each attempt that another followed.
        std::size_t retries = 0;
        for (const auto& line : lines) {
            if (line.find("load key share from KMS: attempt ") == 0) {
                ++retries;
                EXPECT_THAT(line, HasSubstr("secret path \"node-1\": kms: status 503"));
                EXPECT_THAT(line, ::testing::Not(HasSubstr("test-token")));
            }
        }
        EXPECT_EQ(retries + 1, kms.RequestCount()) << p.Stderr();
    }
}

TEST(StartupRetryWait, DoublesUpTo16sAndEndsWithTheLimit) {
    using namespace std::chrono_literals;
    struct Case {
        std::uint32_t next;
        base::Duration elapsed, limit;
        std::optional<base::Duration> want;
    };
    const Case cases[] = {
        {2, 0s, 2min, 500ms},      {3, 1s, 2min, 1s},
        {6, 10s, 2min, 8s},        {7, 20s, 2min, 16s},
        {40, 60s, 2min, 16s},      {9, 119s, 2min, 1s},
        {2, 1500us, 2ms, 0ms},     {2, 2min, 2min, std::nullopt},
        {2, 0s, 0s, std::nullopt}, {1, 0s, 2min, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.next);
        EXPECT_EQ(app::StartupRetryWait(c.next, c.elapsed, c.limit), c.want);
    }
}

}  // namespace
