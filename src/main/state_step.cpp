#include "main/state_step.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "base/log.h"
#include "metrics/service.h"
#include "plugins/plugin.h"
#include "signer/signer.h"
#include "state/store.h"
#include "watcher/watcher.h"

namespace app {
namespace {

// The pending deposits for the metrics, read at each /ready and scrape. When the store is
// busy, or a read fails, the last figures stand: a scrape never waits behind a write.
void measurePending(std::shared_ptr<state::Store> store, metrics::ServiceMetrics& m) {
    struct Last {
        std::mutex mu;
        state::PendingSummary summary;
        metrics::DepositStateMetrics* gauges = nullptr;
    };
    auto last = std::make_shared<Last>();
    auto oldestPending = [store = std::move(store), last]() -> std::optional<base::Duration> {
        std::lock_guard lock(last->mu);
        if (auto now = store->TryPending(); now && *now) last->summary = **now;
        const state::PendingSummary& p = last->summary;
        std::optional<base::Duration> age;
        if (p.OldestSeen) {
            age = std::max(base::Duration::zero(),
                           std::chrono::duration_cast<base::Duration>(
                               std::chrono::system_clock::now() - *p.OldestSeen));
        }
        if (metrics::DepositStateMetrics* gauges = last->gauges; gauges != nullptr) {
            gauges->Pending.Set(static_cast<double>(p.Count));
            gauges->OldestPendingSeconds.Set(age ? std::chrono::duration<double>(*age).count()
                                                 : 0.0);
        }
        return age;
    };
    metrics::DepositStateMetrics& gauges = m.EnableDepositState(oldestPending);
    std::lock_guard lock(last->mu);
    last->gauges = &gauges;
}

}  // namespace

std::shared_ptr<state::Store> AttachState(const Settings& settings,
                                          const config::Config& cfg,
                                          const plugins::ChainPlugin& plugin,
                                          const Signers& signers,
                                          std::shared_ptr<watcher::TxSender> sender,
                                          watcher::Watcher& w,
                                          metrics::ServiceMetrics* m) {
    if (settings.StateDir.empty()) return nullptr;
    state::Identity id{plugin.ChainID(), cfg.SourceBridgeAddr,
                       state::EVMAddressText(cfg.PlytherAddr), cfg.VornChainIDOverride,
                       base::HexEncode(signers.tx->Address())};
    auto store = state::NewStore(
        settings.StateDir, id,
        settings.Rescan ? state::LostState::kStartAgain : state::LostState::kRefuse);
    if (!store) base::Fatalf("open state: {}", store.error());
    // A start-up that fails from here on still leaves the whole state in state.db.
    base::SetLastWords([s = *store] { CloseState(*s); });
    if ((*store)->StartedAgain()) {
        base::Logf(
            "state: {} starts again for -rescan-from: the state this directory held was lost "
            "(its remains are set aside as *.lost)",
            (*store)->Path());
    }
    if ((*store)->MigratedFrom() != (*store)->Version()) {
        base::Logf("state: {} migrated from schema version {} to {}", (*store)->Path(),
                   (*store)->MigratedFrom(), (*store)->Version());
    } else {
        base::Logf("state: {} at schema version {}", (*store)->Path(), (*store)->Version());
    }
    if (m != nullptr) measurePending(*store, *m);
    watcher::Durable durable;
    durable.State = *store;
    if (settings.Rescan) durable.RescanFrom = settings.RescanFrom;
    durable.Sender = std::move(sender);
    durable.TxTimeout = settings.TxTimeout;
    if (settings.MaxGasPrice != 0) durable.MaxGasPrice = base::BigInt(settings.MaxGasPrice);
    durable.ReceiptDepth = settings.VornConfirmationDepth;
    if (auto used = w.UseState(std::move(durable)); !used) {
        base::Fatalf("open state: {}", used.error());
    }
    return std::move(*store);
}

void CloseState(state::Store& store) {
    if (auto closed = store.Close(); !closed) base::Logf("state: {}", closed.error());
}

}  // namespace app
