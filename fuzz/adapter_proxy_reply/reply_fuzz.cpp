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

// The caller's side of one forwarded call, made from the row's codes.
struct Caller {
  std::vector<proxy::Slot> args;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> buffers;
  std::vector<std::unique_ptr<uint32_t>> numbers;
  std::vector<std::unique_ptr<SAF_HANDLE>> handles;

  Caller(const CallRow& row, uint8_t shape) {
    const uint32_t capacity = uint32_t(shape & 0x3F) * 3;
    const bool null_buffers = shape & 0x40;
    const bool null_numbers = shape & 0x80;
    for (size_t i = 0; row.params[i]; ++i) {
      proxy::Slot s;
      switch (row.params[i]) {
        case 'u':
        case 'l':
          s.u = row.params[i - 1] == 'i' ? capacity : 7;
          break;
        case 'i':
        case 'o':
          if (!null_buffers) {
            buffers.emplace_back(new std::vector<uint8_t>(capacity, 0xA5));
            s.p = buffers.back()->data();
          }
          break;
        case 'z':
          s.p = "reh_hwj_shzme.cli";
          break;
        case 'n':
        case 'N':
        case 'p':
        case 'q':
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
