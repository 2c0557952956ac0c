// The object server: one process of root's per machine root that holds the machine-wide objects
// other users may open. Users reach them only through their operations, over a socket in root's
// runtime folder; the objects themselves are root's files, which root's own processes use in place.
//
// One thread serves every connection's requests that end at once (opens, sets, releases); a wait
// that must block runs on a worker thread of its own, which sleeps in the object's own futex or
// lock, so a remote wait costs this process nothing while it waits. A mutex a remote thread holds
// is held for it by a worker thread: the remote thread owns it whatever handle it uses, and when it
// ends (or its process does) the worker ends holding it, which abandons it as on Windows.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "served.h"
#include "winport/fs.h"
#include "winport/process.h"
#include "winport/object_server.h"
#include "winport/registry.h"
#include "winport/shared_file.h"
#include "winport/text.h"

namespace winport {
namespace detail {
namespace {

// What one user other than root may hold at once.
constexpr int kMaxConnsPerUser = 128;     // processes connected
constexpr int kMaxHandlesPerUser = 4096;  // handles open
constexpr int kMaxBusyPerUser = 256;      // waits in progress and mutexes held
constexpr int kMaxConns = 1024;
constexpr int kMaxWorkers = 2048;

FILE* g_log = nullptr;

void log_line(const char* fmt, ...) {
  if (!g_log) return;
  char when[32];
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::fprintf(g_log, "%s ", when);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(g_log, fmt, ap);
  va_end(ap);
  std::fputc('\n', g_log);
  std::fflush(g_log);
}

// Threads that run blocking work. A job returns false when its thread must end with it: a thread
// that ends holding a mutex abandons it.
class worker_pool {
 public:
  bool submit(std::function<bool()> job) {
    std::lock_guard<std::mutex> g(m_);
    if (idle_ <= static_cast<int>(jobs_.size())) {
      if (threads_ >= kMaxWorkers) return false;
      ++threads_;
      std::thread([this] { run(); }).detach();
    }
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      ++idle_;
      cv_.wait(l, [this] { return !jobs_.empty(); });
      --idle_;
      std::function<bool()> job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      bool keep = job();
      job = nullptr;
      l.lock();
      if (!keep) {
        --threads_;
        return;
      }
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<bool()>> jobs_;
  int idle_ = 0;
  int threads_ = 0;
};

// A mapping root shares with one user: its memory, sealed so that nobody can cut or grow it.
struct held_mapping {
  std::string name;
  std::shared_ptr<shared_object> marker;  // keeps the name in root's object folder
  int fd = -1;
  uint64_t size = 0;
  uint32_t grant = 0;
  int handles = 0;
  ~held_mapping() {
    if (fd >= 0) ::close(fd);
  }
};

struct handle_entry {
  obj_kind kind = obj_kind::mutex;
  std::shared_ptr<kobject> obj;
  std::shared_ptr<held_mapping> mapping;
  const void* identity = nullptr;
};

// A remote thread's hold on a mutex, kept by the worker thread that took it.
struct holder {
  std::condition_variable cv;
  int count = 1;
  enum { keep, release, abandon } action = keep;
  uint64_t granted_by = 0;  // the request that took it
  uint64_t release_id = 0;  // the request to answer once it is given back
};

struct wait_state {
  std::atomic<bool> cancel{false};
  std::shared_ptr<kobject> obj;
  bool mutex = false;
};

struct connection {
  int fd = -1;
  uid_t uid = 0;
  pid_t pid = 0;
  bool open = true;
  uint32_t next_handle = 1;
  std::map<uint32_t, handle_entry> handles;
  std::map<std::pair<uint32_t, const void*>, std::shared_ptr<holder>> holds;  // by (thread, object)
  std::map<uint64_t, std::shared_ptr<wait_state>> pending;                    // by request
  ~connection() {
    if (fd >= 0) ::close(fd);
  }
};

struct user_use {
  int conns = 0;
  int handles = 0;
  int busy = 0;
};

void send_answer(int fd, const objd_answer& a, int pass_fd = -1) {
  iovec io{const_cast<objd_answer*>(&a), sizeof a};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  if (pass_fd >= 0) {
    std::memset(control, 0, sizeof control);
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
  }
  // A caller that does not read its answers loses them, never holds this process.
  ssize_t n;
  do n = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
}

objd_answer answer_for(uint64_t id) {
  objd_answer a{};
  a.magic = kObjdAnswerMagic;
  a.id = id;
  return a;
}

void answer_result(connection& c, uint64_t id, DWORD value, DWORD error = 0, int32_t extra = 0) {
  objd_answer a = answer_for(id);
  a.value = value;
  a.error = error;
  a.extra = extra;
  send_answer(c.fd, a);
}

class server {
 public:
  int run();

 private:
  void accept_one();
  void read_requests(const std::shared_ptr<connection>& c);
  void hang_up(const std::shared_ptr<connection>& c);
  void handle(const std::shared_ptr<connection>& c, const objd_request& q, const std::string& name);
  void open(const std::shared_ptr<connection>& c, const objd_request& q, const std::string& name);
  void open_mapping(const std::shared_ptr<connection>& c, const objd_request& q, const std::string& name);
  void wait(const std::shared_ptr<connection>& c, const objd_request& q, const handle_entry& e);
  void release_mutex(const std::shared_ptr<connection>& c, const objd_request& q, const handle_entry& e);
  void cancel(const std::shared_ptr<connection>& c, uint64_t id);
  uint32_t add_handle(connection& c, handle_entry e);
  bool take_busy(connection& c, uint64_t id);
  void drop_busy(connection& c);
  // Runs on a worker: holds a mutex for a remote thread until it gives it back or ends.
  bool hold(const std::shared_ptr<connection>& c, std::shared_ptr<holder> h, std::shared_ptr<kobject> obj,
            std::pair<uint32_t, const void*> key);
  void pin_boot_objects();

  std::mutex m_;  // everything below, and every connection's state
  std::map<int, std::shared_ptr<connection>> conns_;
  std::map<uid_t, user_use> users_;
  std::map<std::string, std::shared_ptr<held_mapping>> mappings_;
  std::vector<std::shared_ptr<kobject>> pinned_;
  worker_pool pool_;
  int listen_fd_ = -1;
  int epfd_ = -1;
};

uint32_t server::add_handle(connection& c, handle_entry e) {
  uint32_t h = c.next_handle++;
  if (c.next_handle == 0) c.next_handle = 1;
  c.handles[h] = std::move(e);
  ++users_[c.uid].handles;
  return h;
}

bool server::take_busy(connection& c, uint64_t id) {
  if (c.uid != 0 && users_[c.uid].busy >= kMaxBusyPerUser) {
    log_line("refused a wait of user %u (pid %d): %d waits and held mutexes", c.uid, c.pid, users_[c.uid].busy);
    answer_result(c, id, WAIT_FAILED, ERROR_NO_SYSTEM_RESOURCES);
    return false;
  }
  ++users_[c.uid].busy;
  return true;
}

void server::drop_busy(connection& c) {
  auto it = users_.find(c.uid);
  if (it != users_.end()) --it->second.busy;
}

void server::accept_one() {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  ucred cr{};
  socklen_t len = sizeof cr;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0) {
    ::close(fd);  // a peer it cannot name is not served
    return;
  }
  std::lock_guard<std::mutex> g(m_);
  if (cr.uid != 0 &&
      (users_[cr.uid].conns >= kMaxConnsPerUser || static_cast<int>(conns_.size()) >= kMaxConns)) {
    log_line("refused a connection of user %u (pid %d): %d of its processes are connected", cr.uid, cr.pid,
             users_[cr.uid].conns);
    objd_answer a = answer_for(0);
    a.flags = kObjdRefused;
    a.error = ERROR_REQ_NOT_ACCEP;
    send_answer(fd, a);
    ::close(fd);
    return;
  }
  auto c = std::make_shared<connection>();
  c->fd = fd;
  c->uid = cr.uid;
  c->pid = cr.pid;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return;
  conns_[fd] = c;
  ++users_[cr.uid].conns;
}

void server::hang_up(const std::shared_ptr<connection>& c) {
  std::vector<std::shared_ptr<kobject>> to_poke;
  {
    std::lock_guard<std::mutex> g(m_);
    if (!c->open) return;
    c->open = false;
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, c->fd, nullptr);
    ::shutdown(c->fd, SHUT_RDWR);
    conns_.erase(c->fd);
    for (auto& [id, w] : c->pending) {
      w->cancel = true;
      if (!w->mutex) to_poke.push_back(w->obj);
    }
    // What its threads hold is abandoned with them.
    for (auto& [key, h] : c->holds) {
      h->action = holder::abandon;
      h->cv.notify_all();
    }
    c->holds.clear();
    auto& use = users_[c->uid];
    --use.conns;
    use.handles -= static_cast<int>(c->handles.size());
    for (auto& [n, e] : c->handles)
      if (e.mapping && --e.mapping->handles == 0) mappings_.erase(e.mapping->name);
    c->handles.clear();
    if (use.conns == 0 && use.handles == 0 && use.busy == 0) users_.erase(c->uid);
  }
  for (auto& o : to_poke) served_poke(*o);
}

void server::read_requests(const std::shared_ptr<connection>& c) {
  std::vector<char> buf(sizeof(objd_request) + kObjdMaxName);
  for (;;) {
    ssize_t n = ::recv(c->fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    objd_request q;
    if (n < static_cast<ssize_t>(sizeof q) || static_cast<size_t>(n) > buf.size()) {
      hang_up(c);  // gone, or a request no caller of ours sends
      return;
    }
    std::memcpy(&q, buf.data(), sizeof q);
    if (q.magic != kObjdRequestMagic || q.name_len != static_cast<size_t>(n) - sizeof q) {
      hang_up(c);
      return;
    }
    handle(c, q, std::string(buf.data() + sizeof q, q.name_len));
  }
}

void server::handle(const std::shared_ptr<connection>& c, const objd_request& q, const std::string& name) {
  if (q.op == kObjdOpen) return open(c, q, name);
  if (q.op == kObjdCancel) return cancel(c, q.arg64);
  std::unique_lock<std::mutex> g(m_);
  if (q.op == kObjdThreadEnd) {
    for (auto it = c->holds.begin(); it != c->holds.end();) {
      if (it->first.first != q.tid) {
        ++it;
        continue;
      }
      it->second->action = holder::abandon;
      it->second->cv.notify_all();
      it = c->holds.erase(it);
    }
    return;
  }
  auto it = c->handles.find(q.handle);
  if (it == c->handles.end()) {
    g.unlock();
    answer_result(*c, q.id, q.op == kObjdWait ? WAIT_FAILED : FALSE, ERROR_INVALID_HANDLE);
    return;
  }
  handle_entry e = it->second;
  switch (q.op) {
    case kObjdClose: {
      auto& use = users_[c->uid];
      --use.handles;
      if (e.mapping && --e.mapping->handles == 0) mappings_.erase(e.mapping->name);
      c->handles.erase(it);
      g.unlock();
      e = handle_entry{};  // the object may go now, outside the lock
      answer_result(*c, q.id, TRUE);
      return;
    }
    case kObjdWait:
      g.release();  // wait() takes the lock over
      return wait(c, q, e);
    case kObjdGrant: {
      bool ok = c->uid == 0 && e.mapping;
      if (ok) e.mapping->grant = q.arg;
      g.unlock();
      answer_result(*c, q.id, ok ? TRUE : FALSE, ok ? 0 : ERROR_ACCESS_DENIED);
      return;
    }
    case kObjdRelease:
      if (e.kind == obj_kind::mutex) {
        g.release();  // release_mutex() takes the lock over
        return release_mutex(c, q, e);
      }
      [[fallthrough]];
    case kObjdSet:
    case kObjdReset: {
      g.unlock();
      int32_t extra = 0;
      BOOL ok = e.obj ? served_operate(*e.obj, q.op, q.arg, &extra) : FALSE;
      if (!e.obj) SetLastError(ERROR_INVALID_HANDLE);
      answer_result(*c, q.id, ok, ok ? 0 : GetLastError(), extra);
      return;
    }
    default:
      g.unlock();
      answer_result(*c, q.id, FALSE, ERROR_INVALID_FUNCTION);
  }
}

void server::open(const std::shared_ptr<connection>& c, const objd_request& q, const std::string& name) {
  if (name.compare(0, 7, "Global\\") != 0 || name.size() == 7) {
    answer_result(*c, q.id, 0, ERROR_INVALID_NAME);
    return;
  }
  {
    std::lock_guard<std::mutex> g(m_);
    if (c->uid != 0 && users_[c->uid].handles >= kMaxHandlesPerUser) {
      log_line("refused a handle to user %u (pid %d): %d handles open", c->uid, c->pid, users_[c->uid].handles);
      answer_result(*c, q.id, 0, ERROR_TOO_MANY_OPEN_FILES);
      return;
    }
  }
  const auto kind = static_cast<obj_kind>(q.kind);
  if (kind == obj_kind::mapping) return open_mapping(c, q, name);
  objd_open_params p;
  p.kind = kind;
  p.name = name;
  p.flags = q.flags;
  p.grant = q.grant;
  p.initial = q.initial;
  p.maximum = q.maximum;
  auto finish = [this, c, id = q.id, kind](std::shared_ptr<kobject> obj, bool created, DWORD err) {
    std::lock_guard<std::mutex> g(m_);
    if (!obj) {
      answer_result(*c, id, 0, err ? err : DWORD(ERROR_INVALID_HANDLE));
      return;
    }
    if (!c->open) return;
    handle_entry e;
    e.kind = kind;
    e.identity = served_identity(*obj);
    e.obj = std::move(obj);
    objd_answer a = answer_for(id);
    a.value = add_handle(*c, std::move(e));
    a.kind = static_cast<uint32_t>(kind);
    a.flags = created ? kObjdCreated : 0u;
    send_answer(c->fd, a);
  };
  if (kind == obj_kind::mutex && (q.flags & kObjdCreate) && (q.flags & kObjdInitial)) {
    // Created owned: by a worker, which then holds it for the calling thread.
    std::lock_guard<std::mutex> g(m_);
    if (!take_busy(*c, q.id)) return;
    bool queued = pool_.submit([this, c, p, tid = q.tid, id = q.id, finish]() {
      bool created = false;
      auto obj = served_open(p, c->uid, created);
      DWORD err = obj ? 0 : GetLastError();
      if (!obj || !created) {
        finish(obj, created, err);
        std::lock_guard<std::mutex> g(m_);
        drop_busy(*c);
        return true;
      }
      auto h = std::make_shared<holder>();
      h->granted_by = id;
      const auto key = std::make_pair(tid, served_identity(*obj));
      {
        std::lock_guard<std::mutex> g(m_);
        if (c->open) c->holds[key] = h;
      }
      finish(obj, true, 0);
      return hold(c, h, obj, key);
    });
    if (!queued) {
      drop_busy(*c);
      answer_result(*c, q.id, 0, ERROR_NO_SYSTEM_RESOURCES);
    }
    return;
  }
  bool created = false;
  auto obj = served_open(p, c->uid, created);
  finish(obj, created, obj ? 0 : GetLastError());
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
  if (m) {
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
    open_request r;
    r.kind = obj_kind::mapping;
    r.name = name;
    r.create = true;
    r.flags = kObjServerMapping;
    bool marker_made = false;
    auto marker = open_object(r, marker_made);
    if (!marker || !marker_made) {
      // The name is a mapping root keeps to its own processes, or another kind of object.
      return refuse(marker ? DWORD(ERROR_ACCESS_DENIED) : GetLastError());
    }
    m = std::make_shared<held_mapping>();
    m->name = name;
    m->marker = std::move(marker);
    m->size = q.arg64;
    m->grant = q.grant >= 0 ? static_cast<uint32_t>(q.grant) : 0;
    m->fd = ::memfd_create("winport-mapping", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (m->fd < 0 || ::ftruncate(m->fd, static_cast<off_t>(m->size)) != 0 ||
        ::fcntl(m->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
      return refuse(win_error_from_errno(errno));
    mappings_[name] = m;
    created = true;
  }
  // A handle opened for reading gets a descriptor that cannot be mapped for writing.
  const int given = (q.flags & kObjdWritable)
                        ? m->fd
                        : ::open(("/proc/self/fd/" + std::to_string(m->fd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (given < 0) {
    const DWORD err = win_error_from_errno(errno);
    if (created) mappings_.erase(name);
    return refuse(err);
  }
  handle_entry e;
  e.kind = obj_kind::mapping;
  e.mapping = m;
  e.identity = m.get();
  ++m->handles;
  objd_answer a = answer_for(q.id);
  a.value = add_handle(*c, std::move(e));
  a.kind = static_cast<uint32_t>(obj_kind::mapping);
  a.size = m->size;
  a.flags = kObjdHasFd | (created ? kObjdCreated : 0u);
  send_answer(c->fd, a, given);
  if (given != m->fd) ::close(given);
}

void server::wait(const std::shared_ptr<connection>& c, const objd_request& q, const handle_entry& e) {
  // Called with m_ held.
  std::unique_lock<std::mutex> g(m_, std::adopt_lock);
  if (!e.obj) {
    g.unlock();
    answer_result(*c, q.id, WAIT_FAILED, ERROR_INVALID_HANDLE);
    return;
  }
  if (e.kind == obj_kind::mutex) {
    const auto key = std::make_pair(q.tid, e.identity);
    auto h = c->holds.find(key);
    if (h != c->holds.end()) {  // taken again by its owner
      ++h->second->count;
      g.unlock();
      answer_result(*c, q.id, WAIT_OBJECT_0);
      return;
    }
    if (!take_busy(*c, q.id)) return;
    auto w = std::make_shared<wait_state>();
    w->obj = e.obj;
    w->mutex = true;
    c->pending[q.id] = w;
    bool queued = pool_.submit([this, c, w, obj = e.obj, key, id = q.id, ms = q.arg]() {
      DWORD r = served_lock(*obj, ms);
      const bool got = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
      std::unique_lock<std::mutex> g(m_);
      c->pending.erase(id);
      if (!got || w->cancel || !c->open) {
        // Given up while it waited: what it took goes back at once.
        drop_busy(*c);
        g.unlock();
        if (got) served_unlock(*obj);
        if (!w->cancel && c->open) answer_result(*c, id, r, r == WAIT_FAILED ? GetLastError() : 0);
        return true;
      }
      auto h = std::make_shared<holder>();
      h->granted_by = id;
      c->holds[key] = h;
      g.unlock();
      answer_result(*c, id, r);
      return hold(c, h, obj, key);
    });
    if (!queued) {
      c->pending.erase(q.id);
      drop_busy(*c);
      g.unlock();
      answer_result(*c, q.id, WAIT_FAILED, ERROR_NO_SYSTEM_RESOURCES);
    }
    return;
  }
  g.unlock();
  // What is signalled now is taken here; only a wait that must sleep goes to a worker.
  static const std::atomic<bool> never{false};
  DWORD r = served_wait(*e.obj, 0, never);
  if (r != WAIT_TIMEOUT || q.arg == 0) {
    answer_result(*c, q.id, r, r == WAIT_FAILED ? GetLastError() : 0);
    return;
  }
  g.lock();
  if (!c->open || !take_busy(*c, q.id)) return;
  auto w = std::make_shared<wait_state>();
  w->obj = e.obj;
  c->pending[q.id] = w;
  bool queued = pool_.submit([this, c, w, id = q.id, ms = q.arg]() {
    DWORD r = served_wait(*w->obj, ms, w->cancel);
    DWORD err = r == WAIT_FAILED ? GetLastError() : 0;
    std::unique_lock<std::mutex> g(m_);
    c->pending.erase(id);
    drop_busy(*c);
    bool tell = !w->cancel && c->open;
    g.unlock();
    if (tell) answer_result(*c, id, r, err);
    return true;
  });
  if (!queued) {
    c->pending.erase(q.id);
    drop_busy(*c);
    g.unlock();
    answer_result(*c, q.id, WAIT_FAILED, ERROR_NO_SYSTEM_RESOURCES);
  }
}

bool server::hold(const std::shared_ptr<connection>& c, std::shared_ptr<holder> h, std::shared_ptr<kobject> obj,
                  std::pair<uint32_t, const void*> key) {
  std::unique_lock<std::mutex> g(m_);
  h->cv.wait(g, [&] { return h->action != holder::keep; });
  drop_busy(*c);
  if (h->action == holder::abandon) return false;  // this thread ends holding it: abandoned
  auto it = c->holds.find(key);
  if (it != c->holds.end() && it->second == h) c->holds.erase(it);
  const uint64_t id = h->release_id;
  g.unlock();
  served_unlock(*obj);
  if (id) answer_result(*c, id, TRUE);
  return true;
}

void server::release_mutex(const std::shared_ptr<connection>& c, const objd_request& q, const handle_entry& e) {
  std::unique_lock<std::mutex> g(m_, std::adopt_lock);
  auto it = c->holds.find(std::make_pair(q.tid, e.identity));
  if (it == c->holds.end()) {
    g.unlock();
    answer_result(*c, q.id, FALSE, ERROR_NOT_OWNER);
    return;
  }
  if (--it->second->count > 0) {
    g.unlock();
    answer_result(*c, q.id, TRUE);
    return;
  }
  // The worker that holds it gives it back, then answers.
  it->second->action = holder::release;
  it->second->release_id = q.id;
  it->second->cv.notify_all();
  c->holds.erase(it);
}

void server::cancel(const std::shared_ptr<connection>& c, uint64_t id) {
  std::shared_ptr<kobject> poke;
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = c->pending.find(id);
    if (it != c->pending.end()) {
      it->second->cancel = true;
      if (!it->second->mutex) poke = it->second->obj;
    } else {
      // Its answer came too late: a mutex it took is not the caller's, and goes back.
      for (auto h = c->holds.begin(); h != c->holds.end(); ++h) {
        if (h->second->granted_by != id) continue;
        h->second->action = holder::release;
        h->second->cv.notify_all();
        c->holds.erase(h);
        break;
      }
    }
  }
  if (poke) served_poke(*poke);
}

// Objects the registry names under HKLM\SOFTWARE\winport\ObjectServer\Objects are made at start,
// shared with every user, and kept for the server's life: no user can make them first with other
// properties. Each value: the name, and "mutex", "event", "event manual" or "semaphore <n> <max>".
void server::pin_boot_objects() {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\winport\\ObjectServer\\Objects", 0, KEY_READ, &k) != ERROR_SUCCESS)
    return;
  for (DWORD i = 0;; ++i) {
    WCHAR name[512], data[128];
    DWORD name_len = ARRAYSIZE(name), data_size = sizeof data - sizeof(WCHAR), type = 0;
    if (RegEnumValueW(k, i, name, &name_len, nullptr, &type, reinterpret_cast<BYTE*>(data), &data_size) !=
        ERROR_SUCCESS)
      break;
    if (type != REG_SZ) continue;
    data[data_size / sizeof(WCHAR)] = 0;
    std::istringstream spec(wide_to_utf8(data));
    std::string what, extra;
    spec >> what >> extra;
    objd_open_params p;
    p.name = wide_to_utf8(std::wstring(name, name_len));
    p.flags = kObjdCreate | kObjdNullDacl;
    if (what == "mutex") {
      p.kind = obj_kind::mutex;
    } else if (what == "event") {
      p.kind = obj_kind::event;
      if (extra == "manual") p.flags |= kObjdManual;
    } else if (what == "semaphore") {
      p.kind = obj_kind::semaphore;
      p.initial = std::atoi(extra.c_str());
      spec >> p.maximum;
    } else {
      log_line("object %s: unknown kind \"%s\"", p.name.c_str(), what.c_str());
      continue;
    }
    bool created = false;
    if (auto obj = served_open(p, 0, created)) {
      pinned_.push_back(std::move(obj));
    } else {
      log_line("object %s: cannot be made (error %u)", p.name.c_str(), GetLastError());
    }
  }
  RegCloseKey(k);
}

int server::run() {
  // A starter may have blocked or ignored the signals that end a process (the session agent blocks
  // them to wait for them); the server ends on them as a daemon should.
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
  const std::string rt = runtime_dir();
  struct stat st;
  if (::geteuid() != 0 || ::lstat(rt.c_str(), &st) != 0 || st.st_uid != 0) {
    std::fprintf(stderr, "winport-objd: runs as root on root's runtime folder only\n");
    return 2;
  }
  std::string logs = root() + "/ProgramData/winport";
  make_dirs(logs, 0755);
  g_log = open_shared_log(logs + "/objd.log");
  // One server per runtime folder.
  int lock = ::open((rt + "/objects.lk").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) return 0;
  const std::string pid = std::to_string(::getpid()) + "\n";  // for whoever must find this process
  if (::ftruncate(lock, 0) != 0 || ::write(lock, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) return 1;
  // The socket listens before it takes its name, so whoever waits for the name (a rename in the
  // folder) finds it answering.
  const std::string path = objd_socket_path(), fresh = path + ".new";
  ::unlink(fresh.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (listen_fd_ < 0 || fresh.size() >= sizeof sa.sun_path) return 1;
  std::memcpy(sa.sun_path, fresh.c_str(), fresh.size() + 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::chmod(fresh.c_str(), 0666) != 0 ||
      ::listen(listen_fd_, 128) != 0 || ::rename(fresh.c_str(), path.c_str()) != 0) {
    log_line("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
    return 1;
  }
  // The server ends with its runtime folder (a machine root that goes takes it along), or when its
  // socket goes. The folder's own deletion is not reported while the bound socket pins it, so the
  // server looks at its socket whenever a name in the folder goes.
  struct stat bound {};
  ::lstat(path.c_str(), &bound);
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 ||
      ::inotify_add_watch(watch, rt.c_str(), IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF) < 0)
    return 1;
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd_;
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, listen_fd_, &ev);
  ev.data.fd = watch;
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, watch, &ev);
  pin_boot_objects();
  log_line("serving %s (pid %d)", path.c_str(), static_cast<int>(::getpid()));
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epfd_, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == watch) {
        char drain[4096];
        while (::read(watch, drain, sizeof drain) > 0) {
        }
        struct stat now {};
        if (::lstat(path.c_str(), &now) != 0 || now.st_ino != bound.st_ino || now.st_dev != bound.st_dev) {
          log_line("the runtime folder or the server's socket went: ending");
          ::_exit(0);
        }
        continue;
      }
      if (fd == listen_fd_) {
        accept_one();
        continue;
      }
      std::shared_ptr<connection> c;
      {
        std::lock_guard<std::mutex> g(m_);
        auto it = conns_.find(fd);
        if (it != conns_.end()) c = it->second;
      }
      if (!c) continue;
      if (events[i].events & EPOLLIN) read_requests(c);
      if (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) hang_up(c);
    }
  }
}

}  // namespace
}  // namespace detail

bool start_object_server() { return detail::ensure_object_server(); }

bool stop_object_server() {
  if (::geteuid() != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  std::string record;
  if (!read_shared_file(runtime_dir() + "/objects.lk", record)) return true;  // never started here
  const pid_t pid = static_cast<pid_t>(std::atoi(record.c_str()));
  // A descriptor of the process first: what it names cannot change under the checks below.
  const int proc = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  if (proc < 0) return true;  // ended
  char exe[64];
  std::snprintf(exe, sizeof exe, "/proc/%d/exe", static_cast<int>(pid));
  std::error_code ec;
  const std::string image = std::filesystem::read_symlink(exe, ec).filename().string();
  // Only the server the record names, while it is that program (the pid may have been reused).
  bool ended = ec || image.rfind("winport-objd", 0) != 0;
  if (!ended && ::syscall(SYS_pidfd_send_signal, proc, SIGTERM, nullptr, 0) != 0) ended = errno == ESRCH;
  // The descriptor becomes readable when the process ends (reaped or not).
  pollfd p{proc, POLLIN, 0};
  if (!ended) ended = ::poll(&p, 1, 5000) == 1;
  ::close(proc);
  if (!ended) SetLastError(ERROR_TIMEOUT);
  return ended;
}

int run_object_server() {
  static detail::server* s = new detail::server;  // lives until the process ends
  return s->run();
}

}  // namespace winport
