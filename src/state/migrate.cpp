#include "state/migrate.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "base/log.h"

namespace state {
namespace {

// Unsigned 64-bit numbers (chain ids, nonces, positions) are stored as the signed integer with
// the same bits; amounts and totals as decimal text, exact at any size; times as Unix
// milliseconds; addresses as lower-case hex without a prefix.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE schema_version (
    version    INTEGER PRIMARY KEY,
    applied_at INTEGER NOT NULL
);
CREATE TABLE identity (
    id              INTEGER PRIMARY KEY CHECK (id = 1),
    source_chain_id INTEGER NOT NULL,
    source_bridge   TEXT NOT NULL,
    plyther         TEXT NOT NULL,
    dest_chain_id   INTEGER NOT NULL,
    tx_signer       TEXT NOT NULL
);
CREATE TABLE position (
    id         INTEGER PRIMARY KEY CHECK (id = 1),
    pos        INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE backing (
    id          INTEGER PRIMARY KEY CHECK (id = 1),
    total       TEXT NOT NULL,
    tx_hash     TEXT NOT NULL,
    accepted_at INTEGER NOT NULL
);
CREATE TABLE deposits (
    src_chain_id    INTEGER NOT NULL,
    nonce           INTEGER NOT NULL,
    recipient       TEXT NOT NULL,
    amount          TEXT NOT NULL,
    block           INTEGER NOT NULL,
    source_tx       TEXT NOT NULL,
    status          TEXT NOT NULL CHECK (status IN ('pending', 'sent', 'mined', 'reverted')),
    failures        INTEGER NOT NULL DEFAULT 0,
    next_attempt_at INTEGER NOT NULL,
    last_error      TEXT NOT NULL DEFAULT '',
    first_seen_at   INTEGER NOT NULL,
    updated_at      INTEGER NOT NULL,
    PRIMARY KEY (src_chain_id, nonce)
) WITHOUT ROWID;
CREATE INDEX deposits_pending ON deposits (next_attempt_at) WHERE status = 'pending';
CREATE TABLE deposit_conflicts (
    src_chain_id INTEGER NOT NULL,
    nonce        INTEGER NOT NULL,
    recipient    TEXT NOT NULL,
    amount       TEXT NOT NULL,
    block        INTEGER NOT NULL,
    source_tx    TEXT NOT NULL,
    seen_at      INTEGER NOT NULL,
    FOREIGN KEY (src_chain_id, nonce) REFERENCES deposits (src_chain_id, nonce)
);
CREATE TABLE transactions (
    hash          TEXT PRIMARY KEY,
    kind          TEXT NOT NULL CHECK (kind IN ('deposit', 'backing')),
    src_chain_id  INTEGER NOT NULL,
    deposit_nonce INTEGER,
    backing_total TEXT,
    tx_nonce      INTEGER,
    gas_price     TEXT,
    sent_at       INTEGER NOT NULL,
    status        TEXT NOT NULL CHECK (status IN ('sent', 'mined', 'reverted', 'replaced')),
    replaced_by   TEXT REFERENCES transactions (hash),
    FOREIGN KEY (src_chain_id, deposit_nonce) REFERENCES deposits (src_chain_id, nonce),
    CHECK ((kind = 'deposit') = (deposit_nonce IS NOT NULL)),
    CHECK ((kind = 'backing') = (backing_total IS NOT NULL))
);
CREATE INDEX transactions_outstanding ON transactions (sent_at) WHERE status = 'sent';
CREATE INDEX transactions_deposit ON transactions (src_chain_id, deposit_nonce);
)sql";

// The change guard's reference: the last accepted non-zero total, none while every accepted
// total was zero. Taken over from the total, or else from the newest non-zero total a backing
// transaction carried (every one recorded was accepted).
constexpr const char* kSchemaV2 = R"sql(
ALTER TABLE backing ADD COLUMN reference TEXT;
UPDATE backing SET reference = CASE WHEN total <> '0' THEN total ELSE (
    SELECT backing_total FROM transactions
    WHERE kind = 'backing' AND backing_total <> '0'
    ORDER BY sent_at DESC, rowid DESC LIMIT 1) END;
)sql";

// A poll walks each outstanding transaction's replacement chain backwards (which transaction
// did this one replace?): without an index every step is a scan of the whole table, so a poll
// grew with the ledger. Only replaced transactions carry the column, hence the partial index.
constexpr const char* kSchemaV3 = R"sql(
CREATE INDEX transactions_replaced_by ON transactions (replaced_by)
    WHERE replaced_by IS NOT NULL;
)sql";

// A receipt is final only once its block lies deep enough below the destination's head:
// until then the block it named is kept, so that a reorganisation that drops or moves it is
// seen. Receipts recorded before this version count as final.
constexpr const char* kSchemaV4 = R"sql(
ALTER TABLE transactions ADD COLUMN mined_block INTEGER;
ALTER TABLE transactions ADD COLUMN mined_block_hash TEXT;
ALTER TABLE transactions ADD COLUMN settled INTEGER NOT NULL DEFAULT 1;
CREATE INDEX transactions_unsettled ON transactions (sent_at) WHERE settled = 0;
)sql";

constexpr Migration kMigrations[] = {
    {1, kSchemaV1},
    {2, kSchemaV2},
    {3, kSchemaV3},
    {4, kSchemaV4},
};

std::int64_t unixMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

base::Result<bool> hasTable(Db& db, const char* name) {
    auto st = Stmt::Prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    if (!st) return base::Fail(std::move(st.error()));
    st->Bind(1, name);
    return st->Step();
}

base::Result<void> applyStep(Db& db, const Migration& m) {
    if (auto r = db.Exec("BEGIN IMMEDIATE"); !r) return r;
    auto applied = db.Exec(m.SQL);
    if (applied) {
        applied =
            db.Exec(fmt::format("INSERT INTO schema_version (version, applied_at) VALUES ({}, {})",
                                m.Version, unixMillis()));
    }
    if (applied) applied = db.Exec("COMMIT");
    if (!applied) {
        (void)db.Exec("ROLLBACK");
        return base::FailWrapf(std::move(applied.error()), "migrate to schema version {}",
                               m.Version);
    }
    return base::Ok();
}

}  // namespace

const base::Error ErrSchemaTooNew = base::Error::Sentinel("written by a newer build");
const base::Error ErrNotState = base::Error::Sentinel("not a state database");

std::span<const Migration> Migrations() {
    return kMigrations;
}

base::Result<int> SchemaVersion(Db& db) {
    auto versioned = hasTable(db, "schema_version");
    if (!versioned) return base::Fail(std::move(versioned.error()));
    if (*versioned) {
        auto st = Stmt::Prepare(db, "SELECT COALESCE(MAX(version), 0) FROM schema_version");
        if (!st) return base::Fail(std::move(st.error()));
        auto row = st->Step();
        if (!row) return base::Fail(std::move(row.error()));
        return static_cast<int>(st->Int(0));
    }
    auto st = Stmt::Prepare(db, "SELECT count(*) FROM sqlite_master");
    if (!st) return base::Fail(std::move(st.error()));
    auto row = st->Step();
    if (!row) return base::Fail(std::move(row.error()));
    if (st->Int(0) != 0) {
        return base::FailWrap(ErrNotState, "tables without a schema version");
    }
    return 0;
}

base::Result<int> Migrate(Db& db, std::span<const Migration> steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].Version != static_cast<int>(i) + 1) base::Panic("state: migration gap");
    }
    auto version = SchemaVersion(db);
    if (!version) return version;
    const int newest = static_cast<int>(steps.size());
    if (*version > newest) {
        return base::FailWrapf(ErrSchemaTooNew, "schema version {}, this build knows {}", *version,
                               newest);
    }
    for (int v = *version; v < newest; ++v) {
        if (auto r = applyStep(db, steps[static_cast<std::size_t>(v)]); !r) {
            return base::Fail(std::move(r.error()));
        }
    }
    return newest;
}

}  // namespace state
