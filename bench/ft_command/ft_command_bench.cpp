// APDUs per second through FT_IccCommand over the vpcd reader and over HID, next to a bare
// SCardTransmit loop to the same virtual card, measured in the same run. The command is GET
// CHALLENGE followed by one MAC-protected command (two APDUs per iteration).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "key_special/ft_command.h"
#include "pcsc_env.h"
#include "vkey/store.h"
#include "winport/device.h"
#include "winport/fs.h"
#include "winport/scard.h"

namespace {

const char kReader[] = "FT USB TOKEN 3000GM 00 00";
double g_bare_per_second = 0;

std::string self_dir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string p(buf, n > 0 ? size_t(n) : 0);
  return p.substr(0, p.rfind('/'));
}

void report(benchmark::State& state, std::chrono::steady_clock::time_point start) {
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double per_second = s > 0 ? 2.0 * double(state.iterations()) / s : 0;
  state.counters["apdu_per_s"] = per_second;
  if (g_bare_per_second > 0) state.counters["x_bare_scard"] = per_second / g_bare_per_second;
}

void BM_BareSCardTransmit(benchmark::State& state) {
  SCARDCONTEXT ctx = 0;
  SCARDHANDLE card = 0;
  DWORD proto = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS ||
      SCardConnectA(ctx, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &proto) !=
          SCARD_S_SUCCESS) {
    state.SkipWithError("no card in the reader");
    return;
  }
  const BYTE challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  const BYTE select_mf[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
  LPCSCARD_IO_REQUEST pci = proto == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    BYTE r[258];
    DWORD n = sizeof r;
    SCardTransmit(card, pci, challenge, sizeof challenge, nullptr, r, &n);
    n = sizeof r;
    SCardTransmit(card, pci, select_mf, sizeof select_mf, nullptr, r, &n);
    benchmark::DoNotOptimize(r);
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_bare_per_second = s > 0 ? 2.0 * double(state.iterations()) / s : 0;
  state.counters["apdu_per_s"] = g_bare_per_second;
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  SCardReleaseContext(ctx);
}

void run_ft(benchmark::State& state, const std::string& name) {
  int h = FT_OpenDevice(name.c_str());
  if (h < 0) {
    state.SkipWithError("cannot open the token");
    return;
  }
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    unsigned char challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    unsigned char mac_cmd[] = {0x00, 0x16, 0x00, 0x00, 0x08, 1, 2, 3, 4, 0, 0, 0, 0};
    unsigned char r[64];
    unsigned short n = sizeof r;
    if (FT_IccCommand(h, sizeof challenge, challenge, &n, r) != 0x9000) state.SkipWithError("GET CHALLENGE failed");
    n = sizeof r;
    if (FT_IccCommand(h, sizeof mac_cmd, mac_cmd, &n, r) != 0x9000) state.SkipWithError("MAC refused");
  }
  report(state, start);
  FT_CloseDevice(h);
}

void BM_FtOverPcsc(benchmark::State& state) { run_ft(state, kReader); }
void BM_FtOverHid(benchmark::State& state) { run_ft(state, winport::hid_interface_path(0x096E, 0x0319, "benchhid")); }

BENCHMARK(BM_BareSCardTransmit)->UseRealTime();
BENCHMARK(BM_FtOverPcsc)->UseRealTime();
BENCHMARK(BM_FtOverHid)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/wproot-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  ::setenv("WINPORT_HIDRAW", "0", 1);
  winport::set_root(tmpl);
  vkey::set_daemon_path(self_dir() + "/../bin/vkeyd");
  if (!pcsc_test::env().up) {
    std::fprintf(stderr, "bench_ft_command: %s\n", pcsc_test::env().why.c_str());
    return 1;
  }
  vkey::key_info reader_key, hid_key;
  reader_key.id = reader_key.serial = "benchpcsc", reader_key.pid = 0x0803;
  hid_key.id = hid_key.serial = "benchhid", hid_key.pid = 0x0319;
  if (vkey::create_key(reader_key) != vkey::ok || vkey::create_key(hid_key) != vkey::ok ||
      vkey::insert_key("benchpcsc", std::to_string(pcsc_test::env().port)) != vkey::ok ||
      vkey::insert_key("benchhid") != vkey::ok)
    return 1;
  for (int i = 0; i < 100; ++i) {  // until pcscd has seen the card
    int h = FT_OpenDevice(kReader);
    if (h > 0) {
      FT_CloseDevice(h);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vkey::remove_key("benchpcsc");
  vkey::remove_key("benchhid");
  std::string cmd = std::string("rm -rf '") + tmpl + "' '" + winport::runtime_dir() + "'";
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
