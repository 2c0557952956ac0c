// The upload stand-in's post: the caller's own record file is stored in root's upload store, by
// root itself, or for another user by root's upload server; what is stored is then taken out of the
// record file.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "tavi_user_act.h"
#include "upload.h"
#include "winport/fs.h"
#include "winport/shared_file.h"

namespace ua_upload {
namespace {

using clock_type = std::chrono::steady_clock;

// A server that is starting again (or has just ended) is waited for this long; an answer too.
constexpr auto kServerWait = std::chrono::seconds(5);
constexpr auto kAnswerWait = std::chrono::seconds(20);

// The caller's connection to root's upload server.
class server_link {
 public:
  ~server_link() { drop(); }
  // Sends the request and reads its answer. A connection that breaks, or a server that does not
  // answer yet, is tried again on a new connection for a short while: a request sent again is
  // stored once, and its answer says how far the file is stored.
  bool exchange(const request& q, const char* payload, answer& a) {
    const auto give_up = clock_type::now() + kServerWait;
    for (;;) {
      if ((fd_ >= 0 || connect()) && send_all(&q, sizeof q) && send_all(payload, q.length) && receive(a)) return true;
      drop();
      if (clock_type::now() >= give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  bool connect() {
    const std::string path = server_socket_path();
    const std::string folder = path.substr(0, path.rfind('/'));
    struct stat st;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Only root makes names in its runtime folder: a socket there is root's server's.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0 ||
        path.size() >= sizeof sa.sun_path)
      return false;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int rc;
    do rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    while (rc != 0 && errno == EINTR);
    ucred cr{};
    socklen_t len = sizeof cr;
    if (rc != 0 || ::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0 || cr.uid != 0) {
      drop();
      return false;
    }
    return true;
  }
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send_all(const void* bytes, size_t n) {
    const char* p = static_cast<const char*>(bytes);
    while (n > 0) {
      const ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  bool receive(answer& a) {
    char* p = reinterpret_cast<char*>(&a);
    size_t got = 0;
    const auto give_up = clock_type::now() + kAnswerWait;
    while (got < sizeof a) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - clock_type::now()).count();
      pollfd pf{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&pf, 1, static_cast<int>(left)) == 0) return false;
      const ssize_t k = ::recv(fd_, p + got, sizeof a - got, 0);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      got += static_cast<size_t>(k);
    }
    return a.magic == kAnswerMagic;
  }
  int fd_ = -1;
};

// Stores one chunk of the record file; false when it was not stored.
using store_fn = std::function<bool(uint64_t at, const std::string& bytes, stored& out)>;

// Posts the record file `fd` through `store`, taking out what is stored; the records stored go to
// `count`. False when the file could not be read or a chunk not stored.
bool post_file(int fd, size_t chunk_max, const store_fn& store, uint64_t& count) {
  chunk_reader reader(fd, chunk_max);
  uint64_t at = 0;
  std::string bytes;
  long long skipped = 0, zeros = 0;
  bool ok = true;
  while (reader.next(at, bytes)) {
    stored s;
    if (!store(at, bytes, s)) {
      ok = false;
      break;
    }
    count += s.records;
    skipped += s.skipped;
    zeros += static_cast<long long>(s.zero_bytes);
    // What is stored goes; a line added meanwhile lies past it and stays.
    if (s.to > 0 && ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(s.to)) != 0) {
      UA_LOG("ua_post_action->punch %d\n", errno);
      ok = false;
      break;
    }
    if (s.to != at + bytes.size()) reader.restart(s.to);
  }
  if (reader.failed()) ok = false;
  skipped += reader.skipped_lines();
  zeros += reader.zero_bytes();
  if (skipped || zeros)
    UA_LOG("ua_post_action->skipped %lld lines and %lld zero bytes that are not records\n", skipped, zeros);
  return ok;
}

}  // namespace
}  // namespace ua_upload

using namespace ua_upload;

extern "C" int ua_post_action(void) {
  const std::string common = winport::special_folder(CSIDL_COMMON_APPDATA);
  if (common.empty()) return -1;
  const std::string tuaa = common + "/Tuaa";
  // The caller's own record file: root's in the machine's folder, another user's below its profile.
  const std::string path = winport::own_place(tuaa + "/acts/actions_v2.txt");
  const int fd = winport::open_shared_file(path, O_RDWR);
  if (fd < 0 && errno != ENOENT) {
    UA_LOG("ua_post_action->open %s %d\n", path.c_str(), errno);
    return -1;
  }
  struct closer {
    int fd;
    ~closer() {
      if (fd >= 0) ::close(fd);
    }
  } hold{fd};
  file_id id;
  if (fd >= 0 && !id_of(fd, id)) return -1;
  uint64_t count = 0;

  // Root (and the owner of a machine root of its own) writes the upload store itself.
  const std::string upload = tuaa + "/uploaded/actions.txt";
  if (winport::own_place(upload) == upload) {
    upload_store store;
    if (!store.open(tuaa)) return -1;
    const uint32_t uid = ::geteuid();
    const bool ok = fd < 0 || post_file(fd, kOwnChunkMax,
                                        [&](uint64_t at, const std::string& bytes, stored& out) {
                                          const int rc = store.store(uid, id, at, bytes.data(), bytes.size(),
                                                                     kOwnRecordsPerStore, out);
                                          if (rc != 0) UA_LOG("ua_post_action->store %d\n", rc);
                                          return rc == 0;
                                        },
                                        count);
    if (!ok) return -1;
    store.note_call(::getpid(), count);
    return 0;
  }

  // Another user's records reach the store through root's upload server.
  server_link link;
  request q;
  q.dev = id.dev;
  q.ino = id.ino;
  q.birth_sec = id.birth_sec;
  q.birth_nsec = id.birth_nsec;
  answer a;
  const bool ok = fd < 0 || post_file(fd, kChunkMax,
                                      [&](uint64_t at, const std::string& bytes, stored& out) {
                                        q.op = kStore;
                                        q.at = at;
                                        q.length = static_cast<uint32_t>(bytes.size());
                                        if (!link.exchange(q, bytes.data(), a)) {
                                          UA_LOG("ua_post_action->no upload server answers\n");
                                          return false;
                                        }
                                        if (a.status != 0) {
                                          UA_LOG("ua_post_action->store %d\n", a.status);
                                          return false;
                                        }
                                        out = stored{a.to, a.records, a.skipped, a.zero_bytes};
                                        return true;
                                      },
                                      count);
  if (!ok) return -1;
  // The server notes the post with the records it stored on this connection.
  q.op = kEnd;
  q.at = 0;
  q.length = 0;
  if (!link.exchange(q, nullptr, a) || a.status != 0) {
    UA_LOG("ua_post_action->no upload server answers\n");
    return -1;
  }
  return 0;
}
