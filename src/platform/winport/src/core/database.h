// Opening the SQLite databases kept by winport (registry hives, certificate stores).
#pragma once

#include <string>

struct sqlite3;

namespace winport {
namespace detail {

// Opens the database at `path`: read-write when this process may write the file, read-only
// otherwise (`writable` tells which), with a 15 s busy time-out; a writer's wait for other
// connections' locks is bounded by the clock, 15 s, and a database it cannot put in WAL mode
// within that time is not opened. A missing file is created when
// `may_create` (open(2) with O_CREAT | O_RDWR | O_CLOEXEC | `create_flags`), its folder made as
// needed: a shared database is readable by every user (folder 0755, file 0644), another by its
// owner only (0700, 0600). A writable database is put in WAL mode, keeping its -wal and -shm files
// so that processes that may only read can still open it, with synchronous=NORMAL.
// Null when the file is missing and not created, or cannot be opened.
sqlite3* open_database(const std::string& path, bool shared, bool may_create, int create_flags, bool& writable);

// Reads through a connection that may only read. A writer at work leaves passing states of the
// WAL files (busy, being recovered, shared memory not yet valid): such a read is tried again.
bool transient_read_error(int sqlite_rc);
// The WAL files are missing and this process may not make them: the read needs a copy.
bool read_needs_copy(int sqlite_rc);
// What a database's files look like now (the database, its -wal and -shm: present, identity,
// size, time of change): equal texts mean nothing was written in between.
std::string files_state(const std::string& path);
// A private, read-only copy in memory of the committed content of the database at `path`, taken
// while no writer works on it (no file appears, none changes, and a shared lock keeps a closing
// writer from checkpointing meanwhile); its WAL, if any, is recovered on a private copy. Null
// when no consistent copy could be taken now. `state` is the files_state the copy was taken in.
sqlite3* open_snapshot(const std::string& path, std::string& state);

}  // namespace detail
}  // namespace winport
