#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bigint.h"
#include "base/error.h"
#include "state/directory.h"  // ErrUnsafe, ErrLost
#include "state/sqlite.h"
#include "watcher/state_port.h"

namespace state {

namespace detail {
struct StoreStatements;
}  // namespace detail

// Another process holds the state directory.
extern const base::Error ErrLocked;
// The state was written for another source chain, contract or sending account.
extern const base::Error ErrIdentity;
// A ledger or transaction change that the state machine does not allow from where it stands.
extern const base::Error ErrTransition;
// A call after Close.
extern const base::Error ErrClosed;

// What a state belongs to. A state is never used for another identity: its ledger and
// position mean nothing there.
struct Identity {
    std::uint64_t SourceChainID = 0;
    std::string SourceBridge;  // as configured: source-chain addresses may be case-sensitive
    std::string Plyther;       // 40 lower-case hex digits, see EVMAddressText
    std::uint64_t DestChainID = 0;
    std::string TxSigner;  // 40 lower-case hex digits
};

// An EVM address as the state compares it: lower case without the "0x" prefix.
std::string EVMAddressText(std::string_view configured);

using watcher::ReceiptStatus;
using watcher::TxKind;
using watcher::TxRecord;
using watcher::TxStatus;

// The deposits the ledger holds as pending (seen confirmed, not yet taken by the destination
// node): how many, and when the oldest of them was first seen.
struct PendingSummary {
    std::uint64_t Count = 0;
    std::optional<watcher::WallTime> OldestSeen;
};

// The durable state in one directory: state.db (SQLite, WAL journal, synchronous=FULL,
// foreign keys on) and the lock file that keeps a second process out. All calls are
// serialised on one connection; safe from several threads.
// What NewStore does with a directory that held a state whose state.db is missing, empty or
// unreadable: refuse it, or set the remains aside and start a new state (-rescan-from).
enum class LostState { kRefuse, kStartAgain };

class Store final : public watcher::DeliveryState {
public:
    Store(int lockFd, Db db, std::string path, std::uint64_t sourceChainID);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store() override;

    base::Result<std::optional<std::uint64_t>> SavedPosition() override;
    base::Result<std::optional<base::BigInt>> SavedBacking() override;
    base::Result<std::optional<base::BigInt>> SavedBackingReference() override;
    base::Result<std::vector<watcher::Admitted>> RecordPoll(
        std::uint64_t srcChainID,
        std::span<const plugins::DepositEvent> confirmed,
        std::optional<std::uint64_t> position,
        watcher::WallTime now) override;
    base::Result<std::vector<watcher::LedgerEntry>> DuePending(watcher::WallTime due) override;
    // ErrTransition, and nothing written, when an outcome is for a deposit not pending.
    base::Result<void> RecordDeliveries(
        std::span<const watcher::DeliveryOutcome> outcomes) override;
    base::Result<void> SaveBacking(const base::BigInt& total, const watcher::SentTx& tx) override;

    base::Result<std::optional<watcher::LedgerEntry>> Deposit(std::uint64_t srcChainID,
                                                              std::uint64_t nonce) override;
    base::Result<std::vector<TxRecord>> OutstandingTransactions() override;
    base::Result<std::vector<TxRecord>> TransactionsOf(std::uint64_t srcChainID,
                                                       std::uint64_t nonce) override;
    // ErrTransition when the transaction or its deposit is not where a receipt can apply.
    base::Result<void> RecordReceipt(std::string_view hash,
                                     ReceiptStatus status,
                                     watcher::WallTime at) override;
    // ErrTransition when the old transaction is not sent.
    base::Result<void> RecordReplacement(std::string_view oldHash,
                                         const watcher::SentTx& next) override;

    base::Result<std::vector<watcher::UnsettledTx>> UnsettledTransactions() override;
    // ErrTransition when the transaction has no receipt that is not final.
    base::Result<void> RecordReceiptBlock(
        std::string_view hash, std::optional<std::pair<std::uint64_t, std::string>> block) override;
    base::Result<void> RecordSettled(std::string_view hash) override;
    base::Result<void> RecordReceiptGone(std::string_view hash, watcher::WallTime at) override;
    // ErrTransition when the transaction is not a sent deposit's or its deposit is not sent.
    base::Result<void> RecordMintedElsewhere(std::string_view hash,
                                             std::string_view why,
                                             watcher::WallTime at) override;

    // The pending deposits, or none when another call holds the store right now: for monitoring,
    // which must not wait behind a write.
    base::Result<std::optional<PendingSummary>> TryPending();
    base::Result<std::vector<TxRecord>> ReplacementChain(std::string_view hash) override;
    base::Result<void> RecordBackingSent(const base::BigInt& total,
                                         const watcher::SentTx& tx) override;
    // ErrTransition, and nothing written, when a transaction is not sent, replaced another
    // or its deposit is not sent.
    base::Result<void> RecordUnsent(std::span<const watcher::Unsent> unsent) override;

    // Copies the write-ahead log into state.db and closes the database, so that state.db alone
    // holds the state; every call after it fails with ErrClosed. The lock stays held until the
    // store is destroyed. Idempotent; the destructor closes too.
    [[nodiscard]] base::Result<void> Close();

    // The text of every statement the store holds prepared, as written (parameters unbound):
    // for checks of their query plans. Empty after Close.
    std::vector<std::string> PreparedSQL();

    // The path of state.db.
    const std::string& Path() const { return path_; }
    // The schema version found on opening (0 for a new state) and the one reached.
    int MigratedFrom() const { return migratedFrom_; }
    int Version() const { return version_; }
    // Whether the directory held a state that was lost, set aside (as *.lost) for this new one.
    bool StartedAgain() const { return startedAgain_; }

private:
    friend base::Result<std::shared_ptr<Store>> NewStore(const std::string& dir,
                                                         const Identity& id,
                                                         LostState onLost);
    base::Result<void> inTransaction(const auto& body);
    base::Result<std::optional<TxRecord>> txByHash(std::string_view hash);

    std::mutex mu_;
    int lockFd_;
    Db db_;
    std::string path_;
    std::uint64_t sourceChainID_;
    int migratedFrom_ = 0, version_ = 0;
    bool closed_ = false, startedAgain_ = false;
    std::unique_ptr<detail::StoreStatements> st_;
};

// Opens the state in dir, creating dir (0700) and state.db (0600) when missing, takes the
// directory's lock, brings the schema up to this build's version and binds a new state to
// `id`; state.db then holds the whole state (the write-ahead log is copied into it), and the
// directory is marked as holding a state. The directory must belong to this process's user and
// not be writable by group or others; the lock file, state.db and SQLite's files beside it
// must not be symbolic links or belong to another user, and state.db and SQLite's files must
// give group and others no access. Errors: ErrUnsafe, ErrLocked, ErrLost (with kRefuse),
// ErrIdentity, ErrSchemaTooNew, ErrNotState, and those of the file system and of SQLite. The
// lock lasts as long as the store.
[[nodiscard]] base::Result<std::shared_ptr<Store>> NewStore(const std::string& dir,
                                                            const Identity& id,
                                                            LostState onLost = LostState::kRefuse);

}  // namespace state
