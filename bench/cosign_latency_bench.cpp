// Deposit latency of threshold mode beside single-key mode, in one run, with the built binaries
// against loopback nodes.
//
//  1. Single key: one watcher with a throwaway key.
//  2. Threshold, 2 of 3: three watchers with shares dealt by plyth-dealer (fixed test primes),
//     each fetching its share from a loopback key-management node, each in a mount namespace of
//     its own holding its token, co-signing over loopback TLS. After start-up the run waits for
//     the presignature pools to fill (--warm-seconds) before the first deposit.
//
// In both, every watcher has a source node and a destination node of its own (so that the
// destination's answer time is charged to the node that asked), all showing one chain. The
// chain grows one block per --interval-ms, each block holding one lock, and with a confirmation
// depth of 1 each block is one deposit. A deposit's window runs from the moment the t-th
// watcher got the answer that lists its lock (the earliest that t co-signers can agree on it;
// for one key, its one answer) to the first eth_sendRawTransaction carrying it; the service's
// own time is that window less the answer time of the sender's destination node in between.
// Single-key mode is the floor of threshold mode; the goal is at most 5 ms more. With one
// deposit per second per signer set the pools must keep up: a deposit signed without a ready
// presignature waits a whole presigning (about a second), and the run counts those.
//
//   cosign_latency_bench --watcher build/plyth-watcher --dealer build/plyth-dealer
//                        [--deposits 30] [--interval-ms 1000] [--warm-seconds 30]
//                        [--out figures.json] [--work dir]
//
// Loopback only; every wait is bounded in time and every loop in count.

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
constexpr std::uint64_t kStart = 700000;
constexpr double kNoPresignatureMs = 250;  // slower than this, the deposit waited for presigning

[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "cosign_latency_bench: %s\n", text.c_str());
    std::exit(1);
}

double micros(Clock::duration d) {
    return duration<double, std::micro>(d).count();
}

struct Interval {
    Clock::time_point from, to;
};

// What every node serves and saw; one lock for all of it.
struct Scene {
    std::mutex mu;
    std::uint64_t height = kStart;
    int nodes = 0;
    // block -> when each node got the answer listing its lock
    std::map<std::uint64_t, std::vector<Clock::time_point>> listed;
    // block -> the first raw transaction carrying it: arrival and sender
    std::map<std::uint64_t, std::pair<Clock::time_point, int>> sent;
    std::uint64_t rawTxs = 0;
    std::vector<std::vector<Interval>> destBusy;  // per node: its destination's answer times
    std::vector<std::uint64_t> headTold;          // per node: the last head it was answered
};

Scene scene;

std::string sourceAnswer(int node, std::string_view body) {
    std::lock_guard lock(scene.mu);
    if (body.find("\"opnet_blockNumber\"") != std::string_view::npos) {
        scene.headTold[static_cast<std::size_t>(node)] = scene.height;
        return benchnode::LoopbackNode::Result(fmt::format(R"("0x{:x}")", scene.height));
    }
    if (body.find("\"opnet_getLogs\"") != std::string_view::npos) {
        const long long from = benchnode::HexMember(body, R"("fromBlock")");
        const long long to = benchnode::HexMember(body, R"("toBlock")");
        std::string logs;
        for (long long b = std::max<long long>(from, kStart + 1); b <= to; ++b) {
            if (!logs.empty()) logs += ",";
            logs += benchnode::LockLog(static_cast<std::uint64_t>(b), static_cast<std::uint64_t>(b),
                                       kLockTopic);
        }
        return benchnode::LoopbackNode::Result("[" + logs + "]");
    }
    return R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"not served here"}})";
}

void sourceAnswered(int node, std::string_view body, Clock::time_point sentAt) {
    if (body.find("\"opnet_getLogs\"") == std::string_view::npos) return;
    const long long from = benchnode::HexMember(body, R"("fromBlock")");
    const long long to = benchnode::HexMember(body, R"("toBlock")");
    std::lock_guard lock(scene.mu);
    // A lock counts as listed once the answer's node also reported it confirmed (depth 1).
    const auto confirmed =
        static_cast<long long>(scene.headTold[static_cast<std::size_t>(node)]) - 1;
    for (long long b = std::max<long long>(from, kStart + 1); b <= std::min(to, confirmed); ++b) {
        auto& at = scene.listed[static_cast<std::uint64_t>(b)];
        at.resize(static_cast<std::size_t>(scene.nodes));
        auto& mine = at[static_cast<std::size_t>(node)];
        if (mine == Clock::time_point{}) mine = sentAt;
    }
}

// The deposit a raw transaction carries: its nonce word in the call data, nonce = block.
std::optional<std::uint64_t> depositOf(std::string_view body) {
    for (std::uint64_t b = scene.height + 1; b-- > kStart + 1;) {
        if (body.find(fmt::format("{:064x}", b)) != std::string_view::npos) return b;
        if (scene.height - b > 64) break;
    }
    return std::nullopt;
}

std::string destAnswer(int node, std::string_view body, Clock::time_point arrived) {
    if (body.find("\"eth_sendRawTransaction\"") != std::string_view::npos) {
        std::lock_guard lock(scene.mu);
        ++scene.rawTxs;
        if (auto b = depositOf(body); b && !scene.sent.contains(*b))
            scene.sent[*b] = {arrived, node};
        return benchnode::LoopbackNode::Result(fmt::format(R"("0x{:064x}")", scene.rawTxs));
    }
    // The contract's record of a deposit, read by a co-signer before it sends: not minted.
    if (body.find("\"eth_call\"") != std::string_view::npos)
        return benchnode::LoopbackNode::Result(fmt::format(R"("0x{:064x}")", 0));
    if (body.find("\"eth_getTransactionCount\"") != std::string_view::npos)
        return benchnode::LoopbackNode::Result(R"("0x0")");
    if (body.find("\"eth_gasPrice\"") != std::string_view::npos)
        return benchnode::LoopbackNode::Result(R"("0x5d21dba00")");
    if (body.find("\"eth_chainId\"") != std::string_view::npos)
        return benchnode::LoopbackNode::Result(R"("0x17871")");
    return R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found"}})";
}

void destAnswered(int node,
                  std::string_view body,
                  Clock::time_point arrived,
                  Clock::time_point at) {
    if (body.find("\"eth_sendRawTransaction\"") != std::string_view::npos) return;
    std::lock_guard lock(scene.mu);
    scene.destBusy[static_cast<std::size_t>(node)].push_back({arrived, at});
}

struct Node {
    std::unique_ptr<benchnode::LoopbackNode> source, dest, kms;
};

// Source and destination nodes for node index i (made once, kept for the process's life).
Node& nodeFor(int i) {
    static std::array<Node, 8> nodes;
    Node& n = nodes.at(static_cast<std::size_t>(i));
    if (!n.source) {
        n.source = std::make_unique<benchnode::LoopbackNode>(
            [i](std::string_view body, Clock::time_point) { return sourceAnswer(i, body); },
            [i](std::string_view body, Clock::time_point, Clock::time_point at) {
                sourceAnswered(i, body, at);
            });
        n.dest = std::make_unique<benchnode::LoopbackNode>(
            [i](std::string_view body, Clock::time_point at) { return destAnswer(i, body, at); },
            [i](std::string_view body, Clock::time_point a, Clock::time_point s) {
                destAnswered(i, body, a, s);
            });
    }
    return n;
}

bool exited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), 0600);
}

std::string capture(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

std::string randomHex(std::size_t bytes) {
    std::ifstream rnd("/dev/urandom", std::ios::binary);
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i)
        out += fmt::format("{:02x}", static_cast<unsigned char>(rnd.get()));
    return out;
}

// A fresh P-256 key for -cosign-tls-key: writes the PEM private key and the PEM public key.
void newTLSKey(const std::string& pemPath, const std::string& publicPath) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) die("cannot make a TLS key");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    writeFile(pemPath, std::string(data, static_cast<std::size_t>(len)));
    BIO_free(bio);
    BIO* pub = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(pub, key);
    const long publicLen = BIO_get_mem_data(pub, &data);
    writeFile(publicPath, std::string(data, static_cast<std::size_t>(publicLen)));
    BIO_free(pub);
    EVP_PKEY_free(key);
}

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        die("no free port");
    ::close(fd);
    return ntohs(addr.sin_port);
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// The tail quantile a run of n deposits can tell from its maximum: the 99th percentile needs
// 100 or more (below that it is the slowest deposit), the 90th 10 or more.
struct Tail {
    double q;
    const char* name;
};
Tail tailOf(std::size_t n) {
    return n >= 100 ? Tail{0.99, "p99"} : Tail{0.9, "p90"};
}

struct Options {
    std::string watcher, dealer, out, work;
    long deposits = 30, intervalMs = 1000, warmSeconds = 30;
};

std::vector<std::string> commonArgs(const Options& o, int i) {
    Node& n = nodeFor(i);
    return {"--source-rpc=" + n.source->URL(),
            "--vorn-rpc=" + n.dest->URL(),
            std::string("--plyther-addr=") + kPlyther,
            std::string("--source-addr=") + kBridge,
            "--start-block=" + std::to_string(kStart),
            "--poll-interval=20ms",
            "--confirmation-depth=1",
            "--backing-interval=1h"};
}

// Resets the scene for `nodes` watchers whose t-th answer starts a deposit's window.
void resetScene(int nodes) {
    std::lock_guard lock(scene.mu);
    scene.height = kStart;
    scene.nodes = nodes;
    scene.listed.clear();
    scene.sent.clear();
    scene.rawTxs = 0;
    scene.destBusy.assign(static_cast<std::size_t>(nodes), {});
    scene.headTold.assign(static_cast<std::size_t>(nodes), 0);
}

struct Measured {
    std::vector<double> ownUs, windowUs;
    std::uint64_t rawTxs = 0;
    std::size_t deposits = 0;
};

// Grows the chain one deposit per interval and collects each deposit's times.
Measured drive(const Options& o, int t, const std::vector<pid_t>& pids, const std::string& logs) {
    for (long k = 0; k < o.deposits; ++k) {
        {
            std::lock_guard lock(scene.mu);
            ++scene.height;
        }
        std::this_thread::sleep_for(milliseconds(o.intervalMs));
        for (pid_t p : pids)
            if (exited(p)) die("a watcher exited during the run; see " + logs);
    }
    // Depth 1: the last block is confirmed by one more.
    {
        std::lock_guard lock(scene.mu);
        ++scene.height;
    }
    const auto end = Clock::now() + seconds(30);
    const std::uint64_t last = kStart + static_cast<std::uint64_t>(o.deposits);
    while (Clock::now() < end) {
        {
            std::lock_guard lock(scene.mu);
            if (scene.sent.contains(last)) break;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    std::this_thread::sleep_for(milliseconds(500));
    Measured m;
    std::lock_guard lock(scene.mu);
    m.rawTxs = scene.rawTxs;
    for (std::uint64_t b = kStart + 1; b <= last; ++b) {
        auto s = scene.sent.find(b);
        auto l = scene.listed.find(b);
        if (s == scene.sent.end() || l == scene.listed.end()) continue;
        std::vector<Clock::time_point> at;
        for (auto tp : l->second)
            if (tp != Clock::time_point{}) at.push_back(tp);
        if (static_cast<int>(at.size()) < t) continue;
        std::sort(at.begin(), at.end());
        const Clock::time_point from = at[static_cast<std::size_t>(t - 1)];
        const auto [arrived, sender] = s->second;
        Clock::duration busy{};
        for (const Interval& iv : scene.destBusy[static_cast<std::size_t>(sender)]) {
            if (iv.from >= from && iv.to <= arrived) busy += iv.to - iv.from;
        }
        m.windowUs.push_back(micros(arrived - from));
        m.ownUs.push_back(micros(arrived - from - busy));
        ++m.deposits;
    }
    return m;
}

Measured singleKeyRun(const Options& o, const std::string& dir) {
    resetScene(1);
    const std::string key = dir + "/signer.key";
    writeFile(key, randomHex(31) + "01\n");
    auto args = commonArgs(o, 0);
    args.insert(args.begin(), o.watcher);
    args.push_back("--signer-key-path=" + key);
    const std::string log = dir + "/single-key.log";
    pid_t pid = benchproc::Spawn(args, log);
    std::this_thread::sleep_for(seconds(1));
    std::fprintf(stderr, "cosign_latency_bench: single key, %ld deposits\n", o.deposits);
    Measured m = drive(o, 1, {pid}, log);
    if (int status = benchproc::Stop(pid); status != 0)
        die(fmt::format("single key: exit status {}", status));
    return m;
}

// The token goes into a scratch /run of the watcher's own mount namespace.
constexpr const char* kWithToken =
    "tok=$1; shift; mount -t tmpfs none /run && mkdir -p /run/secrets/mereth && "
    "cat \"$tok\" >/run/secrets/mereth/kms-token && exec \"$@\"";

std::optional<Measured> thresholdRun(const Options& o, const std::string& dir, std::string& why) {
    constexpr int kT = 2, kN = 3;
    if (capture(o.watcher + " -help 2>&1").find("-cosign-addr") == std::string::npos) {
        why = "this plyth-watcher has no -cosign-addr: the co-signing layer is not in this build";
        return std::nullopt;
    }
    resetScene(kN);
    std::vector<std::string> endpoints, spkis;
    for (int i = 0; i < kN; ++i) {
        const std::string d = fmt::format("{}/node-{}", dir, i);
        ::mkdir(d.c_str(), 0700);
        newTLSKey(d + "/cosign-tls.pem", d + "/cosign-tls.pub.pem");
        spkis.push_back(d + "/cosign-tls.pub.pem");
        endpoints.push_back(fmt::format("127.0.0.1:{}", freePort()));
    }
    auto join = [](const std::vector<std::string>& v) {
        std::string out;
        for (const auto& s : v)
            out += (out.empty() ? "" : ",") + s;
        return out;
    };
    const std::string deal = dir + "/deal";
    ::mkdir(deal.c_str(), 0700);
    const std::string dealt = capture(fmt::format(
        "{} -t {} -n {} -out {} -endpoints {} -tls-keys {} -primes {} 2>&1", o.dealer, kT, kN, deal,
        join(endpoints), join(spkis), PLYTH_PAILLIER_FIXTURES "/safe_primes_1536.txt"));
    if (dealt.find("group address") == std::string::npos) {
        why = "plyth-dealer did not deal: " + dealt;
        return std::nullopt;
    }
    std::vector<pid_t> pids;
    std::vector<std::string> logs;
    static std::vector<std::unique_ptr<benchnode::LoopbackNode>> kms;
    for (int i = 0; i < kN; ++i) {
        const std::string d = fmt::format("{}/node-{}", dir, i);
        const std::string answer = readFile(fmt::format("{}/party-{}.json", deal, i));
        kms.push_back(std::make_unique<benchnode::LoopbackNode>(
            [answer](std::string_view, Clock::time_point) { return answer; }));
        writeFile(d + "/kms-token", randomHex(24));
        writeFile(d + "/tx.key", randomHex(31) + "02\n");
        std::vector<std::string> args{
            "unshare", "-m", "--", "sh", "-c", kWithToken, "sh", d + "/kms-token", o.watcher};
        for (auto& a : commonArgs(o, i))
            args.push_back(a);
        args.insert(args.end(),
                    {"--threshold", "--kms-endpoint=" + kms.back()->URL(),
                     fmt::format("--kms-key-path=node-{}", i), "--tx-key-path=" + d + "/tx.key",
                     "--cosign-addr=" + endpoints[static_cast<std::size_t>(i)],
                     "--cosign-tls-key=" + d + "/cosign-tls.pem"});
        logs.push_back(d + "/watcher.log");
        pids.push_back(benchproc::Spawn(args, logs.back()));
    }
    const auto end = Clock::now() + seconds(120);
    for (int i = 0; i < kN; ++i) {
        while (readFile(logs[static_cast<std::size_t>(i)]).find("mode=threshold") ==
               std::string::npos) {
            if (exited(pids[static_cast<std::size_t>(i)]) || Clock::now() > end) {
                for (pid_t p : pids)
                    benchproc::Stop(p);
                why = "a watcher did not start: see " + logs[static_cast<std::size_t>(i)];
                return std::nullopt;
            }
            std::this_thread::sleep_for(milliseconds(100));
        }
    }
    std::fprintf(stderr, "cosign_latency_bench: 2 of 3 up; %ld s for the pools to fill\n",
                 o.warmSeconds);
    std::this_thread::sleep_for(seconds(o.warmSeconds));
    std::fprintf(stderr, "cosign_latency_bench: threshold, %ld deposits\n", o.deposits);
    Measured m = drive(o, kT, pids, dir);
    for (pid_t p : pids)
        if (int status = benchproc::Stop(p); status != 0)
            die(fmt::format("threshold: exit status {}", status));
    return m;
}

struct Figure {
    std::string name, unit;
    std::optional<double> value;  // none: not measured in this run
    std::optional<double> floor;
    std::string goalOp;
    std::optional<double> goal;
    std::string note;
};

std::string jsonText(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += (c == '\n' ? ' ' : c);
    }
    return out + "\"";
}

std::string figuresJSON(const std::vector<Figure>& figures) {
    std::string out = "{\"figures\": [\n";
    for (std::size_t i = 0; i < figures.size(); ++i) {
        const Figure& f = figures[i];
        out += fmt::format(R"(  {{"name": {}, "unit": {}, "value": {}, "floor": {}, )"
                           R"("goal_op": {}, "goal": {}, "note": {}}}{})",
                           jsonText(f.name), jsonText(f.unit),
                           f.value ? fmt::format("{:.6g}", *f.value) : "null",
                           f.floor ? fmt::format("{:.6g}", *f.floor) : "null", jsonText(f.goalOp),
                           f.goal ? fmt::format("{:.6g}", *f.goal) : "null", jsonText(f.note),
                           i + 1 < figures.size() ? ",\n" : "\n");
    }
    return out + "]}\n";
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::vector<std::string> args(argv, argv + argc);
    for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
        const std::string& flag = args[i];
        const std::string& value = args[i + 1];
        if (flag == "--watcher") {
            o.watcher = value;
        } else if (flag == "--dealer") {
            o.dealer = value;
        } else if (flag == "--out") {
            o.out = value;
        } else if (flag == "--work") {
            o.work = value;
        } else if (flag == "--deposits") {
            o.deposits = std::clamp(std::atol(value.c_str()), 2L, 600L);
        } else if (flag == "--interval-ms") {
            o.intervalMs = std::clamp(std::atol(value.c_str()), 50L, 10000L);
        } else if (flag == "--warm-seconds") {
            o.warmSeconds = std::clamp(std::atol(value.c_str()), 0L, 600L);
        } else {
            die("unknown option " + flag);
        }
    }
    if (o.watcher.empty() || o.dealer.empty() || args.size() % 2 == 0)
        die("usage: cosign_latency_bench --watcher <plyth-watcher> --dealer <plyth-dealer> "
            "[--deposits n] [--interval-ms n] [--warm-seconds n] [--out file] [--work dir]");
    ::signal(SIGPIPE, SIG_IGN);
    std::string dir = o.work;
    if (dir.empty()) {
        char tmpl[] = "/tmp/cosign_latency_bench.XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
        dir = tmpl;
    } else if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        die("cannot make " + dir);
    }
    for (int i = 0; i < 3; ++i)
        nodeFor(i);
    resetScene(3);

    std::vector<Figure> figures;
    const Measured single = singleKeyRun(o, dir);
    if (single.deposits < static_cast<std::size_t>(o.deposits) / 2)
        die("single key: too few deposits relayed; see " + dir + "/single-key.log");
    const double singleMs = quantile(single.ownUs, 0.5) / 1000;
    const std::string rate = fmt::format("one deposit per {} ms", o.intervalMs);
    figures.push_back({"single key: deposit latency, own time, median", "ms", singleMs,
                       std::nullopt, "", std::nullopt,
                       fmt::format("{} deposits, {}", single.deposits, rate)});
    const Tail tail = tailOf(single.deposits);
    figures.push_back({fmt::format("single key: deposit latency, own time, {}", tail.name), "ms",
                       quantile(single.ownUs, tail.q) / 1000, std::nullopt, "", std::nullopt, ""});

    std::string why;
    if (auto th = thresholdRun(o, dir, why)) {
        std::size_t waited = 0;
        for (double us : th->ownUs)
            waited += us / 1000 > kNoPresignatureMs ? 1 : 0;
        figures.push_back({"2 of 3: deposit latency, own time, median", "ms",
                           quantile(th->ownUs, 0.5) / 1000, singleMs, "<=", singleMs + 5,
                           fmt::format("{} deposits, {}; floor: single key in this run; from the "
                                       "second co-signer's poll answer",
                                       th->deposits, rate)});
        const Tail thTail = tailOf(std::min(th->deposits, single.deposits));
        figures.push_back({fmt::format("2 of 3: deposit latency, own time, {}", thTail.name), "ms",
                           quantile(th->ownUs, thTail.q) / 1000,
                           quantile(single.ownUs, thTail.q) / 1000, "", std::nullopt,
                           fmt::format("{} deposits: the slowest took {:.1f} ms", th->deposits,
                                       quantile(th->ownUs, 1) / 1000)});
        figures.push_back({"2 of 3: deposits that waited for a presignature", "deposits",
                           static_cast<double>(waited), 0, "<=", 0,
                           fmt::format("own time over {} ms; the pools keep up with {} when 0",
                                       kNoPresignatureMs, rate)});
        figures.push_back({"2 of 3: raw transactions sent per deposit", "tx",
                           static_cast<double>(th->rawTxs) / static_cast<double>(th->deposits), 1,
                           "<=", 1, "the leader sends, the others only stand in"});
    } else {
        std::fprintf(stderr, "cosign_latency_bench: threshold side not run: %s\n", why.c_str());
        figures.push_back({"2 of 3: deposit latency, own time, median", "ms", std::nullopt,
                           singleMs, "", std::nullopt, "not run: " + why});
    }

    const std::string json = figuresJSON(figures);
    if (!o.out.empty()) std::ofstream(o.out) << json;
    for (const Figure& f : figures) {
        std::printf("%-52s %10s %-9s%s%s\n", f.name.c_str(),
                    f.value ? fmt::format("{:.4g}", *f.value).c_str() : "-", f.unit.c_str(),
                    f.floor ? fmt::format(" floor {:.4g}", *f.floor).c_str() : "",
                    f.note.empty() ? "" : ("  (" + f.note + ")").c_str());
    }
    std::fprintf(stderr, "cosign_latency_bench: logs in %s\n", dir.c_str());
    return 0;
}
