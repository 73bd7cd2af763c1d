// The service's counters in both modes: the same scenarios against the same scripted node,
// without a state and with one, told to the metrics as start-up wires them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "main/ports.h"
#include "metrics/service.h"
#include "relay/relay.h"
#include "state/store.h"
#include "support/fake_ports.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "watcher/evm_node.h"
#include "watcher/fakes.h"
#include "watcher/progress.h"
#include "watcher/watcher.h"
#include "watcher/watcher_access.h"

namespace watcher {
namespace {

using namespace std::chrono_literals;
using support::FakeSigner;
using support::LogCapture;
using testing::Deposit;
using testing::FakePlugin;

constexpr auto kPoll = 5s;
constexpr auto kTimeout = 2min;

// The families the scenarios move.
constexpr std::string_view kCounted[] = {
    "plyth_deposits_total",          "plyth_transactions_sent_total",
    "plyth_destination_nonce",       "plyth_backing_attestations_total",
    "plyth_backing_attested_amount", "plyth_backing_guard_refusals_total",
};

// Every sample of the counted families in an exposition, by series.
std::map<std::string, double> counted(const std::string& text) {
    std::map<std::string, double> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(at, nl - at);
        at = nl + 1;
        if (line.empty() || line[0] == '#') continue;
        const std::size_t space = line.rfind(' ');
        const std::string series = line.substr(0, space);
        const std::string name = series.substr(0, series.find('{'));
        for (std::string_view family : kCounted) {
            if (name == family) out[series] = std::stod(line.substr(space + 1));
        }
    }
    return out;
}

// The service over a scripted node, with or without a state, its counters in m.
struct Service {
    testing::Chain chain;  // outlives the node that answers from it
    support::HttpServer node;
    support::TempDir dir;
    std::shared_ptr<FakePlugin> plugin = std::make_shared<FakePlugin>();
    WallTime now = WallTime(std::chrono::seconds(1'800'000'000));
    metrics::ServiceMetrics m{{"single-key", kPoll, 10min}};
    std::unique_ptr<Watcher> w;

    explicit Service(bool durable) {
        chain.Serve(node);
        auto port = std::make_shared<app::SubmitterPort>(
            relay::NewRelay(node.URL(), "0x" + std::string(40, 'a'), testing::txSigner(), 96369)
                .value(),
            &m);
        config::Config cfg = config::DefaultConfig();
        cfg.BlockPollInterval = kPoll;
        w = NewWatcher(cfg, plugin, std::make_shared<FakeSigner>(), port);
        // As start-up does: the metrics beside the progress log.
        w->SetObserver(std::make_shared<ObserverList>(
            std::vector<std::shared_ptr<Observer>>{std::make_shared<ProgressLog>(), m.Watcher()}));
        if (!durable) return;
        m.EnableDepositState([] { return std::nullopt; });
        Durable d;
        d.State = state::NewStore(dir.Path("state"), testing::identity()).value();
        d.Now = [this] { return now; };
        d.Sender = port;
        d.TxTimeout = kTimeout;
        EXPECT_TRUE(w->UseState(std::move(d)));
    }
    void poll(std::vector<plugins::DepositEvent> events = {}) {
        plugin->ScriptPoll(plugins::PollResult{std::move(events), 20});
        watcher::detail::WatcherAccess::pollAndRelay(*w, base::Context::Background());
    }
    void attest(int total) {
        plugin->ScriptBacking(base::BigInt(total));
        watcher::detail::WatcherAccess::attestBacking(*w, base::Context::Background());
    }
};

struct CountCase {
    const char* name;
    std::function<void(Service&)> run;
    std::map<std::string, double> want;  // in both modes
    // With a state only: what receipts and replacements add, or where a second transaction
    // makes the figure differ.
    std::map<std::string, double> wantDurable;
};

const std::string kRelayed = R"(plyth_deposits_total{outcome="relayed"})";
const std::string kFailed = R"(plyth_deposits_total{outcome="failed"})";
const std::string kReverted = R"(plyth_deposits_total{outcome="reverted"})";
const std::string kReplaced = R"(plyth_deposits_total{outcome="replaced"})";
const std::string kSentDeposit = R"(plyth_transactions_sent_total{kind="deposit"})";
const std::string kSentBacking = R"(plyth_transactions_sent_total{kind="backing"})";
const std::string kNonce = "plyth_destination_nonce";
const std::string kAttested = R"(plyth_backing_attestations_total{outcome="attested"})";
const std::string kBackingFailed = R"(plyth_backing_attestations_total{outcome="failed"})";
const std::string kRefused = "plyth_backing_guard_refusals_total";
const std::string kAmount = "plyth_backing_attested_amount";

void refuseNextSend(Service& s) {
    s.chain.forcedSends.push_back(support::RPCError(-32000, "insufficient funds"));
}

TEST(Counting, EveryCounterMovesWithAndWithoutAState) {
    LogCapture log;
    const CountCase cases[] = {
        {"relayed",
         [](Service& s) {
             s.poll({Deposit(8, 1), Deposit(9, 2)});
             s.chain.Mine();
             s.poll();
         },
         {{kRelayed, 2}, {kFailed, 0}, {kSentDeposit, 2}, {kNonce, 2}},
         {{kReverted, 0}, {kReplaced, 0}}},
        {"failed",
         [](Service& s) {
             refuseNextSend(s);
             s.poll({Deposit(8, 1)});
         },
         {{kRelayed, 0}, {kFailed, 1}, {kSentDeposit, 0}, {kNonce, 0}},
         {}},
        {"reverted",
         [](Service& s) {
             s.chain.reverts = {1};
             s.poll({Deposit(8, 1)});
             s.chain.Mine();
             s.poll();
         },
         {{kRelayed, 1}, {kFailed, 0}, {kSentDeposit, 1}, {kNonce, 1}},
         {{kReverted, 1}, {kReplaced, 0}}},
        {"replaced",
         [](Service& s) {
             s.chain.minePrice = 1000;  // never mined at the node's price
             s.poll({Deposit(8, 1)});
             s.now += kTimeout;
             s.poll();
         },
         {{kRelayed, 1}, {kFailed, 0}, {kNonce, 1}},
         {{kReplaced, 1}, {kReverted, 0}, {kSentDeposit, 2}}},
        {"backing attested",
         [](Service& s) { s.attest(500); },
         {{kAttested, 1}, {kBackingFailed, 0}, {kSentBacking, 1}, {kNonce, 1}, {kAmount, 500}},
         {}},
        {"backing refused by the guard",
         [](Service& s) {
             s.attest(1000);
             s.attest(2001);
         },
         {{kAttested, 1}, {kRefused, 1}, {kSentBacking, 1}, {kAmount, 1000}},
         {}},
        {"backing failed",
         [](Service& s) {
             refuseNextSend(s);
             s.attest(500);
         },
         {{kAttested, 0}, {kBackingFailed, 1}, {kSentBacking, 0}, {kNonce, 0}},
         {}},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, double> got[2];
        for (bool durable : {false, true}) {
            SCOPED_TRACE(durable ? "with a state" : "without a state");
            Service s(durable);
            c.run(s);
            got[durable] = counted(s.m.Metrics().Expose());
            for (const auto& [series, v] : c.want) {
                EXPECT_EQ(got[durable][series], v) << series;
            }
        }
        for (const auto& [series, v] : c.wantDurable) {
            EXPECT_EQ(got[1][series], v) << series;
        }
        // Whatever both modes expose agrees, but for what a state adds.
        for (const auto& [series, v] : got[0]) {
            if (c.wantDurable.contains(series)) continue;
            EXPECT_EQ(got[1][series], v) << series;
        }
    }
}

}  // namespace
}  // namespace watcher
