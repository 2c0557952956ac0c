// Feeds arbitrary ciphertext to SM4 decryption in pieces of arbitrary sizes: the pieces must give
// what one call gives, the written lengths must stay within the input, and every engine must
// agree on the blocks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sm4_core.h"
#include "sms4.h"

namespace {

// One decryption; the lengths each step reports are checked against the room they had.
int decrypt(int mode, const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t len, size_t step,
            std::vector<uint8_t>& out) {
  SMS4Context* c = nullptr;
  if (SMS4AcquireContext(key, iv, mode, &c) != SMS4_OK) std::abort();
  out.assign(len + 16, 0);
  size_t total = 0;
  int rv = SMS4_OK;
  for (size_t at = 0; at < len && rv == SMS4_OK; at += step) {
    const unsigned n_in = static_cast<unsigned>(len - at < step ? len - at : step);
    unsigned n = 0;
    rv = SMS4DecryptUpdate(c, in + at, n_in, out.data() + total, &n);
    if (n % 16 || total + n > len) std::abort();
    total += n;
  }
  unsigned tail = 0;
  if (rv == SMS4_OK) rv = SMS4DecryptFinal(c, out.data() + total, &tail);
  if (rv == SMS4_OK && (tail > 15 || total + tail > len)) std::abort();
  out.resize(rv == SMS4_OK ? total + tail : 0);
  SMS4ReleaseContext(c);
  return rv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 34) return 0;
  const int mode = (data[0] & 1) ? SMS4_MODE_CBC : SMS4_MODE_ECB;
  const size_t step = 1 + data[1] % 64;
  const uint8_t* key = data + 2;
  const uint8_t* iv = data + 18;
  const uint8_t* in = data + 34;
  const size_t len = size - 34;

  std::vector<uint8_t> whole, pieces;
  const int rv_whole = decrypt(mode, key, iv, in, len, len ? len : 1, whole);
  const int rv_pieces = decrypt(mode, key, iv, in, len, step, pieces);
  if (rv_whole != rv_pieces || whole != pieces) std::abort();

  // The engines on the whole blocks.
  const size_t blocks = len / 16;
  uint32_t rk[32], rk_dec[32];
  tavi_sm4::expand_key(key, rk);
  tavi_sm4::reverse_keys(rk, rk_dec);
  std::vector<uint8_t> ref(blocks * 16), other(blocks * 16);
  uint8_t chain_ref[16], chain_other[16];
  std::memcpy(chain_ref, iv, 16);
  tavi_sm4::cbc_decrypt(tavi_sm4::engine::reference, rk_dec, chain_ref, in, ref.data(), blocks);
  for (auto e : {tavi_sm4::engine::table, tavi_sm4::engine::vector, tavi_sm4::engine::wide_vector}) {
    std::memcpy(chain_other, iv, 16);
    tavi_sm4::cbc_decrypt(e, rk_dec, chain_other, in, other.data(), blocks);
    if (other != ref || std::memcmp(chain_ref, chain_other, 16) != 0) std::abort();
  }
  return 0;
}
