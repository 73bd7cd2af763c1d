#include "state/sqlite.h"

#include <utility>

namespace state {

Db& Db::operator=(Db&& other) noexcept {
    std::swap(db_, other.db_);
    return *this;
}

Db::~Db() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

base::Result<Db> Db::openWith(const std::string& path, int flags) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) {
        if (raw == nullptr) return base::Failf("sqlite: {}", sqlite3_errstr(rc));
        return base::Fail(db.LastError());
    }
    sqlite3_extended_result_codes(raw, 1);
    return db;
}

base::Result<Db> Db::Open(const std::string& path) {
    return openWith(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

base::Result<Db> Db::OpenReadOnly(const std::string& path) {
    auto db = openWith(path, SQLITE_OPEN_READONLY);
    // The service's writes hold the database for a moment at most.
    if (db) sqlite3_busy_timeout(db->Raw(), 5000);
    return db;
}

base::Result<void> Db::Close() {
    if (db_ == nullptr) return base::Ok();
    if (int rc = sqlite3_close(db_); rc != SQLITE_OK) return base::Fail(LastError());
    db_ = nullptr;
    return base::Ok();
}

void Db::KeepLogOnClose() {
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

base::Result<void> Db::Exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        std::string text = msg != nullptr ? msg : sqlite3_errmsg(db_);
        sqlite3_free(msg);
        return base::Failf("sqlite: {}", text);
    }
    return base::Ok();
}

base::Error Db::LastError() const {
    return base::Errorf("sqlite: {}", sqlite3_errmsg(db_));
}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
    std::swap(db_, other.db_);
    std::swap(st_, other.st_);
    return *this;
}

Stmt::~Stmt() {
    if (st_ != nullptr) sqlite3_finalize(st_);
}

base::Result<Stmt> Stmt::Prepare(const Db& db, std::string_view sql) {
    Stmt s;
    s.db_ = db.Raw();
    if (sqlite3_prepare_v3(s.db_, sql.data(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &s.st_, nullptr) != SQLITE_OK) {
        return base::Fail(db.LastError());
    }
    return s;
}

Stmt& Stmt::Bind(int i, std::int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
}

Stmt& Stmt::Bind(int i, std::string_view text) {
    sqlite3_bind_text(st_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}

Stmt& Stmt::BindNull(int i) {
    sqlite3_bind_null(st_, i);
    return *this;
}

base::Result<bool> Stmt::Step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return base::Failf("sqlite: {}", sqlite3_errmsg(db_));
}

base::Result<void> Stmt::Run() {
    auto stepped = Step();
    Reset();
    if (!stepped) return base::Fail(std::move(stepped.error()));
    return base::Ok();
}

void Stmt::Reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
}

std::string Stmt::Text(int col) const {
    const auto* p = sqlite3_column_text(st_, col);
    if (p == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(p),
                       static_cast<std::size_t>(sqlite3_column_bytes(st_, col)));
}

}  // namespace state
