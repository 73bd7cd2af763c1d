#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/duration.h"
#include "metrics/cosign.h"
#include "metrics/readiness.h"
#include "metrics/registry.h"
#include "metrics/server.h"
#include "net/rpc_observer.h"
#include "watcher/ports.h"

namespace metrics {

// Whom a request went to: the "role" label of the RPC families.
enum class Role { kSource, kDestination, kKMS };
// What a destination transaction carried.
enum class TxKind { kDeposit, kBacking };

struct ServiceInfo {
    std::string Mode;                // "single-key" or "threshold"
    base::Duration PollInterval;     // the source check allows three of them
    base::Duration MaxPendingAge{};  // the pending check's limit (-ready-max-pending-age)
};

// The families of a durable deposit state, registered by EnableDepositState: only a service
// that keeps pending deposits has them.
struct DepositStateMetrics {
    Gauge& Pending;               // deposits not yet taken by the destination node
    Gauge& OldestPendingSeconds;  // age of the oldest of them; 0 when none
    Counter& Reverted;            // mined with a failed receipt
    Counter& Replaced;            // sent again under a new transaction
};

// The service's metric families, the readiness checks over what they saw, and the hooks that
// feed them: an RPC observer per role for the HTTP clients, a watcher observer for the loops,
// and TransactionSent for the relay's port. Made once at start-up when the metrics listener
// is asked for, it must outlive the observers it hands out; every member is safe from any
// thread.
class ServiceMetrics {
public:
    explicit ServiceMetrics(ServiceInfo info);
    ServiceMetrics(const ServiceMetrics&) = delete;
    ServiceMetrics& operator=(const ServiceMetrics&) = delete;

    Registry& Metrics() { return registry_; }
    Readiness& Ready() { return readiness_; }
    // 200 while the loops run: between the watcher's start and its stop.
    bool Live() const { return running_.load(std::memory_order_relaxed); }

    // The answer of the listener's route for path: "/metrics", "/ready", "/live", "/status",
    // else 404.
    Answer Serve(std::string_view path);

    // The observer to give the HTTP clients of a role.
    std::shared_ptr<const net::RPCObserver> RPC(Role role);
    // The observer to give the watcher.
    std::shared_ptr<watcher::Observer> Watcher();
    // A transaction the destination took; nextNonce is the relay's count after it.
    void TransactionSent(TxKind kind, std::uint64_t nextNonce);

    // Registers the durable state's families and the pending check against MaxPendingAge.
    // oldestPending tells the age of the oldest pending deposit, or empty when none; it is
    // called at each /ready and must be quick. Later calls return the same families.
    DepositStateMetrics& EnableDepositState(
        std::function<std::optional<base::Duration>()> oldestPending);

    // Threshold mode: registers the co-signing families, read at each scrape, the cosign check
    // (fewer than t parties up for longer than grace fails it, the time counted from this call)
    // and the cosign member of /status. read is called on the serving thread and must be quick.
    // Later calls change nothing.
    void EnableCosign(std::function<CosignReading()> read, base::Duration grace);

private:
    class RPCMetrics;
    class WatcherMetrics;
    friend class RPCMetrics;
    friend class WatcherMetrics;

    // Steady-clock nanoseconds of an event, 0 for never.
    static std::int64_t nowNanos();
    // /status: what the loops saw last, as one JSON object.
    std::string statusJSON() const;
    Gauge& gauge(std::string name, std::string help);
    // How long fewer than t parties have been up, as of r; empty when enough are.
    std::optional<base::Duration> cosignShort(const CosignReading& r);

    Registry registry_;
    Readiness readiness_;
    ServiceInfo info_;
    const std::int64_t startNanos_;

    // Families first: the children below are initialised from them. The exposition follows
    // this order, build info first.
    Gauge& buildInfo_;
    Family<Counter>& rpcRequests_;
    Family<Histogram>& rpcSeconds_;
    Family<Counter>& polls_;
    Family<Counter>& deposits_;
    Family<Counter>& sent_;
    Family<Counter>& attestations_;
    Gauge& head_;
    Gauge& position_;
    Gauge& confirmed_;
    Gauge& lag_;
    Gauge& lastPollTimestamp_;
    Counter& pollsOK_;
    Counter& pollsFailed_;
    Counter& relayed_;
    Counter& failed_;
    Counter& sentDeposit_;
    Counter& sentBacking_;
    Gauge& nonce_;
    Gauge& backingTotal_;
    Gauge& backingTimestamp_;
    Counter& guardRefusals_;
    Counter& attested_;
    Counter& backingFailed_;
    // Without a child until the first read, so that no balance shows before one.
    Family<Gauge>& walletBalance_;
    Family<Gauge>& gasPrice_;

    std::atomic<bool> running_{false};
    // 0 before the first poll has ended; then 1 for success, 2 for failure.
    std::atomic<int> lastPoll_{0};
    std::atomic<std::int64_t> lastPollSuccess_{0};
    // 0 before the first destination request; then 1 answered, 2 not answered.
    std::atomic<int> destAnswered_{0};
    std::atomic<std::int64_t> destLast_{0};

    mutable std::mutex walletMu_;
    std::optional<watcher::WalletReading> wallet_;  // the last successful read, under walletMu_
    bool walletFailing_ = false;                    // under walletMu_

    std::shared_ptr<RPCMetrics> rpc_[3];
    std::shared_ptr<WatcherMetrics> watcher_;
    std::unique_ptr<DepositStateMetrics> state_;
    std::function<std::optional<base::Duration>()> oldestPending_;
    // The last accepted backing attestation, exact, for /status.
    mutable std::mutex backingMu_;
    std::optional<std::pair<std::string, std::uint64_t>> lastBacking_;
    // Set once by EnableCosign, before the listener serves.
    std::function<CosignReading()> cosign_;
    std::atomic<std::int64_t> cosignShortSince_{0};  // steady nanoseconds, 0 while enough are up
};

}  // namespace metrics
