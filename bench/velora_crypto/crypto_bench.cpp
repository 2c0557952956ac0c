// Digest throughput and DER walking, each next to OpenSSL measured in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cert_maker.h"
#include "velora/tavi/tvcert_pubkey.h"
#include "velora/xconvert.h"
#include "velora/xhash.h"

namespace {

// Elapsed seconds since `start`, as a double, taken from the monotonic clock so that wall-clock
// adjustments cannot skew a measurement.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Publishes both rates and their quotient. A zero baseline gives a ratio of 0 rather than a
// division by zero; for example, 500 and 250 MB/s give 2.0.
void set_ratio(benchmark::State& state, const char* ours, const char* base, double our_rate, double base_rate) {
  state.counters[ours] = our_rate;
  state.counters[base] = base_rate;
  state.counters["ratio_to_openssl"] = base_rate > 0 ? our_rate / base_rate : 0;
}

// conv::file_md5 over a 16 MiB file against EVP MD5 reading the same file in the same blocks.
void BM_FileMd5VsEvp(benchmark::State& state) {
  // mkdtemp rewrites the trailing X's in place, so the template must be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/velora_crypto_bench_XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string dir = tmpl, path = dir + "/data.bin";
  // 16 << 20 is 16,777,216 bytes.
  const size_t size = 16u << 20;
  {
    std::vector<char> data(size);
    // Each byte comes from its index through a multiply and a shift, so the file's content varies
    // instead of being one repeated value.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 2654435761u >> 13);
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, size, f);
    std::fclose(f);
  }
  // range(0) is the read block size given by registration, 4096 or 65536, used by both sides.
  const uint32_t block = static_cast<uint32_t>(state.range(0));
  double ours = 0, base = 0;
  int64_t bytes = 0;
  std::vector<char> buf(block);
  for (auto _ : state) {
    char text[33];
    auto start = std::chrono::steady_clock::now();
    velora::conv::file_md5(path.c_str(), block, text);
    double t = seconds_since(start);
    ours += t;
    // Only our side's time is reported to the framework; the OpenSSL time is summed separately
    // into `base` for the counters.
    state.SetIterationTime(t);
    start = std::chrono::steady_clock::now();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    FILE* f = std::fopen(path.c_str(), "rb");
    size_t got;
    while ((got = std::fread(buf.data(), 1, block, f)) > 0) EVP_DigestUpdate(ctx, buf.data(), got);
    std::fclose(f);
    unsigned char md[16];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    EVP_MD_CTX_free(ctx);
    base += seconds_since(start);
    // Both rates divide the same byte total by their own summed seconds. For example, 8 iterations
    // of 16 MiB is 134,217,728 bytes, which over 0.5 s gives about 268 MB/s.
    bytes += static_cast<int64_t>(size);
    benchmark::DoNotOptimize(text);
  }
  std::error_code ec;
  // The directory is removed with the error_code overload, so a failed removal does not throw.
  std::filesystem::remove_all(dir, ec);
  set_ratio(state, "file_md5_MBps", "evp_md5_MBps", ours > 0 ? bytes / ours / 1e6 : 0, base > 0 ? bytes / base / 1e6 : 0);
  state.SetBytesProcessed(bytes);
}
// Fixed iteration counts: the manual time covers our side only, the baseline runs alongside.
BENCHMARK(BM_FileMd5VsEvp)->Arg(4096)->Arg(65536)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

// The SHA-256 hash object against EVP SHA-256 over 1 MiB.
void BM_Sha256ObjectVsEvp(benchmark::State& state) {
  // 1 MiB of a single repeated byte; 1 << 20 fits in the uint32_t length passed to update.
  std::vector<uint8_t> data(1u << 20, 0x5A);
  double ours = 0, base = 0;
  int64_t bytes = 0;
  uint8_t digest[32];
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    velora::simple_sha256 h;
    h.update(data.data(), static_cast<uint32_t>(data.size()));
    h.final(digest);
    double t = seconds_since(start);
    ours += t;
    state.SetIterationTime(t);
    start = std::chrono::steady_clock::now();
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
    base += seconds_since(start);
    bytes += static_cast<int64_t>(data.size());
    // `digest` is written by both sides; marking it keeps the computations from being dropped as
    // unused.
    benchmark::DoNotOptimize(digest);
  }
  set_ratio(state, "sha256_object_MBps", "evp_sha256_MBps", ours > 0 ? bytes / ours / 1e6 : 0,
            base > 0 ? bytes / base / 1e6 : 0);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Sha256ObjectVsEvp)->Iterations(64)->UseManualTime()->Unit(benchmark::kMillisecond);

// tvcert_get_pubkey against d2i_X509 and X509_get0_pubkey_bitstr on a 2048-bit RSA certificate.
void BM_PubkeyWalkVsD2iX509(benchmark::State& state) {
  EVP_PKEY* key = cert_maker::rsa_key(2048);
  cert_maker::cert_spec spec;
  spec.subject = {"CN", "Bench Org", "Bench Unit", "Bench Holder"};
  spec.extensions = {{"basicConstraints", "CA:FALSE"}, {"subjectKeyIdentifier", "hash"},
                     {"keyUsage", "digitalSignature"}, {"crlDistributionPoints", "URI:http://crl.example.cn/a.crl"}};
  velora::xbuffer der = cert_maker::make_cert(spec, key);
  // The key can be freed here because only the DER bytes in `der` are used from now on.
  EVP_PKEY_free(key);
  // One extraction is too short to time alone, so each timed stretch runs 1000 of each side.
  const int kBatch = 1000;
  double ours = 0, base = 0;
  int64_t certs = 0;
  uint8_t out[1024];
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      // `n` goes to the call by pointer, so it is reset to the buffer's capacity before every
      // call.
      uint32_t n = sizeof(out);
      benchmark::DoNotOptimize(tvcert_get_pubkey(der.data(), der.length(), out, &n));
    }
    double t = seconds_since(start);
    ours += t;
    state.SetIterationTime(t);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      // d2i_X509 advances the pointer it is given, so each parse starts from a fresh copy.
      const unsigned char* p = der.data();
      X509* x = d2i_X509(nullptr, &p, der.length());
      benchmark::DoNotOptimize(X509_get0_pubkey_bitstr(x));
      X509_free(x);
    }
    base += seconds_since(start);
    certs += kBatch;
  }
  // For example, 20 iterations of 1000 certificates in 0.04 s gives 500,000 certificates per
  // second.
  set_ratio(state, "walk_certs_per_s", "d2i_certs_per_s", ours > 0 ? certs / ours : 0, base > 0 ? certs / base : 0);
  state.SetItemsProcessed(certs);
}
BENCHMARK(BM_PubkeyWalkVsD2iX509)->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
