// The watcher over the real OP_NET plugin, signer and relay, against scripted loopback nodes
// that fail in the ways real nodes do. Cycles are driven one at a time, so each case states
// exactly what one failed tick may and may not change.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/log.h"
#include "codec/rlp.h"
#include "config/config.h"
#include "main/ports.h"
#include "net/http_client.h"
#include "plugins/opnet.h"
#include "relay/relay.h"
#include "signer/signer.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/test_keys.h"
#include "watcher/watcher.h"
#include "watcher/watcher_access.h"

namespace faults {
namespace {

using namespace std::chrono_literals;
using support::Reply;

constexpr std::string_view kKeyHex = support::kTestKeyHex;
// The sending account's pending transaction count before the tests send anything.
constexpr std::uint64_t kFirstNonce = 5;
constexpr std::uint64_t kStartPos = 10;
constexpr std::uint64_t kDepth = 2;

// The lines, each URL of a scripted node written as "URL".
std::vector<std::string> withURLs(std::vector<std::string> lines,
                                  const std::vector<std::string>& urls) {
    for (std::string& line : lines) {
        for (const auto& url : urls) {
            for (auto at = line.find(url); at != std::string::npos; at = line.find(url))
                line.replace(at, url.size(), "URL");
        }
    }
    return lines;
}

// Answers a poll with the failing plugin until told otherwise, then with the working one.
class SwitchPlugin final : public plugins::ChainPlugin {
public:
    SwitchPlugin(std::shared_ptr<const plugins::ChainPlugin> failing,
                 std::shared_ptr<const plugins::ChainPlugin> working)
        : failing_(std::move(failing)), working_(std::move(working)) {}
    void Heal() { healed_ = true; }
    std::uint64_t ChainID() const override { return working_->ChainID(); }
    std::string Name() const override { return working_->Name(); }
    base::Result<plugins::PollResult> PollDeposits(const base::Context& ctx,
                                                   std::uint64_t from) const override {
        return (healed_ ? working_ : failing_)->PollDeposits(ctx, from);
    }
    base::Result<base::BigInt> QueryBacking(const base::Context& ctx) const override {
        return (healed_ ? working_ : failing_)->QueryBacking(ctx);
    }

private:
    std::shared_ptr<const plugins::ChainPlugin> failing_, working_;
    std::atomic<bool> healed_{false};
};

// The value of an RLP integer item in its complete encoding.
std::uint64_t rlpUint(base::ByteView item) {
    if (item.size() == 1 && item[0] < 0x80) return item[0];
    std::uint64_t v = 0;
    for (std::size_t i = 1; i < item.size(); ++i)
        v = (v << 8) | item[i];
    return v;
}

// A lock event of the given deposit nonce, as the node's log data.
std::string lockEventHex(std::uint64_t nonce) {
    base::Bytes b(plugins::kOPNETLockEventSize, 0);
    for (int i = 0; i < 8; ++i)
        b[88 + i] = static_cast<std::uint8_t>(nonce >> (56 - 8 * i));
    b[127] = static_cast<std::uint8_t>(nonce);
    b[159] = 100;
    return "0x" + base::HexEncode(b);
}

// The source node: a chain whose tip the test sets, with one deposit (nonce 1) in block 12
// and one (nonce 2) in block 15. While a fault is set, every log request of a block after
// 11 gets it.
class SourceNode {
public:
    SourceNode() {
        server.OnRPC("opnet_blockNumber", [this](const support::RecordedRequest&) {
            return support::RPCResult(fmt::format("\"0x{:x}\"", tip.load()));
        });
        server.OnRPC("opnet_getLogs", [this](const support::RecordedRequest& r) {
            std::uint64_t block =
                std::stoull(r.RPCParams[0]["fromBlock"].get<std::string>(), nullptr, 16);
            {
                std::lock_guard lock(mu);
                blocksRead.push_back(block);
                if (fault && block > 11) return *fault;
            }
            std::uint64_t nonce = block == 12 ? 1 : block == 15 ? 2 : 0;
            if (nonce == 0) return support::RPCResult("[]");
            return support::RPCResult(
                fmt::format(R"([{{"transactionHash":"0xd{}","topics":["{}"],"data":"{}"}}])", nonce,
                            plugins::kOPNETLockTopic, lockEventHex(nonce)));
        });
    }
    void SetFault(std::optional<Reply> f) {
        std::lock_guard lock(mu);
        fault = std::move(f);
    }

    support::HttpServer server;
    std::atomic<std::uint64_t> tip{16};
    std::mutex mu;
    std::optional<Reply> fault;
    std::vector<std::uint64_t> blocksRead;
};

// The destination node: it keeps the transactions it takes and answers the pending count
// from them; the same signed bytes sent again are the same transaction. A fault set for the
// next send is used once; a fault that "takes" the transaction keeps it although the relay
// sees a failure, like a node that accepted the transaction and then lost the connection.
class DestNode {
public:
    DestNode() {
        server.OnRPC("eth_getTransactionCount", [this](const support::RecordedRequest&) {
            std::lock_guard lock(mu);
            if (!forcedCounts.empty()) {
                std::string forced = forcedCounts.front();
                forcedCounts.pop_front();
                return support::RPCResult("\"" + forced + "\"");
            }
            return support::RPCResult(fmt::format("\"0x{:x}\"", kFirstNonce + taken.size()));
        });
        server.OnRPC("eth_gasPrice", support::RPCResult("\"0x3b9aca00\""));
        server.OnRPC("eth_sendRawTransaction", [this](const support::RecordedRequest& r) {
            std::string raw = r.RPCParams[0].get<std::string>();
            auto bytes = base::HexDecode(raw.substr(2));
            auto items = codec::RlpDecodeList(*bytes);
            std::uint64_t nonce = rlpUint((*items)[0]);
            std::lock_guard lock(mu);
            ++sends;
            bool takes = true;
            std::optional<Reply> fault = std::exchange(nextFault, std::nullopt);
            if (fault) takes = faultTakes;
            if (takes && std::find(taken.begin(), taken.end(), raw) == taken.end()) {
                taken.push_back(raw);
                nonces.push_back(nonce);
            }
            if (fault) return *fault;
            return support::RPCResult(fmt::format("\"0x{:064x}\"", nonce));
        });
    }
    void FailNextSend(Reply f, bool takes) {
        std::lock_guard lock(mu);
        nextFault = std::move(f);
        faultTakes = takes;
    }
    // The nonces of the distinct transactions taken, in order.
    std::vector<std::uint64_t> Nonces() {
        std::lock_guard lock(mu);
        return nonces;
    }
    std::size_t Sends() {
        std::lock_guard lock(mu);
        return sends;
    }

    support::HttpServer server;
    std::mutex mu;
    std::optional<Reply> nextFault;
    bool faultTakes = false;
    std::deque<std::string> forcedCounts;  // transaction counts answered instead, one a read
    std::size_t sends = 0;
    std::vector<std::string> taken;
    std::vector<std::uint64_t> nonces;
};

// The service's objects over the two nodes; the plugin's client gives up after 300 ms.
struct Rig {
    explicit Rig(bool sourceRefuses = false) {
        auto working = std::make_shared<plugins::OPNETPlugin>(source.server.URL(), "bridge",
                                                              net::HttpClient(300ms));
        if (sourceRefuses) {
            // A port that was just free: nothing listens there.
            std::string dead;
            {
                support::HttpServer gone;
                dead = gone.URL();
            }
            sw = std::make_shared<SwitchPlugin>(
                std::make_shared<plugins::OPNETPlugin>(dead, "bridge", net::HttpClient(300ms)),
                working);
            urls.push_back(dead);
            plugin = sw;
        } else {
            plugin = working;
        }
        urls.push_back(source.server.URL());
        urls.push_back(dest.server.URL());
        auto key = base::HexDecode(kKeyHex);
        auto s = signer::NewSigner(*key);
        if (!s) std::abort();
        auto shared = std::make_shared<const signer::Signer>(std::move(*s));
        auto r = relay::NewRelay(dest.server.URL(), "0x5fbdb2315678afecb367f032d93f642f64180aa3",
                                 shared, 1337);
        if (!r) std::abort();
        config::Config cfg = config::DefaultConfig();
        cfg.StartBlock = kStartPos;
        cfg.ConfirmationDepth = kDepth;
        w = watcher::NewWatcher(cfg, plugin, std::make_shared<app::AttestationPort>(shared),
                                std::make_shared<app::SubmitterPort>(std::move(*r)));
    }

    // One cycle; its log lines.
    std::vector<std::string> Tick() {
        watcher::detail::WatcherAccess::pollAndRelay(*w, base::Context::Background());
        return withURLs(log.Take(), urls);
    }

    support::LogCapture log;
    SourceNode source;
    DestNode dest;
    std::shared_ptr<SwitchPlugin> sw;
    std::shared_ptr<const plugins::ChainPlugin> plugin;
    std::unique_ptr<watcher::Watcher> w;
    std::vector<std::string> urls;
};

const std::vector<std::string> kFirstGoodTick = {
    "watcher: deposit block=12 nonce=1 recipient=0000000000000000000000000000000000000001 "
    "amount=100",
    "watcher: deposit relayed nonce=1 "
    "tx=0x0000000000000000000000000000000000000000000000000000000000000005",
    "watcher: processed 1 deposits through pos=14 (tip=16 depth=2)",
};

// What a failed source tick must leave: the error line, the position, no transaction.
void expectFailedTick(Rig& rig, const std::vector<std::string>& lines, const std::string& want) {
    EXPECT_EQ(lines, std::vector<std::string>{want});
    EXPECT_EQ(watcher::detail::WatcherAccess::lastPos(*rig.w), kStartPos);
    EXPECT_EQ(rig.dest.Sends(), 0u);
}

// The two good ticks after a failure: the confirmed deposit is relayed, the one above the
// confirmation depth waits for the tick that confirms it, and each transaction has a nonce
// of its own.
void expectRecovery(Rig& rig) {
    rig.source.tip = 16;
    EXPECT_EQ(rig.Tick(), kFirstGoodTick);
    EXPECT_EQ(watcher::detail::WatcherAccess::lastPos(*rig.w), 14u);
    rig.source.tip = 17;
    auto third = rig.Tick();
    ASSERT_EQ(third.size(), 3u);
    EXPECT_EQ(third[2], "watcher: processed 1 deposits through pos=15 (tip=17 depth=2)");
    EXPECT_EQ(watcher::detail::WatcherAccess::lastPos(*rig.w), 15u);
    EXPECT_EQ(rig.dest.Nonces(), (std::vector<std::uint64_t>{kFirstNonce, kFirstNonce + 1}));
}

struct SourceFault {
    const char* name;
    Reply reply;
    const char* wantLine;
};

std::string truncatedLogs() {
    std::string body = support::RPCResult("[]").Body;
    return body.substr(0, body.size() / 2);
}

TEST(NodeFaults, FailedSourcePollCostsOnlyTheTick) {
    // clang-format off
    const SourceFault cases[] = {
        {"hangs past the time limit", support::RPCResult("[]").After(3s),
         "watcher: poll error: opnet: block 12: Post \"URL\": time limit exceeded"},
        {"answers 500 with text", Reply::Text("internal error", 500),
         "watcher: poll error: opnet: block 12: rpc decode: invalid character 'i' at offset 0"},
        {"answers an HTML page", [] { Reply r = Reply::Text("<html><body>502 Bad Gateway</body></html>", 502); r.ContentType = "text/html"; return r; }(),
         "watcher: poll error: opnet: block 12: rpc decode: invalid character '<' at offset 0"},
        {"answers truncated JSON", Reply::JSON(truncatedLogs()),
         "watcher: poll error: opnet: block 12: rpc decode: unexpected end of JSON input"},
        {"answers the wrong shape", support::RPCResult(R"({"logs":[]})"),
         "watcher: poll error: opnet: block 12: parse logs: cannot read object as list"},
        {"answers a list of the wrong items", support::RPCResult(R"([{"transactionHash":7}])"),
         "watcher: poll error: opnet: block 12: parse logs: [0].transactionHash: cannot read number 7 as string"},
        {"drops the connection mid-body", support::RPCResult(R"([{"transactionHash":"0x1","data":"0x"}])").Dropped(Reply::Drop::MidBody),
         "watcher: poll error: opnet: block 12: Post \"URL\": connection closed before the end of the body"},
        {"drops the connection before answering", support::RPCResult("[]").Dropped(Reply::Drop::BeforeAnswer),
         "watcher: poll error: opnet: block 12: Post \"URL\": connection closed before any response"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.source.SetFault(c.reply);
        expectFailedTick(rig, rig.Tick(), c.wantLine);
        rig.source.SetFault(std::nullopt);
        expectRecovery(rig);
    }
}

TEST(NodeFaults, RefusedSourceConnectionCostsOnlyTheTick) {
    Rig rig(/*sourceRefuses=*/true);
    expectFailedTick(rig, rig.Tick(),
                     "watcher: poll error: opnet: get height: Post \"URL\": connection refused");
    expectFailedTick(rig, rig.Tick(),
                     "watcher: poll error: opnet: get height: Post \"URL\": connection refused");
    rig.sw->Heal();
    expectRecovery(rig);
}

struct DestFault {
    const char* name;
    Reply reply;
    bool nodeTakesTx;       // the node kept the transaction although the relay saw a failure
    const char* wantError;  // nullptr: the client's one resend on a fresh connection succeeds
};

TEST(NodeFaults, FailedSendNeverReusesANonce) {
    // clang-format off
    const DestFault cases[] = {
        {"answers 500 with text", Reply::Text("internal error", 500), false,
         "relay send raw tx: rpc decode: invalid character 'i' at offset 0"},
        {"answers an HTML page", Reply::Text("<html>bad gateway</html>", 502), false,
         "relay send raw tx: rpc decode: invalid character '<' at offset 0"},
        {"rejects the transaction", support::RPCError(-32000, "nonce too low"), false,
         "relay send raw tx: rpc error -32000: nonce too low"},
        {"takes it, then answers truncated JSON", Reply::JSON(R"({"jsonrpc":"2.0","id":1,"res)"), true,
         "relay send raw tx: rpc decode: unexpected end of JSON input"},
        {"takes it, then drops mid-body", support::RPCResult("\"0xabcdef\"").Dropped(Reply::Drop::MidBody), true,
         "relay send raw tx: Post \"URL\": connection closed before the end of the body"},
        {"takes it, then drops before answering", support::RPCResult("\"0xab\"").Dropped(Reply::Drop::BeforeAnswer), true,
         nullptr},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.dest.FailNextSend(c.reply, c.nodeTakesTx);
        rig.source.tip = 16;
        auto lines = rig.Tick();
        ASSERT_EQ(lines.size(), 3u);
        if (c.wantError != nullptr) {
            EXPECT_EQ(lines[1],
                      std::string("watcher: deposit error block=12 nonce=1: ") + c.wantError);
        } else {
            EXPECT_EQ(lines, kFirstGoodTick);
        }
        // A failed deposit is not retried: the position moves on past it.
        EXPECT_EQ(watcher::detail::WatcherAccess::lastPos(*rig.w), 14u);

        rig.source.tip = 17;
        lines = rig.Tick();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_TRUE(lines[1].starts_with("watcher: deposit relayed nonce=2 tx=")) << lines[1];
        // Whatever the node kept, the next transaction takes the next free nonce.
        auto nonces = rig.dest.Nonces();
        std::vector<std::uint64_t> want{kFirstNonce};
        if (c.nodeTakesTx) want.push_back(kFirstNonce + 1);
        EXPECT_EQ(nonces, want);
    }
}

// Without a state a deposit whose attempt failed is not tried again, so a count lied once
// must cost a second read, not the deposit.
TEST(NodeFaults, OneLiedNonceCountStrandsNothing) {
    Rig rig;
    rig.dest.forcedCounts = {"0x8000000000000000"};
    rig.source.tip = 16;
    auto lines = rig.Tick();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], fmt::format("relay: WARNING \u2014 account nonce 9223372036854775808 "
                                    "refused (confirmed {}, last known 0)",
                                    kFirstNonce));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()),
              std::vector<std::string>(kFirstGoodTick.begin() + 1, kFirstGoodTick.end()));
    rig.source.tip = 17;
    lines = rig.Tick();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[1].starts_with("watcher: deposit relayed nonce=2 tx=")) << lines[1];
    EXPECT_EQ(rig.dest.Nonces(), (std::vector<std::uint64_t>{kFirstNonce, kFirstNonce + 1}));
}

}  // namespace
}  // namespace faults
