// The SQLite databases kept by winport (registry hives, certificate stores).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;

namespace winport {
namespace detail {

class db_copy;

// A database of winport's. A process that may write the file works on it in place (WAL,
// synchronous=NORMAL); a wait for another connection's lock lasts 15 s at most, by the clock, and
// then the call fails. A process that may only read the file never opens it through SQLite, so it
// holds nothing a writer waits for: it reads a private copy in memory, taken without any lock (the
// -wal stays open to it, for reading only), kept while the files stay as they were and brought up
// to date from the log's committed frames, through a connection of its own over the copy (see
// db_copy.h).
//
// A shared database (the machine's) is readable by every user: its folder 0755, the file, its -wal
// and the -commit where its writers say after each commit where the committed frames end, 0644.
// Its -shm, whose bytes SQLite's writers lock, is one no other user ever had open: the first
// writer's connection renews it. Its -lock (0600) holds the writers' locks. Any other database is
// its owner's alone (folder 0700, file 0600).
class database {
 public:
  // A missing file is made when `may_create` (open(2) with O_CREAT | O_RDWR | O_CLOEXEC |
  // `create_flags`), its folder too.
  database(std::string path, bool shared, bool may_create, int create_flags);
  ~database();
  database(const database&) = delete;
  database& operator=(const database&) = delete;

  bool usable() const { return file_ || reader_; }
  bool writable() const { return file_ != nullptr; }
  // The connection to the file in place; null unless writable.
  sqlite3* file() const { return file_; }
  // The connection a read goes through: the file for a writer; for a reader, one connection over
  // its copy (its statements stay prepared), the copy brought up to date first when the
  // database's files changed. Null when no sound copy could be had within 15 s, or when the files
  // changed while a statement of the reader's connection is still under way.
  sqlite3* reading();

 private:
  void open_in_place(bool shared, bool may_create, int create_flags);
  bool hold_open_lock(const std::string& real);
  void close_in_place();
  static int committed(void* self, sqlite3* db, const char* name, int frames);
  void tell_commit();

  std::string path_;
  sqlite3* file_ = nullptr;
  int64_t busy_since_ms_ = 0;  // when the busy handler's present wait began
  int owner_lock_ = -1;        // a shared database's lock file, which only its owner opens
  void* owner_page_ = nullptr;  // its first page: the writers' mutex
  void* mark_page_ = nullptr;   // the -commit, where the writers say the committed frames end
  const void* shm_page_ = nullptr;  // SQLite's index of the log, as its connection maps it
  std::unique_ptr<db_copy> reader_;  // a reader's copy
};

// The first page of SQLite's index of the log (the -shm) as the connection `db` maps it, once a
// transaction of it has used the index; null before, or without one.
const void* index_page(sqlite3* db);

}  // namespace detail
}  // namespace winport
