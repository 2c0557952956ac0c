// The upload stand-in's parts: reading a record file in chunks of whole lines, root's upload store
// (records stored once per source file, whoever stores and wherever a storer is killed), the
// requests a user's post sends to root's upload server, and the stand-in's log.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "upload_link.h"

namespace ua_upload {

// A record line is at most this long (its line end included); a longer one is not a record.
constexpr size_t kLineMax = 256 * 1024;
// What one store of a request to root's upload server takes: whole lines, at most this many bytes
// and records; root's own post stores larger chunks.
constexpr size_t kChunkMax = 512 * 1024;
constexpr size_t kRecordsPerStore = 8192;
constexpr size_t kOwnChunkMax = 4 * 1024 * 1024;
constexpr size_t kOwnRecordsPerStore = 65536;

// "<number>,<number>," at its start and no zero byte: what a record line is.
bool is_record(const char* line, size_t n);

// One line of the stand-in's log, `{commonappdata}/TAVI/log/tavi_user_act.log` of the caller's own
// place (root's is the installer's; another user's lies below its profile), from source line `line`.
void log_line(int line, const char* format, ...) __attribute__((format(printf, 2, 3)));
#define UA_LOG(...) ::ua_upload::log_line(__LINE__, __VA_ARGS__)

// Which file a record file is: a file made again at the name (even on the same inode) is another.
struct file_id {
  uint64_t dev = 0, ino = 0;
  int64_t birth_sec = 0;
  uint32_t birth_nsec = 0;
  bool operator==(const file_id& o) const {
    return dev == o.dev && ino == o.ino && birth_sec == o.birth_sec && birth_nsec == o.birth_nsec;
  }
  bool operator!=(const file_id& o) const { return !(*this == o); }
  // Made before `o` (both birth times known).
  bool older_than(const file_id& o) const {
    if (birth_sec == 0 || o.birth_sec == 0) return false;
    return birth_sec < o.birth_sec || (birth_sec == o.birth_sec && birth_nsec < o.birth_nsec);
  }
};
bool id_of(int fd, file_id& id);

// A record file read from its first byte of data, in chunks of whole lines that hold no zero byte:
// bounded memory whatever the file holds. Holes and zero bytes are passed over (those before the
// first data are what posts took out and are not counted), and so is a line of more than kLineMax
// bytes; an unfinished last line waits for its end.
class chunk_reader {
 public:
  // Chunks of at most `chunk_max` bytes (kLineMax at least).
  chunk_reader(int fd, size_t chunk_max) : fd_(fd), chunk_max_(chunk_max) {}
  // The next chunk: its place in the file and its bytes. False at the end, or when the file could
  // not be read (failed()).
  bool next(uint64_t& at, std::string& bytes);
  // Goes on from `at` (where the store says the file is stored up to).
  void restart(uint64_t at);
  bool failed() const { return failed_; }
  long long skipped_lines() const { return skipped_lines_; }
  long long zero_bytes() const { return zero_bytes_; }

 private:
  bool fill();
  int fd_;
  size_t chunk_max_;
  uint64_t pos_ = 0;           // next byte to read
  bool look_for_data_ = true;  // at the start, or after zero bytes: a hole may follow
  bool counting_ = false;      // past the first data: zero bytes count
  bool junk_ = false;          // in a line that is not a record
  std::string buf_;            // read and not yet taken, from buf_at_
  uint64_t buf_at_ = 0;
  std::string line_;           // the line being read, from line_at_
  uint64_t line_at_ = 0;
  std::string chunk_;          // whole lines, from chunk_at_
  uint64_t chunk_at_ = 0;
  bool failed_ = false;
  long long skipped_lines_ = 0, zero_bytes_ = 0;
};

// What a store did.
struct stored {
  uint64_t to = 0;          // the source file is stored up to here
  uint32_t records = 0;     // records this store added
  uint32_t skipped = 0;     // lines that were not records
  uint64_t zero_bytes = 0;  // zero bytes between lines
};

// The id of a client entry a record names in place of its id (written before its client was
// registered), registered as the storing user's; -1 when the client list does not take it, and the
// record is stored as it is, naming its client by its entry.
using entry_ids = std::function<int(const std::string& entry)>;

// What a user may store in one day (bytes of records and notes of posts). Root and the console
// user each have a share of their own; every other user has a smaller one, and all of them
// together one more, so that root's and the console user's records are stored whatever the others
// send. A day counts from a user's first store after the last one ended. A user past its share is
// refused (EDQUOT) until its next day; its records wait in its file.
struct share {
  uint64_t bytes, notes;
};
constexpr share kOwnShare{64u << 20, 65536};
constexpr share kUserShare{4u << 20, 4096};
constexpr share kOthersShare{16u << 20, 16384};
constexpr int64_t kShareSeconds = 86400;

// Root's upload store `<Tuaa>/uploaded`, written by root alone (0700): each user's records and
// notes in files of its own, root's `actions.txt` and `calls.txt` there, another user's in
// `<uid>/actions.txt` and `<uid>/calls.txt` (0700 folders); `state` (per user the committed length
// of its records, its day and what it stored that day; per source user which record file it stores
// from and how far) and `store.lk` (the storers' lock, root's 0600: no other user can open it). A
// store appends the records and then replaces the state by rename in one step under the lock;
// whoever stores next first cuts the user's records back to the committed length, so a storer
// killed anywhere has stored all or nothing. Whoever stores, each step first lets go what no user
// keeps any longer: a user's day that is over is handed on (its files become `actions.txt.1` and
// `calls.txt.1`), and a day handed on goes once the day after it is over too, so the store keeps at
// most two days of each user's shares, and nothing stored 48 hours before, whether or not its user
// stores again.
class upload_store {
 public:
  upload_store() = default;
  ~upload_store();
  upload_store(const upload_store&) = delete;
  upload_store& operator=(const upload_store&) = delete;
  // Opens the store below `tuaa` (the folder made, 0700, when missing). False (logged) when it is
  // not root's (or the caller's) alone.
  bool open(const std::string& tuaa);
  // Stores the records among whole lines `bytes` read at `at` of the source file `id` of user `uid`
  // that are not stored yet, at most `max_records` of them; `own_share`: root's or the console
  // user's. A record that names its client by its entry is stored with the id `ids` gives it in
  // place of the entry. 0, ESTALE (a file older than the source's current one), EDQUOT (past the
  // user's share: nothing stored), or an errno.
  int store(uint32_t uid, bool own_share, const file_id& id, uint64_t at, const char* bytes, size_t n,
            size_t max_records, stored& out, const entry_ids& ids = entry_ids());
  // The source file `id` of `uid`, stored up to `from` and taken out up to there, is stored nowhere
  // from now on: what it holds before `from` is zeros, and what is written at its start once it is
  // emptied is new. 0 (also when the store had moved on), or an errno.
  int reset(uint32_t uid, const file_id& id, uint64_t from);
  // Notes a post of `uid`: "<pid> <records>", and resets the source `id` stored up to `from` (0: none)
  // in the same step. 0, EDQUOT (past the user's share of notes: the reset is made) or an errno.
  int note_call(uint32_t uid, bool own_share, pid_t pid, uint64_t records, const file_id& id = file_id{},
                uint64_t from = 0);

  struct source {
    file_id id;
    uint64_t to = 0;
  };
  struct account {
    uint64_t length = 0;  // committed length of the user's actions.txt
    int64_t since = 0;    // when the day its shares count began (seconds of the clock); 0: none
    uint64_t bytes = 0, notes = 0;
    int64_t handed = 0;  // when the day of the files handed on (".1") began; 0: none
  };
  struct state {
    std::map<uint32_t, account> users;
    std::map<uint32_t, source> sources;
    account others;  // all users but root and the console user: since, bytes, notes
  };

 private:
  class step;
  void close_all();
  // Whether a failure of a store may be said in the log now: once in 10 s, whoever asks for stores.
  bool may_say();
  bool read_state(state& st);
  bool write_state(const state& st);
  std::string folder_;
  int dir_ = -1, lock_ = -1;
  int64_t quiet_until_ = 0;
};

}  // namespace ua_upload
