// Modules: LoadLibrary and friends. "X.dll" (or "X") opens libX.so, searched in the calling
// module's folder, the program's folder, then the process's library path (LD_LIBRARY_PATH, then
// the folder of libwinport.so); bare names are never searched on the system path. System names
// ("kernel32", "Wtsapi32.dll", ...) resolve to winport itself, whatever their case.
#pragma once
#include "winport/types.h"
#include "winport/error.h"
#ifdef __cplusplus
#include <string>
#endif

typedef INT_PTR(WINAPI* FARPROC)();

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004

WINPORT_EXTERN_C WINPORT_API HMODULE LoadLibraryW(LPCWSTR name);
WINPORT_EXTERN_C WINPORT_API HMODULE LoadLibraryA(LPCSTR name);
WINPORT_EXTERN_C WINPORT_API HMODULE LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags);
WINPORT_EXTERN_C WINPORT_API HMODULE LoadLibraryExA(LPCSTR name, HANDLE file, DWORD flags);
WINPORT_EXTERN_C WINPORT_API FARPROC GetProcAddress(HMODULE module, LPCSTR name);
WINPORT_EXTERN_C WINPORT_API BOOL FreeLibrary(HMODULE module);
// NULL names the program itself.
WINPORT_EXTERN_C WINPORT_API HMODULE GetModuleHandleW(LPCWSTR name);
WINPORT_EXTERN_C WINPORT_API HMODULE GetModuleHandleA(LPCSTR name);
WINPORT_EXTERN_C WINPORT_API BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module);
WINPORT_EXTERN_C WINPORT_API BOOL GetModuleHandleExA(DWORD flags, LPCSTR name, HMODULE* module);
// The real path of a module (the program for NULL; any address inside a module names that module).
// A short buffer receives the cut, terminated text, the result is `size` and the last error
// ERROR_INSUFFICIENT_BUFFER.
WINPORT_EXTERN_C WINPORT_API DWORD GetModuleFileNameW(HMODULE module, LPWSTR name, DWORD size);
WINPORT_EXTERN_C WINPORT_API DWORD GetModuleFileNameA(HMODULE module, LPSTR name, DWORD size);

#ifdef __cplusplus
namespace winport {
// The file a module name opens ("X.dll" -> libX.so in the searched folders); empty when none.
// `caller` is an address inside the calling module.
WINPORT_API std::string find_library(const std::string& name, const void* caller);
// True for the names of the system libraries that winport stands for.
WINPORT_API bool is_system_module(const std::string& name);
// The file of the loaded image (program or shared library) that holds `addr` (pass a function of
// the caller's own image), as it was loaded; empty when unknown.
WINPORT_API std::string image_path_of(const void* addr);
// The folder of that image (no trailing separator); "." when unknown.
WINPORT_API std::string image_folder_of(const void* addr);
}  // namespace winport
#endif
