// The reader's side of reads root serves (see db_served.h): one stream connection per database
// and process, a request at a time, every wait bounded.
#include "db_served.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "db_copy.h"

namespace winport {
namespace detail {

namespace {

const char* const kServed[] = {"registry/machine.db", "certstores/machine.db"};

// How long a reader waits for the next server once its own ended (its keeper starts it again at
// once), or, for a reader that had none yet, once it found the server's socket with no one
// listening (ended, and not yet started again; or stopped for good); and how long it takes its copy
// itself when none answered or one refused it.
constexpr int64_t kNextServerMs = 5000;
constexpr int64_t kFirstServerMs = 1000;
constexpr int64_t kAloneMs = 1000;

uint32_t be32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// Sends or receives all of `n` bytes by `until` (mono_ms); false when the connection broke or the
// time passed.
bool exchange(int fd, char* p, size_t n, int64_t until, bool out) {
  while (n) {
    const ssize_t k = out ? ::send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL) : ::recv(fd, p, n, MSG_DONTWAIT);
    if (k > 0) {
      p += k;
      n -= size_t(k);
      continue;
    }
    if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    const int64_t left = until - mono_ms();
    pollfd w{fd, short(out ? POLLOUT : POLLIN), 0};
    if (left <= 0 || (::poll(&w, 1, int(left)) < 0 && errno != EINTR)) return false;
  }
  return true;
}

}  // namespace

const char* served_database_path(uint32_t number) {
  return number >= 1 && number <= sizeof kServed / sizeof *kServed ? kServed[number - 1] : nullptr;
}

uint32_t served_database_of(const std::string& path) {
  for (uint32_t n = 1; const char* p = served_database_path(n); ++n)
    if (path == root() + "/" + p) return n;
  return 0;
}

served_reads::~served_reads() { disconnect(); }

// Only root's listener is believed: the runtime folder is root's, and so must be the listener.
bool served_reads::connect() {
  const std::string path = served_reads_socket();
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A connect waits while the listener's queue is full: a bound, as for every other wait here.
  const timeval bound{kWaitMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  int rc;
  do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  while (rc != 0 && errno == EINTR);
  ucred cr{};
  socklen_t len = sizeof cr;
  const int err = errno;
  if (rc != 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0 || cr.uid != 0) {
    ::close(fd);
    errno = rc != 0 ? err : EPERM;
    return false;
  }
  fd_ = fd;
  pid_ = ::getpid();
  return true;
}

void served_reads::disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

served_reads::asked served_reads::ask(std::string& image, bool base, bool& changed, std::string& index) {
  const int64_t until = mono_ms() + kWaitMs;
  if (!base) version_ = 0;
  db_read_request q{kDbReadMagic, database_, server_, version_};
  db_read_answer a{};
  if (!exchange(fd_, reinterpret_cast<char*>(&q), sizeof q, until, true) ||
      !exchange(fd_, reinterpret_cast<char*>(&a), sizeof a, until, false) || a.magic != kDbAnswerMagic)
    return asked::broken;
  if (a.status == kDbReadRefused) return asked::refused;
  if (a.status != kDbReadOk) return asked::unavailable;
  const uint64_t size = uint64_t(a.page_size) * a.pages;
  const uint64_t body = a.whole ? size : uint64_t(a.sent) * (4 + a.page_size);
  if (a.page_size < 512 || a.page_size > 65536 || (a.page_size & (a.page_size - 1)) || size < 100 ||
      size > uint64_t(kMaxCopy) || (!a.whole && a.sent > a.pages) || (!a.whole && (a.server != server_ || version_ == 0)))
    return asked::broken;
  std::string got(size_t(body), '\0');
  if (body && !exchange(fd_, &got[0], got.size(), until, false)) return asked::broken;
  // Whole before anything is laid: the reader's pages change all at once or not at all.
  for (size_t at = 0; !a.whole && at < got.size(); at += 4 + a.page_size) {
    const uint32_t page = be32(&got[at]);
    if (page == 0 || page > a.pages) return asked::broken;
  }
  changed = a.whole || a.sent || image.size() != size;
  if (a.whole) {
    image.swap(got);
  } else {
    image.resize(size_t(size));
    for (size_t at = 0; at < got.size(); at += 4 + a.page_size)
      std::memcpy(&image[size_t(be32(&got[at]) - 1) * a.page_size], &got[at + 4], a.page_size);
  }
  server_ = a.server;
  version_ = a.version;
  index.assign(a.indexed ? a.index : "", a.indexed ? sizeof a.index : 0);
  return asked::answered;
}

// Waits, a bounded time, until a server takes a connection: a server names its socket (a rename in
// the runtime folder) once it listens, so the folder is watched for that rather than polled.
bool served_reads::await(int64_t ms) {
  const int64_t until = mono_ms() + ms;
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const bool watched = watch >= 0 && ::inotify_add_watch(watch, runtime_dir().c_str(), IN_MOVED_TO | IN_CREATE) >= 0;
  bool up = false;
  while (!(up = connect()) && watched) {
    const int64_t left = until - mono_ms();
    pollfd p{watch, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, int(left)) != 1) {
      up = connect();
      break;
    }
    char drain[4096];
    while (::read(watch, drain, sizeof drain) > 0) {
    }
  }
  if (watch >= 0) ::close(watch);
  return up;
}

bool served_reads::alone() const { return mono_ms() < alone_until_ms_; }

std::pair<dev_t, ino_t> served_reads::socket_id() {
  struct stat st;
  if (::lstat(served_reads_socket().c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

served_reads::outcome served_reads::refresh(std::string& image, bool base, bool& changed, std::string& index) {
  changed = false;
  if (fd_ >= 0 && pid_ != ::getpid()) {
    // A forked child does not speak on its parent's connection.
    ::close(fd_);
    fd_ = -1;
  }
  if (mono_ms() < alone_until_ms_) return outcome::none;
  // A request under way when its server ended is sent again to the next one.
  for (int tries = 0; tries < 3; ++tries) {
    // A socket no one listens on is a server ending or starting again: the next one is waited for,
    // once for that socket (a server that does not come back leaves it in place; a new one puts
    // its own there).
    if (fd_ < 0 && !connect()) {
      const bool refused = errno == ECONNREFUSED;
      if (!((had_server_ || (refused && socket_id() != waited_for_)) &&
            await(had_server_ ? kNextServerMs : kFirstServerMs))) {
        waited_for_ = socket_id();
        had_server_ = false;
        alone_until_ms_ = mono_ms() + kAloneMs;
        return outcome::none;
      }
    }
    switch (ask(image, base, changed, index)) {
      case asked::answered:
        had_server_ = true;
        return outcome::answered;
      case asked::refused:
        disconnect();
        alone_until_ms_ = mono_ms() + kAloneMs;
        return outcome::none;
      case asked::unavailable:
        alone_until_ms_ = mono_ms() + kAloneMs;
        return outcome::none;
      case asked::broken:
        disconnect();
        had_server_ = true;
        break;
    }
  }
  return outcome::none;
}

}  // namespace detail
}  // namespace winport
