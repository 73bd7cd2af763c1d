#include "state/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include "base/bytes.h"
#include "base/log.h"
#include "state/directory.h"
#include "state/migrate.h"
#include "state/statements.h"

namespace state {

const base::Error ErrLocked = base::Error::Sentinel("in use by another process");
const base::Error ErrIdentity = base::Error::Sentinel("the state belongs to another identity");
const base::Error ErrTransition = base::Error::Sentinel("not allowed from its status");
const base::Error ErrClosed = base::Error::Sentinel("the state is closed");

namespace {

using watcher::Admission;
using watcher::DepositStatus;
using watcher::LedgerEntry;
using watcher::WallTime;

std::int64_t millis(WallTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

WallTime fromMillis(std::int64_t ms) {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(ms)));
}

std::optional<DepositStatus> statusFromText(std::string_view s) {
    for (DepositStatus d : {DepositStatus::kPending, DepositStatus::kSent, DepositStatus::kMined,
                            DepositStatus::kReverted}) {
        if (watcher::StatusText(d) == s) return d;
    }
    return std::nullopt;
}

constexpr std::string_view txStatusText(TxStatus s) {
    switch (s) {
        case TxStatus::kSent:
            return "sent";
        case TxStatus::kMined:
            return "mined";
        case TxStatus::kReverted:
            return "reverted";
        case TxStatus::kReplaced:
            return "replaced";
    }
    return "?";
}

std::optional<TxStatus> txStatusFromText(std::string_view s) {
    for (TxStatus t :
         {TxStatus::kSent, TxStatus::kMined, TxStatus::kReverted, TxStatus::kReplaced}) {
        if (txStatusText(t) == s) return t;
    }
    return std::nullopt;
}

std::string errnoText(int err) {
    return std::strerror(err);
}

// Reads an integer column that holds decimal text written by this module.
base::Result<base::BigInt> decimalColumn(const Stmt& st, int col) {
    auto v = base::ParseBigIntPrefixed(st.Text(col), base::TextLength::kAnyLength);
    if (!v) return base::FailWrap(std::move(v.error()), "state: amount column");
    return v;
}

// The lock file, opened without following a symbolic link and held for the life of the store;
// the holder's pid inside.
base::Result<Fd> lockDir(int dirFd, const std::string& dir) {
    const std::string path = dir + "/lock";
    auto fd = OpenOwnedFile(dirFd, dir, "lock", FileRule::kOwned);
    if (!fd) return base::FailWrap(std::move(fd.error()), "lock");
    if (::flock(fd->Get(), LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        char buf[32] = {};
        ssize_t n = ::pread(fd->Get(), buf, sizeof buf - 1, 0);
        if (err != EWOULDBLOCK) return base::Failf("lock {}: {}", path, errnoText(err));
        std::string holder(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) {
            holder.pop_back();
        }
        return base::FailWrapf(ErrLocked, "state directory {} (lock held by pid {})", dir,
                               holder.empty() ? "unknown" : holder);
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd->Get(), 0) != 0 || ::pwrite(fd->Get(), pid.data(), pid.size(), 0) < 0) {
        return base::Failf("lock {}: {}", path, errnoText(errno));
    }
    return fd;
}

// SQLite's own files beside state.db: made with the database's mode, so held to its rule.
constexpr const char* kSQLiteFiles[] = {"state.db-wal", "state.db-shm", "state.db-journal"};

// The advice of every refusal of a lost state.
constexpr const char* kLostAdvice =
    "restore state.db from a backup, or start again with -rescan-from=<position> for a new "
    "state that scans from that source position (deposits already relayed after it are sent "
    "again, and the destination contract refuses them as replays)";

// Moves a lost state's files out of the way of a new one, as <name>.lost.
base::Result<void> setAside(int dirFd, const std::string& dir) {
    for (const char* name : {"state.db", "state.db-wal", "state.db-shm", "state.db-journal"}) {
        const std::string lost = std::string(name) + ".lost";
        if (::renameat(dirFd, name, dirFd, lost.c_str()) != 0 && errno != ENOENT) {
            return base::Failf("set aside {}/{}: {}", dir, name, errnoText(errno));
        }
    }
    return base::Ok();
}

base::Result<std::string> pragmaText(Db& db, const char* sql) {
    auto st = Stmt::Prepare(db, sql);
    if (!st) return base::Fail(std::move(st.error()));
    auto row = st->Step();
    if (!row) return base::Fail(std::move(row.error()));
    return *row ? st->Text(0) : std::string();
}

base::Result<void> configure(Db& db) {
    sqlite3_busy_timeout(db.Raw(), 5000);
    auto mode = pragmaText(db, "PRAGMA journal_mode = WAL");
    if (!mode) return base::Fail(std::move(mode.error()));
    if (*mode != "wal") return base::Failf("journal mode {} instead of wal", *mode);
    return db.Exec("PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON");
}

// Copies every page of the write-ahead log into state.db and empties the log, so that state.db
// alone holds the state. False when a reader of another connection (an operator's sqlite3)
// kept it from finishing within the busy timeout: the log then keeps what it holds.
base::Result<bool> checkpoint(Db& db) {
    auto st = Stmt::Prepare(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    if (!st) return base::Fail(std::move(st.error()));
    auto row = st->Step();
    if (!row) return base::Fail(std::move(row.error()));
    return !*row || st->Int(0) == 0;
}

// The time of now in UTC, as the marker gives it: 2027-01-03T23:32:56Z.
std::string utcNow() {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32] = {};
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Binds a new state to id, or compares an existing binding field by field.
base::Result<void> bindIdentity(Db& db, const std::string& path, const Identity& id) {
    auto st = Stmt::Prepare(db,
                            "SELECT source_chain_id, source_bridge, plyther, dest_chain_id, "
                            "tx_signer FROM identity WHERE id = 1");
    if (!st) return base::Fail(std::move(st.error()));
    auto row = st->Step();
    if (!row) return base::Fail(std::move(row.error()));
    if (!*row) {
        auto ins = Stmt::Prepare(db,
                                 "INSERT INTO identity (id, source_chain_id, source_bridge, "
                                 "plyther, dest_chain_id, tx_signer) VALUES (1, ?, ?, ?, ?, ?)");
        if (!ins) return base::Fail(std::move(ins.error()));
        ins->BindU64(1, id.SourceChainID)
            .Bind(2, id.SourceBridge)
            .Bind(3, id.Plyther)
            .BindU64(4, id.DestChainID)
            .Bind(5, id.TxSigner);
        return ins->Run();
    }
    std::vector<std::string> diffs;
    auto compare = [&](const char* what, const std::string& held, const std::string& want) {
        if (held != want) {
            diffs.push_back(fmt::format("{} is {} in the state, {} configured", what, held, want));
        }
    };
    compare("source chain id", std::to_string(st->U64(0)), std::to_string(id.SourceChainID));
    compare("source bridge address", st->Text(1), id.SourceBridge);
    compare("plyther address", "0x" + st->Text(2), "0x" + id.Plyther);
    compare("destination chain id", std::to_string(st->U64(3)), std::to_string(id.DestChainID));
    compare("transaction signer address", "0x" + st->Text(4), "0x" + id.TxSigner);
    if (diffs.empty()) return base::Ok();
    std::string text;
    for (const auto& d : diffs) {
        text += (text.empty() ? "" : "; ") + d;
    }
    return base::FailWrapf(ErrIdentity, "{}: {}", path, text);
}

// Resets a statement however the function that used it returns.
struct Rewind {
    Stmt& st;
    ~Rewind() { st.Reset(); }
};

}  // namespace

std::string EVMAddressText(std::string_view configured) {
    if (configured.starts_with("0x") || configured.starts_with("0X")) configured.remove_prefix(2);
    std::string out(configured);
    for (char& c : out) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

namespace {

base::Result<LedgerEntry> readEntry(const Stmt& st) {
    LedgerEntry e;
    e.SrcChainID = st.U64(0);
    e.Nonce = st.U64(1);
    auto recipient = base::HexDecode(st.Text(2));
    if (!recipient || recipient->size() != e.Recipient.size()) {
        return base::Failf("state: recipient column of deposit {} is not an address", e.Nonce);
    }
    std::copy(recipient->begin(), recipient->end(), e.Recipient.begin());
    auto amount = decimalColumn(st, 3);
    if (!amount) return base::Fail(std::move(amount.error()));
    e.Amount = std::move(*amount);
    e.BlockHeight = st.U64(4);
    e.SourceTx = st.Text(5);
    auto status = statusFromText(st.Text(6));
    if (!status) return base::Failf("state: unknown status {}", base::Quote(st.Text(6)));
    e.Status = *status;
    e.Failures = static_cast<std::uint32_t>(st.Int(7));
    e.NextAttempt = fromMillis(st.Int(8));
    return e;
}

base::Result<std::optional<LedgerEntry>> stepEntry(Stmt& st) {
    Rewind rewind{st};
    auto row = st.Step();
    if (!row) return base::Fail(std::move(row.error()));
    if (!*row) return std::optional<LedgerEntry>();
    auto e = readEntry(st);
    if (!e) return base::Fail(std::move(e.error()));
    return std::optional<LedgerEntry>(std::move(*e));
}

base::Result<TxRecord> readTx(const Stmt& st) {
    TxRecord t;
    t.Hash = st.Text(0);
    t.Kind = st.Text(1) == "backing" ? TxKind::kBacking : TxKind::kDeposit;
    t.SrcChainID = st.U64(2);
    if (!st.IsNull(3)) t.DepositNonce = st.U64(3);
    if (!st.IsNull(4)) {
        auto v = decimalColumn(st, 4);
        if (!v) return base::Fail(std::move(v.error()));
        t.BackingTotal = std::move(*v);
    }
    if (!st.IsNull(5)) t.TxNonce = st.U64(5);
    if (!st.IsNull(6)) {
        auto v = decimalColumn(st, 6);
        if (!v) return base::Fail(std::move(v.error()));
        t.GasPrice = std::move(*v);
    }
    t.SentAt = fromMillis(st.Int(7));
    auto status = txStatusFromText(st.Text(8));
    if (!status) return base::Failf("state: unknown status {}", base::Quote(st.Text(8)));
    t.Status = *status;
    if (!st.IsNull(9)) t.ReplacedBy = st.Text(9);
    return t;
}

base::Result<std::vector<TxRecord>> readTxs(Stmt& st) {
    Rewind rewind{st};
    std::vector<TxRecord> out;
    for (;;) {
        auto row = st.Step();
        if (!row) return base::Fail(std::move(row.error()));
        if (!*row) return out;
        auto t = readTx(st);
        if (!t) return base::Fail(std::move(t.error()));
        out.push_back(std::move(*t));
    }
}

// Binds the columns of a new transaction row from its 2nd parameter on: kind, src_chain_id,
// deposit_nonce, backing_total, tx_nonce, gas_price, sent_at.
void bindTx(Stmt& st,
            const watcher::SentTx& tx,
            TxKind kind,
            std::uint64_t srcChainID,
            std::optional<std::uint64_t> depositNonce,
            const std::optional<base::BigInt>& backingTotal) {
    st.Bind(1, tx.Hash).Bind(2, kind == TxKind::kBacking ? "backing" : "deposit");
    st.BindU64(3, srcChainID);
    if (depositNonce) {
        st.BindU64(4, *depositNonce);
    } else {
        st.BindNull(4);
    }
    if (backingTotal) {
        st.Bind(5, backingTotal->str());
    } else {
        st.BindNull(5);
    }
    if (tx.TxNonce) {
        st.BindU64(6, *tx.TxNonce);
    } else {
        st.BindNull(6);
    }
    if (tx.GasPrice) {
        st.Bind(7, tx.GasPrice->str());
    } else {
        st.BindNull(7);
    }
    st.Bind(8, millis(tx.SentAt));
}

}  // namespace

Store::Store(int lockFd, Db db, std::string path, std::uint64_t sourceChainID)
    : lockFd_(lockFd), db_(std::move(db)), path_(std::move(path)), sourceChainID_(sourceChainID) {}

Store::~Store() {
    (void)Close();
    if (lockFd_ >= 0) ::close(lockFd_);  // releases the lock
}

base::Result<void> Store::Close() {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    st_.reset();
    auto checkpointed = checkpoint(db_);
    auto closed = db_.Close();
    if (!checkpointed) return base::FailWrapf(std::move(checkpointed.error()), "close {}", path_);
    if (!closed) return base::FailWrapf(std::move(closed.error()), "close {}", path_);
    if (!*checkpointed) {
        return base::Failf("close {}: another connection kept state.db-wal from being copied in",
                           path_);
    }
    return base::Ok();
}

base::Result<void> Store::inTransaction(const auto& body) {
    if (auto r = db_.Exec("BEGIN IMMEDIATE"); !r) return r;
    base::Result<void> done = body();
    if (done) done = db_.Exec("COMMIT");
    if (!done) (void)db_.Exec("ROLLBACK");
    return done;
}

base::Result<std::optional<std::uint64_t>> Store::SavedPosition() {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrClosed);
    Stmt* st = &st_->position;
    Rewind rewind{*st};
    auto row = st->Step();
    if (!row) return base::Fail(std::move(row.error()));
    if (!*row) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(st->U64(0));
}

base::Result<std::optional<base::BigInt>> Store::SavedBacking() {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrClosed);
    Stmt* st = &st_->backing;
    Rewind rewind{*st};
    auto row = st->Step();
    if (!row) return base::Fail(std::move(row.error()));
    if (!*row) return std::optional<base::BigInt>();
    auto total = decimalColumn(*st, 0);
    if (!total) return base::Fail(std::move(total.error()));
    return std::optional<base::BigInt>(std::move(*total));
}

base::Result<std::optional<base::BigInt>> Store::SavedBackingReference() {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrClosed);
    Stmt* st = &st_->backingReference;
    Rewind rewind{*st};
    auto row = st->Step();
    if (!row) return base::Fail(std::move(row.error()));
    if (!*row || st->IsNull(0)) return std::optional<base::BigInt>();
    auto total = decimalColumn(*st, 0);
    if (!total) return base::Fail(std::move(total.error()));
    return std::optional<base::BigInt>(std::move(*total));
}

base::Result<std::vector<watcher::Admitted>> Store::RecordPoll(
    std::uint64_t srcChainID,
    std::span<const plugins::DepositEvent> confirmed,
    std::optional<std::uint64_t> position,
    WallTime now) {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrClosed);
    std::vector<watcher::Admitted> out;
    auto recorded = inTransaction([&]() -> base::Result<void> {
        out.clear();
        for (const plugins::DepositEvent& e : confirmed) {
            if (!e.Amount) return base::Failf("state: deposit {} has no amount", e.Nonce);
            const std::string recipient = base::HexEncode(e.Recipient);
            const std::string amount = e.Amount->str();
            st_->getDeposit.BindU64(1, srcChainID).BindU64(2, e.Nonce);
            auto held = stepEntry(st_->getDeposit);
            if (!held) return base::Fail(std::move(held.error()));
            if (*held) {
                bool same = (*held)->Recipient == e.Recipient && (*held)->Amount == *e.Amount;
                if (!same) {
                    st_->insertConflict.BindU64(1, srcChainID)
                        .BindU64(2, e.Nonce)
                        .Bind(3, recipient)
                        .Bind(4, amount)
                        .BindU64(5, e.BlockHeight)
                        .Bind(6, e.TxID)
                        .Bind(7, millis(now));
                    if (auto r = st_->insertConflict.Run(); !r) return r;
                }
                out.push_back({same ? Admission::kKnown : Admission::kConflict, **held});
                continue;
            }
            st_->insertDeposit.BindU64(1, srcChainID)
                .BindU64(2, e.Nonce)
                .Bind(3, recipient)
                .Bind(4, amount)
                .BindU64(5, e.BlockHeight)
                .Bind(6, e.TxID)
                .Bind(7, millis(now));
            if (auto r = st_->insertDeposit.Run(); !r) return r;
            LedgerEntry entry{srcChainID,
                              e.Nonce,
                              e.Recipient,
                              *e.Amount,
                              e.BlockHeight,
                              e.TxID,
                              DepositStatus::kPending,
                              0,
                              now};
            out.push_back({Admission::kNew, std::move(entry)});
        }
        if (position) {
            st_->savePosition.BindU64(1, *position).Bind(2, millis(now));
            if (auto r = st_->savePosition.Run(); !r) return r;
        }
        return base::Ok();
    });
    if (!recorded) return base::FailWrap(std::move(recorded.error()), "state record poll");
    return out;
}

base::Result<std::vector<LedgerEntry>> Store::DuePending(WallTime due) {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrClosed);
    Stmt& st = st_->due;
    Rewind rewind{st};
    st.Bind(1, millis(due));
    std::vector<LedgerEntry> out;
    for (;;) {
        auto row = st.Step();
        if (!row) return base::FailWrap(std::move(row.error()), "state due deposits");
        if (!*row) return out;
        auto e = readEntry(st);
        if (!e) return base::Fail(std::move(e.error()));
        out.push_back(std::move(*e));
    }
}

base::Result<void> Store::RecordDeliveries(std::span<const watcher::DeliveryOutcome> outcomes) {
    if (outcomes.empty()) return base::Ok();
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrClosed);
    auto recorded = inTransaction([&]() -> base::Result<void> {
        for (const watcher::DeliveryOutcome& o : outcomes) {
            if (o.Sent) {
                st_->markSent.Bind(1, millis(o.At)).BindU64(2, o.SrcChainID).BindU64(3, o.Nonce);
                if (auto r = st_->markSent.Run(); !r) return r;
            } else if (o.MintedElsewhere) {
                st_->markMinted.Bind(1, millis(o.At))
                    .Bind(2, o.Error)
                    .BindU64(3, o.SrcChainID)
                    .BindU64(4, o.Nonce);
                if (auto r = st_->markMinted.Run(); !r) return r;
            } else {
                st_->markFailed.Bind(1, static_cast<std::int64_t>(o.Failures))
                    .Bind(2, millis(o.NextAttempt))
                    .Bind(3, o.Error)
                    .BindU64(4, o.SrcChainID)
                    .BindU64(5, o.Nonce)
                    .Bind(6, millis(o.At));
                if (auto r = st_->markFailed.Run(); !r) return r;
            }
            if (db_.Changes() != 1) {
                return base::FailWrapf(ErrTransition, "deposit {} is not pending", o.Nonce);
            }
            if (o.Sent) {
                bindTx(st_->insertTx, *o.Sent, TxKind::kDeposit, o.SrcChainID, o.Nonce,
                       std::nullopt);
                if (auto r = st_->insertTx.Run(); !r) return r;
            }
        }
        return base::Ok();
    });
    if (!recorded) return base::FailWrap(std::move(recorded.error()), "state record deliveries");
    return base::Ok();
}

base::Result<void> Store::SaveBacking(const base::BigInt& total, const watcher::SentTx& tx) {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrClosed);
    auto saved = inTransaction([&]() -> base::Result<void> {
        Stmt* st = &st_->saveBacking;
        st->Bind(1, total.str()).Bind(2, tx.Hash).Bind(3, millis(tx.SentAt));
        if (watcher::BecomesGuardReference(total)) {
            st->Bind(4, total.str());
        } else {
            st->BindNull(4);  // the reference stays
        }
        if (auto r = st->Run(); !r) return r;
        auto known = txByHash(tx.Hash);  // recorded before its send
        if (!known) return base::Fail(std::move(known.error()));
        if (*known) return base::Ok();
        bindTx(st_->insertTx, tx, TxKind::kBacking, sourceChainID_, std::nullopt, total);
        return st_->insertTx.Run();
    });
    if (!saved) return base::FailWrap(std::move(saved.error()), "state save backing");
    return base::Ok();
}

base::Result<std::optional<LedgerEntry>> Store::Deposit(std::uint64_t srcChainID,
                                                        std::uint64_t nonce) {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrClosed);
    st_->getDeposit.BindU64(1, srcChainID).BindU64(2, nonce);
    return stepEntry(st_->getDeposit);
}

base::Result<std::vector<TxRecord>> Store::OutstandingTransactions() {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrClosed);
    return readTxs(st_->outstanding);
}

base::Result<std::vector<TxRecord>> Store::TransactionsOf(std::uint64_t srcChainID,
                                                          std::uint64_t nonce) {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrClosed);
    st_->txsOf.BindU64(1, srcChainID).BindU64(2, nonce);
    return readTxs(st_->txsOf);
}

base::Result<std::optional<TxRecord>> Store::txByHash(std::string_view hash) {
    st_->txByHash.Bind(1, hash);
    auto all = readTxs(st_->txByHash);
    if (!all) return base::Fail(std::move(all.error()));
    if (all->empty()) return std::optional<TxRecord>();
    return std::optional<TxRecord>(std::move(all->front()));
}

base::Result<void> Store::RecordReceipt(std::string_view hash, ReceiptStatus status, WallTime at) {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrClosed);
    const char* text = status == ReceiptStatus::kMined ? "mined" : "reverted";
    auto recorded = inTransaction([&]() -> base::Result<void> {
        auto tx = txByHash(hash);
        if (!tx) return base::Fail(std::move(tx.error()));
        if (!*tx) return base::FailWrapf(ErrTransition, "transaction {} is unknown", hash);
        if ((*tx)->Status != TxStatus::kSent && (*tx)->Status != TxStatus::kReplaced) {
            return base::FailWrapf(ErrTransition, "transaction {} is {}", hash,
                                   txStatusText((*tx)->Status));
        }
        st_->receiptRecorded.Bind(1, text).Bind(2, hash);
        if (auto r = st_->receiptRecorded.Run(); !r) return r;
        // The transactions that took this one's place can no longer do so.
        for (std::optional<std::string> next = (*tx)->ReplacedBy; next;) {
            auto successor = txByHash(*next);
            if (!successor) return base::Fail(std::move(successor.error()));
            if (!*successor) break;
            if ((*successor)->Status == TxStatus::kSent) {
                st_->supersede.Bind(1, *next);
                if (auto r = st_->supersede.Run(); !r) return r;
            }
            next = (*successor)->ReplacedBy;
        }
        if ((*tx)->Kind != TxKind::kDeposit) return base::Ok();
        const std::uint64_t nonce = *(*tx)->DepositNonce;
        st_->getDeposit.BindU64(1, (*tx)->SrcChainID).BindU64(2, nonce);
        auto held = stepEntry(st_->getDeposit);
        if (!held) return base::Fail(std::move(held.error()));
        const DepositStatus was = *held ? (*held)->Status : DepositStatus::kPending;
        // Another transaction of the deposit decided it already: mined is final, and a
        // revert (the contract refused a later copy) gives way to a mined earlier one.
        const bool decidedByAnother =
            (*tx)->Status == TxStatus::kReplaced &&
            (was == DepositStatus::kMined || was == DepositStatus::kReverted);
        if (decidedByAnother &&
            !(was == DepositStatus::kReverted && status == ReceiptStatus::kMined)) {
            return base::Ok();
        }
        if (was != DepositStatus::kSent && !decidedByAnother) {
            return base::FailWrapf(ErrTransition, "deposit {} is not sent", nonce);
        }
        Stmt& dep = st_->depositOutcome;
        dep.Bind(1, text).Bind(2, millis(at)).BindU64(3, (*tx)->SrcChainID).BindU64(4, nonce);
        return dep.Run();
    });
    if (!recorded) return base::FailWrap(std::move(recorded.error()), "state record receipt");
    return base::Ok();
}

base::Result<void> Store::RecordReplacement(std::string_view oldHash, const watcher::SentTx& next) {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrClosed);
    auto recorded = inTransaction([&]() -> base::Result<void> {
        auto old = txByHash(oldHash);
        if (!old) return base::Fail(std::move(old.error()));
        if (!*old) return base::FailWrapf(ErrTransition, "transaction {} is unknown", oldHash);
        if ((*old)->Status != TxStatus::kSent) {
            return base::FailWrapf(ErrTransition, "transaction {} is {}", oldHash,
                                   txStatusText((*old)->Status));
        }
        bindTx(st_->insertTx, next, (*old)->Kind, (*old)->SrcChainID, (*old)->DepositNonce,
               (*old)->BackingTotal);
        if (auto r = st_->insertTx.Run(); !r) return r;
        st_->replace.Bind(1, next.Hash).Bind(2, oldHash);
        return st_->replace.Run();
    });
    if (!recorded) return base::FailWrap(std::move(recorded.error()), "state record replacement");
    return base::Ok();
}

base::Result<std::vector<watcher::UnsettledTx>> Store::UnsettledTransactions() {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrClosed);
    Stmt* st = &st_->unsettled;
    Rewind rewind{*st};
    std::vector<watcher::UnsettledTx> out;
    for (;;) {
        auto row = st->Step();
        if (!row) return base::FailWrap(std::move(row.error()), "state unsettled transactions");
        if (!*row) return out;
        auto t = readTx(*st);
        if (!t) return base::Fail(std::move(t.error()));
        watcher::UnsettledTx u{std::move(*t), std::nullopt, {}};
        if (!st->IsNull(10)) {
            u.BlockNumber = st->U64(10);
            u.BlockHash = st->Text(11);
        }
        out.push_back(std::move(u));
    }
}

base::Result<void> Store::RecordReceiptBlock(
    std::string_view hash, std::optional<std::pair<std::uint64_t, std::string>> block) {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrClosed);
    Stmt* st = block ? &st_->setReceiptBlock : &st_->settleTx;
    if (block) {
        st->BindU64(1, block->first).Bind(2, block->second).Bind(3, hash);
    } else {
        st->Bind(1, hash);
    }
    if (auto r = st->Run(); !r) return base::FailWrap(std::move(r.error()), "state receipt block");
    if (db_.Changes() != 1) {
        return base::FailWrapf(ErrTransition, "state receipt block: transaction {} is settled",
                               hash);
    }
    return base::Ok();
}

base::Result<void> Store::RecordSettled(std::string_view hash) {
    return RecordReceiptBlock(hash, std::nullopt);
}

base::Result<void> Store::RecordReceiptGone(std::string_view hash, WallTime at) {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrClosed);
    auto recorded = inTransaction([&]() -> base::Result<void> {
        auto tx = txByHash(hash);
        if (!tx) return base::Fail(std::move(tx.error()));
        if (!*tx || ((*tx)->Status != TxStatus::kMined && (*tx)->Status != TxStatus::kReverted)) {
            return base::FailWrapf(ErrTransition, "transaction {} has no receipt", hash);
        }
        // A receipt of a replaced transaction made its successors replaced; the newest of
        // them was the one sent.
        std::optional<std::string> newest;
        for (std::optional<std::string> next = (*tx)->ReplacedBy; next;) {
            auto successor = txByHash(*next);
            if (!successor) return base::Fail(std::move(successor.error()));
            if (!*successor) break;
            newest = *next;
            next = (*successor)->ReplacedBy;
        }
        st_->receiptGone.Bind(1, newest ? "replaced" : "sent").Bind(2, hash);
        if (auto r = st_->receiptGone.Run(); !r) return r;
        if (newest) {
            st_->sendAgain.Bind(1, *newest);
            if (auto r = st_->sendAgain.Run(); !r) return r;
        }
        if ((*tx)->Kind != TxKind::kDeposit) return base::Ok();
        Stmt& dep = st_->depositBackToSent;
        dep.Bind(1, millis(at)).BindU64(2, (*tx)->SrcChainID).BindU64(3, *(*tx)->DepositNonce);
        return dep.Run();
    });
    if (!recorded) return base::FailWrap(std::move(recorded.error()), "state record receipt gone");
    return base::Ok();
}

base::Result<void> Store::RecordMintedElsewhere(std::string_view hash,
                                                std::string_view why,
                                                WallTime at) {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrClosed);
    auto recorded = inTransaction([&]() -> base::Result<void> {
        auto tx = txByHash(hash);
        if (!tx) return base::Fail(std::move(tx.error()));
        if (!*tx || (*tx)->Kind != TxKind::kDeposit || (*tx)->Status != TxStatus::kSent) {
            return base::FailWrapf(ErrTransition, "transaction {} is not a sent deposit's", hash);
        }
        st_->supersede.Bind(1, hash);
        if (auto r = st_->supersede.Run(); !r) return r;
        Stmt& dep = st_->depositMintedElsewhere;
        dep.Bind(1, millis(at))
            .Bind(2, std::string(why))
            .BindU64(3, (*tx)->SrcChainID)
            .BindU64(4, *(*tx)->DepositNonce);
        if (auto r = dep.Run(); !r) return r;
        if (db_.Changes() != 1) {
            return base::FailWrapf(ErrTransition, "deposit {} is not sent", *(*tx)->DepositNonce);
        }
        return base::Ok();
    });
    if (!recorded) return base::FailWrap(std::move(recorded.error()), "state record minted");
    return base::Ok();
}

base::Result<std::vector<TxRecord>> Store::ReplacementChain(std::string_view hash) {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrClosed);
    std::vector<TxRecord> chain;
    auto tx = txByHash(hash);
    if (!tx) return base::Fail(std::move(tx.error()));
    if (!*tx) return chain;
    chain.push_back(std::move(**tx));
    Stmt* st = &st_->replacedBy;
    // Each transaction replaces at most one; the length bound stops a cycle that a hand-edited
    // state could hold.
    for (std::size_t i = 0; i < 10000; ++i) {
        st->Bind(1, chain.back().Hash);
        auto before = readTxs(*st);
        if (!before) return base::Fail(std::move(before.error()));
        if (before->empty()) break;
        chain.push_back(std::move(before->front()));
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
}

base::Result<void> Store::RecordBackingSent(const base::BigInt& total, const watcher::SentTx& tx) {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrClosed);
    auto recorded = inTransaction([&]() -> base::Result<void> {
        bindTx(st_->insertTx, tx, TxKind::kBacking, sourceChainID_, std::nullopt, total);
        return st_->insertTx.Run();
    });
    if (!recorded) return base::FailWrap(std::move(recorded.error()), "state record backing sent");
    return base::Ok();
}

base::Result<void> Store::RecordUnsent(std::span<const watcher::Unsent> unsent) {
    if (unsent.empty()) return base::Ok();
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrClosed);
    auto recorded = inTransaction([&]() -> base::Result<void> {
        for (const watcher::Unsent& u : unsent) {
            auto tx = txByHash(u.Hash);
            if (!tx) return base::Fail(std::move(tx.error()));
            if (!*tx) return base::FailWrapf(ErrTransition, "transaction {} is unknown", u.Hash);
            if ((*tx)->Status != TxStatus::kSent) {
                return base::FailWrapf(ErrTransition, "transaction {} is {}", u.Hash,
                                       txStatusText((*tx)->Status));
            }
            st_->replacedBy.Bind(1, u.Hash);
            auto replaced = readTxs(st_->replacedBy);
            if (!replaced) return base::Fail(std::move(replaced.error()));
            if (!replaced->empty()) {
                return base::FailWrapf(ErrTransition, "transaction {} replaced another", u.Hash);
            }
            st_->forgetTx.Bind(1, u.Hash);
            if (auto r = st_->forgetTx.Run(); !r) return r;
            if ((*tx)->Kind != TxKind::kDeposit) continue;
            Stmt* dep = &st_->unsendDeposit;
            dep->Bind(1, static_cast<std::int64_t>(u.Failures))
                .Bind(2, millis(u.NextAttempt))
                .Bind(3, u.Error)
                .Bind(4, millis(u.At))
                .BindU64(5, (*tx)->SrcChainID)
                .BindU64(6, *(*tx)->DepositNonce);
            if (auto r = dep->Run(); !r) return r;
            if (db_.Changes() != 1) {
                return base::FailWrapf(ErrTransition, "deposit {} is not sent",
                                       *(*tx)->DepositNonce);
            }
        }
        return base::Ok();
    });
    if (!recorded) return base::FailWrap(std::move(recorded.error()), "state record unsent");
    return base::Ok();
}

namespace {

// state.db as NewStore takes it: open, configured, with the schema version found in it.
struct Opened {
    Db db;
    int from = 0;
    bool startedAgain = false;
};

// Checks the files of the locked directory `at` and opens state.db, refusing or setting aside
// (by onLost) a state the directory held that is lost.
base::Result<Opened> openDatabase(int at, const std::string& dir, LostState onLost) {
    const std::string path = dir + "/state.db";
    auto marker = CheckFile(at, dir, kMarkerName, FileRule::kOwned);
    if (!marker) return base::Fail(std::move(marker.error()));
    const bool held = marker->has_value();
    Opened out;
    auto lost = [&](const std::string& what) -> base::Result<void> {
        if (onLost == LostState::kRefuse) {
            const std::string see = held ? fmt::format(" (see {}/{})", dir, kMarkerName) : "";
            return base::FailWrapf(ErrLost, "{} {}, but {} held a state{}: {}", path, what, dir,
                                   see, kLostAdvice);
        }
        out.startedAgain = true;
        return setAside(at, dir);
    };
    auto dbFile = CheckFile(at, dir, "state.db", FileRule::kPrivate);
    if (!dbFile) return base::Fail(std::move(dbFile.error()));
    for (const char* name : kSQLiteFiles) {
        if (auto r = CheckFile(at, dir, name, FileRule::kPrivate); !r) {
            return base::Fail(std::move(r.error()));
        }
    }
    // Checked before SQLite opens it: SQLite deletes the write-ahead log of an empty database.
    if (held && (!*dbFile || (*dbFile)->st_size == 0)) {
        if (auto r = lost(*dbFile ? "is empty" : "is missing"); !r) {
            return base::Fail(std::move(r.error()));
        }
    }
    // state.db is made here, not by SQLite, so that it is 0600 whatever the umask; SQLite gives
    // its journal files the mode of the database.
    auto open = [&]() -> base::Result<Db> {
        auto file = OpenOwnedFile(at, dir, "state.db", FileRule::kPrivate);
        if (!file) return base::Fail(std::move(file.error()));
        if (::fchmod(file->Get(), 0600) != 0) return base::Failf("{}: {}", path, errnoText(errno));
        auto db = Db::Open(path);
        if (!db) return base::FailWrapf(std::move(db.error()), "open {}", path);
        return db;
    };
    auto opened = open();
    if (!opened) return base::Fail(std::move(opened.error()));
    auto from = SchemaVersion(*opened);
    // Without the marker (a state of a build before it), a database file that a run set up
    // but whose tables are gone still tells of a state: a new state writes its tables at once.
    const bool setUp = *dbFile && (*dbFile)->st_size > 0;
    if ((held && (!from || *from == 0)) || (setUp && from && *from == 0)) {
        const std::string what =
            from ? std::string(
                       "holds no state: its write-ahead log state.db-wal is lost or "
                       "cannot be applied")
                 : fmt::format("cannot be read ({})", from.error());
        // What is left stays as found, for whoever tries to bring it back.
        opened->KeepLogOnClose();
        *opened = Db();
        if (auto r = lost(what); !r) return base::Fail(std::move(r.error()));
        opened = open();
        if (!opened) return base::Fail(std::move(opened.error()));
        from = SchemaVersion(*opened);
    }
    if (!from) return base::FailWrapf(std::move(from.error()), "{}", path);
    if (auto r = configure(*opened); !r) return base::FailWrapf(std::move(r.error()), "{}", path);
    out.db = std::move(*opened);
    out.from = *from;
    return out;
}

}  // namespace

base::Result<std::shared_ptr<Store>> NewStore(const std::string& dir,
                                              const Identity& id,
                                              LostState onLost) {
    auto dirFd = OpenStateDir(dir);
    if (!dirFd) return base::Fail(std::move(dirFd.error()));
    const int at = dirFd->Get();
    auto lockFd = lockDir(at, dir);
    if (!lockFd) return base::Fail(std::move(lockFd.error()));
    auto opened = openDatabase(at, dir, onLost);
    if (!opened) return base::Fail(std::move(opened.error()));

    // From here the store owns the lock and the database: every failure below releases both.
    const std::string path = dir + "/state.db";
    auto store =
        std::make_shared<Store>(lockFd->Release(), std::move(opened->db), path, id.SourceChainID);
    Db& db = store->db_;
    auto to = Migrate(db, Migrations());
    if (!to) return base::FailWrapf(std::move(to.error()), "{}", path);
    if (auto r = bindIdentity(db, path, id); !r) return base::Fail(std::move(r.error()));
    // A reader that holds the log back only delays the copy to the next checkpoint.
    if (auto r = checkpoint(db); !r) return base::FailWrapf(std::move(r.error()), "{}", path);
    if (auto r = WriteMarker(at, dir, utcNow()); !r) return base::Fail(std::move(r.error()));
    store->startedAgain_ = opened->startedAgain;

    auto st = detail::StoreStatements::Prepare(db);
    if (!st) return base::FailWrapf(std::move(st.error()), "{}", path);
    store->st_ = std::move(*st);
    store->migratedFrom_ = opened->from;
    store->version_ = *to;
    return store;
}

}  // namespace state
