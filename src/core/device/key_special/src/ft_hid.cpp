// The HID side: listing FT tokens, opening one, and its exchange over interrupt reports.
#include <cstdlib>
#include <cstring>
#include <new>

#include "ft_internal.h"
#include "keywire/hidframe.h"
#include "winport/error.h"
#include "winport/timing.h"

namespace ft {
namespace {

// hid_list keeps only interfaces with this vendor and one of these two products.
bool ft_product(const HIDD_ATTRIBUTES& a) {
  return a.VendorID == 0x096E && (a.ProductID == 0x0319 || a.ProductID == 0x0321);
}

// A failed report call: `pending` when the system reports ERROR_IO_PENDING, else its error.
int report_error(int pending) {
  DWORD e = GetLastError();
  // An error code of 0 also maps to the caller's value (-1, -2 or -3), so a failure is never
  // returned as 0.
  return e == ERROR_IO_PENDING || e == 0 ? pending : int(e);
}

// One command sent and its reply gathered.
int round_trip(HANDLE h, const uint8_t* cmd, size_t n, std::vector<uint8_t>& reply, size_t capacity) {
  // The reply is preset to 6A 81 and replaced only when a whole reply has been gathered.
  reply.assign({0x6A, 0x81});
  // Drops stale input reports so the reads below see only this command's reply.
  HidD_FlushQueue(h);
  for (auto& r : keywire::frame_message(cmd, n)) {
    DWORD done = 0;
    if (!WriteFile(h, r.data(), DWORD(r.size()), &done, nullptr)) return report_error(-1);
  }
  // 4096 is the reassembly buffer for interrupt reports. Capacity includes the status word, and a
  // longer total is refused.
  keywire::reply_assembler as(4096, capacity);
  uint8_t rep[keywire::kReportSize];
  for (;;) {
    DWORD got = 0;
    // Failure codes: -1 when a write fails, -2 when nothing has arrived yet, -3 when a reply
    // started but did not finish, and kReplyRefused for inconsistent lengths.
    if (!ReadFile(h, rep, sizeof rep, &got, nullptr)) return report_error(as.started() ? -3 : -2);
    auto s = as.feed(rep, got);
    if (s == keywire::reply_assembler::refused) return kReplyRefused;
    // Reports without data for the whole bound: a read that brought nothing.
    if (s == keywire::reply_assembler::silent) return as.started() ? -3 : -2;
    if (s == keywire::reply_assembler::done) break;
  }
  reply.assign(as.data(), as.data() + as.length());
  return 0;
}

}  // namespace

// Opens each present HID interface briefly to read its attributes. At most 128 indexes are tried,
// and an index that fails for any reason other than end of list is skipped.
int hid_list(std::vector<std::string>& paths) {
  paths.clear();
  GUID guid;
  HidD_GetHidGuid(&guid);
  HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    FT_LOG(error, "HID_EnumDevice->SetupDiGetClassDevs %u\n", GetLastError());
    return -10;
  }
  int rc = 0;
  for (DWORD i = 0; i < 128; ++i) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &data)) {
      if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
      continue;
    }
    DWORD need = 0;
    // This first call only reports the size of the detail; a size too small for the structure
    // skips the interface.
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &need, nullptr);
    if (need < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) continue;
    auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::calloc(1, need + 1));
    if (!detail) {
      // Running out of memory ends the walk with rc -20, but the paths already found are kept.
      rc = -20;
      break;
    }
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, need, nullptr, nullptr)) {
      HANDLE h = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        HIDD_ATTRIBUTES a{};
        a.Size = sizeof a;
        bool ok = HidD_GetAttributes(h, &a) && ft_product(a);
        CloseHandle(h);
        if (ok) paths.emplace_back(detail->DevicePath);
      }
    }
    std::free(detail);
  }
  SetupDiDestroyDeviceInfoList(set);
  return rc;
}

HANDLE hid_open(const std::string& path) {
  // Requires input, output and feature reports all to be 65 bytes (report id plus 64). Otherwise
  // the handle is closed and INVALID_HANDLE_VALUE is returned.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  PHIDP_PREPARSED_DATA pp = nullptr;
  bool ok = false;
  if (HidD_GetPreparsedData(h, &pp)) {
    HIDP_CAPS caps{};
    ok = HidP_GetCaps(pp, &caps) == HIDP_STATUS_SUCCESS && caps.FeatureReportByteLength == 65 &&
         caps.InputReportByteLength == 65 && caps.OutputReportByteLength == 65;
    HidD_FreePreparsedData(pp);
  }
  if (!ok) {
    CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

int hid_exchange(HANDLE h, const uint8_t* cmd, size_t n, std::vector<uint8_t>& reply, size_t capacity) {
  // Up to five round trips. A two-byte 61 xx reply triggers one GET RESPONSE asking for xx bytes,
  // and its result is returned as is. 6A 81 is retried after 3 ms, and after the fifth 6A 81 it is
  // returned with code 0. A longer reply, or any other status word, returns at once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int rc = round_trip(h, cmd, n, reply, capacity);
    if (rc != 0 || reply.size() != 2) return rc;
    if (reply[0] == 0x61) {
      const uint8_t get_response[5] = {0x00, 0xC0, 0x00, 0x00, reply[1]};
      return round_trip(h, get_response, sizeof get_response, reply, capacity);
    }
    if (reply[0] != 0x6A || reply[1] != 0x81) return 0;
    if (attempt < 4) Sleep(3);
  }
  return 0;
}

}  // namespace ft
