// The built binary with -metrics-addr against a scripted source node and a scripted
// destination: the counters follow the deposits, /ready follows the source node.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "exposition.h"
#include "net/http_client.h"
#include "support/held_port.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace metrics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Sample;

std::uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// An OP_NET node whose head and deposit blocks the test moves, and that can stop answering.
class SourceNode {
public:
    SourceNode() {
        server.OnRPC("opnet_blockNumber", [this](const support::RecordedRequest&) {
            if (!answering) return support::Reply().Dropped(support::Reply::Drop::BeforeAnswer);
            return support::RPCResult(fmt::format("\"0x{:x}\"", head.load()));
        });
        server.OnRPC("opnet_getLogs", [this](const support::RecordedRequest& r) {
            if (!answering) return support::Reply().Dropped(support::Reply::Drop::BeforeAnswer);
            std::uint64_t block =
                std::stoull(r.RPCParams[0]["fromBlock"].get<std::string>(), nullptr, 16);
            std::lock_guard lock(mu);
            if (!deposits.contains(block)) return support::RPCResult("[]");
            return support::RPCResult(fmt::format(
                R"([{{"transactionHash":"0x{:x}","data":"0x{}"}}])", block, lockEvent(block)));
        });
        server.OnRPC("opnet_call", support::RPCResult("\"0x" + std::string(63, '0') + "7\""));
    }
    void AddDeposits(std::initializer_list<std::uint64_t> blocks, std::uint64_t newHead) {
        std::lock_guard lock(mu);
        deposits.insert(blocks);
        head = newHead;
    }

    support::HttpServer server;
    std::atomic<std::uint64_t> head{3};
    std::atomic<bool> answering{true};

private:
    // Five words: two unused, the nonce, the recipient and the amount 9.
    static std::string lockEvent(std::uint64_t nonce) {
        return std::string(128, '0') + fmt::format("{:064x}", nonce) + std::string(64, '0') +
               fmt::format("{:064x}", 9);
    }
    std::mutex mu;
    std::set<std::uint64_t> deposits{2};
};

// A destination whose account nonce starts at 5 and that can refuse the transactions.
class DestNode {
public:
    DestNode() {
        server.OnRPC("eth_chainId", support::RPCResult("\"0x539\""));  // -vorn-chain-id 1337
        server.OnRPC("eth_getCode", support::RPCResult("\"0x6080\""));
        server.OnRPC("eth_getTransactionCount", support::RPCResult("\"0x5\""));
        server.OnRPC("eth_gasPrice", support::RPCResult("\"0x1\""));
        server.OnRPC("eth_getTransactionReceipt", support::RPCResult("null"));
        server.OnRPC("eth_getBalance", [this](const support::RecordedRequest&) {
            std::lock_guard lock(mu);
            if (balance.empty()) return support::RPCError(-32000, "header not found");
            return support::RPCResult("\"" + balance + "\"");
        });
        server.OnRPC("eth_sendRawTransaction", [this](const support::RecordedRequest&) {
            if (refuse)
                return support::RPCError(-32000, "insufficient funds for gas * price + value");
            return support::RPCResult("\"0x" + std::string(64, 'a') + "\"");
        });
    }
    void SetBalance(std::string hex) {
        std::lock_guard lock(mu);
        balance = std::move(hex);
    }

    std::atomic<bool> refuse{false};
    std::mutex mu;
    std::string balance = "0xde0b6b3a7640000";  // one ether; empty: the read fails
    // Last, so that it stops answering before what its answers read is gone.
    support::HttpServer server;
};

// The arguments of a single-key run, its key written into dir.
std::vector<std::string> watcherArgs(const support::TempDir& dir,
                                     const SourceNode& s,
                                     const DestNode& d) {
    return {"-source-rpc",         s.server.URL(),
            "-vorn-rpc",           d.server.URL(),
            "-plyther-addr",       "0x5fbdb2315678afecb367f032d93f642f64180aa3",
            "-source-addr",        "bridge",
            "-signer-key-path",    dir.Write("key", support::TestKeyFile()),
            "-confirmation-depth", "1",
            "-start-block",        "1",
            "-vorn-chain-id",      "1337",
            "-poll-interval",      "100ms"};
}

struct Scrape {
    int Status = 0;
    std::string Body;
};

Scrape get(const std::string& url) {
    static const net::HttpClient client(2s);
    auto r = client.Get(base::Context::Background(), url);
    if (!r) return {0, r.error().Message()};
    return {r->Status, r->Body};
}

// Scrapes url until done(answer) holds, or the wait is hung; the last answer either way.
Scrape waitFor(const std::string& url, const std::function<bool(const Scrape&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + support::kHangLimit;
    Scrape s = get(url);
    while (!done(s) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        s = get(url);
    }
    return s;
}

double value(const Scrape& s, std::string_view series) {
    return Sample(s.Body, series).value_or(-1);
}

TEST(Binary, CountersFollowTheDepositsAndReadyFollowsTheSource) {
    support::TempDir dir("plyth-metrics");
    SourceNode source;
    DestNode dest;
    const std::string addr = "127.0.0.1:" + std::to_string(freePort());
    const std::string base = "http://" + addr;
    auto args = watcherArgs(dir, source, dest);
    args.insert(args.end(), {"-metrics-addr", addr});
    support::Process p(args);
    ASSERT_TRUE(p.WaitFor("metrics: listening on " + addr, support::kHangLimit)) << p.Stderr();

    const std::string relayed = "plyth_deposits_total{outcome=\"relayed\"}";
    const std::string sentDeposits = "plyth_transactions_sent_total{kind=\"deposit\"}";
    const std::string sentBacking = "plyth_transactions_sent_total{kind=\"backing\"}";
    // The first deposit, in block 2 under the head 3.
    Scrape m = waitFor(base + "/metrics", [&](const Scrape& s) {
        return value(s, relayed) == 1 && value(s, sentBacking) == 1;
    });
    EXPECT_EQ(m.Status, 200);
    EXPECT_EQ(value(m, relayed), 1) << m.Body;
    EXPECT_EQ(value(m, sentDeposits), 1);
    EXPECT_EQ(value(m, "plyth_source_head_position"), 3);
    EXPECT_EQ(value(m, "plyth_source_confirmed_position"), 2);
    EXPECT_EQ(value(m, "plyth_source_position"), 2);
    EXPECT_EQ(value(m, "plyth_source_lag_positions"), 1);
    EXPECT_EQ(value(m, "plyth_destination_nonce"), 5 + 2);
    EXPECT_EQ(value(m, "plyth_backing_attested_amount"), 7);
    EXPECT_EQ(value(m,
                    "plyth_rpc_requests_total{role=\"destination\",method="
                    "\"eth_sendRawTransaction\",outcome=\"ok\"}"),
              2);
    EXPECT_GE(value(m,
                    "plyth_rpc_requests_total{role=\"source\",method=\"opnet_getLogs\","
                    "outcome=\"ok\"}"),
              2);
    if (auto checked = testing::Promtool(m.Body)) {
        EXPECT_EQ(checked->Status, 0) << checked->Output;
    }

    // Two more deposits as the head moves on.
    source.AddDeposits({4, 5}, 6);
    m = waitFor(base + "/metrics", [&](const Scrape& s) { return value(s, relayed) == 3; });
    EXPECT_EQ(value(m, relayed), 3) << m.Body;
    EXPECT_EQ(value(m, sentDeposits), 3);
    EXPECT_EQ(value(m, "plyth_source_position"), 5);
    EXPECT_EQ(value(m, "plyth_destination_nonce"), 5 + 4);
    EXPECT_EQ(value(m, "plyth_deposits_total{outcome=\"failed\"}"), 0);

    Scrape ready = waitFor(base + "/ready", [](const Scrape& s) { return s.Status == 200; });
    EXPECT_EQ(ready.Status, 200) << ready.Body;
    EXPECT_THAT(ready.Body, HasSubstr("\"ready\":true"));
    EXPECT_EQ(get(base + "/live").Status, 200);

    // The source node stops answering: not ready, and the reason is named.
    source.answering = false;
    ready = waitFor(base + "/ready", [](const Scrape& s) { return s.Status == 503; });
    EXPECT_EQ(ready.Status, 503) << ready.Body;
    EXPECT_THAT(ready.Body,
                HasSubstr("\"source\":{\"ok\":false,\"state\":\"the last poll failed\"}"));
    EXPECT_GE(value(get(base + "/metrics"), "plyth_source_polls_total{outcome=\"failed\"}"), 1);
    EXPECT_EQ(get(base + "/live").Status, 200);  // the loops still run

    // It answers again: ready again.
    source.answering = true;
    ready = waitFor(base + "/ready", [](const Scrape& s) { return s.Status == 200; });
    EXPECT_EQ(ready.Status, 200) << ready.Body;

    // The destination refuses a transaction: a failed deposit, and the answer still counts as
    // the destination answering.
    dest.refuse = true;
    source.AddDeposits({7}, 8);
    m = waitFor(base + "/metrics", [](const Scrape& s) {
        return value(s, "plyth_deposits_total{outcome=\"failed\"}") == 1;
    });
    EXPECT_EQ(value(m, "plyth_deposits_total{outcome=\"failed\"}"), 1) << m.Body;
    EXPECT_EQ(value(m, relayed), 3);
    EXPECT_EQ(value(m,
                    "plyth_rpc_requests_total{role=\"destination\",method="
                    "\"eth_sendRawTransaction\",outcome=\"rpc_error\"}"),
              1);
    EXPECT_EQ(get(base + "/ready").Status, 200);

    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
}

double unixNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The alerts of the shipped rules, none of which fires on a node that relays and attests.
const std::vector<std::string> kAlerts = {
    "PlythWatcherDown",         "PlythWatcherNotReady", "PlythSourceLagging",
    "PlythSourcePollStale",     "PlythDepositFailed",   "PlythDepositPendingTooLong",
    "PlythBackingGuardRefused", "PlythBackingStale",    "PlythDestinationErrors",
    "PlythWalletLow",
};

// The same run with and without -state-dir: a deposit relayed and the backing total attested
// move the same counters, and the shipped alerts stay quiet over what a durable node exposes.
TEST(Binary, CountersMoveAlikeWithAndWithoutAStateDir) {
    const std::vector<std::string> series = {
        "plyth_deposits_total{outcome=\"relayed\"}",
        "plyth_deposits_total{outcome=\"failed\"}",
        "plyth_transactions_sent_total{kind=\"deposit\"}",
        "plyth_transactions_sent_total{kind=\"backing\"}",
        "plyth_destination_nonce",
        "plyth_backing_attestations_total{outcome=\"attested\"}",
        "plyth_backing_attested_amount",
    };
    std::vector<double> got[2];
    for (bool durable : {false, true}) {
        SCOPED_TRACE(durable ? "with -state-dir" : "without a state");
        support::TempDir dir("plyth-metrics");
        SourceNode source;
        DestNode dest;
        const std::string addr = "127.0.0.1:" + std::to_string(freePort());
        const std::string base = "http://" + addr;
        auto args = watcherArgs(dir, source, dest);
        args.insert(args.end(), {"-metrics-addr", addr});
        if (durable) args.insert(args.end(), {"-state-dir", dir.Path("state")});
        const double started = unixNow();
        support::Process p(args);
        ASSERT_TRUE(p.WaitFor("metrics: listening on " + addr, support::kHangLimit)) << p.Stderr();
        Scrape m = waitFor(base + "/metrics", [&](const Scrape& s) {
            return value(s, series[0]) == 1 && value(s, series[3]) == 1 &&
                   value(s, "plyth_ready") == 1;
        });
        const double scrapedAt = unixNow();
        for (const std::string& name : series) {
            got[durable].push_back(value(m, name));
        }
        EXPECT_EQ(value(m, series[0]), 1) << m.Body;
        EXPECT_EQ(value(m, series[2]), 1);
        EXPECT_EQ(value(m, series[3]), 1);
        EXPECT_EQ(value(m, "plyth_destination_nonce"), 5 + 2);
        EXPECT_EQ(value(m, series[5]), 1);
        EXPECT_GE(value(m, "plyth_backing_last_attested_timestamp_seconds"), std::floor(started));
        if (durable) {
            auto checked =
                testing::PromtoolQuietRules(PLYTH_ALERT_RULES, m.Body, scrapedAt, kAlerts);
            if (checked) {
                EXPECT_EQ(checked->Status, 0) << checked->Output;
            }
        }
        p.Signal(SIGTERM);
        EXPECT_EQ(p.Wait(), 0) << p.Stderr();
    }
    EXPECT_EQ(got[0], got[1]);
}

TEST(Binary, WithAStateDirPendingDepositsAreMeasuredAndCheckedByReady) {
    support::TempDir dir("plyth-metrics");
    SourceNode source;
    DestNode dest;
    dest.refuse = true;  // the deposit of block 2 stays pending
    const std::string addr = "127.0.0.1:" + std::to_string(freePort());
    const std::string base = "http://" + addr;
    auto args = watcherArgs(dir, source, dest);
    args.insert(args.end(), {"-state-dir", dir.Path("state"), "-metrics-addr", addr,
                             "-ready-max-pending-age", "1s"});
    support::Process p(args);
    ASSERT_TRUE(p.WaitFor("metrics: listening on " + addr, support::kHangLimit)) << p.Stderr();

    Scrape m = waitFor(base + "/metrics",
                       [](const Scrape& s) { return value(s, "plyth_deposits_pending") == 1; });
    EXPECT_EQ(value(m, "plyth_deposits_pending"), 1) << m.Body;
    EXPECT_GE(value(m, "plyth_deposits_oldest_pending_age_seconds"), 0);
    if (auto checked = testing::Promtool(m.Body)) {
        EXPECT_EQ(checked->Status, 0) << checked->Output;
    }
    Scrape ready = waitFor(base + "/ready", [](const Scrape& s) { return s.Status == 503; });
    EXPECT_EQ(ready.Status, 503) << ready.Body;
    EXPECT_THAT(ready.Body, HasSubstr("\"pending\":{\"ok\":false,\"state\":\"oldest pending "
                                      "deposit waits"));
    EXPECT_GE(value(get(base + "/metrics"), "plyth_deposits_oldest_pending_age_seconds"), 1);
    // /status says the same in one object, with the position the loops reached.
    Scrape status = get(base + "/status");
    EXPECT_EQ(status.Status, 200);
    auto doc = nlohmann::json::parse(status.Body, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << status.Body;
    EXPECT_EQ(doc["pending"]["count"], 1) << status.Body;
    EXPECT_GE(doc["pending"]["oldest_age_seconds"].get<double>(), 1) << status.Body;
    EXPECT_TRUE(doc["position"].is_number()) << status.Body;
    EXPECT_EQ(doc["lag"].get<std::uint64_t>(),
              doc["head"].get<std::uint64_t>() - doc["position"].get<std::uint64_t>())
        << status.Body;
    EXPECT_TRUE(doc["backing"].is_null()) << status.Body;

    // The destination takes it at the next attempt: nothing pending, ready again.
    dest.refuse = false;
    m = waitFor(base + "/metrics",
                [](const Scrape& s) { return value(s, "plyth_deposits_pending") == 0; });
    EXPECT_EQ(value(m, "plyth_deposits_pending"), 0) << m.Body;
    EXPECT_EQ(value(m, "plyth_deposits_oldest_pending_age_seconds"), 0);
    ready = waitFor(base + "/ready", [](const Scrape& s) { return s.Status == 200; });
    EXPECT_EQ(ready.Status, 200) << ready.Body;
    EXPECT_THAT(ready.Body,
                HasSubstr("\"pending\":{\"ok\":true,\"state\":\"no deposit pending\"}"));

    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
}

std::size_t balanceReads(const DestNode& d) {
    const auto reqs = d.server.Requests();
    return std::count_if(reqs.begin(), reqs.end(), [](const support::RecordedRequest& r) {
        return r.RPCMethod == "eth_getBalance";
    });
}

// The hot wallet read at start-up and at every backing interval, through the balances the
// destination reports in turn: each phase's /ready verdict and wallet check, the gauges, and
// one line per change of level however many reads find it; alike with and without -state-dir.
TEST(Binary, ReadyFollowsTheWalletBalanceWithAndWithoutAStateDir) {
    struct Phase {
        const char* name;
        std::string balance;  // empty: the read fails
        int status;
        std::string state;  // the wallet check's
        std::string line;   // said once in the phase, or nothing
    };
    const std::string at = " at gas price 1 wei and gas limit 1000000";
    const std::string wallet = "wallet: WARNING \u2014 0x2c7536e3605d9c16a7a3d7b1898e529396a65c23";
    const std::string failed =
        "wallet: reading 0x2c7536e3605d9c16a7a3d7b1898e529396a65c23 failed: relay read balance: "
        "rpc error -32000: header not found";
    const Phase phases[] = {
        {"unread: no verdict", "", 200, "the balance could not be read yet", failed},
        {"not one transaction", "0x5", 503,
         "balance 5 wei cannot pay one transaction of 1000000 wei",
         wallet + " holds 5 wei, not one transaction" + at + "; not ready until it is refilled"},
        {"a failed read keeps the verdict", "", 503,
         "balance 5 wei cannot pay one transaction of 1000000 wei (the last read failed)", failed},
        {"five transactions", "0x4c4b40", 200,
         "balance 5000000 wei pays for 5 transactions of 1000000 wei",
         wallet + " holds 5000000 wei, fewer than 10 transactions" + at},
        {"refilled", "0xde0b6b3a7640000", 200,
         "balance 1000000000000000000 wei pays for 1000000000000 transactions of 1000000 wei",
         "wallet: 0x2c7536e3605d9c16a7a3d7b1898e529396a65c23 holds 1000000000000000000 wei, 10 "
         "transactions or more" +
             at + " again"},
    };
    for (bool durable : {false, true}) {
        SCOPED_TRACE(durable ? "with -state-dir" : "without a state");
        support::TempDir dir("plyth-metrics");
        SourceNode source;
        DestNode dest;
        dest.SetBalance(phases[0].balance);
        const std::string addr = "127.0.0.1:" + std::to_string(freePort());
        const std::string base = "http://" + addr;
        auto args = watcherArgs(dir, source, dest);
        args.insert(args.end(), {"-metrics-addr", addr, "-backing-interval", "50ms"});
        if (durable) args.insert(args.end(), {"-state-dir", dir.Path("state")});
        support::Process p(args);
        ASSERT_TRUE(p.WaitFor("metrics: listening on " + addr, support::kHangLimit)) << p.Stderr();
        for (const Phase& ph : phases) {
            SCOPED_TRACE(ph.name);
            dest.SetBalance(ph.balance);
            const std::size_t reads = balanceReads(dest);
            Scrape r = waitFor(base + "/ready", [&](const Scrape& s) {
                auto j = nlohmann::json::parse(s.Body, nullptr, false);
                return balanceReads(dest) >= reads + 3 && j.is_object() &&
                       j["checks"]["wallet"]["state"] == ph.state && s.Status == ph.status;
            });
            EXPECT_EQ(r.Status, ph.status) << r.Body;
            EXPECT_THAT(
                r.Body,
                HasSubstr(nlohmann::json{{"ok", ph.status == 200}, {"state", ph.state}}.dump()));
            if (!ph.line.empty()) {
                EXPECT_TRUE(p.WaitFor(ph.line, support::kHangLimit)) << p.Stderr();
            }
        }
        Scrape m = get(base + "/metrics");
        EXPECT_EQ(value(m, "plyth_wallet_balance_wei"), 1e18) << m.Body;
        EXPECT_EQ(value(m, "plyth_destination_gas_price_wei"), 1);
        p.Signal(SIGTERM);
        EXPECT_EQ(p.Wait(), 0) << p.Stderr();
        const auto lines = p.Lines();
        for (const Phase& ph : phases) {
            auto said = [&](const std::string& l) { return l == ph.line; };
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(), said),
                      std::count_if(std::begin(phases), std::end(phases),
                                    [&](const Phase& o) { return o.line == ph.line; }))
                << ph.line;
        }
    }
}

// A wallet that pays for fewer than ten transactions fires the low-balance alert (and only
// the exposition's values decide it).
TEST(Binary, LowWalletFiresTheLowBalanceAlert) {
    support::TempDir dir("plyth-metrics");
    SourceNode source;
    DestNode dest;
    dest.SetBalance("0x895440");  // 9 transactions of 1000000 wei
    const std::string addr = "127.0.0.1:" + std::to_string(freePort());
    const std::string base = "http://" + addr;
    auto args = watcherArgs(dir, source, dest);
    args.insert(args.end(), {"-metrics-addr", addr});
    support::Process p(args);
    ASSERT_TRUE(p.WaitFor("metrics: listening on " + addr, support::kHangLimit)) << p.Stderr();
    Scrape m = waitFor(base + "/metrics", [](const Scrape& s) {
        return value(s, "plyth_wallet_balance_wei") == 9e6 && value(s, "plyth_ready") == 1;
    });
    const double scrapedAt = unixNow();
    EXPECT_EQ(value(m, "plyth_wallet_balance_wei"), 9e6) << m.Body;
    EXPECT_EQ(value(m, "plyth_destination_gas_price_wei"), 1);
    if (auto checked = testing::Promtool(m.Body)) {
        EXPECT_EQ(checked->Status, 0) << checked->Output;
    }
    const std::vector<std::string> quiet = {"PlythWatcherDown", "PlythWatcherNotReady"};
    const std::vector<testing::FiringAlert> firing = {
        {"PlythWalletLow",
         "the hot wallet pays for fewer than 10 transactions; see the 'wallet: WARNING' line"}};
    if (auto checked =
            testing::PromtoolRules(PLYTH_ALERT_RULES, m.Body, scrapedAt, quiet, firing)) {
        EXPECT_EQ(checked->Status, 0) << checked->Output;
    }
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
}

TEST(Binary, MetricsAddressFromTheEnvironmentAndBindFailureIsFatal) {
    support::TempDir dir("plyth-metrics");
    SourceNode source;
    DestNode dest;
    // A port held by another listener.
    const support::HeldPort held;
    ASSERT_FALSE(held.Addr().empty());
    const std::string& addr = held.Addr();

    support::Process p(watcherArgs(dir, source, dest), {"PLYTH_METRICS_ADDR=" + addr});
    EXPECT_EQ(p.Wait(), 1);
    auto lines = p.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "metrics server: listen tcp " + addr + ": address already in use")
        << p.Stderr();
    EXPECT_THAT(p.Stderr(), ::testing::Not(HasSubstr("metrics: listening")));
}

TEST(Binary, VersionPrintsAndExits) {
    std::string out;
    std::string cmd = support::BinaryPath() + " -version 2>/dev/null";
    FILE* f = ::popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[256];
    while (std::fgets(buf, sizeof buf, f) != nullptr)
        out += buf;
    int status = ::pclose(f);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(std::regex_match(
        out, std::regex(R"(plyth-watcher \d+\.\d+\.\d+ \(commit ([0-9a-f]{12}|unknown)\)\n)")))
        << out;
}

}  // namespace
}  // namespace metrics
