// Files of the machine's folders and of folders that other users may write (logs, settings,
// records): one way to open them.
#pragma once
#include <cstdio>
#include <functional>
#include <string>

#include "winport/types.h"

namespace winport {

// No link is followed where another user could have put it (a link is followed only inside a
// folder of root or the caller that no one else may write, or in a sticky one when the link is
// root's or the caller's), a FIFO or device never blocks the call, and only a regular file with one
// name, owned by root or the caller, that no one else may write, is handed out. A file that lost its
// last name since it was opened (a writer replaced it meanwhile) is the whole file that was opened,
// and is handed out too. The file is opened at winport::open_place: a write of a user other than
// root into the machine's folders goes to its own copy. open(2) flags (O_RDONLY, O_WRONLY | O_APPEND
// | O_CREAT, O_TRUNC, ...): a file is created with `mode` less the group and other write bits, and
// truncated only after it passed. The descriptor, or -1 with errno (ELOOP: a link; EINVAL: not a
// regular file; EPERM: wrong owner, writable by others, or more than one name; else the system's)
// and *why saying what was refused.
WINPORT_API int open_shared_file(const std::string& path, int flags, unsigned mode = 0644, std::string* why = nullptr);

// The machine's own file at `path` opened to read with the same test, never the caller's own copy
// (for what gathers both, such as a log extract); -1 with errno and *why.
WINPORT_API int open_machine_file(const std::string& path, std::string* why = nullptr);

// Whether a program found at the full path `path` may be run by the caller: walked from "/" as
// open_shared_file walks, every folder on the way is root's or the caller's, and one that another
// user may write is passed only when sticky and the entry taken in it is root's or the caller's; the
// folder holding the program may be written by no one else (sticky or not); the program is a
// regular file of root or the caller that no one else may write. Links are followed as
// open_shared_file follows them, their targets judged alike. False with errno (ELOOP, EPERM, EINVAL
// or the system's) and *why saying what was refused.
WINPORT_API bool program_file_trusted(const std::string& path, std::string* why = nullptr);

// Whether errno after open_shared_file means the file was refused (rather than missing or
// unreadable).
WINPORT_API bool shared_file_refused(int err);

// An flock (LOCK_SH or LOCK_EX) on a file that other users may open, and so may lock too: waited
// for `timeout_ms` at most. False with errno ETIMEDOUT when the time has passed, else the system's.
WINPORT_API bool lock_shared_file(int fd, int operation, int timeout_ms);
// An open-file-description lock (F_RDLCK, F_WRLCK or F_UNLCK) on byte `at` of the file, waited for
// the same way, `timeout_ms` at most.
WINPORT_API bool lock_shared_byte(int fd, short type, off_t at, int timeout_ms);

// Every log opened through open_shared_log is bounded in size, as logrotate or journald bound
// theirs: once it holds kLogBound bytes it is set aside as "<name>.1" (the one before becoming
// ".2", and so on up to kLogGenerations; the oldest goes) and begun anew, so one log takes at most
// (kLogGenerations + 1) * kLogBound bytes. Nothing is cut: a line written while its log is set
// aside lands whole in one file or the other. The writers of a log take turns to set it aside
// through a lock beside it (".<name>.lk", 0600), which no other user can open.
constexpr long kLogBound = 4L << 20;
constexpr int kLogGenerations = 3;

// A log file opened for adding lines through open_shared_file (made when missing), set aside
// first when it has reached its bound: null when it cannot be. A refused file cannot say so in
// itself: the error output tells why, once for each file refused.
WINPORT_API FILE* open_shared_log(const std::string& path);
// Whether a log kept open has reached its bound, or was set aside by another writer: the caller
// then opens it again through open_shared_log before its next line.
WINPORT_API bool shared_log_outgrown(FILE* log);

// The whole file through open_shared_file; false with errno and *why.
WINPORT_API bool read_shared_file(const std::string& path, std::string& out, std::string* why = nullptr);
// The machine's own file at `path` as root last wrote it, whole, with the test of open_shared_file,
// never the copy the caller keeps in its own place (open_place): what root sets for the machine.
// False with errno (ENOENT when the machine has none) and *why.
WINPORT_API bool read_machine_file(const std::string& path, std::string& out, std::string* why = nullptr);

// Replaces the file's contents: `data` goes to a new file beside it, which is then renamed into
// place, so a failure part way leaves the old file whole, in the writers' turn of
// change_shared_file. An existing file must pass the test of open_shared_file and be writable by
// the caller (its mode is kept; a new one gets `mode`); false with errno and *why, and nothing was
// changed.
WINPORT_API bool replace_shared_file(const std::string& path, const std::string& data, unsigned mode = 0644,
                                     std::string* why = nullptr);

// Makes the file with `data` unless something is at its name: the bytes go to a new file beside
// it, which then takes the name, so a reader finds the whole file or none. A name already there at
// the caller's place of it fails at once, without a turn, so opening an existing file never waits
// for a writer; only a missing file is made in the writers' turn of change_shared_file. False with
// errno (EEXIST when the name was taken, by another program meanwhile too; ETIMEDOUT when another
// program of the user held the turn kChangeTurnMs) and *why.
WINPORT_API bool create_shared_file(const std::string& path, const std::string& data, unsigned mode = 0644,
                                    std::string* why = nullptr);

// How long a change (change_shared_file) waits at most for another program of its user that is
// changing the same file.
constexpr int kChangeTurnMs = 10000;

// Reads, changes and replaces a file that many programs read and change (a settings file, a state
// record), in one step against every other change of it: the three run under a lock file of the
// writer's own beside it (".<name>.lk", 0600, which no other user can open), as the registry sets a
// value, so no change undoes one another program made after this one read. Readers take no lock
// (open_shared_file, read_shared_file, read_machine_file, and create_shared_file of a file that is
// there): the new file takes the name whole (replace_shared_file). `change` gets the file as it is now at
// the caller's place of it (`exists` false, `data` empty, when there is none) and returns whether
// `data`, as it leaves it, is to be written. A lock name that another user holds is not used (the
// change runs without it) and never waited on. True when written or not to be written; false with
// errno and *why when the file is refused or cannot be read, the lock was not free within
// kChangeTurnMs (ETIMEDOUT), or the new file was not written (nothing changed).
WINPORT_API bool change_shared_file(const std::string& path,
                                    const std::function<bool(std::string& data, bool exists)>& change,
                                    unsigned mode = 0644, std::string* why = nullptr);

// What an existing file must be to be replaced.
enum class replace_rule {
  // The test of open_shared_file: settings and records that are read back.
  shared,
  // A caller's output. In a folder of root or the caller that others may not write, any regular
  // file of root or the caller that the caller may write is replaced, also when its group may
  // write it or it has more names (its mode is kept whole); in any other folder, `shared`.
  output,
};

// A file written whole or not at all, in constant memory: the bytes go to a new file beside
// `path`, which commit() renames over it. Without commit the new file is removed and an old file
// stays as it was. Calls after a failure fail.
class WINPORT_API replacement_file {
 public:
  replacement_file() = default;
  ~replacement_file();
  replacement_file(const replacement_file&) = delete;
  replacement_file& operator=(const replacement_file&) = delete;

  // Checks an existing file by `rule` (replace_shared_file's errors) and makes the new one: with
  // the old file's mode, or `mode` (the group and others may not write) when there is none.
  bool open(const std::string& path, unsigned mode, replace_rule rule, std::string* why = nullptr);
  // Makes the new file for a file that is not there yet: commit() gives it the name only while
  // nothing holds it (else EEXIST). `mode`: as open's.
  bool create(const std::string& path, unsigned mode, std::string* why = nullptr);
  bool write(const void* data, size_t n, std::string* why = nullptr);
  // Puts the new file in place of `path` (or, made by create(), at its free name).
  bool commit(std::string* why = nullptr);

 private:
  bool fail(int err, std::string* why);
  bool make_new(int dir, unsigned mode, std::string* why);
  void discard();

  int dir_ = -1;
  int fd_ = -1;
  std::string path_, name_, temp_;
  bool fresh_ = false;  // made by create()
};

}  // namespace winport
