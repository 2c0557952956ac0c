// Opening the SQLite databases kept by winport (registry hives, certificate stores).
#pragma once

#include <string>

struct sqlite3;

namespace winport {
namespace detail {

// Opens the database at `path`: read-write when this process may write the file, read-only
// otherwise (`writable` tells which), with a 15 s busy time-out. A missing file is created when
// `may_create` (open(2) with O_CREAT | O_RDWR | O_CLOEXEC | `create_flags`), its folder made as
// needed: a shared database is readable by every user (folder 0755, file 0644), another by its
// owner only (0700, 0600). A writable database is put in WAL mode, keeping its -wal and -shm files
// so that processes that may only read can still open it, with synchronous=NORMAL.
// Null when the file is missing and not created, or cannot be opened.
sqlite3* open_database(const std::string& path, bool shared, bool may_create, int create_flags, bool& writable);

}  // namespace detail
}  // namespace winport
