// Signing through SOF on each road, next to OpenSSL signing the same data with the same key in the
// same run: SOF_SignData with SM2 (1 KiB and 1 MiB) and RSA-2048 (1 KiB) against EVP_DigestSign,
// and SAF_EccSign alone against EVP_PKEY_sign over the same 32-byte digest.
//
// The two sides alternate in blocks (kRounds rounds, one block of each per round); each counter is
// the median over the rounds of OpenSSL's time divided by ours, so 1.0 is OpenSSL's pace:
//   x_openssl_cpu   process CPU time (SOF: the runner process, which holds the whole direct road;
//                   not given through the adapter, whose key work runs in the service)
//   x_openssl_wall  wall time
//   ours_cpu_us     our CPU time per call (on the proxied road the client's alone: the runner's)
// SOF calls are timed inside tavi_sof_runner, a program linked against the library, so the pipe
// that drives it does not count.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../bench_support.h"
#include "installer/installer.h"
#include "saf_api.h"
#include "sig_oracle.h"
#include "sof_runner.h"
#include "winport/fs.h"

namespace {

using bytes = std::vector<uint8_t>;
using namespace sof_runner;

constexpr const char* kKeyId = "SOFBENCH";
constexpr const char* kSm2Container = "T_SM2_CONTAINER";
constexpr const char* kRsaContainer = "T_RSA_2048_CONTAINER";
constexpr const char* kPin = "12345678";
constexpr int kRounds = 15;

std::string build_dir() { return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string(); }
std::string fixture_dir() { return build_dir() + "/fixtures/vkey"; }

bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

EVP_PKEY* fixture_key(const char* name) {
  const bytes pem = read_file(fixture_dir() + "/" + name + ".key.pem");
  BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return key;
}

bool vkey(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<std::string> a{build_dir() + "/bin/vkey"};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The suite installed with the fixture roots, and the road key inserted with its call journal off
// (no test reads it here).
bool set_up_machine() {
  tavi::installer::options opt;
  for (const char* ca : {"ca_norvale", "ca_public1", "ca_certora"}) {
    bytes der = read_file(fixture_dir() + "/" + ca + ".der");
    opt.saf_root_cas.emplace_back(der.begin(), der.end());
  }
  tavi::installer::context ctx(opt);
  return tavi::installer::install_all(ctx) && vkey({"create", fixture_dir() + "/road.json", "--id", kKeyId}) &&
         vkey({"journal", kKeyId, "--off"}) && vkey({"insert", kKeyId});
}

// The service manager's command-line tool on the adapter service: its exit code.
int sc(const std::string& verb) {
  int status = std::system((build_dir() + "/bin/winport-sc " + verb + " TaviApiAdapter >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The adapter service of the proxied road on a free loopback port, which the proxy's settings name.
bool start_adapter_service() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  const std::string config = winport::special_folder(CSIDL_COMMON_APPDATA) + "/TAVI/config/";
  for (const char* ini : {"tavi_api_adapter_svc.ini", "tavi_api_adapter.ini"})
    std::ofstream(config + ini) << "[main]\nlog_level=2\nport=" << ntohs(a.sin_port) << "\n";
  if (sc("start") != 0) return false;
  for (int i = 0; i < 300; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool up = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(c);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

int64_t cpu_now() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Wall and CPU nanoseconds of one block.
struct Block {
  double wall = 0, cpu = 0;
};

Block time_block(int n, const std::function<bool()>& op, bool& failed) {
  const int64_t cpu0 = cpu_now();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n && !failed; ++i) failed = !op();
  Block b;
  b.wall = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  b.cpu = double(cpu_now() - cpu0);
  return b;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Alternates kRounds blocks of OpenSSL's operation and of ours (`ours` times a block of n and
// answers false on failure) and reports the medians of the ratios.
void compare(benchmark::State& state, int n, const std::function<bool()>& openssl,
             const std::function<bool(int, Block&)>& ours, bool cpu_counts = true) {
  std::vector<double> cpu_ratio, wall_ratio, our_us, base_us, our_cpu_us;
  double manual = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      bool failed = false;
      Block base = time_block(n, openssl, failed);
      if (failed) return state.SkipWithError("OpenSSL signing failed");
      Block mine;
      if (!ours(n, mine)) return state.SkipWithError("our signing failed");
      cpu_ratio.push_back(mine.cpu > 0 ? base.cpu / mine.cpu : 0);
      wall_ratio.push_back(base.wall / mine.wall);
      our_us.push_back(mine.wall / n / 1000);
      our_cpu_us.push_back(mine.cpu / n / 1000);
      base_us.push_back(base.wall / n / 1000);
      manual += mine.wall / 1e9;
    }
    state.SetIterationTime(manual);
  }
  if (cpu_counts) state.counters["x_openssl_cpu"] = median(cpu_ratio);
  state.counters["x_openssl_wall"] = median(wall_ratio);
  state.counters["ours_us"] = median(our_us);
  state.counters["ours_cpu_us"] = median(our_cpu_us);
  state.counters["openssl_us"] = median(base_us);
}

// EVP_DigestSign of `data` with the fixture key: SM2 with SM3 and the default ID, RSA with SHA-256.
std::function<bool()> openssl_signer(EVP_PKEY* key, const bytes& data) {
  return [key, &data] {
    bytes sig(512);
    size_t n = sig.size();
    sig_oracle::key_context c(key);
    return EVP_DigestSignInit(c.md_ctx, nullptr, c.digest(EVP_sha256()), nullptr, key) == 1 &&
           EVP_DigestSign(c.md_ctx, sig.data(), &n, data.data(), data.size()) == 1;
  };
}

void BM_SofSignData(benchmark::State& state, Road road, bool sm2, size_t size) {
  const bytes data(size, 0x5A);
  EVP_PKEY* key = fixture_key(sm2 ? "sm2_sig" : "rsa2048_sig");
  if (!key) return state.SkipWithError("no fixture key");
  const char* container = sm2 ? kSm2Container : kRsaContainer;
  Runner sof(road);
  if (sof.call("SOF_Initialize").rv != 0 || sof.call("SOF_Login", {S(container), S(kPin)}).rv != 0) {
    EVP_PKEY_free(key);
    return state.SkipWithError("the road is not open");
  }
  // The argument line is made once: 1 MiB travels as 2 MiB of text per block, not per call.
  const std::vector<Arg> args{S(container), X(data), U(data.size()), Out(512), Len(512)};
  compare(state, size > 4096 ? 5 : 60, openssl_signer(key, data), [&](int n, Block& b) {
    Reply r = sof.timed(unsigned(n), "SOF_SignData", args);
    b.wall = double(r.ns), b.cpu = double(r.cpu_ns);
    return r.rv == 0;
  }, road == Road::direct);
  EVP_PKEY_free(key);
}
BENCHMARK_CAPTURE(BM_SofSignData, sm2_1k_direct, Road::direct, true, 1024)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_SofSignData, sm2_1k_proxied, Road::proxied, true, 1024)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_SofSignData, sm2_1m_direct, Road::direct, true, 1 << 20)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_SofSignData, sm2_1m_proxied, Road::proxied, true, 1 << 20)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_SofSignData, rsa2048_1k_direct, Road::direct, false, 1024)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_SofSignData, rsa2048_1k_proxied, Road::proxied, false, 1024)->Iterations(1)->UseManualTime();

// SAF_EccSign in this process (the SAF library of the direct road) against EVP_PKEY_sign with the
// same key over the same digest.
void BM_SafEccSign(benchmark::State& state) {
  EVP_PKEY* key = fixture_key("sm2_sig");
  if (!key) return state.SkipWithError("no fixture key");
  const bytes e(32, 0xA5);
  SAF_HANDLE app = nullptr;
  SAF_UINT remaining = 0;
  const auto* name = reinterpret_cast<const uint8_t*>(kSm2Container);
  const SAF_UINT name_len = SAF_UINT(std::strlen(kSm2Container));
  if (SAF_Initialize(&app, "reh_hwj_shzme.cli") != 0 ||
      SAF_Login(app, 1, name, name_len, reinterpret_cast<const uint8_t*>(kPin), 8, &remaining) != 0) {
    EVP_PKEY_free(key);
    return state.SkipWithError("SAF is not open");
  }
  auto openssl = [key, &e] {
    bytes sig(128);
    size_t n = sig.size();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, sig.data(), &n, e.data(), e.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
  };
  auto saf = [&] {
    uint8_t sig[128];
    SAF_UINT n = sizeof sig;
    return SAF_EccSign(app, name, name_len, 0x20200, e.data(), SAF_UINT(e.size()), sig, &n) == 0;
  };
  compare(state, 60, openssl, [&](int n, Block& b) {
    bool failed = false;
    b = time_block(n, saf, failed);
    return !failed;
  });
  SAF_Finalize(app);
  EVP_PKEY_free(key);
}
BENCHMARK(BM_SafEccSign)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  // Flags first: --help ends the program here, before anything is made or started.
  benchmark::Initialize(&argc, argv);
  bench::private_root root;
  if (!root.made()) return 1;
  ::setenv("WINPORT_HIDRAW", "0", 1);
  if (!set_up_machine()) return 1;
  const bool service = start_adapter_service();  // without it the proxied road reports its failure
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (service) sc("stop");
  vkey({"remove", kKeyId});
  return 0;
}
