/*
 * Holds the store's SQL and prepares it once against an open connection. Four builder functions
 * pair members of StoreStatements with their text, and Prepare walks the groups, compiles each
 * text and moves the result into the paired member. The first text that fails to compile ends the
 * work, so the caller gets a full set or an error. The tables must exist by then, which is why
 * NewStore migrates first. Many updates name the expected status in their WHERE clause, so that a
 * row in another state stays unchanged and the caller can see it in the change count.
 */
#include "state/statements.h"

#include <fmt/format.h>

#include <string>

namespace state::detail {
namespace {

// Pairs a pointer to a member with the SQL to prepare into it, so that one loop can fill the
// struct. A member that no list names would stay a default Stmt with nothing prepared behind it.
struct Want {
    Stmt StoreStatements::*into;
    std::string sql;
};

// Selects the columns in the order in which readEntry reads them by index. The condition is pasted
// into the SQL as it stands, so values belong in ? parameters.
std::string deposits(const char* where) {
    return fmt::format("SELECT {} FROM deposits WHERE {}", StoreStatements::kDepositColumns, where);
}

// The same for readTx. A column added to kTxColumns shifts the two block columns that the
// unsettled query appends, now at 10 and 11.
std::string transactions(const char* where) {
    return fmt::format("SELECT {} FROM transactions WHERE {}", StoreStatements::kTxColumns, where);
}

// The mark statements change a pending row only; RecordDeliveries takes a change count of 0 for a
// forbidden transition. depositOutcome has no such guard, so RecordReceipt checks the status
// before it runs it.
std::vector<Want> ledgerStatements() {
    using S = StoreStatements;
    // Numbered parameters are bound by number, not by their place in the text: markFailed has its
    // time as ?6, ahead of ?4. In insertDeposit the single ?7 fills three times, which makes a new
    // deposit due at once.
    return {
        {&S::getDeposit, deposits("src_chain_id = ? AND nonce = ?")},
        {&S::insertDeposit,
         "INSERT INTO deposits (src_chain_id, nonce, recipient, amount, block, source_tx, "
         "status, failures, next_attempt_at, first_seen_at, updated_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', 0, ?7, ?7, ?7)"},
        {&S::insertConflict,
         "INSERT INTO deposit_conflicts (src_chain_id, nonce, recipient, amount, block, "
         "source_tx, seen_at) VALUES (?, ?, ?, ?, ?, ?, ?)"},
        {&S::markSent,
         "UPDATE deposits SET status = 'sent', updated_at = ?1, last_error = '' "
         "WHERE src_chain_id = ?2 AND nonce = ?3 AND status = 'pending'"},
        {&S::markFailed,
         "UPDATE deposits SET failures = ?1, next_attempt_at = ?2, last_error = ?3, "
         "updated_at = ?6 WHERE src_chain_id = ?4 AND nonce = ?5 AND status = 'pending'"},
        {&S::markMinted,
         "UPDATE deposits SET status = 'mined', updated_at = ?1, last_error = ?2 "
         "WHERE src_chain_id = ?3 AND nonce = ?4 AND status = 'pending'"},
        {&S::due, deposits("status = 'pending' AND next_attempt_at <= ? ORDER BY block, nonce")},
        // The partial index on pending deposits keeps this to the pending rows.
        {&S::pending, "SELECT COUNT(*), MIN(first_seen_at) FROM deposits WHERE status = 'pending'"},
        {&S::depositOutcome,
         "UPDATE deposits SET status = ?, updated_at = ? WHERE src_chain_id = ? AND nonce = ?"},
        {&S::unsendDeposit,
         "UPDATE deposits SET status = 'pending', failures = ?, next_attempt_at = ?, "
         "last_error = ?, updated_at = ? WHERE src_chain_id = ? AND nonce = ? AND "
         "status = 'sent'"},
    };
}

// Both tables keep one row under id 1, so the first save inserts it and later saves overwrite it.
std::vector<Want> positionAndBackingStatements() {
    using S = StoreStatements;
    // COALESCE keeps the held reference when NULL is bound: with 500 held, a NULL leaves 500 and a
    // 700 replaces it.
    return {
        {&S::savePosition,
         "INSERT INTO position (id, pos, updated_at) VALUES (1, ?, ?) ON CONFLICT (id) DO "
         "UPDATE SET pos = excluded.pos, updated_at = excluded.updated_at"},
        {&S::position, "SELECT pos FROM position WHERE id = 1"},
        {&S::backing, "SELECT total FROM backing WHERE id = 1"},
        {&S::backingReference, "SELECT reference FROM backing WHERE id = 1"},
        {&S::saveBacking,
         "INSERT INTO backing (id, total, tx_hash, accepted_at, reference) "
         "VALUES (1, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET "
         "total = excluded.total, tx_hash = excluded.tx_hash, "
         "accepted_at = excluded.accepted_at, "
         "reference = COALESCE(excluded.reference, backing.reference)"},
    };
}

// Lists are ordered by sent_at and then rowid, so that transactions of the same millisecond still
// come in a fixed order.
std::vector<Want> transactionStatements() {
    using S = StoreStatements;
    // The parameters of insertTx follow the order in which bindTx binds them. The replace
    // statement writes the newer hash into the older row, so replaced_by points forward, and a
    // lookup through replacedBy with the newer hash finds the older row.
    return {
        {&S::insertTx,
         "INSERT INTO transactions (hash, kind, src_chain_id, deposit_nonce, backing_total, "
         "tx_nonce, gas_price, sent_at, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'sent')"},
        {&S::txByHash, transactions("hash = ?")},
        {&S::outstanding, transactions("status = 'sent' ORDER BY sent_at, rowid")},
        {&S::txsOf, transactions("kind = 'deposit' AND src_chain_id = ? AND deposit_nonce = ? "
                                 "ORDER BY sent_at, rowid")},
        {&S::setTxStatus, "UPDATE transactions SET status = ? WHERE hash = ?"},
        {&S::supersede, "UPDATE transactions SET status = 'replaced' WHERE hash = ?"},
        {&S::replace,
         "UPDATE transactions SET status = 'replaced', replaced_by = ? WHERE hash = ?"},
        {&S::replacedBy, transactions("replaced_by = ?")},
        {&S::forgetTx, "DELETE FROM transactions WHERE hash = ?"},
    };
}

// A receipt is under watch while settled is 0: receiptRecorded starts the watch, settleTx and
// receiptGone end it. Both receiptRecorded and receiptGone clear the block, so that the block of
// an earlier receipt is not taken for that of a later one.
std::vector<Want> settlingStatements() {
    using S = StoreStatements;
    return {
        {&S::receiptRecorded,
         "UPDATE transactions SET status = ?, settled = 0, mined_block = NULL, "
         "mined_block_hash = NULL WHERE hash = ?"},
        {&S::unsettled,
         fmt::format("SELECT {}, mined_block, mined_block_hash FROM transactions WHERE "
                     "settled = 0 AND status IN ('mined', 'reverted') ORDER BY sent_at, rowid",
                     StoreStatements::kTxColumns)},
        {&S::setReceiptBlock,
         "UPDATE transactions SET mined_block = ?, mined_block_hash = ? WHERE hash = ? AND "
         "settled = 0"},
        {&S::settleTx, "UPDATE transactions SET settled = 1 WHERE hash = ? AND settled = 0"},
        {&S::receiptGone,
         "UPDATE transactions SET status = ?, settled = 1, mined_block = NULL, "
         "mined_block_hash = NULL WHERE hash = ?"},
        {&S::sendAgain,
         "UPDATE transactions SET status = 'sent' WHERE hash = ? AND status = 'replaced'"},
        {&S::depositBackToSent,
         "UPDATE deposits SET status = 'sent', updated_at = ? WHERE src_chain_id = ? AND "
         "nonce = ? AND status IN ('mined', 'reverted')"},
        {&S::depositMintedElsewhere,
         "UPDATE deposits SET status = 'mined', updated_at = ?, last_error = ? WHERE "
         "src_chain_id = ? AND nonce = ? AND status = 'sent'"},
    };
}

}  // namespace

// On an early return the unique_ptr drops the statements prepared so far. The finished set must be
// gone before db closes, because Db::Close wants every statement finalised.
base::Result<std::unique_ptr<StoreStatements>> StoreStatements::Prepare(const Db& db) {
    auto st = std::make_unique<StoreStatements>();
    for (const auto& group : {ledgerStatements(), positionAndBackingStatements(),
                              transactionStatements(), settlingStatements()}) {
        for (const Want& w : group) {
            auto prepared = Stmt::Prepare(db, w.sql);
            if (!prepared) return base::Fail(std::move(prepared.error()));
            (*st).*w.into = std::move(*prepared);
        }
    }
    return st;
}

}  // namespace state::detail
