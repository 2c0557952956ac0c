// Reads of root's shared databases served by root: a process of root's (the object server's serving
// process) reads the database through SQLite, a read transaction for the moment of each request,
// and hands another user's process the database's pages as of that transaction, over a socket in
// root's runtime folder that only root can bind. The reader keeps the pages as its copy; later
// answers carry only the pages changed since the version it holds.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>

#include "winport/fs.h"

namespace winport {
namespace detail {

// ---- what the reader and root's server say to each other (a stream socket) ----

constexpr uint32_t kDbReadMagic = 0x52424457u;    // "WDBR"
constexpr uint32_t kDbAnswerMagic = 0x41424457u;  // "WDBA"

// The databases served, by number: the path under the machine root; null for any other number.
const char* served_database_path(uint32_t number);
// The number of the database at `path` when it is one root serves (0: none).
uint32_t served_database_of(const std::string& path);
// The server's socket in this process's runtime folder.
inline std::string served_reads_socket() { return runtime_dir() + "/databases"; }

struct db_read_request {
  uint32_t magic;
  uint32_t database;  // served_database_path's number
  uint64_t server;    // the serving process the reader's pages are from (0: it has none)
  uint64_t version;   // their version there
};

enum db_read_status : uint32_t {
  kDbReadOk = 0,
  kDbReadRefused = 1,      // the user holds as many connections as it may (sent at accept)
  kDbReadUnavailable = 2,  // the database cannot be read now (missing, or root's own locks held it)
  kDbReadUnknown = 3,      // no database of that number
};

// Followed, when `whole`, by `pages` pages; otherwise by `sent` pages, each after its 4-byte number
// (big-endian), that differ from the version the request named; the rest are as they were there.
struct db_read_answer {
  uint32_t magic;
  uint32_t status;
  uint64_t server;
  uint64_t version;
  uint32_t page_size;
  uint32_t pages;
  uint32_t sent;
  uint32_t whole;
  // The header of SQLite's index of the log as the pages are of, when `indexed` (the index had it
  // before and after the read): the point of the log they hold.
  uint32_t indexed;
  char index[48];
};

// ---- the reader's side ----

// One process's connection to root's server for one database, and the version of the pages it
// holds.
class served_reads {
 public:
  explicit served_reads(uint32_t database) : database_(database) {}
  ~served_reads();
  served_reads(const served_reads&) = delete;
  served_reads& operator=(const served_reads&) = delete;

  enum class outcome {
    answered,  // `image` is the database as of one commit no older than any that returned before
    none,      // no server of root's answers (or it refused this process): `image` is untouched
  };
  // Brings `image` to what root's server reads now: `base` when it holds the pages the server
  // answered last, of which the server then sends those that changed (`changed` says whether any
  // did); otherwise all of them. `index` becomes the header of SQLite's index of the log the pages
  // are of (empty: not known). A connection that breaks under the request (the server ended) is
  // made anew and the request sent again, the next server waited for a bounded time; so is one
  // that finds the server's socket with no one listening.
  outcome refresh(std::string& image, bool base, bool& changed, std::string& index);
  // Whether the reader takes its copy itself for now: no server answered its last request (none
  // ran, one refused it, or one could not read the database), a second ago at most.
  bool alone() const;

 private:
  enum class asked { answered, broken, refused, unavailable };
  bool connect();
  void disconnect();
  bool await(int64_t ms);
  // The server's socket as its name gives it now ({0, 0}: none).
  static std::pair<dev_t, ino_t> socket_id();
  asked ask(std::string& image, bool base, bool& changed, std::string& index);

  uint32_t database_;
  int fd_ = -1;
  int pid_ = 0;            // the process that connected (a forked child connects anew)
  uint64_t server_ = 0;    // the serving process the pages are from
  uint64_t version_ = 0;   // their version (0: none)
  bool had_server_ = false;  // a server answered since the last time none could be reached
  std::pair<dev_t, ino_t> waited_for_{0, 0};  // the socket a server was last waited for at in vain
  int64_t alone_until_ms_ = 0;  // until then the reader takes its copy itself
};

}  // namespace detail
}  // namespace winport
