// File mappings: shared memory after the control page of a named (or unnamed) object file, or the
// memory the object server holds for a mapping root shares with a user.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "../sync/named.h"
#include "../sync/remote.h"
#include "winport/mapping.h"
#include "winport/object_access.h"

namespace winport {
namespace detail {
namespace {

// A mapping's memory: after the control page of an object file of this process, or a descriptor
// the object server handed over (a mapping root shares with one user).
class mapping_object : public kobject {
 public:
  mapping_object(std::shared_ptr<shared_object> o, bool writable) : obj(std::move(o)), writable(writable) {}
  mapping_object(std::shared_ptr<remote_object> r, bool writable) : remote(std::move(r)), writable(writable) {}
  // The server's memory, for a mapping it holds: its lock is held while a view is made.
  served_memory* served() const { return remote ? remote->memory().get() : nullptr; }
  int fd() const { return obj ? obj->fd() : served()->fd; }
  off_t base() const { return obj ? static_cast<off_t>(page_size()) : 0; }
  uint64_t size() const { return obj ? obj->header()->data_size : served()->size; }
  std::shared_ptr<shared_object> obj;
  std::shared_ptr<remote_object> remote;
  bool writable;
};

struct view {
  std::shared_ptr<kobject> keep;  // keeps the mapping alive
  size_t length = 0;
  // What it maps, to map it again in place when the server moves the mapping onto new memory.
  served_memory* memory = nullptr;
  off_t offset = 0;
  int prot = 0;
  int flags = 0;
};

bool is_global(const std::string& name) { return name.compare(0, 7, "Global\\") == 0; }

// A named mapping through the object server: any `Global\` one for a user other than root; for
// root, one it shares with a user (made with a restricted descriptor), or one whose name the server
// holds.
HANDLE open_served(const std::string& name, uint32_t flags, int64_t grant, uint64_t size, bool writable) {
  objd_open_params p;
  p.kind = obj_kind::mapping;
  p.name = name;
  p.flags = flags | (writable ? kObjdWritable : 0u);
  p.grant = static_cast<int32_t>(grant);
  p.size = size;
  bool created = false;
  auto r = remote_open(p, created);
  if (!r) return nullptr;
  HANDLE h = handle_insert(std::make_shared<mapping_object>(std::move(r), writable));
  if (flags & kObjdCreate) SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
  return h;
}

bool server_holds(const shared_object& o) { return (o.header()->flags & kObjServerMapping) != 0; }

struct view_table {
  std::mutex lock;
  std::map<uintptr_t, view> views;
};
view_table& views() {
  static auto* t = new view_table;
  return *t;
}

enum class name_form { none, acp, wide };

HANDLE create_mapping(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD high, DWORD low, const void* raw,
                      name_form form) {
  if (file != INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  DWORD page = protect & 0xFF;
  uint64_t size = (static_cast<uint64_t>(high) << 32) | low;
  if ((page != PAGE_READONLY && page != PAGE_READWRITE && page != PAGE_WRITECOPY) || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string name;
  if (form == name_form::acp && raw && !name_from_acp(static_cast<LPCSTR>(raw), name)) return nullptr;
  if (form == name_form::wide && raw && !name_from_wide(static_cast<LPCWSTR>(raw), name)) return nullptr;
  const bool writable = page == PAGE_READWRITE;
  if (is_global(name)) {
    const int64_t grant = granted_uid(sa);
    if (global_through_server()) return open_served(name, kObjdCreate, grant, size, writable);
    if (::geteuid() == 0 && grant >= 0 && ensure_object_server()) return open_served(name, kObjdCreate, grant, size, writable);
  }
  std::shared_ptr<shared_object> o;
  bool created = true;
  if (name.empty()) {
    o = make_unnamed(obj_kind::mapping, size, nullptr);
  } else {
    open_request r;
    r.kind = obj_kind::mapping;
    r.name = name;
    r.create = true;
    r.null_dacl = has_null_dacl(sa) && is_global(name);
    if (is_global(name)) r.grant_uid = granted_uid(sa);
    r.data_size = size;
    o = open_object(r, created);
  }
  if (!o) return nullptr;
  if (server_holds(*o)) return open_served(name, kObjdCreate, -1, size, writable);
  HANDLE h = handle_insert(std::make_shared<mapping_object>(std::move(o), writable));
  SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
  return h;
}

HANDLE open_mapping(DWORD access, const void* raw, name_form form) {
  std::string name;
  if (!raw) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (form == name_form::acp && !name_from_acp(static_cast<LPCSTR>(raw), name)) return nullptr;
  if (form == name_form::wide && !name_from_wide(static_cast<LPCWSTR>(raw), name)) return nullptr;
  const bool writable = (access & FILE_MAP_WRITE) != 0;
  if (is_global(name) && global_through_server()) return open_served(name, 0, -1, 0, writable);
  open_request r;
  r.kind = obj_kind::mapping;
  r.name = name;
  bool created = false;
  auto o = open_object(r, created);
  if (!o) return nullptr;
  if (server_holds(*o)) return open_served(name, 0, -1, 0, writable);
  return handle_insert(std::make_shared<mapping_object>(std::move(o), writable));
}

}  // namespace

// The server gave the mapping fresh memory (a hand-over away from a user): every view of it here
// maps the new memory at the same address, with the same protection and offset, so that pointers
// into it stay good. A private copy stays the copy it was.
void memory_moved(served_memory& moved) {
  auto& t = views();
  std::lock_guard<std::mutex> g(t.lock);
  for (auto& [address, v] : t.views) {
    if (v.memory != &moved || !(v.flags & MAP_SHARED)) continue;
    ::mmap(reinterpret_cast<void*>(address), v.length, v.prot, MAP_SHARED | MAP_FIXED, moved.fd, v.offset);
  }
}

}  // namespace detail

bool mapping_made_by(HANDLE h, uint32_t uid) {
  auto m = handle_get_as<detail::mapping_object>(h);
  // The server is root's, and hands a mapping only to root and the user it was made for.
  if (m && m->remote) return true;
  struct stat st;
  if (!m || !m->obj || m->obj->fd() < 0 || ::fstat(m->obj->fd(), &st) != 0 || st.st_nlink == 0) return false;
  const uid_t owner = st.st_uid;
  if (owner != 0 && owner != ::geteuid() && owner != uid) return false;
  return (st.st_mode & 077) == 0;
}

bool give_mapping_to(HANDLE h, uint32_t uid) {
  auto m = handle_get_as<detail::mapping_object>(h);
  if (::geteuid() == 0 && m && m->remote) return m->remote->grant(uid);
  struct stat st;
  if (::geteuid() != 0 || !m || !m->obj || m->obj->path().empty() || ::fstat(m->obj->fd(), &st) != 0) return false;
  if (st.st_uid == uid) return true;
  // The companion lock file too: every open takes it first.
  const std::string& guard = m->obj->guard();
  int g = ::open(guard.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  bool ok = g >= 0 && ::fchown(g, uid, static_cast<gid_t>(-1)) == 0 &&
            ::fchown(m->obj->fd(), uid, static_cast<gid_t>(-1)) == 0;
  if (g >= 0) ::close(g);
  return ok;
}

}  // namespace winport

using namespace winport;
using namespace winport::detail;

extern "C" HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD size_high,
                                     DWORD size_low, LPCSTR name) {
  return create_mapping(file, sa, protect, size_high, size_low, name, name_form::acp);
}
extern "C" HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD size_high,
                                     DWORD size_low, LPCWSTR name) {
  return create_mapping(file, sa, protect, size_high, size_low, name, name_form::wide);
}
extern "C" HANDLE OpenFileMappingA(DWORD access, BOOL, LPCSTR name) {
  return open_mapping(access, name, name_form::acp);
}
extern "C" HANDLE OpenFileMappingW(DWORD access, BOOL, LPCWSTR name) {
  return open_mapping(access, name, name_form::wide);
}

extern "C" LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T bytes) {
  auto m = handle_get_as<mapping_object>(mapping);
  if (!m) return nullptr;
  uint64_t offset = (static_cast<uint64_t>(offset_high) << 32) | offset_low;
  if (offset % page_size() != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A mapping the server holds may be moved onto new memory meanwhile: its memory's lock is held
  // from its descriptor's use until the view is in the table, where a move finds it.
  std::unique_lock<std::mutex> moving;
  if (served_memory* sm = m->served()) moving = std::unique_lock<std::mutex>(sm->lock);
  const uint64_t size = m->size();
  if (offset > size || bytes > size - offset) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (bytes == 0) bytes = size - offset;
  if (bytes == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int prot = PROT_READ, flags = MAP_SHARED;
  if (access & FILE_MAP_WRITE) {  // FILE_MAP_ALL_ACCESS has the write and copy bits
    if (!m->writable) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    prot |= PROT_WRITE;
  } else if (access & FILE_MAP_COPY) {
    prot |= PROT_WRITE;
    flags = MAP_PRIVATE;
  }
  const off_t at = m->base() + static_cast<off_t>(offset);
  void* p = ::mmap(nullptr, bytes, prot, flags, m->fd(), at);
  if (p == MAP_FAILED) {
    set_last_error_from_errno(errno);
    return nullptr;
  }
  auto& t = views();
  std::lock_guard<std::mutex> g(t.lock);
  t.views[reinterpret_cast<uintptr_t>(p)] = view{m, bytes, m->served(), at, prot, flags};
  return p;
}

extern "C" BOOL UnmapViewOfFile(LPCVOID address) {
  view v;
  {
    auto& t = views();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.views.find(reinterpret_cast<uintptr_t>(address));
    if (it == t.views.end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    v = std::move(it->second);
    t.views.erase(it);
  }
  ::munmap(const_cast<void*>(address), v.length);
  return TRUE;  // the mapping may go with `v`, outside the lock
}
