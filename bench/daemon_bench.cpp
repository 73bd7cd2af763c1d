// The built service binary in single-key mode with a throwaway key against two loopback nodes:
// an OP_NET source node and a destination node. Two runs:
//
//  1. Footprint. The source stays at one height with the default 5 s poll: resident memory
//     (VmRSS, VmHWM) while idle between polls and CPU use over an idle window; then the head
//     moves 100,000 blocks on (ten of them with a lock log) and the memory is read again after
//     the catch-up and its deposits. Beside it, in the same run, a bare libcurl poller (this
//     program again, with the same C++ runtime and libcurl) asks the same node at the same
//     period, and a bare libcurl scan reads the same 100,000 blocks: their memory, CPU and scan
//     time are the floors.
//  2. Latency of a deposit. Each poll finds one new block and every block holds a lock log,
//     so with a confirmation depth of 1 each poll relays one deposit. For each, the time from
//     the node's answer to the poll's last request to the arrival of eth_sendRawTransaction,
//     less the destination node's own answer time in between, is the service's own time. Its
//     floor is one bare libcurl round trip to the destination node, made at the same 20 ms
//     cadence right after a request to the source, plus two bare recoverable signs: the least
//     that relaying a deposit must do in that window.
//
//   daemon_bench --watcher build/plyth-watcher [--out figures.json] [--work dir]
//                [--idle-seconds 30] [--deposits 200] [--only footprint|latency]
//
// The service's logs stay in the work directory (a new one under /tmp by default).
//
// Loopback only; every wait is bounded in time and every loop in count.

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bare_curl.h"
#include "child_process.h"
#include "loopback_node.h"

namespace {

using benchnode::Clock;
using std::chrono::duration;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kBridge = "0xb41d9e0000000000000000000000000000000001";
constexpr const char* kPlyther = "0x5fbdb2315678afecb367f032d93f642f64180aa3";
constexpr const char* kLockTopic =
    "0x6c6f636b00000000000000000000000000000000000000000000000000000000";
constexpr std::uint64_t kCatchUpBlocks = 100000;

[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "daemon_bench: %s\n", text.c_str());
    std::exit(1);
}

double micros(Clock::duration d) {
    return duration<double, std::micro>(d).count();
}

// ---- the two nodes -------------------------------------------------------------------------

// What the source node serves and what both nodes saw; one lock for all of it.
struct Scene {
    std::mutex mu;
    std::uint64_t height = 0;
    bool stepEachPoll = false;    // each opnet_blockNumber finds one block more
    std::uint64_t lockEvery = 0;  // blocks that are multiples of this hold a lock log
    std::uint64_t heightAsks = 0;
    std::uint64_t lastLogsBlock = 0;
    Clock::time_point lastLogsAnswered;
    // The first poll that sees catchUpHead: its height answer and its answer for that block.
    std::uint64_t catchUpHead = 0;
    std::optional<Clock::time_point> catchUpStart, catchUpEnd;
    Clock::duration destNodeTime{};  // the destination's own answer time since lastLogsAnswered
    std::uint64_t rawTxs = 0;
    bool recordLatency = false;
    std::vector<double> windowUs, ownUs;
};

Scene scene;

std::string sourceAnswer(std::string_view body) {
    std::lock_guard lock(scene.mu);
    if (body.find("\"opnet_blockNumber\"") != std::string_view::npos) {
        if (scene.stepEachPoll) ++scene.height;
        ++scene.heightAsks;
        return benchnode::LoopbackNode::Result(fmt::format(R"("0x{:x}")", scene.height));
    }
    if (body.find("\"opnet_getLogs\"") != std::string_view::npos) {
        long long block = benchnode::HexMember(body, R"("fromBlock")");
        auto b = static_cast<std::uint64_t>(block);
        if (block > 0 && scene.lockEvery != 0 && b % scene.lockEvery == 0) {
            return benchnode::LoopbackNode::Result("[" + benchnode::LockLog(b, b, kLockTopic) +
                                                   "]");
        }
        return benchnode::LoopbackNode::Result("[]");
    }
    // No total is served, so the backing loop sends nothing during the runs.
    return R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"not served here"}})";
}

void sourceAnswered(std::string_view body, Clock::time_point, Clock::time_point sent) {
    std::lock_guard lock(scene.mu);
    if (body.find("\"opnet_blockNumber\"") != std::string_view::npos) {
        if (scene.catchUpHead != 0 && scene.height == scene.catchUpHead && !scene.catchUpStart)
            scene.catchUpStart = sent;
    } else if (body.find("\"opnet_getLogs\"") != std::string_view::npos) {
        scene.lastLogsBlock =
            static_cast<std::uint64_t>(benchnode::HexMember(body, R"("fromBlock")"));
        scene.lastLogsAnswered = sent;
        scene.destNodeTime = {};
        if (scene.catchUpStart && scene.lastLogsBlock == scene.catchUpHead && !scene.catchUpEnd)
            scene.catchUpEnd = sent;
    }
}

std::string destAnswer(std::string_view body, Clock::time_point arrived) {
    if (body.find("\"eth_sendRawTransaction\"") != std::string_view::npos) {
        std::lock_guard lock(scene.mu);
        ++scene.rawTxs;
        if (scene.recordLatency) {
            Clock::duration window = arrived - scene.lastLogsAnswered;
            scene.windowUs.push_back(micros(window));
            scene.ownUs.push_back(micros(window - scene.destNodeTime));
        }
        return benchnode::LoopbackNode::Result(fmt::format(R"("0x{:064x}")", scene.rawTxs));
    }
    if (body.find("\"eth_getTransactionCount\"") != std::string_view::npos)
        return benchnode::LoopbackNode::Result(R"("0x0")");
    if (body.find("\"eth_gasPrice\"") != std::string_view::npos)
        return benchnode::LoopbackNode::Result(R"("0x5d21dba00")");
    return R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found"}})";
}

void destAnswered(std::string_view body, Clock::time_point arrived, Clock::time_point sent) {
    if (body.find("\"eth_sendRawTransaction\"") != std::string_view::npos) return;
    std::lock_guard lock(scene.mu);
    scene.destNodeTime += sent - arrived;
}

template <typename F>
bool waitFor(Clock::duration limit, F done) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        {
            std::lock_guard lock(scene.mu);
            if (done()) return true;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    std::lock_guard lock(scene.mu);
    return done();
}

// ---- processes and /proc -------------------------------------------------------------------

struct Memory {
    double rssKiB = 0, hwmKiB = 0, anonKiB = 0;
};

Memory memoryOf(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    Memory m;
    std::string line;
    while (std::getline(in, line)) {
        auto value = [&] { return std::strtod(line.c_str() + line.find(':') + 1, nullptr); };
        if (line.rfind("VmRSS:", 0) == 0) m.rssKiB = value();
        if (line.rfind("VmHWM:", 0) == 0) m.hwmKiB = value();
        if (line.rfind("RssAnon:", 0) == 0) m.anonKiB = value();
    }
    if (m.rssKiB == 0) die(fmt::format("cannot read /proc/{}/status", pid));
    return m;
}

struct CPU {
    double ticks = 0;    // utime + stime from /proc/<pid>/stat, in clock ticks
    double onCPUNs = 0;  // the sum over the threads of /proc/<pid>/task/*/schedstat
};

CPU cpuOf(pid_t pid) {
    CPU c;
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    size_t close = stat.rfind(')');
    if (close == std::string::npos) die("cannot read /proc/<pid>/stat");
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w;)
        f.push_back(w);
    // Field 3 (state) is f[0]; utime and stime are fields 14 and 15.
    c.ticks = std::strtod(f.at(11).c_str(), nullptr) + std::strtod(f.at(12).c_str(), nullptr);
    std::string dir = fmt::format("/proc/{}/task", pid);
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream s(dir + "/" + e->d_name + "/schedstat");
            double ns = 0;
            if (s >> ns) c.onCPUNs += ns;
        }
        ::closedir(d);
    }
    return c;
}

// ---- the bare libcurl floors (this program started again) ----------------------------------

const std::string kHeightBody =
    R"({"id":1,"jsonrpc":"2.0","method":"opnet_blockNumber","params":null})";

// Asks for the height every `periodMs` until `maxSeconds` have passed (or it is stopped).
int barePoll(const std::string& url, long periodMs, long maxSeconds) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchsupport::BareCurl c(url);
    const auto end = Clock::now() + seconds(maxSeconds);
    auto next = Clock::now() + milliseconds(periodMs);
    while (Clock::now() < end) {
        std::this_thread::sleep_until(next);
        next += milliseconds(periodMs);
        (void)c.Post(kHeightBody);
    }
    return 0;
}

// Reads blocks from+1..to as the plugin does and prints "seconds hwm_kib rss_kib".
int bareScan(const std::string& url, std::uint64_t from, std::uint64_t to) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchsupport::BareCurl c(url);
    const auto start = Clock::now();
    if (!c.Post(kHeightBody)) return 1;
    std::string body;
    for (std::uint64_t b = from + 1; b <= to; ++b) {
        body.clear();
        fmt::format_to(
            std::back_inserter(body),
            R"({{"id":1,"jsonrpc":"2.0","method":"opnet_getLogs","params":[{{"address":"{}","fromBlock":"0x{:x}","toBlock":"0x{:x}","topics":[["{}"]]}}]}})",
            kBridge, b, b, kLockTopic);
        if (!c.Post(body)) return 1;
    }
    double took = duration<double>(Clock::now() - start).count();
    Memory m = memoryOf(::getpid());
    std::printf("%.6f %.0f %.0f\n", took, m.hwmKiB, m.rssKiB);
    return 0;
}

// ---- figures -------------------------------------------------------------------------------

struct Figure {
    std::string name, unit;
    double value = 0;
    std::optional<double> floor;
    std::string goalOp;  // "<" or "<=" on the value, "" for none
    std::optional<double> goal;
    std::string note;
};

std::string jsonText(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string figuresJSON(const std::vector<Figure>& figures) {
    std::string out = "{\"figures\": [\n";
    for (size_t i = 0; i < figures.size(); ++i) {
        const Figure& f = figures[i];
        out += fmt::format(R"(  {{"name": {}, "unit": {}, "value": {:.6g}, "floor": {}, )"
                           R"("goal_op": {}, "goal": {}, "note": {}}}{})",
                           jsonText(f.name), jsonText(f.unit), f.value,
                           f.floor ? fmt::format("{:.6g}", *f.floor) : "null", jsonText(f.goalOp),
                           f.goal ? fmt::format("{:.6g}", *f.goal) : "null", jsonText(f.note),
                           i + 1 < figures.size() ? ",\n" : "\n");
    }
    return out + "]}\n";
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

std::string throwawayKey(const std::string& dir) {
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    unsigned char key[32];
    std::ifstream rnd("/dev/urandom", std::ios::binary);
    do {
        rnd.read(reinterpret_cast<char*>(key), sizeof key);
    } while (secp256k1_ec_seckey_verify(ctx, key) != 1);
    secp256k1_context_destroy(ctx);
    std::string path = dir + "/signer.key";
    std::ofstream out(path);
    for (unsigned char b : key)
        out << fmt::format("{:02x}", b);
    out << "\n";
    ::chmod(path.c_str(), 0600);
    return path;
}

std::vector<std::string> watcherArgs(const std::string& bin,
                                     const std::string& key,
                                     const std::string& source,
                                     const std::string& dest,
                                     std::vector<std::string> extra) {
    std::vector<std::string> args{bin,
                                  "--source-rpc=" + source,
                                  "--vorn-rpc=" + dest,
                                  std::string("--plyther-addr=") + kPlyther,
                                  std::string("--source-addr=") + kBridge,
                                  "--signer-key-path=" + key};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Median of `n` bare recoverable signs, in microseconds.
double bareSignMicros(int n) {
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    unsigned char key[32], digest[32];
    for (int i = 0; i < 32; ++i) {
        key[i] = static_cast<unsigned char>(i + 1);
        digest[i] = static_cast<unsigned char>(0xa0 + i);
    }
    std::vector<double> t;
    for (int i = 0; i < n; ++i) {
        auto start = Clock::now();
        secp256k1_ecdsa_recoverable_signature sig;
        if (secp256k1_ecdsa_sign_recoverable(ctx, &sig, digest, key,
                                             secp256k1_nonce_function_rfc6979, nullptr) != 1)
            die("bare sign failed");
        t.push_back(micros(Clock::now() - start));
        digest[0] = static_cast<unsigned char>(i);
    }
    secp256k1_context_destroy(ctx);
    return quantile(t, 0.5);
}

struct Options {
    std::string watcher, out, work, self, only;  // only: footprint or latency
    long idleSeconds = 30;
    long deposits = 200;
};

void footprintRun(const Options& o,
                  const std::string& dir,
                  const std::string& key,
                  const benchnode::LoopbackNode& source,
                  const benchnode::LoopbackNode& dest,
                  std::vector<Figure>& figures) {
    constexpr std::uint64_t kStart = 1000;
    {
        std::lock_guard lock(scene.mu);
        scene.height = kStart;
        scene.lockEvery = 10000;
        scene.stepEachPoll = false;
    }
    pid_t daemon = benchproc::Spawn(watcherArgs(o.watcher, key, source.URL(), dest.URL(),
                                                {"--start-block=" + std::to_string(kStart)}),
                                    dir + "/footprint.log");
    pid_t floorPoller = benchproc::Spawn(
        {o.self, "--bare-poll", source.URL(), "5000", std::to_string(o.idleSeconds + 60)},
        dir + "/bare_poll.log");
    // The service's first poll comes one period (5 s) after it starts.
    if (!waitFor(seconds(15), [] { return scene.heightAsks >= 1; }))
        die("the service never polled; see " + dir + "/footprint.log");
    std::this_thread::sleep_for(milliseconds(500));
    std::fprintf(stderr, "daemon_bench: idle for %ld s\n", o.idleSeconds);
    const CPU d0 = cpuOf(daemon), f0 = cpuOf(floorPoller);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(seconds(o.idleSeconds));
    const CPU d1 = cpuOf(daemon), f1 = cpuOf(floorPoller);
    const double wall = duration<double>(Clock::now() - t0).count();
    const Memory idle = memoryOf(daemon), floorIdle = memoryOf(floorPoller);
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    auto pctTicks = [&](const CPU& a, const CPU& b) {
        return 100 * (b.ticks - a.ticks) / tick / wall;
    };
    auto pctNs = [&](const CPU& a, const CPU& b) {
        return 100 * (b.onCPUNs - a.onCPUNs) / 1e9 / wall;
    };
    benchproc::Stop(floorPoller);

    figures.push_back({"idle: resident memory (VmRSS)", "MiB", idle.rssKiB / 1024,
                       floorIdle.rssKiB / 1024, "<", 16,
                       "between polls; floor: a bare libcurl poller"});
    figures.push_back({"idle: peak resident memory (VmHWM)", "MiB", idle.hwmKiB / 1024,
                       floorIdle.hwmKiB / 1024, "<", 16, ""});
    figures.push_back({"idle: anonymous resident memory (RssAnon)", "MiB", idle.anonKiB / 1024,
                       floorIdle.anonKiB / 1024, "", std::nullopt,
                       "the process's own pages; the rest of VmRSS is mapped library code"});
    figures.push_back({fmt::format("idle: CPU over {:.0f} s, utime+stime", wall), "% of a core",
                       pctTicks(d0, d1), pctTicks(f0, f1), "<", 0.1,
                       fmt::format("clock ticks of 1/{:.0f} s", tick)});
    figures.push_back({fmt::format("idle: CPU over {:.0f} s, on-CPU time", wall), "% of a core",
                       pctNs(d0, d1), pctNs(f0, f1), "<", 0.1, "schedstat of every thread, in ns"});

    // The head moves on; the next poll reads all 100,000 blocks and relays ten deposits.
    std::uint64_t head;
    {
        std::lock_guard lock(scene.mu);
        scene.height += kCatchUpBlocks;
        head = scene.height;
        scene.catchUpHead = head;
        scene.rawTxs = 0;
    }
    std::fprintf(stderr, "daemon_bench: catch-up of %llu blocks\n",
                 static_cast<unsigned long long>(kCatchUpBlocks));
    if (!waitFor(seconds(300), [&] { return scene.catchUpEnd.has_value(); }))
        die("the catch-up did not reach the head; see " + dir + "/footprint.log");
    double scanSeconds;
    {
        std::lock_guard lock(scene.mu);
        scanSeconds = duration<double>(*scene.catchUpEnd - *scene.catchUpStart).count();
    }
    const std::uint64_t wantTxs = kCatchUpBlocks / 10000;
    if (!waitFor(seconds(30), [&] { return scene.rawTxs >= wantTxs; }))
        die("the deposits of the catch-up were not relayed; see " + dir + "/footprint.log");
    std::this_thread::sleep_for(milliseconds(500));
    const Memory after = memoryOf(daemon);
    int status = benchproc::Stop(daemon);
    if (status != 0) die(fmt::format("the service exited with status {}", status));

    // Floor: the same 100,000 requests from a bare libcurl loop, its peak memory and time.
    pid_t scan = ::fork();
    if (scan == 0) {
        std::string out = dir + "/bare_scan.out";
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        std::vector<std::string> args{o.self, "--bare-scan", source.URL(),
                                      std::to_string(head - kCatchUpBlocks), std::to_string(head)};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int scanStatus = 0;
    ::waitpid(scan, &scanStatus, 0);
    double bareSeconds = 0, bareHWM = 0, bareRSS = 0;
    std::ifstream bareOut(dir + "/bare_scan.out");
    if (!(bareOut >> bareSeconds >> bareHWM >> bareRSS)) die("the bare scan failed");

    figures.push_back({"after a 100,000-block catch-up: VmRSS", "MiB", after.rssKiB / 1024,
                       bareRSS / 1024, "<", 16, "floor: a bare libcurl scan of the same blocks"});
    figures.push_back({"after a 100,000-block catch-up: VmHWM", "MiB", after.hwmKiB / 1024,
                       bareHWM / 1024, "<", 16, "the peak over the whole run"});
    figures.push_back(
        {"service catch-up of 100,000 blocks, per block", "us", scanSeconds * 1e6 / kCatchUpBlocks,
         bareSeconds * 1e6 / kCatchUpBlocks, "", std::nullopt,
         fmt::format("whole scan {:.2f} s, bare loop {:.2f} s", scanSeconds, bareSeconds)});
}

void latencyRun(const Options& o,
                const std::string& dir,
                const std::string& key,
                const benchnode::LoopbackNode& source,
                const benchnode::LoopbackNode& dest,
                std::vector<Figure>& figures) {
    constexpr std::uint64_t kStart = 500000;
    {
        std::lock_guard lock(scene.mu);
        scene.height = kStart;
        scene.lockEvery = 1;
        scene.stepEachPoll = true;
        scene.windowUs.clear();
        scene.ownUs.clear();
        scene.recordLatency = true;
    }
    pid_t daemon = benchproc::Spawn(watcherArgs(o.watcher, key, source.URL(), dest.URL(),
                                                {"--start-block=" + std::to_string(kStart),
                                                 "--poll-interval=20ms", "--confirmation-depth=1"}),
                                    dir + "/latency.log");
    std::fprintf(stderr, "daemon_bench: %ld deposits, one per 20 ms poll\n", o.deposits);
    const auto want = static_cast<size_t>(o.deposits);
    if (!waitFor(seconds(60), [&] { return scene.ownUs.size() >= want; }))
        die("too few deposits were relayed; see " + dir + "/latency.log");
    {
        std::lock_guard lock(scene.mu);
        scene.recordLatency = false;
        scene.stepEachPoll = false;
    }
    int status = benchproc::Stop(daemon);
    if (status != 0) die(fmt::format("the service exited with status {}", status));

    // Floor: a bare round trip to the destination node and two bare signs. The round trip is
    // made as the service makes its own: 20 ms after the last poll, right after a request to
    // the source node. A tight loop of round trips would be faster than the service can ever
    // be, as the CPUs stay awake; a round trip after rest alone would be slower.
    benchsupport::BareCurl toSource(source.URL()), toDest(dest.URL());
    const std::string gasBody = R"({"id":1,"jsonrpc":"2.0","method":"eth_gasPrice","params":null})";
    (void)toDest.Post(gasBody);
    std::vector<double> trips;
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(milliseconds(20));
        if (!toSource.Post(kHeightBody)) die("bare round trip failed");
        auto start = Clock::now();
        if (!toDest.Post(gasBody)) die("bare round trip failed");
        trips.push_back(micros(Clock::now() - start));
    }
    const double floorUs = quantile(trips, 0.5) + 2 * bareSignMicros(200);

    std::vector<double> own, window;
    {
        std::lock_guard lock(scene.mu);
        own = scene.ownUs;
        window = scene.windowUs;
    }
    const std::string n = fmt::format("{} deposits", own.size());
    figures.push_back({"deposit latency, service's own time, median", "ms",
                       quantile(own, 0.5) / 1000, floorUs / 1000, "<", 2,
                       n + "; floor: one bare round trip + two bare signs"});
    figures.push_back({"deposit latency, service's own time, p99", "ms", quantile(own, 0.99) / 1000,
                       floorUs / 1000, "<", 2, ""});
    // The first deposit also opens the connection to the destination and fetches the nonce.
    const double first = own.front();
    own.erase(own.begin());
    figures.push_back({"deposit latency, service's own time, max", "ms", quantile(own, 1.0) / 1000,
                       floorUs / 1000, "", std::nullopt, "the first deposit left out"});
    figures.push_back({"deposit latency, first deposit", "ms", first / 1000, floorUs / 1000, "",
                       std::nullopt, "opens the connection and fetches the nonce too"});
    figures.push_back({"deposit latency, whole window, median", "ms", quantile(window, 0.5) / 1000,
                       floorUs / 1000, "", std::nullopt,
                       "last poll answer to eth_sendRawTransaction, node time included"});
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (args.size() == 5 && args[1] == "--bare-poll")
        return barePoll(args[2], std::atol(args[3].c_str()), std::atol(args[4].c_str()));
    if (args.size() == 5 && args[1] == "--bare-scan")
        return bareScan(args[2], std::strtoull(args[3].c_str(), nullptr, 10),
                        std::strtoull(args[4].c_str(), nullptr, 10));

    Options o;
    char self[4096];
    ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) die("cannot find this program's path");
    o.self.assign(self, static_cast<size_t>(len));
    for (size_t i = 1; i < args.size(); i += 2) {
        const std::string& flag = args[i];
        if (i + 1 == args.size()) die("no value after " + flag);
        const std::string& value = args[i + 1];
        if (flag == "--watcher") {
            o.watcher = value;
        } else if (flag == "--out") {
            o.out = value;
        } else if (flag == "--work") {
            o.work = value;
        } else if (flag == "--idle-seconds") {
            o.idleSeconds = std::atol(value.c_str());
        } else if (flag == "--only") {
            o.only = value;
        } else if (flag == "--deposits") {
            o.deposits = std::atol(value.c_str());
        } else {
            die("unknown option " + flag);
        }
    }
    if (o.watcher.empty() || ::access(o.watcher.c_str(), X_OK) != 0)
        die("usage: daemon_bench --watcher <plyth-watcher> [--out file] [--work dir] "
            "[--idle-seconds n] [--deposits n]");
    o.idleSeconds = std::clamp(o.idleSeconds, 1L, 120L);
    o.deposits = std::clamp(o.deposits, 1L, 2000L);

    curl_global_init(CURL_GLOBAL_DEFAULT);
    ::signal(SIGPIPE, SIG_IGN);
    std::string dir = o.work;
    if (dir.empty()) {
        char tmpl[] = "/tmp/daemon_bench.XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
        dir = tmpl;
    } else if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        die("cannot make " + dir);
    }
    const std::string key = throwawayKey(dir);

    static benchnode::LoopbackNode source(
        [](std::string_view body, Clock::time_point) { return sourceAnswer(body); },
        sourceAnswered);
    static benchnode::LoopbackNode dest(destAnswer, destAnswered);

    std::vector<Figure> figures;
    if (o.only != "latency") footprintRun(o, dir, key, source, dest, figures);
    if (o.only != "footprint") latencyRun(o, dir, key, source, dest, figures);

    const std::string json = figuresJSON(figures);
    if (!o.out.empty()) {
        std::ofstream out(o.out);
        out << json;
    }
    for (const Figure& f : figures) {
        std::printf("%-52s %10.4g %-12s floor %10.4g%s%s\n", f.name.c_str(), f.value,
                    f.unit.c_str(), f.floor.value_or(0),
                    f.goal ? fmt::format("  goal {} {}", f.goalOp, *f.goal).c_str() : "",
                    f.note.empty() ? "" : ("  (" + f.note + ")").c_str());
    }
    ::unlink(key.c_str());
    std::fprintf(stderr, "daemon_bench: logs in %s\n", dir.c_str());
    return 0;
}
