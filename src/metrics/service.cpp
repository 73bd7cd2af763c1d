#include "metrics/service.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "metrics/build_info.h"
#include "metrics/process.h"

namespace metrics {
namespace {

using std::chrono::duration;
using std::chrono::nanoseconds;

// Request latencies from a loopback round trip to the longest client time limit.
const std::vector<double> kRPCBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                        0.25,  0.5,    1,     2.5,  5,     10,   30};

std::string_view roleName(Role role) {
    switch (role) {
        case Role::kSource:
            return "source";
        case Role::kDestination:
            return "destination";
        case Role::kKMS:
            return "kms";
    }
    return "unknown";
}

bool answered(net::RPCOutcome o) {
    return o == net::RPCOutcome::kOK || o == net::RPCOutcome::kRPCError ||
           o == net::RPCOutcome::kBadAnswer || o == net::RPCOutcome::kHTTPError;
}

double unixNow() {
    return duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A total wider than a double's mantissa is shown rounded; the exact one is in the logs.
double approx(const base::BigInt& v) {
    return v.convert_to<double>();
}

}  // namespace

class ServiceMetrics::RPCMetrics final : public net::RPCObserver {
public:
    RPCMetrics(ServiceMetrics& m, Role role) : m_(m), role_(role) {}

    void ObserveRPC(std::string_view method,
                    net::RPCOutcome outcome,
                    base::Duration elapsed) const override {
        const std::string_view role = roleName(role_);
        m_.rpcRequests_.With({role, method, net::OutcomeName(outcome)}).Inc();
        m_.rpcSeconds_.With({role, method}).Observe(duration<double>(elapsed).count());
        if (role_ == Role::kDestination && outcome != net::RPCOutcome::kCanceled) {
            m_.destAnswered_.store(answered(outcome) ? 1 : 2, std::memory_order_relaxed);
            m_.destLast_.store(nowNanos(), std::memory_order_relaxed);
        }
    }

private:
    ServiceMetrics& m_;
    Role role_;
};

class ServiceMetrics::WatcherMetrics final : public watcher::Observer {
public:
    explicit WatcherMetrics(ServiceMetrics& m) : m_(m) {}

    void Running(bool running) override { m_.running_.store(running); }
    void PollSucceeded(std::uint64_t head, std::uint64_t confirmed, std::uint64_t pos) override {
        m_.head_.Set(static_cast<double>(head));
        m_.confirmed_.Set(static_cast<double>(confirmed));
        m_.position_.Set(static_cast<double>(pos));
        m_.lag_.Set(head > pos ? static_cast<double>(head - pos) : 0);
        m_.lastPollTimestamp_.Set(unixNow());
        m_.pollsOK_.Inc();
        m_.lastPollSuccess_.store(nowNanos(), std::memory_order_relaxed);
        m_.lastPoll_.store(1, std::memory_order_relaxed);
    }
    void PollFailed() override {
        m_.pollsFailed_.Inc();
        m_.lastPoll_.store(2, std::memory_order_relaxed);
    }
    void DepositRelayed() override { m_.relayed_.Inc(); }
    void DepositFailed() override { m_.failed_.Inc(); }
    // Only a durable service reads receipts, and it enables its families before the loops run.
    void DepositReverted() override {
        if (m_.state_) m_.state_->Reverted.Inc();
    }
    void DepositReplaced() override {
        if (m_.state_) m_.state_->Replaced.Inc();
    }
    void BackingAttested(const base::BigInt& total, std::uint64_t timestamp) override {
        m_.backingTotal_.Set(approx(total));
        m_.backingTimestamp_.Set(static_cast<double>(timestamp));
        std::lock_guard lock(m_.backingMu_);
        m_.lastBacking_.emplace(total.str(), timestamp);
        m_.attested_.Inc();
    }
    void BackingRefused() override { m_.guardRefusals_.Inc(); }
    void BackingFailed() override { m_.backingFailed_.Inc(); }
    void WalletRead(const watcher::WalletReading& r) override {
        m_.walletBalance_.With({}).Set(approx(r.Balance));
        m_.gasPrice_.With({}).Set(approx(r.GasPrice));
        std::lock_guard lock(m_.walletMu_);
        m_.wallet_ = r;
        m_.walletFailing_ = false;
    }
    void WalletReadFailed() override {
        std::lock_guard lock(m_.walletMu_);
        m_.walletFailing_ = true;
    }

private:
    ServiceMetrics& m_;
};

std::int64_t ServiceMetrics::nowNanos() {
    return std::chrono::duration_cast<nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ServiceMetrics::ServiceMetrics(ServiceInfo info)
    : info_(std::move(info)),
      startNanos_(nowNanos()),
      buildInfo_(registry_
                     .NewGauge("plyth_build_info",
                               "Version, commit and signing mode; always 1.",
                               {"version", "commit", "mode"})
                     .With({Version(), Commit(), info_.Mode})),
      rpcRequests_(registry_.NewCounter(
          "plyth_rpc_requests_total",
          "Requests to the source node, the destination node and the key service, by outcome.",
          {"role", "method", "outcome"})),
      rpcSeconds_(registry_.NewHistogram("plyth_rpc_request_duration_seconds",
                                         "Time from sending a request to its outcome.",
                                         kRPCBounds,
                                         {"role", "method"})),
      polls_(registry_.NewCounter(
          "plyth_source_polls_total", "Polls of the source by outcome.", {"outcome"})),
      deposits_(registry_.NewCounter(
          "plyth_deposits_total", "Deposits handled, by outcome.", {"outcome"})),
      sent_(registry_.NewCounter("plyth_transactions_sent_total",
                                 "Transactions the destination node took, by kind.",
                                 {"kind"})),
      attestations_(registry_.NewCounter(
          "plyth_backing_attestations_total", "Backing attestations by outcome.", {"outcome"})),
      head_(gauge("plyth_source_head_position",
                  "Newest source-chain position at the last successful poll.")),
      position_(gauge("plyth_source_position",
                      "The watcher's position: deposits up to it have been handled.")),
      confirmed_(gauge("plyth_source_confirmed_position",
                       "Head less the confirmation depth at the last successful poll.")),
      lag_(gauge("plyth_source_lag_positions",
                 "Positions between the head and the watcher's position.")),
      lastPollTimestamp_(gauge("plyth_source_last_success_timestamp_seconds",
                               "Unix time of the last successful poll.")),
      pollsOK_(polls_.With({"ok"})),
      pollsFailed_(polls_.With({"failed"})),
      relayed_(deposits_.With({"relayed"})),
      failed_(deposits_.With({"failed"})),
      sentDeposit_(sent_.With({"deposit"})),
      sentBacking_(sent_.With({"backing"})),
      nonce_(gauge("plyth_destination_nonce",
                   "Next nonce of the sending account after the last transaction.")),
      backingTotal_(gauge("plyth_backing_attested_amount",
                          "Last attested locked total, as a float (exact in the log).")),
      backingTimestamp_(gauge("plyth_backing_last_attested_timestamp_seconds",
                              "Unix time signed into the last accepted attestation.")),
      guardRefusals_(
          registry_
              .NewCounter("plyth_backing_guard_refusals_total", "Totals the change guard refused.")
              .With({})),
      attested_(attestations_.With({"attested"})),
      backingFailed_(attestations_.With({"failed"})),
      walletBalance_(registry_.NewGauge(
          "plyth_wallet_balance_wei",
          "Balance of the sending account on the destination at the last read, as a float.")),
      gasPrice_(registry_.NewGauge("plyth_destination_gas_price_wei",
                                   "Gas price the destination reported at the last wallet read.")) {
    buildInfo_.Set(1);
    registry_.NewGaugeFunc("plyth_source_last_success_age_seconds",
                           "Seconds since the last successful poll (since start before one).",
                           [this] {
                               std::int64_t at = lastPollSuccess_.load(std::memory_order_relaxed);
                               if (at == 0) at = startNanos_;
                               return static_cast<double>(nowNanos() - at) / 1e9;
                           });
    registry_.NewGaugeFunc("plyth_ready", "1 when /ready answers 200, else 0.",
                           [this] { return readiness_.Evaluate().Ready ? 1.0 : 0.0; });
    RegisterProcessMetrics(registry_);
    for (Role role : {Role::kSource, Role::kDestination, Role::kKMS}) {
        rpc_[static_cast<int>(role)] = std::make_shared<RPCMetrics>(*this, role);
    }
    watcher_ = std::make_shared<WatcherMetrics>(*this);

    const base::Duration sourceLimit = 3 * info_.PollInterval;
    readiness_.Add("source", [this, sourceLimit] {
        int last = lastPoll_.load(std::memory_order_relaxed);
        std::optional<bool> ok;
        if (last != 0) ok = last == 1;
        return CheckSource(ok, nanoseconds(nowNanos() - lastPollSuccess_.load()), sourceLimit);
    });
    readiness_.Add("destination", [this] {
        int last = destAnswered_.load(std::memory_order_relaxed);
        std::optional<bool> ok;
        if (last != 0) ok = last == 1;
        return CheckDestination(ok, nanoseconds(nowNanos() - destLast_.load()));
    });
    readiness_.Add("wallet", [this] {
        std::lock_guard lock(walletMu_);
        return CheckWallet(wallet_, walletFailing_);
    });
}

Gauge& ServiceMetrics::gauge(std::string name, std::string help) {
    return registry_.NewGauge(std::move(name), std::move(help)).With({});
}

Answer ServiceMetrics::Serve(std::string_view path) {
    constexpr std::string_view kJSON = "application/json";
    if (path == "/metrics") {
        return {200, std::string(Registry::kContentType), registry_.Expose()};
    }
    if (path == "/ready") {
        Readiness::Report r = readiness_.Evaluate();
        return {r.Ready ? 200 : 503, std::string(kJSON), std::move(r.JSON) + "\n"};
    }
    if (path == "/status") return {200, std::string(kJSON), statusJSON() + "\n"};
    if (path == "/live") {
        const bool live = Live();
        return {live ? 200 : 503, std::string(kJSON),
                live ? "{\"live\":true}\n" : "{\"live\":false}\n"};
    }
    return {404, "text/plain; charset=utf-8", "404 page not found\n"};
}

std::shared_ptr<const net::RPCObserver> ServiceMetrics::RPC(Role role) {
    return rpc_[static_cast<int>(role)];
}

std::shared_ptr<watcher::Observer> ServiceMetrics::Watcher() {
    return watcher_;
}

void ServiceMetrics::TransactionSent(TxKind kind, std::uint64_t nextNonce) {
    (kind == TxKind::kDeposit ? sentDeposit_ : sentBacking_).Inc();
    nonce_.Set(static_cast<double>(nextNonce));
}

DepositStateMetrics& ServiceMetrics::EnableDepositState(
    std::function<std::optional<base::Duration>()> oldestPending) {
    if (state_) return *state_;
    state_ = std::unique_ptr<DepositStateMetrics>(new DepositStateMetrics{
        gauge("plyth_deposits_pending",
              "Deposits waiting to be taken by the destination node (durable state only)."),
        gauge("plyth_deposits_oldest_pending_age_seconds",
              "Age of the oldest pending deposit; 0 when none is pending."),
        deposits_.With({"reverted"}),
        deposits_.With({"replaced"}),
    });
    oldestPending_ = oldestPending;
    readiness_.Add("pending", [limit = info_.MaxPendingAge, oldest = std::move(oldestPending)] {
        return CheckPendingAge(oldest(), limit);
    });
    return *state_;
}

}  // namespace metrics
