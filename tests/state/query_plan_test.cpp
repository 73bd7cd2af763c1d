#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "state/store.h"
#include "support/temp_dir.h"

namespace state {
namespace {

using support::TempDir;

// The ledger's tables: a statement that reads or writes them by anything but an index costs a
// poll time in proportion to the ledger's size.
constexpr const char* kLedgerTables[] = {"deposits", "transactions"};

// The partial indexes: scanning one reads only the rows it holds (pending deposits,
// outstanding transactions), which a poll works through anyway.
std::set<std::string> partialIndexes(Db& db) {
    std::set<std::string> out;
    for (const char* table : kLedgerTables) {
        auto st = Stmt::Prepare(db, std::string("PRAGMA index_list(") + table + ")");
        EXPECT_TRUE(st);
        if (!st) return out;
        while (st->Step().value()) {
            if (st->Int(4) != 0) out.insert(st->Text(1));
        }
    }
    return out;
}

// The steps of sql's query plan that scan a ledger table other than through a partial index.
std::vector<std::string> ledgerScans(Db& db, const std::string& sql) {
    const std::set<std::string> partial = partialIndexes(db);
    auto st = Stmt::Prepare(db, "EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().Message());
    std::vector<std::string> out;
    if (!st) return out;
    while (st->Step().value()) {
        const std::string detail = st->Text(3);
        for (const char* table : kLedgerTables) {
            if (!detail.starts_with(std::string("SCAN ") + table)) continue;
            bool throughPartial = false;
            for (const std::string& index : partial) {
                throughPartial |= detail.ends_with("INDEX " + index);
            }
            if (!throughPartial) out.push_back(detail);
        }
    }
    return out;
}

TEST(QueryPlan, NoStatementOfTheStoreScansTheLedger) {
    TempDir dir;
    auto store =
        NewStore(dir.Path("state"), {1, "bridge", std::string(40, 'a'), 2, std::string(40, 'b')});
    ASSERT_TRUE(store) << store.error().Message();
    const std::vector<std::string> prepared = (*store)->PreparedSQL();
    ASSERT_FALSE(prepared.empty());
    auto db = Db::Open(dir.Path("state/state.db"));
    ASSERT_TRUE(db);
    for (const std::string& sql : prepared) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(ledgerScans(*db, sql), std::vector<std::string>());
    }
}

// The check itself: it must see a scan where there is one, and let a partial index pass.
struct ScanCase {
    const char* name;
    const char* sql;
    bool scans;
};
// clang-format off
constexpr ScanCase kScanCases[] = {
    {"a column without an index",  "SELECT hash FROM transactions WHERE gas_price = ?", true},
    {"every deposit",              "SELECT COUNT(*) FROM deposits",                      true},
    {"the primary key",            "SELECT status FROM transactions WHERE hash = ?",     false},
    {"the outstanding ones",       "SELECT hash FROM transactions WHERE status = 'sent' "
                                   "ORDER BY sent_at",                                   false},
};
// clang-format on

TEST(QueryPlan, TheCheckSeesAScanAndPassesAPartialIndex) {
    TempDir dir;
    {
        auto store = NewStore(dir.Path("state"),
                              {1, "bridge", std::string(40, 'a'), 2, std::string(40, 'b')});
        ASSERT_TRUE(store) << store.error().Message();
    }
    auto db = Db::Open(dir.Path("state/state.db"));
    ASSERT_TRUE(db);
    for (const auto& c : kScanCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(!ledgerScans(*db, c.sql).empty(), c.scans);
    }
}

}  // namespace
}  // namespace state
