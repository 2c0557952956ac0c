// Registry hive databases: one SQLite file per hive owner (the machine, each user).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "../core/database.h"
#include "winport/types.h"

struct sqlite3;
struct sqlite3_stmt;

namespace winport {
namespace reg {

// Names are kept as UTF-8 (code points as they are, lone surrogates included); the fold is the
// upper-cased name, so ORDER BY fold is the case-insensitive sorted order.
std::string name_to_utf8(const std::wstring& w);
std::wstring name_from_utf8(const std::string& s);
std::wstring fold_name(const std::wstring& w);
// 936 text given to an A call, and back, converted as MultiByteToWideChar and WideCharToMultiByte
// do with flags 0.
std::wstring acp_in(const char* s, size_t n);
std::string acp_out(const std::wstring& w);

constexpr int64_t kRootId = 1;

struct KeyRow {
  int64_t id = 0;
  std::string name;
  std::string cls;
  int64_t mtime = 0;  // FILETIME ticks
};

struct ValueRow {
  std::string name;
  DWORD type = 0;
  std::string data;  // stored image (strings as UTF-16LE)
};

class Store {
 public:
  Store(std::string path, bool machine, bool may_create);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& path() const { return path_; }
  bool writable() const { return file_.writable(); }
  bool usable() const { return file_.usable(); }
  std::mutex& lock() { return lock_; }

  // Transactions: every registry call runs in one. Return ERROR_SUCCESS or an error. A process
  // that may only read the hive reads a private copy of it (detail::database).
  LONG begin(bool write);
  LONG commit();
  void rollback();

  // Inside a transaction.
  LONG exists(int64_t id, bool& yes);
  LONG child(int64_t parent, const std::string& fold, int64_t& id);
  LONG create_child(int64_t parent, const std::string& name, const std::string& fold, const std::string& cls,
                    int64_t& id);
  LONG children(int64_t parent, std::vector<KeyRow>& out);
  LONG child_at(int64_t parent, DWORD index, KeyRow& out, bool& found);
  LONG child_count(int64_t parent, DWORD& n);
  LONG key_row(int64_t id, KeyRow& out);
  LONG value(int64_t key, const std::string& fold, ValueRow& out, bool& found);
  LONG value_at(int64_t key, DWORD index, ValueRow& out, bool& found);
  LONG values(int64_t key, std::vector<ValueRow>& out);
  LONG set_value(int64_t key, const std::string& name, const std::string& fold, DWORD type,
                 const std::string& data);
  LONG delete_value(int64_t key, const std::string& fold, bool& found);
  LONG delete_subtree(int64_t id, bool keep_top);
  LONG touch(int64_t id);

 private:
  sqlite3_stmt* stmt(const char* sql);
  LONG exec(const char* sql);
  LONG error(int rc) const;
  void open();
  void seed_machine();

  std::string path_;
  bool machine_;
  detail::database file_;
  sqlite3* db_ = nullptr;  // the connection of the running transaction
  std::mutex lock_;
  // Statements of the file's connection and of the reader's (database::reading).
  std::unordered_map<const char*, sqlite3_stmt*> stmts_, copy_stmts_;
};

// The machine hive (HKLM and the machine part of HKCR).
Store& machine_store();
// The hive of a user (HKCU and the user's classes); null when the user is unknown.
Store* user_store(uid_t uid);
// Users that have a hive under the root, by uid.
std::vector<uid_t> known_users();

int64_t now_ticks();

}  // namespace reg
}  // namespace winport
