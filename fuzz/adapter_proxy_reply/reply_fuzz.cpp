// Drives the proxy's reply readers: the first byte picks a row of the call table, the second the
// capacities of the caller's buffers, the rest is the reply body. Every buffer the caller offers
// has exactly its capacity, so a write past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "adapter/call_table.h"
#include "app_context.h"
#include "forward.h"

namespace {

using adapter::CallRow;

// The caller's side of one forwarded call, made from the row's codes. Every value is the one
// capacity, so each buffer is exactly as large as the value that sizes it.
struct Caller {
  std::vector<proxy::Slot> args;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> buffers;
  std::vector<std::unique_ptr<uint32_t>> numbers;
  std::vector<std::unique_ptr<SAF_HANDLE>> handles;
  BLOB_LIST list{};
  uint8_t entry[3] = {1, 2, 3};

  Caller(const CallRow& row, uint8_t shape) {
    const uint32_t capacity = uint32_t(shape & 0x3F) * 3;
    const bool null_buffers = shape & 0x40;
    const bool null_numbers = shape & 0x80;
    auto buffer = [&](size_t n) -> void* {
      if (null_buffers) return nullptr;
      buffers.emplace_back(new std::vector<uint8_t>(n, 0xA5));
      return buffers.back()->data();
    };
    for (size_t i = 0; row.params[i]; ++i) {
      proxy::Slot s;
      switch (row.params[i]) {
        case 'u':
        case 'l':
        case 'c':
        case 'm':
          s.u = capacity;
          break;
        case 'i':
        case 'j':
        case 'o':
        case 'f':
        case 'b':
          s.p = buffer(capacity);
          break;
        case 'r':
          s.p = buffer(sizeof(SAF_DEVINFO));
          break;
        case 'z':
          s.p = "reh_hwj_shzme.cli";
          break;
        case 'e':
          // Entries with bytes, null and empty ones in turn.
          list.count = capacity % (SAF_MAX_LIST_ENTRIES + 1);
          for (uint32_t k = 0; k < list.count; ++k) {
            list.ptr[k] = k % 3 == 1 ? nullptr : entry;
            list.len[k] = k % 3 == 2 ? 0 : sizeof entry;
          }
          s.p = &list;
          break;
        case 'n':
        case 'N':
        case 'p':
        case 'q':
        case 'd':
        case 's':
          if (!null_numbers) {
            numbers.emplace_back(new uint32_t(capacity));
            s.p = numbers.back().get();
          }
          break;
        case 'h':
        case 'g':
          handles.emplace_back(new SAF_HANDLE(nullptr));
          s.p = handles.back().get();
          break;
        default:
          break;
      }
      args.push_back(s);
    }
  }
};

void free_list(UserCertList& l) {
  for (int i = 0; i < 64; ++i) {
    std::free(l.certificate[i]);
    std::free(l.containerName[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const CallRow& row = adapter::kCallTable[data[0] % (sizeof adapter::kCallTable / sizeof adapter::kCallTable[0])];
  const uint8_t shape = data[1];
  std::vector<uint8_t> body(data + 2, data + size);
  adapter::ArgList reply;
  if (!adapter::ArgCodec::Deserialize(body.data(), body.size(), reply)) return 0;

  if (row.shape == adapter::CallShape::forward) {
    Caller caller(row, shape);
    auto values = proxy::read_values(row, caller.args.data());
    if (proxy::arguments_usable(row, caller.args.data(), values)) {
      proxy::build_request(row, caller.args.data(), values, 1);
      proxy::apply_reply(row, caller.args.data(), values, reply);
    }
    return 0;
  }
  proxy::ContextMirror mirror;
  if (shape & 1) mirror.ensure_block();
  SAF_HANDLE app = nullptr;
  UserCertList certs;
  ContainerInfoList containers;
  std::memset(&certs, 0, sizeof certs);
  std::memset(&containers, 0, sizeof containers);
  switch (row.api_type) {
    case 100:
      mirror.read_initialize(reply, (shape & 2) ? &app : nullptr);
      mirror.read_initialize(reply, &app);  // a second initialisation refreshes the same block
      break;
    case 114:
      mirror.read_certificates(reply, (shape & 2) ? &certs : nullptr);
      break;
    case 115:
      mirror.read_containers(reply, (shape & 2) ? &containers : nullptr);
      break;
    default:
      proxy::ContextMirror::certificate_summary(&certs);
      proxy::ContextMirror::container_summary(&containers);
      break;
  }
  free_list(certs);
  for (int i = 0; i < 64; ++i) std::free(containers.containerName[i]);
  mirror.release();
  return 0;
}
