// The object server: one process of root's per machine root that holds the machine-wide objects
// other users may open. Users reach them only through their operations, over a socket in root's
// runtime folder; the objects themselves are root's files, which root's own processes use in place.
//
// winport-objd runs as two processes. The keeper holds the runtime folder's server lock, starts
// the serving process and starts it again at once whenever it ends other than by a stop; it also
// keeps the memory of the mappings the serving process holds, so a serving process started again
// serves the same mappings. The serving process dies with its keeper.
//
// In the serving process one thread serves every connection's requests that end at once (opens,
// sets, releases), a few requests of one connection at a time before the next connection's turn; a
// wait that must block runs on a worker thread of its own, which sleeps in the object's own futex
// or lock, so a remote wait costs this process nothing while it waits. A mutex a remote thread
// holds is held for it by a worker thread: the remote thread owns it whatever handle it uses, and
// when it ends (or its process does) the worker ends holding it, which abandons it as on Windows.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "served.h"
#include "winport/fs.h"
#include "winport/object_server.h"
#include "winport/process.h"
#include "winport/registry.h"
#include "winport/session.h"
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
// The serving process's own descriptor limit. Users other than root and the console user share
// half of it, and of connections and threads; each user holds at most a quarter.
constexpr rlim_t kFdLimit = 65536;
constexpr int kTurn = 4;          // requests of one connection served before the next one's turn
constexpr size_t kRecent = 32;    // waits of a connection a late cancel can still give back
constexpr long kLogMax = 1 << 20;  // bytes of log before it starts anew (the old one kept as .old)
constexpr int kRefusalLineSec = 10;  // at most one line in this time per user and kind of refusal

std::mutex g_log_lock;
FILE* g_log = nullptr;
std::string g_log_path;

void log_line(const char* fmt, ...) {
  std::lock_guard<std::mutex> g(g_log_lock);
  if (!g_log) return;
  struct stat st, named;
  if (::fstat(::fileno(g_log), &st) == 0 && st.st_size > kLogMax) {
    // The folder is root's alone: the rename cannot be turned elsewhere.
    ::rename(g_log_path.c_str(), (g_log_path + ".old").c_str());
  }
  if (::lstat(g_log_path.c_str(), &named) != 0 || named.st_ino != st.st_ino || named.st_dev != st.st_dev) {
    // Started anew, here or by the other process of the server.
    std::fclose(g_log);
    g_log = open_shared_log(g_log_path);
    if (!g_log) return;
  }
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

bool expired(uint64_t until) { return until != 0 && monotonic_ns() >= until; }

// ---- the mappings the keeper keeps ----

enum : uint32_t { kStoreKeep = 1, kStoreDrop = 2, kStoreGrant = 3 };

// What the serving process tells its keeper of a mapping it holds; a descriptor of the memory
// rides along with kStoreKeep.
struct store_note {
  uint32_t op;
  uint32_t grant;
  uint64_t size;
  uint32_t name_len;
  char name[kObjdMaxName];
};

struct stored_mapping {
  int fd = -1;
  uint64_t size = 0;
  uint32_t grant = 0;
};

// The keeper's; a serving process starts with a copy (and the descriptors) and adopts them.
std::map<std::string, stored_mapping> g_stored;
int g_store_fd = -1;  // the serving process's end of the line to its keeper

void tell_keeper(uint32_t op, const std::string& name, uint64_t size = 0, uint32_t grant = 0, int fd = -1) {
  if (g_store_fd < 0 || name.size() > kObjdMaxName) return;
  store_note n{};
  n.op = op;
  n.grant = grant;
  n.size = size;
  n.name_len = static_cast<uint32_t>(name.size());
  std::memcpy(n.name, name.data(), name.size());
  // Never held up by the keeper: a note it could not take is lost (a later start then lacks that
  // mapping), never this process's service.
  send_with_fd(g_store_fd, &n, offsetof(store_note, name) + name.size(), fd, MSG_DONTWAIT);
}

// The keeper takes in what its serving process told it.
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
    if (n.op == kStoreKeep && passed >= 0) {
      if (it != g_stored.end()) ::close(it->second.fd);
      g_stored[name] = stored_mapping{passed, n.size, n.grant};
      passed = -1;
    } else if (n.op == kStoreDrop && it != g_stored.end()) {
      ::close(it->second.fd);
      g_stored.erase(it);
    } else if (n.op == kStoreGrant && it != g_stored.end()) {
      it->second.grant = n.grant;
    }
    if (passed >= 0) ::close(passed);
  }
}

// ---- the serving process ----

// What a job leaves: nothing (its thread takes the next job), or a mutex its thread ends holding,
// which abandons it to the next owner.
using job_end = std::optional<std::shared_ptr<kobject>>;

// Threads that run blocking work. A thread that ends holding a mutex is joined later, and only
// then is the mutex let go: its memory stays mapped until the kernel has marked it abandoned.
class worker_pool {
 public:
  bool submit(std::function<job_end()> job) {
    reap();
    std::lock_guard<std::mutex> g(m_);
    if (idle_ <= static_cast<int>(jobs_.size())) {
      if (threads_ >= kMaxWorkers) return false;
      ++threads_;
      std::thread t([this] { run(); });
      const auto id = t.get_id();
      running_[id] = std::move(t);  // before the thread can look for itself: it waits for m_
    }
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }

  // Joins the threads that ended holding a mutex and lets their mutexes go.
  void reap() {
    std::vector<std::pair<std::thread, std::shared_ptr<kobject>>> ended;
    {
      std::lock_guard<std::mutex> g(m_);
      if (ended_.empty()) return;
      ended.swap(ended_);
    }
    for (auto& [thread, held] : ended) {
      thread.join();
      served_holder_ended(*held);
    }
  }

 private:
  void run() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      ++idle_;
      cv_.wait(l, [this] { return !jobs_.empty(); });
      --idle_;
      std::function<job_end()> job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      job_end end = job();
      job = nullptr;
      l.lock();
      if (end) {
        --threads_;
        auto self = running_.find(std::this_thread::get_id());
        ended_.emplace_back(std::move(self->second), std::move(*end));
        running_.erase(self);
        return;
      }
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<job_end()>> jobs_;
  std::map<std::thread::id, std::thread> running_;
  std::vector<std::pair<std::thread, std::shared_ptr<kobject>>> ended_;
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

// The marker that keeps a held mapping's name in root's object folder; `made` is false when the
// name was there (a mapping root keeps to its own processes, or another kind of root's object).
std::shared_ptr<shared_object> mark_mapping_name(const std::string& name, bool& made) {
  open_request r;
  r.kind = obj_kind::mapping;
  r.name = name;
  r.create = true;
  r.flags = kObjServerMapping;
  return open_object(r, made);
}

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
  // release: its owner gave it back; abandon: its owner ended; give_up: the request that took it
  // was given up (it goes back as it was taken: abandoned when it was).
  enum { keep, release, abandon, give_up } action = keep;
  bool abandoned = false;   // taken with WAIT_ABANDONED
  uint64_t granted_by = 0;  // the request that took it
  uint64_t release_id = 0;  // the request to answer once it is given back
};

struct wait_state {
  std::atomic<bool> cancel{false};
  std::shared_ptr<kobject> obj;  // null while a mutex created owned is being made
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
  // Waits lately served on an event or a semaphore: a cancel that comes after its answer gives
  // back what the wait took, since its caller never saw it.
  std::deque<std::pair<uint64_t, std::shared_ptr<kobject>>> recent;
  ~connection() {
    if (fd >= 0) ::close(fd);
  }
};

struct user_use {
  int conns = 0;
  int handles = 0;
  int busy = 0;
  int cost() const { return conns + handles; }  // descriptors it may cost this process
};

enum refusal_kind { kRefusedConnection, kRefusedHandle, kRefusedWait, kRefusalKinds };

// Refusals are logged at a bounded rate: the first of a kind for a user, then a line with the
// count at most every kRefusalLineSec.
struct refusal_count {
  std::chrono::steady_clock::time_point last{};
  long since = 0;
  std::string what;  // the last refusal's text
};

void send_answer(int fd, const objd_answer& a, int pass_fd = -1) {
  // A caller that does not read its answers loses them, never holds this process.
  send_with_fd(fd, &a, sizeof a, pass_fd, MSG_DONTWAIT);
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
  void open_owned(const std::shared_ptr<connection>& c, const objd_request& q, const objd_open_params& p);
  void open_mapping(const std::shared_ptr<connection>& c, const objd_request& q, const std::string& name);
  // Hands out a handle of the object just opened (m_ held); nothing when the caller has gone.
  void finish_open(connection& c, uint64_t id, obj_kind kind, std::shared_ptr<kobject> obj, bool created, DWORD err);
  void wait(const std::shared_ptr<connection>& c, const objd_request& q, const handle_entry& e);
  void wait_mutex(const std::shared_ptr<connection>& c, const objd_request& q, const handle_entry& e);
  void release_mutex(const std::shared_ptr<connection>& c, const objd_request& q, const handle_entry& e);
  void cancel(const std::shared_ptr<connection>& c, uint64_t id);
  uint32_t add_handle(connection& c, handle_entry e);
  bool take_busy(connection& c, uint64_t id);
  void drop_busy(connection& c);
  void remember_wait(connection& c, uint64_t id, std::shared_ptr<kobject> obj);
  void drop_mapping_handle(const handle_entry& e);
  // Runs on a worker: holds a mutex for a remote thread until it gives it back or ends.
  job_end hold(const std::shared_ptr<connection>& c, std::shared_ptr<holder> h, std::shared_ptr<kobject> obj,
               std::pair<uint32_t, const void*> key);
  void pin_boot_objects();
  void adopt_stored_mappings();
  void set_descriptor_limit();
  // Bounds (m_ held): whether `uid` is neither root nor the console's user; what those users hold
  // together; a refusal, logged at a bounded rate; the summary of refusals not yet logged, and
  // how long until the next one is due (-1: none).
  bool other_user(uid_t uid);
  user_use others_use();
  void refused(uid_t uid, refusal_kind kind, const std::string& what);
  int log_refusal_counts();

  std::mutex m_;  // everything below, and every connection's state
  std::map<int, std::shared_ptr<connection>> conns_;
  std::map<uid_t, user_use> users_;
  std::map<std::string, std::shared_ptr<held_mapping>> mappings_;
  std::map<std::pair<uid_t, int>, refusal_count> refusals_;
  std::vector<std::shared_ptr<kobject>> pinned_;
  worker_pool pool_;
  uid_t console_uid_ = static_cast<uid_t>(-1);
  std::chrono::steady_clock::time_point console_checked_{};
  int fd_limit_ = 1024;
  int listen_fd_ = -1;
  int epfd_ = -1;
  int spare_fd_ = -1;  // given up to accept and refuse a connection when no descriptor is left
  std::vector<char> buf_ = std::vector<char>(sizeof(objd_request) + kObjdMaxName);
};

bool server::other_user(uid_t uid) {
  if (uid == 0) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now - console_checked_ > std::chrono::seconds(1)) {
    console_checked_ = now;
    const DWORD session = WTSGetActiveConsoleSessionId();
    uint32_t cu = 0;
    console_uid_ = session != 0xFFFFFFFFu && session_uid(session, cu) ? cu : static_cast<uid_t>(-1);
  }
  return uid != console_uid_;
}

user_use server::others_use() {
  user_use all;
  for (auto& [uid, use] : users_) {
    if (!other_user(uid)) continue;
    all.conns += use.conns;
    all.handles += use.handles;
    all.busy += use.busy;
  }
  return all;
}

void server::refused(uid_t uid, refusal_kind kind, const std::string& what) {
  auto& r = refusals_[{uid, kind}];
  const auto now = std::chrono::steady_clock::now();
  r.what = what;
  if (r.last != std::chrono::steady_clock::time_point{} && now - r.last < std::chrono::seconds(kRefusalLineSec)) {
    ++r.since;
    return;
  }
  log_line("%s", what.c_str());
  r.last = now;
  r.since = 0;
}

int server::log_refusal_counts() {
  const auto now = std::chrono::steady_clock::now();
  long next_ms = -1;
  for (auto it = refusals_.begin(); it != refusals_.end();) {
    auto& r = it->second;
    const auto due = r.last + std::chrono::seconds(kRefusalLineSec);
    if (now < due) {
      if (r.since > 0) {
        long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count()) + 1;
        next_ms = next_ms < 0 ? ms : std::min(next_ms, ms);
      }
      ++it;
      continue;
    }
    if (r.since == 0) {
      it = refusals_.erase(it);  // quiet for a whole period
      continue;
    }
    log_line("%ld more refusals of user %u in %d s, the last: %s", r.since, it->first.first, kRefusalLineSec,
             r.what.c_str());
    r.since = 0;
    r.last = now;
    ++it;
  }
  return static_cast<int>(next_ms);
}

uint32_t server::add_handle(connection& c, handle_entry e) {
  uint32_t h = c.next_handle++;
  if (c.next_handle == 0) c.next_handle = 1;
  c.handles[h] = std::move(e);
  ++users_[c.uid].handles;
  return h;
}

bool server::take_busy(connection& c, uint64_t id) {
  if (c.uid != 0) {
    const auto& use = users_[c.uid];
    const bool over = use.busy >= kMaxBusyPerUser || (other_user(c.uid) && others_use().busy >= kMaxWorkers / 2);
    if (over) {
      refused(c.uid, kRefusedWait,
              "refused a wait of user " + std::to_string(c.uid) + " (pid " + std::to_string(c.pid) + "): " +
                  std::to_string(use.busy) + " waits and held mutexes");
      answer_result(c, id, WAIT_FAILED, ERROR_NO_SYSTEM_RESOURCES);
      return false;
    }
  }
  ++users_[c.uid].busy;
  return true;
}

void server::drop_busy(connection& c) {
  auto it = users_.find(c.uid);
  if (it == users_.end()) return;
  --it->second.busy;
  if (it->second.conns == 0 && it->second.handles == 0 && it->second.busy == 0) users_.erase(it);
}

void server::remember_wait(connection& c, uint64_t id, std::shared_ptr<kobject> obj) {
  c.recent.emplace_back(id, std::move(obj));
  if (c.recent.size() > kRecent) c.recent.pop_front();
}

void server::drop_mapping_handle(const handle_entry& e) {
  if (!e.mapping || --e.mapping->handles != 0) return;
  auto it = mappings_.find(e.mapping->name);
  if (it == mappings_.end() || it->second != e.mapping) return;
  mappings_.erase(it);
  tell_keeper(kStoreDrop, e.mapping->name);
}

void server::accept_one() {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && spare_fd_ >= 0) {
    // No descriptor left: the spare one takes the connection, which is refused, so the listener
    // does not stay ready (and this loop spin) while the others are still served.
    ::close(spare_fd_);
    fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      objd_answer a = answer_for(0);
      a.flags = kObjdRefused;
      a.error = ERROR_REQ_NOT_ACCEP;
      send_answer(fd, a);
      ::close(fd);
      std::lock_guard<std::mutex> g(m_);
      refused(static_cast<uid_t>(-1), kRefusedConnection, "refused a connection: no descriptor left");
    }
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return;
  }
  if (fd < 0) return;
  ucred cr{};
  socklen_t len = sizeof cr;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0) {
    ::close(fd);  // a peer it cannot name is not served
    return;
  }
  std::lock_guard<std::mutex> g(m_);
  if (cr.uid != 0) {
    const auto& use = users_[cr.uid];
    bool over = use.conns >= kMaxConnsPerUser || use.cost() >= fd_limit_ / 4 ||
                static_cast<int>(conns_.size()) >= kMaxConns;
    if (!over && other_user(cr.uid)) {
      const user_use all = others_use();
      over = all.conns >= kMaxConns / 2 || all.cost() >= fd_limit_ / 2;
    }
    if (over) {
      refused(cr.uid, kRefusedConnection,
              "refused a connection of user " + std::to_string(cr.uid) + " (pid " + std::to_string(cr.pid) +
                  "): " + std::to_string(use.conns) + " of its processes are connected");
      objd_answer a = answer_for(0);
      a.flags = kObjdRefused;
      a.error = ERROR_REQ_NOT_ACCEP;
      send_answer(fd, a);
      ::close(fd);
      if (use.conns == 0 && use.handles == 0 && use.busy == 0) users_.erase(cr.uid);
      return;
    }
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
  std::map<uint32_t, handle_entry> closing;
  {
    std::lock_guard<std::mutex> g(m_);
    if (!c->open) return;
    c->open = false;
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, c->fd, nullptr);
    ::shutdown(c->fd, SHUT_RDWR);
    conns_.erase(c->fd);
    // Its waits end at once (a poke wakes them to look at their cancel flag).
    for (auto& [id, w] : c->pending) {
      w->cancel = true;
      if (w->obj) to_poke.push_back(w->obj);
    }
    // What its threads hold is abandoned with them.
    for (auto& [key, h] : c->holds) {
      h->action = holder::abandon;
      h->cv.notify_all();
    }
    c->holds.clear();
    c->recent.clear();
    auto& use = users_[c->uid];
    --use.conns;
    use.handles -= static_cast<int>(c->handles.size());
    for (auto& [n, e] : c->handles) drop_mapping_handle(e);
    closing.swap(c->handles);
    if (use.conns == 0 && use.handles == 0 && use.busy == 0) users_.erase(c->uid);
  }
  for (auto& o : to_poke) served_poke(*o);
  // The objects may go now, outside the lock.
}

void server::read_requests(const std::shared_ptr<connection>& c) {
  // A few requests, then the next connection's turn: the listener reports this one again while
  // it has more.
  for (int turn = 0; turn < kTurn && c->open; ++turn) {
    ssize_t n = ::recv(c->fd, buf_.data(), buf_.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    objd_request q;
    if (n < static_cast<ssize_t>(sizeof q) || static_cast<size_t>(n) > buf_.size()) {
      hang_up(c);  // gone, or a request no caller of ours sends
      return;
    }
    std::memcpy(&q, buf_.data(), sizeof q);
    if (q.magic != kObjdRequestMagic || q.name_len != static_cast<size_t>(n) - sizeof q) {
      hang_up(c);
      return;
    }
    handle(c, q, std::string(buf_.data() + sizeof q, q.name_len));
  }
}

void server::handle(const std::shared_ptr<connection>& c, const objd_request& q, const std::string& name) {
  if (q.op == kObjdCancel) return cancel(c, q.arg64);
  // A request read after its caller gave up is not acted on: the caller went on without it. A
  // close still closes; it takes nothing.
  if (q.op != kObjdClose && q.op != kObjdThreadEnd && expired(q.until)) return;
  if (q.op == kObjdOpen) return open(c, q, name);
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
      --users_[c->uid].handles;
      drop_mapping_handle(e);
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
      if (ok) {
        e.mapping->grant = q.arg;
        tell_keeper(kStoreGrant, e.mapping->name, 0, q.arg);
      }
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

void server::finish_open(connection& c, uint64_t id, obj_kind kind, std::shared_ptr<kobject> obj, bool created,
                         DWORD err) {
  if (!obj) {
    answer_result(c, id, 0, err ? err : DWORD(ERROR_INVALID_HANDLE));
    return;
  }
  if (!c.open) return;
  handle_entry e;
  e.kind = kind;
  e.identity = served_identity(*obj);
  e.obj = std::move(obj);
  objd_answer a = answer_for(id);
  a.kind = static_cast<uint32_t>(e.kind);
  a.value = add_handle(c, std::move(e));
  a.flags = created ? kObjdCreated : 0u;
  send_answer(c.fd, a);
}

void server::open(const std::shared_ptr<connection>& c, const objd_request& q, const std::string& name) {
  if (name.compare(0, 7, "Global\\") != 0 || name.size() == 7) {
    answer_result(*c, q.id, 0, ERROR_INVALID_NAME);
    return;
  }
  {
    std::lock_guard<std::mutex> g(m_);
    if (c->uid != 0) {
      const auto& use = users_[c->uid];
      bool over = use.handles >= kMaxHandlesPerUser || use.cost() >= fd_limit_ / 4;
      if (!over && other_user(c->uid)) over = others_use().cost() >= fd_limit_ / 2;
      if (over) {
        refused(c->uid, kRefusedHandle,
                "refused a handle to user " + std::to_string(c->uid) + " (pid " + std::to_string(c->pid) + "): " +
                    std::to_string(use.handles) + " handles open");
        answer_result(*c, q.id, 0, ERROR_TOO_MANY_OPEN_FILES);
        return;
      }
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
  if (kind == obj_kind::mutex && (q.flags & kObjdCreate) && (q.flags & kObjdInitial)) return open_owned(c, q, p);
  bool created = false;
  auto obj = served_open(p, c->uid, created);
  const DWORD err = obj ? 0 : GetLastError();
  std::lock_guard<std::mutex> g(m_);
  finish_open(*c, q.id, kind, std::move(obj), created, err);
}

// A mutex created owned: made by a worker, which then holds it for the calling thread. A caller
// that gave up before it was made gets nothing made; one whose process ended meanwhile leaves it
// abandoned (the worker ends holding it), as its owner's end would on Windows.
void server::open_owned(const std::shared_ptr<connection>& c, const objd_request& q, const objd_open_params& p) {
  std::lock_guard<std::mutex> g(m_);
  if (!take_busy(*c, q.id)) return;
  auto w = std::make_shared<wait_state>();
  c->pending[q.id] = w;
  bool queued = pool_.submit([this, c, p, w, tid = q.tid, id = q.id, until = q.until]() -> job_end {
    {
      std::lock_guard<std::mutex> g(m_);
      if (w->cancel || !c->open || expired(until)) {
        c->pending.erase(id);
        drop_busy(*c);
        return std::nullopt;
      }
    }
    bool created = false;
    auto obj = served_open(p, c->uid, created);
    const DWORD err = obj ? 0 : GetLastError();
    std::unique_lock<std::mutex> g(m_);
    c->pending.erase(id);
    if (!obj || !created) {
      drop_busy(*c);
      if (!w->cancel && !expired(until)) finish_open(*c, id, p.kind, std::move(obj), created, err);
      return std::nullopt;
    }
    if (!c->open) {
      drop_busy(*c);
      return obj;  // its maker is gone: this thread ends holding it, which abandons it
    }
    if (w->cancel || expired(until)) {
      drop_busy(*c);
      g.unlock();
      served_unlock(*obj);  // nobody ever saw it owned
      return std::nullopt;
    }
    auto h = std::make_shared<holder>();
    h->granted_by = id;
    const auto key = std::make_pair(tid, served_identity(*obj));
    c->holds[key] = h;
    finish_open(*c, id, p.kind, obj, true, 0);
    g.unlock();
    return hold(c, h, obj, key);
  });
  if (!queued) {
    c->pending.erase(q.id);
    drop_busy(*c);
    answer_result(*c, q.id, 0, ERROR_NO_SYSTEM_RESOURCES);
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
    m->fd = ::memfd_create("winport-mapping", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (m->fd < 0 || ::ftruncate(m->fd, static_cast<off_t>(m->size)) != 0 ||
        ::fcntl(m->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
      return refuse(win_error_from_errno(errno));
    mappings_[name] = m;
    tell_keeper(kStoreKeep, name, m->size, m->grant, m->fd);
    created = true;
  }
  // A handle opened for reading gets a descriptor that cannot be mapped for writing.
  const int given = (q.flags & kObjdWritable)
                        ? m->fd
                        : ::open(("/proc/self/fd/" + std::to_string(m->fd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (given < 0) {
    const DWORD err = win_error_from_errno(errno);
    if (created) {
      mappings_.erase(name);
      tell_keeper(kStoreDrop, name);
    }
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
    g.release();
    return wait_mutex(c, q, e);
  }
  // What is signalled now is taken here; only a wait that must sleep goes to a worker.
  static const std::atomic<bool> never{false};
  DWORD r = served_wait(*e.obj, deadline(0), true, never);
  if (r != WAIT_TIMEOUT || q.arg == 0) {
    const DWORD err = r == WAIT_FAILED ? GetLastError() : 0;
    if (r == WAIT_OBJECT_0) remember_wait(*c, q.id, e.obj);
    g.unlock();
    answer_result(*c, q.id, r, err);
    return;
  }
  if (!c->open || !take_busy(*c, q.id)) return;
  auto w = std::make_shared<wait_state>();
  w->obj = e.obj;
  c->pending[q.id] = w;
  bool queued = pool_.submit([this, c, w, id = q.id, end = q.arg64, until = q.until]() -> job_end {
    DWORD r = served_wait(*w->obj, deadline::at_ns(end), false, w->cancel);
    DWORD err = r == WAIT_FAILED ? GetLastError() : 0;
    std::unique_lock<std::mutex> g(m_);
    c->pending.erase(id);
    drop_busy(*c);
    if (w->cancel || !c->open || expired(until)) {
      // Its caller gave up or went: what it took goes back.
      g.unlock();
      if (r == WAIT_OBJECT_0) served_give_back(*w->obj);
      return std::nullopt;
    }
    if (r == WAIT_OBJECT_0) remember_wait(*c, id, w->obj);
    g.unlock();
    answer_result(*c, id, r, err);
    return std::nullopt;
  });
  if (!queued) {
    c->pending.erase(q.id);
    drop_busy(*c);
    g.unlock();
    answer_result(*c, q.id, WAIT_FAILED, ERROR_NO_SYSTEM_RESOURCES);
  }
}

void server::wait_mutex(const std::shared_ptr<connection>& c, const objd_request& q, const handle_entry& e) {
  std::unique_lock<std::mutex> g(m_, std::adopt_lock);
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
  c->pending[q.id] = w;
  bool queued = pool_.submit([this, c, w, key, id = q.id, end = q.arg64, try_only = q.arg == 0, until = q.until]() -> job_end {
    const auto& obj = w->obj;
    DWORD r = served_lock(*obj, deadline::at_ns(end), try_only, w->cancel);
    const DWORD err = r == WAIT_FAILED ? GetLastError() : 0;
    const bool got = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
    std::unique_lock<std::mutex> g(m_);
    c->pending.erase(id);
    if (w->cancel || !c->open || expired(until)) {
      // Given up while it waited: what it took goes back as it was. An abandoned mutex stays
      // abandoned for the next owner: this thread ends holding it.
      drop_busy(*c);
      g.unlock();
      if (r == WAIT_ABANDONED) return obj;
      if (got) served_unlock(*obj);
      return std::nullopt;
    }
    if (!got) {
      drop_busy(*c);
      g.unlock();
      answer_result(*c, id, r, err);
      return std::nullopt;
    }
    auto h = std::make_shared<holder>();
    h->granted_by = id;
    h->abandoned = r == WAIT_ABANDONED;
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
}

job_end server::hold(const std::shared_ptr<connection>& c, std::shared_ptr<holder> h, std::shared_ptr<kobject> obj,
                     std::pair<uint32_t, const void*> key) {
  std::unique_lock<std::mutex> g(m_);
  h->cv.wait(g, [&] { return h->action != holder::keep; });
  drop_busy(*c);
  auto it = c->holds.find(key);
  if (it != c->holds.end() && it->second == h) c->holds.erase(it);
  // This thread ends holding it: abandoned for the next owner.
  if (h->action == holder::abandon || (h->action == holder::give_up && h->abandoned)) return obj;
  const uint64_t id = h->release_id;
  g.unlock();
  served_unlock(*obj);
  if (id) answer_result(*c, id, TRUE);
  return std::nullopt;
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
  std::shared_ptr<kobject> poke, give_back;
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = c->pending.find(id);
    if (it != c->pending.end()) {
      it->second->cancel = true;
      poke = it->second->obj;
    } else if (auto r = std::find_if(c->recent.begin(), c->recent.end(), [&](const auto& x) { return x.first == id; });
               r != c->recent.end()) {
      // Served, but its answer came too late: what the wait took goes back.
      give_back = std::move(r->second);
      c->recent.erase(r);
    } else {
      // Its answer came too late: a mutex it took is not the caller's, and goes back.
      for (auto h = c->holds.begin(); h != c->holds.end(); ++h) {
        if (h->second->granted_by != id) continue;
        h->second->action = holder::give_up;
        h->second->cv.notify_all();
        c->holds.erase(h);
        break;
      }
    }
  }
  if (poke) served_poke(*poke);
  if (give_back) served_give_back(*give_back);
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

// A serving process started again serves the mappings the one before it held: their memory, which
// root's processes and the users they were made for still map, came from the keeper.
void server::adopt_stored_mappings() {
  for (auto& [name, s] : g_stored) {
    bool made = false;
    auto marker = mark_mapping_name(name, made);
    if (!marker || !made) {
      log_line("mapping %s: its name cannot be taken again (error %u)", name.c_str(), marker ? 0u : GetLastError());
      ::close(s.fd);
      tell_keeper(kStoreDrop, name);
      continue;
    }
    auto m = std::make_shared<held_mapping>();
    m->name = name;
    m->marker = std::move(marker);
    m->fd = s.fd;
    m->size = s.size;
    m->grant = s.grant;
    mappings_[name] = std::move(m);
  }
  g_stored.clear();  // the descriptors are the mappings' now
}

void server::set_descriptor_limit() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_max < kFdLimit) {
    rlimit raised{kFdLimit, kFdLimit};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, kFdLimit);
  ::setrlimit(RLIMIT_NOFILE, &rl);
  ::getrlimit(RLIMIT_NOFILE, &rl);
  fd_limit_ = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, kFdLimit));
}

int server::run() {
  set_descriptor_limit();
  spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const std::string rt = runtime_dir();
  // What is pinned or was held before is there before the first connection is taken.
  pin_boot_objects();
  adopt_stored_mappings();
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
  log_line("serving %s (pid %d, %d descriptors)", path.c_str(), static_cast<int>(::getpid()), fd_limit_);
  epoll_event events[64];
  int timeout = -1;
  for (;;) {
    int n = ::epoll_wait(epfd_, events, 64, timeout);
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
      // What a connection sent before it hung up is still read, a turn at a time; the hang-up is
      // taken once it has no more (its read then ends the connection).
      if (events[i].events & EPOLLIN) {
        read_requests(c);
      } else if (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        hang_up(c);
      }
    }
    pool_.reap();
    std::lock_guard<std::mutex> g(m_);
    timeout = log_refusal_counts();
  }
}

// ---- the keeper ----

// The serving process: dies with its keeper; serves until its runtime folder goes (exit code 0).
pid_t start_serving(int keeper_lock, int notes_in, int notes_out, int signals) {
  const pid_t keeper = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != keeper) ::_exit(1);
  for (int fd : {keeper_lock, notes_in, signals}) ::close(fd);
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
  g_store_fd = notes_out;
  static server* s = new server;  // lives until the process ends
  ::_exit(s->run());
}

// Whether the runtime folder is still root's: a serving process is started only there.
bool runtime_is_roots(const std::string& rt) {
  struct stat st;
  return ::lstat(rt.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0;
}

std::string end_of(int status) {
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit code " + std::to_string(WEXITSTATUS(status));
}

void write_record(int lock, pid_t serving) {
  // The serving process first (whoever looks for the process that serves), then the keeper.
  const std::string record = std::to_string(serving) + "\nkeeper " + std::to_string(::getpid()) + "\n";
  if (::pwrite(lock, record.data(), record.size(), 0) == static_cast<ssize_t>(record.size()))
    (void)::ftruncate(lock, static_cast<off_t>(record.size()));
}

int keep_serving() {
  const std::string rt = runtime_dir();
  if (::geteuid() != 0 || !runtime_is_roots(rt)) {
    std::fprintf(stderr, "winport-objd: runs as root on root's runtime folder only\n");
    return 2;
  }
  const std::string logs = root() + "/ProgramData/winport";
  make_dirs(logs, 0755);
  g_log_path = logs + "/objd.log";
  g_log = open_shared_log(g_log_path);
  // One keeper per runtime folder: the one that holds this lock. Another process finds the keeper
  // as the lock's holder, never by a number in a file.
  int lock = ::open((rt + "/objects.lk").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) return 0;
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  int signals = ::signalfd(-1, &set, SFD_CLOEXEC);
  int notes[2];
  if (signals < 0 || ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, notes) != 0) return 1;
  pid_t serving = start_serving(lock, notes[0], notes[1], signals);
  if (serving < 0) return 1;
  write_record(lock, serving);
  std::deque<std::chrono::steady_clock::time_point> starts{std::chrono::steady_clock::now()};
  for (;;) {
    pollfd p[2] = {{signals, POLLIN, 0}, {notes[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return 1;
    if (p[1].revents & POLLIN) take_notes(notes[0]);
    if (!(p[0].revents & POLLIN)) continue;
    signalfd_siginfo si{};
    if (::read(signals, &si, sizeof si) != sizeof si) continue;
    int status = 0;
    if (si.ssi_signo != SIGCHLD) {
      // Stopped: the serving process goes first (killed when it does not end on its own at once).
      ::kill(serving, SIGTERM);
      pollfd s{signals, POLLIN, 0};
      while (::waitpid(serving, &status, WNOHANG) != serving) {
        if (::poll(&s, 1, 2000) == 1) {
          if (::read(signals, &si, sizeof si) < 0 && errno != EINTR) break;
          continue;
        }
        ::kill(serving, SIGKILL);
        ::waitpid(serving, &status, 0);
        break;
      }
      return 0;
    }
    if (::waitpid(serving, &status, WNOHANG) != serving) continue;
    take_notes(notes[0]);
    if ((WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 2)) || !runtime_is_roots(rt))
      return 0;
    // Ended otherwise (killed, failed): started again at once. One that keeps failing is started
    // at most five times in ten seconds.
    const auto now = std::chrono::steady_clock::now();
    while (!starts.empty() && now - starts.front() > std::chrono::seconds(10)) starts.pop_front();
    log_line("the serving process %d ended (%s): started again", static_cast<int>(serving), end_of(status).c_str());
    if (starts.size() >= 5) {
      pollfd s{signals, POLLIN, 0};
      if (::poll(&s, 1, 2000) > 0) return 0;  // asked to stop meanwhile
    }
    starts.push_back(std::chrono::steady_clock::now());
    serving = start_serving(lock, notes[0], notes[1], signals);
    if (serving < 0) return 1;
    write_record(lock, serving);
  }
}

// The keeper of the runtime folder's server: the process that holds `lock_path`'s flock, as the
// kernel records it in /proc/locks (0: none).
pid_t lock_holder(const struct stat& lock) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string n, type, advisory, mode, where;
    long pid = 0;
    // "1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"; a waiter's line has "->".
    if (!(in >> n >> type) || type == "->") continue;
    if (!(in >> advisory >> mode >> pid >> where) || type != "FLOCK" || mode != "WRITE") continue;
    unsigned major = 0, minor = 0;
    unsigned long long ino = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &ino) != 3) continue;
    if (ino == lock.st_ino && major == ::major(lock.st_dev) && minor == ::minor(lock.st_dev))
      return static_cast<pid_t>(pid);
  }
  return 0;
}

}  // namespace
}  // namespace detail

bool start_object_server() { return detail::ensure_object_server(); }

bool stop_object_server() {
  if (::geteuid() != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  int fd = ::open((runtime_dir() + "/objects.lk").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return true;  // never started here
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!known) return true;
  // The keeper is the process that holds this machine root's server lock. A descriptor of it
  // first, then the lock looked at again: a process that still holds it after the descriptor was
  // taken is the one the descriptor names (its number cannot be reused while it lives).
  const pid_t pid = detail::lock_holder(st);
  const int proc = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  if (proc < 0) return true;  // none runs
  bool ended = detail::lock_holder(st) != pid;
  if (!ended && ::syscall(SYS_pidfd_send_signal, proc, SIGTERM, nullptr, 0) != 0) ended = errno == ESRCH;
  // The descriptor becomes readable when the process ends (reaped or not).
  pollfd p{proc, POLLIN, 0};
  if (!ended) ended = ::poll(&p, 1, 5000) == 1;
  ::close(proc);
  if (!ended) SetLastError(ERROR_TIMEOUT);
  return ended;
}

int run_object_server() {
  // A starter may have blocked or ignored the signals that end a process (the session agent blocks
  // them to wait for them); the server ends on them as a daemon should.
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
  return detail::keep_serving();
}

}  // namespace winport
