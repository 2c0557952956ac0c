// The upload stand-in's post: the caller's own record file is stored in root's upload store, by
// root itself, or for another user by root's upload server; what is stored is then taken out of the
// record file, which is emptied once all it holds is stored.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "tavi_user_act.h"
#include "upload.h"
#include "winport/fs.h"
#include "winport/shared_file.h"

namespace ua_upload {
namespace {

// Another post of the same file is waited for this long; writers for their append this long.
constexpr int kPostWaitMs = 10000;
constexpr int kWritersWaitMs = 200;

// Stores one chunk of the record file: 0 or the store's errno.
using store_fn = std::function<int(uint64_t at, const std::string& bytes, stored& out)>;
// Says that the file, stored and taken out up to `from`, is stored nowhere: true when it was said.
using reset_fn = std::function<bool(uint64_t from)>;

// Posts the record file `fd` through `store`, taking out what is stored; the records stored go to
// `count`, how far the file was taken out to `taken`. 0, or the errno of what failed (EIO when the
// file could not be read).
int post_file(int fd, size_t chunk_max, const store_fn& store, uint64_t& count, uint64_t& taken) {
  chunk_reader reader(fd, chunk_max);
  uint64_t at = 0;
  std::string bytes;
  long long skipped = 0, zeros = 0;
  int rc = 0;
  while (reader.next(at, bytes)) {
    stored s;
    rc = store(at, bytes, s);
    if (rc != 0) break;
    count += s.records;
    skipped += s.skipped;
    zeros += static_cast<long long>(s.zero_bytes);
    // What is stored goes; a line added meanwhile lies past it and stays.
    if (s.to > 0 && ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(s.to)) != 0) {
      rc = errno;
      UA_LOG("ua_post_action->punch %d\n", rc);
      taken = 0;  // stored, not taken out: the store must go on passing it over
      break;
    }
    taken = s.to;
    if (s.to != at + bytes.size()) reader.restart(s.to);
  }
  if (rc == 0 && reader.failed()) rc = EIO;
  skipped += reader.skipped_lines();
  zeros += reader.zero_bytes();
  if (skipped || zeros)
    UA_LOG("ua_post_action->skipped %lld lines and %lld zero bytes that are not records\n", skipped, zeros);
  return rc;
}

// A file stored and taken out up to `taken` holds only zeros before it. Once the store has been
// told to count it stored nowhere (so that whatever is written at its start once it is emptied, by
// this post or by its user, is new to it), the post empties it when nothing follows, holding the
// writers' lock for that alone, so its length stays bounded; a writer that holds the lock too long
// only leaves it as it is, and a record appended meanwhile lies past the zeros.
void empty_if_whole(int fd, uint64_t taken) {
  if (!lock_byte(fd, F_WRLCK, kWritersByte, kWritersWaitMs)) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == taken && ::ftruncate(fd, 0) != 0)
    UA_LOG("ua_post_action->empty %d\n", errno);
  lock_byte(fd, F_UNLCK, kWritersByte, 0);
}

// The end of a post: the note, with the reset of the file in the same step (or the reset alone when
// the post failed), then the file emptied when it was stored whole. 0 or -1.
int finish(int fd, int rc, uint64_t taken, const std::function<int(uint64_t from)>& note,
           const reset_fn& reset) {
  if (rc != 0) {
    if (fd >= 0 && taken > 0 && reset(taken)) empty_if_whole(fd, taken);
    return -1;
  }
  const int noted = note(fd >= 0 ? taken : 0);
  // Past its share of notes, the reset was made all the same.
  if ((noted == 0 || noted == EDQUOT) && fd >= 0 && taken > 0) empty_if_whole(fd, taken);
  return noted == 0 ? 0 : -1;
}

// Says why a store failed in the poster's own log.
void say_refused(int rc) {
  if (rc == EDQUOT)
    UA_LOG("ua_post_action->this user's share of the upload store is used up: its records wait\n");
  else
    UA_LOG("ua_post_action->store %d\n", rc);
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
  // Posts of the file take turns (the lock goes with the descriptor).
  if (fd >= 0 && !lock_byte(fd, F_WRLCK, kPostsByte, kPostWaitMs)) {
    UA_LOG("ua_post_action->another post of %s goes on %d\n", path.c_str(), errno);
    return -1;
  }
  uint64_t count = 0, taken = 0;

  // Root (and the owner of a machine root of its own) writes the upload store itself.
  const std::string upload = tuaa + "/uploaded/actions.txt";
  if (winport::own_place(upload) == upload) {
    upload_store store;
    if (!store.open(tuaa)) return -1;
    const uint32_t uid = ::geteuid();
    bool said = false;
    const int rc = fd < 0 ? 0
                          : post_file(fd, kOwnChunkMax,
                                      [&](uint64_t at, const std::string& bytes, stored& out) {
                                        // Records whose client list did not take their entry when
                                        // they were written: registered now, the list opened (and
                                        // locked) for this chunk alone.
                                        machine_clients clients(tuaa + "/acts");
                                        const entry_ids ids = [&](const std::string& entry) {
                                          const int got = clients.id_of(entry, uid, ua_clients::kRootRoom);
                                          if (got < 0 && !said)
                                            UA_LOG("ua_post_action->the client list takes no entry %s (%d): its "
                                                   "records are stored naming it\n",
                                                   entry.c_str(), errno);
                                          said = said || got < 0;
                                          return got;
                                        };
                                        const int rc = store.store(uid, true, id, at, bytes.data(), bytes.size(),
                                                                   kOwnRecordsPerStore, out, ids);
                                        if (rc != 0) say_refused(rc);
                                        return rc;
                                      },
                                      count, taken);
    return finish(
        fd, rc, taken,
        [&](uint64_t from) {
          const int noted = store.note_call(uid, true, ::getpid(), count, id, from);
          if (noted != 0) say_refused(noted);
          return noted;
        },
        [&](uint64_t from) { return store.reset(uid, id, from) == 0; });
  }

  // Another user's records reach the store through root's upload server.
  server_link link;
  request q;
  q.dev = id.dev;
  q.ino = id.ino;
  q.birth_sec = id.birth_sec;
  q.birth_nsec = id.birth_nsec;
  answer a;
  const auto ask = [&](uint32_t op, uint64_t at, const std::string* bytes) {
    q.op = op;
    q.at = at;
    q.length = bytes ? static_cast<uint32_t>(bytes->size()) : 0;
    if (!link.exchange(q, bytes ? bytes->data() : nullptr, a)) {
      UA_LOG("ua_post_action->no upload server answers\n");
      return EIO;
    }
    if (a.status != 0) say_refused(a.status);
    return static_cast<int>(a.status);
  };
  const int rc = fd < 0 ? 0
                        : post_file(fd, kChunkMax,
                                    [&](uint64_t at, const std::string& bytes, stored& out) {
                                      const int rc = ask(kStore, at, &bytes);
                                      if (rc == 0) out = stored{a.to, a.records, a.skipped, a.zero_bytes};
                                      return rc;
                                    },
                                    count, taken);
  // The server notes the post with the records it stored on this connection.
  return finish(
      fd, rc, taken, [&](uint64_t from) { return ask(kEnd, from, nullptr); },
      [&](uint64_t from) { return ask(kReset, from, nullptr) == 0; });
}
