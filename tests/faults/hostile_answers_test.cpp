// The built binary against source nodes that answer with hostile bodies: endless ones, and
// error texts that try to forge log lines. Only generous bounds are asserted.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/endless_server.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/sanitized.h"
#include "support/source_node.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> argsFor(const support::TempDir& dir,
                                 const std::string& sourceURL,
                                 const support::HttpServer& dest) {
    return {"-source-rpc",         sourceURL,
            "-vorn-rpc",           dest.URL(),
            "-plyther-addr",       "0x5fbdb2315678afecb367f032d93f642f64180aa3",
            "-source-addr",        "bridge",
            "-signer-key-path",    dir.Write("key", support::TestKeyFile()),
            "-start-block",        "1",
            "-confirmation-depth", "1",
            "-poll-interval",      "100ms"};
}

// The peak resident size of a running process in bytes, 0 when it cannot be read.
std::size_t peakResident(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

TEST(HostileAnswers, AnEndlessBodyFailsThePollAtTheLimitWithMemoryBounded) {
    const struct {
        const char* name;
        std::vector<std::string> extraArgs;
        std::vector<std::string> env;
        std::size_t limit;
    } cases[] = {
        {"the default limit", {}, {}, std::size_t{16} << 20},
        {"from the environment", {}, {"PLYTH_MAX_RESPONSE_BYTES=1048576"}, 1 << 20},
        {"the flag over the environment",
         {"-max-response-bytes", "2097152"},
         {"PLYTH_MAX_RESPONSE_BYTES=1048576"},
         2 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir("plyth-hostile");
        support::EndlessChunkedServer source(std::string(64 << 10, '['));
        support::HttpServer dest;
        dest.SetFallback(
            [](const support::RecordedRequest&) { return support::RPCError(-1, "no"); });
        auto args = argsFor(dir, source.URL(), dest);
        args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
        const auto start = std::chrono::steady_clock::now();
        support::Process p(args, c.env);
        const std::string want = fmt::format(
            "watcher: poll error: opnet: get height: Post \"{}\": body over {} bytes: "
            "response too large",
            source.URL(), c.limit);
        ASSERT_TRUE(p.WaitFor(want, support::kHangLimit)) << p.Stderr();
        const auto took = std::chrono::steady_clock::now() - start;
        // A few polls more, then the peak of the whole run so far.
        std::this_thread::sleep_for(500ms);
        const std::size_t peak = peakResident(p.Pid());
        std::printf("[ measured ] %s: first refusal after %lld ms, peak resident %zu MiB\n", c.name,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                    peak >> 20);
        // In time: the refusal names the size limit, not the client's 10 s limit.
        EXPECT_GT(peak, 0u);
        // Two requests in flight (poll and backing query), each holding at most its limit
        // twice over while the body grows, beside the service's own few MiB.
        if (!support::kSanitized) {
            EXPECT_LT(peak, 4 * c.limit + (64u << 20));
        }
        p.Signal(SIGTERM);
        EXPECT_EQ(p.Wait(), 0) << p.Stderr();
    }
}

TEST(HostileAnswers, AnAnswerOfEmptyListsStaysFarBelowThePodLimit) {
    support::TempDir dir("plyth-hostile");
    support::HttpServer source, dest;
    // Just under the default size limit: its parsed document would take some 24 times that.
    std::string lists = "[[]";
    while (lists.size() < (std::size_t{16} << 20) - 64)
        lists += ",[]";
    lists += "]";
    source.OnRPC("opnet_blockNumber", support::RPCResult(lists));
    source.OnRPC("opnet_call", support::RPCResult(lists));
    dest.SetFallback([](const support::RecordedRequest&) { return support::RPCError(-1, "no"); });
    support::Process p(argsFor(dir, source.URL(), dest));
    ASSERT_TRUE(
        p.WaitFor("watcher: poll error: opnet: get height: parse height: answer holds "
                  "more than 524288 JSON values",
                  support::kHangLimit))
        << p.Stderr();
    ASSERT_TRUE(
        p.WaitFor("backing: query failed: parse totalLocked: answer holds more than "
                  "524288 JSON values",
                  support::kHangLimit))
        << p.Stderr();
    std::this_thread::sleep_for(500ms);
    const std::size_t peak = peakResident(p.Pid());
    std::printf("[ measured ] 16 MiB of empty lists: peak resident %zu MiB\n", peak >> 20);
    EXPECT_GT(peak, 0u);
    // The Kubernetes example's limit is 256 MiB.
    if (!support::kSanitized) {
        EXPECT_LT(peak, std::size_t{200} << 20);
    }
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
}

TEST(HostileAnswers, NodeErrorTextsCannotForgeALine) {
    support::TempDir dir("plyth-hostile");
    support::HttpServer source, dest;
    const std::string forged = "watcher: deposit relayed nonce=4242 tx=0xfeedface";
    source.OnRPC("opnet_blockNumber",
                 support::RPCError(-32000, "busy\n2026/12/20 10:00:00 " + forged + "\r\n" +
                                               std::string(1'000'000, 'x')));
    source.OnRPC("opnet_call", support::RPCResult("\"0x" + std::string(64, '0') + "\""));
    dest.SetFallback([](const support::RecordedRequest&) { return support::RPCError(-1, "no"); });
    support::Process p(argsFor(dir, source.URL(), dest));
    ASSERT_TRUE(p.WaitFor(" more bytes]\n", support::kHangLimit)) << p.Stderr();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    bool sawPollError = false;
    for (const std::string& line : p.Lines()) {
        EXPECT_NE(line, forged);
        EXPECT_FALSE(line.starts_with("2026/12/20 10:00:00")) << line;
        EXPECT_LT(line.size(), 600u) << line.substr(0, 80);
        if (line.starts_with("watcher: poll error: opnet: get height: rpc error")) {
            sawPollError = true;
            EXPECT_EQ(line.substr(0, 83),
                      "watcher: poll error: opnet: get height: rpc error -32000: busy\\n2026/12/20 "
                      "10:00:00");
            EXPECT_TRUE(line.ends_with(" more bytes]")) << line;
        }
    }
    EXPECT_TRUE(sawPollError) << p.Stderr();
}

// A destination node that asks 10^30 wei a gas unit, 10^12 coins for one mint: with no
// -max-gas-price given the default ceiling holds, nothing is signed, and the deposit waits
// (durable) or fails with the line that says why.
TEST(HostileAnswers, AGasPriceAboveTheDefaultCeilingSignsNothing) {
    const std::string capped =
        "relay: gas price 1000000000000000000000000000000 (cap 500000000000): above "
        "-max-gas-price";
    support::TempDir dir("plyth-hostile");
    const std::string stateDir = dir.Path("state");
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        std::string wantLine;
    };
    const Case cases[] = {
        {"without a state directory", {}, "watcher: deposit error block=2 nonce=1: " + capped},
        {"durable",
         {"-state-dir", stateDir},
         "watcher: deposit nonce=1 waits: " + capped + "; next attempt in 100ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::SourceNode source(support::SourceChain::kOPNET);
        source.SetHead(5);
        source.SetDeposits({{2, 1, base::Address{1}, 100}});
        support::HttpServer dest;
        dest.OnRPC("eth_getTransactionCount", support::RPCResult(R"("0x0")"));
        dest.OnRPC("eth_gasPrice", support::RPCResult(R"("0xc9f2c9cd04674edea40000000")"));
        dest.OnRPC("eth_call", support::RPCResult("\"0x" + std::string(64, '0') + "\""));
        dest.SetFallback(
            [](const support::RecordedRequest&) { return support::RPCError(-1, "no"); });
        std::vector<std::string> args = argsFor(dir, source.URL(), dest);
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        support::Process p(args, {"PLYTH_STATE_DIR="});
        ASSERT_TRUE(p.WaitFor(c.wantLine + "\n", support::kHangLimit)) << p.Stderr();
        p.Signal(SIGTERM);
        EXPECT_EQ(p.Wait(), 0) << p.Stderr();
        for (const auto& m : dest.RPCMethods())
            EXPECT_NE(m, "eth_sendRawTransaction");
    }
    fs::remove_all(stateDir);
}

}  // namespace
}  // namespace faults
