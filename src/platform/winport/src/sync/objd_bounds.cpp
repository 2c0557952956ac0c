// What the object server gives one user, and the threads its waits run on. Every bound is below
// the server's own limits, so that what one user takes never ends the server nor shuts out root or
// the console's user: a connection, a handle or a wait past its bound is refused, and so is a wait
// that needs a thread the system cannot make (process numbers run out, a cgroup's pids.max).
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "objd_server.h"
#include "winport/session.h"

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
constexpr size_t kRecent = 32;       // waits of a connection a late cancel can still give back

}  // namespace

bool worker_pool::submit(std::function<job_end()> job) {
  reap();
  std::lock_guard<std::mutex> g(m_);
  if (idle_ <= static_cast<int>(jobs_.size())) {
    if (threads_ >= kMaxWorkers) return false;
    // A thread the system cannot make is a refusal, never the end of this process.
    pthread_t t;
    if (::pthread_create(&t, nullptr, &worker_pool::start, this) != 0) return false;
    ++threads_;
  }
  jobs_.push_back(std::move(job));
  cv_.notify_one();
  return true;
}

void* worker_pool::start(void* self) {
  static_cast<worker_pool*>(self)->run();
  return nullptr;
}

void worker_pool::reap() {
  std::vector<std::pair<pthread_t, std::shared_ptr<kobject>>> ended;
  {
    std::lock_guard<std::mutex> g(m_);
    if (ended_.empty()) return;
    ended.swap(ended_);
  }
  for (auto& [thread, held] : ended) {
    ::pthread_join(thread, nullptr);
    served_holder_ended(*held);
  }
}

void worker_pool::run() {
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
      ended_.emplace_back(::pthread_self(), std::move(*end));
      return;
    }
  }
}

bool server::other_user(uid_t uid) { return standing_.of(uid) == standing::other; }

int accept_peer(int listen_fd, int& spare, ucred& peer, const std::function<void(int)>& refuse) {
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) {
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0) return fd;
    ::close(fd);
    return -1;
  }
  if ((errno != EMFILE && errno != ENFILE) || spare < 0) return -1;
  ::close(spare);
  fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) {
    refuse(fd);
    ::close(fd);
  }
  spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return -1;
}

user_use server::others_use() {
  user_use all;
  // The console's user asked once for the whole count.
  uint32_t console = 0;
  const bool any = standing_.console(console);
  for (auto& [uid, use] : users_) {
    if (uid == 0 || (any && uid == console)) continue;
    all.conns += use.conns;
    all.handles += use.handles;
    all.busy += use.busy;
  }
  return all;
}

void server::refused(uid_t uid, refusal_kind kind, const std::string& what) {
  static const char* const kKinds[kRefusalKinds] = {"refused connections", "refused handles", "refused waits"};
  if (refusal_lines().may(uid, kKinds[kind])) log_line("%s", what.c_str());
}

int server::log_refusal_counts() {
  const auto left = refusal_lines().sweep();
  if (left == log_budget::clock::duration::max()) return -1;
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
}

bool server::take_busy(connection& c, const objd_request& q) {
  if (c.uid != 0) {
    const auto& use = users_[c.uid];
    const bool over = use.busy >= kMaxBusyPerUser || (other_user(c.uid) && others_use().busy >= kMaxWorkers / 2);
    if (over) {
      refused(c.uid, kRefusedWait,
              "refused a wait of user " + std::to_string(c.uid) + " (pid " + std::to_string(c.pid) + "): " +
                  std::to_string(use.busy) + " waits and held mutexes");
      answer_result(c, q.id, q.op == kObjdWait ? WAIT_FAILED : FALSE, ERROR_NO_SYSTEM_RESOURCES);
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

bool server::handle_room(connection& c, uint64_t id) {
  if (c.uid == 0) return true;
  const auto& use = users_[c.uid];
  bool over = use.handles >= kMaxHandlesPerUser || use.cost() >= fd_limit_ / 4;
  if (!over && other_user(c.uid)) over = others_use().cost() >= fd_limit_ / 2;
  if (!over) return true;
  refused(c.uid, kRefusedHandle,
          "refused a handle to user " + std::to_string(c.uid) + " (pid " + std::to_string(c.pid) + "): " +
              std::to_string(use.handles) + " handles open");
  answer_result(c, id, 0, ERROR_TOO_MANY_OPEN_FILES);
  return false;
}

bool server::connection_room(uid_t uid, pid_t pid) {
  if (uid == 0) return true;
  const auto& use = users_[uid];
  bool over = use.conns >= kMaxConnsPerUser || use.cost() >= fd_limit_ / 4 ||
              static_cast<int>(conns_.size()) >= kMaxConns;
  if (!over && other_user(uid)) {
    const user_use all = others_use();
    over = all.conns >= kMaxConns / 2 || all.cost() >= fd_limit_ / 2;
  }
  if (!over) return true;
  refused(uid, kRefusedConnection,
          "refused a connection of user " + std::to_string(uid) + " (pid " + std::to_string(pid) + "): " +
              std::to_string(use.conns) + " of its processes are connected");
  if (use.conns == 0 && use.handles == 0 && use.busy == 0) users_.erase(uid);
  return false;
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

}  // namespace detail
}  // namespace winport
