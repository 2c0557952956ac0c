// SOF_SignData with SM2 on each road, next to OpenSSL's own SM2 signing of the same data with the
// same key measured in the same run. The SOF figure is the call alone, timed inside a program
// linked against the library (tavi_sof_runner), so the pipe that drives it does not count.
// Counter "x_openssl": the SOF signing rate as a share of OpenSSL's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "installer/installer.h"
#include "sof_runner.h"
#include "winport/fs.h"

namespace {

using bytes = std::vector<uint8_t>;
using namespace sof_runner;

constexpr const char* kKeyId = "SOFBENCH";
constexpr const char* kContainer = "T_SM2_CONTAINER";
constexpr const char* kPin = "12345678";
const bytes kData(1024, 0x5A);

double g_openssl_ns = 0;

std::string build_dir() { return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string(); }
std::string fixture_dir() { return build_dir() + "/fixtures/vkey"; }

bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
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

// The suite installed with the fixture roots, and the road key inserted.
bool set_up_machine() {
  tavi::installer::options opt;
  for (const char* ca : {"ca_norvale", "ca_public1", "ca_certora"}) {
    bytes der = read_file(fixture_dir() + "/" + ca + ".der");
    opt.saf_root_cas.emplace_back(der.begin(), der.end());
  }
  tavi::installer::context ctx(opt);
  return tavi::installer::install_all(ctx) && vkey({"create", fixture_dir() + "/road.json", "--id", kKeyId}) &&
         vkey({"insert", kKeyId});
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

void BM_OpenSslSm2Sign(benchmark::State& state) {
  const bytes pem = read_file(fixture_dir() + "/sm2_sig.key.pem");
  BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!key) return state.SkipWithError("no fixture key");
  bytes sig(128);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    size_t n = sig.size();
    if (EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, key) != 1 ||
        EVP_DigestSign(md, sig.data(), &n, kData.data(), kData.size()) != 1)
      state.SkipWithError("OpenSSL signing failed");
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
  }
  auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  if (state.iterations()) g_openssl_ns = ns / double(state.iterations());
  EVP_PKEY_free(key);
}
BENCHMARK(BM_OpenSslSm2Sign);

void BM_SofSignDataSm2(benchmark::State& state, Road road) {
  Runner sof(road);
  if (sof.call("SOF_Initialize").rv != 0 || sof.call("SOF_Login", {S(kContainer), S(kPin)}).rv != 0)
    return state.SkipWithError("the road is not open");
  double total_ns = 0;
  for (auto _ : state) {
    Reply r = sof.timed("SOF_SignData", {S(kContainer), X(kData), U(kData.size()), Out(128), Len(128)});
    if (r.rv != 0) return state.SkipWithError("SOF_SignData failed");
    state.SetIterationTime(double(r.ns) / 1e9);
    total_ns += double(r.ns);
  }
  if (state.iterations() && g_openssl_ns > 0)
    state.counters["x_openssl"] = g_openssl_ns / (total_ns / double(state.iterations()));
}
BENCHMARK_CAPTURE(BM_SofSignDataSm2, direct, Road::direct)->UseManualTime();
BENCHMARK_CAPTURE(BM_SofSignDataSm2, proxied, Road::proxied)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/wproot-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  ::setenv("WINPORT_HIDRAW", "0", 1);
  winport::set_root(tmpl);
  if (!set_up_machine()) return 1;
  const bool service = start_adapter_service();  // without it the proxied road reports its failure
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (service) sc("stop");
  std::string cmd = std::string("rm -rf '") + tmpl + "' '" + winport::runtime_dir() + "'";
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
