#include "forward.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "saf_context.h"

namespace proxy {

using adapter::ArgCodec;
using adapter::ArgList;
using adapter::CallRow;
using adapter::ULong32;

namespace {

uint32_t low32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

uint32_t number(const adapter::ArgValue& v) {
  if (const auto* u = std::get_if<uint32_t>(&v)) return *u;
  if (const auto* l = std::get_if<ULong32>(&v)) return l->value;
  return 0;
}

constexpr uint32_t kLargestBuffer = uint32_t(std::numeric_limits<int32_t>::max());

bool too_large(const void* buffer, uint32_t length) { return buffer && length > kLargestBuffer; }

const BLOB_LIST* blob_list(const Slot& a) { return static_cast<const BLOB_LIST*>(a.p); }

// Entries of a list that travel (arguments_usable refuses a list of more than the array holds).
uint32_t entries(const BLOB_LIST* list) { return list ? std::min<uint32_t>(list->count, SAF_MAX_LIST_ENTRIES) : 0; }

// The list block of a BLOB_LIST: its count and the length of every entry below it, 0 for an entry
// without bytes, so the service skips exactly the entries that carry none.
SafListBlock list_block(const BLOB_LIST* list) {
  SafListBlock block;
  std::memset(&block, 0, sizeof block);
  block.count = entries(list);
  for (uint32_t k = 0; k < block.count; ++k) block.len[k] = list->ptr[k] ? list->len[k] : 0;
  return block;
}

// Copies at most `room` bytes (and the reply's own) of the reply's P into the caller's buffer.
void copy_out(void* buffer, const adapter::ArgValue& p, uint32_t n, uint32_t room) {
  const uint8_t* data = ArgCodec::GetPtrLengthData(p);
  if (!data || !buffer || !n) return;
  std::memcpy(buffer, data, std::min<size_t>({n, room, adapter::ptr_length_size(p)}));
}

}  // namespace

std::vector<uint32_t> read_values(const CallRow& row, const Slot* args) {
  std::vector<uint32_t> values(std::strlen(row.params), 0);
  for (size_t i = 0; row.params[i]; ++i) {
    switch (row.params[i]) {
      case 'n':
      case 'N':
      case 'q':
      case 'd':
      case 's':
        if (args[i].p) values[i] = *static_cast<const uint32_t*>(args[i].p);
        break;
      case 'h':
        if (args[i].p) values[i] = low32(*static_cast<const SAF_HANDLE*>(args[i].p));
        break;
      default:
        break;
    }
  }
  return values;
}

bool arguments_usable(const CallRow& row, const Slot* args, const std::vector<uint32_t>& values) {
  for (size_t i = 0; row.params[i]; ++i) {
    const Slot& a = args[i];
    switch (row.params[i]) {
      case 'h':
        if (!a.p) return false;
        break;
      case 'i':
      case 'b':
        if (too_large(a.p, args[i + 1].u)) return false;
        break;
      case 'j':
        if (too_large(a.p, args[i - 1].u)) return false;
        break;
      case 'o':
        if (too_large(a.p, values[i + 1])) return false;
        break;
      case 'z':
        if (a.p && std::strlen(static_cast<const char*>(a.p)) > kLargestBuffer) return false;
        break;
      case 'e':
        if (const BLOB_LIST* list = blob_list(a)) {
          if (list->count > SAF_MAX_LIST_ENTRIES) return false;
          for (uint32_t k = 0; k < list->count; ++k)
            if (too_large(list->ptr[k], list->len[k])) return false;
        }
        break;
      default:
        break;
    }
  }
  return true;
}

ArgList build_request(const CallRow& row, const Slot* args, const std::vector<uint32_t>& values, uint32_t remote) {
  ArgList req;
  req.emplace_back(std::string(row.name));
  const BLOB_LIST* list = nullptr;
  for (size_t i = 0; row.params[i]; ++i) {
    const Slot& a = args[i];
    switch (row.params[i]) {
      case 'a': req.emplace_back(ULong32{remote}); break;
      case 'k': req.emplace_back(ULong32{low32(a.p)}); break;
      case 'u':
      case 'c': req.emplace_back(a.u); break;
      case 'l':
      case 'm': req.emplace_back(ULong32{a.u}); break;
      case 'i':
      case 'b': ArgCodec::AppendPtrLength(a.p, int32_t(args[i + 1].u), req); break;
      case 'j': ArgCodec::AppendPtrLength(a.p, int32_t(args[i - 1].u), req); break;
      case 'z': {
        const char* text = static_cast<const char*>(a.p);
        ArgCodec::AppendPtrLength(text, text ? int32_t(std::strlen(text)) : 0, req);
        break;
      }
      // The capacity is read once: the same value goes into the P and the length item after it.
      case 'o': ArgCodec::AppendPtrLength(a.p, int32_t(values[i + 1]), req); break;
      case 'r': ArgCodec::AppendPtrLength(a.p, a.p ? int32_t(sizeof(SAF_DEVINFO)) : 0, req); break;
      case 'e': {
        list = blob_list(a);
        const SafListBlock block = list_block(list);
        ArgCodec::AppendPtrLength(&block, int32_t(sizeof block), req);
        break;
      }
      case 'n':
      case 'q':
      case 'd':
      case 's': req.emplace_back(values[i]); break;
      case 'N':
      case 'h': req.emplace_back(ULong32{values[i]}); break;
      default: break;  // p, f and g send nothing
    }
  }
  // One P per entry below the count, empty for an entry without bytes: entry k keeps its place.
  for (uint32_t k = 0; k < entries(list); ++k) ArgCodec::AppendPtrLength(list->ptr[k], int32_t(list->len[k]), req);
  return req;
}

SAF_UINT apply_reply(const CallRow& row, const Slot* args, const std::vector<uint32_t>& values, const ArgList& reply) {
  if (!adapter::check_reply(row, reply)) return SAF_PROXY_FAILURE;
  size_t at = 1;
  uint32_t count = 0;  // the reply's count of a c, for the f after it
  for (size_t i = 0; row.params[i]; ++i) {
    void* out = const_cast<void*>(args[i].p);
    switch (row.params[i]) {
      case 'o': {
        auto* len = static_cast<uint32_t*>(const_cast<void*>(args[i + 1].p));
        const uint32_t n = number(reply[at + 1]);
        if (len) {
          *len = n;
          copy_out(out, reply[at], n, values[i + 1]);
        }
        at += 2;
        ++i;  // the length parameter is done
        break;
      }
      case 'b':  // the bytes come back over the caller's value length, which is not written
        copy_out(out, reply[at], number(reply[at + 1]), args[i + 1].u);
        at += 2;
        ++i;
        break;
      case 'c':
        count = number(reply[at++]);
        break;
      case 'f': {
        const uint32_t room = args[i - 1].u;
        copy_out(out, reply[at++], row.params[i - 1] == 'c' ? count : room, room);
        break;
      }
      case 'r':
        copy_out(out, reply[at++], uint32_t(sizeof(SAF_DEVINFO)), uint32_t(sizeof(SAF_DEVINFO)));
        break;
      case 'p':
      case 'q':
        if (out) *static_cast<uint32_t*>(out) = number(reply[at]);
        ++at;
        break;
      case 'd':
        if (out && number(reply[at])) *static_cast<uint32_t*>(out) = number(reply[at]);
        ++at;
        break;
      case 'h':
      case 'g':
        if (out) *static_cast<SAF_HANDLE*>(out) = reinterpret_cast<SAF_HANDLE>(uintptr_t(number(reply[at])));
        ++at;
        break;
      default:
        break;
    }
  }
  return static_cast<SAF_UINT>(std::get<int32_t>(reply[at]));
}

}  // namespace proxy
