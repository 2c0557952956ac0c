/*
 * Keeps each virtual key's state in its own SQLite database, one folder per id under the keys
 * directory. open() creates or opens the database, sets WAL and secure-delete, builds the
 * version-1 tables on creation and then calls migrate(), so callers always work on the current
 * schema. The single presence row ties together the insert generation, the serving process and its
 * hub entry. mark_inserted raises the generation and clears logins, set_daemon writes only against
 * the generation it names, and mark_removed clears the row. Fault rules share one table: 'hid'
 * rows are taken per instruction by take_fault and the other faces per call by take_call_fault.
 * The journal records calls only while meta's journal value is '1', and the free functions at the
 * end open a fresh store for each call.
 */
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "../key/remote.h"
#include "sql.h"
#include "vkey/store.h"
#include "winport/device.h"
#include "winport/fs.h"

namespace vkey {

using sql::stmt;

// Every key folder and its key.db live below this path.
std::string keys_dir() { return winport::root() + "/vkey/keys"; }

// Ids double as folder names, so only 1 to 32 letters, digits, '_' and '-' pass. For example,
// "a/b" fails at the '/', and a 33-character id fails on length. list_keys relies on this to skip
// readdir's "." and "..".
bool valid_id(const std::string& id) {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

// A store that was never opened has a null handle and nothing to release. Otherwise the handle is
// unregistered from sql:: before it is closed.
store::~store() {
  if (!db_) return;
  sql::forget(db_);
  sqlite3_close(db_);
}

// Runs one or more statements that return no rows and maps any SQLite error to failure.
int store::exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? ok : failure; }

// Returns usage for a bad id and no_such_key when opening a missing key. It returns conflict when
// creating over an existing key.db or folder, and failure on any SQLite error. Otherwise it
// returns migrate()'s result.
int store::open(const std::string& id, bool create) {
  if (!valid_id(id)) return usage;
  std::string dir = keys_dir() + "/" + id, file = dir + "/key.db";
  if (!create && ::access(file.c_str(), F_OK) != 0) return no_such_key;
  if (create) {
    // mkdir failing on an existing folder also reports conflict, so two processes creating one id
    // cannot both go on.
    if (::access(file.c_str(), F_OK) == 0) return conflict;
    // The result is ignored; a parent that could not be made shows up as the mkdir below failing.
    winport::make_dirs(keys_dir(), 0755);
    if (::mkdir(dir.c_str(), 0700) != 0) return conflict;
  }
  // CREATE is passed only on creation, so a plain open never makes an empty database. FULLMUTEX
  // serialises threads sharing this one handle.
  int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) return failure;
  sql::keep_for(db_);
  // Restricts the database file to its owner once SQLite has created it.
  if (create) ::chmod(file.c_str(), 0600);
  // Waits up to 10 seconds for another process's lock instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 10000);
  // WAL lets readers continue while one writer holds the lock. secure_delete overwrites deleted
  // content rather than leaving it in free pages.
  if (exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA secure_delete=ON;") != ok) return failure;
  // Version-1 tables and the absent presence row (generation 0) are made in one transaction, so
  // the first insert gets generation 1.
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
  // New and existing keys both end at the current schema.
  return migrate();
}

// Forward migrations, each in one immediate transaction that checks the version again.
int store::migrate() {
  // A missing schema row, or text atoi cannot read, counts as version 0.
  auto version = [this] {
    stmt s(db_, "SELECT value FROM meta WHERE name='schema'");
    return s.step() == SQLITE_ROW ? std::atoi(s.t(0).c_str()) : 0;
  };
  // Up-to-date stores return without taking the write lock.
  if (version() >= schema_version) return ok;
  // Each step below reads the version again under this lock. Of two racing processes, the second
  // sees the first's work and skips it.
  sql::txn t(db_, true);
  if (!t.began()) return failure;
  if (version() < 2 &&
      exec(
          // Behaviour knobs, PINs, key pairs and their private halves, the device library's files
          // (labels are its class-3 files) with the 64-byte global file, the data files of the device
          // API and SAF, SAF's containers and the call journal.
          "CREATE TABLE behaviour(one INTEGER PRIMARY KEY CHECK(one=1), require_login INTEGER,"
          " write_requires_login INTEGER, pin_min INTEGER, pin_max INTEGER, total_space INTEGER);"
          "INSERT INTO behaviour VALUES(1,1,0,6,16,1048576);"
          "CREATE TABLE pins(type INTEGER PRIMARY KEY, salt BLOB, hash BLOB, iterations INTEGER,"
          " max_retries INTEGER, remaining INTEGER, logged_in_gen INTEGER);"
          "CREATE TABLE keypairs(pub_id INTEGER PRIMARY KEY, priv_id INTEGER UNIQUE, alg TEXT, bits INTEGER,"
          " spki BLOB);"
          "CREATE TABLE secret_keys(priv_id INTEGER PRIMARY KEY, pkcs8 BLOB);"
          "CREATE TABLE global_file(one INTEGER PRIMARY KEY CHECK(one=1), data BLOB);"
          "INSERT INTO global_file VALUES(1, zeroblob(64));"
          "CREATE TABLE dal_files(class INTEGER, id INTEGER, data BLOB, PRIMARY KEY(class, id));"
          "CREATE TABLE app_files(type INTEGER, id INTEGER, data BLOB, PRIMARY KEY(type, id));"
          "CREATE TABLE saf_containers(seq INTEGER PRIMARY KEY, name TEXT UNIQUE, alg TEXT,"
          " sig_cert_text TEXT, sig_cert_kind INTEGER, enc_cert_text TEXT, enc_cert_kind INTEGER,"
          " sig_pair_text TEXT, sig_pair_kind INTEGER, enc_pair_text TEXT, enc_pair_kind INTEGER, scan INTEGER);"
          "CREATE TABLE journal(seq INTEGER PRIMARY KEY AUTOINCREMENT, at INTEGER, pid INTEGER, face TEXT,"
          " op TEXT, summary TEXT, result INTEGER);"
          "ALTER TABLE faults ADD COLUMN face TEXT NOT NULL DEFAULT 'hid';"
          "ALTER TABLE faults ADD COLUMN op TEXT NOT NULL DEFAULT '';"
          "ALTER TABLE faults ADD COLUMN from_call INTEGER NOT NULL DEFAULT 1;"
          "ALTER TABLE faults ADD COLUMN only_at INTEGER NOT NULL DEFAULT 0;"
          "ALTER TABLE faults ADD COLUMN seen INTEGER NOT NULL DEFAULT 0;"
          "ALTER TABLE faults ADD COLUMN arg INTEGER NOT NULL DEFAULT 0;"
          "INSERT OR REPLACE INTO meta VALUES('next_key_id','1');"
          "INSERT OR REPLACE INTO meta VALUES('journal','1');"
          "UPDATE meta SET value='2' WHERE name='schema';") != ok)
    return failure;
  // Whose login it is: the user a binding of the key's server acts for, 0 for the store's owner
  // (root's processes), and for the owner's the console user it was made under (-1 none). A login
  // the older store holds says not whose it is: it ends, as a console pass ends a user's.
  if (version() < 3 &&
      (exec("ALTER TABLE pins ADD COLUMN logged_in_uid INTEGER NOT NULL DEFAULT 0;"
            "ALTER TABLE pins ADD COLUMN login_console INTEGER NOT NULL DEFAULT -1;"
            "UPDATE pins SET logged_in_gen=0 WHERE logged_in_gen<>0;"
            "UPDATE meta SET value='3' WHERE name='schema';") != ok ||
       exec(sql::kBumpLoginSerial) != ok))
    return failure;
  // Only a successful commit reports ok; a failed step returns before it.
  return t.commit() ? ok : failure;
}


// The CHECK keeps a single identity row (one=1), and INSERT OR REPLACE overwrites it.
int store::write_identity(const key_info& k) {
  stmt s(db_, "INSERT OR REPLACE INTO identity VALUES(1,?,?,?,?,?,?,?,?,?,?)");
  s.bind(1, k.id).bind(2, k.serial).bind(3, k.vid).bind(4, k.pid).bind(5, k.version).bind(6, k.device_type);
  s.bind(7, k.probe_value).bind(8, k.feature_len).bind(9, k.input_len).bind(10, k.output_len);
  return s.step() == SQLITE_DONE ? ok : failure;
}

// The cross join yields a row only when both the identity and presence rows exist. A store whose
// identity was never written fails here.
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

// Claims the key under an immediate lock so two inserters cannot both pass the liveness check. It
// returns conflict while a live server, or a still-starting inserter, holds the key.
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
  // For example, a stored generation of 4 gives this insert 5. A set_daemon call made for
  // generation 4 then matches no row.
  gen = k.insert_gen + 1;
  stmt s(db_, "UPDATE presence SET present=1, insert_gen=?, inserted_at=strftime('%s','now'), vkeyd_pid=0,"
              " hub_entry='', endpoint='', inserter_pid=?");
  s.bind(1, static_cast<int64_t>(gen)).bind(2, static_cast<int64_t>(::getpid()));
  if (s.step() != SQLITE_DONE) return exec("ROLLBACK"), failure;
  // Every PIN login is cleared, so a login from an earlier insertion does not carry over.
  if (exec("UPDATE pins SET logged_in_gen=0") != ok) return exec("ROLLBACK"), failure;
  if (exec(sql::kBumpLoginSerial) != ok) return exec("ROLLBACK"), failure;
  // Yields exec's ok or failure.
  return exec("COMMIT");
}

// before receives the row as it stood, including the pid, hub entry and endpoint this clears.
// Returns conflict when the key is already absent.
int store::mark_removed(key_info& before) {
  if (exec("BEGIN IMMEDIATE") != ok) return failure;
  if (load(before) != ok) return exec("ROLLBACK"), failure;
  if (!before.present) return exec("ROLLBACK"), conflict;
  if (exec("UPDATE presence SET present=0, vkeyd_pid=0, hub_entry='', endpoint=''") != ok) return exec("ROLLBACK"), failure;
  return exec("COMMIT");
}

// Records the serving process only for the insertion it was started for. Zero changed rows means
// the key was removed or inserted again meanwhile, which gives conflict.
int store::set_daemon(uint64_t gen, int pid, const std::string& entry, const std::string& endpoint) {
  stmt s(db_, "UPDATE presence SET vkeyd_pid=?, hub_entry=?, endpoint=? WHERE present=1 AND insert_gen=?");
  s.bind(1, pid).bind(2, entry).bind(3, endpoint).bind(4, static_cast<int64_t>(gen));
  if (s.step() != SQLITE_DONE) return failure;
  return sqlite3_changes(db_) == 1 ? ok : conflict;
}

// Adds an HID rule for instruction ins, where take_fault also matches ins=-1, firing count times.
int store::add_fault(int ins, const fault& f, int count) {
  stmt s(db_, "INSERT INTO faults(ins, action, sw, remaining) VALUES(?,?,?,?)");
  s.bind(1, ins).bind(2, static_cast<int>(f.action)).bind(3, f.sw).bind(4, count);
  return s.step() == SQLITE_DONE ? ok : failure;
}

// Removes only the 'hid' rules; call rules stay.
int store::clear_faults() { return exec("DELETE FROM faults WHERE face='hid'"); }

// Call rules get ins=-1 and sw=0. from is raised to at least 1 because a rule's first matching
// call counts as seen=1.
int store::add_call_fault(const call_rule& r) {
  stmt s(db_,
         "INSERT INTO faults(ins, action, sw, remaining, face, op, from_call, only_at, arg) VALUES(-1,?,0,?,?,?,?,?,?)");
  s.bind(1, static_cast<int>(r.fault.action)).bind(2, r.count).bind(3, r.face).bind(4, r.op);
  s.bind(5, r.from < 1 ? 1 : r.from).bind(6, r.only ? 1 : 0).bind(7, r.fault.arg);
  return s.done() ? ok : failure;
}

int store::clear_call_faults() { return exec("DELETE FROM faults WHERE face<>'hid'"); }

std::vector<call_rule> store::call_faults() {
  std::vector<call_rule> out;
  // Rows come in seq order, the order in which take_call_fault tries them.
  stmt s(db_, "SELECT seq, face, op, from_call, only_at, remaining, action, arg FROM faults WHERE face<>'hid' ORDER BY seq");
  while (s.step() == SQLITE_ROW) {
    call_rule r;
    r.seq = s.i(0), r.face = s.t(1), r.op = s.t(2), r.from = int(s.i(3)), r.only = s.i(4) != 0;
    r.count = int(s.i(5)), r.fault.action = static_cast<call_fault::kind>(s.i(6)), r.fault.arg = s.i(7);
    out.push_back(r);
  }
  return out;
}

// Returns a default call_fault when no rule fires, the lock fails or an update fails.
call_fault store::take_call_fault(const std::string& face, const std::string& op) {
  call_fault f;
  // Only these faces can take a rule; rows for a face or for 'any' match them.
  if (face != "api" && face != "dal" && face != "saf") return f;
  {
    // Most calls meet no rule: look before taking the write lock.
    stmt any(db_, "SELECT 1 FROM faults WHERE face<>'hid' AND remaining<>0 LIMIT 1");
    if (any.step() != SQLITE_ROW) return f;
  }
  // Every matching rule's seen and remaining counters are updated inside one immediate
  // transaction.
  sql::txn t(db_, true);
  if (!t.began()) return f;
  struct hit {
    int64_t seq, seen, from, only, remaining;
    call_fault f;
  };
  std::vector<hit> hits;
  {
    stmt s(db_,
           "SELECT seq, seen, from_call, only_at, remaining, action, arg FROM faults WHERE face<>'hid'"
           " AND (face=? OR face='any') AND (op='' OR op=?) AND remaining<>0 ORDER BY seq");
    s.bind(1, face).bind(2, op);
    while (s.step() == SQLITE_ROW) {
      // The call being made is number seen+1 for this rule.
      hit h{s.i(0), s.i(1) + 1, s.i(2), s.i(3), s.i(4), {}};
      h.f.action = static_cast<call_fault::kind>(s.i(5)), h.f.arg = s.i(6);
      hits.push_back(h);
    }
  }
  bool fired = false;
  for (auto& h : hits) {
    // At most one rule fires per call, the earliest by seq, yet every matching rule counts the
    // call. For example, with from=3 and only set, the rule fires on its third matching call
    // alone. With only unset it fires on the third and every later one while remaining lasts.
    bool fires = !fired && (h.only ? h.seen == h.from : h.seen >= h.from);
    stmt u(db_, "UPDATE faults SET seen=?, remaining=? WHERE seq=?");
    // A negative remaining is never lowered, so that rule never runs out. A positive one counts
    // down to 0 and then stops matching.
    u.bind(1, h.seen).bind(2, fires && h.remaining > 0 ? h.remaining - 1 : h.remaining).bind(3, h.seq);
    if (!u.done()) return {};
    if (fires) f = h.f, fired = true;
  }
  return t.commit() ? f : call_fault{};
}

// Writes only while meta's journal value is '1'; an insert error is ignored.
void store::journal(const std::string& face, const std::string& op, const std::string& summary, int result) {
  {
    stmt on(db_, "SELECT value FROM meta WHERE name='journal'");
    if (on.step() != SQLITE_ROW || on.t(0) != "1") return;
  }
  stmt s(db_,
         "INSERT INTO journal(at, pid, face, op, summary, result)"
         " VALUES(CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER),?,?,?,?,?)");
  s.bind(1, ::getpid()).bind(2, face).bind(3, op).bind(4, summary).bind(5, result);
  s.step();
}

// Returns entries with seq above since, oldest first; since=0 returns all of them.
std::vector<journal_entry> store::read_journal(int64_t since) {
  std::vector<journal_entry> out;
  stmt s(db_, "SELECT seq, at, pid, face, op, summary, result FROM journal WHERE seq>? ORDER BY seq");
  s.bind(1, since);
  while (s.step() == SQLITE_ROW) {
    journal_entry e;
    e.seq = s.i(0), e.at_ms = s.i(1), e.pid = int(s.i(2)), e.face = s.t(3), e.op = s.t(4), e.summary = s.t(5);
    e.result = int(s.i(6));
    out.push_back(e);
  }
  return out;
}

int store::clear_journal() { return exec("DELETE FROM journal"); }

int store::set_journal(bool on) {
  return exec(on ? "UPDATE meta SET value='1' WHERE name='journal'" : "UPDATE meta SET value='0' WHERE name='journal'");
}

// Takes the earliest 'hid' rule for instruction ins or for any instruction (-1). It returns a
// default fault when none matches or the lock cannot be taken.
fault store::take_fault(uint8_t ins) {
  fault f;
  if (exec("BEGIN IMMEDIATE") != ok) return f;
  int64_t seq = -1, remaining = 0;
  {
    stmt s(db_,
           "SELECT seq, action, sw, remaining FROM faults WHERE face='hid' AND (ins=? OR ins=-1) AND remaining<>0"
           " ORDER BY seq LIMIT 1");
    s.bind(1, ins);
    if (s.step() == SQLITE_ROW) {
      seq = s.i(0), f.action = static_cast<fault::kind>(s.i(1)), f.sw = uint16_t(s.i(2)), remaining = s.i(3);
    }
  }
  // As with call rules, a negative remaining fires without being counted down.
  if (seq >= 0 && remaining > 0) {
    stmt u(db_, "UPDATE faults SET remaining=remaining-1 WHERE seq=?");
    u.bind(1, seq).step();
  }
  // Commits even when nothing changed, to end the immediate transaction.
  exec("COMMIT");
  return f;
}

// If the identity write fails, the folder and database already made stay in place.
int create_key(const key_info& k) {
  store s;
  int r = s.open(k.id, true);
  if (r != ok) return r;
  return s.write_identity(k);
}

int load_key(const std::string& id, key_info& k) {
  // Ids that out_of_reach picks are loaded through detail::remote_load rather than from a local
  // database.
  if (detail::out_of_reach(id)) return detail::remote_load(id, k);
  store s;
  int r = s.open(id);
  return r != ok ? r : s.load(k);
}

// Ids come from folder names, sorted; folders that fail to load are left out without error.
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
