#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "vkey/store.h"
#include "winport/device.h"
#include "winport/fs.h"

namespace vkey {

std::string keys_dir() { return winport::root() + "/vkey/keys"; }

bool valid_id(const std::string& id) {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

store::~store() {
  if (db_) sqlite3_close(db_);
}

int store::exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? ok : failure; }

int store::open(const std::string& id, bool create) {
  if (!valid_id(id)) return usage;
  std::string dir = keys_dir() + "/" + id, file = dir + "/key.db";
  if (!create && ::access(file.c_str(), F_OK) != 0) return no_such_key;
  if (create) {
    if (::access(file.c_str(), F_OK) == 0) return conflict;
    winport::make_dirs(keys_dir(), 0755);
    if (::mkdir(dir.c_str(), 0700) != 0) return conflict;
  }
  int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) return failure;
  if (create) ::chmod(file.c_str(), 0600);
  sqlite3_busy_timeout(db_, 10000);
  if (exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA secure_delete=ON;") != ok) return failure;
  if (create &&
      exec("BEGIN IMMEDIATE;"
           "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value TEXT);"
           "INSERT OR REPLACE INTO meta VALUES('schema','1');"
           "CREATE TABLE IF NOT EXISTS identity(one INTEGER PRIMARY KEY CHECK(one=1), key_id TEXT, serial TEXT,"
           " vid INTEGER, pid INTEGER, version INTEGER, device_type INTEGER, probe_value INTEGER,"
           " feature_len INTEGER, input_len INTEGER, output_len INTEGER);"
           "CREATE TABLE IF NOT EXISTS presence(one INTEGER PRIMARY KEY CHECK(one=1), present INTEGER,"
           " insert_gen INTEGER, inserted_at INTEGER, vkeyd_pid INTEGER, hub_entry TEXT, endpoint TEXT,"
           " inserter_pid INTEGER);"
           "INSERT OR IGNORE INTO presence VALUES(1,0,0,0,0,'','',0);"
           "CREATE TABLE IF NOT EXISTS faults(seq INTEGER PRIMARY KEY AUTOINCREMENT, ins INTEGER, action INTEGER,"
           " sw INTEGER, remaining INTEGER);"
           "COMMIT;") != ok)
    return failure;
  return ok;
}

namespace {
struct stmt {
  sqlite3_stmt* s = nullptr;
  stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  ~stmt() { sqlite3_finalize(s); }
  stmt& bind(int i, int64_t v) {
    sqlite3_bind_int64(s, i, v);
    return *this;
  }
  stmt& bind(int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.c_str(), -1, SQLITE_TRANSIENT);
    return *this;
  }
  int step() { return s ? sqlite3_step(s) : SQLITE_ERROR; }
  int64_t i(int c) { return sqlite3_column_int64(s, c); }
  std::string t(int c) {
    auto p = sqlite3_column_text(s, c);
    return p ? reinterpret_cast<const char*>(p) : "";
  }
};
}  // namespace

int store::write_identity(const key_info& k) {
  stmt s(db_, "INSERT OR REPLACE INTO identity VALUES(1,?,?,?,?,?,?,?,?,?,?)");
  s.bind(1, k.id).bind(2, k.serial).bind(3, k.vid).bind(4, k.pid).bind(5, k.version).bind(6, k.device_type);
  s.bind(7, k.probe_value).bind(8, k.feature_len).bind(9, k.input_len).bind(10, k.output_len);
  return s.step() == SQLITE_DONE ? ok : failure;
}

int store::load(key_info& k) {
  stmt s(db_,
         "SELECT key_id, serial, vid, pid, version, device_type, probe_value, feature_len, input_len, output_len,"
         " present, insert_gen, vkeyd_pid, hub_entry, endpoint FROM identity, presence");
  if (s.step() != SQLITE_ROW) return failure;
  k.id = s.t(0), k.serial = s.t(1);
  k.vid = uint16_t(s.i(2)), k.pid = uint16_t(s.i(3)), k.version = uint16_t(s.i(4));
  k.device_type = int32_t(s.i(5)), k.probe_value = uint32_t(s.i(6));
  k.feature_len = uint16_t(s.i(7)), k.input_len = uint16_t(s.i(8)), k.output_len = uint16_t(s.i(9));
  k.present = s.i(10) != 0, k.insert_gen = uint64_t(s.i(11)), k.daemon_pid = int(s.i(12));
  k.hub_entry = s.t(13), k.endpoint = s.t(14);
  return ok;
}

int store::mark_inserted(uint64_t& gen) {
  if (exec("BEGIN IMMEDIATE") != ok) return failure;
  key_info k;
  if (load(k) != ok) return exec("ROLLBACK"), failure;
  int inserter = 0;
  {
    stmt q(db_, "SELECT inserter_pid FROM presence");
    if (q.step() == SQLITE_ROW) inserter = int(q.i(0));
  }
  // Served, or still starting under another process's insert.
  if (k.present && (daemon_alive(k.daemon_pid) || (k.daemon_pid == 0 && daemon_alive(inserter))))
    return exec("ROLLBACK"), conflict;
  if (k.present && !k.hub_entry.empty()) winport::hub_withdraw(k.hub_entry);  // stale entry of a dead server
  gen = k.insert_gen + 1;
  stmt s(db_, "UPDATE presence SET present=1, insert_gen=?, inserted_at=strftime('%s','now'), vkeyd_pid=0,"
              " hub_entry='', endpoint='', inserter_pid=?");
  s.bind(1, static_cast<int64_t>(gen)).bind(2, static_cast<int64_t>(::getpid()));
  if (s.step() != SQLITE_DONE) return exec("ROLLBACK"), failure;
  return exec("COMMIT");
}

int store::mark_removed(key_info& before) {
  if (exec("BEGIN IMMEDIATE") != ok) return failure;
  if (load(before) != ok) return exec("ROLLBACK"), failure;
  if (!before.present) return exec("ROLLBACK"), conflict;
  if (exec("UPDATE presence SET present=0, vkeyd_pid=0, hub_entry='', endpoint=''") != ok) return exec("ROLLBACK"), failure;
  return exec("COMMIT");
}

int store::set_daemon(uint64_t gen, int pid, const std::string& entry, const std::string& endpoint) {
  stmt s(db_, "UPDATE presence SET vkeyd_pid=?, hub_entry=?, endpoint=? WHERE present=1 AND insert_gen=?");
  s.bind(1, pid).bind(2, entry).bind(3, endpoint).bind(4, static_cast<int64_t>(gen));
  if (s.step() != SQLITE_DONE) return failure;
  return sqlite3_changes(db_) == 1 ? ok : conflict;
}

int store::add_fault(int ins, const fault& f, int count) {
  stmt s(db_, "INSERT INTO faults(ins, action, sw, remaining) VALUES(?,?,?,?)");
  s.bind(1, ins).bind(2, static_cast<int>(f.action)).bind(3, f.sw).bind(4, count);
  return s.step() == SQLITE_DONE ? ok : failure;
}

int store::clear_faults() { return exec("DELETE FROM faults"); }

fault store::take_fault(uint8_t ins) {
  fault f;
  if (exec("BEGIN IMMEDIATE") != ok) return f;
  int64_t seq = -1, remaining = 0;
  {
    stmt s(db_, "SELECT seq, action, sw, remaining FROM faults WHERE (ins=? OR ins=-1) AND remaining<>0 ORDER BY seq LIMIT 1");
    s.bind(1, ins);
    if (s.step() == SQLITE_ROW) {
      seq = s.i(0), f.action = static_cast<fault::kind>(s.i(1)), f.sw = uint16_t(s.i(2)), remaining = s.i(3);
    }
  }
  if (seq >= 0 && remaining > 0) {
    stmt u(db_, "UPDATE faults SET remaining=remaining-1 WHERE seq=?");
    u.bind(1, seq).step();
  }
  exec("COMMIT");
  return f;
}

int create_key(const key_info& k) {
  store s;
  int r = s.open(k.id, true);
  if (r != ok) return r;
  return s.write_identity(k);
}

int load_key(const std::string& id, key_info& k) {
  store s;
  int r = s.open(id);
  return r != ok ? r : s.load(k);
}

std::vector<key_info> list_keys() {
  std::vector<key_info> out;
  std::vector<std::string> ids;
  if (auto* d = ::opendir(keys_dir().c_str())) {
    while (auto* e = ::readdir(d))
      if (valid_id(e->d_name)) ids.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    key_info k;
    if (load_key(id, k) == ok) out.push_back(k);
  }
  return out;
}

int add_fault(const std::string& id, int ins, const fault& f, int count) {
  store s;
  int r = s.open(id);
  return r != ok ? r : s.add_fault(ins, f, count);
}

}  // namespace vkey
