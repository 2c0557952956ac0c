// What the runtime folder's other areas need of it beyond winport/fs.h.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "winport/types.h"

namespace winport {

// Root, logging the user `uid` (group `gid`) on to `session` as a logon manager does: makes the
// user's profile folder `<root>/Users/<name>` (0700), the session's folder and its window folder
// (root's, 0755) when missing, and the user's own folders, of that user: its named objects
// `s<session>/u<uid>` (0700), its windows and their sockets `s<session>/win/u<uid>` (0755)
// and its runtime folder `/run/wp-<hash>-u<uid>` (0700). Whatever another user left at those names
// is moved aside (and said on the error output). False, with ERROR_ACCESS_DENIED, when one cannot
// be made. Nothing is made while root's runtime folder is its own fallback.
bool make_user_folders(DWORD session, uint32_t uid, uint32_t gid);
// Root, at the same logon: makes the logon's runtime folder (logon_runtime_dir) for the user, into
// `path`. True with `path` empty while root's runtime folder is its own fallback (no folder in
// /run to put it beside); false, with ERROR_ACCESS_DENIED, when it cannot be made.
bool make_logon_runtime(uint32_t uid, uint32_t gid, const std::string& logon, std::string& path);
// Root, at a logon of `uid` (before its folder is made) and at boot (every user's, -1): removes
// what ended logons left, the runtime folders a logoff kept aside in root's `leftovers` folder and
// those of ended logons still in /run. What stays is said on the error output and in root's log.
void remove_logon_leftovers(int64_t uid);

// The folder `name` (0700) in this user's own runtime folder, in own_session_dir's order; the two
// are made when missing only if `make`. Empty, with ERROR_ACCESS_DENIED, when none can be trusted
// or (without `make`) there is none.
std::string own_runtime_subdir(const std::string& name, bool make);

// Whether the caller writes the machine's own folders (root, and the machine root's owner); every
// other user writes into its own place (own_place).
bool writes_machine_folders();
// SetCurrentDirectory: the folder `path` names (a relative one in the current folder) becomes the
// current folder, kept as that full path; the process goes where file_place looks for it. False
// with errno.
bool set_current_folder(const std::string& path);
// The variable that carries a started program's current folder, the machine path its starter
// named: the program's runtime takes it at its first use when it begins in that folder or in its
// user's own copy of it.
constexpr char kCurrentFolderVariable[] = "WINPORT_CWD";
// Where a started program begins (start_folder).
struct start_place {
  std::string named;    // the machine path it takes as its current folder; empty: none set
  std::string machine;  // the folder it goes to first: the machine's folder itself
  std::string own;      // where it goes when it may not enter that one: its user's own copy; may be empty
};
// Where a program that runs as `uid` begins for the start folder `given` (a relative one in the
// current folder; empty: the current folder this program set): the machine's folder itself when
// that user may enter it, else that user's own copy of it, and the folder named either way, so its
// relative names mean what this program's mean. With no folder given or set, where this process is
// (`named` empty). Every read of the current folder is one, under its lock. False when `given`, or
// the current folder, is no folder for the caller.
bool start_folder(const std::string& given, uint32_t uid, start_place& out);
// Makes the folders of `folder` below the caller's own profile (0700) when missing; false with
// errno when the profile (root makes it at the user's logon) is not there or not the caller's.
bool make_profile_folders(const std::string& folder);
// The variables of a user's profile, as its logon sets them: USERPROFILE, APPDATA, LOCALAPPDATA,
// TEMP and TMP of `uid` on this machine root (TEMP and TMP: root's `<root>/Temp`).
std::vector<std::pair<std::string, std::string>> profile_variables(uint32_t uid);

}  // namespace winport
