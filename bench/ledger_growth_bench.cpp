// The state's work of one poll cycle against a ledger of 10^3, 10^5 and 10^6 entries, with 0
// and 10 transactions outstanding: one that enters a deposit and records its send, and an idle
// one in which only the position moves. CPU time is the figure compared (the commits' fsyncs
// are alike at every size and only add noise); the goal is 10^6 within 1.2x of 10^3.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "base/log.h"
#include "bench_main.h"
#include "ledger_fill.h"
#include "state/store.h"

namespace {

constexpr std::uint64_t kChain = 1330663759;
constexpr const char* kDir = "ledger-growth-bench-state";

state::Identity identity() {
    return {kChain, "bridge", std::string(40, 'a'), 96369, std::string(40, 'b')};
}

std::string txHash(std::uint64_t n) {
    return fmt::format("0x{:064x}", n);
}

plugins::DepositEvent event(std::uint64_t nonce) {
    plugins::DepositEvent e;
    e.SrcChainID = kChain;
    e.Nonce = nonce;
    e.Recipient.fill(0x11);
    e.Amount = base::BigInt("1000000000000000000");
    e.TxID = txHash(nonce);
    e.BlockHeight = nonce;
    return e;
}

// One ledger per size, filled once and kept open across the benchmarks that use it.
struct Ledger {
    std::shared_ptr<state::Store> store;
    std::uint64_t next = 0;  // the next deposit nonce
    std::vector<std::string> outstanding;
};

watcher::WallTime now() {
    return std::chrono::system_clock::now();
}

// Enters and sends the deposit `nonce`: the state's calls between the source's answer that
// shows it confirmed and its send, as a durable poll makes them.
bool depositCycle(state::Store& s, std::uint64_t nonce) {
    const watcher::WallTime t = now();
    const plugins::DepositEvent e = event(nonce);
    if (!s.RecordPoll(kChain, std::span(&e, 1), nonce, t)) return false;
    auto outstanding = s.OutstandingTransactions();
    if (!outstanding) return false;
    for (const auto& tx : *outstanding) {
        if (!s.ReplacementChain(tx.Hash)) return false;
    }
    auto due = s.DuePending(t);
    if (!due || due->size() != 1) return false;
    watcher::DeliveryOutcome sent{
        kChain, nonce, t, watcher::SentTx{txHash(nonce), nonce, base::BigInt(1000000000), t},
        0,      {},    {}};
    return s.RecordDeliveries(std::span(&sent, 1)).has_value();
}

// A poll in which the position moves and nothing is due.
bool idleCycle(state::Store& s, std::uint64_t position) {
    const watcher::WallTime t = now();
    if (!s.RecordPoll(kChain, {}, position, t)) return false;
    auto outstanding = s.OutstandingTransactions();
    if (!outstanding) return false;
    for (const auto& tx : *outstanding) {
        if (!s.ReplacementChain(tx.Hash)) return false;
    }
    auto due = s.DuePending(t);
    return due && due->empty();
}

void setOutstanding(Ledger& l, std::size_t want) {
    while (l.outstanding.size() < want) {
        const std::uint64_t n = l.next++;
        if (!depositCycle(*l.store, n)) std::abort();
        l.outstanding.push_back(txHash(n));
    }
    while (l.outstanding.size() > want) {
        if (!l.store->RecordReceipt(l.outstanding.back(), watcher::ReceiptStatus::kMined, now()))
            std::abort();
        l.outstanding.pop_back();
    }
}

Ledger& ledger(std::uint64_t entries) {
    static std::map<std::uint64_t, Ledger> ledgers;
    Ledger& l = ledgers[entries];
    if (!l.store) {
        const std::string dir = fmt::format("{}/{}", kDir, entries);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(kDir);
        benchledger::Fill(dir, identity(), entries, 0);
        l.store = state::NewStore(dir, identity()).value();
        l.next = entries + 1;
    }
    return l;
}

void BM_Deposit(benchmark::State& state) {
    Ledger& l = ledger(static_cast<std::uint64_t>(state.range(0)));
    setOutstanding(l, static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) {
        const std::uint64_t n = l.next++;
        if (!depositCycle(*l.store, n)) state.SkipWithError("deposit cycle");
        state.PauseTiming();
        // Its receipt, so that as many stay outstanding.
        if (!l.store->RecordReceipt(txHash(n), watcher::ReceiptStatus::kMined, now()))
            state.SkipWithError("receipt");
        state.ResumeTiming();
    }
}

void BM_IdlePoll(benchmark::State& state) {
    Ledger& l = ledger(static_cast<std::uint64_t>(state.range(0)));
    setOutstanding(l, static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) {
        if (!idleCycle(*l.store, l.next)) state.SkipWithError("idle cycle");
    }
}

void sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"entries", "outstanding"});
    for (std::int64_t entries : {1'000, 100'000, 1'000'000}) {
        for (std::int64_t outstanding : {0, 10})
            b->Args({entries, outstanding});
    }
    b->Unit(benchmark::kMillisecond)->Iterations(200)->Repetitions(3);
}

BENCHMARK(BM_Deposit)->Apply(sizes);
BENCHMARK(BM_IdlePoll)->Apply(sizes);

void printSummary(const benchsupport::Runs& runs) {
    // The fastest repetition's CPU time per cycle, by (benchmark, entries, outstanding).
    std::map<std::string, double> best;
    for (const auto& run : runs) {
        if (run.error_occurred || run.run_type != benchmark::BenchmarkReporter::Run::RT_Iteration)
            continue;
        const double ms = run.cpu_accumulated_time * 1e3 / static_cast<double>(run.iterations);
        auto [it, fresh] =
            best.try_emplace(run.run_name.function_name + "/" + run.run_name.args, ms);
        if (!fresh && ms < it->second) it->second = ms;
    }
    for (const char* bm : {"BM_Deposit", "BM_IdlePoll"}) {
        for (int outstanding : {0, 10}) {
            auto at = [&](int entries) {
                auto it = best.find(
                    fmt::format("{}/entries:{}/outstanding:{}", bm, entries, outstanding));
                return it == best.end() ? 0.0 : it->second;
            };
            const double small = at(1'000), mid = at(100'000), large = at(1'000'000);
            if (small <= 0) continue;
            std::printf(
                "%s, %d outstanding: %.3f ms CPU at 10^3 entries, %.3f at 10^5, %.3f at 10^6; "
                "10^6/10^3 %.2f (goal <= 1.2)\n",
                bm + 3, outstanding, small, mid, large, large / small);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    base::SetLogSink([](std::string_view) {});
    benchsupport::MainOptions options;
    options.Interleave = true;
    options.Summary = printSummary;
    int status = benchsupport::Main(argc, argv, options);
    std::filesystem::remove_all(kDir);
    return status;
}
