// The six exports: token listing, open-token table, command exchange with MACs, reset and close.
#include "key_special/ft_command.h"

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ft_internal.h"
#include "keywire/cmdmac.h"
#include "winport/scard.h"

namespace {

// Only reader names that begin with these bytes count as FT tokens, both in list_readers and in
// FT_OpenDevice.
constexpr char kReaderPrefix[] = "FT USB TOKEN 3000GM";
// Must equal the character count of kReaderPrefix (19), because reader_name compares exactly this
// many bytes; a name holding only the first 17 characters is therefore rejected.
constexpr size_t kPrefixLen = 19;
// Reply area per transport. icc_command keeps two bytes of it for the status word, so reply data
// can reach 16382 bytes over PC/SC and 4094 over HID.
constexpr size_t kPcscReplyArea = 16384;
constexpr size_t kHidReplyArea = 4096;

// One open token. A reader connection keeps its own context.
struct token {
  // Holds FT_TRANSPORT_PCSC or FT_TRANSPORT_HID and decides which fields below are valid: hid for
  // HID, or context, card and protocol for PC/SC.
  int transport = 0;
  HANDLE hid = INVALID_HANDLE_VALUE;
  SCARDCONTEXT context = 0;
  SCARDHANDLE card = 0;
  // Set to the protocol SCardConnectA negotiated; transmit picks the T=0 or T=1 PCI from it.
  DWORD protocol = 0;
};

// Handles are small ids mapped to the tokens.
struct table {
  std::map<int, std::unique_ptr<token>> open;
  int next = 1;
  // Takes ownership of the token and returns an id not currently open. Ids in use are skipped and
  // INT_MAX wraps to 1, so the id is always positive and never collides with the -1 failure code.
  int add(std::unique_ptr<token> t) {
    while (open.count(next)) next = next == INT_MAX ? 1 : next + 1;
    int id = next;
    next = next == INT_MAX ? 1 : next + 1;
    open[id] = std::move(t);
    return id;
  }
  token* find(int id) {
    auto it = open.find(id);
    return it == open.end() ? nullptr : it->second.get();
  }
};

// The single table shared by every export, built on its first use.
table& tokens() {
  static table t;
  return t;
}

bool reader_name(const char* name) { return std::strncmp(name, kReaderPrefix, kPrefixLen) == 0; }

// Lists readers in two calls, one to size the multi-string and one to fill it, each with its own
// short-lived context. Returns -1 when the sizing step fails or finds no readers, -2 when the
// second step fails, and 0 otherwise.
int list_readers(std::vector<std::string>& names) {
  names.clear();
  SCARDCONTEXT ctx = 0;
  DWORD n = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return -1;
  LONG rv = SCardListReadersA(ctx, nullptr, nullptr, &n);
  SCardReleaseContext(ctx);
  if (rv != SCARD_S_SUCCESS || n == 0) return -1;
  std::vector<char> buf(n);
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return -2;
  rv = SCardListReadersA(ctx, nullptr, buf.data(), &n);
  SCardReleaseContext(ctx);
  // The reader list can change between the two calls, so a reported length above the buffer is
  // treated as a failure instead of being read.
  if (rv != SCARD_S_SUCCESS || n > buf.size()) return -2;
  // Names are separated by NULs and the list ends with an empty name, so the walk stops at a NUL
  // where a name would start, or at n.
  for (size_t p = 0; p < n && buf[p];) {
    size_t e = p;
    while (e < n && buf[e]) ++e;
    std::string name(buf.data() + p, e - p);
    if (reader_name(name.c_str())) names.push_back(name);
    p = e + 1;
  }
  return 0;
}

// The transmission: the reply with its status word, or false.
bool transmit(token& t, const uint8_t* cmd, size_t n, std::vector<uint8_t>& reply, size_t capacity) {
  if (t.transport == FT_TRANSPORT_PCSC) {
    reply.resize(kPcscReplyArea);
    DWORD len = DWORD(reply.size());
    LPCSCARD_IO_REQUEST pci = t.protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    if (SCardTransmit(t.card, pci, cmd, DWORD(n), nullptr, reply.data(), &len) != SCARD_S_SUCCESS) return false;
    // A reply shorter than two bytes has no status word and counts as a failure. Capacity is
    // checked later, in icc_command.
    if (len < 2 || len > reply.size()) return false;
    reply.resize(len);
    return true;
  }
  // The HID side applies the capacity itself and refuses a longer reply.
  return ft::hid_exchange(t.hid, cmd, n, reply, capacity) == 0 && reply.size() >= 2;
}

}  // namespace

extern "C" {

int FT_EnumDevice(int* count, FtDeviceEntry* entries) {
  // Resolves the log path and caches it for later log lines.
  ft::log_path();
  std::vector<std::string> readers, hid;
  int reader_rc = list_readers(readers);
  int hid_rc = ft::hid_list(hid);
  int n = 0;
  // Every name that fits is counted, but an entry is written only when entries is non-null, so a
  // null array returns just the count. A non-null array must hold that many entries.
  auto put = [&](const std::string& name, int transport) {
    // Names that are too long are skipped and not counted, which leaves room for the terminator
    // copied below.
    if (name.size() >= sizeof entries[0].name) return;  // would not fit an entry
    if (entries) {
      std::memset(&entries[n], 0, sizeof entries[n]);
      std::memcpy(entries[n].name, name.c_str(), name.size() + 1);
      entries[n].transport = transport;
    }
    ++n;
  };
  for (const auto& r : readers) put(r, FT_TRANSPORT_PCSC);
  for (const auto& p : hid) put(p, FT_TRANSPORT_HID);
  if (count) *count = n;
  // Succeeds if either transport could be listed. When both fail the codes are summed: reader -1
  // and HID -10 give -11.
  return reader_rc == 0 || hid_rc == 0 ? 0 : reader_rc + hid_rc;
}

int FT_OpenDevice(const char* name) {
  if (!name) return -1;
  auto t = std::make_unique<token>();
  // A name with the Windows device-path prefix followed by 'h' is opened as HID. hid_open checks
  // only the report lengths, not the vendor or product.
  if (std::strncmp(name, "\\\\?\\h", 5) == 0) {
    t->hid = ft::hid_open(name);
    if (t->hid == INVALID_HANDLE_VALUE) return -1;
    t->transport = FT_TRANSPORT_HID;
    return tokens().add(std::move(t));
  }
  if (!reader_name(name)) return -1;
  // Each PC/SC token owns its context, which is released on close, or right here when connecting
  // fails.
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &t->context) != SCARD_S_SUCCESS) return -1;
  if (SCardConnectA(t->context, name, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &t->card,
                    &t->protocol) != SCARD_S_SUCCESS) {
    SCardReleaseContext(t->context);
    return -1;
  }
  t->transport = FT_TRANSPORT_PCSC;
  return tokens().add(std::move(t));
}

}  // extern "C"

namespace {

// The exchange behind FT_IccCommand; `capacity` bounds the reply data (0: the transport's largest).
int icc_command(int handle, int length, unsigned char* command, unsigned short* reply_length, unsigned char* reply,
                size_t capacity) {
  // An unknown or closed handle returns -1 before anything is written to the caller's buffers.
  token* t = tokens().find(handle);
  if (!t) return -1;
  size_t area = t->transport == FT_TRANSPORT_PCSC ? kPcscReplyArea : kHidReplyArea;
  // A capacity of zero or one above the area falls back to the area minus the status word, for
  // example 4094 over HID.
  if (capacity == 0 || capacity > area - 2) capacity = area - 2;
  // Each later failure returns 0xFFFF and, when capacity is at least 2, marks the first two reply
  // bytes FF FF.
  auto failed = [&] {
    if (reply && capacity >= 2) reply[0] = reply[1] = 0xFF;
    return 0xFFFF;
  };
  // Only the low 16 bits of length are taken as the command size.
  size_t n = static_cast<uint16_t>(length);
  if (!command || !reply || !reply_length || n == 0) return failed();
  ft::mac_state& s = ft::state();
  // Writes the MAC into the caller's command in place, computed from the shared chain. If the
  // MAC'd part is refused, nothing is sent.
  if (keywire::protect_ft_command(s.keys.mac.data(), s.chain.data(), command, n) != 0) return failed();
  std::vector<uint8_t> answer;
  // Adding 2 lets the data fill capacity, with the status word after it.
  if (!transmit(*t, command, n, answer, capacity + 2)) return failed();
  size_t data = answer.size() - 2;
  if (data > capacity) return failed();  // never written past the caller's buffer
  int sw = answer[data] << 8 | answer[data + 1];
  // Data is copied for any status word, but reply_length is set only for 0x9000.
  std::memcpy(reply, answer.data(), data);
  if (sw != 0x9000) return sw;
  // After a successful GET CHALLENGE (INS 84) returning at least 8 bytes, those bytes become the
  // chain for the next MAC. This also holds when HID fetched the data by GET RESPONSE, because
  // command still carries INS 84.
  if (n >= 2 && command[1] == 0x84 && data >= 8) std::memcpy(s.chain.data(), answer.data(), 8);
  *reply_length = static_cast<unsigned short>(data);
  return 0x9000;
}

}  // namespace

extern "C" {

int FT_IccCommand(int handle, int length, unsigned char* command, unsigned short* reply_length,
                  unsigned char* reply) {
  // The reply length's value on entry is not used: the caller's buffer holds the reply.
  return icc_command(handle, length, command, reply_length, reply, 0);
}

int FT_IccReset(int handle) {
  unsigned char select_mf[7] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
  unsigned char reply[64];
  unsigned short len = 0;
  // Capacity is the 64-byte local buffer, so a SELECT answer with more than 64 data bytes makes
  // the reset return 0xFFFF.
  int rc = icc_command(handle, sizeof select_mf, select_mf, &len, reply, sizeof reply);
  // Only 0x9000 maps to 0; any other status word, and -1 for an unknown handle, is passed through.
  return rc == 0x9000 ? 0 : rc;
}

int FT_CloseDevice(int handle) {
  auto& open = tokens().open;
  auto it = open.find(handle);
  if (it == open.end()) return 0;
  // The entry is removed before the device is released, so the id is invalid afterwards even when
  // the release reports an error.
  std::unique_ptr<token> t = std::move(it->second);
  open.erase(it);
  if (t->transport == FT_TRANSPORT_HID) {
    CloseHandle(t->hid);
    return 0;
  }
  bool ok = SCardDisconnect(t->card, SCARD_LEAVE_CARD) == SCARD_S_SUCCESS;
  // The context is released even if disconnect failed, because the release is evaluated before ok.
  // Either failure returns 242.
  ok = SCardReleaseContext(t->context) == SCARD_S_SUCCESS && ok;
  return ok ? 0 : 242;
}

int FT_SetTranscode(const unsigned char key[8]) {
  // A null key is ignored. Any call loads the shared MAC state if it is not yet loaded.
  if (key) std::memcpy(ft::state().transcode.data(), key, 8);
  return 0;
}

}  // extern "C"
