#include "state/migrate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "state/store.h"
#include "support/temp_dir.h"

namespace state {
namespace {

using support::TempDir;

// Every schema object, as SQLite keeps its definition.
std::vector<std::string> schemaOf(Db& db) {
    auto st = Stmt::Prepare(db,
                            "SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM "
                            "sqlite_master ORDER BY type, name");
    std::vector<std::string> out;
    while (st->Step().value())
        out.push_back(st->Text(0));
    return out;
}

std::vector<int> recordedVersions(Db& db) {
    auto st = Stmt::Prepare(db, "SELECT version FROM schema_version ORDER BY version");
    std::vector<int> out;
    while (st->Step().value())
        out.push_back(static_cast<int>(st->Int(0)));
    return out;
}

TEST(Migrate, EmptyFileIsVersionZeroAndReachesTheNewest) {
    TempDir dir;
    auto db = Db::Open(dir.Path("state.db"));
    ASSERT_TRUE(db);
    EXPECT_EQ(SchemaVersion(*db).value(), 0);
    const int newest = static_cast<int>(Migrations().size());
    EXPECT_EQ(Migrate(*db, Migrations()).value(), newest);
    EXPECT_EQ(SchemaVersion(*db).value(), newest);
    std::vector<int> want;
    for (int v = 1; v <= newest; ++v)
        want.push_back(v);
    EXPECT_EQ(recordedVersions(*db), want);
    // A second run finds nothing to do.
    EXPECT_EQ(Migrate(*db, Migrations()).value(), newest);
    EXPECT_EQ(recordedVersions(*db), want);
}

TEST(Migrate, FromEveryEarlierVersionToTheSameSchemaAsAFreshState) {
    const auto all = Migrations();
    TempDir fresh;
    auto freshDb = Db::Open(fresh.Path("state.db"));
    ASSERT_TRUE(Migrate(*freshDb, all));
    const auto want = schemaOf(*freshDb);
    for (std::size_t from = 0; from < all.size(); ++from) {
        SCOPED_TRACE("from version " + std::to_string(from));
        TempDir dir;
        auto db = Db::Open(dir.Path("state.db"));
        ASSERT_EQ(Migrate(*db, all.first(from)).value(), static_cast<int>(from));
        EXPECT_EQ(Migrate(*db, all).value(), static_cast<int>(all.size()));
        EXPECT_EQ(schemaOf(*db), want);
    }
}

TEST(Migrate, VersionTwoTakesTheGuardReferenceFromTheLastNonZeroTotal) {
    struct Case {
        const char* name;
        const char* total;                  // the backing row of version 1
        std::vector<const char*> txTotals;  // backing transactions, oldest first
        const char* want;                   // nullptr: no reference
    };
    const Case cases[] = {
        {"a non-zero total is its own reference", "9", {"5", "9"}, "9"},
        {"after a zero, the newest non-zero sent", "0", {"3", "7", "0"}, "7"},
        {"only zeros: none", "0", {"0"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto db = Db::Open(dir.Path("state.db"));
        ASSERT_EQ(Migrate(*db, Migrations().first(1)).value(), 1);
        int at = 0;
        for (const char* total : c.txTotals) {
            ++at;
            ASSERT_TRUE(db->Exec(
                "INSERT INTO transactions (hash, kind, src_chain_id, backing_total, sent_at, "
                "status) VALUES ('0x" +
                std::to_string(at) + "', 'backing', 1, '" + total + "', " + std::to_string(at) +
                ", 'sent')"));
        }
        ASSERT_TRUE(db->Exec(std::string("INSERT INTO backing (id, total, tx_hash, accepted_at) "
                                         "VALUES (1, '") +
                             c.total + "', '0x1', 0)"));
        ASSERT_EQ(Migrate(*db, Migrations().first(2)).value(), 2);
        auto st = Stmt::Prepare(*db, "SELECT total, reference FROM backing");
        ASSERT_TRUE(st->Step().value());
        EXPECT_EQ(st->Text(0), c.total);
        if (c.want == nullptr) {
            EXPECT_TRUE(st->IsNull(1));
        } else {
            EXPECT_EQ(st->Text(1), c.want);
        }
    }
}

// Later builds add steps; these stand in for them.
const std::vector<Migration> withFutureSteps(std::initializer_list<Migration> extra) {
    std::vector<Migration> steps(Migrations().begin(), Migrations().end());
    steps.insert(steps.end(), extra);
    return steps;
}

TEST(Migrate, ALaterStepKeepsTheRowsOfTheVersionBefore) {
    TempDir dir;
    auto db = Db::Open(dir.Path("state.db"));
    ASSERT_TRUE(Migrate(*db, Migrations()));
    ASSERT_TRUE(db->Exec("INSERT INTO position (id, pos, updated_at) VALUES (1, 42, 0)"));
    const int next = static_cast<int>(Migrations().size()) + 1;
    auto steps = withFutureSteps({{next, "ALTER TABLE position ADD COLUMN note TEXT"}});
    EXPECT_EQ(Migrate(*db, steps).value(), next);
    auto st = Stmt::Prepare(*db, "SELECT pos, note IS NULL FROM position");
    ASSERT_TRUE(st->Step().value());
    EXPECT_EQ(st->Int(0), 42);
    EXPECT_EQ(st->Int(1), 1);
}

TEST(Migrate, AFailedStepLeavesTheVersionBeforeIt) {
    TempDir dir;
    auto db = Db::Open(dir.Path("state.db"));
    const int current = static_cast<int>(Migrations().size());
    auto steps =
        withFutureSteps({{current + 1, "CREATE TABLE half (a); INSERT INTO nowhere VALUES (1)"}});
    auto r = Migrate(*db, steps);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "migrate to schema version " + std::to_string(current + 1) +
                                       ": sqlite: no such table: nowhere");
    EXPECT_EQ(SchemaVersion(*db).value(), current);
    auto half = Stmt::Prepare(*db, "SELECT 1 FROM sqlite_master WHERE name = 'half'");
    EXPECT_FALSE(half->Step().value());
}

TEST(Migrate, AStateOfANewerBuildIsRefused) {
    TempDir dir;
    const int current = static_cast<int>(Migrations().size());
    {
        std::filesystem::create_directories(dir.Path("state"));
        auto db = Db::Open(dir.Path("state/state.db"));
        ASSERT_TRUE(Migrate(*db, withFutureSteps({{current + 1, "CREATE TABLE later (a)"}})));
        auto r = Migrate(*db, Migrations());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(ErrSchemaTooNew));
        EXPECT_EQ(r.error().Message(), "schema version " + std::to_string(current + 1) +
                                           ", this build knows " + std::to_string(current) +
                                           ": written by a newer build");
    }
    // SQLite made the file with the umask's mode; the store would refuse it before the schema.
    std::filesystem::permissions(
        dir.Path("state/state.db"),
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    Identity id{1, "b", std::string(40, 'a'), 2, std::string(40, 'b')};
    auto s = NewStore(dir.Path("state"), id);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrSchemaTooNew));
}

}  // namespace
}  // namespace state
