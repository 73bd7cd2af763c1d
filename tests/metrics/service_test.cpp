#include "metrics/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "exposition.h"
#include "metrics/build_info.h"

namespace metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Sample;

ServiceMetrics* newMetrics() {
    return new ServiceMetrics(
        ServiceInfo{.Mode = "single-key", .PollInterval = 1h, .MaxPendingAge = 10min});
}

TEST(ServiceMetrics, HooksMoveTheirFamilies) {
    std::unique_ptr<ServiceMetrics> m(newMetrics());
    auto w = m->Watcher();
    w->PollSucceeded(1000, 994, 994);
    w->PollSucceeded(1200, 1194, 1100);  // a capped catch-up: behind the confirmed boundary
    w->PollFailed();
    w->DepositRelayed();
    w->DepositRelayed();
    w->DepositFailed();
    w->BackingAttested(base::BigInt("123456789012345678901234567890"), 1700000000);
    w->BackingRefused();
    w->BackingFailed();
    m->TransactionSent(TxKind::kDeposit, 7);
    m->TransactionSent(TxKind::kBacking, 8);
    auto src = m->RPC(Role::kSource);
    src->ObserveRPC("opnet_getLogs", net::RPCOutcome::kOK, 3ms);
    src->ObserveRPC("opnet_getLogs", net::RPCOutcome::kTimeout, 10s);
    m->RPC(Role::kDestination)
        ->ObserveRPC("eth_sendRawTransaction", net::RPCOutcome::kRPCError, 40ms);

    const std::string text = m->Metrics().Expose();
    struct Want {
        const char* series;
        double value;
    };
    // clang-format off
    const Want wants[] = {
        {"plyth_source_head_position",                               1200},
        {"plyth_source_confirmed_position",                          1194},
        {"plyth_source_position",                                    1100},
        {"plyth_source_lag_positions",                               100},
        {"plyth_source_polls_total{outcome=\"ok\"}",                 2},
        {"plyth_source_polls_total{outcome=\"failed\"}",             1},
        {"plyth_deposits_total{outcome=\"relayed\"}",                2},
        {"plyth_deposits_total{outcome=\"failed\"}",                 1},
        {"plyth_transactions_sent_total{kind=\"deposit\"}",          1},
        {"plyth_transactions_sent_total{kind=\"backing\"}",          1},
        {"plyth_destination_nonce",                                  8},
        {"plyth_backing_attested_amount",                            1.2345678901234568e29},
        {"plyth_backing_last_attested_timestamp_seconds",            1700000000},
        {"plyth_backing_guard_refusals_total",                       1},
        {"plyth_backing_attestations_total{outcome=\"attested\"}",   1},
        {"plyth_backing_attestations_total{outcome=\"failed\"}",     1},
        {"plyth_rpc_requests_total{role=\"source\",method=\"opnet_getLogs\",outcome=\"ok\"}",      1},
        {"plyth_rpc_requests_total{role=\"source\",method=\"opnet_getLogs\",outcome=\"timeout\"}", 1},
        {"plyth_rpc_requests_total{role=\"destination\",method=\"eth_sendRawTransaction\","
         "outcome=\"rpc_error\"}",                                   1},
        {"plyth_rpc_request_duration_seconds_bucket{role=\"source\",method=\"opnet_getLogs\","
         "le=\"0.005\"}",                                            1},
        {"plyth_rpc_request_duration_seconds_bucket{role=\"source\",method=\"opnet_getLogs\","
         "le=\"10\"}",                                               2},
        {"plyth_rpc_request_duration_seconds_count{role=\"source\",method=\"opnet_getLogs\"}", 2},
    };
    // clang-format on
    for (const auto& want : wants) {
        SCOPED_TRACE(want.series);
        EXPECT_EQ(Sample(text, want.series), want.value);
    }
    const std::string info = "plyth_build_info{version=\"" + std::string(Version()) +
                             "\",commit=\"" + std::string(Commit()) + "\",mode=\"single-key\"}";
    EXPECT_EQ(Sample(text, info), 1) << text;
    for (std::string prefix : {"", "plyth_"}) {
        SCOPED_TRACE(prefix);
        EXPECT_GT(Sample(text, prefix + "process_resident_memory_bytes").value_or(0), 1 << 20);
        EXPECT_GT(Sample(text, prefix + "process_open_fds").value_or(0), 2);
        EXPECT_GT(Sample(text, prefix + "process_start_time_seconds").value_or(0), 1.7e9);
        EXPECT_GE(Sample(text, prefix + "process_cpu_seconds_total").value_or(-1), 0);
    }
    EXPECT_LT(Sample(text, "plyth_source_last_success_age_seconds").value_or(99), 60);
    // The durable state's families exist only once it is there.
    EXPECT_EQ(text.find("plyth_deposits_pending"), std::string::npos);
}

TEST(ServiceMetrics, ExpositionPassesPromtool) {
    std::unique_ptr<ServiceMetrics> m(newMetrics());
    m->Watcher()->PollSucceeded(10, 4, 4);
    m->Watcher()->DepositRelayed();
    m->RPC(Role::kKMS)->ObserveRPC("secrets", net::RPCOutcome::kHTTPError, 2ms);
    DepositStateMetrics& state = m->EnableDepositState([] { return std::nullopt; });
    state.Pending.Set(2);
    state.Reverted.Inc();
    const std::string text = m->Metrics().Expose();
    auto checked = testing::Promtool(text);
    if (!checked) GTEST_SKIP() << "promtool not installed (scripts/setup installs it)";
    EXPECT_EQ(checked->Status, 0) << checked->Output << "\n" << text;
    EXPECT_EQ(checked->Output, "");
    EXPECT_EQ(Sample(text, "plyth_deposits_pending"), 2);
    EXPECT_EQ(Sample(text, "plyth_deposits_total{outcome=\"reverted\"}"), 1);
    EXPECT_EQ(Sample(text, "plyth_deposits_total{outcome=\"replaced\"}"), 0);
}

struct SourceCase {
    const char* name;
    std::optional<bool> lastOK;
    base::Duration since;
    bool wantOK;
    const char* wantState;
};
struct DestCase {
    const char* name;
    std::optional<bool> answered;
    bool wantOK;
    const char* wantState;
};
struct PendingCase {
    const char* name;
    std::optional<base::Duration> oldest;
    bool wantOK;
    const char* wantState;
};
TEST(Readiness, ChecksAndTheirStates) {
    // clang-format off
    const SourceCase sources[] = {
        {"before the first poll", std::nullopt, 0s,  false, "no poll has ended yet"},
        {"last poll failed",      false,        1s,  false, "the last poll failed"},
        {"recent success",        true,         14s, true,  "last successful poll 14s ago"},
        {"exactly at the limit",  true,         15s, true,  "last successful poll 15s ago"},
        {"stale success",         true,         16s, false,
         "last successful poll 16s ago, over the limit of 15s"},
    };
    const DestCase dests[] = {
        {"not asked yet", std::nullopt, true,  "not asked yet"},
        {"answered",      true,         true,  "answered the last request, 3s ago"},
        {"no answer",     false,        false, "no answer to the last request, 3s ago"},
    };
    const PendingCase pendings[] = {
        {"nothing pending", std::nullopt, true,  "no deposit pending"},
        {"young",           9min,         true,  "oldest pending deposit waits 9m0s"},
        {"too old",         11min,        false,
         "oldest pending deposit waits 11m0s, over the limit of 10m0s"},
    };
    // clang-format on
    for (const auto& c : sources) {
        SCOPED_TRACE(c.name);
        CheckResult r = CheckSource(c.lastOK, c.since, 15s);
        EXPECT_EQ(r.OK, c.wantOK);
        EXPECT_EQ(r.State, c.wantState);
    }
    for (const auto& c : dests) {
        SCOPED_TRACE(c.name);
        CheckResult r = CheckDestination(c.answered, 3s);
        EXPECT_EQ(r.OK, c.wantOK);
        EXPECT_EQ(r.State, c.wantState);
    }
    for (const auto& c : pendings) {
        SCOPED_TRACE(c.name);
        CheckResult r = CheckPendingAge(c.oldest, 10min);
        EXPECT_EQ(r.OK, c.wantOK);
        EXPECT_EQ(r.State, c.wantState);
    }
    EXPECT_TRUE(CheckPosition(false).OK);
    const CheckResult regressed = CheckPosition(true);
    EXPECT_FALSE(regressed.OK);
    EXPECT_EQ(regressed.State,
              "the source reports a newest position below the watcher's; reading again from an "
              "earlier position");
}

// The gauges show nothing before the first read (a 0 would read as an empty wallet), then the
// last read; /ready turns on the last read that succeeded, whatever fails after it.
TEST(ServiceMetrics, WalletGaugesAndReadyFollowTheLastRead) {
    std::unique_ptr<ServiceMetrics> m(newMetrics());
    m->Watcher()->PollSucceeded(5, 0, 0);
    const std::string exposed = m->Metrics().Expose();
    EXPECT_THAT(exposed, HasSubstr("# TYPE plyth_wallet_balance_wei gauge"));
    EXPECT_EQ(Sample(exposed, "plyth_wallet_balance_wei"), std::nullopt);
    EXPECT_EQ(Sample(exposed, "plyth_destination_gas_price_wei"), std::nullopt);

    auto w = m->Watcher();
    w->WalletReadFailed();
    EXPECT_EQ(m->Serve("/ready").Status, 200);
    const base::BigInt max = (base::BigInt(1) << 256) - 1;
    w->WalletRead({max, 3, 3000000, watcher::WalletLevel::kFunded});
    EXPECT_EQ(Sample(m->Metrics().Expose(), "plyth_wallet_balance_wei"), max.convert_to<double>());
    EXPECT_EQ(Sample(m->Metrics().Expose(), "plyth_destination_gas_price_wei"), 3);
    EXPECT_EQ(m->Serve("/ready").Status, 200);
    w->WalletRead({2999999, 3, 3000000, watcher::WalletLevel::kEmpty});
    EXPECT_EQ(Sample(m->Metrics().Expose(), "plyth_wallet_balance_wei"), 2999999);
    Answer a = m->Serve("/ready");
    EXPECT_EQ(a.Status, 503);
    EXPECT_THAT(a.Body, HasSubstr("\"wallet\":{\"ok\":false,\"state\":\"balance 2999999 wei "
                                  "cannot pay one transaction of 3000000 wei\"}"));
    w->WalletReadFailed();
    EXPECT_EQ(m->Serve("/ready").Status, 503);
    w->WalletRead({3000000, 3, 3000000, watcher::WalletLevel::kLow});
    EXPECT_EQ(m->Serve("/ready").Status, 200);
    if (auto checked = testing::Promtool(m->Metrics().Expose())) {
        EXPECT_EQ(checked->Status, 0) << checked->Output;
    }
}

TEST(ServiceMetrics, RoutesAnswerWithTheChecksState) {
    std::unique_ptr<ServiceMetrics> m(newMetrics());
    EXPECT_EQ(m->Serve("/live").Status, 503);  // before the loops run
    m->Watcher()->Running(true);
    EXPECT_EQ(m->Serve("/live").Status, 200);
    EXPECT_EQ(m->Serve("/live").Body, "{\"live\":true}\n");

    Answer a = m->Serve("/ready");
    EXPECT_EQ(a.Status, 503);
    EXPECT_EQ(a.ContentType, "application/json");
    EXPECT_EQ(a.Body,
              "{\"checks\":{\"destination\":{\"ok\":true,\"state\":\"not asked yet\"},"
              "\"source\":{\"ok\":false,\"state\":\"no poll has ended yet\"},"
              "\"wallet\":{\"ok\":true,\"state\":\"not read yet\"}},\"ready\":false}\n");

    EXPECT_EQ(Sample(m->Metrics().Expose(), "plyth_ready"), 0);
    m->Watcher()->PollSucceeded(5, 0, 0);
    EXPECT_EQ(m->Serve("/ready").Status, 200);
    EXPECT_EQ(Sample(m->Metrics().Expose(), "plyth_ready"), 1);
    // A destination that stops answering makes the service unready; a cancelled request at
    // shutdown says nothing about it.
    auto dest = m->RPC(Role::kDestination);
    dest->ObserveRPC("eth_gasPrice", net::RPCOutcome::kUnreachable, 1ms);
    EXPECT_EQ(m->Serve("/ready").Status, 503);
    dest->ObserveRPC("eth_gasPrice", net::RPCOutcome::kCanceled, 1ms);
    EXPECT_EQ(m->Serve("/ready").Status, 503);
    dest->ObserveRPC("eth_gasPrice", net::RPCOutcome::kRPCError, 1ms);
    EXPECT_EQ(m->Serve("/ready").Status, 200);
    m->Watcher()->PollFailed();
    EXPECT_THAT(m->Serve("/ready").Body, HasSubstr("\"the last poll failed\""));

    // The durable state's check joins the others.
    std::optional<base::Duration> oldest = 11min;
    m->Watcher()->PollSucceeded(6, 0, 0);
    m->EnableDepositState([&oldest] { return oldest; });
    EXPECT_EQ(m->Serve("/ready").Status, 503);
    oldest.reset();
    EXPECT_EQ(m->Serve("/ready").Status, 200);

    Answer text = m->Serve("/metrics");
    EXPECT_EQ(text.ContentType, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(m->Serve("/other").Status, 404);
    m->Watcher()->Running(false);
    EXPECT_EQ(m->Serve("/live").Status, 503);
}

// A 2-of-3 node with one reason and one party counted, its peers up as given.
CosignReading cosignReading(std::size_t partiesUp) {
    return CosignReading{.Parties = 3,
                         .Threshold = 2,
                         .PartiesUp = partiesUp,
                         .Pooled = 4,
                         .Failures = {{"too_few_cosigners", 2}, {"not_signed", 0}},
                         .Blamed = {0, 5, 0}};
}

TEST(Readiness, CosignCheckAllowsTooFewPartiesForTheGraceOnly) {
    struct Case {
        const char* name;
        std::size_t up;
        std::optional<base::Duration> shortFor;
        bool wantOK;
        const char* wantState;
    };
    // clang-format off
    const Case cases[] = {
        {"all up",           3, std::nullopt, true,  "3 of 3 parties up, 2 needed"},
        {"the threshold up", 2, std::nullopt, true,  "2 of 3 parties up, 2 needed"},
        {"short, in grace",  1, 30s,          true,  "1 of 3 parties up, 2 needed for 30s, within the limit of 1m0s"},
        {"short too long",   1, 61s,          false, "1 of 3 parties up, 2 needed for 1m1s, over the limit of 1m0s"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CheckResult r = CheckCosigners(cosignReading(c.up), c.shortFor, 1min);
        EXPECT_EQ(r.OK, c.wantOK);
        EXPECT_EQ(r.State, c.wantState);
    }
}

// The families exist in threshold mode only, pass promtool, and the alert rules read them: too
// few parties up fires, and a failure count that does not rise stays quiet.
TEST(ServiceMetrics, CosignFamiliesInThresholdModeOnly) {
    std::unique_ptr<ServiceMetrics> m(newMetrics());
    m->Watcher()->PollSucceeded(5, 0, 0);
    EXPECT_EQ(m->Metrics().Expose().find("plyth_cosign_"), std::string::npos);
    std::size_t up = 3;
    m->EnableCosign([&up] { return cosignReading(up); }, 0s);
    const std::string text = m->Metrics().Expose();
    struct Want {
        const char* series;
        double value;
    };
    // clang-format off
    const Want wants[] = {
        {"plyth_cosign_parties",                                               3},
        {"plyth_cosign_threshold",                                             2},
        {"plyth_cosign_peers_up",                                              2},
        {"plyth_cosign_presignatures",                                         4},
        {"plyth_cosign_sign_failures_total{reason=\"too_few_cosigners\"}",     2},
        {"plyth_cosign_sign_failures_total{reason=\"not_signed\"}",            0},
        {"plyth_cosign_blamed_total{party=\"1\"}",                             5},
        {"plyth_cosign_blamed_total{party=\"2\"}",                             0},
    };
    // clang-format on
    for (const auto& want : wants) {
        SCOPED_TRACE(want.series);
        EXPECT_EQ(Sample(text, want.series), want.value) << text;
    }
    if (auto checked = testing::Promtool(text)) {
        EXPECT_EQ(checked->Status, 0) << checked->Output << "\n" << text;
        EXPECT_EQ(checked->Output, "");
    }
    EXPECT_EQ(m->Serve("/ready").Status, 200);
    EXPECT_THAT(m->Serve("/status").Body,
                HasSubstr("\"cosign\":{\"parties\":3,\"parties_up\":3,\"presignatures\":4,"
                          "\"threshold\":2}"));

    up = 1;
    m->Serve("/ready");  // the first reading with too few starts their time
    Answer a = m->Serve("/ready");
    EXPECT_EQ(a.Status, 503);
    EXPECT_THAT(a.Body, HasSubstr("\"cosign\":{\"ok\":false,\"state\":\"1 of 3 parties up, 2 "
                                  "needed for 0s, over the limit of 0s\"}"));
    const double scrapedAt = 1.7e9;
    if (auto checked = testing::PromtoolRules(
            PLYTH_ALERT_RULES, m->Metrics().Expose(), scrapedAt, {"PlythCosignSignFailures"},
            {{"PlythCosignTooFewParties",
              "only 1 co-signing parties, this node included, are up: too few to sign; see GET "
              "/ready's cosign check"}})) {
        EXPECT_EQ(checked->Status, 0) << checked->Output;
    }
    up = 2;
    EXPECT_EQ(m->Serve("/ready").Status, 200);
    if (auto checked = testing::PromtoolQuietRules(PLYTH_ALERT_RULES, m->Metrics().Expose(),
                                                   scrapedAt, {"PlythCosignTooFewParties"})) {
        EXPECT_EQ(checked->Status, 0) << checked->Output;
    }
}

}  // namespace
}  // namespace metrics
