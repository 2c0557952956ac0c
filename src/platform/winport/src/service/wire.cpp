// The bytes the manager and the dispatcher exchange: control requests and answers on the control
// socket, and the status record.
#include <algorithm>
#include <cstring>

#include "svc.h"

namespace winport {
namespace svc {

// Gathers a fixed-size header, then exactly req_.size payload bytes. Any byte beyond that, or any
// call after the request completed or was rejected, makes the state bad.
RequestReader::State RequestReader::feed(const char* p, size_t n) {
  if (state_ != incomplete) return state_ = bad;  // nothing may follow a request
  size_t take = std::min(n, sizeof head_ - head_got_);
  std::memcpy(head_ + head_got_, p, take);
  head_got_ += take;
  p += take;
  n -= take;
  if (head_got_ < sizeof head_) return state_;
  // take is nonzero only on the call that completes the header, so the header is decoded and
  // checked just once.
  if (take) {
    std::memcpy(&req_, head_, sizeof req_);
    if (req_.magic != kRequestMagic || req_.size > kMaxEventData) return state_ = bad;
    data_.reserve(req_.size);
  }
  // data_ never exceeds req_.size, so this subtraction can't wrap. With size 10 and 4 bytes held,
  // a 7-byte chunk is rejected.
  if (n > req_.size - data_.size()) return state_ = bad;
  data_.append(p, n);
  if (data_.size() == req_.size) state_ = complete;
  return state_;
}

bool decode_reply(const char* p, size_t n, Reply& out) {
  // Only a buffer of exactly one Reply is accepted.
  if (n != sizeof out) return false;
  std::memcpy(&out, p, sizeof out);
  return out.magic == kRequestMagic;
}

std::string encode_record(const Record& in) {
  // Magic and version are stamped on a copy, so callers need not set them.
  Record r = in;
  r.magic = kMagic;
  r.version = kVersion;
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

bool decode_record(const char* p, size_t n, Record& out) {
  if (n != sizeof out) return false;
  std::memcpy(&out, p, sizeof out);
  return out.magic == kMagic && out.version == kVersion;
}

bool accepts(DWORD accepted, DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return accepted & SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      return accepted & SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN:
      return accepted & SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PARAMCHANGE:
      return accepted & SERVICE_ACCEPT_PARAMCHANGE;
    case SERVICE_CONTROL_SESSIONCHANGE:
      return accepted & SERVICE_ACCEPT_SESSIONCHANGE;
    // Controls not listed pass whatever the accepted mask holds.
    default:
      return true;
  }
}

}  // namespace svc
}  // namespace winport
