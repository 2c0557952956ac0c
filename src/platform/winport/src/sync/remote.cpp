// The caller's side of the object server. Threads share the process's connection: a thread that
// waits for its answer reads the socket itself when nobody else does, and hands every answer it
// reads to the thread whose number it carries. An answer whose caller gave up finds nobody and is
// dropped; the server is told to drop the request (a wait it still runs, a mutex it took, a signal
// a wait took). When the connection ends because its server did, a handle opens its object again
// by name and birth on the next call, waiting for the next server within the answer bound, and the
// call under way is sent again (a wait until its own end) under the same key, so that the server
// does it once: a set, a release, a wait's take and a mapping's open or close are answered from what
// was recorded of the first try. A process's first call waits for the next server as a later one
// does, and a mapping's close reaches it, since the server keeps such a handle through a restart.
#include "remote.h"

#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "../service/svc.h"
#include "winport/environment.h"
#include "winport/error.h"
#include "winport/fs.h"
#include "winport/module.h"

namespace winport {
namespace detail {
namespace {

// Bound on an answer that involves no wait, and on a timed wait's answer past the wait's end
// (WINPORT_OBJD_ANSWER_MS: shorter in tests).
int answer_bound() {
  static const int ms = [] {
    const std::optional<std::string> e = env_get("WINPORT_OBJD_ANSWER_MS");
    int v = e ? std::atoi(e->c_str()) : 0;
    return v > 0 ? v : 10000;
  }();
  return ms;
}

uint32_t this_tid() {
  thread_local uint32_t tid = static_cast<uint32_t>(::syscall(SYS_gettid));
  return tid;
}

// 1: an answer; 0: none within `ms` (-1: no bound); -1: the connection broke.
int receive(int fd, int ms, objd_answer& a, int& passed_fd) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do rc = ::poll(&p, 1, ms);
  while (rc < 0 && errno == EINTR);
  if (rc == 0) return 0;
  if (rc < 0) return -1;
  bool cut = false;
  const ssize_t n = receive_with_fd(fd, &a, sizeof a, 0, passed_fd, cut);
  if (n != static_cast<ssize_t>(sizeof a) || a.magic != kObjdAnswerMagic || cut) {
    if (passed_fd >= 0) ::close(passed_fd);
    return -1;
  }
  return 1;
}

bool send_request(int fd, const objd_request& q, const std::string& name) {
  iovec io[2] = {{const_cast<objd_request*>(&q), sizeof q}, {const_cast<char*>(name.data()), name.size()}};
  msghdr m{};
  m.msg_iov = io;
  m.msg_iovlen = name.empty() ? 1 : 2;
  ssize_t n;
  do n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof q + name.size());
}

// How a request went.
enum class outcome {
  answered,   // its answer is there
  no_server,  // no server answers at the socket
  broken,     // the connection it went on (or its handle was opened on) has ended
  refused,    // the server refused this process (its bounds)
  timed_out,  // no answer by the caller's time; the server was told to drop it
};

// This process's connection to the server.
class objd_link {
 public:
  static objd_link& get();
  static void forget_after_fork();

  // Runs one request, waiting for its answer until `until` (CLOCK_MONOTONIC ns; 0: without end),
  // which the request carries so that the server does nothing with it after then. A request on a
  // handle names the connection it was opened on (`expect`): a handle of a connection that has
  // ended ended with it (outcome::broken). `err` is the Windows error of every outcome but
  // answered.
  outcome call(objd_request q, const std::string& name, uint64_t until, objd_answer& a, int* passed_fd, DWORD& err,
               uint64_t expect = 0, uint64_t* used = nullptr) {
    std::unique_lock<std::mutex> l(m_);
    if (expect != 0 && (fd_ < 0 || gen_ != expect)) {
      err = ERROR_INVALID_HANDLE;
      return outcome::broken;
    }
    if (fd_ < 0 && !connect_locked(err)) return outcome::no_server;
    const uint64_t gen = gen_;
    if (used) *used = gen;
    const int fd = fd_;
    q.magic = kObjdRequestMagic;
    q.id = next_id_++;
    q.tid = this_tid();
    q.until = until;
    q.caller = caller_;
    pending p;
    waiting_[q.id] = &p;
    l.unlock();
    bool sent = send_request(fd, q, name);
    l.lock();
    if (!sent) broken_locked(gen);
    // The answer is looked for once more when the time is up: one that is already there counts.
    bool last_look = false;
    while (!p.done && gen == gen_) {
      int left = -1;
      if (until != 0) {
        const uint64_t now = monotonic_ns();
        left = now >= until ? 0 : static_cast<int>(std::min<uint64_t>((until - now + 999999) / 1000000, INT32_MAX));
        if (left == 0) {
          if (last_look) break;
          last_look = true;
        }
      }
      if (reading_) {
        if (left < 0) {
          cv_.wait(l);
        } else {
          cv_.wait_for(l, std::chrono::milliseconds(left));
        }
        continue;
      }
      reading_ = true;
      l.unlock();
      objd_answer got{};
      int got_fd = -1;
      int r = receive(fd, left, got, got_fd);
      l.lock();
      reading_ = false;
      if (r > 0) {
        deliver_locked(got, got_fd);
        last_look = false;  // more may be there
      }
      if (r < 0) broken_locked(gen);
      cv_.notify_all();
    }
    waiting_.erase(q.id);
    close_stale_locked();
    if (p.done) {
      a = p.answer;
      if (passed_fd) {
        *passed_fd = p.fd;
      } else if (p.fd >= 0) {
        ::close(p.fd);
      }
      return outcome::answered;
    }
    if (gen != gen_) {
      err = refused_ ? ERROR_REQ_NOT_ACCEP : ERROR_INVALID_HANDLE;
      return refused_ ? outcome::refused : outcome::broken;
    }
    // Given up: the server drops the request, and its late answer finds nobody here.
    objd_request cancel{};
    cancel.magic = kObjdRequestMagic;
    cancel.op = kObjdCancel;
    cancel.arg64 = q.id;
    cancel.tid = q.tid;
    l.unlock();
    send_request(fd, cancel, std::string());
    err = ERROR_TIMEOUT;
    return outcome::timed_out;
  }

  // Whether this process has had a server: one that is not there now is being started again.
  bool had_server() {
    std::lock_guard<std::mutex> l(m_);
    return connected_;
  }

  // Sends a request that gets no answer.
  void post(objd_request q) {
    std::unique_lock<std::mutex> l(m_);
    if (fd_ < 0) return;
    const int fd = fd_;
    q.magic = kObjdRequestMagic;
    q.tid = this_tid();
    l.unlock();
    send_request(fd, q, std::string());
  }

 private:
  struct pending {
    bool done = false;
    objd_answer answer{};
    int fd = -1;
  };

  bool connect_locked(DWORD& err) {
    const std::string path = objd_socket_path();
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof sa.sun_path) {
      err = ERROR_FILE_NOT_FOUND;
      return false;
    }
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      err = win_error_from_errno(errno);
      return false;
    }
    ucred cr{};
    socklen_t len = sizeof cr;
    int rc;
    do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    while (rc != 0 && errno == EINTR);
    // Only root's server is believed: the folder is root's, and so must be the listener.
    if (rc != 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0 || cr.uid != 0) {
      ::close(fd);
      err = ERROR_FILE_NOT_FOUND;
      return false;
    }
    fd_ = fd;
    ++gen_;
    refused_ = false;
    connected_ = true;
    return true;
  }

  void deliver_locked(const objd_answer& a, int fd) {
    if (a.id == 0 && (a.flags & kObjdRefused)) {
      refused_ = true;
      if (!told_refusal_) {
        std::fprintf(stderr, "winport: the object server refused this process (error %u)\n", a.error);
        told_refusal_ = true;
      }
    }
    auto it = waiting_.find(a.id);
    if (it == waiting_.end()) {
      if (fd >= 0) ::close(fd);
      return;
    }
    it->second->answer = a;
    it->second->fd = fd;
    it->second->done = true;
  }

  // The connection broke: every caller on it fails, the next request connects again.
  void broken_locked(uint64_t gen) {
    if (gen != gen_ || fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    stale_.push_back(fd_);
    fd_ = -1;
    ++gen_;
    cv_.notify_all();
  }

  void close_stale_locked() {
    if (reading_ || stale_.empty()) return;
    for (int fd : stale_) ::close(fd);
    stale_.clear();
  }

  static uint64_t draw() {
    uint64_t v = 0;
    while (v == 0) (void)::getrandom(&v, sizeof v, 0);
    return v;
  }

  std::mutex m_;
  std::condition_variable cv_;
  const uint64_t caller_ = draw();  // this process's key for its calls that must be done once
  int fd_ = -1;
  uint64_t gen_ = 0;
  bool reading_ = false;
  bool connected_ = false;  // this process (not its parent) has had a server
  bool refused_ = false;
  bool told_refusal_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, pending*> waiting_;
  std::vector<int> stale_;
};

std::atomic<objd_link*> g_link{nullptr};

objd_link& objd_link::get() {
  objd_link* l = g_link.load(std::memory_order_acquire);
  if (l) return *l;
  static std::once_flag once;
  std::call_once(once, [] {
    g_link.store(new objd_link, std::memory_order_release);
    ::pthread_atfork(nullptr, nullptr, objd_link::forget_after_fork);
  });
  return *g_link.load(std::memory_order_acquire);
}

// A forked child does not speak on its parent's connection: its copy is closed (the parent's stays
// open) and the child connects anew when it needs to. The old link is left as it is: another
// thread may have held its lock at the fork.
void objd_link::forget_after_fork() {
  objd_link* old = g_link.load(std::memory_order_relaxed);
  if (!old) return;
  if (old->fd_ >= 0) ::close(old->fd_);
  for (int fd : old->stale_) ::close(fd);
  auto* fresh = new objd_link;
  fresh->gen_ = old->gen_ + 1;
  g_link.store(fresh, std::memory_order_release);
}

// A thread that took a mutex through the server tells it when it ends: what it holds is abandoned.
struct thread_holds {
  bool any = false;
  ~thread_holds() {
    if (!any) return;
    objd_request q{};
    q.op = kObjdThreadEnd;
    objd_link::get().post(q);
  }
};
thread_local thread_holds tl_holds;

uint64_t after_ms(int ms) { return monotonic_ns() + static_cast<uint64_t>(ms) * 1000000ull; }

// Whether a server answers now: a close of handle 0, which it answers with an error. A connection
// found broken (its server ended) is made anew once.
bool answers(uint64_t until) {
  objd_request q{};
  q.op = kObjdClose;
  objd_answer a{};
  DWORD err = 0;
  outcome o = objd_link::get().call(q, std::string(), until, a, nullptr, err);
  if (o == outcome::broken) o = objd_link::get().call(q, std::string(), until, a, nullptr, err);
  return o == outcome::answered;
}

// Waits until a server answers, by `until`: a server names its socket (a rename in the runtime
// folder) once it listens, so the folder is watched for that rather than polled.
bool await_server(uint64_t until) {
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const bool watched = watch >= 0 && ::inotify_add_watch(watch, runtime_dir().c_str(), IN_MOVED_TO | IN_CREATE) >= 0;
  bool up = false;
  while (!(up = answers(until)) && watched) {
    const uint64_t now = monotonic_ns();
    if (now >= until) break;
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>((until - now) / 1000000 + 1)) != 1) {
      up = answers(until);
      break;
    }
    char drain[4096];
    while (::read(watch, drain, sizeof drain) > 0) {
    }
  }
  if (watch >= 0) ::close(watch);
  return up;
}

objd_request open_call(const objd_open_params& p) {
  objd_request q{};
  q.op = kObjdOpen;
  q.kind = static_cast<uint32_t>(p.kind);
  q.flags = p.flags;
  q.grant = p.grant;
  q.initial = p.initial;
  q.maximum = p.maximum;
  q.arg64 = p.size;
  q.identity = p.identity;
  q.memory = p.memory;
  q.name_len = static_cast<uint32_t>(p.name.size());
  return q;
}

uint64_t draw_op() {
  static std::atomic<uint64_t> next{1};
  return next++;
}

// A call on a new connection (an open, or the close of a handle held through an earlier serving
// process), under its own key. A connection that broke under it, or a server that does not answer
// yet (its keeper starts it again at once; a dying one may still take a connection and reset it),
// is tried again on a new connection, waiting for the next server, until `until`: sent again, it
// says so, and the server answers from what it recorded of the first try, if anything.
outcome on_server(objd_request q, const std::string& name, objd_answer& a, int* fd, DWORD& err, uint64_t& gen,
                  uint64_t until) {
  outcome o = objd_link::get().call(q, name, until, a, fd, err, 0, &gen);
  // A process that never had a server is told at once that none runs; one that had one (this
  // call's own connection included) waits for the next.
  while (o == outcome::broken || (o == outcome::no_server && objd_link::get().had_server())) {
    if (o == outcome::no_server && !await_server(until)) break;
    if (monotonic_ns() >= until) break;
    q.flags |= kObjdAgain;
    o = objd_link::get().call(q, name, until, a, fd, err, 0, &gen);
  }
  return o;
}

outcome open_on_server(const objd_open_params& p, objd_answer& a, int& fd, DWORD& err, uint64_t& gen,
                       uint64_t until) {
  objd_request q = open_call(p);
  q.key = draw_op();
  return on_server(q, p.name, a, &fd, err, gen, until);
}

// The memory of each mapping this process holds, by the mapping's birth and access: one for all
// its handles, so that a move reaches every view.
std::shared_ptr<served_memory> memory_of(uint64_t identity, bool writable) {
  static std::mutex lock;
  static auto* held = new std::map<std::pair<uint64_t, bool>, std::weak_ptr<served_memory>>;
  std::lock_guard<std::mutex> g(lock);
  for (auto it = held->begin(); it != held->end();) it = it->second.expired() ? held->erase(it) : std::next(it);
  auto& slot = (*held)[{identity, writable}];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<served_memory>();
    m->identity = identity;
    m->writable = writable;
    slot = m;
  }
  return m;
}

}  // namespace

std::string objd_socket_path() { return runtime_dir() + "/objects"; }

bool global_through_server() {
  if (::geteuid() == 0) return false;
  struct stat st;
  const std::string& rt = runtime_dir();
  return ::lstat(rt.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0;
}

bool ensure_object_server() {
  static std::mutex m;
  std::lock_guard<std::mutex> g(m);
  if (::geteuid() != 0) return false;
  if (answers(after_ms(answer_bound()))) return true;
  std::string program;
  if (auto e = env_get("WINPORT_OBJD"); e && !e->empty()) {
    program = *e;
  } else {
    program = image_folder_of(reinterpret_cast<const void*>(&ensure_object_server)) + "/../bin/winport-objd";
  }
  std::vector<std::string> env = {"WINPORT_ROOT=" + root()};
  for (const char* name : {"PATH", "LD_LIBRARY_PATH", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (auto v = env_get(name)) env.push_back(std::string(name) + "=" + *v);
  return svc::spawn({program}, env, "/") && await_server(after_ms(5000));
}

std::shared_ptr<remote_object> remote_open(const objd_open_params& p, bool& created) {
  created = false;
  if (p.name.size() > kObjdMaxName) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  objd_answer a{};
  int fd = -1;
  DWORD err = 0;
  uint64_t gen = 0;
  const outcome o = open_on_server(p, a, fd, err, gen, after_ms(answer_bound()));
  if (o != outcome::answered) {
    if (o == outcome::no_server || o == outcome::broken) {
      // No server: no machine-wide object is there, and none can be made.
      static std::atomic<bool> told{false};
      if (!told.exchange(true))
        std::fprintf(stderr, "winport: no object server answers at %s\n", objd_socket_path().c_str());
      err = (p.flags & kObjdCreate) ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    }
    SetLastError(err);
    return nullptr;
  }
  if (a.error != 0 || a.value == 0) {
    if (fd >= 0) ::close(fd);
    SetLastError(a.error ? a.error : DWORD(ERROR_INVALID_HANDLE));
    return nullptr;
  }
  created = (a.flags & kObjdCreated) != 0;
  if (p.kind == obj_kind::mutex && (p.flags & kObjdInitial) && created) tl_holds.any = true;
  std::shared_ptr<served_memory> mem;
  if (static_cast<obj_kind>(a.kind) == obj_kind::mapping) {
    mem = memory_of(a.identity, (p.flags & kObjdWritable) != 0);
    std::lock_guard<std::mutex> g(mem->lock);
    take_memory(*mem, fd, a.memory, a.size);
  } else if (fd >= 0) {
    ::close(fd);
  }
  return std::make_shared<remote_object>(p, gen, a.value, static_cast<obj_kind>(a.kind), a.identity, std::move(mem));
}

served_memory::~served_memory() {
  if (fd >= 0) ::close(fd);
}

void take_memory(served_memory& m, int fd, uint64_t memory, uint64_t size) {
  if (fd < 0) return;
  if (m.fd >= 0 && memory == m.memory) {
    ::close(fd);
    return;
  }
  // Views are made under m.lock, which the caller holds: once every view is mapped again, no one
  // uses the earlier descriptor.
  const int earlier = m.fd;
  m.fd = fd;
  m.memory = memory;
  m.size = size;
  if (earlier >= 0) {
    memory_moved(m);
    ::close(earlier);
  }
}

remote_object::remote_object(const objd_open_params& opened, uint64_t link_generation, uint32_t handle, obj_kind kind,
                             uint64_t identity, std::shared_ptr<served_memory> memory)
    : name_(opened.name), kind_(kind), identity_(identity), mem_(std::move(memory)), gen_(link_generation),
      handle_(handle) {}

bool remote_object::ask(uint32_t op, uint32_t arg, uint64_t arg64, uint64_t until, objd_answer& a, DWORD& err,
                        int* passed_fd) {
  // A call keeps its key when it is sent again, so that the server does it once.
  const uint64_t key = draw_op();
  for (bool again = false;; again = true) {
    objd_request q{};
    q.op = op;
    q.arg = arg;
    q.arg64 = arg64;
    q.key = key;
    if (again) q.flags = kObjdAgain;
    uint64_t gen;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (closed_) {
        err = ERROR_INVALID_HANDLE;
        return false;
      }
      gen = gen_;
      q.handle = handle_;
    }
    if (mem_) {
      std::lock_guard<std::mutex> m(mem_->lock);
      q.memory = mem_->memory;
    }
    const outcome o = objd_link::get().call(q, std::string(), until, a, passed_fd, err, gen);
    if (o == outcome::answered) return true;
    if (o != outcome::broken) return false;
    if (op == kObjdClose) {
      {
        // Found again on a new connection meanwhile (by another thread): closed there.
        std::lock_guard<std::mutex> g(lock_);
        if (!closed_ && gen_ != gen) continue;
      }
      return close_earlier(key, until, a, err);
    }
    // The connection it was opened on ended: found again by its name and birth on a new one.
    switch (reattach(gen, err)) {
      case found::again:
        continue;
      case found::closed:
        err = ERROR_INVALID_HANDLE;
        return false;
      case found::unavailable:
        return false;
    }
  }
}

// Its server ended (its keeper starts it again at once): the object is opened again by name on a
// new connection, as the object it was: a later object under the name is not its own, and then the
// handle is closed. A mapping's memory stays mapped as it is (root's moves when it was moved); a
// mutex a thread held through the old server was abandoned with it.
remote_object::found remote_object::reattach(uint64_t stale, DWORD& err) {
  std::lock_guard<std::mutex> g(lock_);
  if (closed_) return found::closed;
  if (gen_ != stale) return found::again;  // another thread did it
  if (name_.empty() || identity_ == 0) {
    closed_ = true;
    return found::closed;
  }
  objd_open_params p;
  p.kind = kind_;
  p.name = name_;
  p.identity = identity_;
  if (mem_) {
    std::lock_guard<std::mutex> m(mem_->lock);
    p.memory = mem_->memory;
    if (mem_->writable) p.flags |= kObjdWritable;
  }
  objd_answer a{};
  int fd = -1;
  uint64_t gen = 0;
  const outcome o = open_on_server(p, a, fd, err, gen, after_ms(answer_bound()));
  if (o != outcome::answered) {
    if (o == outcome::no_server || o == outcome::broken) err = ERROR_INVALID_HANDLE;
    return found::unavailable;
  }
  if (a.error != 0 || a.value == 0) {
    if (fd >= 0) ::close(fd);
    // Refused by bounds it may be found later; anything else is not its object.
    if (a.error == ERROR_TOO_MANY_OPEN_FILES || a.error == ERROR_NO_SYSTEM_RESOURCES) {
      err = a.error;
      return found::unavailable;
    }
    closed_ = true;
    return found::closed;
  }
  if (mem_) {
    std::lock_guard<std::mutex> m(mem_->lock);
    take_memory(*mem_, fd, a.memory, a.size);
  } else if (fd >= 0) {
    ::close(fd);
  }
  gen_ = gen;
  handle_ = a.value;
  return found::again;
}

// The connection the handle was opened on ended. Only a mapping the server holds keeps its
// handles through a restart (its keeper keeps their processes), so only then is the close sent to
// the next server: one earlier handle of this process goes there, unless this close (its key) was
// done before the end.
bool remote_object::close_earlier(uint64_t key, uint64_t until, objd_answer& a, DWORD& err) {
  std::lock_guard<std::mutex> g(lock_);
  if (closed_ || kind_ != obj_kind::mapping || name_.empty() || identity_ == 0) return false;
  closed_ = true;
  objd_request q{};
  q.op = kObjdCloseEarlier;
  q.identity = identity_;
  q.name_len = static_cast<uint32_t>(name_.size());
  q.key = key;
  q.flags = kObjdAgain;
  uint64_t gen = 0;
  return on_server(q, name_, a, nullptr, err, gen, until) == outcome::answered;
}

remote_object::~remote_object() {
  objd_answer a{};
  DWORD err = 0;
  ask(kObjdClose, 0, 0, after_ms(answer_bound()), a, err);
}

DWORD remote_object::wait(DWORD ms) {
  objd_answer a{};
  DWORD err = 0;
  // The wait ends at `end` on the server; this side waits for its answer a margin longer.
  const uint64_t now = monotonic_ns();
  const uint64_t end = ms == INFINITE ? 0 : now + static_cast<uint64_t>(ms) * 1000000ull;
  const uint64_t until = end == 0 ? 0 : end + static_cast<uint64_t>(answer_bound()) * 1000000ull;
  if (kind_ == obj_kind::mutex) tl_holds.any = true;
  if (!ask(kObjdWait, ms, end, until, a, err)) {
    SetLastError(err);
    return WAIT_FAILED;
  }
  if (a.value == WAIT_FAILED) SetLastError(a.error);
  return a.value;
}

BOOL remote_object::call(uint32_t op, uint32_t arg, int32_t* extra) {
  objd_answer a{};
  DWORD err = 0;
  if (!ask(op, arg, 0, after_ms(answer_bound()), a, err)) {
    SetLastError(err);
    return FALSE;
  }
  if (!a.value) {
    SetLastError(a.error);
    return FALSE;
  }
  if (extra) *extra = a.extra;
  return TRUE;
}

BOOL remote_object::grant(uint32_t uid) {
  objd_answer a{};
  DWORD err = 0;
  int fd = -1;
  if (!ask(kObjdGrant, uid, 0, after_ms(answer_bound()), a, err, &fd)) {
    SetLastError(err);
    return FALSE;
  }
  if (!a.value) {
    if (fd >= 0) ::close(fd);
    SetLastError(a.error);
    return FALSE;
  }
  // Moved onto the mapping's current memory when another root process moved it.
  if (mem_) {
    std::lock_guard<std::mutex> g(mem_->lock);
    take_memory(*mem_, fd, a.memory, a.size);
  } else if (fd >= 0) {
    ::close(fd);
  }
  return TRUE;
}

}  // namespace detail
}  // namespace winport
