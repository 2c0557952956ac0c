// A reader's copy of a shared database of winport's, and what its writers and it share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;
struct sqlite3_file;

namespace winport {
namespace detail {

// The longest wait for another connection, or for a sound copy.
constexpr int64_t kWaitMs = 15000;

int64_t mono_ms();
void pause_ms(int64_t ms);

// open(2) of a file that is never followed through a link, nor waited for (a FIFO).
int open_file(const std::string& p, int flags);

// The first page of a file, mapped shared (`write`: for writing too); null when the file is shorter
// and not to be made a page long (`extend`).
void* map_page(int fd, bool write, bool extend);

// The size of the writers' mark of where the log's committed frames end (in `<db>-commit`).
constexpr size_t kMarkSize = 32;

// The mark for the log's committed end as SQLite's index of the log has it (`shm`, the -shm's first
// page, as SQLite's own connection maps it); empty when it cannot be had.
std::string index_mark(const void* shm);

// What a process that may only read the database at `path` reads: a private copy in memory, taken
// without any lock and brought up to date from the log's committed frames, through one SQLite
// connection of its own over it (its statements stay prepared).
class db_copy {
 public:
  explicit db_copy(std::string path);
  ~db_copy();
  db_copy(const db_copy&) = delete;
  db_copy& operator=(const db_copy&) = delete;

  // The connection over the copy, the copy brought up to date first when the database's files
  // changed. Null when no sound copy could be had within 15 s, or when the files changed while a
  // statement of the connection is still under way.
  sqlite3* reading();

 private:
  struct copy;

  bool open_reader();
  void show();

  std::string path_;
  sqlite3* reader_ = nullptr;
  sqlite3_file* reader_file_ = nullptr;
  uint32_t changes_ = 0;  // the copy's changes, its change counter
  std::unique_ptr<copy> copy_;
};

}  // namespace detail
}  // namespace winport
