/*
 * Talks to a supported HID key over one process-wide connection, which is shared across processes
 * through a named system mutex held only for each open, close or exchange. hid_open finds the
 * first supported device or reuses the open one, and counts opens. hid_close counts them down and
 * closes the connection at zero; when the mutex stays taken, it leaves the close to the next
 * holder. hid_transmit protects each command, exchanges it through feature reports (mode 1) or
 * interrupt reports (mode 2), and follows 61 xx status replies, as well as 6C xx in mode 1.
 * Challenge replies update the chaining value used by later MACs.
 */
#include "transport.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "hidframe.h"
#include "winport/device.h"
#include "winport/sync.h"
#include "winport/timing.h"

namespace devprobe {
namespace {

// The connection is the device mutex's holder's to change (a thread of another process holds
// another connection; one of this process waits for the mutex like any other).
struct connection {
  HANDLE device = nullptr, write = nullptr, read = nullptr;
  // mode 1 exchanges through feature reports and mode 2 through interrupt reports; count is the
  // number of opens not yet matched by a close.
  int mode = 1;
  int count = 0;
  std::string path;
  HANDLE mutex = nullptr;  // made once, kept for the process's life
  std::mutex making;
  // Closes made while the mutex was held elsewhere, left to its next holder in this process.
  std::atomic<int> closes_left{0};
};

connection& conn() {
  static connection c;
  return c;
}

bool& keys_loaded() {
  static bool loaded = false;
  return loaded;
}

void close_handle(HANDLE& h) {
  if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

// This flag is per thread, so mutex_was_busy reports only the calling thread's own last wait.
thread_local bool t_mutex_busy = false;

HANDLE device_mutex() {
  auto& c = conn();
  const std::lock_guard<std::mutex> g(c.making);
  // Creation happens under `making`, so concurrent first calls create one handle; if creation
  // fails, the next call tries again.
  if (!c.mutex) {
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
    // TRUE makes the mutex handle inheritable.
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), &sd, TRUE};
    c.mutex = CreateMutexA(&sa, FALSE, "Global\\USBKEY_MUTEX_VARIABLE_LOCK");
  }
  return c.mutex;
}

void close_connection() {
  auto& c = conn();
  // The count is reset as well, so all outstanding opens are dropped at once.
  c.count = 0;
  close_handle(c.device);
  close_handle(c.write);
  close_handle(c.read);
  c.path.clear();
}

// Takes the device mutex, then carries out the closes left to its holder.
bool lock() {
  auto& c = conn();
  HANDLE m = device_mutex();
  // Having no mutex is not a timeout, so the caller sees a plain failure.
  if (!m) return t_mutex_busy = false;
  DWORD w = WaitForSingleObject(m, kDeviceMutexMs);
  t_mutex_busy = w == WAIT_TIMEOUT;
  // WAIT_ABANDONED still grants ownership, so it counts as taken.
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) return false;
  // For example, a count of 2 with two pending closes becomes 0, and the connection is closed
  // here.
  if (const int left = c.closes_left.exchange(0)) {
    c.count -= left;
    if (c.count <= 0) close_connection();
  }
  return true;
}

void unlock() { ReleaseMutex(conn().mutex); }

// An open that failed while holding the mutex: what it opened goes (nothing was open before it).
int open_fail(int code) {
  close_connection();
  unlock();
  return code;
}

bool supported(const HIDD_ATTRIBUTES& a) {
  return a.VendorID == 0x096E && (a.ProductID == 0x0321 || a.ProductID == 0x0702 || a.ProductID == 0x0803);
}

bool report_len_ok(HANDLE h) {
  PHIDP_PREPARSED_DATA pp = nullptr;
  if (!HidD_GetPreparsedData(h, &pp)) return false;
  HIDP_CAPS caps{};
  // All three report lengths must be exactly 65 bytes.
  bool ok = HidP_GetCaps(pp, &caps) == HIDP_STATUS_SUCCESS && caps.FeatureReportByteLength == 65 &&
            caps.InputReportByteLength == 65 && caps.OutputReportByteLength == 65;
  HidD_FreePreparsedData(pp);
  return ok;
}

// One exchange with feature reports.
int exchange_feature(size_t n, uint8_t* cmd, size_t* reply_len, uint8_t* reply, size_t cap) {
  auto& c = conn();
  PHIDP_PREPARSED_DATA pp = nullptr;
  if (!HidD_GetPreparsedData(c.device, &pp)) return -1;
  HIDP_CAPS caps{};
  NTSTATUS st = HidP_GetCaps(pp, &caps);
  HidD_FreePreparsedData(pp);
  if (st != HIDP_STATUS_SUCCESS) return -2;
  // Reports are at least kReportSize bytes, even when the device declares fewer.
  size_t flen = caps.FeatureReportByteLength < kReportSize ? kReportSize : caps.FeatureReportByteLength;
  // The command is changed in place, so afterwards the caller's buffer holds the protected form.
  protect_command(mac(), cmd, n);
  for (auto& r : frame_message(cmd, n, flen)) {
    if (!HidD_SetFeature(c.device, r.data(), ULONG(r.size()))) return -3;
    if (!HidD_FlushQueue(c.device)) return -4;
  }
  // The limit of 3000 is passed to the assembler together with the caller's capacity.
  reply_assembler as(3000, cap);
  std::vector<uint8_t> rep(flen);
  for (;;) {
    std::fill(rep.begin(), rep.end(), 0);
    if (!HidD_FlushQueue(c.device)) return -4;
    if (!HidD_GetFeature(c.device, rep.data(), ULONG(rep.size()))) return -3;
    bool first = !as.started();
    auto s = as.feed(rep.data(), rep.size());
    if (s == reply_assembler::refused) return kReplyRefused;
    if (s == reply_assembler::silent) return kNoAnswer;
    if (s == reply_assembler::done) break;
    // Waits 1 ms before the next poll only once the reply has started.
    if (s == reply_assembler::more && !first) Sleep(1);
  }
  std::memcpy(reply, as.data(), as.length());
  *reply_len = as.length();
  // A challenge reply (INS 84) that arrived as a single report sets the chaining value for the
  // next MACs.
  if (n >= 2 && cmd[1] == 0x84 && as.single()) record_challenge(mac(), reply, *reply_len);
  return 0;
}

// ERROR_IO_PENDING maps to the given negative code; any other failure returns the positive Win32
// error.
int io_error(int pending_code) {
  DWORD e = GetLastError();
  return e == ERROR_IO_PENDING ? pending_code : static_cast<int>(e);
}

// One exchange with interrupt reports.
int exchange_interrupt(size_t n, uint8_t* cmd, size_t* reply_len, uint8_t* reply, size_t cap) {
  auto& c = conn();
  if (cap >= 2) {
    // The reply buffer starts as 6A 81 with length 2, so an exchange that fails before any reply
    // leaves that status behind.
    reply[0] = 0x6A, reply[1] = 0x81;
    *reply_len = 2;
  }
  // Stale input reports from earlier exchanges are flushed before writing.
  HidD_FlushQueue(c.write);
  HidD_FlushQueue(c.read);
  protect_command(mac(), cmd, n);
  for (auto& r : frame_message(cmd, n)) {
    DWORD done = 0;
    if (!WriteFile(c.write, r.data(), DWORD(r.size()), &done, nullptr)) return io_error(-5);
  }
  reply_assembler as(4096, cap);
  uint8_t rep[kReportSize];
  for (;;) {
    DWORD done = 0;
    std::memset(rep, 0, sizeof rep);
    if (!ReadFile(c.read, rep, sizeof rep, &done, nullptr)) return io_error(-7);
    auto s = as.feed(rep, sizeof rep);
    if (s == reply_assembler::refused) return kReplyRefused;
    if (s == reply_assembler::silent) return kNoAnswer;
    if (s == reply_assembler::done) break;
  }
  std::memcpy(reply, as.data(), as.length());
  *reply_len = as.length();
  if (n >= 2 && cmd[1] == 0x84 && as.single()) record_challenge(mac(), reply, *reply_len);
  return 0;
}

}  // namespace

mac_state& mac() {
  // Starts from the built-in keys. The first call, and the first call after reload_mac_keys,
  // replace the keys and the chaining value with those from the setting file.
  static mac_state s = [] {
    mac_state m;
    m.reset(builtin_keys());
    return m;
  }();
  if (!keys_loaded()) {
    keys_loaded() = true;
    s.reset(load_keys(keys_setting_path()));
  }
  return s;
}

void reload_mac_keys() {
  // The next mac() call rereads the file and resets the chaining value to InitialChain.
  keys_loaded() = false;
  mac();
}

bool mutex_was_busy() { return t_mutex_busy; }

int hid_mode() { return conn().mode; }
int hid_open_count() { return conn().count; }

int hid_open() {
  auto& c = conn();
  // Without the mutex nothing is touched: what is open may be another thread's.
  if (!lock()) return -13;
  // An open connection is shared, and only the count grows.
  if (c.device) {
    ++c.count;
    unlock();
    return 0;
  }
  GUID hid;
  HidD_GetHidGuid(&hid);
  HDEVINFO set = SetupDiGetClassDevsA(&hid, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return open_fail(-81);
  std::string path;
  int mode = 1;
  for (DWORD i = 0;; ++i) {
    SP_DEVICE_INTERFACE_DATA d{};
    d.cbSize = sizeof d;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hid, i, &d)) break;
    DWORD need = 0;
    // Interfaces whose size query behaves in any other way are skipped.
    if (SetupDiGetDeviceInterfaceDetailA(set, &d, nullptr, 0, &need, nullptr) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || need < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
      continue;
    auto* det = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::calloc(1, need));
    if (!det) {
      SetupDiDestroyDeviceInfoList(set);
      return open_fail(-82);
    }
    det->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (SetupDiGetDeviceInterfaceDetailA(set, &d, det, need, nullptr, nullptr)) {
      HANDLE h = CreateFileA(det->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
      HIDD_ATTRIBUTES a{};
      a.Size = sizeof a;
      // The first supported device wins; handles to other devices are closed again.
      if (h != INVALID_HANDLE_VALUE && HidD_GetAttributes(h, &a) && supported(a)) {
        c.device = h;
        path = det->DevicePath;
        // Product 0x0803 exchanges through feature reports; the other supported products use
        // interrupt reports.
        mode = a.ProductID == 0x0803 ? 1 : 2;
      } else if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
      }
    }
    std::free(det);
    if (c.device) break;
  }
  SetupDiDestroyDeviceInfoList(set);
  if (!c.device) return open_fail(-11);
  c.mode = mode;
  // Separate write and read handles to the same path serve the interrupt exchanges.
  c.write = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  c.read = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  // The report size check comes before the handle check, so a device with the wrong report sizes
  // gives -12 even if a handle also failed.
  if (!report_len_ok(c.device)) return open_fail(-12);
  if (c.write == INVALID_HANDLE_VALUE || c.read == INVALID_HANDLE_VALUE) return open_fail(-13);
  ++c.count;
  c.path = path;
  unlock();
  return 0;
}

int hid_close() {
  auto& c = conn();
  if (!lock()) {
    // Another thread of this process may be in an exchange on the connection: its next holder
    // closes it.
    ++c.closes_left;
    // A deferred close still returns 0.
    return 0;
  }
  if (--c.count <= 0) close_connection();
  unlock();
  return 0;
}

int hid_transmit(size_t n, uint8_t* cmd, size_t* reply_len, uint8_t* reply, size_t cap) {
  auto& c = conn();
  // -1 covers bad arguments, a failed lock and a device that is gone alike; mutex_was_busy tells a
  // timeout apart.
  if (!cmd || !reply_len || !reply) return -1;
  *reply_len = 0;
  if (!lock()) return -1;
  if (!c.device) {  // closed meanwhile
    unlock();
    return -1;
  }
  int r;
  if (c.mode == 1) {
    r = exchange_feature(n, cmd, reply_len, reply, cap);
    // 61 xx triggers a GET RESPONSE with Le xx, and 6C xx resends the first four bytes with Le set
    // to xx. For example, 61 10 sends 00 C0 00 00 10. Either way cmd is rewritten in place and
    // sent as 5 bytes.
    if (r == 0 && *reply_len == 2 && (reply[0] == 0x61 || reply[0] == 0x6C) && n >= 5) {
      if (reply[0] == 0x61) cmd[0] = 0x00, cmd[1] = 0xC0, cmd[2] = 0x00, cmd[3] = 0x00;
      cmd[4] = reply[1];
      r = exchange_feature(5, cmd, reply_len, reply, cap);
    }
  } else if (c.mode == 2) {
    r = 0;
    // Each attempt sends the caller's command: protecting it again in place would encrypt the
    // data of INS F4 a second time.
    std::vector<uint8_t> original(cmd, cmd + n);
    // Makes up to five attempts, 2 ms apart, for as long as the reply is exactly 6A 81; an error,
    // a reply of another length or any other status ends the loop.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (attempt > 0) std::memcpy(cmd, original.data(), n);
      r = exchange_interrupt(n, cmd, reply_len, reply, cap);
      if (r != 0 || *reply_len != 2) break;
      if (reply[0] == 0x61 && n >= 5) {
        cmd[0] = 0x00, cmd[1] = 0xC0, cmd[2] = 0x00, cmd[3] = 0x00, cmd[4] = reply[1];
        r = exchange_interrupt(5, cmd, reply_len, reply, cap);
        break;
      }
      if (reply[0] != 0x6A || reply[1] != 0x81) break;
      if (attempt < 4) Sleep(2);
    }
  } else {
    r = -1;
  }
  // The mutex is released on every path after a successful lock, including an unknown mode.
  unlock();
  return r;
}

}  // namespace devprobe
