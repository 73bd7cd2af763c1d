// One deposit per poll against a state that already holds 10^5 entries, the way a live
// watcher meets them: each poll finds one new block with one deposit, records the receipt of
// the deposit before it and sends the new one. Without a state and with one, interleaved in
// the same run, beside a floor of as many bare SQLite commits on the same disk as a deposit
// makes (WAL, synchronous=FULL). The latency is from the source's answer that showed the
// deposit confirmed to the arrival of its eth_sendRawTransaction; the poll time is the whole
// cycle. Goal: the state's own time per deposit (poll with it less poll without) at most 1.2x
// the floor.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "bench_main.h"
#include "config/config.h"
#include "ledger_fill.h"
#include "loopback_node.h"
#include "main/ports.h"
#include "net/http_client.h"
#include "plugins/opnet.h"
#include "relay/relay.h"
#include "signer/signer.h"
#include "state/sqlite.h"
#include "state/store.h"
#include "support/test_keys.h"
#include "watcher/watcher.h"
#include "watcher/watcher_access.h"

namespace {

using benchnode::Clock;

constexpr std::uint64_t kEntries = 100000;  // already in the ledger; the position too
constexpr const char* kBridge = "0xb41d9e0000000000000000000000000000000001";
constexpr const char* kPlyther = "0x5fbdb2315678afecb367f032d93f642f64180aa3";
constexpr const char* kDir = "durable-deposit-bench-state";
// What a deposit commits: its admission with the position, its send, its receipt.
constexpr int kCommitsPerDeposit = 3;

// A source chain that grows by one block, holding one deposit, before each poll.
struct Source {
    std::atomic<std::uint64_t> head{kEntries};
    std::atomic<Clock::rep> confirmedAt{0};
    benchnode::LoopbackNode node{
        [this](std::string_view body, auto) {
            const std::uint64_t h = head.load();
            const long long at = benchnode::HexMember(body, R"("fromBlock")");
            if (at < 0) return benchnode::LoopbackNode::Result(fmt::format(R"("0x{:x}")", h));
            const auto b = static_cast<std::uint64_t>(at);
            if (b <= kEntries || b > h) return benchnode::LoopbackNode::Result("[]");
            return benchnode::LoopbackNode::Result(
                "[" + benchnode::LockLog(b, b, plugins::kOPNETLockTopic) + "]");
        },
        [this](std::string_view body, Clock::time_point, Clock::time_point sent) {
            const long long at = benchnode::HexMember(body, R"("fromBlock")");
            if (at > 0 && static_cast<std::uint64_t>(at) == head.load()) {
                confirmedAt.store(sent.time_since_epoch().count());
            }
        }};
};

// Takes every transaction and knows each as mined.
struct Destination {
    std::atomic<Clock::rep> sentAt{0};
    benchnode::LoopbackNode node{[this](std::string_view body, Clock::time_point arrived) {
        if (body.find("eth_sendRawTransaction") != std::string_view::npos) {
            sentAt.store(arrived.time_since_epoch().count());
            return benchnode::LoopbackNode::Result("\"0x" + std::string(64, 'a') + "\"");
        }
        if (body.find("eth_getTransactionReceipt") != std::string_view::npos)
            return benchnode::LoopbackNode::Result(R"({"status":"0x1"})");
        if (body.find("eth_gasPrice") != std::string_view::npos)
            return benchnode::LoopbackNode::Result(R"("0x3b9aca00")");
        if (body.find("eth_getTransactionCount") != std::string_view::npos)
            return benchnode::LoopbackNode::Result(R"("0x0")");
        return benchnode::LoopbackNode::Result("null");
    }};
};

struct Scene {
    Source source;
    Destination dest;
    std::shared_ptr<state::Store> store;
    std::unique_ptr<watcher::Watcher> w;

    explicit Scene(bool durable) {
        auto key =
            std::make_shared<const signer::Signer>(signer::NewSigner(support::TestKey()).value());
        auto relay = std::make_shared<app::SubmitterPort>(
            relay::NewRelay(dest.node.URL(), kPlyther, key, 96369).value());
        config::Config cfg = config::DefaultConfig();
        cfg.ConfirmationDepth = 0;
        cfg.StartBlock = kEntries;
        auto plugin = std::make_shared<plugins::OPNETPlugin>(
            source.node.URL(), kBridge, net::HttpClient(std::chrono::seconds(10)));
        w = watcher::NewWatcher(cfg, plugin, std::make_shared<app::AttestationPort>(key), relay);
        if (!durable) return;
        const state::Identity id{plugins::OPNETChainID, kBridge, state::EVMAddressText(kPlyther),
                                 96369, std::string(support::kTestKeyAddressHex)};
        const std::string dir = fmt::format("{}/ledger", kDir);
        benchledger::Fill(dir, id, kEntries, kEntries);
        store = state::NewStore(dir, id).value();
        watcher::Durable d;
        d.State = store;
        d.Sender = relay;
        if (!w->UseState(std::move(d))) std::abort();
    }
};

Scene& scene(bool durable) {
    static std::map<bool, std::unique_ptr<Scene>> scenes;
    auto& s = scenes[durable];
    if (!s) s = std::make_unique<Scene>(durable);
    return *s;
}

void BM_Deposit(benchmark::State& state) {
    Scene& s = scene(state.range(0) != 0);
    double pollSeconds = 0;
    for (auto _ : state) {
        s.source.head.fetch_add(1);
        s.dest.sentAt.store(0);
        const auto start = Clock::now();
        watcher::detail::WatcherAccess::pollAndRelay(*s.w, base::Context::Background());
        pollSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        const Clock::rep sent = s.dest.sentAt.load(), confirmed = s.source.confirmedAt.load();
        if (sent == 0 || confirmed == 0 || sent < confirmed) {
            state.SkipWithError("the deposit was not sent");
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(Clock::duration(sent - confirmed)).count());
    }
    state.counters["poll_ms"] = pollSeconds * 1e3 / static_cast<double>(state.iterations());
}

// The floor: a deposit's commits, each one small row written, bare.
void BM_BareCommits(benchmark::State& state) {
    const std::string dir = fmt::format("{}/floor", kDir);
    std::filesystem::create_directories(dir);
    auto db = state::Db::Open(dir + "/floor.db").value();
    if (!db.Exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; "
                 "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, v INTEGER); "
                 "INSERT OR IGNORE INTO t VALUES (1, 0)")) {
        std::abort();
    }
    for (auto _ : state) {
        for (int i = 0; i < kCommitsPerDeposit; ++i) {
            if (!db.Exec("BEGIN IMMEDIATE; UPDATE t SET v = v + 1 WHERE id = 1; COMMIT"))
                state.SkipWithError("commit");
        }
    }
}

BENCHMARK(BM_Deposit)
    ->ArgName("state")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(100)
    ->Repetitions(5);
BENCHMARK(BM_BareCommits)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(100)
    ->Repetitions(5);

void printSummary(const benchsupport::Runs& runs) {
    // The fastest repetition of each: latency (manual time), poll time and the floor.
    std::map<std::string, double> latency, poll;
    double floor = 0;
    for (const auto& run : runs) {
        if (run.error_occurred || run.run_type != benchmark::BenchmarkReporter::Run::RT_Iteration)
            continue;
        const double ms = run.real_accumulated_time * 1e3 / static_cast<double>(run.iterations);
        const std::string name = run.run_name.function_name + "/" + run.run_name.args;
        auto keep = [](std::map<std::string, double>& m, const std::string& k, double v) {
            auto [it, fresh] = m.try_emplace(k, v);
            if (!fresh && v < it->second) it->second = v;
        };
        if (name.starts_with("BM_BareCommits")) {
            floor = floor == 0 ? ms : std::min(floor, ms);
        } else {
            keep(latency, name, ms);
            keep(poll, name, run.counters.at("poll_ms").value);
        }
    }
    const double l0 = latency["BM_Deposit/state:0"], l1 = latency["BM_Deposit/state:1"];
    const double p0 = poll["BM_Deposit/state:0"], p1 = poll["BM_Deposit/state:1"];
    if (l0 <= 0 || l1 <= 0 || floor <= 0) return;
    std::printf(
        "one deposit a poll at %llu entries: latency %.3f ms without a state, %.3f ms with one; "
        "poll %.3f / %.3f ms\n",
        static_cast<unsigned long long>(kEntries), l0, l1, p0, p1);
    std::printf(
        "the state's own time per deposit %.3f ms, floor %.3f ms (%d bare commits), ratio %.2f "
        "(goal <= 1.2)\n",
        p1 - p0, floor, kCommitsPerDeposit, (p1 - p0) / floor);
}

}  // namespace

int main(int argc, char** argv) {
    base::SetLogSink([](std::string_view) {});
    std::filesystem::remove_all(kDir);
    benchsupport::MainOptions options;
    options.Interleave = true;
    options.Summary = printSummary;
    int status = benchsupport::Main(argc, argv, options);
    std::filesystem::remove_all(kDir);
    return status;
}
