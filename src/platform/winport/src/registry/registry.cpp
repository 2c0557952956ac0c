// The Reg* calls: handles, the predefined keys, the merged classes view and the A/W forms.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "store.h"
#include "winport/registry.h"
#include "winport/text.h"
#include "winport/timing.h"

using namespace winport::reg;
using winport::reg::Store;

namespace {

// Every Key made here carries this tag. get_key rejects a registered pointer whose tag differs,
// and RegCloseKey zeroes the tag before it frees the Key.
constexpr uint32_t kMagic = 0x52454721;  // "REG!"
// split_path enforces this limit on each single component, in wide units, not on the whole path.
constexpr size_t kMaxKeyName = 255;

// A plain key names one node in one Store. A classes key keeps only a path and resolves it again
// against both Classes keys on every call. The users kind is the HKEY_USERS level, whose children
// are numeric user ids.
enum class Kind { plain, classes, users };

// get_key copies a Key out of the handle set, so operations work on a snapshot. They never hold
// the handles lock while they touch a store.
struct Key {
  uint32_t magic = kMagic;
  Kind kind = Kind::plain;
  Store* store = nullptr;  // plain keys
  // The node's row id in `store`; kRootId means the hive root.
  int64_t id = 0;
  std::vector<std::wstring> path;  // classes keys: the path below the two Classes keys
  // These mapped rights are fixed at open time. Each operation tests its own bit against this
  // field.
  REGSAM access = KEY_ALL_ACCESS;
  bool root = false;  // a predefined key or a hive root: never deleted
};

// ---- handles ----

std::mutex& handles_lock() {
  // Made on the heap and never destroyed, so static destruction order cannot leave a later caller
  // with a dead mutex.
  static auto* m = new std::mutex;
  return *m;
}
// Holds every Key pointer handed out and not yet closed. A pointer is a valid handle only while it
// is in this set.
std::unordered_set<const Key*>& handles() {
  static auto* s = new std::unordered_set<const Key*>;
  return *s;
}
// Keyed by the predefined handle's value and filled by RegOverridePredefKey. get_key consults it
// before the default meaning.
std::map<uintptr_t, Key>& overrides() {
  static auto* m = new std::map<uintptr_t, Key>;
  return *m;
}

// Only these four values count as predefined. Any other handle value is looked up as a Key pointer
// in handles(), so an unknown constant fails there.
bool is_predefined(HKEY h) {
  return h == HKEY_CLASSES_ROOT || h == HKEY_CURRENT_USER || h == HKEY_LOCAL_MACHINE || h == HKEY_USERS;
}

// A copy of what a handle stands for; false for an unknown handle.
LONG get_key(HKEY h, Key& out) {
  // The whole lookup, override map included, runs under the lock. This stops a concurrent
  // RegCloseKey from freeing the Key between the membership test and the copy.
  std::lock_guard<std::mutex> g(handles_lock());
  if (is_predefined(h)) {
    auto it = overrides().find(reinterpret_cast<uintptr_t>(h));
    if (it != overrides().end()) {
      out = it->second;
      // root is forced on, so delete_key's root check still protects a predefined key after it has
      // been overridden.
      out.root = true;
      return ERROR_SUCCESS;
    }
    out = Key();
    out.root = true;
    if (h == HKEY_LOCAL_MACHINE) {
      out.store = &machine_store();
      out.id = kRootId;
    } else if (h == HKEY_CURRENT_USER) {
      // HKEY_CURRENT_USER resolves from the effective uid on every call. A null store means that
      // uid has no hive.
      out.store = user_store(::geteuid());
      out.id = kRootId;
      if (!out.store) return ERROR_FILE_NOT_FOUND;
    } else if (h == HKEY_CLASSES_ROOT) {
      // HKEY_CLASSES_ROOT has no store of its own; it is the empty path in the merged view.
      out.kind = Kind::classes;
    } else {
      out.kind = Kind::users;
    }
    return ERROR_SUCCESS;
  }
  auto* k = reinterpret_cast<const Key*>(h);
  // The pointer is dereferenced only after the set confirms it is live.
  if (!k || handles().count(k) == 0 || k->magic != kMagic) return ERROR_INVALID_HANDLE;
  out = *k;
  return ERROR_SUCCESS;
}

HKEY new_handle(const Key& k) {
  // A heap copy is made and root is cleared. Deleting a hive root through an opened handle is
  // instead stopped by delete_key's kRootId check.
  Key* p = new Key(k);
  p->root = false;
  std::lock_guard<std::mutex> g(handles_lock());
  handles().insert(p);
  return reinterpret_cast<HKEY>(p);
}

// ---- access ----

REGSAM map_access(REGSAM sam) {
  // Generic bits, MAXIMUM_ALLOWED and the WOW64 view flags are stripped, then the specific rights
  // are added back. Example: sam 0x80000000 gives 0 | KEY_READ.
  REGSAM out = sam & ~(0xF0000000u | 0x02000000u | KEY_WOW64_32KEY | KEY_WOW64_64KEY);
  if (sam & 0x80000000u) out |= KEY_READ;  // GENERIC_READ
  if (sam & 0x40000000u) out |= KEY_WRITE;
  if (sam & 0x20000000u) out |= KEY_EXECUTE;
  if (sam & 0x10000000u) out |= KEY_ALL_ACCESS;
  if (sam & 0x02000000u) out |= KEY_ALL_ACCESS;  // MAXIMUM_ALLOWED
  return out;
}

// Used only to refuse, up front, opens that ask for write-like rights on a read-only store.
// KEY_WRITE and KEY_ALL_ACCESS both trip it through KEY_SET_VALUE.
bool wants_write(REGSAM sam) {
  return (sam & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | 0x00010000u | 0x00040000u | 0x00080000u)) != 0;
}

// ---- paths ----

LONG split_path(const std::wstring& sub, std::vector<std::wstring>& out) {
  // Empty components from leading, trailing or doubled backslashes are skipped. So L"\\a\\\\b\\"
  // gives {a, b}, and an empty string gives no components. The loop runs while i <= size so the
  // last segment is taken; i = j + 1 then passes size and ends it.
  size_t i = 0;
  while (i <= sub.size()) {
    size_t j = sub.find(L'\\', i);
    if (j == std::wstring::npos) j = sub.size();
    if (j > i) {
      if (j - i > kMaxKeyName) return ERROR_INVALID_PARAMETER;
      out.push_back(sub.substr(i, j - i));
    }
    i = j + 1;
  }
  return ERROR_SUCCESS;
}

// The case-folded UTF-8 form is the match key for children and values. Callers store the unfolded
// name separately for display.
std::string fold8(const std::wstring& w) { return name_to_utf8(fold_name(w)); }

// One transaction on one hive; rolled back unless committed.
class Txn {
 public:
  // Members are initialised in declaration order, so g_ takes the store lock before begin runs.
  // Callers must check rc() before doing any work.
  Txn(Store& s, bool write) : s_(s), g_(s.lock()) { rc_ = s_.begin(write); }
  // Any early return between rc() and commit() discards every change. The destructor body runs
  // before g_ is destroyed, so the rollback still happens under the lock.
  ~Txn() {
    if (!done_) s_.rollback();
  }
  LONG rc() const { return rc_; }
  LONG commit() {
    // done_ is set first, so a failed commit is rolled back here once and the destructor does not
    // roll back again.
    done_ = true;
    LONG rc = s_.commit();
    if (rc != ERROR_SUCCESS) s_.rollback();
    return rc;
  }

 private:
  Store& s_;
  std::lock_guard<std::mutex> g_;
  LONG rc_;
  bool done_ = false;
};

// Runs `body` in a read transaction of `s`.
template <class F>
LONG read_txn(Store& s, F&& body) {
  // Reads always end with a rollback, even on success. The body's return value becomes the result.
  std::lock_guard<std::mutex> g(s.lock());
  LONG rc = s.begin(false);
  if (rc == ERROR_SUCCESS) rc = body();
  s.rollback();
  return rc;
}

// Walks `comps` from `start`; id 0 when a part is missing. With `create`, missing parts are made.
LONG walk(Store& s, int64_t start, const std::vector<std::wstring>& comps, bool create, const std::string& cls,
          int64_t& id, bool& created) {
  // Children are matched by folded name. A created key keeps the original spelling, and only the
  // last component receives `cls`. Example: comps {A, B} with A present and B missing: with
  // create, B is made with cls and created is set. Without create, the walk returns ERROR_SUCCESS
  // with id 0, so callers must test id.
  id = start;
  created = false;
  for (size_t i = 0; i < comps.size(); ++i) {
    int64_t next = 0;
    std::string f = fold8(comps[i]);
    if (LONG rc = s.child(id, f, next)) return rc;
    if (!next) {
      if (!create) {
        id = 0;
        return ERROR_SUCCESS;
      }
      if (LONG rc = s.create_child(id, name_to_utf8(comps[i]), f, i + 1 == comps.size() ? cls : std::string(), next))
        return rc;
      created = true;
    }
    id = next;
  }
  return ERROR_SUCCESS;
}

const std::vector<std::wstring>& machine_classes() {
  // The spelling differs from the user's list, but lookups fold case.
  static const std::vector<std::wstring> p{L"SOFTWARE", L"Classes"};
  return p;
}
const std::vector<std::wstring>& user_classes() {
  static const std::vector<std::wstring> p{L"Software", L"Classes"};
  return p;
}

// Names one concrete location. id 0 means absent; target_of also uses -1 for a machine Classes key
// not yet made.
struct Part {
  Store* store = nullptr;
  int64_t id = 0;
};

// Where a classes path lives now in the user's and the machine's hive (id 0: absent).
LONG locate_classes(const std::vector<std::wstring>& path, Part& user, Part& machine) {
  // Each hive is searched in its own read transaction. A missing or unusable store leaves id 0
  // rather than an error. Results can go stale before a later transaction, which is why callers
  // re-check exists inside theirs.
  auto find = [&](Store* s, const std::vector<std::wstring>& base, Part& out) -> LONG {
    out.store = s;
    out.id = 0;
    if (!s || !s->usable()) return ERROR_SUCCESS;
    std::vector<std::wstring> full(base);
    full.insert(full.end(), path.begin(), path.end());
    return read_txn(*s, [&] {
      bool created;
      return walk(*s, kRootId, full, false, std::string(), out.id, created);
    });
  };
  // The user hive is searched first; an error there returns before the machine hive is searched.
  if (LONG rc = find(user_store(::geteuid()), user_classes(), user)) return rc;
  return find(&machine_store(), machine_classes(), machine);
}

// The single key a value operation works on: a plain key, or the user's part of a classes key
// when it has one, else the machine's.
LONG target_of(const Key& k, Part& out) {
  if (k.kind == Kind::plain) {
    out.store = k.store;
    out.id = k.id;
    return ERROR_SUCCESS;
  }
  if (k.kind == Kind::users) return ERROR_ACCESS_DENIED;
  Part u, m;
  if (LONG rc = locate_classes(k.path, u, m)) return rc;
  if (u.id) {
    out = u;
  } else if (m.id) {
    out = m;
  } else if (k.path.empty()) {
    out = m;  // the machine's Classes key, made on first write
    out.id = -1;
  } else {
    return ERROR_KEY_DELETED;
  }
  return ERROR_SUCCESS;
}

// In a transaction on `p.store`: makes the machine Classes key when it is still missing.
LONG materialise(Part& p) {
  // Must run inside a write Txn on p.store. A real id is re-checked there, since locate_classes
  // ran in an earlier read transaction. For -1, the machine's Classes chain is created and p.id is
  // set.
  if (p.id != -1) {
    bool yes = false;
    if (LONG rc = p.store->exists(p.id, yes)) return rc;
    return yes ? ERROR_SUCCESS : ERROR_KEY_DELETED;
  }
  bool created;
  return walk(*p.store, kRootId, machine_classes(), true, std::string(), p.id, created);
}

// ---- value images ----

bool is_text(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Code points from 0x10000 to 0x10FFFF become surrogate pairs, and larger values become U+FFFD.
// Example: U+1F600 gives c = 0xF600, which yields 0xD83D then 0xDE00, so the bytes are 3D D8 00
// DE.
std::string utf16le_of(const std::wstring& w) {
  std::string out;
  out.reserve(w.size() * 2);
  auto put = [&](uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (wchar_t wc : w) {
    uint32_t c = static_cast<uint32_t>(wc);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      c -= 0x10000;
      put(0xD800 + (c >> 10));
      put(0xDC00 + (c & 0x3FF));
    } else {
      put(c > 0x10FFFF ? 0xFFFD : c);
    }
  }
  return out;
}

std::wstring wide_of_utf16le(const std::string& b) {
  // An odd trailing byte is dropped by the halving.
  std::vector<char16_t> u(b.size() / 2);
  for (size_t i = 0; i < u.size(); ++i)
    u[i] = static_cast<char16_t>(static_cast<unsigned char>(b[2 * i]) | (static_cast<unsigned char>(b[2 * i + 1]) << 8));
  return winport::from_utf16le(u.data(), u.size());
}

// Text types are always stored as UTF-16LE, whichever form the caller used; other types are stored
// byte for byte. Wide input is cut to whole WCHARs, and narrow input goes through acp_in. Null
// data or zero size stores an empty image.
std::string stored_of(DWORD type, const BYTE* data, DWORD size, bool wide) {
  if (!data || !size) return std::string();
  if (!is_text(type)) return std::string(reinterpret_cast<const char*>(data), size);
  if (wide) {
    std::wstring w(size / sizeof(WCHAR), L'\0');
    std::memcpy(&w[0], data, w.size() * sizeof(WCHAR));
    return utf16le_of(w);
  }
  return utf16le_of(acp_in(reinterpret_cast<const char*>(data), size));
}

// The reverse of stored_of: wide callers get raw wchar_t bytes and narrow callers get acp_out
// text. Nothing is appended, so any terminator comes from the stored bytes.
std::string caller_of(DWORD type, const std::string& stored, bool wide) {
  if (!is_text(type)) return stored;
  std::wstring w = wide_of_utf16le(stored);
  if (wide) return std::string(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(WCHAR));
  return acp_out(w);
}

// The query protocol: NULL data gives type and size; a short buffer gives ERROR_MORE_DATA.
LONG hand_out(const ValueRow& v, bool wide, LPDWORD type, LPBYTE data, LPDWORD size) {
  // The conversion runs before the size checks, so the size reported is in the caller's form, not
  // the stored UTF-16 size.
  std::string bytes = caller_of(v.type, v.data, wide);
  if (type) *type = v.type;
  // Data without size is an error. With neither given, only the type is reported.
  if (data && !size) return ERROR_INVALID_PARAMETER;
  if (!size) return ERROR_SUCCESS;
  DWORD need = static_cast<DWORD>(bytes.size());
  if (data) {
    // On a short buffer only the needed size is reported and nothing is copied.
    if (*size < need) {
      *size = need;
      return ERROR_MORE_DATA;
    }
    if (need) std::memcpy(data, bytes.data(), need);
  }
  *size = need;
  return ERROR_SUCCESS;
}

// ---- names in and out ----

std::wstring wide_in(LPCWSTR s) { return s ? std::wstring(s) : std::wstring(); }
// A null pointer becomes the empty name, the same as an empty string.
std::wstring narrow_in(LPCSTR s) { return s ? acp_in(s, std::strlen(s)) : std::wstring(); }

// Copies a name into a caller buffer of `*chars` units (NUL included); out: units without NUL.
template <class Ch>
LONG put_name(const std::basic_string<Ch>& name, Ch* buf, LPDWORD chars) {
  if (!chars) return ERROR_INVALID_PARAMETER;
  if (!buf) {
    *chars = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
  }
  if (*chars < name.size() + 1) return ERROR_MORE_DATA;
  std::copy(name.begin(), name.end(), buf);
  buf[name.size()] = 0;
  *chars = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

std::wstring wname(const std::string& utf8) { return name_from_utf8(utf8); }

// ---- operations ----

LONG open_or_create(HKEY base, const std::wstring& sub, REGSAM sam, bool create, const std::wstring& cls_w,
                    PHKEY result, LPDWORD disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  Key k;
  if (LONG rc = get_key(base, k)) return rc;
  std::vector<std::wstring> comps;
  if (LONG rc = split_path(sub, comps)) return rc;
  REGSAM access = map_access(sam);
  std::string cls = name_to_utf8(cls_w);
  DWORD disp = REG_OPENED_EXISTING_KEY;

  // HKEY_USERS itself opens as is. Otherwise the first component must be a decimal uid listed by
  // known_users, and the rest is walked in that user's hive. Example: "1000\\Software" opens
  // Software under uid 1000's root.
  if (k.kind == Kind::users) {
    if (comps.empty()) {
      k.access = access;
      *result = new_handle(k);
      if (disposition) *disposition = disp;
      return ERROR_SUCCESS;
    }
    std::string first = name_to_utf8(comps[0]);
    char* end = nullptr;
    unsigned long uid = std::strtoul(first.c_str(), &end, 10);
    auto users = known_users();
    // A non-empty *end rejects trailing text such as "1000x".
    if (first.empty() || *end || std::find(users.begin(), users.end(), static_cast<uid_t>(uid)) == users.end())
      return create ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    Store* s = user_store(static_cast<uid_t>(uid));
    if (!s || !s->usable()) return ERROR_ACCESS_DENIED;
    // From here k is plain, so the next block does the walk.
    k = Key();
    k.store = s;
    k.id = kRootId;
    comps.erase(comps.begin());
  }

  if (k.kind == Kind::plain) {
    if (!k.store) return ERROR_FILE_NOT_FOUND;
    // Write rights on a read-only hive are refused before any lookup, even for a plain open.
    if (wants_write(access) && !k.store->writable()) return ERROR_ACCESS_DENIED;
    if (!k.store->usable()) return ERROR_FILE_NOT_FOUND;
    int64_t id = 0;
    // The start key is re-checked inside the transaction, because the handle may point at a key
    // deleted since it was opened.
    auto look = [&]() -> LONG {
      bool yes = false, created = false;
      if (LONG rc = k.store->exists(k.id, yes)) return rc;
      if (!yes) return ERROR_KEY_DELETED;
      return walk(*k.store, k.id, comps, false, cls, id, created);
    };
    // This branch handles opens and creates on a read-only store. For a create, an existing key
    // still opens and a missing one gives ERROR_ACCESS_DENIED.
    if (!create || !k.store->writable()) {
      if (LONG rc = read_txn(*k.store, look)) return rc;
      if (!id) return create ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    } else {
      // The existence test and the creation share one write transaction, so no other writer can
      // make the key in between. When the key exists, nothing is committed and the disposition
      // stays REG_OPENED_EXISTING_KEY.
      Txn t(*k.store, true);
      if (t.rc()) return t.rc();
      if (LONG rc = look()) return rc;
      if (!id) {
        bool created = false;
        if (LONG rc = walk(*k.store, k.id, comps, true, cls, id, created)) return rc;
        if (LONG rc = t.commit()) return rc;
        disp = REG_CREATED_NEW_KEY;
      }
    }
    // The new handle is plain even when the base was HKEY_USERS.
    Key out;
    out.store = k.store;
    out.id = id;
    out.access = access;
    *result = new_handle(out);
    if (disposition) *disposition = disp;
    return ERROR_SUCCESS;
  }

  // The merged classes view.
  std::vector<std::wstring> path(k.path);
  path.insert(path.end(), comps.begin(), comps.end());
  Part u, m;
  if (LONG rc = locate_classes(path, u, m)) return rc;
  // If either hive has the path, the key is opened. The empty path, HKEY_CLASSES_ROOT itself,
  // always opens even when both Classes keys are missing.
  if (!u.id && !m.id && !path.empty()) {
    if (!create) return ERROR_FILE_NOT_FOUND;
    // A new key goes where its nearest existing ancestor is: the user's hive only when that
    // ancestor exists only there.
    bool in_user = false;
    Store* user_hive = nullptr;
    // Tests prefixes from longest to shortest and stops at length 1. Example: path {A, B, C} tests
    // {A, B}, then {A}. With no ancestor in either hive, in_user stays false and the machine hive
    // is used.
    for (size_t n = path.size() - 1; n > 0; --n) {
      Part bu, bm;
      std::vector<std::wstring> prefix(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(n));
      if (LONG rc = locate_classes(prefix, bu, bm)) return rc;
      if (bu.id || bm.id) {
        // An ancestor present in both hives sends the new key to the machine hive.
        in_user = bu.id && !bm.id;
        user_hive = bu.store;
        break;
      }
    }
    Store* s = in_user ? user_hive : &machine_store();
    if (!s->writable()) return ERROR_ACCESS_DENIED;
    std::vector<std::wstring> full(in_user ? user_classes() : machine_classes());
    full.insert(full.end(), path.begin(), path.end());
    Txn t(*s, true);
    if (t.rc()) return t.rc();
    int64_t id;
    bool created;
    // The walk creates the whole chain, Classes keys included, and only the final component gets
    // the class.
    if (LONG rc = walk(*s, kRootId, full, true, cls, id, created)) return rc;
    if (LONG rc = t.commit()) return rc;
    disp = REG_CREATED_NEW_KEY;
  } else if (wants_write(access)) {
    // Writes to an existing key go to the user's part when it exists, so that hive must be
    // writable.
    Store* s = u.id ? u.store : m.store;
    if (!s || !s->writable()) return ERROR_ACCESS_DENIED;
  }
  Key out;
  out.kind = Kind::classes;
  out.path = path;
  out.access = access;
  *result = new_handle(out);
  if (disposition) *disposition = disp;
  return ERROR_SUCCESS;
}

// Reads the single key chosen by target_of. An id of -1 means the machine Classes key does not
// exist yet, so the value is reported as not found.
LONG query_value(HKEY h, const std::wstring& name, bool wide, LPDWORD type, LPBYTE data, LPDWORD size) {
  Key k;
  if (LONG rc = get_key(h, k)) return rc;
  if (!(k.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  if (k.kind == Kind::users) return ERROR_FILE_NOT_FOUND;
  Part p;
  if (LONG rc = target_of(k, p)) return rc;
  if (!p.store || !p.store->usable() || p.id == -1) return ERROR_FILE_NOT_FOUND;
  ValueRow v;
  bool found = false;
  LONG rc = read_txn(*p.store, [&]() -> LONG {
    bool yes = false;
    if (LONG rc = p.store->exists(p.id, yes)) return rc;
    if (!yes) return ERROR_KEY_DELETED;
    return p.store->value(p.id, fold8(name), v, found);
  });
  if (rc) return rc;
  if (!found) return ERROR_FILE_NOT_FOUND;
  return hand_out(v, wide, type, data, size);
}

LONG set_value(HKEY h, const std::wstring& name, DWORD type, const BYTE* data, DWORD size, bool wide) {
  Key k;
  if (LONG rc = get_key(h, k)) return rc;
  if (!(k.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  // Null data with zero size is allowed and stores an empty value.
  if (!data && size) return ERROR_NOACCESS;
  Part p;
  if (LONG rc = target_of(k, p)) return rc;
  if (!p.store || !p.store->writable()) return ERROR_ACCESS_DENIED;
  std::string stored = stored_of(type, data, size, wide);
  Txn t(*p.store, true);
  if (t.rc()) return t.rc();
  // The key is created or re-checked inside the same transaction as the write.
  if (LONG rc = materialise(p)) return rc;
  // The display name and the folded match key are both passed, so a name differing only in case
  // refers to the same value.
  if (LONG rc = p.store->set_value(p.id, name_to_utf8(name), fold8(name), type, stored)) return rc;
  return t.commit();
}

LONG delete_value(HKEY h, const std::wstring& name) {
  Key k;
  if (LONG rc = get_key(h, k)) return rc;
  if (!(k.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  Part p;
  if (LONG rc = target_of(k, p)) return rc;
  // A machine Classes key that does not exist yet holds no values to delete.
  if (p.id == -1) return ERROR_FILE_NOT_FOUND;
  if (!p.store || !p.store->writable()) return ERROR_ACCESS_DENIED;
  Txn t(*p.store, true);
  if (t.rc()) return t.rc();
  if (LONG rc = materialise(p)) return rc;
  bool found = false;
  if (LONG rc = p.store->delete_value(p.id, fold8(name), found)) return rc;
  // Returning here lets the Txn destructor roll back the empty transaction.
  if (!found) return ERROR_FILE_NOT_FOUND;
  return t.commit();
}

// RegDeleteKey (tree = false) and RegDeleteTree (tree = true; a null sub empties the key itself).
LONG delete_key(HKEY h, const std::wstring* sub, bool tree) {
  Key k;
  if (LONG rc = get_key(h, k)) return rc;
  if (!tree && !sub) return ERROR_INVALID_PARAMETER;
  std::vector<std::wstring> comps;
  if (sub)
    if (LONG rc = split_path(*sub, comps)) return rc;
  // RegDeleteTree with a null sub empties the handle's own key but keeps it.
  bool keep_top = tree && !sub;
  // Deleting the handle's own key is refused for predefined keys.
  if (comps.empty() && !keep_top && k.root) return ERROR_ACCESS_DENIED;
  if (k.kind == Kind::users) return ERROR_ACCESS_DENIED;
  Part p;
  // locate_classes resolves the full path to one node, so comps is cleared and the later walk
  // starts and ends there. When both hives hold the key, only the user's copy is deleted.
  if (k.kind == Kind::classes) {
    std::vector<std::wstring> path(k.path);
    path.insert(path.end(), comps.begin(), comps.end());
    Part u, m;
    if (LONG rc = locate_classes(path, u, m)) return rc;
    p = u.id ? u : m;
    if (!p.id) return ERROR_FILE_NOT_FOUND;
    // HKEY_CLASSES_ROOT itself can only be emptied.
    if (path.empty() && !keep_top) return ERROR_ACCESS_DENIED;
    comps.clear();
  } else {
    p.store = k.store;
    p.id = k.id;
  }
  if (!p.store || !p.store->usable()) return ERROR_FILE_NOT_FOUND;
  if (!p.store->writable()) return ERROR_ACCESS_DENIED;
  Txn t(*p.store, true);
  if (t.rc()) return t.rc();
  bool yes = false;
  // Existence is re-checked in the write transaction, because locate_classes or the handle may be
  // stale.
  if (LONG rc = p.store->exists(p.id, yes)) return rc;
  if (!yes) return ERROR_KEY_DELETED;
  int64_t id = 0;
  bool created;
  if (LONG rc = walk(*p.store, p.id, comps, false, std::string(), id, created)) return rc;
  if (!id) return ERROR_FILE_NOT_FOUND;
  // A hive root reached through an opened handle can only be emptied.
  if (id == kRootId && !keep_top) return ERROR_ACCESS_DENIED;
  if (!tree) {
    DWORD n = 0;
    if (LONG rc = p.store->child_count(id, n)) return rc;
    // RegDeleteKey refuses keys that still have children.
    if (n) return ERROR_ACCESS_DENIED;
  }
  if (LONG rc = p.store->delete_subtree(id, keep_top)) return rc;
  return t.commit();
}

// Subkeys of a key in enumeration order (name, class, last write).
LONG list_subkeys(const Key& k, std::vector<KeyRow>& out) {
  // The users level is synthesised. Uids are sorted as strings, so "1000" comes before "999".
  // Classes are empty and the write time is now.
  if (k.kind == Kind::users) {
    std::vector<std::string> names;
    for (uid_t u : known_users()) names.push_back(std::to_string(u));
    std::sort(names.begin(), names.end());
    for (auto& n : names) out.push_back({0, n, std::string(), now_ticks()});
    return ERROR_SUCCESS;
  }
  auto from = [&](Store* s, int64_t id, std::vector<KeyRow>& rows) -> LONG {
    // id <= 0 covers both absent (0) and unmade (-1) parts, which contribute nothing.
    if (!s || !s->usable() || id <= 0) return ERROR_SUCCESS;
    return read_txn(*s, [&]() -> LONG {
      rows.clear();
      bool yes = false;
      if (LONG rc = s->exists(id, yes)) return rc;
      if (!yes) return ERROR_KEY_DELETED;
      return s->children(id, rows);
    });
  };
  if (k.kind == Kind::plain) return from(k.store, k.id, out);
  Part u, m;
  if (LONG rc = locate_classes(k.path, u, m)) return rc;
  if (!u.id && !m.id && !k.path.empty()) return ERROR_KEY_DELETED;
  std::vector<KeyRow> ur, mr;
  if (LONG rc = from(u.store, u.id, ur)) return rc;
  if (LONG rc = from(m.store, m.id, mr)) return rc;
  // The user's keys win; the result stays in folded order.
  std::map<std::string, KeyRow> merged;
  // The machine rows go in first and user rows overwrite them under the same folded name. Each row
  // keeps its own spelling, and the index order is std::map's folded order.
  for (auto& r : mr) merged[fold8(wname(r.name))] = r;
  for (auto& r : ur) merged[fold8(wname(r.name))] = r;
  for (auto& e : merged) out.push_back(e.second);
  return ERROR_SUCCESS;
}

// A plain key asks its store for one row. Other kinds rebuild the whole merged list on every call,
// so enumerating n keys builds the list n times. Indexes stay consistent only while neither hive
// changes.
LONG subkey_at(HKEY h, DWORD index, KeyRow& row) {
  Key k;
  if (LONG rc = get_key(h, k)) return rc;
  if (!(k.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  if (k.kind == Kind::plain) {
    // An unusable store enumerates as empty rather than failing.
    if (!k.store || !k.store->usable()) return ERROR_NO_MORE_ITEMS;
    bool found = false;
    LONG rc = read_txn(*k.store, [&]() -> LONG {
      bool yes = false;
      if (LONG rc = k.store->exists(k.id, yes)) return rc;
      if (!yes) return ERROR_KEY_DELETED;
      return k.store->child_at(k.id, index, row, found);
    });
    if (rc) return rc;
    return found ? ERROR_SUCCESS : ERROR_NO_MORE_ITEMS;
  }
  std::vector<KeyRow> rows;
  if (LONG rc = list_subkeys(k, rows)) return rc;
  if (index >= rows.size()) return ERROR_NO_MORE_ITEMS;
  row = rows[index];
  return ERROR_SUCCESS;
}

// Values come only from target_of's key, so a machine part's values are hidden once a user part
// exists.
LONG value_at(HKEY h, DWORD index, ValueRow& v) {
  Key k;
  if (LONG rc = get_key(h, k)) return rc;
  if (!(k.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  if (k.kind == Kind::users) return ERROR_NO_MORE_ITEMS;
  Part p;
  if (LONG rc = target_of(k, p)) return rc;
  if (!p.store || !p.store->usable() || p.id == -1) return ERROR_NO_MORE_ITEMS;
  bool found = false;
  LONG rc = read_txn(*p.store, [&]() -> LONG {
    bool yes = false;
    if (LONG rc = p.store->exists(p.id, yes)) return rc;
    if (!yes) return ERROR_KEY_DELETED;
    return p.store->value_at(p.id, index, v, found);
  });
  if (rc) return rc;
  return found ? ERROR_SUCCESS : ERROR_NO_MORE_ITEMS;
}

// A forms convert names with acp_out; W forms convert straight from UTF-8.
template <class Ch>
std::basic_string<Ch> out_name(const std::string& utf8);
template <>
std::wstring out_name<wchar_t>(const std::string& utf8) {
  return name_from_utf8(utf8);
}
template <>
std::string out_name<char>(const std::string& utf8) {
  return acp_out(name_from_utf8(utf8));
}

template <class Ch>
LONG enum_key(HKEY h, DWORD index, Ch* name, LPDWORD name_chars, Ch* cls, LPDWORD cls_chars, PFILETIME last_write) {
  // A name buffer is required. The class is reported only when cls_chars is given.
  if (!name || !name_chars) return ERROR_INVALID_PARAMETER;
  KeyRow row;
  if (LONG rc = subkey_at(h, index, row)) return rc;
  if (LONG rc = put_name(out_name<Ch>(row.name), name, name_chars)) return rc;
  if (cls_chars) {
    if (LONG rc = put_name(out_name<Ch>(row.cls), cls, cls_chars)) return rc;
  }
  if (last_write) *last_write = winport::u64_to_filetime(static_cast<ULONGLONG>(row.mtime));
  return ERROR_SUCCESS;
}

template <class Ch>
LONG enum_value(HKEY h, DWORD index, Ch* name, LPDWORD name_chars, LPDWORD type, LPBYTE data, LPDWORD size) {
  if (!name || !name_chars) return ERROR_INVALID_PARAMETER;
  ValueRow v;
  if (LONG rc = value_at(h, index, v)) return rc;
  if (LONG rc = put_name(out_name<Ch>(v.name), name, name_chars)) return rc;
  // The wide form is chosen by character size, so the data conversion matches the name's form.
  return hand_out(v, sizeof(Ch) == sizeof(WCHAR), type, data, size);
}

}  // namespace

// ---- exports ----

extern "C" {

LONG RegOpenKeyExA(HKEY key, LPCSTR sub, DWORD, REGSAM sam, PHKEY result) {
  // The options argument is ignored, and an open never creates.
  return open_or_create(key, narrow_in(sub), sam, false, std::wstring(), result, nullptr);
}

LONG RegOpenKeyExW(HKEY key, LPCWSTR sub, DWORD, REGSAM sam, PHKEY result) {
  return open_or_create(key, wide_in(sub), sam, false, std::wstring(), result, nullptr);
}

LONG RegCreateKeyExA(HKEY key, LPCSTR sub, DWORD, LPSTR cls, DWORD, REGSAM sam, LPSECURITY_ATTRIBUTES,
                     PHKEY result, LPDWORD disposition) {
  // A create needs a non-null sub; an empty string opens the base itself.
  if (!sub) return ERROR_INVALID_PARAMETER;
  return open_or_create(key, narrow_in(sub), sam, true, narrow_in(cls), result, disposition);
}

LONG RegCreateKeyExW(HKEY key, LPCWSTR sub, DWORD, LPWSTR cls, DWORD, REGSAM sam, LPSECURITY_ATTRIBUTES,
                     PHKEY result, LPDWORD disposition) {
  if (!sub) return ERROR_INVALID_PARAMETER;
  return open_or_create(key, wide_in(sub), sam, true, wide_in(cls), result, disposition);
}

LONG RegCloseKey(HKEY key) {
  // Closing a predefined key is a no-op.
  if (is_predefined(key)) return ERROR_SUCCESS;
  Key* k = reinterpret_cast<Key*>(key);
  {
    std::lock_guard<std::mutex> g(handles_lock());
    // The Key is removed from the set under the lock, so no get_key can copy it afterwards. A
    // second close finds nothing and returns ERROR_INVALID_HANDLE.
    if (!k || handles().erase(k) == 0) return ERROR_INVALID_HANDLE;
  }
  k->magic = 0;
  delete k;
  return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
  return query_value(key, narrow_in(name), false, type, data, size);
}

LONG RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
  return query_value(key, wide_in(name), true, type, data, size);
}

LONG RegSetValueExA(HKEY key, LPCSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  return set_value(key, narrow_in(name), type, data, size, false);
}

LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  return set_value(key, wide_in(name), type, data, size, true);
}

LONG RegDeleteValueA(HKEY key, LPCSTR name) { return delete_value(key, narrow_in(name)); }

LONG RegDeleteValueW(HKEY key, LPCWSTR name) { return delete_value(key, wide_in(name)); }

LONG RegDeleteKeyA(HKEY key, LPCSTR sub) {
  if (!sub) return ERROR_INVALID_PARAMETER;
  std::wstring s = narrow_in(sub);
  return delete_key(key, &s, false);
}

LONG RegDeleteKeyW(HKEY key, LPCWSTR sub) {
  if (!sub) return ERROR_INVALID_PARAMETER;
  std::wstring s = wide_in(sub);
  return delete_key(key, &s, false);
}

LONG RegDeleteTreeA(HKEY key, LPCSTR sub) {
  // A null sub empties the handle's own key and keeps it.
  if (!sub) return delete_key(key, nullptr, true);
  std::wstring s = narrow_in(sub);
  return delete_key(key, &s, true);
}

LONG RegDeleteTreeW(HKEY key, LPCWSTR sub) {
  if (!sub) return delete_key(key, nullptr, true);
  std::wstring s = wide_in(sub);
  return delete_key(key, &s, true);
}

LONG RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD name_size) {
  // The size is passed by address to the local copy; class and write time are not asked for.
  return enum_key<char>(key, index, name, &name_size, nullptr, nullptr, nullptr);
}

LONG RegEnumKeyW(HKEY key, DWORD index, LPWSTR name, DWORD name_size) {
  return enum_key<wchar_t>(key, index, name, &name_size, nullptr, nullptr, nullptr);
}

LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD name_chars, LPDWORD, LPSTR cls, LPDWORD cls_chars,
                   PFILETIME last_write) {
  return enum_key<char>(key, index, name, name_chars, cls, cls_chars, last_write);
}

LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_chars, LPDWORD, LPWSTR cls,
                   LPDWORD cls_chars, PFILETIME last_write) {
  return enum_key<wchar_t>(key, index, name, name_chars, cls, cls_chars, last_write);
}

LONG RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD name_chars, LPDWORD, LPDWORD type, LPBYTE data,
                   LPDWORD size) {
  return enum_value<char>(key, index, name, name_chars, type, data, size);
}

LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_chars, LPDWORD, LPDWORD type, LPBYTE data,
                   LPDWORD size) {
  return enum_value<wchar_t>(key, index, name, name_chars, type, data, size);
}

LONG RegQueryInfoKeyW(HKEY key, LPWSTR cls, LPDWORD cls_chars, LPDWORD, LPDWORD subkeys, LPDWORD max_subkey_len,
                      LPDWORD max_cls_len, LPDWORD values, LPDWORD max_value_name_len, LPDWORD max_value_len,
                      LPDWORD security, PFILETIME last_write) {
  Key k;
  if (LONG rc = get_key(key, k)) return rc;
  // Subkeys are counted from the merged view, but values come only from target_of's single key.
  // Lengths are in wide units without NUL, and the value size is computed in wide form.
  if (!(k.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  std::vector<KeyRow> rows;
  if (LONG rc = list_subkeys(k, rows)) return rc;
  std::vector<ValueRow> vals;
  KeyRow self;
  if (k.kind != Kind::users) {
    Part p;
    if (LONG rc = target_of(k, p)) return rc;
    // An absent or unmade part leaves counts at zero and the class empty.
    if (p.store && p.store->usable() && p.id > 0) {
      LONG rc = read_txn(*p.store, [&]() -> LONG {
        vals.clear();
        if (LONG rc = p.store->key_row(p.id, self)) return rc;
        return p.store->values(p.id, vals);
      });
      if (rc) return rc;
    }
  }
  if (cls_chars) {
    std::wstring c = wname(self.cls);
    if (LONG rc = put_name(c, cls, cls_chars)) return rc;
  }
  DWORD msk = 0, mcl = 0, mvn = 0, mvl = 0;
  for (auto& r : rows) {
    msk = std::max<DWORD>(msk, static_cast<DWORD>(wname(r.name).size()));
    mcl = std::max<DWORD>(mcl, static_cast<DWORD>(wname(r.cls).size()));
  }
  for (auto& v : vals) {
    mvn = std::max<DWORD>(mvn, static_cast<DWORD>(wname(v.name).size()));
    mvl = std::max<DWORD>(mvl, static_cast<DWORD>(caller_of(v.type, v.data, true).size()));
  }
  if (subkeys) *subkeys = static_cast<DWORD>(rows.size());
  if (max_subkey_len) *max_subkey_len = msk;
  if (max_cls_len) *max_cls_len = mcl;
  if (values) *values = static_cast<DWORD>(vals.size());
  if (max_value_name_len) *max_value_name_len = mvn;
  if (max_value_len) *max_value_len = mvl;
  if (security) *security = 0;
  // A zero stored time is reported as now.
  if (last_write) *last_write = winport::u64_to_filetime(static_cast<ULONGLONG>(self.mtime ? self.mtime : now_ticks()));
  return ERROR_SUCCESS;
}

LONG RegOverridePredefKey(HKEY key, HKEY new_key) {
  if (!is_predefined(key)) return ERROR_INVALID_HANDLE;
  // A null new_key removes the override.
  if (!new_key) {
    std::lock_guard<std::mutex> g(handles_lock());
    overrides().erase(reinterpret_cast<uintptr_t>(key));
    return ERROR_SUCCESS;
  }
  Key target;
  // A copy of new_key's current meaning is stored, so closing new_key later leaves the override
  // intact. A predefined new_key is stored as it resolves now. Overrides are shared by every
  // thread in the process.
  if (LONG rc = get_key(new_key, target)) return rc;
  target.access = KEY_ALL_ACCESS;
  std::lock_guard<std::mutex> g(handles_lock());
  overrides()[reinterpret_cast<uintptr_t>(key)] = target;
  return ERROR_SUCCESS;
}

}  // extern "C"
