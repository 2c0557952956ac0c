// winport's PC/SC functions: argument checks, text conversion and the multi-string reader lists;
// pcsc-lite is reached through pcsc_bridge.
#include "winport/scard.h"

#include <cstring>
#include <string>
#include <vector>

#include "pcsc_bridge.h"
#include "winport/text.h"

// Protocol headers that callers pass to winport_SCardTransmit, of which only dwProtocol is read.
WINPORT_EXTERN_C WINPORT_API const SCARD_IO_REQUEST winport_g_rgSCardT0Pci = {SCARD_PROTOCOL_T0,
                                                                              sizeof(SCARD_IO_REQUEST)};
WINPORT_EXTERN_C WINPORT_API const SCARD_IO_REQUEST winport_g_rgSCardT1Pci = {SCARD_PROTOCOL_T1,
                                                                              sizeof(SCARD_IO_REQUEST)};
WINPORT_EXTERN_C WINPORT_API const SCARD_IO_REQUEST winport_g_rgSCardRawPci = {SCARD_PROTOCOL_RAW,
                                                                               sizeof(SCARD_IO_REQUEST)};

namespace {

// Copies a multi-string of `total` characters (final NUL included) or answers its size.
template <typename C>
LONG hand_out(const std::vector<std::basic_string<C>>& names, C* out, LPDWORD chars) {
  // The size is in characters: each name plus its NUL, plus one NUL closing the list. Example:
  // names "A" and "BC" give 1 + 2 + 3 = 6.
  size_t total = 1;
  for (const auto& n : names) total += n.size() + 1;
  // An empty list is handed out as two NULs, so total is 2.
  if (names.empty()) total = 2;
  if (total > 0xFFFFFFFFu) return SCARD_E_NO_MEMORY;
  // A null buffer is a size query: the needed total goes back in *chars.
  if (!out) {
    *chars = DWORD(total);
    return SCARD_S_SUCCESS;
  }
  // A buffer that is too small gets the needed size and an error, and nothing is written.
  if (*chars < total) {
    *chars = DWORD(total);
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  C* p = out;
  for (const auto& n : names) {
    std::memcpy(p, n.data(), n.size() * sizeof(C));
    p += n.size();
    *p++ = 0;
  }
  *p++ = 0;
  // For an empty list, a second NUL follows the first, filling both characters counted in total.
  if (names.empty()) *p = 0;
  *chars = DWORD(total);
  return SCARD_S_SUCCESS;
}

LONG connect_utf8(SCARDCONTEXT context, const std::string& reader, DWORD share, DWORD protocols, LPSCARDHANDLE card,
                  LPDWORD active) {
  // An empty reader name is refused before reaching pcsc-lite.
  if (!card || reader.empty()) return SCARD_E_INVALID_PARAMETER;
  uintptr_t h = 0;
  uint32_t proto = 0;
  LONG rv = winport::pcsc::connect(context, reader, share, protocols, &h, &proto);
  *card = rv == SCARD_S_SUCCESS ? h : 0;
  // proto is still 0 when the connect failed.
  if (active) *active = proto;
  return rv;
}

}  // namespace

WINPORT_EXTERN_C WINPORT_API LONG winport_SCardEstablishContext(DWORD scope, LPCVOID, LPCVOID,
                                                                 LPSCARDCONTEXT context) {
  if (!context) return SCARD_E_INVALID_PARAMETER;
  uintptr_t c = 0;
  LONG rv = winport::pcsc::establish(scope, &c);
  *context = c;
  return rv;
}

WINPORT_EXTERN_C WINPORT_API LONG winport_SCardReleaseContext(SCARDCONTEXT context) {
  return winport::pcsc::release(context);
}

WINPORT_EXTERN_C WINPORT_API LONG winport_SCardListReadersA(SCARDCONTEXT context, LPCSTR groups, LPSTR readers,
                                                             LPDWORD chars) {
  // Reader groups are not supported, so any groups argument is refused.
  if (!chars || groups) return SCARD_E_INVALID_PARAMETER;
  std::vector<std::string> names;
  LONG rv = winport::pcsc::list_readers(context, names);
  if (rv != SCARD_S_SUCCESS) return rv;
  // pcsc-lite gives names in UTF-8. The A variant converts them to the ANSI code page first, so
  // sizes are counted on the converted text.
  for (auto& n : names) n = winport::utf8_to_acp(n);
  return hand_out(names, readers, chars);
}

WINPORT_EXTERN_C WINPORT_API LONG winport_SCardListReadersW(SCARDCONTEXT context, LPCWSTR groups, LPWSTR readers,
                                                             LPDWORD chars) {
  if (!chars || groups) return SCARD_E_INVALID_PARAMETER;
  std::vector<std::string> names;
  LONG rv = winport::pcsc::list_readers(context, names);
  if (rv != SCARD_S_SUCCESS) return rv;
  std::vector<std::wstring> wide;
  // The W variant counts sizes in wide characters of the converted names.
  for (const auto& n : names) wide.push_back(winport::utf8_to_wide(n));
  return hand_out(wide, readers, chars);
}

WINPORT_EXTERN_C WINPORT_API LONG winport_SCardConnectA(SCARDCONTEXT context, LPCSTR reader, DWORD share,
                                                         DWORD protocols, LPSCARDHANDLE card, LPDWORD active) {
  if (!reader) return SCARD_E_INVALID_PARAMETER;
  // The ANSI name is converted to UTF-8 for pcsc-lite.
  return connect_utf8(context, winport::acp_to_utf8(reader), share, protocols, card, active);
}

WINPORT_EXTERN_C WINPORT_API LONG winport_SCardConnectW(SCARDCONTEXT context, LPCWSTR reader, DWORD share,
                                                         DWORD protocols, LPSCARDHANDLE card, LPDWORD active) {
  if (!reader) return SCARD_E_INVALID_PARAMETER;
  return connect_utf8(context, winport::wide_to_utf8(reader), share, protocols, card, active);
}

WINPORT_EXTERN_C WINPORT_API LONG winport_SCardDisconnect(SCARDHANDLE card, DWORD disposition) {
  return winport::pcsc::disconnect(card, disposition);
}

WINPORT_EXTERN_C WINPORT_API LONG winport_SCardTransmit(SCARDHANDLE card, LPCSCARD_IO_REQUEST send_pci,
                                                         LPCBYTE send, DWORD send_len, LPSCARD_IO_REQUEST recv_pci,
                                                         LPBYTE recv, LPDWORD recv_len) {
  if (!send || !recv || !recv_len) return SCARD_E_INVALID_PARAMETER;
  // Without send_pci the protocol is 0, so the bridge uses the card's active protocol.
  uint32_t protocol = send_pci ? send_pci->dwProtocol : 0;
  // *recv_len holds the buffer size on entry and the received byte count on return.
  uint32_t n = *recv_len;
  LONG rv = winport::pcsc::transmit(card, &protocol, send, send_len, recv, &n);
  *recv_len = n;
  // recv_pci, when given, is filled only on success, with the protocol actually used.
  if (rv == SCARD_S_SUCCESS && recv_pci) recv_pci->dwProtocol = protocol, recv_pci->cbPciLength = sizeof *recv_pci;
  return rv;
}
