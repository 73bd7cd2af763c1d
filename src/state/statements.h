#pragma once

#include <memory>

#include "base/error.h"
#include "state/sqlite.h"
#include "state/store.h"

namespace state::detail {

// Every statement of the store, prepared once when it opens: the calls only bind and step, and
// Store::PreparedSQL finds each of them on the connection for the query-plan check. A
// statement prepared elsewhere would escape that check.
struct StoreStatements {
    // The ledger of deposits.
    Stmt getDeposit, insertDeposit, insertConflict, markSent, markFailed, markMinted, due, pending,
        depositOutcome, unsendDeposit;
    // The source position and the backing total.
    Stmt savePosition, position, backing, backingReference, saveBacking;
    // The destination transactions.
    Stmt insertTx, txByHash, outstanding, txsOf, setTxStatus, supersede, replace, replacedBy,
        forgetTx;
    // Receipts under watch until their block is deep enough, and transactions settled by the
    // contract's record.
    Stmt receiptRecorded, unsettled, setReceiptBlock, settleTx, receiptGone, sendAgain,
        depositBackToSent, depositMintedElsewhere;

    // Columns of a deposit row as readEntry takes them, and of a transaction row as readTx.
    static constexpr const char* kDepositColumns =
        "src_chain_id, nonce, recipient, amount, block, source_tx, status, failures, "
        "next_attempt_at";
    static constexpr const char* kTxColumns =
        "hash, kind, src_chain_id, deposit_nonce, backing_total, tx_nonce, gas_price, sent_at, "
        "status, replaced_by";

    [[nodiscard]] static base::Result<std::unique_ptr<StoreStatements>> Prepare(const Db& db);
};

}  // namespace state::detail
