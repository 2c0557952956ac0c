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
// The largest database a reader copies.
constexpr int64_t kMaxCopy = int64_t(1) << 30;

int64_t mono_ms();
void pause_ms(int64_t ms);

// open(2) of a file that is never followed through a link, nor waited for (a FIFO).
int open_file(const std::string& p, int flags);

// The first page of a file, mapped shared (`write`: for writing too); null when the file is shorter
// and not to be made a page long (`extend`).
void* map_page(int fd, bool write, bool extend);

// The size of the writers' mark of where the log's committed frames end (in `<db>-commit`).
constexpr size_t kMarkSize = 32;

// The header of SQLite's index of the log (`shm`, the -shm's first page, as SQLite's own connection
// maps it), read as SQLite's own readers read it (the second copy after the first, both alike,
// initialized, their checksum in the machine's byte order holding; its writers write the second
// first); empty when it cannot be had. It changes with every transaction a writer commits.
std::string index_header(const void* shm);
// The mark for the log's committed end as that header has it; empty when it cannot be had.
std::string index_mark(const void* shm);
// The page size a database file's header gives (0 when there is none).
uint32_t page_size_of(const std::string& image);

// What a process that may only read the database at `path` reads: a private copy in memory, through
// one SQLite connection of its own over it (its statements stay prepared). Of a database root
// serves reads of, the copy is what root's server answers while one does (db_served.h); otherwise,
// and without a server, it is taken without any lock and brought up to date from the log's
// committed frames.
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
  struct served;

  bool open_reader();
  void show(std::string& image);

  std::string path_;
  sqlite3* reader_ = nullptr;
  sqlite3_file* reader_file_ = nullptr;
  uint32_t changes_ = 0;  // the copy's changes, its change counter
  std::unique_ptr<copy> copy_;
  std::unique_ptr<served> served_;  // null: root serves no reads of this database
};

}  // namespace detail
}  // namespace winport
