// What crosses process boundaries on the window bus: the request and reply of the socket
// transport, and the registry file of a window. Decoders take bytes from any process.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "bus.h"

namespace winport {
namespace wbus {

constexpr uint32_t kReqMagic = 0x52425057;  // "WPBR"
constexpr uint32_t kRepMagic = 0x41425057;  // "WPBA"

#pragma pack(push, 1)
struct wire_request {
  uint32_t magic;
  uint16_t version;
  uint16_t kind;
  uint64_t target;  // HWND, or thread id for kPostThread
  uint32_t msg;
  uint32_t data_len;
  uint64_t wparam;
  int64_t lparam;
};
struct wire_reply {
  uint32_t magic;
  uint32_t status;
  int64_t result;
};
#pragma pack(pop)
static_assert(sizeof(wire_request) == 40, "bus request header");
static_assert(sizeof(wire_reply) == 16, "bus reply");

// The header of a request of `kind` whose `size` bytes of data follow it.
inline wire_request request_header(uint16_t kind, uint64_t target, uint32_t msg, uint32_t size, uint64_t wparam,
                                   int64_t lparam) {
  return wire_request{kReqMagic, 1, kind, target, msg, size, wparam, lparam};
}

// Checks one received request (header and payload in `n` bytes): 0 with the header in `r` (the
// payload follows it in `buf`), or ERROR_INVALID_PARAMETER.
DWORD decode_request(const char* buf, size_t n, wire_request& r);
// Checks a reply: true with it in `r`.
bool decode_reply(const char* buf, size_t n, wire_reply& r);

// A window's registry file: its bytes, and back. The file must be the one of `hwnd`, written by
// the user the entry names (`file_uid` is the file's owner).
std::string encode_entry(const entry& e);
bool decode_entry(const char* buf, size_t n, uint64_t hwnd, uint32_t file_uid, entry& e);
// Largest registry file (header and both texts at their limit).
size_t max_entry_size();

}  // namespace wbus
}  // namespace winport
