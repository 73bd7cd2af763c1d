#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace state {

// A thin owner of one SQLite connection. Not safe for concurrent use: the store serialises.
class Db {
public:
    Db() = default;
    Db(Db&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Db& operator=(Db&& other) noexcept;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db();

    // Opens an existing or new database file for reading and writing; a path through a
    // symbolic link is refused.
    [[nodiscard]] static base::Result<Db> Open(const std::string& path);
    // Opens an existing database file for reading only, beside a service that may be writing it.
    [[nodiscard]] static base::Result<Db> OpenReadOnly(const std::string& path);

    // Closes the connection; the object is then empty. Every statement must be finalised.
    [[nodiscard]] base::Result<void> Close();

    // Leaves the write-ahead log as it is when the connection closes: no checkpoint, no delete.
    void KeepLogOnClose();

    // Runs one or more statements that return no rows.
    [[nodiscard]] base::Result<void> Exec(const std::string& sql);
    // The connection's last error as "sqlite: <message>".
    base::Error LastError() const;
    int Changes() const { return sqlite3_changes(db_); }
    sqlite3* Raw() const { return db_; }

private:
    explicit Db(sqlite3* db) : db_(db) {}
    static base::Result<Db> openWith(const std::string& path, int flags);
    sqlite3* db_ = nullptr;
};

// One prepared statement, reset after each use. Parameters count from 1, columns from 0.
class Stmt {
public:
    Stmt() = default;
    Stmt(Stmt&& other) noexcept : db_(other.db_), st_(other.st_) { other.st_ = nullptr; }
    Stmt& operator=(Stmt&& other) noexcept;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt();

    [[nodiscard]] static base::Result<Stmt> Prepare(const Db& db, std::string_view sql);

    Stmt& Bind(int i, std::int64_t v);
    // Unsigned 64-bit values are kept as the signed integer with the same bits.
    Stmt& BindU64(int i, std::uint64_t v) { return Bind(i, static_cast<std::int64_t>(v)); }
    Stmt& Bind(int i, std::string_view text);
    Stmt& BindNull(int i);

    // Steps once: true with a row to read, false when done.
    [[nodiscard]] base::Result<bool> Step();
    // Steps to the end, for statements without rows.
    [[nodiscard]] base::Result<void> Run();
    // Clears the bindings and rewinds, ready for the next use.
    void Reset();

    std::int64_t Int(int col) const { return sqlite3_column_int64(st_, col); }
    std::uint64_t U64(int col) const { return static_cast<std::uint64_t>(Int(col)); }
    std::string Text(int col) const;
    bool IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* st_ = nullptr;
};

}  // namespace state
