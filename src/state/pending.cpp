#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "state/statements.h"
#include "state/store.h"

namespace state {

base::Result<std::optional<PendingSummary>> Store::TryPending() {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return std::optional<PendingSummary>();
    if (closed_) return base::Fail(ErrClosed);
    Stmt* st = &st_->pending;
    auto row = st->Step();
    if (!row) {
        st->Reset();
        return base::Fail(std::move(row.error()));
    }
    PendingSummary p;
    if (*row) {
        p.Count = st->U64(0);
        if (!st->IsNull(1)) {
            p.OldestSeen =
                watcher::WallTime(std::chrono::duration_cast<watcher::WallTime::duration>(
                    std::chrono::milliseconds(st->Int(1))));
        }
    }
    st->Reset();
    return p;
}

std::vector<std::string> Store::PreparedSQL() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    if (closed_) return out;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db_.Raw(), nullptr); s != nullptr;
         s = sqlite3_next_stmt(db_.Raw(), s)) {
        out.emplace_back(sqlite3_sql(s));
    }
    return out;
}

}  // namespace state
