// Drives the SM4 cipher provider's table with arbitrary calls: property names and inputs of any
// length, keys from secrets of any length, and encryption and decryption of arbitrary data with
// arbitrary flags, IVs and output sizes. Each answer must keep to its buffers and lengths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "provider/symm_provider.h"

namespace {

// Reads the fuzz input front to back; past the end it gives zeros.
struct reader {
  const uint8_t* p;
  size_t left;
  uint8_t byte() {
    if (!left) return 0;
    --left;
    return *p++;
  }
  std::vector<uint8_t> take(size_t n) {
    n = n < left ? n : left;
    std::vector<uint8_t> v(p, p + n);
    p += n;
    left -= n;
    return v;
  }
};

const wchar_t* const kNames[] = {L"AlgorithmName", L"BlockLength", L"ObjectLength", L"KeyLength",
                                 L"KeyLengths",    L"ChainingMode", L"IV",          L"Other"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reader r{data, size};
  const BCRYPT_CIPHER_FUNCTION_TABLE& t = tavi_cng::symm_cipher_table;
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (t.OpenAlgorithmProvider(&alg, L"SM4", 0) != STATUS_SUCCESS) std::abort();
  std::vector<uint8_t> object(sizeof(tavi_cng::symm_key_object_t));
  BCRYPT_KEY_HANDLE key = nullptr;
  while (r.left) {
    const uint8_t op = r.byte() % 6;
    const wchar_t* name = kNames[r.byte() % 8];
    const BCRYPT_HANDLE target = (r.byte() & 1) && key ? key : alg;
    switch (op) {
      case 0: {  // set a property from arbitrary bytes
        std::vector<uint8_t> in = r.take(r.byte());
        in.push_back(0);
        t.SetProperty(target, name, in.data(), static_cast<ULONG>(in.size() - 1), 0);
        break;
      }
      case 1: {  // read a property into a buffer of arbitrary size
        std::vector<uint8_t> out(r.byte());
        ULONG got = 0;
        NTSTATUS st = t.GetProperty(target, name, out.empty() ? nullptr : out.data(), static_cast<ULONG>(out.size()),
                                    &got, 0);
        if (st == STATUS_SUCCESS && !out.empty() && got > out.size()) std::abort();
        break;
      }
      case 2: {  // a new key from a secret of arbitrary length
        if (key) t.DestroyKey(key);
        key = nullptr;
        std::vector<uint8_t> secret = r.take(r.byte() % 40);
        secret.push_back(0);
        const ULONG room = r.byte() & 1 ? static_cast<ULONG>(object.size()) : r.byte() % object.size();
        if (t.GenerateKey(alg, &key, object.data(), room, secret.data(), static_cast<ULONG>(secret.size() - 1), 0) !=
            STATUS_SUCCESS)
          key = nullptr;
        break;
      }
      case 3:
      case 4: {  // encrypt or decrypt arbitrary data
        if (!key) break;
        std::vector<uint8_t> in = r.take(r.byte() | (r.byte() & 3) << 8);
        in.push_back(0);
        std::vector<uint8_t> iv = r.take(r.byte() % 20);
        const ULONG flags = r.byte() % 4;
        const ULONG room = r.byte() | (r.byte() & 3) << 8;
        std::vector<uint8_t> out(room + 1, 0xEE);
        ULONG got = 0;
        const auto fn = op == 3 ? t.Encrypt : t.Decrypt;
        NTSTATUS st = fn(key, in.data(), static_cast<ULONG>(in.size() - 1), nullptr, iv.empty() ? nullptr : iv.data(),
                         static_cast<ULONG>(iv.size()), out.data(), room, &got, flags);
        if (out[room] != 0xEE) std::abort();  // nothing written past the room given
        if (st == STATUS_SUCCESS && got > room) std::abort();
        break;
      }
      case 5:  // destroy the key (twice is refused)
        if (key) {
          t.DestroyKey(key);
          if (t.DestroyKey(key) != STATUS_INVALID_HANDLE) std::abort();
          key = nullptr;
        }
        break;
    }
  }
  if (key) t.DestroyKey(key);
  t.CloseAlgorithmProvider(alg, 0);
  return 0;
}
