// Windows scalar, handle and struct types as the suite uses them, on Linux.
// DWORD/LONG/ULONG are 32-bit; handles and *_PTR are pointer-sized; WCHAR is wchar_t.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cwchar>

// Gives each exported function default ELF visibility, so it stays callable from outside the
// shared library even when the library is built with hidden visibility.
#define WINPORT_API __attribute__((visibility("default")))
#ifdef __cplusplus
// Under C++ the functions get unmangled C names, so C and C++ callers link to the same symbols;
// under C the macro expands to nothing.
#define WINPORT_EXTERN_C extern "C"
#else
#define WINPORT_EXTERN_C
#endif
#define WINAPI
#define CALLBACK
#define APIENTRY
#define STDMETHODCALLTYPE
#define __stdcall
#define __cdecl

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t UINT;
// This is uint32_t rather than unsigned long, which is 64 bits on LP64 Linux, so structs built
// from ULONG and LONG keep their 32-bit field sizes.
typedef uint32_t ULONG;
typedef int32_t INT;
typedef int32_t LONG;
// BOOL is a 32-bit int, not bool: any nonzero value is true, so a test against TRUE can miss a
// true result.
typedef int32_t BOOL;
typedef uint8_t BOOLEAN;
typedef char CHAR;
typedef unsigned char UCHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
// wchar_t is 32 bits with glibc, so a WCHAR string holds one code point per unit, unlike the
// 16-bit units behind BSTR.
typedef wchar_t WCHAR;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORD64;
typedef uint64_t QWORD;
typedef size_t SIZE_T;
typedef intptr_t SSIZE_T;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t UINT_PTR;
typedef uintptr_t DWORD_PTR;
typedef intptr_t LONG_PTR;
typedef intptr_t INT_PTR;
// WPARAM is unsigned while LPARAM and LRESULT are signed, and all three are pointer-sized, so a
// pointer fits in lParam or in a result.
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
// HRESULT is signed, so SUCCEEDED and FAILED can read the outcome from the sign bit alone.
typedef int32_t HRESULT;
typedef int32_t NTSTATUS;
typedef LONG SECURITY_STATUS;
typedef WORD LANGID;
typedef DWORD LCID;
typedef UINT ALG_ID;
typedef DWORD ACCESS_MASK;
typedef ACCESS_MASK REGSAM;
typedef float FLOAT;
typedef void VOID;

typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef LONG* PLONG;
typedef LONG* LPLONG;
typedef ULONG* PULONG;
typedef BOOL* PBOOL;
typedef BOOL* LPBOOL;
typedef WORD* PWORD;
typedef UINT* PUINT;
typedef CHAR* PCHAR;
typedef CHAR* LPSTR;
typedef CHAR* PSTR;
typedef const CHAR* LPCSTR;
typedef const CHAR* PCSTR;
typedef const CHAR* LPCCH;
typedef WCHAR* PWCHAR;
typedef WCHAR* LPWSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;
typedef const WCHAR* LPCWCH;
typedef CHAR* LPCH;
typedef WCHAR* LPWCH;
typedef SIZE_T* PSIZE_T;
typedef ULONG_PTR* PULONG_PTR;
#ifdef UNICODE
typedef WCHAR TCHAR;
#else
typedef CHAR TCHAR;
#endif
typedef TCHAR* LPTSTR;
typedef const TCHAR* LPCTSTR;

// Handles: pointer-sized, identity only.
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE* LPHANDLE;
// Each handle becomes a pointer to its own struct type, so passing an HKEY where an HWND is
// expected fails to compile; the member keeps the struct non-empty, as standard C requires.
#define WINPORT_DECLARE_HANDLE(name) \
  struct name##__ {                  \
    int unused;                      \
  };                                 \
  typedef struct name##__* name
WINPORT_DECLARE_HANDLE(HWND);
WINPORT_DECLARE_HANDLE(HKEY);
WINPORT_DECLARE_HANDLE(HINSTANCE);
WINPORT_DECLARE_HANDLE(HRSRC);
WINPORT_DECLARE_HANDLE(SC_HANDLE);
WINPORT_DECLARE_HANDLE(SERVICE_STATUS_HANDLE);
WINPORT_DECLARE_HANDLE(HICON);
WINPORT_DECLARE_HANDLE(HMENU);
typedef HINSTANCE HMODULE;
typedef HKEY* PHKEY;
typedef HANDLE HGLOBAL;
typedef HANDLE HLOCAL;
typedef PVOID HDEVNOTIFY;
typedef PVOID HDEVINFO;
typedef PVOID HCERTSTORE;
typedef PVOID HINTERNET;
typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTKEY;
typedef ULONG_PTR HCRYPTHASH;
typedef UINT_PTR SOCKET;
typedef WCHAR OLECHAR;
// COM's own string: UTF-16 code units after a 4-byte byte-length prefix, as COM keeps it. It is
// made from wide text by SysAllocString* and read back as wide text with winport::bstr_to_wide.
typedef char16_t* BSTR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu
// This value is the all-ones pointer, not null, so a returned HANDLE has to be checked against
// whichever failure value that call uses.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define WM_USER 0x0400

// MAKEWORD puts a in the low byte and b in the high byte: MAKEWORD(0x34, 0x12) gives 0x1234.
#define MAKEWORD(a, b) ((WORD)(((BYTE)((DWORD_PTR)(a)&0xff)) | ((WORD)((BYTE)((DWORD_PTR)(b)&0xff))) << 8))
// MAKELONG(0x5678, 0x1234) gives 0x12345678; each half is first cut to 16 bits.
#define MAKELONG(a, b) ((LONG)(((WORD)((DWORD_PTR)(a)&0xffff)) | ((DWORD)((WORD)((DWORD_PTR)(b)&0xffff))) << 16))
#define LOWORD(l) ((WORD)((DWORD_PTR)(l)&0xffff))
// The DWORD_PTR cast lets a pointer or an LPARAM be split as well: HIWORD(0x12345678) is 0x1234.
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
#define LOBYTE(w) ((BYTE)((DWORD_PTR)(w)&0xff))
#define HIBYTE(w) ((BYTE)((((DWORD_PTR)(w)) >> 8) & 0xff))
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCE MAKEINTRESOURCEA
// Any value below 0x10000 counts as a numeric resource ID, not a string: MAKEINTRESOURCE(101) is
// the pointer 0x65 and passes this test.
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
// Only the sign decides the outcome, so a positive code such as 1 also counts as success.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define NT_SUCCESS(s) (((NTSTATUS)(s)) >= 0)
// Use ARRAYSIZE only on a real array; applied to a pointer it divides the pointer's size by the
// element size.
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#define _countof(a) (sizeof(a) / sizeof((a)[0]))

typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef GUID* LPGUID;

// The two halves form one 64-bit count, joined as ((uint64_t)high << 32) | low; two DWORDs give
// the struct 4-byte alignment.
typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

// On a little-endian machine, u.LowPart and u.HighPart overlay the low and high 32 bits of
// QuadPart.
typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// Opaque: winport keeps only whether a NULL DACL (shared by every user) was asked for.
typedef struct _SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  BOOL NullDacl;
  void* Reserved[4];
} SECURITY_DESCRIPTOR, *PSECURITY_DESCRIPTOR;

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  // Points to a SECURITY_DESCRIPTOR, or is null.
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct tagPOINT {
  LONG x;
  LONG y;
} POINT, *PPOINT, *LPPOINT;

typedef struct tagRECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT, *PRECT, *LPRECT;

typedef struct tagMSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
} MSG, *PMSG, *LPMSG;
