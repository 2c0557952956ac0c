// The machine root, its special folders, drive literals, environment and basic file calls.
#pragma once
#include "winport/types.h"
#include "winport/error.h"
#ifdef __cplusplus
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>
#endif

#define CSIDL_DESKTOP 0x0000
#define CSIDL_PROGRAMS 0x0002
#define CSIDL_PERSONAL 0x0005
#define CSIDL_STARTUP 0x0007
#define CSIDL_APPDATA 0x001A
#define CSIDL_LOCAL_APPDATA 0x001C
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_PROFILE 0x0028
#define CSIDL_SYSTEMX86 0x0029
#define CSIDL_PROGRAM_FILESX86 0x002A
#define CSIDL_FLAG_CREATE 0x8000
#define CSIDL_FLAG_DONT_VERIFY 0x4000
#define SHGFP_TYPE_CURRENT 0

#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080

WINPORT_EXTERN_C WINPORT_API BOOL SHGetSpecialFolderPathA(HWND owner, LPSTR path, int csidl, BOOL create);
WINPORT_EXTERN_C WINPORT_API BOOL SHGetSpecialFolderPathW(HWND owner, LPWSTR path, int csidl, BOOL create);
WINPORT_EXTERN_C WINPORT_API HRESULT SHGetFolderPathA(HWND owner, int csidl, HANDLE token, DWORD flags,
                                                      LPSTR path);
WINPORT_EXTERN_C WINPORT_API HRESULT SHGetFolderPathW(HWND owner, int csidl, HANDLE token, DWORD flags,
                                                      LPWSTR path);
WINPORT_EXTERN_C WINPORT_API DWORD GetTempPathA(DWORD size, LPSTR buf);
WINPORT_EXTERN_C WINPORT_API DWORD GetTempPathW(DWORD size, LPWSTR buf);
WINPORT_EXTERN_C WINPORT_API UINT GetSystemDirectoryA(LPSTR buf, UINT size);
WINPORT_EXTERN_C WINPORT_API UINT GetSystemDirectoryW(LPWSTR buf, UINT size);
WINPORT_EXTERN_C WINPORT_API UINT GetWindowsDirectoryA(LPSTR buf, UINT size);
WINPORT_EXTERN_C WINPORT_API UINT GetWindowsDirectoryW(LPWSTR buf, UINT size);
WINPORT_EXTERN_C WINPORT_API DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buf, DWORD size);
WINPORT_EXTERN_C WINPORT_API DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buf, DWORD size);
WINPORT_EXTERN_C WINPORT_API BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value);
WINPORT_EXTERN_C WINPORT_API BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);

WINPORT_EXTERN_C WINPORT_API BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES sa);
WINPORT_EXTERN_C WINPORT_API BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES sa);
WINPORT_EXTERN_C WINPORT_API BOOL RemoveDirectoryA(LPCSTR path);
WINPORT_EXTERN_C WINPORT_API BOOL RemoveDirectoryW(LPCWSTR path);
WINPORT_EXTERN_C WINPORT_API BOOL DeleteFileA(LPCSTR path);
WINPORT_EXTERN_C WINPORT_API BOOL DeleteFileW(LPCWSTR path);
WINPORT_EXTERN_C WINPORT_API DWORD GetFileAttributesA(LPCSTR path);
WINPORT_EXTERN_C WINPORT_API DWORD GetFileAttributesW(LPCWSTR path);
WINPORT_EXTERN_C WINPORT_API BOOL PathFileExistsA(LPCSTR path);
WINPORT_EXTERN_C WINPORT_API BOOL PathFileExistsW(LPCWSTR path);
// The process's current directory (relative paths of every thread resolve against it). It keeps
// the path it was given (a machine path stays one), and a relative name is taken as that path and
// the name would be, by every file call: for a user other than root the folder it works in may be
// its own copy of a machine folder, but what a name means does not change with it.
WINPORT_EXTERN_C WINPORT_API BOOL SetCurrentDirectoryA(LPCSTR path);
WINPORT_EXTERN_C WINPORT_API BOOL SetCurrentDirectoryW(LPCWSTR path);
// The current directory as SetCurrentDirectory set it (without a trailing separator): the length
// written, or the size needed (with its terminator) when `buf` is too small; 0 on failure.
WINPORT_EXTERN_C WINPORT_API DWORD GetCurrentDirectoryA(DWORD size, LPSTR buf);
WINPORT_EXTERN_C WINPORT_API DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buf);

#ifdef __cplusplus
namespace winport {
// The machine root (WINPORT_ROOT, else /var/lib/winport for root, else ~/.local/share/winport), as
// it is: only its starters lay it out (lay_out_root); every other program finds what is there.
WINPORT_API const std::string& root();
// Points this process at another root (tests); refills the Windows environment variables.
WINPORT_API void set_root(const std::string& path);
// For the programs that start a machine root (the installer, the service manager's boot, the
// agent's logon, a test program on its own root): lays out the machine root at `path` (its
// folders, made when missing) and its runtime folder, root's in /run with the folders every user
// shares (another user's own when root's is not there). True when both are there after.
WINPORT_API bool lay_out_root(const std::string& path);
// The same for the machine root in use.
WINPORT_API bool lay_out_root();
// Short runtime folder for named objects and sockets, derived from the root: root's
// `/run/wp-<hash>` (which only root makes, and only when it lays the root out) when there is one
// this user can trust, else this user's own (see own_session_dir), made on first use while the
// machine root is there. Root's is named whether or not it is there: nothing is found in it while
// it is not.
WINPORT_API const std::string& runtime_dir();
// Root's runtime folder of a machine root: `/run/wp-<12 hex digits of a hash of its path>`.
WINPORT_API std::string runtime_dir_of(const std::string& root_path);
// The last place a user's own runtime folder of a machine root may lie: `/tmp/wp-<hash>-u<uid>`.
WINPORT_API std::string runtime_fallback_of(const std::string& root_path, uint32_t uid);
// Every runtime folder of these machine roots that exists, of any user (as far as the caller may
// look): root's, those root made for users beside it, users' own in /tmp and in login runtime
// folders, and what root moved out of the way at those names. What removes a machine root removes
// these with it.
WINPORT_API std::vector<std::string> runtime_folders_of(const std::vector<std::string>& root_paths);
// The runtime folders of the machine root that lie in /run, where only root makes names: root's,
// those root made for users beside it (their logons' included) and what root moved out of the way
// there. Only /run is read (nothing when another user may make names there), so what other users
// keep elsewhere costs nothing here. Root's shutdown removes these.
WINPORT_API std::vector<std::string> roots_runtime_folders_of(const std::string& root_path);
// The runtime folder of a logon ("<agent pid>.<start>", see logon_of) of the user `uid`, which the
// programs of the session find as XDG_RUNTIME_DIR: `/run/wp-<hash>-u<uid>-logon-<logon>` (0700, the
// user's), made by root when the logon registers the session, where only root makes names, and
// removed by root at the logoff (remove_logon_runtime). Empty for a text that is no logon.
WINPORT_API std::string logon_runtime_dir(uint32_t uid, const std::string& logon);
// Root, at the logoff, once the logon's programs have ended: removes the logon's runtime folder with
// what the user left in it, first moving it into root's own folder of the runtime folder, out of the
// user's reach. False when something stays: that is said in root's log and stays there, for the
// user's next logon or the next boot.
WINPORT_API bool remove_logon_runtime(uint32_t uid, const std::string& logon);
// Removes the entry `name` of the open folder `dir`, with all that it holds when it is a folder,
// however deep, with three descriptors at most: each folder is shut to others (root makes it its
// own, 0700) before it is read, a link goes as itself and is never followed, nothing on another
// filesystem is entered, and the work ends after a minute. True when nothing is left at the name.
WINPORT_API bool remove_tree_at(int dir, const std::string& name);
// The same for `path`, whose folders on the way must be ones that no other user can change.
WINPORT_API bool remove_tree(const std::string& path);
// How a folder of the runtime folder is shared: by every user (01777, sticky like /tmp), readable
// by every user and written by its owner (0755), or its owner's alone (0700).
enum class runtime_share { all_users, readable, owner_only };
// The folder `name` (one path part) in `parent` (the runtime folder, or a folder this function
// gave), made when missing. A folder is used only when it is a real folder owned by this user or
// by root (owner_only: by this user) that others cannot write unless it is sticky, and only inside
// a parent that passes the same test; root moves a folder it cannot trust aside and makes its own.
// Empty, with ERROR_ACCESS_DENIED, when it cannot be used.
WINPORT_API std::string runtime_subdir(const std::string& parent, const std::string& name, runtime_share share);
// Folder of `Global\` objects (shared by every user), and of this user's objects in a session:
// `s<session>/u<uid>` (each user of a session has a namespace of its own); when that cannot be
// used (another user holds it, or root made no folder for the session), a user other than root
// uses its own folder of the session (own_session_dir). Empty, with ERROR_ACCESS_DENIED, when no
// folder can be trusted.
WINPORT_API std::string global_object_dir();
WINPORT_API std::string session_object_dir(DWORD session);
// The shared folder of a session (`s<session>`: its window bus lives there); empty as above.
WINPORT_API std::string session_dir(DWORD session);
// This user's own folder of a session, in its own runtime folder, where only it and root make
// names: `/run/wp-<hash>-u<uid>` when root made it at the user's logon, else `wp-<hash>` in its
// login runtime folder (XDG_RUNTIME_DIR, else /run/user/<uid>), else `/tmp/wp-<hash>-u<uid>`; the
// folder `s<session>` there. What another user holds in the shared session folder in this user's
// place moves here. Empty, with ERROR_ACCESS_DENIED, when none can be trusted.
WINPORT_API std::string own_session_dir(DWORD session);
// This process's session: 0 for services, else WINPORT_SESSION (default 1); 0xFFFFFFFF (no
// session) for a user's process whose session root's table gives to another user.
WINPORT_API DWORD current_session_id();
// Login name of the effective user, and of any user ("uid<N>" for a uid without an account).
WINPORT_API std::string user_name();
WINPORT_API std::string user_name_of(uint32_t uid);
// The folder of a CSIDL value (no trailing separator); empty when unknown.
WINPORT_API std::string special_folder(int csidl);
// Where the caller keeps what it writes at `path` in the machine root. A user other than root and
// the machine root's owner writes nothing into the machine's folders: its copy of a machine file
// (its settings, logs, records) lies at the same place below its profile's VirtualStore,
// `<root>/Users/<name>/AppData/Local/VirtualStore/<path in the root>`, as Windows keeps a standard
// user's writes to machine folders. `path` as it is for root and the root's owner, outside the
// machine root, and inside the caller's own profile.
WINPORT_API std::string own_place(const std::string& path);
// The names of `path` below the machine root, "." and ".." taken out ("<root>/a/./b" is {"a",
// "b"}); empty outside the root, for the root itself, and where ".." leaves it.
WINPORT_API std::vector<std::string> names_in_root(const std::string& path);
// Where the caller keeps its own values of the machine's settings file `path` (its preferences, as
// Windows keeps HKCU apart from HKLM): another user's own place (own_place), and for root and the
// machine root's owner, whose writes at `path` are the machine's, the same place below their own
// profile. `path` itself outside the machine root and inside the caller's own profile.
WINPORT_API std::string own_settings_place(const std::string& path);
// own_settings_place, with its folders below the caller's profile made (0700) when missing. Empty,
// with errno, as make_own_place.
WINPORT_API std::string make_own_settings_place(const std::string& path);
// own_place, with the folders below the caller's profile on the way to it made (0700) when
// missing. Empty, with errno, when the profile (made by root at the user's logon) is not the
// caller's or a folder cannot be made.
WINPORT_API std::string make_own_place(const std::string& path);
// The path the caller opens `path` at with the open(2) `flags`: `path` itself where own_place
// keeps it there. For another user a write (O_WRONLY, O_RDWR, O_CREAT, O_TRUNC) goes to its own
// copy, the folders to it made where the file's folder is there for the user, the machine's or its
// own (else ENOENT): a write that changes the file where it stands (neither O_TRUNC nor O_APPEND)
// starts from a copy of the machine's file (64 MiB at most, else EFBIG), as Windows'
// virtual store does, and one that empties it or adds to its end starts with nothing of the
// machine's; O_CREAT | O_EXCL fails with EEXIST while the machine's file is there. A read takes
// the user's own copy when there is one, else the machine's file. Empty, with errno, when the user
// has no place (EACCES: no profile) or the copy cannot be made. Every opener of the runtime (the
// shared-file opener, CreateFile, velora's files) opens through it.
WINPORT_API std::string open_place(const std::string& path, int flags);
// The current folder as the program set it (SetCurrentDirectory's full path, or the one its starter
// gave it), or where the process is when it set none.
WINPORT_API std::string current_folder();
// A relative name as a full path in the current folder ("." and ".." taken out); a full path as it
// is. Every file call takes a relative name so.
WINPORT_API std::string full_path(const std::string& path);
// What a file call does with a path, for file_place.
enum class file_call {
  open,         // open(2) with the flags given: open_place
  look,         // attributes, existence, size, version, the current folder: as an open to read
  remove,       // delete a file, remove a folder
  make_folder,  // make one folder
};
// The one resolution of a path for every file call of the runtime: the path the call `call` (for
// an open, with the open(2) `flags`) uses for `path`, so that no call sees another place than the
// rest. For root and the machine root's owner, and outside the machine root, `path` itself. For
// another user: an open as open_place; a look and a removal take the user's own copy when there is
// one, else the machine's entry (which the user cannot remove); a new folder lies in the user's own
// place, its folders below the profile made on the way, where the folder it goes in is there for
// the user (the machine's or its own), and at the machine's name when the machine has one (the
// call then finds it there). A relative path is taken as its full path (full_path), and the place
// comes back as a full path. Empty, with errno, as open_place.
WINPORT_API std::string file_place(const std::string& path, file_call call, int flags = 0);
// An entry of a folder as the caller sees it (list_folder).
struct folder_entry {
  std::string name;
  // Where the calls on "<folder>/<name>" land (file_place): the user's own copy when there is one.
  std::string path;
  // The machine's entry of that name that the user's own copy hides; empty when there is none.
  std::string hidden;
  bool own = false;  // `path` is the user's own copy
  struct stat st {};  // of `path`, not through a link
};
// The folder's entries ("." and ".." left out) as the caller's file calls see them: for a user
// other than root and the root's owner, the machine's entries and the user's own in one view, its
// own copy in place of the machine's entry of the same name, as Windows' virtual store lists a
// machine folder. False, with errno, when a folder of the two that is there cannot be read, or
// neither is there (ENOENT); `out` then holds what could be read.
WINPORT_API bool list_folder(const std::string& folder, std::vector<folder_entry>& out);
// The caller's own temporary folder (no trailing separator), as GetTempPath answers it: root's and
// the machine root owner's `<root>/Temp`, any other user's `<profile>/AppData/Local/Temp`, made
// when missing where the user's profile is there.
WINPORT_API std::string temp_folder();
// "c:\x\y" or "C:/x/y" -> <root>/drive_c/x/y (the folder of the drive is created). Other text is
// returned as it is.
WINPORT_API std::string drive_path(const std::string& path);
// Creates a folder and its parents with the given mode; true when it exists afterwards. In the
// machine root in use, only folders below it, and only while it is there (ENOENT otherwise).
WINPORT_API bool make_dirs(const std::string& path, unsigned mode = 0755);
// Native file-system name (UTF-8) of a 936 or wide path given to an A or W call.
WINPORT_API std::string path_from_acp(LPCSTR path);
WINPORT_API std::string path_from_wide(LPCWSTR path);
}  // namespace winport
#endif
