// The FT token library's exchanges with what a token or pcscd answers: reader names, and replies
// to commands over PC/SC or over HID reports. The calls into the system's smart-card and HID
// layers are replaced here by a token that answers from the input; everything else is real.
//   byte 0: bit 0 HID (else PC/SC), bit 1 list the tokens first, bit 2 protocol T=0 (else T=1)
//   then pieces of a 2-byte big-endian length and bytes: the reader list, then one piece per
//   reply (PC/SC) or per report read (HID).
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "key_special/ft_command.h"
#include "winport/device.h"
#include "winport/file.h"
#include "winport/handle.h"
#include "winport/scard.h"

namespace {

struct token_script {
  std::string readers;
  std::vector<std::string> answers;
  size_t next = 0;
  DWORD protocol = SCARD_PROTOCOL_T1;
} g;

HANDLE const kToken = reinterpret_cast<HANDLE>(uintptr_t(0x7A7A0001));
int g_preparsed;

const std::string* next_answer() { return g.next < g.answers.size() ? &g.answers[g.next++] : nullptr; }

// The system layer's function of that name, looked up once per caller.
#define SYSTEM(name)                                                                    \
  ([] {                                                                                 \
    static const auto f = reinterpret_cast<decltype(&name)>(::dlsym(RTLD_NEXT, #name)); \
    return f;                                                                           \
  }())

}  // namespace

extern "C" {

LONG winport_SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
  *context = 1;
  return SCARD_S_SUCCESS;
}
LONG winport_SCardReleaseContext(SCARDCONTEXT) { return SCARD_S_SUCCESS; }
LONG winport_SCardListReadersA(SCARDCONTEXT, LPCSTR, LPSTR readers, LPDWORD chars) {
  if (g.readers.empty()) return SCARD_E_NO_READERS_AVAILABLE;
  if (readers) {
    if (*chars < g.readers.size()) return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(readers, g.readers.data(), g.readers.size());
  }
  *chars = DWORD(g.readers.size());
  return SCARD_S_SUCCESS;
}
LONG winport_SCardConnectA(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE card, LPDWORD active) {
  *card = 1;
  *active = g.protocol;
  return SCARD_S_SUCCESS;
}
LONG winport_SCardDisconnect(SCARDHANDLE, DWORD) { return SCARD_S_SUCCESS; }
LONG winport_SCardTransmit(SCARDHANDLE, LPCSCARD_IO_REQUEST, LPCBYTE, DWORD, LPSCARD_IO_REQUEST, LPBYTE recv,
                           LPDWORD recv_len) {
  const std::string* a = next_answer();
  if (!a) return SCARD_E_NO_SMARTCARD;
  if (a->size() > *recv_len) return SCARD_E_INSUFFICIENT_BUFFER;
  std::memcpy(recv, a->data(), a->size());
  *recv_len = DWORD(a->size());
  return SCARD_S_SUCCESS;
}

// The HID token: its path opens to kToken; other handles go to the system layer.
HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD creation, DWORD flags,
                   HANDLE tmpl) {
  if (path && std::strcmp(path, "\\\\?\\hid#fuzz_token") == 0) return kToken;
  return SYSTEM(CreateFileA)(path, access, share, sa, creation, flags, tmpl);
}
BOOL CloseHandle(HANDLE h) { return h == kToken ? TRUE : SYSTEM(CloseHandle)(h); }
BOOL WriteFile(HANDLE h, LPCVOID buf, DWORD size, LPDWORD done, LPOVERLAPPED ov) {
  if (h != kToken) return SYSTEM(WriteFile)(h, buf, size, done, ov);
  *done = size;
  return TRUE;
}
BOOL ReadFile(HANDLE h, LPVOID buf, DWORD size, LPDWORD done, LPOVERLAPPED ov) {
  if (h != kToken) return SYSTEM(ReadFile)(h, buf, size, done, ov);
  const std::string* a = next_answer();
  if (!a) {
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    return FALSE;
  }
  *done = DWORD(a->size() < size ? a->size() : size);
  std::memcpy(buf, a->data(), *done);
  return TRUE;
}
BOOLEAN HidD_FlushQueue(HANDLE h) {
  return h == kToken ? TRUE : SYSTEM(HidD_FlushQueue)(h);
}
BOOLEAN HidD_GetPreparsedData(HANDLE h, PHIDP_PREPARSED_DATA* data) {
  if (h != kToken) return SYSTEM(HidD_GetPreparsedData)(h, data);
  *data = reinterpret_cast<PHIDP_PREPARSED_DATA>(&g_preparsed);
  return TRUE;
}
BOOLEAN HidD_FreePreparsedData(PHIDP_PREPARSED_DATA data) {
  if (data == reinterpret_cast<PHIDP_PREPARSED_DATA>(&g_preparsed)) return TRUE;
  return SYSTEM(HidD_FreePreparsedData)(data);
}
NTSTATUS HidP_GetCaps(PHIDP_PREPARSED_DATA data, PHIDP_CAPS caps) {
  if (data != reinterpret_cast<PHIDP_PREPARSED_DATA>(&g_preparsed))
    return SYSTEM(HidP_GetCaps)(data, caps);
  std::memset(caps, 0, sizeof *caps);
  caps->InputReportByteLength = caps->OutputReportByteLength = caps->FeatureReportByteLength = 65;
  return HIDP_STATUS_SUCCESS;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const bool hid = data[0] & 1, list = data[0] & 2;
  g = token_script();
  g.protocol = (data[0] & 4) ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
  std::vector<std::string> pieces;
  for (size_t p = 1; p + 2 <= size;) {
    const size_t n = std::min(size - p - 2, size_t(data[p]) << 8 | data[p + 1]);
    pieces.emplace_back(reinterpret_cast<const char*>(data + p + 2), n);
    p += 2 + n;
  }
  if (!pieces.empty()) g.readers = pieces[0];
  g.answers.assign(pieces.size() > 1 ? pieces.begin() + 1 : pieces.end(), pieces.end());

  if (list) {
    int count = 0;
    FT_EnumDevice(&count, nullptr);
    std::vector<FtDeviceEntry> entries(size_t(count > 0 ? count : 1));
    int again = 0;
    FT_EnumDevice(&again, entries.data());
    if (again != count) __builtin_trap();
    for (int i = 0; i < count; ++i)
      if (!std::memchr(entries[size_t(i)].name, 0, sizeof entries[size_t(i)].name)) __builtin_trap();
  }
  const int h = FT_OpenDevice(hid ? "\\\\?\\hid#fuzz_token" : "FT USB TOKEN 3000GM 0");
  if (h < 0) return 0;
  std::vector<unsigned char> reply(hid ? 4094 : 16382);  // the most each transport may return
  const std::vector<std::vector<unsigned char>> commands = {
      {0x00, 0x84, 0x00, 0x00, 0x08},                    // GET CHALLENGE: the reply chains the MACs
      {0x80, 0xF4, 0x00, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04},  // a MAC'd command
      {0x00, 0xB0, 0x00, 0x00, 0x00},
  };
  for (size_t i = 0; g.next < g.answers.size() && i < 8; ++i) {
    std::vector<unsigned char> cmd = commands[i % commands.size()];
    cmd.resize(cmd.size() + 16);  // room for the MAC
    unsigned short len = 0;
    const int rc = FT_IccCommand(h, int(cmd.size() - 16), cmd.data(), &len, reply.data());
    if (rc == 0x9000 && len > reply.size()) __builtin_trap();
  }
  FT_IccReset(h);
  FT_CloseDevice(h);
  return 0;
}

}  // extern "C"
