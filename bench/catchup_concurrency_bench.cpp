// An OP_NET catch-up over a slow link: the loopback node answers every request after a fixed
// delay (20 ms, as a distant node would; 1 ms for the long scan), so the round trip and not
// the service is the limit. One poll across 2,000 blocks with 1, 16 and 64 requests in
// flight, and across 10,000 blocks at the 1 ms delay, each beside its floor in the same run: a
// bare libcurl multi loop keeping the same number of the same requests in flight over
// kept-alive connections. The node runs in a child process, so that the resident set reported
// (its peak over one scan) is the client's alone.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "bench_main.h"
#include "loopback_node.h"
#include "net/http_client.h"
#include "plugins/opnet.h"

namespace {

constexpr const char* kBridge = "0xb41d9e0000000000000000000000000000000001";
constexpr std::uint64_t kLockEvery = 100;  // blocks 100, 200, ... hold one lock log each

// A scan: the node's delay per request and the blocks up to its head.
struct Scan {
    int delayMs;
    std::uint64_t blocks;
};
constexpr Scan kSlow{20, 2000};
constexpr Scan kLong{1, 10000};

std::string heightAnswer(std::uint64_t head) {
    return benchnode::LoopbackNode::Result(fmt::format(R"("0x{:x}")", head));
}

// The node's answer to one request body on a chain whose head is `head`.
std::string answer(std::string_view body, std::uint64_t head) {
    long long at = benchnode::HexMember(body, R"("fromBlock")");
    if (at < 0) return heightAnswer(head);
    auto b = static_cast<std::uint64_t>(at);
    if (b % kLockEvery != 0) return benchnode::LoopbackNode::Result("[]");
    return benchnode::LoopbackNode::Result(
        "[" + benchnode::LockLog(b, b, plugins::kOPNETLockTopic) + "]");
}

// The URLs of the two nodes in the child process, by delay.
std::map<int, std::string> nodeURLs;
pid_t nodePid = -1;

// Forks the child that serves both scans and reads back their URLs; before any thread of
// the benchmark exists.
void startNodes() {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    nodePid = fork();
    if (nodePid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(fds[0]);
        std::string urls;
        for (Scan s : {kSlow, kLong}) {
            // The delay runs from the request's arrival, in the node: the client never sleeps.
            auto* node = new benchnode::LoopbackNode(
                [s](std::string_view body, benchnode::Clock::time_point arrived) {
                    std::string a = answer(body, s.blocks);
                    std::this_thread::sleep_until(arrived + std::chrono::milliseconds(s.delayMs));
                    return a;
                });
            urls += node->URL() + "\n";
        }
        if (write(fds[1], urls.data(), urls.size()) != static_cast<ssize_t>(urls.size())) _exit(1);
        close(fds[1]);
        for (;;)
            pause();
    }
    close(fds[1]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
        got.append(buf, static_cast<std::size_t>(n));
        if (std::count(got.begin(), got.end(), '\n') == 2) break;
    }
    close(fds[0]);
    std::size_t nl = got.find('\n');
    nodeURLs[kSlow.delayMs] = got.substr(0, nl);
    nodeURLs[kLong.delayMs] = got.substr(nl + 1, got.find('\n', nl + 1) - nl - 1);
}

// The request bodies of a scan, written out by hand: the height, then every block.
std::vector<std::string> scanBodies(std::uint64_t blocks) {
    std::vector<std::string> out;
    out.push_back(R"({"id":1,"jsonrpc":"2.0","method":"opnet_blockNumber","params":null})");
    for (std::uint64_t b = 1; b <= blocks; ++b) {
        out.push_back(fmt::format(
            R"({{"id":1,"jsonrpc":"2.0","method":"opnet_getLogs","params":[{{"address":"{}","fromBlock":"0x{:x}","toBlock":"0x{:x}","topics":[["{}"]]}}]}})",
            kBridge, b, b, plugins::kOPNETLockTopic));
    }
    return out;
}

// The peak resident set since the last reset, in MiB; the reset keeps it to one scan. The heap
// a previous run freed is handed back first, or a run after N = 64 would start from that run's
// arenas and the figure would depend on the order of the runs.
void resetPeakRSS() {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}
double peakRSSMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024;
    }
    return 0;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) {
    return size * n;
}

// The floor: one multi handle keeping up to `inFlight` of the bodies in flight over as many
// easy handles (each keeps its connection), the height request first and alone, as the
// plugin sends it. False when a transfer failed.
bool bareMultiScan(const std::string& url, const std::vector<std::string>& bodies, int inFlight) {
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Expect:");
    CURLM* multi = curl_multi_init();
    std::vector<CURL*> handles;
    for (int i = 0; i < inFlight; ++i) {
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        handles.push_back(h);
    }
    std::vector<CURL*> idle(handles.rbegin(), handles.rend());
    std::size_t next = 0;
    bool ok = true;
    auto start = [&](std::size_t i) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, bodies[i].data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(bodies[i].size()));
        curl_multi_add_handle(multi, h);
    };
    auto drain = [&](std::size_t upTo) {
        int running = 1;
        while (ok && (running > 0 || next < upTo)) {
            while (next < upTo && !idle.empty())
                start(next++);
            curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
                if (m->msg != CURLMSG_DONE) continue;
                if (m->data.result != CURLE_OK) ok = false;
                curl_multi_remove_handle(multi, m->easy_handle);
                idle.push_back(m->easy_handle);
            }
            if (next < upTo && !idle.empty()) continue;
            if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    };
    drain(1);  // the height
    drain(bodies.size());
    for (CURL* h : handles) {
        curl_multi_remove_handle(multi, h);
        curl_easy_cleanup(h);
    }
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    return ok;
}

Scan scanOf(const benchmark::State& state) {
    return state.range(1) == kSlow.delayMs ? kSlow : kLong;
}

void report(benchmark::State& state, std::uint64_t blocks, double peak) {
    state.counters["blocks/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * blocks), benchmark::Counter::kIsRate);
    state.counters["peak_rss_MiB"] = peak;
}

void BM_BareMultiFloor(benchmark::State& state) {
    const auto inFlight = static_cast<int>(state.range(0));
    const Scan scan = scanOf(state);
    const auto bodies = scanBodies(scan.blocks);
    resetPeakRSS();
    for (auto _ : state) {
        if (!bareMultiScan(nodeURLs[scan.delayMs], bodies, inFlight)) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    report(state, scan.blocks, peakRSSMiB());
}

void BM_OPNETCatchUp(benchmark::State& state) {
    const auto n = static_cast<unsigned>(state.range(0));
    const Scan scan = scanOf(state);
    plugins::OPNETPlugin plugin(nodeURLs[scan.delayMs], kBridge,
                                net::HttpClient(std::chrono::seconds(10)), {.Concurrency = n});
    base::Context ctx;
    resetPeakRSS();
    for (auto _ : state) {
        auto got = plugin.PollDeposits(ctx, 0);
        if (!got || got->NewPos != scan.blocks || got->Events.size() != scan.blocks / kLockEvery) {
            state.SkipWithError("poll failed");
            break;
        }
    }
    report(state, scan.blocks, peakRSSMiB());
}

// One scan per run; more runs where a run is short. The runs of all benchmarks are
// interleaved at random (see main), so that drift in the host's load reaches a figure and its
// floor alike.
void scans(benchmark::internal::Benchmark* b,
           int repetitions,
           std::vector<std::int64_t> ns,
           int delayMs) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(repetitions);
    for (auto n : ns)
        b->Args({n, delayMs});
}
// 40 s a run at one request in flight and 20 ms: once each.
BENCHMARK(BM_BareMultiFloor)->Apply([](auto* b) { scans(b, 1, {1}, kSlow.delayMs); });
BENCHMARK(BM_OPNETCatchUp)->Apply([](auto* b) { scans(b, 1, {1}, kSlow.delayMs); });
BENCHMARK(BM_BareMultiFloor)->Apply([](auto* b) { scans(b, 5, {16, 64}, kSlow.delayMs); });
BENCHMARK(BM_OPNETCatchUp)->Apply([](auto* b) { scans(b, 5, {16, 64}, kSlow.delayMs); });
BENCHMARK(BM_BareMultiFloor)->Apply([](auto* b) { scans(b, 1, {1}, kLong.delayMs); });
BENCHMARK(BM_OPNETCatchUp)->Apply([](auto* b) { scans(b, 1, {1}, kLong.delayMs); });
BENCHMARK(BM_BareMultiFloor)->Apply([](auto* b) { scans(b, 3, {16, 64}, kLong.delayMs); });
BENCHMARK(BM_OPNETCatchUp)->Apply([](auto* b) { scans(b, 3, {16, 64}, kLong.delayMs); });

// The fastest run of each figure and floor by (requests in flight, delay): the rates beside
// each other, the speed-up of 16 over 1 at 20 ms and the peak resident sets.
void printSummary(const benchsupport::Runs& runs) {
    struct Best {
        double rate = 0, rss = 0;
    };
    std::map<std::tuple<int, std::int64_t, bool>, Best> best;  // delay, N, floor
    for (const auto& run : runs) {
        if (run.error_occurred || run.run_type != benchmark::BenchmarkReporter::Run::RT_Iteration)
            continue;
        const std::string name = run.benchmark_name();
        const bool floor = name.find("BareMultiFloor") != std::string::npos;
        // ".../<N>/<delay>/..." in the run's name.
        std::int64_t n = 0;
        int delay = 0;
        if (std::sscanf(name.c_str() + name.find('/'), "/%ld/%d", &n, &delay) != 2) continue;
        Best& b = best[{delay, n, floor}];
        b.rate = std::max(b.rate, run.counters.at("blocks/s").value);
        b.rss = std::max(b.rss, run.counters.at("peak_rss_MiB").value);
    }
    for (Scan s : {kSlow, kLong}) {
        std::printf("%llu blocks, %d ms per request:\n", static_cast<unsigned long long>(s.blocks),
                    s.delayMs);
        for (std::int64_t n : {1, 16, 64}) {
            const Best p = best[{s.delayMs, n, false}], f = best[{s.delayMs, n, true}];
            if (f.rate <= 0) continue;
            std::printf(
                "  N = %2ld: plugin %8.0f blocks/s, floor %8.0f blocks/s, ratio %5.1f %% "
                "(goal >= 90 %%); peak RSS plugin %.1f MiB, floor %.1f MiB\n",
                n, p.rate, f.rate, 100 * p.rate / f.rate, p.rss, f.rss);
        }
        const double one = best[{s.delayMs, 1, false}].rate;
        if (one > 0) {
            std::printf("  N = 16 over N = 1: %.1f x%s\n", best[{s.delayMs, 16, false}].rate / one,
                        s.delayMs == kSlow.delayMs ? " (goal >= 12 x)" : "");
        }
    }
}

// Both sides must send the same bytes, or the floor is not a floor: a short scan of each at 16
// in flight against a recording node in this process, compared as sets of bodies.
void checkSameRequests() {
    constexpr std::uint64_t kBlocks = 300;
    static std::mutex mu;
    static std::vector<std::string> seen;
    static auto* node = new benchnode::LoopbackNode([](std::string_view body, auto) {
        std::lock_guard lock(mu);
        seen.emplace_back(body);
        return answer(body, kBlocks);
    });
    auto want = scanBodies(kBlocks);
    std::sort(want.begin(), want.end());
    auto take = [] {
        std::lock_guard lock(mu);
        auto out = std::move(seen);
        seen.clear();
        std::sort(out.begin(), out.end());
        return out;
    };
    plugins::OPNETPlugin plugin(node->URL(), kBridge, net::HttpClient(std::chrono::seconds(10)),
                                {.Concurrency = 16});
    auto got = plugin.PollDeposits(base::Context::Background(), 0);
    const auto pluginSent = take();
    const bool floorOK = bareMultiScan(node->URL(), scanBodies(kBlocks), 16);
    const auto floorSent = take();
    if (!got || got->Events.size() != kBlocks / kLockEvery || !floorOK || pluginSent != want ||
        floorSent != want) {
        std::fprintf(stderr,
                     "catchup_concurrency_bench: the plugin's requests differ from the floor's\n");
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    startNodes();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchsupport::MainOptions options;
    options.Interleave = true;
    options.BeforeRuns = checkSameRequests;
    options.Summary = printSummary;
    int status = benchsupport::Main(argc, argv, options);
    kill(nodePid, SIGKILL);
    waitpid(nodePid, nullptr, 0);
    return status;
}
