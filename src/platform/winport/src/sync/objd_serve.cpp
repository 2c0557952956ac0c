// The object server's serving loop: one thread serves every connection's requests that end at once
// (opens, sets, releases), a few requests of one connection at a time before the next connection's
// turn; a wait that must block runs on a worker thread of its own, which sleeps in the object's own
// futex or lock, so a remote wait costs this process nothing while it waits. A mutex a remote thread
// holds is held for it by a worker thread: the remote thread owns it whatever handle it uses, and
// when it ends (or its process does) the worker ends holding it, which abandons it as on Windows.
//
// After a restart a handle is opened again with the birth of its object: an object made under the
// name since is not its own, and the open fails as a closed handle. A set, a release and a wait that
// took a signal are recorded with the object until the answer has gone out, so one sent again after
// a restart is done once, and answered as it was done.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "objd_server.h"
#include "winport/fs.h"
#include "winport/registry.h"
#include "winport/text.h"

namespace winport {
namespace detail {
namespace {

constexpr int kTurn = 4;  // requests of one connection served before the next one's turn

bool again(const objd_request& q) { return (q.flags & kObjdAgain) != 0; }

struct planned_end {
  uint32_t op = 0;  // none
  uid_t uid = 0;
};
planned_end g_planned;

}  // namespace

void take_planned_end() {
  const std::string path = runtime_dir() + "/objd.end-at";
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  char text[64] = {};
  const bool roots = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && !(st.st_mode & 022) &&
                     ::read(fd, text, sizeof text - 1) > 0;
  ::close(fd);
  ::unlink(path.c_str());
  char call[16] = {};
  unsigned uid = 0;
  if (!roots || std::sscanf(text, "%15s %u", call, &uid) != 2) return;
  const std::string what = call;
  g_planned.op = what == "open"    ? uint32_t(kObjdOpen)
                 : what == "wait"  ? uint32_t(kObjdWait)
                 : what == "close" ? uint32_t(kObjdClose)
                                   : 0u;
  g_planned.uid = static_cast<uid_t>(uid);
  if (g_planned.op) log_line("a test's planned end: before the answer of the first %s of user %u", call, uid);
}

void end_if_planned(uint32_t op, uid_t uid) {
  if (g_planned.op != op || g_planned.uid != uid) return;
  ::kill(::getpid(), SIGKILL);
}

connection::~connection() {
  if (fd >= 0) ::close(fd);
  if (pidfd >= 0) ::close(pidfd);
}

void send_answer(int fd, const objd_answer& a, int pass_fd) {
  // A caller that does not read its answers loses them, never holds this process.
  send_with_fd(fd, &a, sizeof a, pass_fd, MSG_DONTWAIT);
}

objd_answer answer_for(uint64_t id) {
  objd_answer a{};
  a.magic = kObjdAnswerMagic;
  a.id = id;
  return a;
}

void answer_result(connection& c, uint64_t id, DWORD value, DWORD error, int32_t extra) {
  objd_answer a = answer_for(id);
  a.value = value;
  a.error = error;
  a.extra = extra;
  send_answer(c.fd, a);
}

uint32_t server::add_handle(connection& c, handle_entry e) {
  uint32_t h = c.next_handle++;
  if (c.next_handle == 0) c.next_handle = 1;
  c.handles[h] = std::move(e);
  ++users_[c.uid].handles;
  return h;
}

void server::accept_one() {
  ucred cr{};
  const int fd = accept_peer(listen_fd_, spare_fd_, cr, [this](int refused_fd) {
    objd_answer a = answer_for(0);
    a.flags = kObjdRefused;
    a.error = ERROR_REQ_NOT_ACCEP;
    send_answer(refused_fd, a);
    std::lock_guard<std::mutex> g(m_);
    refused(static_cast<uid_t>(-1), kRefusedConnection, "refused a connection: no descriptor left");
  });
  if (fd < 0) return;
  std::lock_guard<std::mutex> g(m_);
  if (!connection_room(cr.uid, cr.pid)) {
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
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return;  // closed with `c`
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
    for (auto& [n, e] : c->handles) drop_mapping_handle(*c, e);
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

op_key server::key_of(const connection& c, const objd_request& q) {
  return op_key{c.uid, q.caller, q.key, q.until, other_user(c.uid)};
}

void server::handle(const std::shared_ptr<connection>& c, const objd_request& q, const std::string& name) {
  if (q.op == kObjdCancel) return cancel(c, q.arg64);
  // A request read after its caller gave up is not acted on: the caller went on without it. A
  // close still closes; it takes nothing.
  const bool close = q.op == kObjdClose || q.op == kObjdCloseEarlier;
  if (!close && q.op != kObjdThreadEnd && expired(q.until)) return;
  if (q.op == kObjdOpen) return open(c, q, name);
  if (q.op == kObjdCloseEarlier) return close_earlier(c, q, name);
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
      drop_mapping_handle(*c, e, &q);
      c->handles.erase(it);
      g.unlock();
      e = handle_entry{};  // the object may go now, outside the lock
      end_if_planned(kObjdClose, c->uid);
      answer_result(*c, q.id, TRUE);
      return;
    }
    case kObjdWait:
      g.release();  // wait() takes the lock over
      return wait(c, q, e);
    case kObjdGrant:
      g.unlock();
      return grant(c, q, e);
    case kObjdRelease:
      if (e.kind == obj_kind::mutex) {
        g.release();  // release_mutex() takes the lock over
        return release_mutex(c, q, e);
      }
      [[fallthrough]];
    case kObjdSet:
    case kObjdReset: {
      const op_key key = key_of(*c, q);
      g.unlock();
      return operate(c, q, e, key);
    }
    default:
      g.unlock();
      answer_result(*c, q.id, FALSE, ERROR_INVALID_FUNCTION);
  }
}

// A wait that needs a thread the system cannot make is refused, and said so at a bounded rate.
// Called with m_ held; the caller answers.
void server::no_thread(connection& c, uint64_t id) {
  c.pending.erase(id);
  drop_busy(c);
  refused(c.uid, kRefusedWait,
          "refused a wait of user " + std::to_string(c.uid) + " (pid " + std::to_string(c.pid) +
              "): no thread can be made");
}

// A set or release is done once: recorded with its object until its answer has gone out, and
// answered from that record when it is sent again after a restart. One that finds no record free
// is done on a worker once one frees, unless its caller gives up first.
void server::operate(const std::shared_ptr<connection>& c, const objd_request& q, const handle_entry& e,
                     const op_key& key) {
  if (!e.obj) {
    answer_result(*c, q.id, FALSE, ERROR_INVALID_HANDLE);
    return;
  }
  static const std::atomic<bool> never{false};
  int32_t extra = 0;
  bool unrecorded = false;
  const BOOL ok = served_operate(*e.obj, q.op, q.arg, &extra, key, again(q), deadline(0), never, unrecorded);
  if (!unrecorded) {
    answer_result(*c, q.id, ok, ok ? 0 : GetLastError(), extra);
    served_forget(*e.obj, key);
    return;
  }
  std::lock_guard<std::mutex> g(m_);
  if (!c->open || !take_busy(*c, q)) return;
  auto w = std::make_shared<wait_state>();
  w->obj = e.obj;
  c->pending[q.id] = w;
  bool queued = pool_.submit([this, c, w, key, q]() -> job_end {
    int32_t extra = 0;
    bool unrecorded = false;
    const BOOL ok = served_operate(*w->obj, q.op, q.arg, &extra, key, again(q), deadline::at_ns(q.until), w->cancel,
                                   unrecorded);
    const DWORD err = ok ? 0 : GetLastError();
    {
      std::lock_guard<std::mutex> g(m_);
      c->pending.erase(q.id);
      drop_busy(*c);
    }
    if (unrecorded) return std::nullopt;  // not done: its caller gave up
    answer_result(*c, q.id, ok, err, extra);
    served_forget(*w->obj, key);
    return std::nullopt;
  });
  if (!queued) {
    no_thread(*c, q.id);
    answer_result(*c, q.id, FALSE, ERROR_NO_SYSTEM_RESOURCES);
  }
}

void server::answer_wait(connection& c, uint64_t id, DWORD r, DWORD err, kobject& obj, const op_key& key) {
  if (r != WAIT_OBJECT_0) {
    answer_result(c, id, r, err);
    return;
  }
  end_if_planned(kObjdWait, c.uid);
  served_sending(obj, key);
  answer_result(c, id, r, err);
  served_forget(obj, key);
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
  objd_answer a = answer_for(id);
  a.identity = served_birth(*obj);
  e.obj = std::move(obj);
  a.kind = static_cast<uint32_t>(e.kind);
  a.value = add_handle(c, std::move(e));
  a.flags = created ? kObjdCreated : 0u;
  end_if_planned(kObjdOpen, c.uid);
  send_answer(c.fd, a);
}

void server::open(const std::shared_ptr<connection>& c, const objd_request& q, const std::string& name) {
  if (name.compare(0, 7, "Global\\") != 0 || name.size() == 7) {
    answer_result(*c, q.id, 0, ERROR_INVALID_NAME);
    return;
  }
  {
    std::lock_guard<std::mutex> g(m_);
    if (!handle_room(*c, q.id)) return;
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
  // A handle opened again after a restart takes its own object or none: never one made since.
  if (q.identity != 0) p.flags &= ~uint32_t(kObjdCreate);
  if (kind == obj_kind::mutex && (q.flags & kObjdCreate) && (q.flags & kObjdInitial) && q.identity == 0)
    return open_owned(c, q, p);
  bool created = false;
  auto obj = served_open(p, c->uid, created);
  DWORD err = obj ? 0 : GetLastError();
  if (q.identity != 0 && (!obj || served_birth(*obj) != q.identity)) {
    obj = nullptr;
    err = ERROR_INVALID_HANDLE;
  }
  std::lock_guard<std::mutex> g(m_);
  finish_open(*c, q.id, kind, std::move(obj), created, err);
}

// A mutex created owned: made by a worker, which then holds it for the calling thread. A caller
// that gave up before it was made gets nothing made; one whose process ended meanwhile leaves it
// abandoned (the worker ends holding it), as its owner's end would on Windows.
void server::open_owned(const std::shared_ptr<connection>& c, const objd_request& q, const objd_open_params& p) {
  std::lock_guard<std::mutex> g(m_);
  if (!take_busy(*c, q)) return;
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
    no_thread(*c, q.id);
    answer_result(*c, q.id, 0, ERROR_NO_SYSTEM_RESOURCES);
  }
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
  // What is signalled now is taken here; only a wait that must sleep goes to a worker. A wait sent
  // again whose first try took its signal is answered from the record of that take.
  static const std::atomic<bool> never{false};
  const op_key key = key_of(*c, q);
  DWORD r = served_wait(*e.obj, deadline(0), true, never, key, again(q));
  if (r != WAIT_TIMEOUT || q.arg == 0) {
    const DWORD err = r == WAIT_FAILED ? GetLastError() : 0;
    if (r == WAIT_OBJECT_0) remember_wait(*c, q.id, e.obj);
    g.unlock();
    answer_wait(*c, q.id, r, err, *e.obj, key);
    return;
  }
  if (!c->open || !take_busy(*c, q)) return;
  auto w = std::make_shared<wait_state>();
  w->obj = e.obj;
  c->pending[q.id] = w;
  bool queued = pool_.submit([this, c, w, key, id = q.id, end = q.arg64, until = q.until]() -> job_end {
    DWORD r = served_wait(*w->obj, deadline::at_ns(end), false, w->cancel, key, false);
    DWORD err = r == WAIT_FAILED ? GetLastError() : 0;
    std::unique_lock<std::mutex> g(m_);
    c->pending.erase(id);
    drop_busy(*c);
    if (w->cancel || !c->open || expired(until)) {
      // Its caller gave up or went: what it took goes back (unless its caller, sent again, was
      // answered from the record of the take meanwhile).
      g.unlock();
      if (r == WAIT_OBJECT_0 && served_forget(*w->obj, key)) served_give_back(*w->obj);
      return std::nullopt;
    }
    if (r == WAIT_OBJECT_0) remember_wait(*c, id, w->obj);
    g.unlock();
    answer_wait(*c, id, r, err, *w->obj, key);
    return std::nullopt;
  });
  if (!queued) {
    no_thread(*c, q.id);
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
  if (!take_busy(*c, q)) return;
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
    no_thread(*c, q.id);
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
  const op_key released = h->release_key;
  g.unlock();
  served_unlock(*obj, id ? &released : nullptr);
  if (id) {
    answer_result(*c, id, TRUE);
    served_forget(*obj, released);
  }
  return std::nullopt;
}

void server::release_mutex(const std::shared_ptr<connection>& c, const objd_request& q, const handle_entry& e) {
  std::unique_lock<std::mutex> g(m_, std::adopt_lock);
  const op_key key = key_of(*c, q);
  auto it = c->holds.find(std::make_pair(q.tid, e.identity));
  if (it == c->holds.end()) {
    g.unlock();
    // Sent again after a restart: done when the serving process before this one recorded it.
    if ((q.flags & kObjdAgain) && e.obj && served_was_released(*e.obj, key)) {
      answer_result(*c, q.id, TRUE);
      served_forget(*e.obj, key);
      return;
    }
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
  it->second->release_key = key;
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
      // The keeper holds its file too, so that it outlives this process: the next one finds it.
      tell_keeper(kStorePin, p.name, nullptr, 0, 0, 0, served_file(*obj));
      pinned_.push_back(std::move(obj));
    } else {
      log_line("object %s: cannot be made (error %u)", p.name.c_str(), GetLastError());
    }
  }
  RegCloseKey(k);
}

int server::run() {
  set_descriptor_limit();
  spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const std::string rt = runtime_dir();
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) return 1;
  take_planned_end();
  served_begin();
  // What is pinned or was held before is there before the first connection is taken.
  pin_boot_objects();
  {
    std::lock_guard<std::mutex> g(m_);
    adopt_stored_mappings();
  }
  // Reads of root's databases are served before the objects' socket appears, so whoever waits for it
  // finds both.
  serve_database_reads();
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
      bool earlier = false;
      {
        std::lock_guard<std::mutex> g(m_);
        auto it = conns_.find(fd);
        if (it != conns_.end()) c = it->second;
        earlier = !c && earlier_pidfds_.count(fd) != 0;
      }
      if (earlier) earlier_holder_ended(fd);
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

int serve(int notes_out) {
  g_store_fd = notes_out;
  static server* s = new server;  // lives until the process ends
  return s->run();
}

}  // namespace detail
}  // namespace winport
