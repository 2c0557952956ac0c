// Files in folders that other users may write (logs, settings, records): one way to open them.
#pragma once
#include <cstdio>
#include <string>

#include "winport/types.h"

namespace winport {

// No link is followed where another user could have put it (a link is followed only inside a
// folder of root or the caller that no one else may write, or in a sticky one when the link is
// root's or the caller's), a FIFO or device never blocks the call, and only a regular file with one
// name, owned by root or the caller, is handed out. `own`: nobody else may write the file either
// (settings, logs); `common`: a record every user adds to (laid out writable by all).
enum class shared_file_kind { own, common };

// open(2) flags (O_RDONLY, O_WRONLY | O_APPEND | O_CREAT, O_TRUNC, ...): a file is created with
// `mode` less the group and other write bits (`own`), or with `mode` as it is, whatever the umask
// (`common`), and truncated only after it passed. The
// descriptor, or -1 with errno (ELOOP: a link; EINVAL: not a regular file; EPERM: wrong owner,
// writable by others, or more than one name; else the system's) and *why saying what was refused.
WINPORT_API int open_shared_file(const std::string& path, int flags, unsigned mode = 0644,
                                 shared_file_kind kind = shared_file_kind::own, std::string* why = nullptr);

// Whether errno after open_shared_file means the file was refused (rather than missing or
// unreadable).
WINPORT_API bool shared_file_refused(int err);

// A log file opened for adding lines through open_shared_file (`own`, made when missing): null
// when it cannot be. A refused file cannot say so in itself: the error output tells why, once for
// each file refused.
WINPORT_API FILE* open_shared_log(const std::string& path);

// The whole file through open_shared_file (`own`); false with errno and *why.
WINPORT_API bool read_shared_file(const std::string& path, std::string& out, std::string* why = nullptr);

// Replaces the file's contents: `data` goes to a new file beside it, which is then renamed into
// place, so a failure part way leaves the old file whole. An existing file must pass the test of
// open_shared_file and be writable by the caller (its mode is kept; a new one gets `mode`); false
// with errno and *why, and nothing was changed.
WINPORT_API bool replace_shared_file(const std::string& path, const std::string& data, unsigned mode = 0644,
                                     std::string* why = nullptr);

}  // namespace winport
