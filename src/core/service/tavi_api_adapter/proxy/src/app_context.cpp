#include "app_context.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "adapter/call_table.h"

namespace proxy {

using adapter::ArgCodec;
using adapter::ArgList;
using adapter::ArgValue;

namespace {

constexpr uint16_t kInitialize = 100;
constexpr uint16_t kEnumCertificates = 114;
constexpr uint16_t kEnumContainers = 115;

// Item `index` of the reply, or null past its end.
const ArgValue* item(const ArgList& reply, size_t index) { return index < reply.size() ? &reply[index] : nullptr; }

// A new buffer of n bytes and a final 0; null when it cannot be allocated.
uint8_t* copy_bytes(const uint8_t* data, size_t n) {
  auto* out = static_cast<uint8_t*>(std::malloc(n + 1));
  if (!out) return nullptr;
  std::memcpy(out, data, n);
  out[n] = 0;
  return out;
}

// Puts a copy of at most `len` bytes of the item into ptr and the bytes held into len. An entry
// the reply brings no data for keeps its pointer with length 0, so a reader going by the length
// never reads through it. `owned` pointers (the block's) are freed when replaced.
void store_entry(uint8_t*& ptr, uint32_t& len, const ArgValue* it, bool owned) {
  const uint8_t* data = it ? ArgCodec::GetPtrLengthData(*it) : nullptr;
  if (!data || len == 0) {
    len = 0;
    return;
  }
  size_t n = std::min<size_t>(len, adapter::ptr_length_size(*it));
  uint8_t* copy = copy_bytes(data, n);
  if (owned) std::free(ptr);
  ptr = copy;
  len = copy ? uint32_t(n) : 0;
}

// A copy of an existing entry for the block (null and 0 when there is nothing to copy).
void copy_into_block(uint8_t*& ptr, uint32_t& len, const uint8_t* from, uint32_t from_len) {
  std::free(ptr);
  ptr = from && from_len ? copy_bytes(from, from_len) : nullptr;
  len = ptr ? from_len : 0;
}

// A list reply of 114 or 115: its summary, its result, and the entries to read (none when the
// caller gave no list or the summary's count is 0). False when the reply is not readable.
struct ListReply {
  SafListSummary summary;
  SAF_UINT rv;
  uint32_t count;
};

bool read_list_reply(uint16_t api_type, const ArgList& reply, bool have_list, ListReply& out) {
  if (!adapter::check_reply(*adapter::find_call(api_type), reply)) return false;
  std::memcpy(&out.summary, ArgCodec::GetPtrLengthData(reply[1]), sizeof out.summary);  // checked: 772 bytes
  out.rv = static_cast<SAF_UINT>(std::get<int32_t>(reply[2]));
  out.count = have_list ? saf::clamp_count(out.summary.count, SAF_MAX_LIST_ENTRIES) : 0;
  return true;
}

}  // namespace

bool ContextMirror::ensure_block() {
  if (!block_) block_ = static_cast<SafAppContext*>(std::calloc(1, sizeof(SafAppContext)));
  return block_ != nullptr;
}

SAF_UINT ContextMirror::read_initialize(const ArgList& reply, SAF_HANDLE* app) {
  if (!adapter::check_reply(*adapter::find_call(kInitialize), reply)) return SAF_PROXY_FAILURE;
  const uint8_t* snap = reply.size() > 3 ? ArgCodec::GetPtrLengthData(reply[3]) : nullptr;
  if (snap && adapter::ptr_length_size(reply[3]) < sizeof(SafAppContextSnapshot)) return SAF_PROXY_FAILURE;

  if (app) {
    remote_ = std::get<adapter::ULong32>(reply[1]).value;
    *app = block_;
  }
  const auto rv = static_cast<SAF_UINT>(std::get<int32_t>(reply[2]));
  if (!snap || !block_) return rv;

  SafAppContextSnapshot s;
  std::memcpy(&s, snap, sizeof s);
  saf::apply_snapshot(s, *block_);
  // Items sit where the counts the service sent put them; only the first 256 and 64 are kept.
  const size_t n1 = s.N1, n2 = s.N2;
  auto store_text = [&](char*& slot, const ArgValue* it) {
    const uint8_t* data = it ? ArgCodec::GetPtrLengthData(*it) : nullptr;
    if (!data) return;
    size_t n = strnlen(reinterpret_cast<const char*>(data), adapter::ptr_length_size(*it));
    if (n == 0) return;
    std::free(slot);
    slot = reinterpret_cast<char*>(copy_bytes(data, n));
  };
  for (size_t i = 0; i < block_->N1; ++i) store_text(block_->list1[i], item(reply, 4 + i));
  for (size_t j = 0; j < block_->N2; ++j) store_text(block_->list2[j], item(reply, 4 + n1 + j));
  UserCertList& users = block_->users;
  for (size_t k = 0; k < users.certCount; ++k) {
    store_entry(users.certificate[k], users.certificateLen[k], item(reply, 4 + n1 + n2 + 2 * k), true);
    store_entry(users.containerName[k], users.containerNameLen[k], item(reply, 5 + n1 + n2 + 2 * k), true);
  }
  return rv;
}

void ContextMirror::release() {
  if (block_) {
    for (char*& t : block_->list1) std::free(t);
    for (char*& t : block_->list2) std::free(t);
    for (uint8_t*& c : block_->users.certificate) std::free(c);
    for (uint8_t*& n : block_->users.containerName) std::free(n);
    std::free(block_);
  }
  block_ = nullptr;
  remote_ = 0;
}

SAF_UINT ContextMirror::read_certificates(const ArgList& reply, UserCertList* list) {
  ListReply r;
  if (!read_list_reply(kEnumCertificates, reply, list != nullptr, r)) return SAF_PROXY_FAILURE;
  const SafListSummary& s = r.summary;
  const uint32_t count = r.count;
  if (count == 0) return r.rv;
  list->certCount = count;
  for (uint32_t i = 0; i < count; ++i) {
    list->certificateLen[i] = s.a[i];
    list->containerNameLen[i] = s.b[i];
    list->keyUsage[i] = s.c[i];
    store_entry(list->certificate[i], list->certificateLen[i], item(reply, 3 + 2 * size_t(i)), false);
    store_entry(list->containerName[i], list->containerNameLen[i], item(reply, 4 + 2 * size_t(i)), false);
  }
  if (block_ && list != &block_->users) {
    UserCertList& users = block_->users;
    users.certCount = count;
    for (uint32_t i = 0; i < count; ++i) {
      users.keyUsage[i] = list->keyUsage[i];
      copy_into_block(users.certificate[i], users.certificateLen[i], list->certificate[i], list->certificateLen[i]);
      copy_into_block(users.containerName[i], users.containerNameLen[i], list->containerName[i],
                      list->containerNameLen[i]);
    }
  }
  return r.rv;
}

SAF_UINT ContextMirror::read_containers(const ArgList& reply, ContainerInfoList* list) {
  ListReply r;
  if (!read_list_reply(kEnumContainers, reply, list != nullptr, r)) return SAF_PROXY_FAILURE;
  const SafListSummary& s = r.summary;
  const uint32_t count = r.count;
  if (count == 0) return r.rv;
  list->containerCount = count;
  for (uint32_t i = 0; i < count; ++i) {
    list->containerNameLen[i] = s.a[i];
    list->keyUsage[i] = s.b[i];
    list->auxValue[i] = s.c[i];
    store_entry(list->containerName[i], list->containerNameLen[i], item(reply, 3 + size_t(i)), false);
  }
  if (block_) {
    UserCertList& users = block_->users;
    users.certCount = count;
    for (uint32_t i = 0; i < count; ++i) {
      copy_into_block(users.containerName[i], users.containerNameLen[i], list->containerName[i],
                      list->containerNameLen[i]);
      users.keyUsage[i] = list->keyUsage[i];
      block_->auxValue[i] = list->auxValue[i];
    }
  }
  return r.rv;
}

SafListSummary ContextMirror::certificate_summary(const UserCertList* list) {
  SafListSummary s;
  std::memset(&s, 0, sizeof s);
  if (!list || list->certCount == 0) return s;
  s.count = saf::clamp_count(list->certCount, SAF_MAX_LIST_ENTRIES);
  for (uint32_t i = 0; i < s.count; ++i) {
    s.a[i] = list->certificate[i] ? list->certificateLen[i] : 0;
    s.b[i] = list->containerName[i] ? list->containerNameLen[i] : 0;
  }
  return s;
}

SafListSummary ContextMirror::container_summary(const ContainerInfoList* list) {
  SafListSummary s;
  std::memset(&s, 0, sizeof s);
  if (!list || list->containerCount == 0) return s;
  s.count = saf::clamp_count(list->containerCount, SAF_MAX_LIST_ENTRIES);
  for (uint32_t i = 0; i < s.count; ++i) {
    s.a[i] = list->containerName[i] ? list->containerNameLen[i] : 0;
    s.b[i] = list->keyUsage[i];
    s.c[i] = list->auxValue[i];
  }
  return s;
}

}  // namespace proxy
