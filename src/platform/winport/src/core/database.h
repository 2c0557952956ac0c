// The SQLite databases kept by winport (registry hives, certificate stores).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;

namespace winport {
namespace detail {

// A database of winport's. A process that may write the file works on it in place (WAL,
// synchronous=NORMAL); a wait for another connection's lock lasts 15 s at most, by the clock, and
// then the call fails. A process that may only read the file never opens it through SQLite, so it
// holds nothing a writer waits for: it reads a private copy in memory, taken without any lock and
// kept while the files stay as they were.
//
// A shared database (the machine's) is readable by every user: its folder 0755, the file and its
// -wal 0644; its -shm, whose bytes SQLite's writers lock, is its owner's alone (0600), so no other
// user can open it. Any other database is its owner's alone (folder 0700, file 0600).
class database {
 public:
  // A missing file is made when `may_create` (open(2) with O_CREAT | O_RDWR | O_CLOEXEC |
  // `create_flags`), its folder too.
  database(std::string path, bool shared, bool may_create, int create_flags);
  ~database();
  database(const database&) = delete;
  database& operator=(const database&) = delete;

  bool usable() const { return file_ || readable_; }
  bool writable() const { return file_ != nullptr; }
  // The connection to the file in place; null unless writable.
  sqlite3* file() const { return file_; }
  // The connection a read goes through: the file for a writer; for a reader, the kept copy while
  // the database's files are as they were, else the copy brought up to date: a new connection when
  // its content changed (statements of the old one are to be finalized). Null when no sound copy
  // could be had within 15 s.
  sqlite3* reading();

 private:
  struct copy;  // what a reader keeps of the database

  void open_in_place(bool shared, bool may_create, int create_flags);
  bool refresh(int64_t& settle_ms, bool& gone);

  std::string path_;
  sqlite3* file_ = nullptr;
  bool readable_ = false;
  int64_t busy_since_ms_ = 0;  // when the busy handler's present wait began
  std::unique_ptr<copy> copy_;
};

}  // namespace detail
}  // namespace winport
