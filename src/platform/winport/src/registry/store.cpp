// Registry hive databases over SQLite: WAL, busy time-out, one transaction per call.
#include "store.h"

#include <dirent.h>
#include <locale.h>
#include <pthread.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>

#include "winport/error.h"
#include "winport/fs.h"
#include "winport/registry.h"
#include "winport/text.h"
#include "winport/timing.h"

namespace winport {
namespace reg {

// ---- names ----

std::string name_to_utf8(const std::wstring& w) {
  std::string out;
  out.reserve(w.size());
  for (wchar_t wc : w) {
    uint32_t c = static_cast<uint32_t>(wc);
    // Values past the Unicode range become U+FFFD, so the four-byte branch only sees code points
    // up to 0x10FFFF.
    if (c > 0x10FFFF) c = 0xFFFD;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // Example: U+00E9 (233) gives 0xC0 | (233 >> 6) = 0xC3, then 0x80 | (233 & 0x3F) = 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Reverses name_to_utf8: the lead byte sets the sequence length and its payload bits, then each
// following byte adds six more bits.
std::wstring name_from_utf8(const std::string& s) {
  std::wstring out;
  out.reserve(s.size());
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    uint32_t c;
    size_t len;
    if (b < 0x80) {
      c = b;
      len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      len = 3;
    } else {
      c = b & 0x07;
      len = 4;
    }
    // A sequence cut off by the end of the string yields one U+FFFD and decoding stops; the
    // leftover bytes are dropped.
    if (i + len > n) {
      out.push_back(0xFFFD);
      break;
    }
    // Example: bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9.
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(static_cast<wchar_t>(c));
    i += len;
  }
  return out;
}

namespace {

// Built once on first use and kept for the process. It tries two spellings of the C UTF-8 locale
// and yields 0 when neither exists, which upper() takes as the cue to use its own table.
locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = ::newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

wchar_t upper(wchar_t c) {
  // ASCII needs no locale: only a–z change, by 32, so 'a' (97) becomes 'A' (65).
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  // towupper_l with this locale upper-cases by Unicode rules, whatever the process's current
  // locale is.
  if (locale_t l = utf8_locale()) return static_cast<wchar_t>(::towupper_l(static_cast<wint_t>(c), l));
  // Without a Unicode locale: Latin-1, Greek and Cyrillic small letters.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) ||
      (c >= 0x430 && c <= 0x44F))
    return c - 0x20;
  // The capital of ÿ lies outside Latin-1, so it needs its own mapping.
  if (c == 0xFF) return 0x178;
  // Cyrillic small letters 0x450–0x45F sit 0x50 above their capitals at 0x400–0x40F.
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

}  // namespace

// Each character maps to exactly one, so the fold has the name's length. It is the column that
// UNIQUE(parent, fold) and ORDER BY fold compare, which makes lookup and sorting case-insensitive.
std::wstring fold_name(const std::wstring& w) {
  std::wstring out(w);
  for (auto& c : out) c = upper(c);
  return out;
}

// Takes an explicit length, so the input need not end in NUL and may contain NULs.
std::wstring acp_in(const char* s, size_t n) { return acp_to_wide(std::string(s, n)); }

std::string acp_out(const std::wstring& w) { return wide_to_acp(w); }

// Current system time in FILETIME ticks, the unit kept in keys.mtime.
int64_t now_ticks() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return static_cast<int64_t>(filetime_to_u64(ft));
}

// ---- store ----

namespace {

// Keys form a tree through parent ids. UNIQUE(parent, fold) keeps sibling names unique regardless
// of case, while name keeps the spelling given at creation. Values are keyed by (key, fold), so a
// key holds one value per folded name. IF NOT EXISTS lets this run on every writable open.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name TEXT NOT NULL,"
    " fold TEXT NOT NULL, class TEXT NOT NULL DEFAULT '', mtime INTEGER NOT NULL, UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, fold)) WITHOUT ROWID;";

// Folds a UTF-8 name by passing it through wide text, because fold_name works on wchar_t.
std::string fold8(const std::string& name) { return name_to_utf8(fold_name(name_from_utf8(name))); }

}  // namespace

Store::Store(std::string path, bool machine, bool may_create)
    // The machine hive is readable by every user; a user's hive by its owner only.
    : path_(std::move(path)), machine_(machine), file_(path_, machine_, may_create, 0) {
  open();
}

// Finalizes the cached statements of both connections.
Store::~Store() {
  for (auto* cache : {&stmts_, &copy_stmts_})
    for (auto& s : *cache) sqlite3_finalize(s.second);
}

void Store::open() {
  // Schema setup needs a write transaction, so a hive that cannot be written or locked is left as
  // it is.
  if (!writable() || begin(true) != ERROR_SUCCESS) return;
  bool fresh = false;
  if (exec(kSchema) == ERROR_SUCCESS) {
    // Row 1 is the root key (kRootId), with parent 0 and an empty name. INSERT OR IGNORE keeps an
    // existing root, so exactly one changed row means the hive has just been laid out.
    sqlite3_stmt* s = stmt("INSERT OR IGNORE INTO keys(id, parent, name, fold, mtime) VALUES(1, 0, '', '', ?)");
    if (s) {
      sqlite3_bind_int64(s, 1, now_ticks());
      fresh = sqlite3_step(s) == SQLITE_DONE && sqlite3_changes(db_) == 1;
      sqlite3_reset(s);
    }
  }
  // Only a newly created machine hive gets the seed values.
  if (fresh && machine_) seed_machine();
  // A failed commit is rolled back, so the connection is not left inside the transaction.
  if (commit() != ERROR_SUCCESS) rollback();
}

// Values Windows itself keeps from its installation.
void Store::seed_machine() {
  // Walks SOFTWARE, Microsoft, Windows NT, CurrentVersion down from the root. Each part is found
  // by its fold and created when missing. Any error ends seeding quietly.
  int64_t id = kRootId;
  for (const char* part : {"SOFTWARE", "Microsoft", "Windows NT", "CurrentVersion"}) {
    int64_t next = 0;
    if (child(id, fold8(part), next) != ERROR_SUCCESS) return;
    if (!next && create_child(id, part, fold8(part), "", next) != ERROR_SUCCESS) return;
    id = next;
  }
  // Seconds since the Unix epoch, cut to a DWORD and stored as its four raw bytes in host order.
  DWORD when = static_cast<DWORD>(::time(nullptr));
  set_value(id, "InstallDate", fold8("InstallDate"), REG_DWORD,
            std::string(reinterpret_cast<const char*>(&when), sizeof when));
}

sqlite3_stmt* Store::stmt(const char* sql) {
  // A statement prepared on one connection cannot run on the other, so the cache is picked by
  // which connection db_ currently is.
  auto& cache = db_ == file_.file() ? stmts_ : copy_stmts_;
  // The key is the SQL pointer, not its text. Callers must pass the same literal or static string
  // each time to get a cache hit.
  auto it = cache.find(sql);
  if (it != cache.end()) return it->second;
  sqlite3_stmt* s = nullptr;
  // SQLITE_PREPARE_PERSISTENT marks the statement for long reuse. On failure nothing is cached and
  // null is returned, so the next call tries again.
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) return nullptr;
  cache[sql] = s;
  return s;
}

LONG Store::error(int rc) const {
  // Only the primary result code in the low 8 bits is tested, so an extended code maps like its
  // base code.
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return ERROR_SUCCESS;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_REGISTRY_CORRUPT;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    // Everything else reports an I/O failure, including SQLITE_BUSY after the busy time-out and
    // constraint violations.
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

LONG Store::exec(const char* sql) {
  // No transaction has set a connection yet.
  if (!db_) return ERROR_REGISTRY_IO_FAILED;
  return error(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr));
}

LONG Store::begin(bool write) {
  // An unusable hive denies writes but reports reads as I/O failures.
  if (!usable()) return write ? ERROR_ACCESS_DENIED : ERROR_REGISTRY_IO_FAILED;
  if (write && !writable()) return ERROR_ACCESS_DENIED;
  // Writes go through the file's own connection; reads go through file_.reading().
  db_ = write ? file_.file() : file_.reading();
  if (!db_) return ERROR_REGISTRY_IO_FAILED;
  // BEGIN IMMEDIATE takes the write lock at once, so a competing writer waits or fails here rather
  // than partway through the call. A plain BEGIN defers locking until the first read.
  return exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
}

LONG Store::commit() { return exec("COMMIT"); }

void Store::rollback() {
  // Does nothing when no transaction is open on the connection.
  if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

namespace {
// Resets a cached statement when the call is done with it.
struct Use {
  // Resetting in the destructor leaves a cached statement ready for the next call, even after an
  // early return. Clearing bindings keeps earlier arguments out of it.
  sqlite3_stmt* s;
  explicit Use(sqlite3_stmt* st) : s(st) {}
  ~Use() {
    if (s) {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes before the step, and the explicit size keeps
  // embedded NULs.
  void text(int i, const std::string& v) { sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  std::string col_text(int i) {
    // Calling sqlite3_column_text before sqlite3_column_bytes yields the byte length of that same
    // text. A NULL column gives an empty string.
    const char* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
  }
  std::string col_blob(int i) {
    const char* p = static_cast<const char*>(sqlite3_column_blob(s, i));
    // A zero-length blob comes back as a null pointer, which also gives an empty string.
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
  }
};
}  // namespace

// Declares a reset guard named var over the cached statement for sql. If preparing fails, the
// enclosing LONG-returning method returns the connection's last error. It needs db_, so it is only
// usable after begin.
#define WP_STMT(var, sql)                            \
  sqlite3_stmt* var##_raw = stmt(sql);               \
  if (!var##_raw) return error(sqlite3_errcode(db_)); \
  Use var(var##_raw)

LONG Store::exists(int64_t id, bool& yes) {
  WP_STMT(q, "SELECT 1 FROM keys WHERE id = ?");
  sqlite3_bind_int64(q.s, 1, id);
  int rc = sqlite3_step(q.s);
  yes = rc == SQLITE_ROW;
  // A missing key is not an error: DONE gives yes = false with ERROR_SUCCESS.
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? ERROR_SUCCESS : error(rc);
}

LONG Store::child(int64_t parent, const std::string& fold, int64_t& id) {
  WP_STMT(q, "SELECT id FROM keys WHERE parent = ? AND fold = ?");
  sqlite3_bind_int64(q.s, 1, parent);
  q.text(2, fold);
  int rc = sqlite3_step(q.s);
  // Id 0 stands for "no such child", which callers such as seed_machine test for.
  id = rc == SQLITE_ROW ? sqlite3_column_int64(q.s, 0) : 0;
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? ERROR_SUCCESS : error(rc);
}

LONG Store::create_child(int64_t parent, const std::string& name, const std::string& fold, const std::string& cls,
                         int64_t& id) {
  // A sibling with the same fold violates UNIQUE(parent, fold). The resulting SQLITE_CONSTRAINT
  // reaches the caller through error().
  WP_STMT(q, "INSERT INTO keys(parent, name, fold, class, mtime) VALUES(?, ?, ?, ?, ?)");
  int64_t now = now_ticks();
  sqlite3_bind_int64(q.s, 1, parent);
  q.text(2, name);
  q.text(3, fold);
  q.text(4, cls);
  sqlite3_bind_int64(q.s, 5, now);
  int rc = sqlite3_step(q.s);
  if (rc != SQLITE_DONE) return error(rc);
  // The id is this connection's last rowid, taken straight after the successful insert.
  id = sqlite3_last_insert_rowid(db_);
  // Adding a subkey counts as a change to the parent, so the parent's mtime is updated.
  return touch(parent);
}

LONG Store::children(int64_t parent, std::vector<KeyRow>& out) {
  // Appends to out without clearing it; rows come in fold order.
  WP_STMT(q, "SELECT id, name, class, mtime FROM keys WHERE parent = ? ORDER BY fold");
  sqlite3_bind_int64(q.s, 1, parent);
  int rc;
  while ((rc = sqlite3_step(q.s)) == SQLITE_ROW)
    out.push_back({sqlite3_column_int64(q.s, 0), q.col_text(1), q.col_text(2), sqlite3_column_int64(q.s, 3)});
  return rc == SQLITE_DONE ? ERROR_SUCCESS : error(rc);
}

LONG Store::child_at(int64_t parent, DWORD index, KeyRow& out, bool& found) {
  // Each index runs the query again with OFFSET. Indexes stay consistent only while the parent's
  // subkeys do not change between calls.
  WP_STMT(q, "SELECT id, name, class, mtime FROM keys WHERE parent = ? ORDER BY fold LIMIT 1 OFFSET ?");
  sqlite3_bind_int64(q.s, 1, parent);
  // An index at or past the count gives DONE, so found = false without an error.
  sqlite3_bind_int64(q.s, 2, index);
  int rc = sqlite3_step(q.s);
  found = rc == SQLITE_ROW;
  if (found) out = {sqlite3_column_int64(q.s, 0), q.col_text(1), q.col_text(2), sqlite3_column_int64(q.s, 3)};
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? ERROR_SUCCESS : error(rc);
}

LONG Store::child_count(int64_t parent, DWORD& n) {
  WP_STMT(q, "SELECT count(*) FROM keys WHERE parent = ?");
  sqlite3_bind_int64(q.s, 1, parent);
  int rc = sqlite3_step(q.s);
  n = rc == SQLITE_ROW ? static_cast<DWORD>(sqlite3_column_int64(q.s, 0)) : 0;
  return rc == SQLITE_ROW ? ERROR_SUCCESS : error(rc);
}

LONG Store::key_row(int64_t id, KeyRow& out) {
  WP_STMT(q, "SELECT id, name, class, mtime FROM keys WHERE id = ?");
  sqlite3_bind_int64(q.s, 1, id);
  int rc = sqlite3_step(q.s);
  // With no row, the id is reported as a deleted key.
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  if (rc != SQLITE_ROW) return error(rc);
  out = {sqlite3_column_int64(q.s, 0), q.col_text(1), q.col_text(2), sqlite3_column_int64(q.s, 3)};
  return ERROR_SUCCESS;
}

LONG Store::value(int64_t key, const std::string& fold, ValueRow& out, bool& found) {
  WP_STMT(q, "SELECT name, type, data FROM vals WHERE key = ? AND fold = ?");
  sqlite3_bind_int64(q.s, 1, key);
  q.text(2, fold);
  int rc = sqlite3_step(q.s);
  found = rc == SQLITE_ROW;
  // The stored type comes back as int64 and is narrowed to DWORD.
  if (found) out = {q.col_text(0), static_cast<DWORD>(sqlite3_column_int64(q.s, 1)), q.col_blob(2)};
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? ERROR_SUCCESS : error(rc);
}

LONG Store::value_at(int64_t key, DWORD index, ValueRow& out, bool& found) {
  WP_STMT(q, "SELECT name, type, data FROM vals WHERE key = ? ORDER BY fold LIMIT 1 OFFSET ?");
  sqlite3_bind_int64(q.s, 1, key);
  sqlite3_bind_int64(q.s, 2, index);
  int rc = sqlite3_step(q.s);
  found = rc == SQLITE_ROW;
  if (found) out = {q.col_text(0), static_cast<DWORD>(sqlite3_column_int64(q.s, 1)), q.col_blob(2)};
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? ERROR_SUCCESS : error(rc);
}

LONG Store::values(int64_t key, std::vector<ValueRow>& out) {
  WP_STMT(q, "SELECT name, type, data FROM vals WHERE key = ? ORDER BY fold");
  sqlite3_bind_int64(q.s, 1, key);
  int rc;
  while ((rc = sqlite3_step(q.s)) == SQLITE_ROW)
    out.push_back({q.col_text(0), static_cast<DWORD>(sqlite3_column_int64(q.s, 1)), q.col_blob(2)});
  return rc == SQLITE_DONE ? ERROR_SUCCESS : error(rc);
}

LONG Store::set_value(int64_t key, const std::string& name, const std::string& fold, DWORD type,
                      const std::string& data) {
  {
    // A value keeps the case of its first name, as a key does.
    WP_STMT(q,
            "INSERT INTO vals(key, name, fold, type, data) VALUES(?, ?, ?, ?, ?)"
            " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
    sqlite3_bind_int64(q.s, 1, key);
    q.text(2, name);
    q.text(3, fold);
    sqlite3_bind_int64(q.s, 4, type);
    // data.data() is never null, so an empty value stores a zero-length blob, which satisfies NOT
    // NULL.
    sqlite3_bind_blob(q.s, 5, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(q.s);
    if (rc != SQLITE_DONE) return error(rc);
  }
  // The inner braces end the guard, resetting the upsert before touch steps its own update.
  return touch(key);
}

LONG Store::delete_value(int64_t key, const std::string& fold, bool& found) {
  {
    WP_STMT(q, "DELETE FROM vals WHERE key = ? AND fold = ?");
    sqlite3_bind_int64(q.s, 1, key);
    q.text(2, fold);
    int rc = sqlite3_step(q.s);
    if (rc != SQLITE_DONE) return error(rc);
    // sqlite3_changes shows whether a row matched; only a real delete updates the key's mtime.
    found = sqlite3_changes(db_) > 0;
  }
  return found ? touch(key) : ERROR_SUCCESS;
}

LONG Store::delete_subtree(int64_t id, bool keep_top) {
  // The recursive query collects id and every descendant by following parent links. Values are
  // deleted first, then keys.
  static const char* const kVals =
      "WITH RECURSIVE t(id) AS (SELECT ? UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = t.id)"
      " DELETE FROM vals WHERE key IN t";
  static const char* const kKeys =
      "WITH RECURSIVE t(id) AS (SELECT ? UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = t.id)"
      " DELETE FROM keys WHERE id IN t AND id != ?";
  // When the top key itself goes, its parent is read first, while the row still exists, so the
  // parent's mtime can be updated afterwards.
  int64_t parent = 0;
  if (!keep_top) {
    WP_STMT(p, "SELECT parent FROM keys WHERE id = ?");
    sqlite3_bind_int64(p.s, 1, id);
    // If the lookup fails, parent stays 0, and touch(0) does nothing.
    if (sqlite3_step(p.s) == SQLITE_ROW) parent = sqlite3_column_int64(p.s, 0);
  }
  {
    WP_STMT(q, kVals);
    sqlite3_bind_int64(q.s, 1, id);
    int rc = sqlite3_step(q.s);
    if (rc != SQLITE_DONE) return error(rc);
  }
  {
    WP_STMT(q, kKeys);
    sqlite3_bind_int64(q.s, 1, id);
    // With keep_top, the top id is excluded from the key delete, so only its subkeys and every
    // value under it go. Otherwise -1 matches no key id.
    sqlite3_bind_int64(q.s, 2, keep_top ? id : -1);
    int rc = sqlite3_step(q.s);
    if (rc != SQLITE_DONE) return error(rc);
  }
  return touch(keep_top ? id : parent);
}

LONG Store::touch(int64_t id) {
  // 0 is the root's parent, not a key, so there is nothing to update.
  if (!id) return ERROR_SUCCESS;
  WP_STMT(q, "UPDATE keys SET mtime = ? WHERE id = ?");
  sqlite3_bind_int64(q.s, 1, now_ticks());
  sqlite3_bind_int64(q.s, 2, id);
  int rc = sqlite3_step(q.s);
  return rc == SQLITE_DONE ? ERROR_SUCCESS : error(rc);
}

// ---- the hives ----

namespace {

// Allocated and never destroyed, so the mutex and the map stay valid during static destruction at
// process exit.
std::mutex& stores_lock() {
  static auto* m = new std::mutex;
  return *m;
}

std::map<std::string, std::unique_ptr<Store>>& stores() {
  static auto* m = new std::map<std::string, std::unique_ptr<Store>>;
  return *m;
}

void forget_after_fork() {
  // The child must not touch the parent's connections; they are dropped without closing.
  for (auto& s : stores()) s.second.release();
  stores().clear();
  // A new mutex is built in place over the old one. If another thread held the lock at fork, it
  // would otherwise stay locked forever in the child.
  new (&stores_lock()) std::mutex;
}

Store& get_store(const std::string& path, bool machine, bool may_create) {
  // A function-local static registers the fork handler once, on the first lookup; only the child
  // handler is set.
  static bool hooked = (pthread_atfork(nullptr, nullptr, forget_after_fork), true);
  (void)hooked;
  {
    std::lock_guard<std::mutex> g(stores_lock());
    // operator[] makes an empty slot for a new path. A null or unusable store falls through to a
    // fresh open.
    Store* s = stores()[path].get();
    if (s && s->usable()) return *s;
  }
  // Opened without the lock: opening another user's hive may wait, a bounded time, for that user's
  // locks, and the other hives stay at hand meanwhile.
  std::unique_ptr<Store> made(new Store(path, machine, may_create));
  std::lock_guard<std::mutex> g(stores_lock());
  auto& slot = stores()[path];
  // A hive that could not be opened is tried again on the next call. A store handed out stays
  // alive (another thread may be working with it): an unusable one is replaced only by a usable
  // one, which then stays, so at most one is set aside for each hive.
  if (!slot) {
    slot = std::move(made);
  } else if (!slot->usable() && made->usable()) {
    // Set-aside stores are never freed, so references already handed out stay valid.
    static auto* set_aside = new std::vector<std::unique_ptr<Store>>;
    set_aside->push_back(std::move(slot));
    slot = std::move(made);
  }
  // Otherwise (the slot is already usable, or both are unusable), made is destroyed and the stored
  // store is returned.
  return *slot;
}

// Returns empty when the uid has no passwd entry or the entry does not fit the 4096-byte buffer.
std::string user_name_of(uid_t uid) {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res) return res->pw_name;
  return std::string();
}

}  // namespace

Store& machine_store() { return get_store(root() + "/registry/machine.db", true, true); }

Store* user_store(uid_t uid) {
  // The process's own user is named by user_name() rather than by a passwd lookup.
  std::string name = uid == ::geteuid() ? user_name() : user_name_of(uid);
  if (name.empty()) return nullptr;
  // Only the user's own process lays out a missing hive.
  return &get_store(root() + "/Users/" + name + "/registry.db", false, uid == ::geteuid());
}

std::vector<uid_t> known_users() {
  std::vector<uid_t> out;
  std::string dir = root() + "/Users";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  // A user is listed when Users/<name>/registry.db exists and the directory name is a known login
  // name; the passwd entry supplies the uid.
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    if (::stat((dir + "/" + n + "/registry.db").c_str(), &st) != 0) continue;
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (::getpwnam_r(n.c_str(), &pw, buf, sizeof buf, &res) == 0 && res) out.push_back(res->pw_uid);
  }
  ::closedir(d);
  // The effective user is always included, even without a hive yet, since its own process may
  // create one.
  if (std::find(out.begin(), out.end(), ::geteuid()) == out.end()) out.push_back(::geteuid());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace reg
}  // namespace winport
