// Certificate store databases over SQLite: WAL, busy time-out, a transaction per change.
#include "hive.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>

#include <memory>
#include <new>

#include "../core/database.h"
#include "winport/cert.h"
#include "winport/fs.h"

namespace winport {
namespace cert {

namespace {

// The schema runs inside one transaction when the hive is built. Every statement can be repeated
// (IF NOT EXISTS, INSERT OR IGNORE), so reopening an existing file changes nothing. The three
// standard stores are seeded here. AUTOINCREMENT keeps each new seq above all earlier ones, even
// after deletes, so a seq is never reused. The (store, seq) index serves the ordered scans in next
// and all.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS stores(name TEXT PRIMARY KEY);"
    "CREATE TABLE IF NOT EXISTS certs(seq INTEGER PRIMARY KEY AUTOINCREMENT, store TEXT NOT NULL,"
    " der BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS certs_store ON certs(store, seq);"
    "CREATE TABLE IF NOT EXISTS props(seq INTEGER NOT NULL, id INTEGER NOT NULL, data BLOB NOT NULL,"
    " PRIMARY KEY(seq, id)) WITHOUT ROWID;"
    "INSERT OR IGNORE INTO stores(name) VALUES('MY'), ('ROOT'), ('CA');";

// A prepared statement that finalizes itself.
class stmt {
 public:
  // With a null db, s_ stays null: ok() is false and step() yields SQLITE_ERROR, which error()
  // reports as a write fault.
  stmt(sqlite3* db, const char* sql) {
    if (db) sqlite3_prepare_v2(db, sql, -1, &s_, nullptr);
  }
  ~stmt() { sqlite3_finalize(s_); }
  stmt(const stmt&) = delete;
  stmt& operator=(const stmt&) = delete;
  bool ok() const { return s_ != nullptr; }
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the bound string need not outlive the
  // statement.
  void text(int i, const std::string& v) { sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  void blob(int i, const std::string& v) { sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  void i64(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  int step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
  int64_t col_i64(int i) { return sqlite3_column_int64(s_, i); }
  std::string col_blob(int i) {
    const void* p = sqlite3_column_blob(s_, i);
    int n = sqlite3_column_bytes(s_, i);
    // A NULL or zero-length column comes back as an empty string.
    return p && n > 0 ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

}  // namespace

// The machine's stores are readable by every user; a user's by that user only.
hive::hive(std::string path, bool machine) : file_(std::move(path), machine, true, O_EXCL | O_NOFOLLOW) {
  // begin() fails when the file is not writable, so a process that may only read never tries to
  // create the schema.
  if (begin() != S_OK) return;
  // If any schema step or the commit fails, the open transaction is undone, so no half-built
  // schema is left.
  if (exec(kSchema) != S_OK || commit() != S_OK) rollback();
}

hive::~hive() = default;

HRESULT hive::error(int rc) const {
  // Only the low byte is kept, so SQLite's extended result codes fall to their primary code. An
  // extended read-only code maps to E_ACCESSDENIED; an extended busy code reaches default and
  // becomes a write fault.
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return S_OK;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return E_ACCESSDENIED;
    case SQLITE_NOMEM:
      return E_OUTOFMEMORY;
    default:
      return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
  }
}

HRESULT hive::exec(const char* sql) {
  // Statements run here always use the writable connection.
  if (!writable()) return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
  return error(sqlite3_exec(file_.file(), sql, nullptr, nullptr, nullptr));
}

HRESULT hive::begin() {
  if (!writable()) return E_ACCESSDENIED;
  // IMMEDIATE takes the write lock at the start, so a conflict with another writer shows up at
  // begin rather than partway through a change.
  return exec("BEGIN IMMEDIATE");
}

HRESULT hive::commit() { return exec("COMMIT"); }

void hive::rollback() {
  // It acts only while a transaction is open (autocommit off). Calling it after a failed begin or
  // after a commit does nothing.
  if (writable() && !sqlite3_get_autocommit(file_.file())) sqlite3_exec(file_.file(), "ROLLBACK", nullptr, nullptr, nullptr);
}

HRESULT hive::store_exists(const std::string& store, bool& yes) {
  yes = false;
  // Without a database file, lookups behave as if the schema's three seeded stores existed and
  // were empty.
  if (!usable()) {
    // No database yet: the standard stores exist, empty.
    yes = store == "MY" || store == "ROOT" || store == "CA";
    return S_OK;
  }
  sqlite3* db = file_.reading();
  if (!db) return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
  stmt s(db, "SELECT 1 FROM stores WHERE name=?");
  s.text(1, store);
  int rc = s.step();
  // SQLITE_DONE means no such store: yes stays false and the result is S_OK.
  yes = rc == SQLITE_ROW;
  return error(rc);
}

HRESULT hive::create_store(const std::string& store) {
  // An existing name is ignored, so creating a store twice succeeds. It runs on the writable
  // connection and is meant to sit between begin and commit.
  stmt s(file_.file(), "INSERT OR IGNORE INTO stores(name) VALUES(?)");
  s.text(1, store);
  return error(s.step());
}

// This is a cursor: pass the last seq seen to get the next one, or 0 to start, since seq values
// start at 1. For a store holding seqs 3, 7 and 9, after=3 returns 7, and after=9 gives
// found=false with S_OK.
HRESULT hive::next(const std::string& store, int64_t after, row& out, bool& found) {
  found = false;
  if (!usable()) return S_OK;
  sqlite3* db = file_.reading();
  if (!db) return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
  stmt s(db, "SELECT seq, der FROM certs WHERE store=? AND seq>? ORDER BY seq LIMIT 1");
  s.text(1, store);
  s.i64(2, after);
  int rc = s.step();
  if (rc == SQLITE_ROW) {
    found = true;
    out.seq = s.col_i64(0);
    out.der = s.col_blob(1);
    // The properties are read on the same connection as the row, so both come from one view of the
    // data.
    return props_of(db, out.seq, out.props);
  }
  return error(rc);
}

HRESULT hive::all(const std::string& store, std::vector<row>& out) {
  out.clear();
  // Only seq and der are filled; each row's props stay empty.
  stmt s(file_.file(), "SELECT seq, der FROM certs WHERE store=? ORDER BY seq");
  s.text(1, store);
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    row r;
    r.seq = s.col_i64(0);
    r.der = s.col_blob(1);
    out.push_back(std::move(r));
  }
  return error(rc);
}

HRESULT hive::find_der(const std::string& store, const std::string& der, int64_t& seq) {
  seq = 0;
  // The certificate bytes must match exactly. When a store holds duplicates, the lowest seq is
  // returned; seq stays 0 when none matches.
  stmt s(file_.file(), "SELECT seq FROM certs WHERE store=? AND der=? ORDER BY seq LIMIT 1");
  s.text(1, store);
  s.blob(2, der);
  int rc = s.step();
  if (rc == SQLITE_ROW) seq = s.col_i64(0);
  return error(rc);
}

HRESULT hive::insert(const std::string& store, const std::string& der, const std::map<DWORD, std::string>& props,
                     int64_t& seq) {
  stmt s(file_.file(), "INSERT INTO certs(store, der) VALUES(?, ?)");
  s.text(1, store);
  s.blob(2, der);
  HRESULT hr = error(s.step());
  if (hr != S_OK) return hr;
  // seq is an INTEGER PRIMARY KEY, so the last inserted rowid is the new certificate's seq.
  seq = sqlite3_last_insert_rowid(file_.file());
  for (const auto& p : props)
    if ((hr = set_prop(seq, p.first, &p.second)) != S_OK) return hr;
  return S_OK;
}

HRESULT hive::replace(int64_t seq, const std::string& der, const std::map<DWORD, std::string>& props) {
  stmt s(file_.file(), "UPDATE certs SET der=? WHERE seq=?");
  s.blob(1, der);
  s.i64(2, seq);
  HRESULT hr = error(s.step());
  if (hr != S_OK) return hr;
  // All old properties are dropped first, so any property missing from the new map is removed, not
  // kept.
  stmt d(file_.file(), "DELETE FROM props WHERE seq=?");
  d.i64(1, seq);
  if ((hr = error(d.step())) != S_OK) return hr;
  for (const auto& p : props)
    if ((hr = set_prop(seq, p.first, &p.second)) != S_OK) return hr;
  return S_OK;
}

HRESULT hive::load_props(int64_t seq, std::map<DWORD, std::string>& props) {
  sqlite3* db = file_.reading();
  if (!db) return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
  return props_of(db, seq, props);
}

// It takes the connection as a parameter so next() can read properties through the read connection
// it already holds.
HRESULT hive::props_of(sqlite3* db, int64_t seq, std::map<DWORD, std::string>& props) {
  props.clear();
  stmt s(db, "SELECT id, data FROM props WHERE seq=?");
  s.i64(1, seq);
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) props[static_cast<DWORD>(s.col_i64(0))] = s.col_blob(1);
  return error(rc);
}

HRESULT hive::set_prop(int64_t seq, DWORD id, const std::string* image) {
  if (!image) {
    stmt s(file_.file(), "DELETE FROM props WHERE seq=? AND id=?");
    s.i64(1, seq);
    s.i64(2, id);
    return error(s.step());
  }
  // OR REPLACE overwrites the value already stored for the same (seq, id) pair.
  stmt s(file_.file(), "INSERT OR REPLACE INTO props(seq, id, data) VALUES(?, ?, ?)");
  s.i64(1, seq);
  s.i64(2, id);
  s.blob(3, *image);
  return error(s.step());
}

HRESULT hive::remove(int64_t seq) {
  stmt s(file_.file(), "DELETE FROM certs WHERE seq=?");
  s.i64(1, seq);
  HRESULT hr = error(s.step());
  if (hr != S_OK) return hr;
  // Properties are deleted by a separate statement; the schema declares no foreign key that would
  // remove them along with the certificate.
  stmt d(file_.file(), "DELETE FROM props WHERE seq=?");
  d.i64(1, seq);
  return error(d.step());
}

HRESULT hive::exists(int64_t seq, bool& yes) {
  stmt s(file_.file(), "SELECT 1 FROM certs WHERE seq=?");
  s.i64(1, seq);
  int rc = s.step();
  yes = rc == SQLITE_ROW;
  return error(rc);
}

namespace {

std::mutex& hives_lock() {
  static std::mutex m;
  return m;
}

std::map<std::string, std::unique_ptr<hive>>& hives() {
  // The map is allocated on the heap and never destroyed, so the hives are never torn down by
  // exit-time destructors.
  static auto* m = new std::map<std::string, std::unique_ptr<hive>>;
  return *m;
}

void forget_after_fork() {
  // The child must not use the parent's connections; they are dropped without closing.
  for (auto& h : hives()) h.second.release();
  hives().clear();
  // The mutex is rebuilt in place because the fork may have happened while another thread held it,
  // and that thread does not exist in the child.
  new (&hives_lock()) std::mutex;
}

hive& get_hive(const std::string& path, bool machine) {
  // The fork handler is registered once, on the first call, through a function-local static whose
  // initialization C++ runs only once.
  static bool hooked = (pthread_atfork(nullptr, nullptr, forget_after_fork), true);
  (void)hooked;
  std::lock_guard<std::mutex> g(hives_lock());
  // operator[] creates an empty slot for a path seen for the first time.
  auto& slot = hives()[path];
  // A database that could not be opened is tried again on the next open.
  if (!slot || !slot->usable()) {
    // Open stores may still point at the old object: it is kept.
    if (slot) slot.release();
    slot.reset(new hive(path, machine));
  }
  return *slot;
}

}  // namespace

// The machine hive is opened with machine=true, and the user hive below with false.
hive& machine_hive() { return get_hive(root() + "/certstores/machine.db", true); }

hive& user_hive() { return get_hive(root() + "/Users/" + user_name() + "/certstores.db", false); }

}  // namespace cert
}  // namespace winport
