#include "main/startup.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "cosign/relay_gate.h"
#include "main/ports.h"
#include "main/process_guard.h"
#include "main/status_step.h"
#include "main/steps.h"
#include "metrics/build_info.h"
#include "watcher/progress.h"
#include "watcher/watcher.h"

namespace app {
namespace {

using namespace std::chrono_literals;

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Before any thread exists: every thread inherits the mask, so only the signal thread ever
// takes SIGINT or SIGTERM, and once it has ended later ones stay pending, read by no one.
void blockStopSignals() {
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);  // a peer closing a socket is an error value, not a death
}

const char* signalName(int sig) {
    return sig == SIGINT ? "interrupt" : "terminated";
}

// The context the first stop signal cancels, once start-up has handed it over.
std::atomic<base::Context*> signalTarget{nullptr};

// The signal thread: waits for the first SIGINT or SIGTERM. Before the hand-over, start-up
// may be stuck in a step that no context reaches (a key-management fetch, a slow disk), so
// the signal ends the process at once; afterwards it cancels the shared context.
void takeStopSignal() {
    sigset_t set = stopSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    base::Context* ctx = signalTarget.load(std::memory_order_acquire);
    if (ctx == nullptr) base::Fatalf("received signal {}, start-up interrupted", signalName(sig));
    base::Logf("received signal {}, shutting down", signalName(sig));
    ctx->Cancel();
}

// Start-up's own refusal of what cannot drive a periodic timer.
void checkIntervals(const config::Config& cfg) {
    if (cfg.BlockPollInterval.count() <= 0) {
        base::Fatalf("invalid config: config: poll-interval must be > 0, got {}",
                     base::FormatDuration(cfg.BlockPollInterval));
    }
    if (cfg.BackingInterval.count() <= 0) {
        base::Fatalf("invalid config: config: backing-interval must be > 0, got {}",
                     base::FormatDuration(cfg.BackingInterval));
    }
}

void writeStderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void ValidateConfig(const config::Config& cfg) {
    if (auto valid = cfg.Validate(); !valid) base::Fatalf("invalid config: {}", valid.error());
    ValidateURLs(cfg);
    checkIntervals(cfg);
}

std::unique_ptr<watcher::Watcher> BuildWatcher(const config::Config& cfg,
                                               const Services& services,
                                               std::shared_ptr<watcher::Submitter> relay) {
    auto w =
        watcher::NewWatcher(cfg, services.plugin, services.signers.attestation, std::move(relay));
    std::vector<std::shared_ptr<watcher::Observer>> observers{
        std::make_shared<watcher::ProgressLog>()};
    if (services.metrics) observers.push_back(services.metrics->Watcher());
    w->SetObserver(std::make_shared<watcher::ObserverList>(std::move(observers)));
    return w;
}

void StartSignalTask(base::Context& ctx) {
    WatchStopSignals();
    signalTarget.store(&ctx, std::memory_order_release);
}

void WatchStopSignals() {
    static std::once_flag started;
    std::call_once(started, [] {
        blockStopSignals();
        std::thread(takeStopSignal).detach();
    });
}

int Main(int argc, char** argv, LinkDecorator decorateLink) {
    GuardProcess();
    WatchStopSignals();

    // Step 1: defaults, environment, flags.
    config::Config cfg = config::DefaultConfig();
    Settings settings;
    settings.TenantDir = EnvOrDefault("BRIDGE_TENANT_DIR", "");
    settings.ChainDir = EnvOrDefault("BRIDGE_CHAIN_DIR", "");
    if (auto env = ReadEnvironment(settings); !env) {
        writeStderr(env.error().Message() + "\n");
        return 2;
    }
    ApplyNumericEnv(cfg);
    settings.MetricsAddr = EnvOrDefault("PLYTH_METRICS_ADDR", "");
    if (std::string gas = EnvOrDefault("PLYTH_MAX_GAS_PRICE", ""); !gas.empty()) {
        auto wei = base::ParseUint64Prefixed(gas);
        if (!wei) {
            base::Fatalf(
                "invalid config: config: PLYTH_MAX_GAS_PRICE must be a gas price in wei, "
                "got {}",
                base::Quote(gas));
        }
        settings.MaxGasPrice = *wei;
    }
    UintFromEnv("PLYTH_CATCHUP_CONCURRENCY", settings.CatchupConcurrency);
    UintFromEnv("PLYTH_VORN_CONFIRMATION_DEPTH", settings.VornConfirmationDepth);
    base::FlagSet flags("plyth-watcher");
    RegisterFlags(flags, cfg, settings);
    DurationFromEnv("PLYTH_STARTUP_TIMEOUT", cfg.StartupTimeout);
    settings.LogFormat = EnvOrDefault("PLYTH_LOG_FORMAT", settings.LogFormat);
    RegisterOperatorFlags(flags, cfg, settings);
    settings.Cosign.Addr = EnvOrDefault("PLYTH_COSIGN_ADDR", "");
    settings.Cosign.TLSKey = EnvOrDefault("PLYTH_COSIGN_TLS_KEY", "");
    RegisterCosignFlags(flags, settings.Cosign);
    RegisterCosignHealthFlags(flags, settings);
    settings.Cosign.DecorateLink = std::move(decorateLink);
    auto parsed = flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    if (!parsed) {
        if (parsed.error().Is(base::ErrHelp)) {
            writeStderr(flags.Usage());
            return 0;
        }
        writeStderr(parsed.error().Message() + "\n" + flags.Usage());
        return 2;
    }
    ApplyLogFormat(settings);
    WarnUnreadArguments(*parsed);
    if (settings.ShowVersion) {
        std::printf("plyth-watcher %s (commit %s)\n", std::string(metrics::Version()).c_str(),
                    std::string(metrics::Commit()).c_str());
        return 0;
    }
    if (settings.ShowStatus) return PrintStatus(settings);
    settings.Rescan = flags.Given("rescan-from");
    const bool deliveryFlags = flags.Given("tx-timeout");
    settings.MaxPollRangeGiven = flags.Given("max-poll-range");
    // Read after parsing, not as the flags' defaults: the listing would print the URLs, and
    // they may carry a password.
    if (!flags.Given("source-rpc-extra")) {
        cfg.SourceRPCExtra = EnvOrDefault("PLYTH_SOURCE_RPC_EXTRA", "");
    }
    if (!flags.Given("vorn-rpc-extra")) cfg.VornRPCExtra = EnvOrDefault("PLYTH_VORN_RPC_EXTRA", "");

    // Step 2: validation.
    ValidateConfig(cfg);
    if (settings.Rescan && settings.StateDir.empty()) {
        base::Fatalf("invalid config: config: --rescan-from requires --state-dir");
    }
    if (deliveryFlags && settings.StateDir.empty()) {
        base::Fatalf("invalid config: config: --tx-timeout requires --state-dir");
    }
    if (flags.Given("vorn-confirmation-depth") && settings.StateDir.empty()) {
        base::Fatalf("invalid config: config: --vorn-confirmation-depth requires --state-dir");
    }
    if (settings.TxTimeout.count() <= 0) {
        base::Fatalf("invalid config: config: tx-timeout must be > 0, got {}",
                     base::FormatDuration(settings.TxTimeout));
    }
    ValidatePollSettings(settings);
    ValidateCosign(cfg, settings.Cosign);
    if (settings.APIMaxConnections == 0) {
        base::Fatalf("invalid config: config: api-max-connections must be > 0");
    }

    // Every long-lived object from here on lives in s until the process exits.
    Services& s = *new Services();

    // The metrics, when asked for, before the clients that report to them.
    s.metrics = NewMetrics(settings, cfg);
    metrics::ServiceMetrics* m = s.metrics.get();

    // Step 3: the source-chain plugin.
    s.plugin = BuildPlugin(settings, cfg, m != nullptr ? m->RPC(metrics::Role::kSource) : nullptr);
    if (!s.plugin) {
        base::Fatalf("unknown chain: {} (supported: opnet, solana, ton)", settings.Chain);
    }

    // Steps 4 to 6: signers (in threshold mode with the co-signing sessions as the signer's
    // co-signing port), relay, watcher.
    if (cfg.Threshold) s.cosign = BuildCosign(cfg, settings.Cosign, s.plugin);
    s.signers = BuildSigners(cfg, *s.plugin, s.cosign);
    auto relay = BuildRelay(cfg, s.signers, settings.MaxGasPrice, m);
    CheckDestination(cfg, m);
    std::shared_ptr<watcher::Submitter> submitter = relay;
    std::shared_ptr<watcher::TxSender> sender = relay;
    if (s.cosign) {
        auto gate =
            std::make_shared<cosign::RelayGate>(relay, s.cosign, settings.Cosign.RelayGrace);
        submitter = gate;
        sender = gate;
    }
    s.watcher = BuildWatcher(cfg, s, submitter);
    if (s.cosign) s.cosign->OnPeersAhead([n = s.watcher->Nudge()] { n->Poke(); });
    s.state = AttachState(settings, cfg, *s.plugin, s.signers, std::move(sender), *s.watcher, m);
    if (m != nullptr) {
        m->Ready().Add("position", [w = s.watcher.get()] {
            return metrics::CheckPosition(w->PositionRegressed());
        });
    }

    // Step 7: the signal task over the shared cancellation context, which also ends the
    // co-signing sessions and their presignature pool.
    StartSignalTask(s.ctx);
    if (s.cosign) s.cosign->Start(s.ctx);
    if (s.cosign) WatchCosignHealth(settings, s.cosign, m, s.ctx);

    // Step 8: manifests and the tenant API; then the metrics listener, when asked for; then
    // the wallet watch.
    StartAPI(settings, s);
    if (m != nullptr) StartMetrics(settings, *m);
    StartWalletWatch(cfg, relay, m, s.ctx);

    // Steps 9 to 13: run until cancelled, then stop.
    auto ran = s.watcher->Run(s.ctx);
    if (!ran && !ran.error().Is(base::ErrCanceled)) {
        base::Fatalf("watcher exited with error: {}", ran.error());
    }
    std::this_thread::sleep_for(100ms);
    if (s.state) CloseState(*s.state);
    base::Logf("plyth-watcher stopped (chain={})", s.plugin->Name());
    s.ctx.Cancel();
    return 0;
}

}  // namespace app
