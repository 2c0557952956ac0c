#include "database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "winport/fs.h"

namespace winport {
namespace detail {

namespace {

// True when the database reports WAL mode after being asked for it.
bool switch_to_wal(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &s, nullptr) != SQLITE_OK) return false;
  bool wal = false;
  if (sqlite3_step(s) == SQLITE_ROW) {
    const unsigned char* mode = sqlite3_column_text(s, 0);
    wal = mode && std::strcmp(reinterpret_cast<const char*>(mode), "wal") == 0;
  }
  sqlite3_finalize(s);
  return wal;
}

}  // namespace

sqlite3* open_database(const std::string& path, bool shared, bool may_create, int create_flags, bool& writable) {
  writable = false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (!may_create) return nullptr;
    size_t slash = path.rfind('/');
    make_dirs(path.substr(0, slash), shared ? 0755 : 0700);
    int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | create_flags, shared ? 0644 : 0600);
    if (fd >= 0) {
      ::fchmod(fd, shared ? 0644 : 0600);
      ::close(fd);
    } else if (::stat(path.c_str(), &st) != 0) {
      return nullptr;
    }
  }
  writable = ::access(path.c_str(), W_OK) == 0;
  sqlite3* db = nullptr;
  int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    if (db) sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 15000);
  if (!writable) return db;
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  // Another process may hold the database for a moment; the switch is retried for about 2 s.
  for (int i = 0; i < 200 && !switch_to_wal(db); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  return db;
}

}  // namespace detail
}  // namespace winport
