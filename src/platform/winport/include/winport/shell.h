// ShellExecute(Ex): "open" (or no verb) runs a program with its parameters and working folder, or
// hands a document, folder or URL to the desktop's opener; "runas" runs the program as it is, with
// no raised rights. The opener is the program named by HKLM\SOFTWARE\winport\Shell "Opener"
// (default "xdg-open"); without it the call fails with SE_ERR_NOASSOC.
#pragma once
#include "winport/process.h"
#include "winport/ui.h"

#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_NOASSOC 31
#define ERROR_NO_ASSOCIATION 1155L

#define SEE_MASK_DEFAULT 0x00000000
#define SEE_MASK_NOCLOSEPROCESS 0x00000040
#define SEE_MASK_FLAG_NO_UI 0x00000400
#define SEE_MASK_NOASYNC 0x00000100

typedef struct _SHELLEXECUTEINFOW {
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  LPCWSTR lpVerb;
  LPCWSTR lpFile;
  LPCWSTR lpParameters;
  LPCWSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  void* lpIDList;
  LPCWSTR lpClass;
  HKEY hkeyClass;
  DWORD dwHotKey;
  HANDLE hIcon;
  HANDLE hProcess;
} SHELLEXECUTEINFOW, *LPSHELLEXECUTEINFOW;

typedef struct _SHELLEXECUTEINFOA {
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  LPCSTR lpVerb;
  LPCSTR lpFile;
  LPCSTR lpParameters;
  LPCSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  void* lpIDList;
  LPCSTR lpClass;
  HKEY hkeyClass;
  DWORD dwHotKey;
  HANDLE hIcon;
  HANDLE hProcess;
} SHELLEXECUTEINFOA, *LPSHELLEXECUTEINFOA;

// A result above 32 means success; otherwise it is the error (2 file not found, 31 no opener).
WINPORT_EXTERN_C WINPORT_API HINSTANCE ShellExecuteW(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters,
                                                     LPCWSTR directory, int show);
WINPORT_EXTERN_C WINPORT_API HINSTANCE ShellExecuteA(HWND owner, LPCSTR verb, LPCSTR file, LPCSTR parameters,
                                                     LPCSTR directory, int show);
WINPORT_EXTERN_C WINPORT_API BOOL ShellExecuteExW(LPSHELLEXECUTEINFOW info);
WINPORT_EXTERN_C WINPORT_API BOOL ShellExecuteExA(LPSHELLEXECUTEINFOA info);

// The arguments of a command line by the Windows rules; an empty (or null) line gives the running
// program's path. One LocalAlloc block holds the array (ended by a null) and the texts: free it
// with LocalFree. Null with ERROR_INVALID_PARAMETER when `count` is null.
WINPORT_EXTERN_C WINPORT_API LPWSTR* CommandLineToArgvW(LPCWSTR line, int* count);
