// What pcscd answers the smart-card layer: reader lists and card replies, through the one file
// that speaks to pcsc-lite, with pcsc-lite's calls answered here from the input.
//   byte 0: even lists the readers, odd transmits; then the lengths pcscd reports (2 bytes
//   big-endian each: for a list the size asked and the size written, for a transmit the reply
//   size written) and the bytes it hands over.
#include <PCSC/winscard.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pcsc_bridge.h"

namespace {

struct pcscd_script {
  DWORD asked = 0, written = 0;
  std::string bytes;
} g;

}  // namespace

extern "C" {

const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
  *context = 1;
  return SCARD_S_SUCCESS;
}
LONG SCardReleaseContext(SCARDCONTEXT) { return SCARD_S_SUCCESS; }
LONG SCardListReaders(SCARDCONTEXT, LPCSTR, LPSTR readers, LPDWORD length) {
  if (!readers) {
    *length = g.asked;
    return SCARD_S_SUCCESS;
  }
  // pcscd writes no more than the room it is given, but may report any size.
  std::memcpy(readers, g.bytes.data(), std::min<size_t>(*length, g.bytes.size()));
  *length = g.written;
  return SCARD_S_SUCCESS;
}
LONG SCardConnect(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE card, LPDWORD active) {
  *card = 1;
  *active = SCARD_PROTOCOL_T1;
  return SCARD_S_SUCCESS;
}
LONG SCardDisconnect(SCARDHANDLE, DWORD) { return SCARD_S_SUCCESS; }
LONG SCardStatus(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD protocol, LPBYTE, LPDWORD) {
  *protocol = SCARD_PROTOCOL_T1;
  return SCARD_S_SUCCESS;
}
LONG SCardTransmit(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*, LPBYTE recv,
                   LPDWORD length) {
  std::memcpy(recv, g.bytes.data(), std::min<size_t>(*length, g.bytes.size()));
  *length = g.written;
  return SCARD_S_SUCCESS;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  g.asked = DWORD(data[1] << 8 | data[2]);
  g.written = DWORD(data[3] << 8 | data[4]);
  g.bytes.assign(reinterpret_cast<const char*>(data + 5), size - 5);
  uintptr_t context = 0;
  winport::pcsc::establish(SCARD_SCOPE_USER, &context);
  if (data[0] % 2 == 0) {
    std::vector<std::string> names;
    winport::pcsc::list_readers(context, names);
    // The names and the zeros between them lie within the room asked for.
    size_t total = names.empty() ? 0 : names.size() - 1;
    for (const std::string& n : names) total += n.size();
    if (total > g.asked) __builtin_trap();
  } else {
    uintptr_t card = 0;
    uint32_t active = 0, protocol = data[0] & 2 ? 0 : SCARD_PROTOCOL_T1;
    winport::pcsc::connect(context, "Fuzz Reader 00 00", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &active);
    std::vector<uint8_t> reply(258);
    uint32_t len = uint32_t(reply.size());
    const uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
    winport::pcsc::transmit(card, &protocol, select, sizeof select, reply.data(), &len);
    winport::pcsc::disconnect(card, SCARD_LEAVE_CARD);
  }
  winport::pcsc::release(context);
  return 0;
}

}  // extern "C"
