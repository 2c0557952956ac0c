// Cost of one GetLastDeviceInfo with 10 table entries and 20 present devices, next to its two
// parts measured alone: one hub listing through SetupAPI and one registry value read. The three
// alternate in blocks in the same run; x_hub_listing and x_registry_read are the call's time over
// each part's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "../bench_support.h"
#include "devprobe/devprobe.h"
#include "winport/device.h"
#include "winport/fs.h"
#include "winport/registry.h"

namespace {

constexpr int kBlocks = 20;
constexpr int kPerBlock = 200;

void set_up_machine() {
  // Ten entries of type 20 (no HID probe); twenty present devices, the last table entry's among them.
  for (int i = 0; i < 10; ++i) {
    char sub[64];
    std::snprintf(sub, sizeof sub, "SOFTWARE\\TAVI\\trustPLX\\Vid_096e&Pid_0b%02x", i);
    HKEY h;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
    const char name[] = "Bench Key";
    DWORD type = 20, csp = 1;
    RegSetValueExA(h, "DeviceName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name), sizeof name);
    RegSetValueExA(h, "DeviceType", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof type);
    RegSetValueExA(h, "TaviCSP", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&csp), sizeof csp);
    RegCloseKey(h);
  }
  for (int i = 0; i < 20; ++i) {
    winport::hub_entry e;
    e.id = "bench" + std::to_string(i);
    e.vid = 0x096E;
    e.pid = static_cast<uint16_t>(i == 19 ? 0x0b09 : 0x0c00 + i);
    e.usb_path = winport::usb_interface_path(e.vid, e.pid, e.id);
    e.hid_path = winport::hid_interface_path(e.vid, e.pid, e.id);
    e.endpoint = "sock:/nonexistent";
    winport::hub_publish(e);
  }
}

bool last_device_info() {
  DeviceRecord rec;
  std::memset(&rec, 0, sizeof rec);
  bool found = GetLastDeviceInfo(&rec) == 0;
  benchmark::DoNotOptimize(rec);
  return found;
}

bool hub_listing() {
  const GUID& usb = winport::usb_device_interface_guid();
  HDEVINFO set = SetupDiGetClassDevsA(&usb, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  SP_DEVICE_INTERFACE_DATA d{};
  d.cbSize = sizeof d;
  DWORD n = 0;
  while (SetupDiEnumDeviceInterfaces(set, nullptr, &usb, n, &d)) ++n;
  SetupDiDestroyDeviceInfoList(set);
  benchmark::DoNotOptimize(n);
  return true;
}

bool registry_read() {
  HKEY h;
  DWORD v = 0, size = sizeof v;
  RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TAVI\\trustPLX\\Vid_096e&Pid_0b09", 0, KEY_READ, &h);
  RegQueryValueExA(h, "DeviceType", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
  RegCloseKey(h);
  benchmark::DoNotOptimize(v);
  return true;
}

// Nanoseconds of kPerBlock calls of `op`; `ok` turns false when one fails.
double block_ns(bool (*op)(), bool& ok) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPerBlock; ++i) ok = op() && ok;
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

void BM_GetLastDeviceInfo(benchmark::State& state) {
  double ours = 0, hub = 0, reg = 0;
  for (auto _ : state) {
    for (int b = 0; b < kBlocks; ++b) {
      bool ok = true;
      hub += block_ns(hub_listing, ok);
      reg += block_ns(registry_read, ok);
      ours += block_ns(last_device_info, ok);
      if (!ok) return state.SkipWithError("no match");
    }
  }
  const double n = double(kBlocks) * kPerBlock * double(state.iterations());
  state.counters["ns"] = ours / n;
  state.counters["hub_listing_ns"] = hub / n;
  state.counters["registry_read_ns"] = reg / n;
  state.counters["x_hub_listing"] = ours / hub;
  state.counters["x_registry_read"] = ours / reg;
}
BENCHMARK(BM_GetLastDeviceInfo)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Flags first: --help ends the program here, before anything is made or started.
  benchmark::Initialize(&argc, argv);
  bench::private_root root;
  if (!root.made()) return 1;
  ::setenv("WINPORT_HIDRAW", "0", 1);
  set_up_machine();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
