// PC/SC (winscard) over pcsc-lite. The functions are winport-typed and exported as winport_SCard*;
// the Windows names are inline forwarders, so nothing here interposes on libpcsclite's own SCard*
// symbols. Context and card handles are pointer-sized and hold pcsc-lite's values unchanged.
#pragma once
#include "winport/types.h"

// A read-only byte pointer, used for the send buffer of SCardTransmit.
typedef const BYTE* LPCBYTE;
typedef ULONG_PTR SCARDCONTEXT;
typedef SCARDCONTEXT* PSCARDCONTEXT;
typedef SCARDCONTEXT* LPSCARDCONTEXT;
typedef ULONG_PTR SCARDHANDLE;
typedef SCARDHANDLE* PSCARDHANDLE;
typedef SCARDHANDLE* LPSCARDHANDLE;

// This holds the protocol (one of the SCARD_PROTOCOL_* values) and the length in bytes of the
// protocol control information. With two DWORDs, that length is 8.
typedef struct _SCARD_IO_REQUEST {
  DWORD dwProtocol;
  DWORD cbPciLength;
} SCARD_IO_REQUEST, *PSCARD_IO_REQUEST, *LPSCARD_IO_REQUEST;
typedef const SCARD_IO_REQUEST* LPCSCARD_IO_REQUEST;

// Each failure code has bit 31 set, so after the LONG cast it is negative. For example,
// (LONG)0x80100001 is below zero, while success is exactly 0. This holds for the SCARD_W_*
// warnings too, so callers should compare against SCARD_S_SUCCESS, not treat warnings as success.
#define SCARD_S_SUCCESS ((LONG)0x00000000)
#define SCARD_F_INTERNAL_ERROR ((LONG)0x80100001)
#define SCARD_E_INVALID_HANDLE ((LONG)0x80100003)
#define SCARD_E_INVALID_PARAMETER ((LONG)0x80100004)
#define SCARD_E_NO_MEMORY ((LONG)0x80100006)
#define SCARD_E_INSUFFICIENT_BUFFER ((LONG)0x80100008)
#define SCARD_E_UNKNOWN_READER ((LONG)0x80100009)
#define SCARD_E_TIMEOUT ((LONG)0x8010000A)
#define SCARD_E_SHARING_VIOLATION ((LONG)0x8010000B)
#define SCARD_E_NO_SMARTCARD ((LONG)0x8010000C)
#define SCARD_E_PROTO_MISMATCH ((LONG)0x8010000F)
#define SCARD_E_NOT_READY ((LONG)0x80100010)
#define SCARD_E_INVALID_VALUE ((LONG)0x80100011)
#define SCARD_F_COMM_ERROR ((LONG)0x80100013)
#define SCARD_E_READER_UNAVAILABLE ((LONG)0x80100017)
#define SCARD_E_NO_SERVICE ((LONG)0x8010001D)
#define SCARD_E_SERVICE_STOPPED ((LONG)0x8010001E)
#define SCARD_E_NO_READERS_AVAILABLE ((LONG)0x8010002E)
#define SCARD_W_UNRESPONSIVE_CARD ((LONG)0x80100066)
#define SCARD_W_UNPOWERED_CARD ((LONG)0x80100067)
#define SCARD_W_RESET_CARD ((LONG)0x80100068)
#define SCARD_W_REMOVED_CARD ((LONG)0x80100069)

// The scope argument of SCardEstablishContext.
#define SCARD_SCOPE_USER 0
#define SCARD_SCOPE_TERMINAL 1
#define SCARD_SCOPE_SYSTEM 2

// The share argument of SCardConnect.
#define SCARD_SHARE_EXCLUSIVE 1
#define SCARD_SHARE_SHARED 2
#define SCARD_SHARE_DIRECT 3

// These are bits, so the protocols argument of SCardConnect can OR them. For example, T0 | T1 is
// 0x3 and accepts either. The active output then names the one chosen.
#define SCARD_PROTOCOL_UNDEFINED 0x00000000
#define SCARD_PROTOCOL_T0 0x00000001
#define SCARD_PROTOCOL_T1 0x00000002
#define SCARD_PROTOCOL_RAW 0x00010000

// The disposition argument of SCardDisconnect, saying what happens to the card when the handle
// closes.
#define SCARD_LEAVE_CARD 0
#define SCARD_RESET_CARD 1
#define SCARD_UNPOWER_CARD 2
#define SCARD_EJECT_CARD 3

// Protocol control information; a send PCI of NULL means the card connection's active protocol.
WINPORT_EXTERN_C WINPORT_API const SCARD_IO_REQUEST winport_g_rgSCardT0Pci;
// The T=1 and raw PCIs, declared like the T=0 one above.
WINPORT_EXTERN_C WINPORT_API const SCARD_IO_REQUEST winport_g_rgSCardT1Pci;
WINPORT_EXTERN_C WINPORT_API const SCARD_IO_REQUEST winport_g_rgSCardRawPci;
// Each macro yields the address of the exported constant, so it can be passed straight where an
// LPCSCARD_IO_REQUEST is expected.
#define SCARD_PCI_T0 (&winport_g_rgSCardT0Pci)
#define SCARD_PCI_T1 (&winport_g_rgSCardT1Pci)
#define SCARD_PCI_RAW (&winport_g_rgSCardRawPci)

// On success the new context is written to *context. That context is later passed to the reader
// calls and finally to SCardReleaseContext.
WINPORT_EXTERN_C WINPORT_API LONG winport_SCardEstablishContext(DWORD scope, LPCVOID reserved1, LPCVOID reserved2,
                                                                 LPSCARDCONTEXT context);
WINPORT_EXTERN_C WINPORT_API LONG winport_SCardReleaseContext(SCARDCONTEXT context);
// Groups must be NULL. A NULL buffer asks for the size (in characters, final NUL included).
// Names come as a multi-string: A in code page 936, W as wide characters.
WINPORT_EXTERN_C WINPORT_API LONG winport_SCardListReadersA(SCARDCONTEXT context, LPCSTR groups, LPSTR readers,
                                                             LPDWORD chars);
// The wide form of the call above; chars counts wchar_t units here.
WINPORT_EXTERN_C WINPORT_API LONG winport_SCardListReadersW(SCARDCONTEXT context, LPCWSTR groups, LPWSTR readers,
                                                             LPDWORD chars);
// On success the card handle goes to *card and the protocol in use goes to *active. That protocol
// is the one a NULL send PCI later stands for in SCardTransmit.
WINPORT_EXTERN_C WINPORT_API LONG winport_SCardConnectA(SCARDCONTEXT context, LPCSTR reader, DWORD share,
                                                         DWORD protocols, LPSCARDHANDLE card, LPDWORD active);
WINPORT_EXTERN_C WINPORT_API LONG winport_SCardConnectW(SCARDCONTEXT context, LPCWSTR reader, DWORD share,
                                                         DWORD protocols, LPSCARDHANDLE card, LPDWORD active);
// The disposition is one of the SCARD_*_CARD values above.
WINPORT_EXTERN_C WINPORT_API LONG winport_SCardDisconnect(SCARDHANDLE card, DWORD disposition);
// Following the PC/SC convention, recv_len is in and out: it holds the capacity of recv on entry
// and the number of bytes received on return.
WINPORT_EXTERN_C WINPORT_API LONG winport_SCardTransmit(SCARDHANDLE card, LPCSCARD_IO_REQUEST send_pci,
                                                         LPCBYTE send, DWORD send_len, LPSCARD_IO_REQUEST recv_pci,
                                                         LPBYTE recv, LPDWORD recv_len);

#ifndef WINPORT_NO_SCARD_FORWARDERS
// Defining WINPORT_NO_SCARD_FORWARDERS before the include leaves only the winport_ names declared.
// A file can then declare the SCard* names itself without a clash. Each forwarder is static
// inline, so it emits no exported symbol.
static inline LONG SCardEstablishContext(DWORD scope, LPCVOID r1, LPCVOID r2, LPSCARDCONTEXT context) {
  return winport_SCardEstablishContext(scope, r1, r2, context);
}
static inline LONG SCardReleaseContext(SCARDCONTEXT context) { return winport_SCardReleaseContext(context); }
static inline LONG SCardListReadersA(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD chars) {
  return winport_SCardListReadersA(context, groups, readers, chars);
}
static inline LONG SCardListReadersW(SCARDCONTEXT context, LPCWSTR groups, LPWSTR readers, LPDWORD chars) {
  return winport_SCardListReadersW(context, groups, readers, chars);
}
static inline LONG SCardConnectA(SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols,
                                 LPSCARDHANDLE card, LPDWORD active) {
  return winport_SCardConnectA(context, reader, share, protocols, card, active);
}
static inline LONG SCardConnectW(SCARDCONTEXT context, LPCWSTR reader, DWORD share, DWORD protocols,
                                 LPSCARDHANDLE card, LPDWORD active) {
  return winport_SCardConnectW(context, reader, share, protocols, card, active);
}
static inline LONG SCardDisconnect(SCARDHANDLE card, DWORD disposition) {
  return winport_SCardDisconnect(card, disposition);
}
// The arguments pass through unchanged and in the same order, so the Windows name behaves as the
// winport_ function does.
static inline LONG SCardTransmit(SCARDHANDLE card, LPCSCARD_IO_REQUEST send_pci, LPCBYTE send, DWORD send_len,
                                 LPSCARD_IO_REQUEST recv_pci, LPBYTE recv, LPDWORD recv_len) {
  return winport_SCardTransmit(card, send_pci, send, send_len, recv_pci, recv, recv_len);
}
#endif
