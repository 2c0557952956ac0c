#include "forward.h"

#include <algorithm>
#include <cstring>
#include <limits>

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

}  // namespace

std::vector<uint32_t> read_values(const CallRow& row, const Slot* args) {
  std::vector<uint32_t> values(std::strlen(row.params), 0);
  for (size_t i = 0; row.params[i]; ++i) {
    switch (row.params[i]) {
      case 'n':
      case 'N':
      case 'q':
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
    const char c = row.params[i];
    if (c == 'h' && !args[i].p) return false;
    if (c == 'i' && args[i].p && args[i + 1].u > kLargestBuffer) return false;
    if (c == 'o' && args[i].p && values[i + 1] > kLargestBuffer) return false;
    if (c == 'z' && args[i].p && std::strlen(static_cast<const char*>(args[i].p)) > kLargestBuffer) return false;
  }
  return true;
}

ArgList build_request(const CallRow& row, const Slot* args, const std::vector<uint32_t>& values, uint32_t remote) {
  ArgList req;
  req.emplace_back(std::string(row.name));
  for (size_t i = 0; row.params[i]; ++i) {
    const Slot& a = args[i];
    switch (row.params[i]) {
      case 'a': req.emplace_back(ULong32{remote}); break;
      case 'k': req.emplace_back(ULong32{low32(a.p)}); break;
      case 'u': req.emplace_back(a.u); break;
      case 'l': req.emplace_back(ULong32{a.u}); break;
      case 'i': ArgCodec::AppendPtrLength(a.p, int32_t(args[i + 1].u), req); break;
      case 'z': {
        const char* text = static_cast<const char*>(a.p);
        ArgCodec::AppendPtrLength(text, text ? int32_t(std::strlen(text)) : 0, req);
        break;
      }
      // The capacity is read once: the same value goes into the P and the length item after it.
      case 'o': ArgCodec::AppendPtrLength(a.p, int32_t(values[i + 1]), req); break;
      case 'n':
      case 'q': req.emplace_back(values[i]); break;
      case 'N':
      case 'h': req.emplace_back(ULong32{values[i]}); break;
      default: break;  // p and g send nothing
    }
  }
  return req;
}

SAF_UINT apply_reply(const CallRow& row, const Slot* args, const std::vector<uint32_t>& values, const ArgList& reply) {
  if (!adapter::check_reply(row, reply)) return SAF_PROXY_FAILURE;
  size_t at = 1;
  for (size_t i = 0; row.params[i]; ++i) {
    const Slot& a = args[i];
    switch (row.params[i]) {
      case 'o': {
        auto* len = static_cast<uint32_t*>(const_cast<void*>(args[i + 1].p));
        const uint32_t n = number(reply[at + 1]);
        if (len) *len = n;
        const uint8_t* data = ArgCodec::GetPtrLengthData(reply[at]);
        if (data && a.p && len && n) {
          size_t copy = std::min<size_t>({n, values[i + 1], adapter::ptr_length_size(reply[at])});
          std::memcpy(const_cast<void*>(a.p), data, copy);
        }
        at += 2;
        ++i;  // the length parameter is done
        break;
      }
      case 'p':
      case 'q':
        if (a.p) *static_cast<uint32_t*>(const_cast<void*>(a.p)) = number(reply[at]);
        ++at;
        break;
      case 'h':
      case 'g':
        if (a.p) *static_cast<SAF_HANDLE*>(const_cast<void*>(a.p)) = reinterpret_cast<SAF_HANDLE>(uintptr_t(number(reply[at])));
        ++at;
        break;
      default:
        break;
    }
  }
  return static_cast<SAF_UINT>(std::get<int32_t>(reply[at]));
}

}  // namespace proxy
