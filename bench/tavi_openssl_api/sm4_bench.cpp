// Our SM4 (ECB, CBC encryption, CBC decryption) over 1 MiB next to OpenSSL's EVP SM4 in the same
// run. Each iteration times our pass and then OpenSSL's pass over the same buffer; the counters
// give both rates and their ratio.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <vector>

#include "sms4.h"

namespace {

// One MiB (1,048,576 bytes), the size of each input buffer and, with padding, of the ciphertext
// that cbc_decrypt reads.
constexpr size_t kSize = 1u << 20;

// The enumerators are passed as benchmark arguments 0, 1 and 2 and cast back in BM_Sm4VsEvp, so
// their order must match the ArgName string.
enum op { ecb_encrypt, cbc_encrypt, cbc_decrypt };

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One whole message through the mode functions, padding included.
void ours(op o, const unsigned char* key, const unsigned char* iv, const std::vector<unsigned char>& in,
          std::vector<unsigned char>& out) {
  SMS4Context* c = nullptr;
  // Only ecb_encrypt uses ECB; both CBC operations share CBC mode, and the direction comes from
  // which Update/Final pair runs below.
  SMS4AcquireContext(key, iv, o == ecb_encrypt ? SMS4_MODE_ECB : SMS4_MODE_CBC, &c);
  unsigned int n = 0, tail = 0;
  if (o == cbc_decrypt) {
    SMS4DecryptUpdate(c, in.data(), static_cast<unsigned>(in.size()), out.data(), &n);
    // Final writes its padding or last block right after the n bytes that Update produced.
    SMS4DecryptFinal(c, out.data() + n, &tail);
  } else {
    SMS4EncryptUpdate(c, in.data(), static_cast<unsigned>(in.size()), out.data(), &n);
    SMS4EncryptFinal(c, out.data() + n, &tail);
  }
  SMS4ReleaseContext(c);
}

void openssl(op o, const unsigned char* key, const unsigned char* iv, const std::vector<unsigned char>& in,
             std::vector<unsigned char>& out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The last argument sets the direction: 0 decrypts for cbc_decrypt, and 1 encrypts for the other
  // two operations.
  EVP_CipherInit_ex(ctx, o == ecb_encrypt ? EVP_sm4_ecb() : EVP_sm4_cbc(), nullptr, key, iv, o == cbc_decrypt ? 0 : 1);
  int n = 0, tail = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
}

void BM_Sm4VsEvp(benchmark::State& state) {
  const op o = static_cast<op>(state.range(0));
  unsigned char key[16], iv[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i * 17 + 3), iv[i] = static_cast<unsigned char>(i);
  // plain holds 1,048,575 bytes, so padding adds one byte to reach 1,048,576, a multiple of the
  // 16-byte block. out keeps 32 spare bytes for padded output.
  std::vector<unsigned char> plain(kSize - 1), in, out(kSize + 32);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 2654435761u >> 11);
  if (o == cbc_decrypt) {
    // Sized first because ours writes through in.data() and never resizes it.
    in.resize(kSize);
    ours(cbc_encrypt, key, iv, plain, in);  // 1 MiB of ciphertext, padding in its last block
  } else {
    in = plain;
  }
  double t_ours = 0, t_base = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    ours(o, key, iv, in, out);
    double t = seconds_since(start);
    t_ours += t;
    // Only our pass sets the manual iteration time; OpenSSL's time feeds the counters alone.
    state.SetIterationTime(t);
    benchmark::DoNotOptimize(out.data());
    start = std::chrono::steady_clock::now();
    openssl(o, key, iv, in, out);
    t_base += seconds_since(start);
    benchmark::DoNotOptimize(out.data());
    bytes += static_cast<int64_t>(in.size());
  }
  state.counters["ours_MBps"] = t_ours > 0 ? bytes / t_ours / 1e6 : 0;
  state.counters["evp_sm4_MBps"] = t_base > 0 ? bytes / t_base / 1e6 : 0;
  // Above 1 means ours is faster: for example, t_base 0.2 s over t_ours 0.1 s gives 2.0.
  state.counters["ratio_to_openssl"] = t_ours > 0 ? t_base / t_ours : 0;
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Sm4VsEvp)
    ->ArgName("ecb_enc0_cbc_enc1_cbc_dec2")
    ->Arg(ecb_encrypt)
    ->Arg(cbc_encrypt)
    ->Arg(cbc_decrypt)
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
