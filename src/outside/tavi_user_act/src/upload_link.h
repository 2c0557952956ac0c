// What a process of any user shares with root's upload server: where it listens, the requests and
// answers it takes, and the locks of a record file that its writers and its posts agree on. The
// record library (tavi_ua) uses this part alone; the rest of the stand-in is upload.h.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ua_clients/client_list.h"

namespace ua_upload {

// `<root's runtime folder>/user_act`: only root makes names there.
std::string server_socket_path();
// Whether a server takes a connection there.
bool server_listens();

constexpr uint32_t kRequestMagic = 0x31524155;  // "UAR1"
constexpr uint32_t kAnswerMagic = 0x31414155;   // "UAA1"
enum : uint32_t { kStore = 1, kEnd = 2, kRegister = 3, kReset = 4 };
// A registration's entry is at most this long (the client list's bound).
constexpr uint32_t kRegisterMax = 31;

// A request: the header, then `length` bytes of whole lines (kStore). kEnd notes the post's call and,
// with `at` not 0, says at once what kReset says: the file, stored up to `at`, is stored nowhere
// (upload_store::reset); kRegister registers the entry of `length` bytes that follows in the
// machine's client list (the answer's `to` is its id).
struct request {
  uint32_t magic = kRequestMagic;
  uint32_t op = kStore;
  uint64_t dev = 0, ino = 0;
  int64_t birth_sec = 0;
  uint32_t birth_nsec = 0;
  uint32_t length = 0;
  uint64_t at = 0;
};
static_assert(sizeof(request) == 48, "request layout");

// The answer: status 0 (stored), ESTALE, EDQUOT (past the user's share), EINVAL (a request no post
// sends) or EIO (not stored).
struct answer {
  uint32_t magic = kAnswerMagic;
  int32_t status = 0;
  uint64_t to = 0;
  uint32_t records = 0, skipped = 0;
  uint64_t zero_bytes = 0;
};
static_assert(sizeof(answer) == 32, "answer layout");

// The caller's connection to root's upload server, trusted only in root's runtime folder and with
// root as its peer.
class server_link {
 public:
  server_link() = default;
  ~server_link() { drop(); }
  server_link(const server_link&) = delete;
  server_link& operator=(const server_link&) = delete;
  // Sends the request and reads its answer. A connection that breaks, or a server that does not
  // answer yet, is tried again on a new connection for a short while (a restart is a pause): a
  // request sent again takes effect once, and its answer says so. With `try_again` false, one
  // connection is tried: a server that does not take it (none listens, or one was killed and left
  // its socket) is not waited for.
  bool exchange(const request& q, const char* payload, answer& a, bool try_again = true);

 private:
  bool connect();
  void drop();
  bool send_all(const void* bytes, size_t n);
  bool receive(answer& a);
  int fd_ = -1;
};

// Locks of a record file, open file description locks on one byte each, taken by its own user's
// processes only: a writer holds kWritersByte for reading while it appends a record, and a post
// holds it for writing while it empties a file it has stored whole; a post holds kPostsByte for
// writing while it posts, so posts of one file take turns.
constexpr off_t kWritersByte = 0;
constexpr off_t kPostsByte = 1;
// A writer waits this long for a post emptying the file (which holds the lock for a look at the
// length and the cut), at each write: a writer still held up then fails its report.
constexpr int kWritersTurnMs = 2000;
// Takes the lock of `type` (F_RDLCK, F_WRLCK, F_UNLCK) on the byte `at` of `fd`, waiting for it
// `wait_ms` at most. False with errno (ETIMEDOUT when it stayed held).
bool lock_byte(int fd, short type, off_t at, int wait_ms);

// The machine's client list, root's `acts/clients.txt` with `acts/clients.users` beside it, as root's
// processes use it (its registrations, its posts and its upload server): opened at the first entry
// asked for, with the list's lock, which only root's processes can take, waited for kListLockWaitMs
// at most at each opening and then gone on without (see ua_clients::client_list); closed, and the
// lock released, with the holder.
class machine_clients {
 public:
  // `acts`: the machine's `Tuaa/acts` folder (made, 0700, when missing).
  explicit machine_clients(std::string acts) : acts_(std::move(acts)) {}
  ~machine_clients();
  machine_clients(const machine_clients&) = delete;
  machine_clients& operator=(const machine_clients&) = delete;
  // As ua_clients::client_list::id_of; EIO when the list does not open.
  int id_of(const std::string& entry, uint32_t uid, const ua_clients::room& r);

 private:
  std::string acts_;
  int list_ = -1, owners_ = -1;
  std::optional<ua_clients::client_list> clients_;
};
// An opening waits this long for the list's lock. A holder keeps it for one registration or one
// stored chunk of records, and only root's processes can take it: a wait this long meets only a
// process of root's that is stopped, not one slowed by a busy machine.
constexpr int kListLockWaitMs = 5000;

// A user's registration of `entry` in the machine's client list, which root keeps, through root's
// upload server, on one connection tried once. 0 with `id`; EDQUOT (no room left for this user's
// entries, or in the list), EINVAL (not an entry) or EIO (no server takes the connection, or it
// does not answer).
int register_entry(const std::string& entry, int& id);

}  // namespace ua_upload
