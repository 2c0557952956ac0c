// Sessions and tokens. Session 0 is for services; a user session is "logged on" while its agent
// program (explorer) runs and has registered the session's id, user and environment. Programs are
// started as a session's user with that user's rights only, never with raised rights.
#pragma once
#include "winport/process.h"
#ifdef __cplusplus
#include <mutex>
#include <string>
#include <vector>
#endif

#define TOKEN_ASSIGN_PRIMARY 0x0001
#define TOKEN_DUPLICATE 0x0002
#define TOKEN_IMPERSONATE 0x0004
#define TOKEN_QUERY 0x0008
#define TOKEN_ADJUST_PRIVILEGES 0x0020
#define TOKEN_ADJUST_GROUPS 0x0040
#define TOKEN_ADJUST_DEFAULT 0x0080
#define TOKEN_ADJUST_SESSIONID 0x0100
#define TOKEN_WRITE 0x000200E0
#define TOKEN_ALL_ACCESS 0x000F01FF
#ifndef MAXIMUM_ALLOWED
#define MAXIMUM_ALLOWED 0x02000000
#endif

#define SE_PRIVILEGE_ENABLED 0x00000002
#define SE_DEBUG_NAME L"SeDebugPrivilege"

#define ERROR_PRIVILEGE_NOT_HELD 1314L
#define ERROR_NO_SUCH_LOGON_SESSION 1312L
#define ERROR_NO_SUCH_PRIVILEGE 1313L

#define WTS_CURRENT_SERVER_HANDLE ((HANDLE)NULL)
#define WTS_SESSION_LOGON 0x5
#define WTS_SESSION_LOGOFF 0x6
#define WTS_SESSION_LOCK 0x7
#define WTS_SESSION_UNLOCK 0x8

typedef enum _SECURITY_IMPERSONATION_LEVEL {
  SecurityAnonymous,
  SecurityIdentification,
  SecurityImpersonation,
  SecurityDelegation
} SECURITY_IMPERSONATION_LEVEL;

typedef enum _TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation } TOKEN_TYPE;

typedef enum _TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenGroups,
  TokenPrivileges,
  TokenOwner,
  TokenPrimaryGroup,
  TokenDefaultDacl,
  TokenSource,
  TokenType,
  TokenImpersonationLevel,
  TokenStatistics,
  TokenRestrictedSids,
  TokenSessionId,
  TokenGroupsAndPrivileges,
  TokenSessionReference,
  TokenSandBoxInert,
  TokenAuditPolicy,
  TokenOrigin,
  TokenElevationType,
  TokenLinkedToken,
  TokenElevation
} TOKEN_INFORMATION_CLASS;

typedef enum _TOKEN_ELEVATION_TYPE {
  TokenElevationTypeDefault = 1,
  TokenElevationTypeFull,
  TokenElevationTypeLimited
} TOKEN_ELEVATION_TYPE;

typedef struct _TOKEN_ELEVATION {
  DWORD TokenIsElevated;
} TOKEN_ELEVATION;

typedef struct _TOKEN_LINKED_TOKEN {
  HANDLE LinkedToken;
} TOKEN_LINKED_TOKEN;

typedef struct _LUID {
  DWORD LowPart;
  LONG HighPart;
} LUID, *PLUID;

typedef struct _LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
} LUID_AND_ATTRIBUTES;

typedef struct _TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
} TOKEN_PRIVILEGES, *PTOKEN_PRIVILEGES;

// Security identifiers: a local user is S-1-22-1-<uid>.
typedef struct _SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY;
typedef struct _SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];
} SID;
typedef PVOID PSID;
typedef struct _SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
} SID_AND_ATTRIBUTES;
typedef struct _TOKEN_USER {
  SID_AND_ATTRIBUTES User;
} TOKEN_USER, *PTOKEN_USER;

WINPORT_EXTERN_C WINPORT_API BOOL IsValidSid(PSID sid);
WINPORT_EXTERN_C WINPORT_API DWORD GetLengthSid(PSID sid);
WINPORT_EXTERN_C WINPORT_API BOOL EqualSid(PSID a, PSID b);

WINPORT_DECLARE_HANDLE(HWINSTA);
WINPORT_DECLARE_HANDLE(HDESK);
#define WINSTA_ALL_ACCESS 0x0000037F

// The session root's session agent marked as the console, while its agent runs; 0xFFFFFFFF when
// there is none.
WINPORT_EXTERN_C WINPORT_API DWORD WTSGetActiveConsoleSessionId(void);
// The token of a logged-on session's user. Only root (the service account) may ask, or a process
// of that user; ERROR_NO_TOKEN when nobody is logged on in the session.
WINPORT_EXTERN_C WINPORT_API BOOL WTSQueryUserToken(ULONG session, PHANDLE token);
// Fails (ERROR_INVALID_PARAMETER) for a process that does not run on this machine root.
WINPORT_EXTERN_C WINPORT_API BOOL ProcessIdToSessionId(DWORD pid, DWORD* session);
WINPORT_EXTERN_C WINPORT_API BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
WINPORT_EXTERN_C WINPORT_API BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info,
                                                      DWORD size, PDWORD needed);
WINPORT_EXTERN_C WINPORT_API BOOL SetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info,
                                                      DWORD size);
WINPORT_EXTERN_C WINPORT_API BOOL DuplicateTokenEx(HANDLE token, DWORD access, LPSECURITY_ATTRIBUTES sa,
                                                   SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type,
                                                   PHANDLE result);
// Privileges are never granted: the lookup answers a LUID, and AdjustTokenPrivileges succeeds with
// ERROR_NOT_ALL_ASSIGNED and changes nothing.
WINPORT_EXTERN_C WINPORT_API BOOL LookupPrivilegeValueW(LPCWSTR system, LPCWSTR name, PLUID luid);
WINPORT_EXTERN_C WINPORT_API BOOL LookupPrivilegeValueA(LPCSTR system, LPCSTR name, PLUID luid);
WINPORT_EXTERN_C WINPORT_API BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, PTOKEN_PRIVILEGES state,
                                                        DWORD size, PTOKEN_PRIVILEGES previous, PDWORD needed);
// The token user's environment as a wide block (use CREATE_UNICODE_ENVIRONMENT).
WINPORT_EXTERN_C WINPORT_API BOOL CreateEnvironmentBlock(LPVOID* block, HANDLE token, BOOL inherit);
WINPORT_EXTERN_C WINPORT_API BOOL DestroyEnvironmentBlock(LPVOID block);
// Starts the program as the token's user in the token's session. A process running as root
// changes to that user's uid, gid and groups first; any other caller may only use its own user.
WINPORT_EXTERN_C WINPORT_API BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR application, LPWSTR command_line,
                                                       LPSECURITY_ATTRIBUTES process_sa,
                                                       LPSECURITY_ATTRIBUTES thread_sa, BOOL inherit_handles,
                                                       DWORD flags, LPVOID environment, LPCWSTR current_dir,
                                                       LPSTARTUPINFOW si, LPPROCESS_INFORMATION pi);

// Window stations and desktops: one interactive station per session; these calls succeed and
// change nothing.
WINPORT_EXTERN_C WINPORT_API HWINSTA GetProcessWindowStation(void);
WINPORT_EXTERN_C WINPORT_API HDESK GetThreadDesktop(DWORD thread_id);
WINPORT_EXTERN_C WINPORT_API HWINSTA OpenWindowStationW(LPCWSTR name, BOOL inherit, DWORD access);
WINPORT_EXTERN_C WINPORT_API BOOL SetProcessWindowStation(HWINSTA station);
WINPORT_EXTERN_C WINPORT_API HDESK OpenDesktopW(LPCWSTR name, DWORD flags, BOOL inherit, DWORD access);
WINPORT_EXTERN_C WINPORT_API BOOL SetThreadDesktop(HDESK desktop);
WINPORT_EXTERN_C WINPORT_API BOOL CloseWindowStation(HWINSTA station);
WINPORT_EXTERN_C WINPORT_API BOOL CloseDesktop(HDESK desktop);

#ifdef __cplusplus
namespace winport {
struct session_info {
  DWORD id = 0;
  uint32_t uid = 0, gid = 0;
  std::string user;
  std::vector<std::string> env;  // "NAME=value"
  DWORD agent_pid = 0;
};
// Root (the session agent, as a logon manager) registers `session` for the user `uid`, with this
// process as its agent and this process's environment as the session's; `console` marks it as the
// console session. First it makes the session's folders and the user's own in the runtime folder,
// moving aside what another user left at their names, and the logon's runtime folder, which the
// session's environment names as XDG_RUNTIME_DIR (see logon_runtime_dir). The session stays
// logged on while the agent runs (as root or, once it has given up root's rights, as that user).
// Only root may: others get ERROR_ACCESS_DENIED and a log line.
// ERROR_ALREADY_EXISTS when a live agent already holds the session.
WINPORT_API bool session_register(DWORD session, uint32_t uid, bool console = false);
// The logon of the running agent `agent_pid`: "<pid>.<start time>", empty once it has ended. A
// registration puts its agent's logon in the session's environment (WINPORT_LOGON), so every
// program started in the session through its token carries it, and so do the programs they start.
WINPORT_API std::string logon_of(DWORD agent_pid);
// Root, at a logoff: ends the programs of the logon, every process of `uid` on this machine root
// whose start environment names `session` and `logon`. Each is held by a pidfd before it is looked
// at and signalled through it (never by a pid or a name alone): SIGTERM, and SIGKILL for those
// still running 2 s later; then looked for again until none is found, as one may have started
// another meanwhile. How many ended; 0 for any other caller than root.
WINPORT_API size_t end_logon_programs(DWORD session, uint32_t uid, const std::string& logon);
// Root removes this process's registration of `session` (and its console mark).
WINPORT_API void session_unregister(DWORD session);
// The logged-on session's record; false when no live agent holds it.
WINPORT_API bool session_lookup(DWORD session, session_info& out);
// The user root's session table names for a logged-on session; false when none is logged on.
WINPORT_API bool session_uid(DWORD session, uint32_t& uid);
// The agent holding a logged-on session (its pid) and the user root named; false when none is
// logged on.
WINPORT_API bool session_agent(DWORD session, uint32_t& uid, DWORD& pid);
// For a root service that follows the console: an inotify descriptor (non-blocking, close-on-exec,
// the caller's to close) that becomes readable when root registers or unregisters a session or
// marks the console; an agent that ends without unregistering changes nothing there (watch the
// agent session_agent names). Only root makes, renames or removes names in the table's folder, so
// nothing another user does wakes it. -1 when the table has no folder to trust.
WINPORT_API int session_table_watch();
// The console session (as WTSGetActiveConsoleSessionId): 0xFFFFFFFF when none is marked and alive.
WINPORT_API DWORD console_session();
// The console session's user now: the user root named for the session marked as the console,
// while its agent runs (false when none is marked or its agent has ended, whatever the table
// still holds).
WINPORT_API bool console_user(uint32_t& uid);

// For a root program that follows the console (a key's server handing the key to the console's
// user, a service handing it the key block): one descriptor to poll that becomes readable when
// the console may have passed, and the console's user as it is now.
//
//   winport::console_follower f;
//   poll {f.fd(), POLLIN}  ->  uint32_t uid; bool any = f.current(uid);
//
// fd() wakes when root registers or unregisters a session or marks the console (root's session
// table, as session_table_watch), and when the agent of the console that current() last answered
// ends (a pidfd): a logoff whose agent leaves its registration behind wakes it too. current()
// takes what woke it, watches the agent of the console it answers from then on, and answers as
// console_user does. fd() is -1 when root's table cannot be watched (a machine root of another
// user's): there is then no console to follow.
class WINPORT_API console_follower {
 public:
  console_follower();
  ~console_follower();
  console_follower(const console_follower&) = delete;
  console_follower& operator=(const console_follower&) = delete;
  int fd() const { return poll_; }
  bool current(uint32_t& uid);

 private:
  int poll_ = -1, table_ = -1, agent_ = -1;
};

// A peer's standing with root's servers: root, the user of the console session, or another user.
enum class standing { root, console, other };

// The one check of a peer's standing that every server of root's granting by standing makes at
// each request (as polkit answers each question from the seats as they are now), from the machine's
// sessions: the console is read again only once root's session table or the console's agent changed
// (a console_follower of its own), else one poll. Nothing another user does makes it read again. Any
// thread may ask. Without a table to watch (a machine root of another user's) every question reads
// the table.
//
//   winport::standing_check standing;   // one per server
//   at each request: if (standing.of(peer_uid) == winport::standing::other) ... another user's bounds
class WINPORT_API standing_check {
 public:
  standing of(uint32_t uid);
  // The console's user now; false when no one is at the console.
  bool console(uint32_t& uid);

 private:
  std::mutex lock_;
  console_follower follower_;
  bool read_ = false, any_ = false;
  uint32_t uid_ = 0;
};

// Whether a process of `uid` may be in `session`: root anywhere, others in a session that is not
// logged on or whose user they are.
WINPORT_API bool session_admits(DWORD session, uint32_t uid);
// `session` when this process may be in it; else 0xFFFFFFFF (no session), ERROR_ACCESS_DENIED and a
// log line.
WINPORT_API DWORD admitted_session(DWORD session);
}  // namespace winport
#endif
