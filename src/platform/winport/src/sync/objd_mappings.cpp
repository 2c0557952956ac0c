// The mappings root shares with one user (the key block), which the object server holds as sealed
// memfds, and the keeper's store of them. The keeper keeps each one's memory, grant, name and the
// processes that hold handles of it, so a serving process started again serves the same mappings
// to the same holders: a mapping lives while a process holds a handle of it, through any number of
// restarts, and goes with its last handle.
//
// A hand-over away from a user (root's give_mapping_to to another user, or to root alone) gives the
// mapping fresh memory holding a copy of its contents; the handles that user held are closed on the
// server, and what it maps keeps only the old memory, which nobody else reads or writes.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "objd_server.h"
#include "winport/error.h"

namespace winport {
namespace detail {

std::map<std::string, stored_mapping> g_stored;
std::map<std::string, int> g_pinned;
int g_store_fd = -1;

namespace {

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

// What the serving process tells its keeper of a mapping it holds; a descriptor rides along with
// kStoreKeep (the memory) and kStoreHold (the holder's pidfd).
struct store_note {
  uint32_t op;
  uint32_t grant;
  uint64_t size;
  uint64_t memory;
  uint64_t birth;
  int32_t pid;
  uint32_t uid;
  int32_t count;
  uint32_t name_len;
  uint64_t caller;  // kStoreHold, kStoreUnhold: the call's key (0: none)
  uint64_t key;
  uint32_t created;  // kStoreHold: the open made the mapping
  uint32_t pad;
  char name[kObjdMaxName];
};

void remember_call(stored_holder& h, const stored_call& call) {
  h.calls.push_back(call);
  while (h.calls.size() > kStoredCalls) h.calls.pop_front();
}

uint64_t draw() {
  uint64_t v = 0;
  while (v == 0) (void)::getrandom(&v, sizeof v, 0);
  return v;
}

// The marker that keeps a held mapping's name in root's object folder; `made` is false when the
// name was there (a mapping root keeps to its own processes, another kind of root's object, or the
// marker the keeper kept through a restart).
std::shared_ptr<shared_object> mark_mapping_name(const std::string& name, bool& made) {
  open_request r;
  r.kind = obj_kind::mapping;
  r.name = name;
  r.create = true;
  r.flags = kObjServerMapping;
  return open_object(r, made);
}

void close_holders(std::map<pid_t, stored_holder>& holders) {
  for (auto& [pid, h] : holders)
    if (h.pidfd >= 0) ::close(h.pidfd);
  holders.clear();
}

// Memory of `size` bytes nobody can cut or grow.
int sealed_memory(uint64_t size) {
  const int fd = ::memfd_create("winport-mapping", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<stored_call> stored_holder::take_call(uint64_t caller, uint64_t key) {
  for (auto it = calls.begin(); it != calls.end(); ++it) {
    if (it->caller != caller || it->key != key) continue;
    stored_call found = *it;
    calls.erase(it);
    return found;
  }
  return std::nullopt;
}

held_mapping::~held_mapping() {
  if (fd >= 0) ::close(fd);
  close_holders(earlier);
}

void tell_keeper(uint32_t op, const std::string& name, const held_mapping* m, pid_t pid, uid_t uid, int count,
                 int fd, const objd_request* call, bool created) {
  if (g_store_fd < 0 || name.size() > kObjdMaxName) return;
  store_note n{};
  n.op = op;
  if (m) {
    n.grant = m->grant;
    n.size = m->size;
    n.memory = m->memory;
    n.birth = m->birth();
  }
  n.pid = pid;
  n.uid = uid;
  n.count = count;
  if (call && call->key != 0) {
    n.caller = call->caller;
    n.key = call->key;
    n.created = created ? 1 : 0;
  }
  n.name_len = static_cast<uint32_t>(name.size());
  std::memcpy(n.name, name.data(), name.size());
  // Never held up by the keeper, which takes its notes at once: a note it could not take is lost
  // (a later start then lacks that change), never this process's service.
  send_with_fd(g_store_fd, &n, offsetof(store_note, name) + name.size(), fd, MSG_DONTWAIT);
}

void take_notes(int fd) {
  for (;;) {
    store_note n{};
    int passed = -1;
    bool cut = false;
    const ssize_t r = receive_with_fd(fd, &n, sizeof n, MSG_DONTWAIT, passed, cut);
    if (r <= 0) return;
    const size_t head = offsetof(store_note, name);
    if (static_cast<size_t>(r) < head || n.name_len > kObjdMaxName || static_cast<size_t>(r) != head + n.name_len) {
      if (passed >= 0) ::close(passed);
      continue;
    }
    const std::string name(n.name, n.name_len);
    auto it = g_stored.find(name);
    if (n.op == kStorePin && passed >= 0) {
      auto pin = g_pinned.find(name);
      if (pin != g_pinned.end()) ::close(pin->second);
      g_pinned[name] = passed;
      passed = -1;
    } else if (n.op == kStoreKeep && passed >= 0) {
      stored_mapping& s = g_stored[name];
      if (s.fd >= 0) ::close(s.fd);
      s.fd = passed;
      passed = -1;
      s.size = n.size;
      s.grant = n.grant;
      s.memory = n.memory;
    } else if (n.op == kStoreMarker && it != g_stored.end() && passed >= 0) {
      if (it->second.marker_fd >= 0) ::close(it->second.marker_fd);
      it->second.marker_fd = passed;
      it->second.birth = n.birth;
      passed = -1;
    } else if (n.op == kStoreDrop && it != g_stored.end()) {
      ::close(it->second.fd);
      if (it->second.marker_fd >= 0) ::close(it->second.marker_fd);
      close_holders(it->second.holders);
      g_stored.erase(it);
    } else if (n.op == kStoreGrant && it != g_stored.end()) {
      it->second.grant = n.grant;
    } else if (n.op == kStoreHold && it != g_stored.end() && passed >= 0) {
      stored_holder& h = it->second.holders[n.pid];
      if (h.pidfd < 0) {
        h.pidfd = passed;
        passed = -1;
      }
      h.uid = n.uid;
      ++h.count;
      if (n.key) remember_call(h, stored_call{n.caller, n.key, false, n.created != 0});
    } else if (n.op == kStoreUnhold && it != g_stored.end()) {
      auto h = it->second.holders.find(n.pid);
      if (h != it->second.holders.end() && (h->second.count -= n.count) <= 0) {
        ::close(h->second.pidfd);
        it->second.holders.erase(h);
      } else if (h != it->second.holders.end() && n.key) {
        remember_call(h->second, stored_call{n.caller, n.key, true, false});
      }
    }
    if (passed >= 0) ::close(passed);
  }
}

void server::open_mapping(const std::shared_ptr<connection>& c, const objd_request& q, const std::string& name) {
  std::unique_lock<std::mutex> g(m_);
  const auto refuse = [&](DWORD err) {
    g.unlock();
    answer_result(*c, q.id, 0, err);
  };
  auto it = mappings_.find(name);
  std::shared_ptr<held_mapping> m = it == mappings_.end() ? nullptr : it->second;
  bool created = false;
  // An open sent again whose first try the serving process before this one did (the keeper was
  // told of it): it takes the handle that try made, as that try made it.
  std::optional<stored_call> first;
  auto earlier = m ? m->earlier.find(c->pid) : std::map<pid_t, stored_holder>::iterator{};
  if (m && q.identity == 0 && (q.flags & kObjdAgain) && earlier != m->earlier.end() && earlier->second.uid == c->uid)
    first = earlier->second.take_call(q.caller, q.key);
  if (first && !first->close) {
    created = first->created;  // a hand-over since would have taken the holder's record along
  } else if (q.identity != 0) {
    // A handle opened again after a restart: its own mapping or nothing. A user's handle whose
    // memory was taken from it (a hand-over) is closed.
    if (!m || m->birth() != q.identity) return refuse(ERROR_INVALID_HANDLE);
    if (c->uid != 0 && (c->uid != m->grant || q.memory != m->memory)) return refuse(ERROR_INVALID_HANDLE);
  } else if (m) {
    if (c->uid != 0 && c->uid != m->grant) return refuse(ERROR_ACCESS_DENIED);
  } else {
    // Only root makes a machine-wide mapping, as only a privileged account may on Windows.
    if (!(q.flags & kObjdCreate) || c->uid != 0) {
      // A mapping root keeps to its own processes is there, but not for the caller.
      struct stat st;
      const std::string at = object_path(name);
      bool there = !at.empty() && ::lstat(at.c_str(), &st) == 0;
      return refuse((q.flags & kObjdCreate) || there ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    }
    if (q.arg64 == 0 || q.arg64 > (uint64_t{1} << 32)) return refuse(ERROR_INVALID_PARAMETER);
    bool marker_made = false;
    auto marker = mark_mapping_name(name, marker_made);
    if (!marker || !marker_made) {
      // The name is a mapping root keeps to its own processes, or another kind of root's object.
      return refuse(marker ? DWORD(ERROR_ACCESS_DENIED) : GetLastError());
    }
    m = std::make_shared<held_mapping>();
    m->name = name;
    m->marker = std::move(marker);
    m->size = q.arg64;
    m->grant = q.grant >= 0 ? static_cast<uint32_t>(q.grant) : 0;
    m->memory = draw();
    m->fd = sealed_memory(m->size);
    if (m->fd < 0) return refuse(win_error_from_errno(errno));
    mappings_[name] = m;
    tell_keeper(kStoreKeep, name, m.get(), 0, 0, 0, m->fd);
    tell_keeper(kStoreMarker, name, m.get(), 0, 0, 0, m->marker->fd());
    created = true;
  }
  // A handle opened for reading gets a descriptor that cannot be mapped for writing.
  const bool writable = (q.flags & kObjdWritable) != 0;
  const int given =
      writable ? m->fd : ::open(("/proc/self/fd/" + std::to_string(m->fd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (given < 0) {
    const DWORD err = win_error_from_errno(errno);
    drop_if_unheld(m);
    return refuse(err);
  }
  // The holder is told to the keeper, so that the next serving process keeps the mapping for it: a
  // process that held it through the one before opens its handle again here instead.
  bool claimed = false;
  if ((first && !first->close) || q.identity != 0) {
    earlier = m->earlier.find(c->pid);
    claimed = earlier != m->earlier.end();
    if (claimed) drop_earlier(*m, earlier, 1);
  }
  if (!claimed) {
    if (c->pidfd < 0) {
      socklen_t len = sizeof c->pidfd;
      if (::getsockopt(c->fd, SOL_SOCKET, SO_PEERPIDFD, &c->pidfd, &len) != 0) c->pidfd = -1;
    }
    tell_keeper(kStoreHold, name, m.get(), c->pid, c->uid, 1, c->pidfd, &q, created);
  }
  handle_entry e;
  e.kind = obj_kind::mapping;
  e.mapping = m;
  e.identity = m.get();
  e.writable = writable;
  ++m->handles;
  objd_answer a = answer_for(q.id);
  a.value = add_handle(*c, std::move(e));
  a.kind = static_cast<uint32_t>(obj_kind::mapping);
  a.size = m->size;
  a.identity = m->birth();
  a.memory = m->memory;
  a.flags = kObjdHasFd | (created ? kObjdCreated : 0u);
  end_if_planned(kObjdOpen, c->uid);
  send_answer(c->fd, a, given);
  if (given != m->fd) ::close(given);
}

void server::drop_mapping_handle(connection& c, const handle_entry& e, const objd_request* closed_by) {
  if (!e.mapping) return;
  tell_keeper(kStoreUnhold, e.mapping->name, nullptr, c.pid, c.uid, 1, -1, closed_by);
  --e.mapping->handles;
  drop_if_unheld(e.mapping);
}

void server::drop_earlier(held_mapping& m, std::map<pid_t, stored_holder>::iterator h, int n) {
  if ((h->second.count -= n) > 0) return;
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, h->second.pidfd, nullptr);
  earlier_pidfds_.erase(h->second.pidfd);
  ::close(h->second.pidfd);
  m.earlier.erase(h);
}

void server::close_earlier(const std::shared_ptr<connection>& c, const objd_request& q, const std::string& name) {
  std::shared_ptr<held_mapping> m;  // it may go once the lock is let go
  std::unique_lock<std::mutex> g(m_);
  auto it = mappings_.find(name);
  if (it != mappings_.end() && it->second->birth() == q.identity) {
    m = it->second;
    auto h = m->earlier.find(c->pid);
    // Done already when the keeper was told of this close; nothing to do when the process holds
    // nothing here any more (it ended, or a hand-over took the mapping from it).
    if (h != m->earlier.end() && h->second.uid == c->uid && !h->second.take_call(q.caller, q.key)) {
      tell_keeper(kStoreUnhold, name, nullptr, c->pid, c->uid, 1, -1, &q);
      drop_earlier(*m, h, 1);
      drop_if_unheld(m);
    }
  }
  g.unlock();
  m = nullptr;
  end_if_planned(kObjdClose, c->uid);
  answer_result(*c, q.id, TRUE);
}

void server::drop_if_unheld(const std::shared_ptr<held_mapping>& m) {
  if (m->handles > 0 || !m->earlier.empty()) return;
  auto it = mappings_.find(m->name);
  if (it == mappings_.end() || it->second != m) return;
  mappings_.erase(it);
  tell_keeper(kStoreDrop, m->name);
}

bool server::move_memory(const std::shared_ptr<held_mapping>& m, uid_t from) {
  const int fresh = sealed_memory(m->size);
  if (fresh < 0) return false;
  void* to = ::mmap(nullptr, m->size, PROT_READ | PROT_WRITE, MAP_SHARED, fresh, 0);
  void* was = ::mmap(nullptr, m->size, PROT_READ, MAP_SHARED, m->fd, 0);
  const bool copied = to != MAP_FAILED && was != MAP_FAILED;
  if (copied) std::memcpy(to, was, m->size);
  if (to != MAP_FAILED) ::munmap(to, m->size);
  if (was != MAP_FAILED) ::munmap(was, m->size);
  if (!copied) {
    ::close(fresh);
    return false;
  }
  ::close(m->fd);
  m->fd = fresh;
  m->memory = draw();
  tell_keeper(kStoreKeep, m->name, m.get(), 0, 0, 0, m->fd);
  // What the user held is closed on the server: its handles here, and those it held through an
  // earlier serving process.
  for (auto& [fd, c] : conns_) {
    if (c->uid != from) continue;
    for (auto h = c->handles.begin(); h != c->handles.end();) {
      if (h->second.mapping != m) {
        ++h;
        continue;
      }
      tell_keeper(kStoreUnhold, m->name, nullptr, c->pid, c->uid, 1);
      --m->handles;
      --users_[c->uid].handles;
      h = c->handles.erase(h);
    }
  }
  for (auto h = m->earlier.begin(); h != m->earlier.end();) {
    if (h->second.uid != from) {
      ++h;
      continue;
    }
    tell_keeper(kStoreUnhold, m->name, nullptr, h->first, h->second.uid, h->second.count);
    const auto gone = h++;
    drop_earlier(*m, gone, gone->second.count);
  }
  return true;
}

void server::grant(const std::shared_ptr<connection>& c, const objd_request& q, const handle_entry& e) {
  std::unique_lock<std::mutex> g(m_);
  const std::shared_ptr<held_mapping> m = e.mapping;
  if (c->uid != 0 || !m) {
    g.unlock();
    answer_result(*c, q.id, FALSE, ERROR_ACCESS_DENIED);
    return;
  }
  const uint32_t to = q.arg;
  if (m->grant != 0 && m->grant != to && !move_memory(m, m->grant)) {
    const DWORD err = win_error_from_errno(errno);
    g.unlock();
    answer_result(*c, q.id, FALSE, err);
    return;
  }
  if (m->grant != to) {
    m->grant = to;
    tell_keeper(kStoreGrant, m->name, m.get());
  }
  // A caller that maps older memory (another root process moved it) is given the current one.
  objd_answer a = answer_for(q.id);
  a.value = TRUE;
  a.size = m->size;
  a.memory = m->memory;
  int given = -1;
  if (q.memory != m->memory) {
    given = e.writable ? m->fd : ::open(("/proc/self/fd/" + std::to_string(m->fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (given >= 0) a.flags = kObjdHasFd;
  }
  send_answer(c->fd, a, given);
  if (given >= 0 && given != m->fd) ::close(given);
}

void server::adopt_stored_mappings() {
  for (auto& [name, s] : g_stored) {
    bool made = false;
    // The keeper held the marker throughout: it is found as it was, with its birth.
    auto marker = mark_mapping_name(name, made);
    const int kept = s.marker_fd;  // the keeper's open file of the marker, which this process shares
    if (!marker || made || !(marker->header()->flags & kObjServerMapping) || marker->header()->birth != s.birth) {
      if (kept >= 0) ::close(kept);
      log_line("mapping %s: its name cannot be taken again (error %u)", name.c_str(), marker ? 0u : GetLastError());
      ::close(s.fd);
      close_holders(s.holders);
      tell_keeper(kStoreDrop, name);
      continue;
    }
    auto m = std::make_shared<held_mapping>();
    m->name = name;
    m->marker = std::move(marker);
    m->fd = s.fd;
    m->size = s.size;
    m->grant = s.grant;
    m->memory = s.memory;
    m->earlier = std::move(s.holders);
    for (auto& [pid, h] : m->earlier) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = h.pidfd;
      if (h.pidfd >= 0 && ::epoll_ctl(epfd_, EPOLL_CTL_ADD, h.pidfd, &ev) == 0) earlier_pidfds_[h.pidfd] = {name, pid};
    }
    mappings_[name] = m;
    // The keeper holds this process's open file of the marker from now on, and lets go of the one
    // it held (its lock is let go here: the two processes share it), so that the mapping's last
    // close finds the name held by nothing else and takes it away. Until the keeper has the new
    // one, this process holds the name.
    tell_keeper(kStoreMarker, name, m.get(), 0, 0, 0, m->marker->fd());
    if (kept >= 0) {
      ::flock(kept, LOCK_UN);
      ::close(kept);
    }
    // Holders whose pidfd could not be watched are let go at once.
    for (auto h = m->earlier.begin(); h != m->earlier.end();) {
      if (earlier_pidfds_.count(h->second.pidfd)) {
        ++h;
        continue;
      }
      tell_keeper(kStoreUnhold, name, nullptr, h->first, h->second.uid, h->second.count);
      if (h->second.pidfd >= 0) ::close(h->second.pidfd);
      h = m->earlier.erase(h);
    }
    drop_if_unheld(m);
  }
  g_stored.clear();  // the descriptors are the mappings' now
}

void server::earlier_holder_ended(int pidfd) {
  std::lock_guard<std::mutex> g(m_);
  auto at = earlier_pidfds_.find(pidfd);
  if (at == earlier_pidfds_.end()) return;
  const auto [name, pid] = at->second;
  earlier_pidfds_.erase(at);
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, pidfd, nullptr);
  auto it = mappings_.find(name);
  if (it == mappings_.end()) {
    ::close(pidfd);
    return;
  }
  const std::shared_ptr<held_mapping> m = it->second;
  auto h = m->earlier.find(pid);
  if (h != m->earlier.end() && h->second.pidfd == pidfd) {
    tell_keeper(kStoreUnhold, name, nullptr, pid, h->second.uid, h->second.count);
    ::close(h->second.pidfd);
    m->earlier.erase(h);
  } else {
    ::close(pidfd);
  }
  drop_if_unheld(m);
}

}  // namespace detail
}  // namespace winport
