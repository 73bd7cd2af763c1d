// The start-up checks: URL schemes, key files others may read, what the destination says of
// the chain id and the contract; and what the binary makes of each.
#include "main/checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Verdict = DestinationFinding::Verdict;

constexpr const char* kPlyther = "0x5FbDB2315678afecb367f032d93F642f64180aa3";

config::Config validConfig() {
    config::Config c = config::DefaultConfig();
    c.SourceRPCURL = "http://127.0.0.1:8545/";
    c.VornRPCURL = "https://vorn.example/ext/bc/C/rpc";
    c.PlytherAddr = kPlyther;
    c.SourceBridgeAddr = "bridge";
    c.SignerKeyPath = "/k";
    c.KMSEndpoint = "kms:8200";  // not used without threshold mode
    c.VornChainIDOverride = 1337;
    return c;
}

TEST(CheckURLSchemes, RefusesAURLWithoutHTTPSchemeNamingTheFlag) {
    struct Case {
        const char* name;
        void (*edit)(config::Config&);
        std::optional<std::string> want;  // the error, none when accepted
    };
    const Case cases[] = {
        {"all good", [](config::Config&) {}, std::nullopt},
        {"schemes in capitals",
         [](config::Config& c) {
             c.SourceRPCURL = "HTTP://node:1/";
             c.VornRPCURL = "Https://node:2/";
         },
         std::nullopt},
        {"source without scheme", [](config::Config& c) { c.SourceRPCURL = "127.0.0.1:8545"; },
         "config: source-rpc must begin with http:// or https://, got \"127.0.0.1:8545\""},
        {"source over another scheme", [](config::Config& c) { c.SourceRPCURL = "ws://node/"; },
         "config: source-rpc must begin with http:// or https://, got \"ws://node/\""},
        {"vorn without scheme, password masked",
         [](config::Config& c) { c.VornRPCURL = "user:s3cret@node:9650/rpc"; },
         "config: vorn-rpc must begin with http:// or https://, got \"user:***@node:9650/rpc\""},
        {"the first of two is named",
         [](config::Config& c) {
             c.SourceRPCURL = "a";
             c.VornRPCURL = "b";
         },
         "config: source-rpc must begin with http:// or https://, got \"a\""},
        {"kms in threshold mode", [](config::Config& c) { c.Threshold = true; },
         "config: kms-endpoint must begin with http:// or https://, got \"kms:8200\""},
        {"kms in threshold mode with scheme",
         [](config::Config& c) {
             c.Threshold = true;
             c.KMSEndpoint = "https://kms:8200";
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config::Config cfg = validConfig();
        c.edit(cfg);
        auto r = CheckURLSchemes(cfg);
        if (!c.want) {
            EXPECT_TRUE(r) << r.error().Message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().Message(), *c.want);
        }
    }
}

TEST(KeyFileWarning, OnlyWhenGroupOrOthersMayRead) {
    support::TempDir dir{"plyth-checks"};
    struct Case {
        mode_t mode;
        bool warns;
    };
    const Case cases[] = {{0600, false}, {0400, false}, {0620, false}, {0602, false},
                          {0640, true},  {0604, true},  {0644, true},  {0777, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        std::string path =
            dir.Write("key" + std::to_string(c.mode), support::TestKeyFile(), c.mode);
        auto w = KeyFileWarning("signer", path);
        if (!c.warns) {
            EXPECT_FALSE(w) << *w;
            continue;
        }
        ASSERT_TRUE(w);
        EXPECT_EQ(*w, fmt::format("WARNING: signer key file {} is readable by group or others "
                                  "(mode {:04o}); chmod 600 it",
                                  path, c.mode));
    }
    EXPECT_FALSE(KeyFileWarning("tx", "/nonexistent/key"));
}

// A destination that answers the two checks as scripted; an empty answer is not scripted.
struct DestCase {
    const char* name;
    std::optional<std::string> chainID;  // raw JSON result of eth_chainId
    std::optional<std::string> code;     // raw JSON result of eth_getCode
    Verdict want;
    std::string line;  // expected line, or a part of it for a warning
};

TEST(AskDestination, ChainIDThenCodeAtTheAddress) {
    const DestCase cases[] = {
        {"agrees", "\"0x539\"", "\"0x6080604052\"", Verdict::kAgrees, ""},
        {"another chain", "\"0x178f1\"", "\"0x6080\"", Verdict::kDisagrees,
         "destination check: the destination's chain id is 96497, -vorn-chain-id is 1337"},
        {"no code", "\"0x539\"", "\"0x\"", Verdict::kDisagrees,
         "destination check: no contract code at -plyther-addr "
         "0x5fbdb2315678afecb367f032d93f642f64180aa3 on the destination (chain id 1337)"},
        {"chain id refused", std::nullopt, "\"0x6080\"", Verdict::kNoAnswer,
         "WARNING: start-up checks skipped: the destination gave no usable answer to "
         "eth_chainId: rpc error -32601"},
        {"chain id not a string", "1337", "\"0x6080\"", Verdict::kNoAnswer,
         "no usable answer to eth_chainId: answer 1337 is not a JSON string"},
        {"code refused", "\"0x539\"", std::nullopt, Verdict::kNoAnswer,
         "no usable answer to eth_getCode: rpc error -32601"},
    };
    const net::HttpClient client(5s);
    for (const DestCase& c : cases) {
        SCOPED_TRACE(c.name);
        support::HttpServer node;
        if (c.chainID) node.OnRPC("eth_chainId", support::RPCResult(*c.chainID));
        if (c.code) node.OnRPC("eth_getCode", support::RPCResult(*c.code));
        config::Config cfg = validConfig();
        cfg.VornRPCURL = node.URL();
        DestinationFinding f = AskDestination(base::Context::Background(), client, cfg);
        EXPECT_EQ(f.Outcome, c.want) << f.Line;
        if (c.want == Verdict::kNoAnswer) {
            EXPECT_THAT(f.Line, HasSubstr(c.line));
        } else {
            EXPECT_EQ(f.Line, c.line);
        }
        if (c.chainID && *c.chainID == "\"0x539\"") {
            auto reqs = node.Requests();
            ASSERT_EQ(reqs.size(), 2u);
            EXPECT_EQ(reqs[1].RPCMethod, "eth_getCode");
            EXPECT_EQ(
                reqs[1].RPCParams,
                nlohmann::json::array({"0x5fbdb2315678afecb367f032d93f642f64180aa3", "latest"}));
        }
    }
}

TEST(AskDestination, UnreachableIsNoAnswer) {
    config::Config cfg = validConfig();
    cfg.VornRPCURL = "http://user:s3cret@127.0.0.1:1/";
    DestinationFinding f = AskDestination(base::Context::Background(), net::HttpClient(5s), cfg);
    EXPECT_EQ(f.Outcome, Verdict::kNoAnswer);
    EXPECT_THAT(f.Line, HasSubstr("WARNING: start-up checks skipped: the destination gave no "
                                  "usable answer to eth_chainId: "));
    EXPECT_THAT(f.Line, Not(HasSubstr("s3cret")));
}

// The binary over a source and a destination node of the test's.
class CheckedStartUp : public ::testing::Test {
protected:
    CheckedStartUp() {
        source_.OnRPC("opnet_blockNumber", support::RPCResult("\"0x1\""));
        source_.OnRPC("opnet_call", support::RPCResult("\"0x" + std::string(63, '0') + "7\""));
        dest_.OnRPC("eth_chainId", support::RPCResult("\"0x539\""));
        dest_.OnRPC("eth_getCode", support::RPCResult("\"0x6080\""));
        dest_.OnRPC("eth_getTransactionCount", support::RPCResult("\"0x0\""));
        dest_.OnRPC("eth_gasPrice", support::RPCResult("\"0x1\""));
        dest_.OnRPC("eth_sendRawTransaction",
                    support::RPCResult("\"0x" + std::string(64, 'a') + "\""));
    }
    std::vector<std::string> args(std::string source, std::string vorn, mode_t keyMode = 0600) {
        return {"-source-rpc",      std::move(source),
                "-vorn-rpc",        std::move(vorn),
                "-plyther-addr",    kPlyther,
                "-source-addr",     "bridge",
                "-signer-key-path", dir_.Write("key", support::TestKeyFile(), keyMode),
                "-vorn-chain-id",   "1337",
                "-poll-interval",   "100ms"};
    }

    support::TempDir dir_{"plyth-checks"};
    support::HttpServer source_, dest_;
};

TEST_F(CheckedStartUp, ADisagreeingDestinationEndsStartUp) {
    struct Case {
        const char* name;
        const char* chainID;
        const char* code;
        std::string fatal;
    };
    const Case cases[] = {
        {"wrong chain", "\"0x1\"", "\"0x6080\"",
         "destination check: the destination's chain id is 1, -vorn-chain-id is 1337"},
        {"no contract", "\"0x539\"", "\"0x\"",
         "destination check: no contract code at -plyther-addr "
         "0x5fbdb2315678afecb367f032d93f642f64180aa3 on the destination (chain id 1337)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dest_.OnRPC("eth_chainId", support::RPCResult(c.chainID));
        dest_.OnRPC("eth_getCode", support::RPCResult(c.code));
        support::Process p(args(source_.URL(), dest_.URL()));
        EXPECT_EQ(p.Wait(), 1);
        auto lines = p.Lines();
        ASSERT_FALSE(lines.empty()) << p.Stderr();
        EXPECT_EQ(lines.back(), c.fatal);
        EXPECT_THAT(p.Stderr(), Not(HasSubstr("watcher: starting")));
    }
}

TEST_F(CheckedStartUp, AnAgreeingDestinationStartsQuietlyWithPasswordsMasked) {
    std::string src = source_.URL();
    src.insert(src.find("://") + 3, "watch:s3cret@");
    std::string vorn = dest_.URL();
    vorn.insert(vorn.find("://") + 3, "relay:t0ps3cret@");
    support::Process p(args(src, vorn, 0644));
    ASSERT_TRUE(p.WaitFor("watcher: plyther=", support::kHangLimit)) << p.Stderr();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();

    const std::string err = p.Stderr();
    EXPECT_THAT(err, Not(HasSubstr("s3cret")));
    EXPECT_THAT(err, HasSubstr("source=http://watch:***@127.0.0.1:"));
    EXPECT_THAT(err, HasSubstr("vorn=http://relay:***@127.0.0.1:"));
    EXPECT_THAT(err, Not(HasSubstr("start-up checks skipped")));
    // The key file others may read: one warning naming it and its mode.
    EXPECT_THAT(err, HasSubstr("is readable by group or others (mode 0644)"));
}

TEST_F(CheckedStartUp, ADestinationThatDoesNotAnswerIsAskedAgainWithinTheStartupTimeout) {
    const support::Reply dropped =
        support::RPCResult("\"0x539\"").Dropped(support::Reply::Drop::BeforeAnswer);
    struct Case {
        const char* name;
        int silent;           // chain id requests dropped before the answers
        const char* chainID;  // then answered with this
        const char* timeout;
        bool deadFirst;         // -vorn-rpc refuses connections, the node is -vorn-rpc-extra
        int wantExit;           // 0: the watcher starts
        const char* wantLine;   // on standard error
        std::size_t wantAsked;  // chain id requests; 0: at least two
    };
    // clang-format off
    const Case cases[] = {
        {"booting, then agrees",        2,    "\"0x539\"", "1m", false, 0, "destination check: attempt 2 failed, asking again in 1s: ", 3},
        {"booting, then another chain", 1,    "\"0x1\"",   "1m", false, 1, "destination check: the destination's chain id is 1, -vorn-chain-id is 1337", 2},
        {"another chain is not asked again", 0, "\"0x1\"", "1m", false, 1, "destination check: the destination's chain id is 1, -vorn-chain-id is 1337", 1},
        {"down for good",               1000, "\"0x539\"", "1s", false, 0, "WARNING: start-up checks skipped: the destination gave no answer: gave up after ", 0},
        {"a dead endpoint, then one that agrees", 0, "\"0x539\"", "1m", true, 0, "watcher: starting", 1},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::HttpServer dest;
        std::vector<support::Reply> replies(static_cast<std::size_t>(c.silent), dropped);
        replies.push_back(support::RPCResult(c.chainID));
        dest.OnRPC("eth_chainId", support::Sequence(std::move(replies)));
        dest.OnRPC("eth_getCode", support::RPCResult("\"0x6080\""));
        dest.OnRPC("eth_getTransactionCount", support::RPCResult("\"0x0\""));
        dest.OnRPC("eth_gasPrice", support::RPCResult("\"0x1\""));
        auto a = args(source_.URL(), c.deadFirst ? "http://127.0.0.1:1/" : dest.URL());
        a.insert(a.end(), {"-startup-timeout", c.timeout});
        if (c.deadFirst) a.insert(a.end(), {"-vorn-rpc-extra", dest.URL()});
        support::Process p(a);
        if (c.wantExit == 0) {
            ASSERT_TRUE(p.WaitFor("watcher: starting", support::kHangLimit)) << p.Stderr();
            p.Signal(SIGTERM);
        }
        EXPECT_EQ(p.Wait(), c.wantExit) << p.Stderr();
        EXPECT_THAT(p.Stderr(), HasSubstr(c.wantLine));
        if (c.deadFirst) {
            EXPECT_THAT(p.Stderr(), Not(HasSubstr("destination check: attempt")));
        }
        std::size_t asked = 0;
        for (const auto& m : dest.RPCMethods())
            asked += m == "eth_chainId";
        if (c.wantAsked != 0) {
            EXPECT_EQ(asked, c.wantAsked) << p.Stderr();
        } else {
            EXPECT_GE(asked, 2u) << p.Stderr();
        }
    }
}

TEST_F(CheckedStartUp, AnUnreachableDestinationGivesOneWarningAndStartUpGoesOn) {
    auto a = args(source_.URL(), "http://127.0.0.1:1/");
    a.insert(a.end(), {"-startup-timeout", "0s"});
    support::Process p(a);
    ASSERT_TRUE(p.WaitFor("watcher: starting", support::kHangLimit)) << p.Stderr();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
    int warnings = 0;
    for (const auto& line : p.Lines())
        warnings += line.find("WARNING: start-up checks skipped") != std::string::npos;
    EXPECT_EQ(warnings, 1) << p.Stderr();
    EXPECT_THAT(p.Stderr(), Not(HasSubstr("readable by group or others")));
}

TEST_F(CheckedStartUp, AURLWithoutSchemeIsRefusedAtValidation) {
    support::Process p(args("127.0.0.1:8545", dest_.URL()));
    EXPECT_EQ(p.Wait(), 1);
    auto lines = p.Lines();
    ASSERT_EQ(lines.size(), 1u) << p.Stderr();
    EXPECT_EQ(lines[0],
              "invalid config: config: source-rpc must begin with http:// or https://, "
              "got \"127.0.0.1:8545\"");
    EXPECT_TRUE(dest_.Requests().empty());
}

}  // namespace
}  // namespace app
