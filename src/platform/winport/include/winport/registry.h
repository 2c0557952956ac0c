// The registry, kept in SQLite databases under the machine root: the machine hive (HKLM, and the
// machine part of HKCR) in <root>/registry/machine.db, writable by root only; each user's hive
// (HKCU, and the user part of HKCR) in <root>/Users/<user>/registry.db. HKU\<uid> is a user's hive.
// Predefined keys are the sign-extended 32-bit values, as in a 64-bit Windows process.
#pragma once
#include "winport/types.h"
#include "winport/error.h"

// On a 64-bit build, casting through LONG makes the value negative before it widens, so 0x80000000
// becomes 0xFFFFFFFF80000000 as an HKEY. A zero-extended 0x80000000 would not compare equal to it.
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))

// Value type codes. Only these seven have names here. Codes 5, 6 and 8 to 10 fall between them and
// have no macro in this header.
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

#ifndef ERROR_REGISTRY_IO_FAILED
// The guard lets a definition that comes earlier, such as one from winport/error.h, win without a
// redefinition warning.
#define ERROR_REGISTRY_IO_FAILED 1016L
#endif

// This is zero, so passing it as the options argument sets no bits.
#define REG_OPTION_NON_VOLATILE 0x00000000
// These are the two values RegCreateKeyEx reports through its disposition pointer: a new key was
// made, or an existing key was opened.
#define REG_CREATED_NEW_KEY 0x00000001
#define REG_OPENED_EXISTING_KEY 0x00000002

// These are single access bits that are ORed into a REGSAM. The composite rights below are built
// from them.
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
// 0x20019 = 0x20000 | KEY_QUERY_VALUE (0x1) | KEY_ENUMERATE_SUB_KEYS (0x8) | KEY_NOTIFY (0x10).
#define KEY_READ 0x20019
// 0x20006 = 0x20000 | KEY_SET_VALUE (0x2) | KEY_CREATE_SUB_KEY (0x4).
#define KEY_WRITE 0x20006
// This has the same value as KEY_READ, so a test for one also matches the other.
#define KEY_EXECUTE 0x20019
#define KEY_CREATE_LINK 0x0020
// 0xF003F = 0xF0000 | 0x3F, where 0x3F is the six low key rights from KEY_QUERY_VALUE (0x1) up to
// KEY_CREATE_LINK (0x20).
#define KEY_ALL_ACCESS 0xF003F

// Every registry call returns its status as a LONG rather than a BOOL. Each call comes in an A
// form taking narrow strings and a W form taking wide strings.
WINPORT_EXTERN_C WINPORT_API LONG RegOpenKeyExA(HKEY key, LPCSTR sub, DWORD options, REGSAM sam, PHKEY result);
WINPORT_EXTERN_C WINPORT_API LONG RegOpenKeyExW(HKEY key, LPCWSTR sub, DWORD options, REGSAM sam, PHKEY result);
WINPORT_EXTERN_C WINPORT_API LONG RegCreateKeyExA(HKEY key, LPCSTR sub, DWORD reserved, LPSTR cls, DWORD options,
                                                  REGSAM sam, LPSECURITY_ATTRIBUTES sa, PHKEY result,
                                                  LPDWORD disposition);
WINPORT_EXTERN_C WINPORT_API LONG RegCreateKeyExW(HKEY key, LPCWSTR sub, DWORD reserved, LPWSTR cls,
                                                  DWORD options, REGSAM sam, LPSECURITY_ATTRIBUTES sa,
                                                  PHKEY result, LPDWORD disposition);
WINPORT_EXTERN_C WINPORT_API LONG RegCloseKey(HKEY key);
WINPORT_EXTERN_C WINPORT_API LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type,
                                                   LPBYTE data, LPDWORD size);
WINPORT_EXTERN_C WINPORT_API LONG RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type,
                                                   LPBYTE data, LPDWORD size);
WINPORT_EXTERN_C WINPORT_API LONG RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type,
                                                 const BYTE* data, DWORD size);
WINPORT_EXTERN_C WINPORT_API LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type,
                                                 const BYTE* data, DWORD size);
WINPORT_EXTERN_C WINPORT_API LONG RegDeleteValueA(HKEY key, LPCSTR name);
WINPORT_EXTERN_C WINPORT_API LONG RegDeleteValueW(HKEY key, LPCWSTR name);
WINPORT_EXTERN_C WINPORT_API LONG RegDeleteKeyA(HKEY key, LPCSTR sub);
WINPORT_EXTERN_C WINPORT_API LONG RegDeleteKeyW(HKEY key, LPCWSTR sub);
WINPORT_EXTERN_C WINPORT_API LONG RegDeleteTreeA(HKEY key, LPCSTR sub);
WINPORT_EXTERN_C WINPORT_API LONG RegDeleteTreeW(HKEY key, LPCWSTR sub);
// The plain form takes the name buffer size by value. The Ex form below takes name_chars through a
// pointer.
WINPORT_EXTERN_C WINPORT_API LONG RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD name_size);
WINPORT_EXTERN_C WINPORT_API LONG RegEnumKeyW(HKEY key, DWORD index, LPWSTR name, DWORD name_size);
WINPORT_EXTERN_C WINPORT_API LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD name_chars,
                                                LPDWORD reserved, LPSTR cls, LPDWORD cls_chars,
                                                PFILETIME last_write);
WINPORT_EXTERN_C WINPORT_API LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_chars,
                                                LPDWORD reserved, LPWSTR cls, LPDWORD cls_chars,
                                                PFILETIME last_write);
WINPORT_EXTERN_C WINPORT_API LONG RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD name_chars,
                                                LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
WINPORT_EXTERN_C WINPORT_API LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_chars,
                                                LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
// Only a wide form of this query is declared.
WINPORT_EXTERN_C WINPORT_API LONG RegQueryInfoKeyW(HKEY key, LPWSTR cls, LPDWORD cls_chars, LPDWORD reserved,
                                                   LPDWORD subkeys, LPDWORD max_subkey_len, LPDWORD max_cls_len,
                                                   LPDWORD values, LPDWORD max_value_name_len,
                                                   LPDWORD max_value_len, LPDWORD security, PFILETIME last_write);
WINPORT_EXTERN_C WINPORT_API LONG RegOverridePredefKey(HKEY key, HKEY new_key);
