// Services: the control manager calls, the service side (dispatcher, control handler, status) and
// the boot start of auto-start services.
//
// There is no manager daemon. The configuration lives in the registry under
// HKLM\SYSTEM\CurrentControlSet\Services\<name>; StartService starts the service's program itself
// (session 0, own process group); the status of each service is a record in
// <runtime>/svc/, written by the starter and by SetServiceStatus and read by every process; the
// dispatcher of a running service answers control requests on <runtime>/svc/<name>.sock. A
// service whose process has died reads as STOPPED.
#pragma once
#include "winport/types.h"
#include "winport/error.h"

#ifndef ERROR_INVALID_LEVEL
#define ERROR_INVALID_LEVEL 124L
#endif
#ifndef ERROR_CALL_NOT_IMPLEMENTED
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#endif
#ifndef ERROR_PROCESS_ABORTED
#define ERROR_PROCESS_ABORTED 1067L
#endif
#ifndef ERROR_INVALID_SERVICE_CONTROL
#define ERROR_INVALID_SERVICE_CONTROL 1052L
#endif
#ifndef ERROR_DATABASE_DOES_NOT_EXIST
#define ERROR_DATABASE_DOES_NOT_EXIST 1065L
#endif
#ifndef ERROR_INVALID_SERVICE_ACCOUNT
#define ERROR_INVALID_SERVICE_ACCOUNT 1057L
#endif

// Standard rights.
#ifndef DELETE
#define DELETE 0x00010000
#endif
#ifndef READ_CONTROL
#define READ_CONTROL 0x00020000
#endif
#ifndef WRITE_DAC
#define WRITE_DAC 0x00040000
#endif
#ifndef WRITE_OWNER
#define WRITE_OWNER 0x00080000
#endif
#ifndef STANDARD_RIGHTS_REQUIRED
#define STANDARD_RIGHTS_REQUIRED 0x000F0000
#endif
#ifndef GENERIC_READ
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#endif
#ifndef MAXIMUM_ALLOWED
#define MAXIMUM_ALLOWED 0x02000000u
#endif

// Manager rights.
#define SC_MANAGER_CONNECT 0x0001
#define SC_MANAGER_CREATE_SERVICE 0x0002
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004
#define SC_MANAGER_LOCK 0x0008
#define SC_MANAGER_QUERY_LOCK_STATUS 0x0010
#define SC_MANAGER_MODIFY_BOOT_CONFIG 0x0020
#define SC_MANAGER_ALL_ACCESS 0xF003F
#define SERVICES_ACTIVE_DATABASEA "ServicesActive"
#define SERVICES_ACTIVE_DATABASEW L"ServicesActive"

// Service rights.
#define SERVICE_QUERY_CONFIG 0x0001
#define SERVICE_CHANGE_CONFIG 0x0002
#define SERVICE_QUERY_STATUS 0x0004
#define SERVICE_ENUMERATE_DEPENDENTS 0x0008
#define SERVICE_START 0x0010
#define SERVICE_STOP 0x0020
#define SERVICE_PAUSE_CONTINUE 0x0040
#define SERVICE_INTERROGATE 0x0080
#define SERVICE_USER_DEFINED_CONTROL 0x0100
#define SERVICE_ALL_ACCESS 0xF01FF

// Types.
#define SERVICE_KERNEL_DRIVER 0x00000001
#define SERVICE_FILE_SYSTEM_DRIVER 0x00000002
#define SERVICE_WIN32_OWN_PROCESS 0x00000010
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020
#define SERVICE_WIN32 0x00000030
#define SERVICE_INTERACTIVE_PROCESS 0x00000100

// Start types.
#define SERVICE_BOOT_START 0x00000000
#define SERVICE_SYSTEM_START 0x00000001
#define SERVICE_AUTO_START 0x00000002
#define SERVICE_DEMAND_START 0x00000003
#define SERVICE_DISABLED 0x00000004

// Error control.
#define SERVICE_ERROR_IGNORE 0x00000000
#define SERVICE_ERROR_NORMAL 0x00000001
#define SERVICE_ERROR_SEVERE 0x00000002
#define SERVICE_ERROR_CRITICAL 0x00000003

#define SERVICE_NO_CHANGE 0xFFFFFFFFu

// States.
#define SERVICE_STOPPED 0x00000001
#define SERVICE_START_PENDING 0x00000002
#define SERVICE_STOP_PENDING 0x00000003
#define SERVICE_RUNNING 0x00000004
#define SERVICE_CONTINUE_PENDING 0x00000005
#define SERVICE_PAUSE_PENDING 0x00000006
#define SERVICE_PAUSED 0x00000007

// Controls accepted.
#define SERVICE_ACCEPT_STOP 0x00000001
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x00000002
#define SERVICE_ACCEPT_SHUTDOWN 0x00000004
#define SERVICE_ACCEPT_PARAMCHANGE 0x00000008
#define SERVICE_ACCEPT_NETBINDCHANGE 0x00000010
#define SERVICE_ACCEPT_HARDWAREPROFILECHANGE 0x00000020
#define SERVICE_ACCEPT_POWEREVENT 0x00000040
#define SERVICE_ACCEPT_SESSIONCHANGE 0x00000080

// Controls.
#define SERVICE_CONTROL_STOP 0x00000001
#define SERVICE_CONTROL_PAUSE 0x00000002
#define SERVICE_CONTROL_CONTINUE 0x00000003
#define SERVICE_CONTROL_INTERROGATE 0x00000004
#define SERVICE_CONTROL_SHUTDOWN 0x00000005
#define SERVICE_CONTROL_PARAMCHANGE 0x00000006
#define SERVICE_CONTROL_DEVICEEVENT 0x0000000B
#define SERVICE_CONTROL_HARDWAREPROFILECHANGE 0x0000000C
#define SERVICE_CONTROL_POWEREVENT 0x0000000D
#define SERVICE_CONTROL_SESSIONCHANGE 0x0000000E

#define SERVICE_CONFIG_DESCRIPTION 1
#define SC_STATUS_PROCESS_INFO 0
#define SERVICE_RUNS_IN_SYSTEM_PROCESS 0x00000001

typedef struct _SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

typedef struct _SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
} SERVICE_STATUS_PROCESS, *LPSERVICE_STATUS_PROCESS;

typedef struct _SERVICE_DESCRIPTIONW {
  LPWSTR lpDescription;
} SERVICE_DESCRIPTIONW, *LPSERVICE_DESCRIPTIONW;

typedef void(WINAPI* LPSERVICE_MAIN_FUNCTIONW)(DWORD argc, LPWSTR* argv);
typedef DWORD(WINAPI* LPHANDLER_FUNCTION_EX)(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

typedef struct _SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
} SERVICE_TABLE_ENTRYW, *LPSERVICE_TABLE_ENTRYW;

// Control manager. Opening the manager needs read access to the machine hive; SC_MANAGER_CREATE_SERVICE
// and the other writing rights, and the service rights that change, start, stop or delete a
// service, need an administrator (a process that may write HKLM): ERROR_ACCESS_DENIED otherwise.
WINPORT_EXTERN_C WINPORT_API SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access);
WINPORT_EXTERN_C WINPORT_API SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access);
WINPORT_EXTERN_C WINPORT_API SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR display_name,
                                                      DWORD access, DWORD type, DWORD start_type,
                                                      DWORD error_control, LPCWSTR binary_path, LPCWSTR group,
                                                      LPDWORD tag_id, LPCWSTR dependencies, LPCWSTR account,
                                                      LPCWSTR password);
WINPORT_EXTERN_C WINPORT_API SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access);
WINPORT_EXTERN_C WINPORT_API SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access);
// Starts the program and returns without waiting for it to report; ServiceMain gets the service
// name followed by `args`.
WINPORT_EXTERN_C WINPORT_API BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* args);
WINPORT_EXTERN_C WINPORT_API BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* args);
// Hands the control to the service's HandlerEx and waits for its answer (up to 30 s), not for the
// state change the control asks for.
WINPORT_EXTERN_C WINPORT_API BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
WINPORT_EXTERN_C WINPORT_API BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
WINPORT_EXTERN_C WINPORT_API BOOL QueryServiceStatusEx(SC_HANDLE service, DWORD level, LPBYTE buffer, DWORD size,
                                                       LPDWORD needed);
WINPORT_EXTERN_C WINPORT_API BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD type, DWORD start_type,
                                                       DWORD error_control, LPCWSTR binary_path, LPCWSTR group,
                                                       LPDWORD tag_id, LPCWSTR dependencies, LPCWSTR account,
                                                       LPCWSTR password, LPCWSTR display_name);
WINPORT_EXTERN_C WINPORT_API BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD level, LPVOID info);
// A stopped service is removed at once; a running one is marked (DeleteFlag) and removed when it
// stops. Later calls on a marked service fail with ERROR_SERVICE_MARKED_FOR_DELETE.
WINPORT_EXTERN_C WINPORT_API BOOL DeleteService(SC_HANDLE service);
WINPORT_EXTERN_C WINPORT_API BOOL CloseServiceHandle(SC_HANDLE handle);

// Service side. The dispatcher fails at once with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT unless
// StartService started this process. It runs ServiceMain on a thread of its own and HandlerEx on
// the calling (main) thread, and returns once the service has reported SERVICE_STOPPED (or its
// ServiceMain returned without registering a handler).
WINPORT_EXTERN_C WINPORT_API BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);
WINPORT_EXTERN_C WINPORT_API SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR name,
                                                                                 LPHANDLER_FUNCTION_EX handler,
                                                                                 LPVOID context);
WINPORT_EXTERN_C WINPORT_API BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status);

#ifdef __cplusplus
#include <string>
#include <vector>
namespace winport {

// Registry key of the service configurations, below HKLM.
constexpr const wchar_t* kServicesKey = L"SYSTEM\\CurrentControlSet\\Services";

// Delivers a control to a running service of this process: the dispatcher's main thread calls
// HandlerEx(control, event_type, copy of `data`, context) without waiting here. This is the entry
// for device events (SERVICE_CONTROL_DEVICEEVENT with a DBT_* code and a DEV_BROADCAST_HDR) and
// session changes (SERVICE_CONTROL_SESSIONCHANGE with a WTS_* code and a WTSSESSION_NOTIFICATION).
// A session change reaches only a service that accepts SERVICE_ACCEPT_SESSIONCHANGE. False with the
// last error set when the handle is not a registered service of this process.
WINPORT_API bool service_post_control(SERVICE_STATUS_HANDLE handle, DWORD control, DWORD event_type,
                                      const void* data, size_t size);

// The same control sent from another process over the service's control socket; waits for
// HandlerEx's answer like ControlService. Only root or the user the service runs as may send it.
WINPORT_API DWORD service_send_control(const std::wstring& name, DWORD control, DWORD event_type,
                                       const void* data, size_t size);

// "Boot": lays out the machine root and its runtime folder (lay_out_root), then starts every
// service whose Start is SERVICE_AUTO_START, dependencies that are installed services first.
// Returns the names that failed to start, with their errors (an empty name: the machine root).
WINPORT_API std::vector<std::pair<std::wstring, DWORD>> service_boot();

}  // namespace winport
#endif
