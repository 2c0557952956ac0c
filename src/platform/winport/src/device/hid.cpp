#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "device_internal.h"

namespace winport {
namespace {

// How long a key's server may take to answer a request, and an open to connect and be greeted.
constexpr int kAnswerMs = 5000;

// Milliseconds from now to `until` (0 once it has passed).
int ms_left(std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return left.count() > 0 ? int(left.count()) : 0;
}

// Client side of a simulated key's report channel (see hidwire in device.h).
class socket_hid : public hid_device {
 public:
  ~socket_hid() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Takes a connection to a key's server (hub_key_connect) and greets it, waiting `ms` at most for
  // the answer: a server that stays silent fails it with ERROR_TIMEOUT.
  bool attach(int fd, int ms) {
    fd_ = fd;
    uint8_t acc[4] = {uint8_t(access >> 24), uint8_t(access >> 16), uint8_t(access >> 8), uint8_t(access)};
    std::vector<uint8_t> caps;
    if (!request(hidwire::HELLO, acc, 4, caps, ms)) return false;
    if (caps.size() != hidwire::kCapsSize) return gone();
    auto u16 = [&](size_t i) { return static_cast<uint16_t>((caps[i] << 8) | caps[i + 1]); };
    vid = u16(0), pid = u16(2), version = u16(4), input_len = u16(6), output_len = u16(8), feature_len = u16(10);
    return true;
  }

  BOOL read(void* buf, DWORD size, DWORD* done) override {
    if (!(access & (GENERIC_READ | GENERIC_ALL))) return fail(ERROR_ACCESS_DENIED);
    if (size < input_len) return fail(ERROR_INVALID_USER_BUFFER);
    std::vector<uint8_t> r;
    if (!request(hidwire::READ, nullptr, 0, r)) return FALSE;
    if (r.size() != input_len) return fail(ERROR_DEVICE_NOT_CONNECTED);
    std::memcpy(buf, r.data(), r.size());
    if (done) *done = input_len;
    return TRUE;
  }

  BOOL write(const void* buf, DWORD size, DWORD* done) override {
    if (!(access & (GENERIC_WRITE | GENERIC_ALL))) return fail(ERROR_ACCESS_DENIED);
    if (size < output_len) return fail(ERROR_INVALID_USER_BUFFER);
    if (!status_request(hidwire::WRITE, static_cast<const uint8_t*>(buf), output_len)) return FALSE;
    if (done) *done = output_len;
    return TRUE;
  }

  bool set_feature(const uint8_t* report, ULONG size) override {
    if (size < feature_len) return fail(ERROR_INVALID_PARAMETER);
    return status_request(hidwire::SET_FEATURE, report, feature_len);
  }

  bool get_feature(uint8_t* report, ULONG size) override {
    if (size < feature_len) return fail(ERROR_INVALID_PARAMETER);
    std::vector<uint8_t> r;
    if (!request(hidwire::GET_FEATURE, nullptr, 0, r)) return false;
    if (r.size() != feature_len) return fail(ERROR_DEVICE_NOT_CONNECTED);
    std::memcpy(report, r.data(), r.size());
    return true;
  }

  bool flush_queue() override { return status_request(hidwire::FLUSH, nullptr, 0); }

  bool alive() override {
    std::lock_guard<std::mutex> g(lock_);
    if (dead_) return false;
    pollfd p{fd_, POLLIN, 0};
    // No message arrives unasked on this channel: anything readable is the peer's end.
    if (::poll(&p, 1, 0) != 0) dead_ = true;
    return !dead_;
  }

 private:
  static BOOL fail(DWORD code) {
    SetLastError(code);
    return FALSE;
  }
  bool gone() {
    dead_ = true;
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    return false;
  }

  bool status_request(uint8_t op, const uint8_t* payload, size_t n) {
    std::vector<uint8_t> r;
    if (!request(op, payload, n, r)) return false;
    if (r.size() != 1 || r[0] != 0) return fail(ERROR_GEN_FAILURE_HID);
    return true;
  }

  bool request(uint8_t op, const uint8_t* payload, size_t n, std::vector<uint8_t>& answer, int ms = kAnswerMs) {
    std::lock_guard<std::mutex> g(lock_);
    if (dead_) return gone();
    uint8_t msg[3 + 256];
    if (n > 256) return fail(ERROR_INVALID_PARAMETER);
    msg[0] = op, msg[1] = uint8_t(n >> 8), msg[2] = uint8_t(n);
    if (n) std::memcpy(msg + 3, payload, n);
    ssize_t s;
    do s = ::send(fd_, msg, 3 + n, MSG_NOSIGNAL);
    while (s < 0 && errno == EINTR);
    if (s < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {  // the server reads nothing more
      dead_ = true;
      return fail(ERROR_TIMEOUT);
    }
    if (s != static_cast<ssize_t>(3 + n)) return gone();
    // The server answers every request at once (a READ once the key has a report for it): one
    // that stays silent for the bound is taken for a device that no longer answers.
    if (!answer_within(ms)) {
      dead_ = true;
      return fail(ERROR_TIMEOUT);
    }
    uint8_t in[3 + 256];
    ssize_t r;
    do r = ::recv(fd_, in, sizeof in, 0);
    while (r < 0 && errno == EINTR);
    if (r < 3 || in[0] != op) return gone();
    size_t len = (size_t(in[1]) << 8) | in[2];
    if (len != static_cast<size_t>(r) - 3) return gone();
    answer.assign(in + 3, in + 3 + len);
    return true;
  }

  // Whether the answer is there to read within `ms` (a hang-up counts: the read then fails).
  bool answer_within(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const int n = ::poll(&p, 1, ms_left(until));
      if (n != 0 && !(n < 0 && errno == EINTR)) return true;
      if (n == 0) return false;
    }
  }

  static constexpr DWORD ERROR_GEN_FAILURE_HID = 31;  // ERROR_GEN_FAILURE
  int fd_ = -1;
  bool dead_ = false;
  std::mutex lock_;
};

std::shared_ptr<hid_device> hid_of(HANDLE h) {
  auto d = std::dynamic_pointer_cast<hid_device>(handle_get(h));
  if (!d) SetLastError(ERROR_INVALID_HANDLE);
  return d;
}

struct preparsed {
  uint32_t magic = 0x48494450;  // "HIDP"
  HIDP_CAPS caps{};
};

// Opens one entry's device, a key server's within `ms` (connect and greeting); null with the last
// error set when it is refused or does not answer (ERROR_TIMEOUT).
std::shared_ptr<hid_device> open_entry(const hub_entry& e, DWORD access, int ms) {
  if (e.endpoint.compare(0, 5, "sock:") == 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    const std::string name = hub_endpoint_socket(e);
    const int fd = name.empty() ? -1 : hub_key_connect_within(e, name, SOCK_SEQPACKET, ms);
    if (fd < 0) {
      if (name.empty()) SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    auto s = std::make_shared<socket_hid>();
    s->access = access;
    return s->attach(fd, ms_left(until)) ? s : nullptr;
  }
  if (e.endpoint.compare(0, 7, "hidraw:") == 0) return hidraw_open(e.endpoint.substr(7), access);
  SetLastError(ERROR_DEVICE_NOT_CONNECTED);
  return nullptr;
}

}  // namespace

HANDLE device_open(const std::string& path, DWORD access, DWORD) {
  // An entry refused by a check does not stand for the path: the next one of that path is tried.
  // The whole open, every entry's connect and greeting, spends one answer bound at most: entries
  // that never answer cost a caller one bound, not one each, and the open reads ERROR_TIMEOUT. The
  // bound counts from when the entries are found: the listing is the caller's own cost.
  const auto entries = hub_list();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMs);
  DWORD refused = ERROR_FILE_NOT_FOUND;
  for (const auto& e : entries) {
    if (e.hid_path.empty() || ::strcasecmp(e.hid_path.c_str(), path.c_str()) != 0) continue;
    const int left = ms_left(until);
    if (left == 0) {
      refused = ERROR_TIMEOUT;
      break;
    }
    if (auto dev = open_entry(e, access, left)) {
      SetLastError(ERROR_SUCCESS);
      return handle_insert(dev);
    }
    refused = GetLastError();
    if (refused == ERROR_TIMEOUT) break;
  }
  SetLastError(refused);
  return INVALID_HANDLE_VALUE;
}

}  // namespace winport

using namespace winport;

extern "C" void HidD_GetHidGuid(LPGUID guid) {
  if (guid) *guid = hid_interface_guid();
}

extern "C" BOOLEAN HidD_GetAttributes(HANDLE h, PHIDD_ATTRIBUTES attrs) {
  auto d = hid_of(h);
  if (!d || !attrs) return FALSE;
  if (!d->alive()) {
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    return FALSE;
  }
  attrs->Size = sizeof(HIDD_ATTRIBUTES);
  attrs->VendorID = d->vid;
  attrs->ProductID = d->pid;
  attrs->VersionNumber = d->version;
  return TRUE;
}

extern "C" BOOLEAN HidD_GetPreparsedData(HANDLE h, PHIDP_PREPARSED_DATA* data) {
  auto d = hid_of(h);
  if (!d || !data) return FALSE;
  if (!d->alive()) {
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    return FALSE;
  }
  auto* p = new preparsed;
  p->caps.Usage = 1;
  p->caps.UsagePage = 0xFF00;
  p->caps.InputReportByteLength = d->input_len;
  p->caps.OutputReportByteLength = d->output_len;
  p->caps.FeatureReportByteLength = d->feature_len;
  p->caps.NumberLinkCollectionNodes = 1;
  *data = reinterpret_cast<PHIDP_PREPARSED_DATA>(p);
  return TRUE;
}

extern "C" BOOLEAN HidD_FreePreparsedData(PHIDP_PREPARSED_DATA data) {
  auto* p = reinterpret_cast<preparsed*>(data);
  if (!p || p->magic != 0x48494450) return FALSE;
  p->magic = 0;
  delete p;
  return TRUE;
}

extern "C" NTSTATUS HidP_GetCaps(PHIDP_PREPARSED_DATA data, PHIDP_CAPS caps) {
  auto* p = reinterpret_cast<preparsed*>(data);
  if (!p || !caps || p->magic != 0x48494450) return HIDP_STATUS_INVALID_PREPARSED_DATA;
  *caps = p->caps;
  return HIDP_STATUS_SUCCESS;
}

extern "C" BOOLEAN HidD_SetFeature(HANDLE h, PVOID report, ULONG size) {
  auto d = hid_of(h);
  if (!d) return FALSE;
  if (!report) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return d->set_feature(static_cast<const uint8_t*>(report), size) ? TRUE : FALSE;
}

extern "C" BOOLEAN HidD_GetFeature(HANDLE h, PVOID report, ULONG size) {
  auto d = hid_of(h);
  if (!d) return FALSE;
  if (!report) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return d->get_feature(static_cast<uint8_t*>(report), size) ? TRUE : FALSE;
}

extern "C" BOOLEAN HidD_FlushQueue(HANDLE h) {
  auto d = hid_of(h);
  if (!d) return FALSE;
  return d->flush_queue() ? TRUE : FALSE;
}
