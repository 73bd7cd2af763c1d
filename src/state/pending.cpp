#include <chrono>
#include <mutex>

#include "state/store.h"

namespace state {

base::Result<std::optional<PendingSummary>> Store::TryPending() {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return std::optional<PendingSummary>();
    if (closed_) return base::Fail(ErrClosed);
    // The partial index on pending deposits keeps this to the pending rows.
    auto st = Stmt::Prepare(db_,
                            "SELECT COUNT(*), MIN(first_seen_at) FROM deposits "
                            "WHERE status = 'pending'");
    if (!st) return base::Fail(std::move(st.error()));
    auto row = st->Step();
    if (!row) return base::Fail(std::move(row.error()));
    PendingSummary p;
    if (*row) {
        p.Count = st->U64(0);
        if (!st->IsNull(1)) {
            p.OldestSeen =
                watcher::WallTime(std::chrono::duration_cast<watcher::WallTime::duration>(
                    std::chrono::milliseconds(st->Int(1))));
        }
    }
    return p;
}

}  // namespace state
