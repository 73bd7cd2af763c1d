/*
 * Gathers a short report from a state directory without writing to it. ReadStatus checks that
 * state.db has content, opens it read-only and passes the connection to three readers, which fill
 * separate fields of one StatusReport. A table without its row leaves its fields unset and is no
 * error, while a failed query ends the report. The readers share no transaction, so beside a
 * running service their figures may come from slightly different moments.
 */
#include "state/status.h"

#include <sys/stat.h>

#include "state/sqlite.h"

namespace state {
namespace {

base::Result<void> readPosition(const Db& db, StatusReport& out) {
    auto st = Stmt::Prepare(db, "SELECT pos, updated_at FROM position WHERE id = 1");
    if (!st) return base::Fail(std::move(st.error()));
    auto row = st->Step();
    if (!row) return base::Fail(std::move(row.error()));
    if (*row) {
        out.Position = st->U64(0);
        out.PositionSavedAtMs = st->Int(1);
    }
    return base::Ok();
}

// An aggregate without GROUP BY gives one row even when nothing matches, so the row is read
// without a test. MIN is NULL then, and the oldest time stays unset instead of becoming 0.
base::Result<void> readDeposits(const Db& db, StatusReport& out) {
    auto st = Stmt::Prepare(db,
                            "SELECT COUNT(*), MIN(first_seen_at) FROM deposits WHERE status = "
                            "'pending'");
    if (!st) return base::Fail(std::move(st.error()));
    auto row = st->Step();
    if (!row) return base::Fail(std::move(row.error()));
    out.Pending = st->U64(0);
    if (!st->IsNull(1)) out.OldestPendingSeenAtMs = st->Int(1);
    auto sent = Stmt::Prepare(db, "SELECT COUNT(*) FROM deposits WHERE status = 'sent'");
    if (!sent) return base::Fail(std::move(sent.error()));
    row = sent->Step();
    if (!row) return base::Fail(std::move(row.error()));
    out.Sent = sent->U64(0);
    return base::Ok();
}

base::Result<void> readBacking(const Db& db, StatusReport& out) {
    auto st = Stmt::Prepare(db, "SELECT total, accepted_at FROM backing WHERE id = 1");
    if (!st) return base::Fail(std::move(st.error()));
    auto row = st->Step();
    if (!row) return base::Fail(std::move(row.error()));
    if (*row) {
        out.BackingTotal = st->Text(0);
        out.BackingAcceptedAtMs = st->Int(1);
    }
    return base::Ok();
}

}  // namespace

base::Result<StatusReport> ReadStatus(const std::string& dir) {
    const std::string path = dir + "/state.db";
    // Read-only opening would make an empty database of a missing file's name.
    struct stat st {};
    // An empty file is refused as well: SQLite would open it as a database without tables, and the
    // first query would fail with a less helpful message.
    if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) {
        return base::Failf("state: no state at {}", path);
    }
    auto db = Db::OpenReadOnly(path);
    if (!db) return base::FailWrapf(std::move(db.error()), "state: open {}", path);
    StatusReport out;
    for (auto read : {readPosition, readDeposits, readBacking}) {
        if (auto ok = read(*db, out); !ok) {
            return base::FailWrapf(std::move(ok.error()), "state: read {}", path);
        }
    }
    return out;
}

}  // namespace state
