// The only file that includes pcsc-lite's headers: widths are converted here, and codes come back
// as 32-bit values.
#include <PCSC/winscard.h>

#include <limits>

#include "pcsc_bridge.h"

namespace winport::pcsc {
namespace {

// pcsc-lite's LONG is a C long. Error codes are 32-bit patterns with the top bit set, so the value
// is cut to 32 bits and read back as signed, keeping the bit pattern.
int32_t code(LONG rv) { return static_cast<int32_t>(static_cast<uint32_t>(rv)); }

}  // namespace

int32_t establish(uint32_t scope, uintptr_t* context) {
  SCARDCONTEXT c = 0;
  // On failure the out context is set to 0 rather than left unset.
  LONG rv = SCardEstablishContext(scope, nullptr, nullptr, &c);
  *context = rv == SCARD_S_SUCCESS ? static_cast<uintptr_t>(c) : 0;
  return code(rv);
}

int32_t release(uintptr_t context) { return code(SCardReleaseContext(static_cast<SCARDCONTEXT>(context))); }

int32_t list_readers(uintptr_t context, std::vector<std::string>& names) {
  names.clear();
  DWORD n = 0;
  // The first call, with a null buffer, only asks for the size n in characters, the final NULs
  // included.
  LONG rv = SCardListReaders(static_cast<SCARDCONTEXT>(context), nullptr, nullptr, &n);
  if (rv != SCARD_S_SUCCESS) return code(rv);
  std::string buf(n, '\0');
  rv = SCardListReaders(static_cast<SCARDCONTEXT>(context), nullptr, buf.data(), &n);
  if (rv != SCARD_S_SUCCESS) return code(rv);
  // Only the smaller of the reported and allocated lengths is used, so parsing stays inside buf.
  buf.resize(n < buf.size() ? n : buf.size());
  // Splits at each NUL, stopping at the empty string that ends the list or at the buffer's end.
  for (size_t p = 0; p < buf.size() && buf[p];) {
    size_t e = buf.find('\0', p);
    if (e == std::string::npos) e = buf.size();
    names.push_back(buf.substr(p, e - p));
    p = e + 1;
  }
  return code(SCARD_S_SUCCESS);
}

int32_t connect(uintptr_t context, const std::string& reader, uint32_t share, uint32_t protocols, uintptr_t* card,
                uint32_t* active) {
  SCARDHANDLE h = 0;
  DWORD proto = 0;
  LONG rv = SCardConnect(static_cast<SCARDCONTEXT>(context), reader.c_str(), share, protocols, &h, &proto);
  *card = rv == SCARD_S_SUCCESS ? static_cast<uintptr_t>(h) : 0;
  if (active) *active = rv == SCARD_S_SUCCESS ? static_cast<uint32_t>(proto) : 0;
  return code(rv);
}

int32_t disconnect(uintptr_t card, uint32_t disposition) {
  return code(SCardDisconnect(static_cast<SCARDHANDLE>(card), disposition));
}

int32_t transmit(uintptr_t card, uint32_t* protocol, const uint8_t* send, uint32_t send_len, uint8_t* recv,
                 uint32_t* recv_len) {
  SCARDHANDLE h = static_cast<SCARDHANDLE>(card);
  // Protocol 0 asks for the card's active protocol. It is read through SCardStatus and written
  // back to the caller.
  if (*protocol == 0) {
    char name[MAX_READERNAME];
    DWORD state = 0, proto = 0, atr_len = MAX_ATR_SIZE, name_len = sizeof name;
    BYTE atr[MAX_ATR_SIZE];
    LONG rv = SCardStatus(h, name, &name_len, &state, &proto, atr, &atr_len);
    if (rv != SCARD_S_SUCCESS) return code(rv);
    *protocol = static_cast<uint32_t>(proto);
  }
  const SCARD_IO_REQUEST* pci = *protocol == SCARD_PROTOCOL_T0    ? SCARD_PCI_T0
                                : *protocol == SCARD_PROTOCOL_T1  ? SCARD_PCI_T1
                                : *protocol == SCARD_PROTOCOL_RAW ? SCARD_PCI_RAW
                                                                 : nullptr;
  // Any other protocol value has no PCI header to send with.
  if (!pci) return code(SCARD_E_PROTO_MISMATCH);
  DWORD n = *recv_len;
  // pcsc-lite's DWORD is a C long, so the received length is clamped when it is narrowed back.
  LONG rv = SCardTransmit(h, pci, send, send_len, nullptr, recv, &n);
  *recv_len = n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(n);
  return code(rv);
}

}  // namespace winport::pcsc
