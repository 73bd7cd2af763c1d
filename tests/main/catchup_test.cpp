// The binary with requests of one poll in flight together and with capped poll ranges: the
// flags' refusals, the OP_NET default cap against a bogus head, and a stop with every request
// in flight.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.h"
#include "support/process.h"
#include "support/test_keys.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kBridge = "0xb41d9e0000000000000000000000000000000001";

// The process id in the name keeps test binaries that run side by side from sharing a key file.
// The tests of one process share the path, and each writes it anew. The stream is a temporary, so
// the file is flushed and closed before the path goes back to the caller.
std::string writeKeyFile() {
    auto path = std::filesystem::temp_directory_path() /
                ("plyth-catchup-key-" + std::to_string(::getpid()));
    std::ofstream(path) << support::TestKeyFile();
    return path.string();
}

// Only the source node, the key and `extra` differ between tests. `extra` goes after the fixed
// flags, and the 200ms poll interval keeps the wait between polls short.
std::vector<std::string> args(const std::string& sourceURL,
                              const std::string& key,
                              std::vector<std::string> extra) {
    std::vector<std::string> out = {
        "-source-rpc",      sourceURL,
        "-vorn-rpc",        "http://127.0.0.1:1/",
        "-plyther-addr",    "0x5fbdb2315678afecb367f032d93f642f64180aa3",
        "-source-addr",     kBridge,
        "-signer-key-path", key,
        "-poll-interval",   "200ms",
        "-startup-timeout", "0s"};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// `extra` is appended to the flags of args(), `env` holds NAME=value entries, and `wantLine` must
// equal the whole line of output.
struct RefusalCase {
    const char* label;
    std::vector<std::string> extra;
    std::vector<std::string> env;
    std::string wantLine;
};

// 0 and 257 lie just outside the range of 1 to 256. A number from the environment gets the same
// range message as the flag, while text that is no number fails earlier, with the variable's name
// in the message.
TEST(CatchUpFlags, RefusedValuesEndStartUpWithOneFatalLine) {
    std::string key = writeKeyFile();
    const RefusalCase cases[] = {
        {"no requests at all",
         {"-catchup-concurrency", "0"},
         {},
         "invalid config: config: catchup-concurrency must be from 1 to 256, got 0"},
        {"more than the most",
         {"-catchup-concurrency", "257"},
         {},
         "invalid config: config: catchup-concurrency must be from 1 to 256, got 257"},
        {"zero from the environment",
         {},
         {"PLYTH_CATCHUP_CONCURRENCY=0"},
         "invalid config: config: catchup-concurrency must be from 1 to 256, got 0"},
        {"no number in the environment",
         {},
         {"PLYTH_CATCHUP_CONCURRENCY=many"},
         "invalid config: PLYTH_CATCHUP_CONCURRENCY: invalid value \"many\": parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        support::Process p(args("http://127.0.0.1:1/", key, c.extra), c.env);
        EXPECT_EQ(p.Wait(), 1);
        // Stops the test if there is no line, since the next check indexes the first one.
        ASSERT_EQ(p.Lines().size(), 1u) << p.Stderr();
        EXPECT_EQ(p.Lines()[0], c.wantLine);
    }
    std::filesystem::remove(key);
}

// A lock log at block b, in the node's "opnet_getLogs" form.
std::string lockLogs(std::uint64_t b) {
    // 128 hex digits of filler come first, then three words of 64 digits (32 bytes) each: the
    // block, a 40-digit value padded with 24 zeros, and a 16-digit value padded with 48. Block 21
    // ends its word in 0000000000000015.
    std::string data = "0x" + std::string(128, 'e') + std::string(48, '0') +
                       fmt::format("{:016x}", b) + std::string(24, '0') + std::string(40, '1') +
                       std::string(48, '0') + "0de0b6b3a7640000";
    // Doubled braces are fmt's escape for literal JSON braces. The hash is the block number padded
    // to 64 digits, so logs at different blocks have different hashes.
    return fmt::format(R"([{{"transactionHash":"0x{:064x}","topics":["0x6c"],"data":"{}"}}])", b,
                       data);
}

// An OP_NET node whose head is `head` and whose lock logs lie at the blocks `locks`.
struct Node {
    support::HttpServer server;

    // `head` is JSON text put in the reply as it stands, so a string head must bring its own
    // quotes, while 5100010 is a plain number.
    Node(const std::string& head, std::set<std::uint64_t> locks) {
        server.SetRecording(false);
        server.OnRPC("opnet_blockNumber", support::RPCResult(head));
        // `locks` is captured by value because the handler outlives the constructor's argument.
        server.OnRPC("opnet_getLogs", [locks](const support::RecordedRequest& req) {
            // Base 16 lets stoull accept the 0x prefix. Only fromBlock is looked at, so the node
            // answers for one block per request.
            const std::uint64_t b =
                std::stoull(req.RPCParams[0]["fromBlock"].get<std::string>(), nullptr, 16);
            return support::RPCResult(locks.contains(b) ? lockLogs(b) : "[]");
        });
    }
};

struct RangeCase {
    const char* label;
    std::vector<std::string> extra;
    std::string head;
    std::set<std::uint64_t> locks;
    std::string wantLine;  // the first poll's, which takes every lock log
};

// The start block itself is not polled, so start 20 with a range of 10 covers 21 to 30, and locks
// at both ends prove the bounds. Without a limit the poll ends at the head less the depth: 5100010
// - 6 = 5100004. Its lock at 5100002 lies past the 5100000 where the default cap would stop.
TEST(CatchUpBinary, OnePollCoversTheRangeTheFlagAllows) {
    std::string key = writeKeyFile();
    // clang-format off
    const RangeCase cases[] = {
        {"by default 100,000 blocks, even after a bogus head of 2^63", {"-start-block", "5000000"},
         R"("0x8000000000000000")", {5'000'001, 5'100'000},
         "watcher: processed 2 deposits through pos=5100000 (tip=9223372036854775808 depth=6)"},
        {"0 given is no limit", {"-start-block", "5000000", "-max-poll-range", "0"},
         "5100010", {5'000'001, 5'100'002},
         "watcher: processed 2 deposits through pos=5100004 (tip=5100010 depth=6)"},
        {"a small range", {"-start-block", "20", "-max-poll-range", "10"},
         "1000", {21, 30},
         "watcher: processed 2 deposits through pos=30 (tip=1000 depth=6)"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Node node(c.head, c.locks);
        std::vector<std::string> extra = c.extra;
        // The unlimited case asks for 100,004 blocks in its first poll, so requests must overlap
        // for it to finish in reasonable time.
        extra.insert(extra.end(), {"-catchup-concurrency", "64"});
        support::Process p(args(node.server.URL(), key, extra));
        ASSERT_TRUE(p.WaitFor("watcher: processed ", support::kHangLimit)) << p.Stderr();
        // Waiting for the end of the line, newline included, keeps the signal from arriving while
        // the line is only partly read.
        ASSERT_TRUE(p.WaitFor(" depth=6)\n", support::kHangLimit)) << p.Stderr();
        p.Signal(SIGTERM);
        EXPECT_EQ(p.Wait(), 0) << p.Stderr();
        auto lines = p.Lines();
        // Later polls may log progress of their own before the stop, such as 31 to 40 in the small
        // range, so only the first such line is compared.
        auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.starts_with("watcher: processed ");
        });
        ASSERT_NE(first, lines.end());
        EXPECT_EQ(*first, c.wantLine);
    }
    std::filesystem::remove(key);
}

TEST(CatchUpBinary, StopsAtOnceWithEveryRequestInFlight) {
    std::string key = writeKeyFile();
    support::HttpServer server;
    server.OnRPC("opnet_blockNumber", support::RPCResult("100000"));
    // The delay is longer than both the client's limit and the 8 s allowed below, so no reply can
    // end a request in time for the test to pass.
    server.OnRPC("opnet_getLogs", support::RPCResult("[]").After(30s));
    support::Process p(args(server.URL(), key, {"-start-block", "1"}),
                       {"PLYTH_CATCHUP_CONCURRENCY=16"});
    // Counts from the server's record of requests, which this test leaves switched on, unlike
    // Node.
    auto logsAsked = [&] {
        std::size_t n = 0;
        for (const auto& m : server.RPCMethods())
            n += m == "opnet_getLogs" ? 1 : 0;
        return n;
    };
    auto deadline = std::chrono::steady_clock::now() + support::kHangLimit;
    while (logsAsked() < 16 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // The range holds far more than 16 blocks, so a count of exactly 16 comes from the concurrency
    // setting and not from a lack of work.
    ASSERT_EQ(logsAsked(), 16u) << p.Stderr();
    EXPECT_GE(server.Connections(), 16u);  // one kept-alive connection per request in flight
    // Taken before the signal is sent, so the whole stop is measured.
    auto signalled = std::chrono::steady_clock::now();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
    // At once: well before the source client's 10 s limit would have ended the requests.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 8s);
    // Block 2 is the first after start block 1: of all the requests cut off, the error names the
    // lowest block. The text must say canceled, which a timeout would not.
    EXPECT_THAT(p.Stderr(), HasSubstr("watcher: poll error: opnet: block 2: Post \"" +
                                      server.URL() + "\": context canceled"));
    EXPECT_THAT(p.Stderr(), HasSubstr("plyth-watcher stopped (chain=opnet)"));
    std::filesystem::remove(key);
}

}  // namespace
}  // namespace app
