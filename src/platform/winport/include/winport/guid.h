// GUIDs: creation from the system's random generator and the text forms.
#pragma once
#include "winport/error.h"

typedef GUID UUID;
typedef LONG RPC_STATUS;
typedef unsigned char* RPC_CSTR;
typedef WCHAR* RPC_WSTR;

#define RPC_S_OK 0
#define RPC_S_OUT_OF_MEMORY 14
#define RPC_S_INVALID_STRING_UUID 1705

// A random (version 4) GUID. S_OK, or E_FAIL when the generator cannot be read.
WINPORT_EXTERN_C WINPORT_API HRESULT CoCreateGuid(GUID* guid);
// Parses "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (hex digits of either case, no braces); a null text
// gives the nil GUID. RPC_S_OK or RPC_S_INVALID_STRING_UUID.
WINPORT_EXTERN_C WINPORT_API RPC_STATUS UuidFromStringA(RPC_CSTR text, UUID* uuid);
WINPORT_EXTERN_C WINPORT_API RPC_STATUS UuidFromStringW(RPC_WSTR text, UUID* uuid);
