#include "state/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>

#include "state/migrate.h"
#include "support/temp_dir.h"

namespace state {
namespace {

using namespace std::chrono_literals;
using support::TempDir;
using ::testing::HasSubstr;
using watcher::Admission;
using watcher::DepositStatus;
using watcher::WallTime;

constexpr std::uint64_t kChain = 1330663759;
const WallTime kT0 = WallTime(std::chrono::seconds(1'800'000'000));

Identity testIdentity() {
    return {kChain, "bridge", "5fbdb2315678afecb367f032d93f642f64180aa3", 96369,
            "2c7536e3605d9c16a7a3d7b1898e529396a65c23"};
}

std::shared_ptr<Store> open(const TempDir& dir, const Identity& id = testIdentity()) {
    auto s = NewStore(dir.Path("state"), id);
    if (!s) ADD_FAILURE() << s.error().Message();
    return s ? *s : nullptr;
}

plugins::DepositEvent deposit(std::uint64_t nonce,
                              std::uint64_t block,
                              base::BigInt amount = 100,
                              std::uint8_t recipient = 0xaa) {
    plugins::DepositEvent e;
    e.SrcChainID = kChain;
    e.Nonce = nonce;
    e.Recipient.fill(recipient);
    e.Amount = std::move(amount);
    e.TxID = "src" + std::to_string(nonce);
    e.BlockHeight = block;
    return e;
}

std::vector<Admission> kinds(const std::vector<watcher::Admitted>& a) {
    std::vector<Admission> out;
    for (const auto& x : a)
        out.push_back(x.Kind);
    return out;
}

int fileMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
}

TEST(Store, CreatesAPrivateDirectoryAndFileInWALMode) {
    TempDir dir;
    auto s = open(dir);
    ASSERT_TRUE(s);
    EXPECT_EQ(fileMode(dir.Path("state")), 0700);
    EXPECT_EQ(fileMode(dir.Path("state/state.db")), 0600);
    EXPECT_EQ(fileMode(dir.Path("state/lock")), 0600);
    auto pos = s->RecordPoll(kChain, {}, 1, kT0);  // something for the journal to hold
    ASSERT_TRUE(pos);
    EXPECT_EQ(fileMode(dir.Path("state/state.db-wal")), 0600);
    s.reset();
    auto db = Db::Open(dir.Path("state/state.db"));
    ASSERT_TRUE(db);
    auto st = Stmt::Prepare(*db, "PRAGMA journal_mode");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->Step().value());
    EXPECT_EQ(st->Text(0), "wal");
}

TEST(Store, TheGuardReferenceIsTheLastNonZeroTotalAcrossReopen) {
    TempDir dir;
    {
        auto s = open(dir);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->SavedBackingReference().value(), std::nullopt);
        ASSERT_TRUE(s->SaveBacking(0, {"0xb0", 1, 25, kT0}));
        EXPECT_EQ(s->SavedBackingReference().value(), std::nullopt);
        ASSERT_TRUE(s->SaveBacking(1'000'000, {"0xb1", 2, 25, kT0}));
        ASSERT_TRUE(s->SaveBacking(0, {"0xb2", 3, 25, kT0}));
    }
    auto s = open(dir);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->SavedBacking().value(), base::BigInt(0));
    EXPECT_EQ(s->SavedBackingReference().value(), base::BigInt(1'000'000));
}

TEST(Store, KeepsPositionLedgerAndBackingAcrossReopen) {
    TempDir dir;
    const base::BigInt huge = base::BigInt(1) << 300;
    const std::uint64_t maxU64 = std::numeric_limits<std::uint64_t>::max();
    {
        auto s = open(dir);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->SavedPosition().value(), std::nullopt);
        EXPECT_EQ(s->SavedBacking().value(), std::nullopt);
        const plugins::DepositEvent events[] = {deposit(maxU64, 7, huge), deposit(2, 8)};
        ASSERT_TRUE(s->RecordPoll(kChain, events, maxU64 - 1, kT0));
        ASSERT_TRUE(s->SaveBacking(huge + 1, {"0xb1", 4, 25, kT0}));
    }
    auto s = open(dir);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->SavedPosition().value(), maxU64 - 1);
    EXPECT_EQ(s->SavedBacking().value(), huge + 1);
    auto e = s->Deposit(kChain, maxU64).value();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Amount, huge);
    EXPECT_EQ(e->BlockHeight, 7u);
    EXPECT_EQ(e->Status, DepositStatus::kPending);
    EXPECT_EQ(e->SourceTx, "src" + std::to_string(maxU64));
    EXPECT_EQ(e->NextAttempt, kT0);
    auto txs = s->OutstandingTransactions().value();
    ASSERT_EQ(txs.size(), 1u);
    EXPECT_EQ(txs[0].Kind, TxKind::kBacking);
    EXPECT_EQ(txs[0].BackingTotal, huge + 1);
    EXPECT_EQ(txs[0].TxNonce, 4u);
    EXPECT_EQ(txs[0].GasPrice, 25);
}

struct AdmitCase {
    const char* name;
    std::vector<plugins::DepositEvent> first, second;
    std::vector<Admission> want;  // of the second poll
    int wantConflicts;
};

TEST(RecordPoll, AdmitsNewKnownAndConflictingDeposits) {
    // clang-format off
    const AdmitCase cases[] = {
        {"a new deposit", {}, {deposit(1, 5)}, {Admission::kNew}, 0},
        {"the same deposit again", {deposit(1, 5)}, {deposit(1, 5)}, {Admission::kKnown}, 0},
        {"moved to another block, same recipient and amount",
         {deposit(1, 5)}, {deposit(1, 9)}, {Admission::kKnown}, 0},
        {"another amount", {deposit(1, 5)}, {deposit(1, 5, 101)}, {Admission::kConflict}, 1},
        {"another recipient", {deposit(1, 5)}, {deposit(1, 5, 100, 0xbb)},
         {Admission::kConflict}, 1},
        {"twice in one poll", {}, {deposit(1, 5), deposit(1, 5)},
         {Admission::kNew, Admission::kKnown}, 0},
        {"twice in one poll, the second different", {}, {deposit(1, 5), deposit(1, 5, 7)},
         {Admission::kNew, Admission::kConflict}, 1},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto s = open(dir);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->RecordPoll(kChain, c.first, std::nullopt, kT0));
        auto got = s->RecordPoll(kChain, c.second, std::nullopt, kT0 + 1s);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(kinds(*got), c.want);
        // The ledger keeps the first version, whatever a conflict says.
        auto held = s->Deposit(kChain, 1).value();
        ASSERT_TRUE(held);
        EXPECT_EQ(held->Amount, 100);
        EXPECT_EQ(held->Recipient[0], 0xaa);
        for (const auto& a : *got)
            EXPECT_EQ(a.Held.Amount, 100);
        s.reset();
        auto db = Db::Open(dir.Path("state/state.db"));
        auto st = Stmt::Prepare(*db, "SELECT count(*) FROM deposit_conflicts");
        ASSERT_TRUE(st->Step().value());
        EXPECT_EQ(st->Int(0), c.wantConflicts);
    }
}

TEST(RecordPoll, KeysByChainAndWritesNothingWhenItFails) {
    TempDir dir;
    auto s = open(dir);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->RecordPoll(kChain, std::vector{deposit(1, 5)}, 10, kT0));
    auto other = s->RecordPoll(kChain + 1, std::vector{deposit(1, 5, 999)}, std::nullopt, kT0);
    ASSERT_TRUE(other);
    EXPECT_EQ(kinds(*other), std::vector{Admission::kNew});

    plugins::DepositEvent noAmount = deposit(3, 6);
    noAmount.Amount.reset();
    auto failed = s->RecordPoll(kChain, std::vector{deposit(2, 6), noAmount}, 20, kT0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "state record poll: state: deposit 3 has no amount");
    EXPECT_EQ(s->Deposit(kChain, 2).value(), std::nullopt);
    EXPECT_EQ(s->SavedPosition().value(), 10u);
}

TEST(DuePending, OnlyPendingAndDueLowestPositionFirst) {
    TempDir dir;
    auto s = open(dir);
    ASSERT_TRUE(s);
    const std::vector events = {deposit(4, 9), deposit(3, 2), deposit(2, 2), deposit(1, 1)};
    ASSERT_TRUE(s->RecordPoll(kChain, events, std::nullopt, kT0));
    const watcher::DeliveryOutcome outcomes[] = {
        {kChain, 1, kT0, watcher::SentTx{"0x01", {}, {}, kT0}, 0, {}, {}},
        {kChain, 2, kT0, std::nullopt, 1, kT0 + 10s, "boom"},
    };
    ASSERT_TRUE(s->RecordDeliveries(outcomes));
    auto nonces = [&](WallTime at) {
        std::vector<std::uint64_t> out;
        auto due = s->DuePending(at).value();
        for (const auto& e : due)
            out.push_back(e.Nonce);
        return out;
    };
    EXPECT_EQ(nonces(kT0), (std::vector<std::uint64_t>{3, 4}));
    EXPECT_EQ(nonces(kT0 + 10s), (std::vector<std::uint64_t>{2, 3, 4}));
    auto two = s->Deposit(kChain, 2).value();
    EXPECT_EQ(two->Failures, 1u);
    EXPECT_EQ(two->NextAttempt, kT0 + 10s);
}

TEST(TryPending, CountsWhatTheNodeHasNotTakenAndTheOldestFirstSeen) {
    TempDir dir;
    auto s = open(dir);
    ASSERT_TRUE(s);
    auto pending = [&] { return s->TryPending().value().value(); };
    EXPECT_EQ(pending().Count, 0u);
    EXPECT_FALSE(pending().OldestSeen);

    ASSERT_TRUE(s->RecordPoll(kChain, std::vector{deposit(1, 1)}, std::nullopt, kT0));
    ASSERT_TRUE(
        s->RecordPoll(kChain, std::vector{deposit(2, 2), deposit(3, 3)}, std::nullopt, kT0 + 5s));
    // Seen again later: the first sighting stays.
    ASSERT_TRUE(s->RecordPoll(kChain, std::vector{deposit(1, 1)}, std::nullopt, kT0 + 9s));
    EXPECT_EQ(pending().Count, 3u);
    EXPECT_EQ(pending().OldestSeen, kT0);

    // A failed attempt leaves a deposit pending; a sent one is no longer.
    const watcher::DeliveryOutcome outcomes[] = {
        {kChain, 1, kT0 + 6s, watcher::SentTx{"0x01", {}, {}, kT0 + 6s}, 0, {}, {}},
        {kChain, 2, kT0 + 6s, std::nullopt, 1, kT0 + 20s, "boom"},
    };
    ASSERT_TRUE(s->RecordDeliveries(outcomes));
    EXPECT_EQ(pending().Count, 2u);
    EXPECT_EQ(pending().OldestSeen, kT0 + 5s);
}

enum class Event { kFail, kSend, kMined, kReverted, kReplace };
struct MachineCase {
    DepositStatus from;
    Event event;
    std::optional<DepositStatus> want;  // none: refused with ErrTransition
};

// Puts deposit 1 into `status` through the ledger's own transitions; its transaction is 0xa.
void driveTo(Store& s, DepositStatus status) {
    ASSERT_TRUE(s.RecordPoll(kChain, std::vector{deposit(1, 5)}, std::nullopt, kT0));
    if (status == DepositStatus::kPending) return;
    const watcher::DeliveryOutcome sent[] = {
        {kChain, 1, kT0, watcher::SentTx{"0xa", 7, 30, kT0}, 0, {}, {}}};
    ASSERT_TRUE(s.RecordDeliveries(sent));
    if (status == DepositStatus::kMined) {
        ASSERT_TRUE(s.RecordReceipt("0xa", ReceiptStatus::kMined, kT0));
    }
    if (status == DepositStatus::kReverted) {
        ASSERT_TRUE(s.RecordReceipt("0xa", ReceiptStatus::kReverted, kT0));
    }
}

base::Result<void> apply(Store& s, Event e) {
    switch (e) {
        case Event::kFail: {
            const watcher::DeliveryOutcome o[] = {{kChain, 1, kT0, {}, 1, kT0 + 5s, "x"}};
            return s.RecordDeliveries(o);
        }
        case Event::kSend: {
            const watcher::DeliveryOutcome o[] = {
                {kChain, 1, kT0, watcher::SentTx{"0xb", 8, 30, kT0}, 0, {}, {}}};
            return s.RecordDeliveries(o);
        }
        case Event::kMined:
            return s.RecordReceipt("0xa", ReceiptStatus::kMined, kT0);
        case Event::kReverted:
            return s.RecordReceipt("0xa", ReceiptStatus::kReverted, kT0);
        case Event::kReplace:
            return s.RecordReplacement("0xa", {"0xc", 7, 40, kT0 + 2min});
    }
    return base::Ok();
}

TEST(Ledger, StateMachine) {
    using D = DepositStatus;
    // clang-format off
    const MachineCase cases[] = {
        {D::kPending,  Event::kFail,     D::kPending},
        {D::kPending,  Event::kSend,     D::kSent},
        {D::kPending,  Event::kMined,    std::nullopt},  // no transaction yet
        {D::kPending,  Event::kReplace,  std::nullopt},
        {D::kSent,     Event::kFail,     std::nullopt},
        {D::kSent,     Event::kSend,     std::nullopt},
        {D::kSent,     Event::kMined,    D::kMined},
        {D::kSent,     Event::kReverted, D::kReverted},
        {D::kSent,     Event::kReplace,  D::kSent},
        {D::kMined,    Event::kFail,     std::nullopt},
        {D::kMined,    Event::kSend,     std::nullopt},
        {D::kMined,    Event::kReverted, std::nullopt},
        {D::kMined,    Event::kReplace,  std::nullopt},
        {D::kReverted, Event::kSend,     std::nullopt},
        {D::kReverted, Event::kMined,    std::nullopt},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(watcher::StatusText(c.from)) + " event " +
                     std::to_string(static_cast<int>(c.event)));
        TempDir dir;
        auto s = open(dir);
        ASSERT_TRUE(s);
        driveTo(*s, c.from);
        auto r = apply(*s, c.event);
        auto now = s->Deposit(kChain, 1).value();
        if (c.want) {
            ASSERT_TRUE(r) << r.error().Message();
            EXPECT_EQ(now->Status, *c.want);
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().Is(ErrTransition)) << r.error().Message();
            EXPECT_EQ(now->Status, c.from);  // nothing written
        }
    }
}

TEST(Ledger, TransactionsOfADepositAndReplacement) {
    TempDir dir;
    auto s = open(dir);
    ASSERT_TRUE(s);
    driveTo(*s, DepositStatus::kSent);
    ASSERT_TRUE(s->RecordReplacement("0xa", {"0xc", 7, 40, kT0 + 2min}));
    auto all = s->TransactionsOf(kChain, 1).value();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].Status, TxStatus::kReplaced);
    EXPECT_EQ(all[0].ReplacedBy, "0xc");
    EXPECT_EQ(all[1].Hash, "0xc");
    EXPECT_EQ(all[1].TxNonce, 7u);
    EXPECT_EQ(all[1].GasPrice, 40);
    auto out = s->OutstandingTransactions().value();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Hash, "0xc");
    // The replaced one can still turn out to be the one mined.
    ASSERT_TRUE(s->RecordReceipt("0xa", ReceiptStatus::kMined, kT0 + 3min));
    EXPECT_EQ(s->Deposit(kChain, 1).value()->Status, DepositStatus::kMined);
}

TEST(Ledger, ReceiptOfAReplacedTransactionSupersedesItsSuccessors) {
    TempDir dir;
    auto s = open(dir);
    ASSERT_TRUE(s);
    driveTo(*s, DepositStatus::kSent);
    ASSERT_TRUE(s->RecordReplacement("0xa", {"0xc", 7, 40, kT0 + 2min}));
    ASSERT_TRUE(s->RecordReplacement("0xc", {"0xd", 9, 45, kT0 + 4min}));  // a fresh nonce
    auto chain = s->ReplacementChain("0xd").value();
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0].Hash, "0xa");
    EXPECT_EQ(chain[2].Hash, "0xd");
    EXPECT_TRUE(s->ReplacementChain("0xnone").value().empty());

    // The first one is mined: the last can no longer take its place, and if a copy of the
    // deposit is mined later still, the contract refuses it without undoing the mint.
    ASSERT_TRUE(s->RecordReceipt("0xa", ReceiptStatus::kMined, kT0 + 5min));
    EXPECT_TRUE(s->OutstandingTransactions().value().empty());
    ASSERT_TRUE(s->RecordReceipt("0xd", ReceiptStatus::kReverted, kT0 + 6min));
    EXPECT_EQ(s->Deposit(kChain, 1).value()->Status, DepositStatus::kMined);
}

TEST(Ledger, RevertGivesWayToAMinedEarlierTransaction) {
    TempDir dir;
    auto s = open(dir);
    ASSERT_TRUE(s);
    driveTo(*s, DepositStatus::kSent);
    ASSERT_TRUE(s->RecordReplacement("0xa", {"0xc", 9, 40, kT0 + 2min}));
    ASSERT_TRUE(s->RecordReceipt("0xc", ReceiptStatus::kReverted, kT0 + 3min));
    EXPECT_EQ(s->Deposit(kChain, 1).value()->Status, DepositStatus::kReverted);
    ASSERT_TRUE(s->RecordReceipt("0xa", ReceiptStatus::kMined, kT0 + 4min));
    EXPECT_EQ(s->Deposit(kChain, 1).value()->Status, DepositStatus::kMined);
}

TEST(Ledger, UnsentTransactionsAreForgotten) {
    TempDir dir;
    auto s = open(dir);
    ASSERT_TRUE(s);
    driveTo(*s, DepositStatus::kSent);
    ASSERT_TRUE(s->RecordBackingSent(500, {"0xb1", 8, 30, kT0}));
    const watcher::Unsent both[] = {{"0xa", kT0 + 1s, 2, kT0 + 20s, "refused"},
                                    {"0xb1", kT0 + 1s, 0, {}, "refused"}};
    ASSERT_TRUE(s->RecordUnsent(both));
    auto back = s->Deposit(kChain, 1).value();
    EXPECT_EQ(back->Status, DepositStatus::kPending);
    EXPECT_EQ(back->Failures, 2u);
    EXPECT_EQ(back->NextAttempt, kT0 + 20s);
    EXPECT_TRUE(s->TransactionsOf(kChain, 1).value().empty());
    EXPECT_TRUE(s->OutstandingTransactions().value().empty());
    EXPECT_FALSE(s->SavedBacking().value());  // a backing total counts only once accepted

    // Only a sent transaction that replaced nothing can be unsent; nothing is written else.
    driveTo(*s, DepositStatus::kSent);
    ASSERT_TRUE(s->RecordReplacement("0xa", {"0xc", 7, 40, kT0 + 2min}));
    for (const char* hash : {"0xa", "0xc", "0xnone"}) {
        SCOPED_TRACE(hash);
        const watcher::Unsent one[] = {{hash, kT0, 1, kT0, "x"}};
        auto r = s->RecordUnsent(one);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(ErrTransition)) << r.error().Message();
    }
    EXPECT_EQ(s->TransactionsOf(kChain, 1).value().size(), 2u);
}

TEST(Ledger, BackingRecordedBeforeItsSendIsSavedOnce) {
    TempDir dir;
    auto s = open(dir);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->RecordBackingSent(500, {"0xb1", 8, 30, kT0}));
    EXPECT_FALSE(s->SavedBacking().value());
    ASSERT_TRUE(s->SaveBacking(500, {"0xb1", 8, 30, kT0}));
    EXPECT_EQ(s->SavedBacking().value(), 500);
    auto out = s->OutstandingTransactions().value();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].BackingTotal, 500);
    EXPECT_EQ(out[0].TxNonce, 8u);
}

struct IdentityCase {
    const char* name;
    void (*change)(Identity&);
    const char* wantText;  // empty: accepted
};

TEST(NewStore, RefusesAStateOfAnotherIdentity) {
    // clang-format off
    const IdentityCase cases[] = {
        {"the same", [](Identity&) {}, ""},
        {"the same contract written with 0x and capitals",
         [](Identity& i) { i.Plyther = EVMAddressText("0x5FbDB2315678afecb367f032d93F642f64180aa3"); }, ""},
        {"source chain", [](Identity& i) { i.SourceChainID = 7; },
         "source chain id is 1330663759 in the state, 7 configured"},
        {"source bridge", [](Identity& i) { i.SourceBridge = "Bridge"; },
         "source bridge address is bridge in the state, Bridge configured"},
        {"plyther", [](Identity& i) { i.Plyther = std::string(40, '1'); },
         "plyther address is 0x5fbdb2315678afecb367f032d93f642f64180aa3 in the state, 0x1111111111111111111111111111111111111111 configured"},
        {"destination chain", [](Identity& i) { i.DestChainID = 1337; },
         "destination chain id is 96369 in the state, 1337 configured"},
        {"transaction signer", [](Identity& i) { i.TxSigner = std::string(40, 'e'); },
         "transaction signer address is 0x2c7536e3605d9c16a7a3d7b1898e529396a65c23 in the state, 0xeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee configured"},
        {"two at once", [](Identity& i) { i.SourceChainID = 7; i.DestChainID = 1337; },
         "source chain id is 1330663759 in the state, 7 configured; destination chain id is "
         "96369 in the state, 1337 configured"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_TRUE(open(dir));
        Identity other = testIdentity();
        c.change(other);
        auto s = NewStore(dir.Path("state"), other);
        if (std::string(c.wantText).empty()) {
            EXPECT_TRUE(s) << s.error().Message();
            continue;
        }
        ASSERT_FALSE(s);
        EXPECT_TRUE(s.error().Is(ErrIdentity));
        EXPECT_EQ(s.error().Message(), dir.Path("state/state.db") + ": " + c.wantText +
                                           ": the state belongs to another identity");
    }
}

TEST(NewStore, ASecondOpenerIsRefusedWhileTheFirstHoldsTheLock) {
    TempDir dir;
    auto first = open(dir);
    ASSERT_TRUE(first);
    auto second = NewStore(dir.Path("state"), testIdentity());
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(ErrLocked));
    EXPECT_EQ(second.error().Message(), "state directory " + dir.Path("state") +
                                            " (lock held by pid " + std::to_string(::getpid()) +
                                            "): in use by another process");
    first.reset();
    EXPECT_TRUE(open(dir));
}

TEST(NewStore, RefusesAFileThatIsNoState) {
    TempDir dir;
    std::filesystem::create_directories(dir.Path("state"));
    {
        auto db = Db::Open(dir.Path("state/state.db"));
        ASSERT_TRUE(db->Exec("CREATE TABLE accounts (id INTEGER)"));
    }
    // SQLite made the file with the umask's mode; the store would refuse it before the tables.
    std::filesystem::permissions(
        dir.Path("state/state.db"),
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto s = NewStore(dir.Path("state"), testIdentity());
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrNotState));
    EXPECT_THAT(s.error().Message(), HasSubstr("tables without a schema version"));
}

namespace fs = std::filesystem;

bool walEmpty(const TempDir& dir) {
    const std::string wal = dir.Path("state/state.db-wal");
    return !fs::exists(wal) || fs::file_size(wal) == 0;
}

// A state as a stop leaves it: a deposit and a position, closed.
void makeState(const TempDir& dir) {
    auto s = open(dir);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->RecordPoll(kChain, std::vector{deposit(1, 10)}, 12, kT0));
}

// state.db as a build that never checkpointed left it after its write-ahead log was lost: the
// database header in WAL mode, no tables.
void headerOnly(const std::string& path) {
    fs::remove(path);
    {
        auto db = Db::Open(path);
        ASSERT_TRUE(db->Exec("PRAGMA journal_mode = WAL"));
    }
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Store, CloseLeavesTheWholeStateInStateDB) {
    TempDir dir;
    auto s = open(dir);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->RecordPoll(kChain, std::vector{deposit(1, 10)}, 12, kT0));
    ASSERT_FALSE(walEmpty(dir));
    ASSERT_TRUE(s->Close());
    EXPECT_TRUE(walEmpty(dir));
    auto after = s->SavedPosition();
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().Is(ErrClosed));
    EXPECT_TRUE(s->Close());  // idempotent
    s.reset();

    // state.db alone, without SQLite's files beside it, holds the deposit and the position.
    fs::remove(dir.Path("state/state.db-wal"));
    fs::remove(dir.Path("state/state.db-shm"));
    auto again = open(dir);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->SavedPosition().value(), std::optional<std::uint64_t>(12));
    EXPECT_TRUE(again->Deposit(kChain, 1).value());
}

TEST(NewStore, ALostStateIsRefusedUnlessStartedAgain) {
    struct Case {
        const char* name;
        void (*lose)(const TempDir&);
        const char* what;
        std::vector<const char*> setAside;  // by a start again
        bool marked = true;                 // false: a state of a build before the marker
    };
    // clang-format off
    const Case cases[] = {
        {"state.db deleted",
         [](const TempDir& d) { fs::remove(d.Path("state/state.db")); },
         "is missing", {}},
        {"state.db emptied",
         [](const TempDir& d) { fs::resize_file(d.Path("state/state.db"), 0); },
         "is empty", {"state.db.lost"}},
        {"the write-ahead log lost",
         [](const TempDir& d) { headerOnly(d.Path("state/state.db")); },
         "holds no state: its write-ahead log state.db-wal is lost or cannot be applied",
         {"state.db.lost"}},
        {"the write-ahead log damaged",
         [](const TempDir& d) {
             headerOnly(d.Path("state/state.db"));
             std::ofstream(d.Path("state/state.db-wal")) << std::string(8192, '\xff');
             fs::permissions(d.Path("state/state.db-wal"),
                             fs::perms::owner_read | fs::perms::owner_write);
         },
         "holds no state: its write-ahead log state.db-wal is lost or cannot be applied",
         {"state.db.lost", "state.db-wal.lost"}},
        {"the write-ahead log lost, before the marker",
         [](const TempDir& d) {
             fs::remove(d.Path("state/state-created"));
             headerOnly(d.Path("state/state.db"));
         },
         "holds no state: its write-ahead log state.db-wal is lost or cannot be applied",
         {"state.db.lost"}, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        makeState(dir);
        c.lose(dir);
        const std::string state = dir.Path("state");
        auto refused = NewStore(state, testIdentity());
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().Is(ErrLost));
        EXPECT_EQ(refused.error().Message(),
                  state + "/state.db " + c.what + ", but " + state + " held a state" +
                      (c.marked ? " (see " + state + "/state-created)" : "") +
                      ": restore state.db from a backup, or start again with "
                      "-rescan-from=<position> for a new state that scans from that source "
                      "position (deposits already relayed after it are sent again, and the "
                      "destination contract refuses them as replays): the state is lost");
        // Refused without touching what is left.
        for (const char* name : c.setAside) {
            std::string left = name;
            left.resize(left.size() - std::string_view(".lost").size());
            EXPECT_TRUE(fs::exists(state + "/" + left)) << left;
            EXPECT_FALSE(fs::exists(state + "/" + name)) << name;
        }

        auto again = NewStore(state, testIdentity(), LostState::kStartAgain);
        ASSERT_TRUE(again) << again.error().Message();
        EXPECT_TRUE((*again)->StartedAgain());
        EXPECT_EQ((*again)->MigratedFrom(), 0);
        EXPECT_EQ((*again)->SavedPosition().value(), std::nullopt);
        for (const char* name : c.setAside) {
            EXPECT_TRUE(fs::exists(state + "/" + name)) << name;
        }
        again->reset();
        auto reopened = open(dir);
        ASSERT_TRUE(reopened);
        EXPECT_FALSE(reopened->StartedAgain());
    }
}

TEST(NewStore, MarksAStateMadeBeforeTheMarkerAndANewDirectoryOnlyOnceMade) {
    TempDir dir;
    makeState(dir);
    ASSERT_TRUE(fs::exists(dir.Path("state/state-created")));
    fs::remove(dir.Path("state/state-created"));
    ASSERT_TRUE(open(dir));
    EXPECT_TRUE(fs::exists(dir.Path("state/state-created")));

    // A directory that never held a state takes an empty state.db as a new state.
    TempDir fresh;
    fs::create_directories(fresh.Path("state"));
    std::ofstream(fresh.Path("state/state.db")).close();
    fs::permissions(fresh.Path("state/state.db"), fs::perms::owner_read | fs::perms::owner_write);
    auto s = open(fresh);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->StartedAgain());
}

}  // namespace
}  // namespace state
