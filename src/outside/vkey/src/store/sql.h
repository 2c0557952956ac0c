// Small SQLite holders shared by the store's sources: a prepared statement and a transaction.
// Statements of a store's connection are prepared once and kept with it (sql.cpp); a statement
// on any other connection is prepared for its one use.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vkey::sql {

// The connection's kept statement for `text` (prepared on first use), or a fresh one when it is
// in use already; give_back resets it and keeps it. forget finalizes what the connection keeps.
sqlite3_stmt* borrow(sqlite3* db, const char* text);
void give_back(sqlite3* db, const char* text, sqlite3_stmt* s);
void keep_for(sqlite3* db);
void forget(sqlite3* db);

// Gives the login state a new serial (meta "login_serial"), so that keys held for one login are
// never used under another.
inline constexpr const char* kBumpLoginSerial =
    "INSERT INTO meta(name, value) VALUES('login_serial','1')"
    " ON CONFLICT(name) DO UPDATE SET value=CAST(value AS INTEGER)+1";

struct stmt {
  sqlite3_stmt* s = nullptr;
  sqlite3* db_;
  const char* text_;
  stmt(sqlite3* db, const char* text) : s(borrow(db, text)), db_(db), text_(text) {}
  ~stmt() { give_back(db_, text_, s); }
  stmt(const stmt&) = delete;
  stmt& operator=(const stmt&) = delete;
  stmt& bind(int i, int64_t v) {
    sqlite3_bind_int64(s, i, v);
    return *this;
  }
  stmt& bind(int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  stmt& bind_blob(int i, const void* p, size_t n) {
    sqlite3_bind_blob(s, i, n ? p : "", static_cast<int>(n), SQLITE_TRANSIENT);
    return *this;
  }
  stmt& bind_blob(int i, const std::vector<uint8_t>& v) { return bind_blob(i, v.data(), v.size()); }
  int step() { return s ? sqlite3_step(s) : SQLITE_ERROR; }
  bool done() { return step() == SQLITE_DONE; }
  void reset() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
  int64_t i(int c) { return sqlite3_column_int64(s, c); }
  std::string t(int c) {
    auto p = sqlite3_column_text(s, c);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, c))) : "";
  }
  std::vector<uint8_t> b(int c) {
    auto p = static_cast<const uint8_t*>(sqlite3_column_blob(s, c));
    int n = sqlite3_column_bytes(s, c);
    return p && n > 0 ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
  }
};

// BEGIN (IMMEDIATE for read-modify-write); rolls back unless committed.
class txn {
 public:
  txn(sqlite3* db, bool immediate) : db_(db) {
    ok_ = sqlite3_exec(db_, immediate ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~txn() {
    if (ok_ && !committed_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  txn(const txn&) = delete;
  txn& operator=(const txn&) = delete;
  bool began() const { return ok_; }
  bool commit() {
    committed_ = ok_ && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    return committed_;
  }

 private:
  sqlite3* db_;
  bool ok_ = false, committed_ = false;
};

inline bool exec(sqlite3* db, const char* text) { return sqlite3_exec(db, text, nullptr, nullptr, nullptr) == SQLITE_OK; }

}  // namespace vkey::sql
