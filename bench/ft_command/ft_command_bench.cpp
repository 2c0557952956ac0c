// APDUs per second through FT_IccCommand over the vpcd reader and over HID, next to a bare
// SCardTransmit loop to the same virtual card, measured in the same run. The command is GET
// CHALLENGE followed by one MAC-protected command (two APDUs per iteration). The two alternate in
// blocks; x_bare_scard is the FT rate over the bare one.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "../bench_support.h"
#include "key_special/ft_command.h"
#include "pcsc_env.h"
#include "vkey/store.h"
#include "winport/device.h"
#include "winport/fs.h"
#include "winport/scard.h"

namespace {

const char kReader[] = "FT USB TOKEN 3000GM 00 00";

std::string self_dir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string p(buf, n > 0 ? size_t(n) : 0);
  return p.substr(0, p.rfind('/'));
}

constexpr int kBlocks = 10;
constexpr int kPerBlock = 200;

// A bare PC/SC connection to the virtual card.
struct bare_card {
  SCARDCONTEXT ctx = 0;
  SCARDHANDLE card = 0;
  LPCSCARD_IO_REQUEST pci = nullptr;
  bool open() {
    DWORD proto = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS ||
        SCardConnectA(ctx, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &proto) !=
            SCARD_S_SUCCESS)
      return false;
    pci = proto == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    return true;
  }
  ~bare_card() {
    if (card) SCardDisconnect(card, SCARD_LEAVE_CARD);
    if (ctx) SCardReleaseContext(ctx);
  }
  // GET CHALLENGE and SELECT MF.
  bool exchange() {
    const BYTE challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    const BYTE select_mf[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
    BYTE r[258];
    DWORD n = sizeof r;
    bool ok = SCardTransmit(card, pci, challenge, sizeof challenge, nullptr, r, &n) == SCARD_S_SUCCESS;
    n = sizeof r;
    ok = SCardTransmit(card, pci, select_mf, sizeof select_mf, nullptr, r, &n) == SCARD_S_SUCCESS && ok;
    benchmark::DoNotOptimize(r);
    return ok;
  }
};

// GET CHALLENGE and one MAC-protected command through FT_IccCommand.
bool ft_exchange(int h) {
  unsigned char challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  unsigned char mac_cmd[] = {0x00, 0x16, 0x00, 0x00, 0x08, 1, 2, 3, 4, 0, 0, 0, 0};
  unsigned char r[64];
  unsigned short n = sizeof r;
  if (FT_IccCommand(h, sizeof challenge, challenge, &n, r) != 0x9000) return false;
  n = sizeof r;
  return FT_IccCommand(h, sizeof mac_cmd, mac_cmd, &n, r) == 0x9000;
}

double seconds(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Blocks of FT_IccCommand through `name` alternating with blocks of bare SCardTransmit.
void run_ft(benchmark::State& state, const std::string& name) {
  bare_card bare;
  if (!bare.open()) return state.SkipWithError("no card in the reader");
  int h = FT_OpenDevice(name.c_str());
  if (h < 0) return state.SkipWithError("cannot open the token");
  double ft_s = 0, bare_s = 0;
  bool ok = true;
  for (auto _ : state) {
    for (int b = 0; b < kBlocks && ok; ++b) {
      auto t0 = std::chrono::steady_clock::now();
      for (int k = 0; k < kPerBlock && ok; ++k) ok = bare.exchange();
      auto t1 = std::chrono::steady_clock::now();
      for (int k = 0; k < kPerBlock && ok; ++k) ok = ft_exchange(h);
      auto t2 = std::chrono::steady_clock::now();
      bare_s += seconds(t0, t1);
      ft_s += seconds(t1, t2);
    }
  }
  FT_CloseDevice(h);
  if (!ok) return state.SkipWithError("an exchange failed");
  const double apdus = 2.0 * kBlocks * kPerBlock * double(state.iterations());
  state.counters["apdu_per_s"] = apdus / ft_s;
  state.counters["bare_apdu_per_s"] = apdus / bare_s;
  state.counters["x_bare_scard"] = bare_s / ft_s;
}

void BM_FtOverPcsc(benchmark::State& state) { run_ft(state, kReader); }
void BM_FtOverHid(benchmark::State& state) { run_ft(state, winport::hid_interface_path(0x096E, 0x0319, "benchhid")); }

BENCHMARK(BM_FtOverPcsc)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FtOverHid)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Flags first: --help ends the program here, before anything is made or started.
  benchmark::Initialize(&argc, argv);
  bench::private_root root;
  if (!root.made()) return 1;
  ::setenv("WINPORT_HIDRAW", "0", 1);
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
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vkey::remove_key("benchpcsc");
  vkey::remove_key("benchhid");
  return 0;
}
