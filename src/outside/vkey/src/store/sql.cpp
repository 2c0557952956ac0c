/*
 * Keeps prepared statements per registered SQLite connection in one process-wide map under a
 * single mutex. keep_for registers a connection; borrow hands out an idle statement for the text
 * or prepares a new one; give_back resets it and keeps at most two idle per text; forget finalizes
 * the idle ones. For an unregistered or forgotten connection every statement is finalized on
 * give_back, so forget must come before the connection is closed.
 */
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "sql.h"

namespace vkey::sql {

namespace {

// Per kept connection: statements by their text, at most two of each kept idle.
using pool = std::unordered_map<std::string, std::vector<sqlite3_stmt*>>;

std::mutex& lock() {
  static std::mutex m;
  return m;
}

std::unordered_map<sqlite3*, pool>& kept() {
  static auto* k = new std::unordered_map<sqlite3*, pool>;  // outlives every store
  return *k;
}

}  // namespace

void keep_for(sqlite3* db) {
  std::lock_guard<std::mutex> g(lock());
  // operator[] adds an empty pool, and a second call keeps the existing one.
  kept()[db];
}

void forget(sqlite3* db) {
  std::lock_guard<std::mutex> g(lock());
  auto it = kept().find(db);
  if (it == kept().end()) return;
  for (auto& e : it->second)
    for (sqlite3_stmt* s : e.second) sqlite3_finalize(s);
  kept().erase(it);
}

sqlite3_stmt* borrow(sqlite3* db, const char* text) {
  {
    std::lock_guard<std::mutex> g(lock());
    auto it = kept().find(db);
    if (it != kept().end()) {
      auto& idle = it->second[text];
      if (!idle.empty()) {
        sqlite3_stmt* s = idle.back();
        idle.pop_back();
        return s;
      }
    }
  }
  sqlite3_stmt* s = nullptr;
  // Prepared outside the lock; on failure s stays null.
  sqlite3_prepare_v3(db, text, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  return s;
}

void give_back(sqlite3* db, const char* text, sqlite3_stmt* s) {
  if (!s) return;
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  {
    std::lock_guard<std::mutex> g(lock());
    auto it = kept().find(db);
    if (it != kept().end()) {
      auto& idle = it->second[text];
      if (idle.size() < 2) {
        idle.push_back(s);
        return;
      }
    }
  }
  sqlite3_finalize(s);
}

}  // namespace vkey::sql
