/*
 * Converts bus requests, replies and registry entries to and from byte buffers. Requests and
 * replies are copied whole as fixed structures and then checked for their magic value; a request
 * may be followed by exactly data_len payload bytes. A registry entry is a packed 56-byte header
 * followed by the class name bytes and then the title bytes, each length recorded in the header.
 * decode_entry accepts a buffer only if the header matches the handle it was looked up under and
 * the file's owner.
 */
#include "wire.h"

#include <algorithm>
#include <cstring>

namespace winport {
namespace wbus {
namespace {

constexpr uint32_t kEntryMagic = 0x4E575057;  // "WPWN"
constexpr uint32_t kEntryVersion = 1;
// Longer class names or titles are cut to this many bytes when encoding, so max_entry_size bounds
// every encoded entry.
constexpr size_t kMaxText = 4096;

#pragma pack(push, 1)
// Packed so the on-disk layout has no padding; the static_assert below pins it at 56 bytes.
struct disk_header {
  uint32_t magic;
  uint32_t version;
  uint64_t hwnd;
  uint32_t pid;
  uint32_t tid;
  uint32_t uid;
  uint32_t flags;
  uint64_t start_ticks;
  uint64_t created_ns;
  uint32_t class_len;
  uint32_t title_len;
};
#pragma pack(pop)
static_assert(sizeof(disk_header) == 56, "registry entry header");

}  // namespace

DWORD decode_request(const char* buf, size_t n, wire_request& r) {
  if (n < sizeof r) return ERROR_INVALID_PARAMETER;
  std::memcpy(&r, buf, sizeof r);
  // Only version 1 is accepted, and the buffer length must equal the header plus data_len exactly,
  // so a short or padded datagram is rejected.
  if (r.magic != kReqMagic || r.version != 1 || r.data_len > max_message_data || n - sizeof r != r.data_len)
    return ERROR_INVALID_PARAMETER;
  return 0;
}

bool decode_reply(const char* buf, size_t n, wire_reply& r) {
  if (n != sizeof r) return false;
  std::memcpy(&r, buf, sizeof r);
  return r.magic == kRepMagic;
}

size_t max_entry_size() { return sizeof(disk_header) + 2 * kMaxText; }

std::string encode_entry(const entry& e) {
  size_t cl = std::min(e.class_name.size(), kMaxText), tl = std::min(e.title.size(), kMaxText);
  disk_header h{kEntryMagic, kEntryVersion, e.hwnd, e.pid, e.tid, e.uid, e.flags, e.start_ticks, e.created_ns,
                uint32_t(cl), uint32_t(tl)};
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out.append(e.class_name, 0, cl);
  out.append(e.title, 0, tl);
  return out;
}

bool decode_entry(const char* buf, size_t n, uint64_t hwnd, uint32_t file_uid, entry& e) {
  disk_header h;
  if (n < sizeof h) return false;
  std::memcpy(&h, buf, sizeof h);
  // The header's pid must equal the pid packed in the handle, and the two lengths must add up to
  // exactly the bytes that follow the header.
  if (h.magic != kEntryMagic || h.version != kEntryVersion || h.hwnd != hwnd || h.pid != hwnd_pid(hwnd) ||
      h.class_len > kMaxText || h.title_len > kMaxText || n - sizeof h != size_t(h.class_len) + h.title_len)
    return false;
  // The file must belong to the user the entry names (the folder is shared by every user).
  if (file_uid != h.uid) return false;
  e.hwnd = h.hwnd;
  e.pid = h.pid;
  e.tid = h.tid;
  e.uid = h.uid;
  e.flags = h.flags;
  e.start_ticks = h.start_ticks;
  e.created_ns = h.created_ns;
  e.class_name.assign(buf + sizeof h, h.class_len);
  e.title.assign(buf + sizeof h + h.class_len, h.title_len);
  return true;
}

}  // namespace wbus
}  // namespace winport
