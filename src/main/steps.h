#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/api.h"
#include "api/server.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/flags.h"
#include "config/config.h"
#include "cosign/coordinator.h"
#include "main/cosign_step.h"
#include "main/ports.h"
#include "metrics/service.h"
#include "plugins/plugin.h"
#include "signer/signer.h"
#include "state/store.h"
#include "watcher/ports.h"
#include "watcher/watcher.h"

// The steps of start-up, in the order Main runs them. A step that cannot finish ends the
// process with its fatal line.
namespace app {

// Start-up settings that never reach the watcher.
struct Settings {
    std::string Chain = "opnet";
    std::string TenantDir;
    std::string ChainDir;
    std::string APIAddr = ":8090";
    std::string StateDir;  // durable mode when set
    std::uint64_t RescanFrom = 0;
    bool Rescan = false;  // -rescan-from was given
    // Operator settings, registered after the flags above.
    std::string MetricsAddr;  // empty: no metrics listener
    base::Duration ReadyMaxPendingAge = std::chrono::minutes(10);
    bool ShowVersion = false;
    // Durable mode's delivery: when a transaction is replaced, and the highest gas price in
    // wei (0: no cap).
    base::Duration TxTimeout = std::chrono::minutes(2);
    std::uint64_t MaxGasPrice = 0;
    // Source requests of one poll in flight at once.
    std::uint64_t CatchupConcurrency = 1;
    // -max-poll-range; when it is not given, the chain's own default applies.
    std::uint64_t MaxPollRange = 0;
    bool MaxPollRangeGiven = false;
    // Open API connections at most; lowered at step 8 to what the descriptor limit leaves.
    std::uint64_t APIMaxConnections = 1024;
    // Threshold mode's co-signers, registered after every other flag.
    CosignSettings Cosign;
};

// The most source requests one poll may keep in flight: each is a thread and a connection.
inline constexpr std::uint64_t kMaxCatchupConcurrency = 256;

// The signers of step 4.
struct Signers {
    std::shared_ptr<const watcher::AttestationSigner> attestation;
    // Signs the destination transactions: the attestation signer itself in single-key mode,
    // the hot-wallet key in threshold mode.
    std::shared_ptr<const signer::Signer> tx;
};

// The long-lived objects, each filled by its step. Main allocates one and never frees it:
// detached tasks use its members until the process ends with _exit.
struct Services {
    base::Context ctx;  // cancelled by the signal task, or by Main once the watcher stops
    std::shared_ptr<const plugins::ChainPlugin> plugin;
    Signers signers;
    std::unique_ptr<watcher::Watcher> watcher;  // owns the relay
    std::shared_ptr<api::API> api;              // with its server, only when step 8 runs it
    std::unique_ptr<api::Server> apiServer;
    // Made before the clients that report to it, only with a metrics listener.
    std::unique_ptr<metrics::ServiceMetrics> metrics;
    // Threshold mode only: the co-signing sessions with the other nodes.
    std::shared_ptr<cosign::Coordinator> cosign;
    // Durable mode only: the state, closed when Main stops.
    std::shared_ptr<state::Store> state;
};

// Step 1: defaults, environment, flags. The variable's value when it is set and not empty,
// else the fallback.
std::string EnvOrDefault(const char* key, const std::string& fallback);
// The numeric defaults taken from the environment; a value that does not read ends start-up.
void ApplyNumericEnv(config::Config& cfg);
// Registers the flags, in their order, onto cfg and settings (which hold the defaults).
void RegisterFlags(base::FlagSet& flags, config::Config& cfg, Settings& settings);
// The operator flags (metrics-addr, ready-max-pending-age, version), registered after those
// of RegisterFlags onto settings, which holds the defaults (PLYTH_METRICS_ADDR for
// metrics-addr).
void RegisterOperatorFlags(base::FlagSet& flags, Settings& settings);

// Step 2, beside validation: the metrics, when settings ask for the listener (else nullptr),
// made before the clients so that they report from their first request.
std::unique_ptr<metrics::ServiceMetrics> NewMetrics(const Settings& settings,
                                                    const config::Config& cfg);

// A number from the environment variable into target when the variable is set and not
// empty; a value that does not read ends start-up with its fatal line.
void UintFromEnv(const char* key, std::uint64_t& target);
// The PLYTH_* variables that give flags their defaults, read into settings before the
// arguments are parsed. Error: "invalid value "<text>" for PLYTH_X: <cause>".
[[nodiscard]] base::Result<void> ReadEnvironment(Settings& settings);

// Step 2: validation, then the checks the loops rely on.
void ValidateConfig(const config::Config& cfg);
// Part of step 2: the URLs' schemes (CheckURLSchemes), fatal "invalid config: ..." when wrong.
void ValidateURLs(const config::Config& cfg);

// The poll settings: the concurrency from 1 to kMaxCatchupConcurrency.
void ValidatePollSettings(const Settings& settings);

// Step 3: the plugin that settings.Chain names, or nullptr for a name that is not supported.
// Its poll options come from the settings; -max-poll-range not given means the chain's
// default (kOPNETDefaultMaxPollRange for OP_NET, no limit for the others).
// Its client reports its requests to observer, when given.
std::shared_ptr<const plugins::ChainPlugin> BuildPlugin(
    const Settings& settings,
    const config::Config& cfg,
    std::shared_ptr<const net::RPCObserver> observer = nullptr);

// Step 4: the signers; in threshold mode the attestations run through hook, when given.
Signers BuildSigners(const config::Config& cfg,
                     const plugins::ChainPlugin& plugin,
                     std::shared_ptr<signer::ThresholdHook> hook = nullptr);
// Part of step 4: the warning of KeyFileWarning, when there is one, before the key is read.
void WarnOpenKeyFile(std::string_view what, const std::string& path);

// Step 5: the relay over the transaction signer, behind both of the loops' ports; it reports
// to m, when given.
std::shared_ptr<SubmitterPort> BuildRelay(const config::Config& cfg,
                                          const Signers& signers,
                                          metrics::ServiceMetrics* m = nullptr);

// After step 5: asks the destination whether it is the chain and holds the contract the
// configuration names (AskDestination). A disagreement ends start-up with its fatal line; a
// destination that does not answer gets one warning line, and start-up goes on.
void CheckDestination(const config::Config& cfg, metrics::ServiceMetrics* m);

// Step 6: the watcher over the plugin, the attestation signer and the relay; it reports to
// services.metrics, when there are metrics.
std::unique_ptr<watcher::Watcher> BuildWatcher(const config::Config& cfg,
                                               const Services& services,
                                               std::shared_ptr<watcher::Submitter> relay);

// Step 6, durable mode, only with a state directory: opens the state and hands it to w; with
// -rescan-from, a directory whose state was lost starts a new one. Ends the process with its
// fatal line when the state is locked, unsafe, lost, bound to another identity or unreadable;
// from the moment it is open, a fatal line closes it first (CloseState). With m the pending
// deposits are measured and checked by /ready. Returns the store, or nullptr without a state
// directory.
std::shared_ptr<state::Store> AttachState(const Settings& settings,
                                          const config::Config& cfg,
                                          const plugins::ChainPlugin& plugin,
                                          const Signers& signers,
                                          std::shared_ptr<watcher::TxSender> sender,
                                          watcher::Watcher& w,
                                          metrics::ServiceMetrics* m = nullptr);

// At the stop: copies the state's write-ahead log into state.db and closes it; a failure is
// logged ("state: close ...") and the stop goes on. Later calls on the store fail.
void CloseState(state::Store& store);

// Before step 1: the signal thread, the only one that takes SIGINT and SIGTERM. Until step 7
// hands it the context, the first of them ends the process with "received signal <name>,
// start-up interrupted" and status 1. Idempotent.
void WatchStopSignals();

// Step 7: from now on the first SIGINT or SIGTERM cancels ctx (starting the signal thread if
// WatchStopSignals has not).
void StartSignalTask(base::Context& ctx);

// Step 8: the tenant registry and API server into services, only when both directories are
// given. The server's tasks run until services.ctx is cancelled.
void StartAPI(const Settings& settings, Services& services);
// Step 8, after the API: binds the metrics listener and starts it; a bind failure is fatal
// "metrics server: ...". Logs "metrics: listening on ADDR" once bound.
void StartMetrics(const Settings& settings, metrics::ServiceMetrics& m);

// The API's connection limit under a descriptor limit of fdLimit: the configured one, or
// less, so that the watcher's own clients, the state and the logs keep descriptors enough.
std::size_t APIConnectionLimit(std::uint64_t configured, std::uint64_t fdLimit);

}  // namespace app
