/*
 * Hashing in two forms: simple_sha256, a self-contained class that buffers input into 64-byte
 * blocks and compresses each full block into an eight-word state, and xmd5 plus free xhash_
 * functions built on OpenSSL EVP digests. simple_sha256 is driven by init, then any number of
 * update calls, then final. xmd5 collects input through update and produces its digest on demand
 * without closing its context. The free functions make room in the output xbuffer, hash in one
 * call, and return or store the digest.
 */
#include "velora/xhash.h"

#include <openssl/evp.h>

#include <cstring>

namespace velora {
namespace {

// One constant per compression round, indexed by round number in transform.
constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Starting state words; init copies them into state_.
constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must be 1 to 31; a shift by 32 would be undefined. Every caller passes a constant in that
// range.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Reallocates only when the buffer is too small, so an existing larger buffer is reused.
void ensure_room(xbuffer& out, uint32_t size) {
  if (out.capacity() < size) out.alloc(size);
}

void one_shot(const EVP_MD* md, const void* data, uint32_t length, uint8_t* digest) {
  unsigned int n = 0;
  // The status and the length written are ignored; callers know the length from the algorithm.
  EVP_Digest(data, length, digest, &n, md, nullptr);
}

const char kHexLower[] = "0123456789abcdef";

// High nibble first: the byte 0xA5 becomes "a5", so n bytes give 2n characters.
std::string hex_lower(const uint8_t* d, size_t n) {
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = kHexLower[d[i] >> 4];
    s[2 * i + 1] = kHexLower[d[i] & 15];
  }
  return s;
}

}  // namespace

simple_sha256::simple_sha256() { init(); }

int simple_sha256::init() {
  std::memset(block_, 0, sizeof(block_));
  std::memcpy(state_, kInit, sizeof(state_));
  count_ = 0;
  return 0;
}

void simple_sha256::transform(const uint8_t* p) {
  uint32_t w[64];
  // Each 4-byte group is read big-endian into one of the first 16 message words.
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
  // Words 16 to 63 are derived from earlier words, so w[i] depends only on entries already filled.
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The round results are added to the previous state rather than replacing it, which chains one
  // block to the next.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  state_[5] += f;
  state_[6] += g;
  state_[7] += h;
}

int simple_sha256::update(const void* data, uint32_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  // count_ is the total byte count, so count_ % 64 is how many bytes wait in block_ from earlier
  // calls.
  uint32_t pending = static_cast<uint32_t>(count_ % 64);
  count_ += length;
  while (length) {
    // Example: with 60 bytes pending and length 10, the first pass takes 4 bytes and fills the
    // block, which is compressed, and the second pass buffers the remaining 6.
    uint32_t take = 64 - pending < length ? 64 - pending : length;
    std::memcpy(block_ + pending, p, take);
    pending += take;
    p += take;
    length -= take;
    if (pending == 64) {
      transform(block_);
      pending = 0;
    }
  }
  return 0;
}

void simple_sha256::final(uint8_t* digest) {
  uint32_t pending = static_cast<uint32_t>(count_ % 64);
  uint64_t bits = count_ * 8;
  // Padding is a 0x80 byte, zeros, and the message length in bits, big-endian, in the last 8 bytes
  // of a block.
  block_[pending++] = 0x80;
  // Past 56 bytes the length no longer fits. Example: 60 pending bytes plus the 0x80 make 61, so
  // this block is zero-filled and compressed, and the length goes into a fresh block.
  if (pending > 56) {
    std::memset(block_ + pending, 0, 64 - pending);
    transform(block_);
    pending = 0;
  }
  std::memset(block_ + pending, 0, 56 - pending);
  for (int i = 0; i < 8; ++i) block_[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  transform(block_);
  // Each state word is written big-endian, giving 32 digest bytes.
  for (int i = 0; i < 8; ++i) {
    digest[4 * i] = static_cast<uint8_t>(state_[i] >> 24);
    digest[4 * i + 1] = static_cast<uint8_t>(state_[i] >> 16);
    digest[4 * i + 2] = static_cast<uint8_t>(state_[i] >> 8);
    digest[4 * i + 3] = static_cast<uint8_t>(state_[i]);
  }
  // Clears the buffered input afterwards. final does not reset state_ or count_, so init must run
  // before the object is reused.
  std::memset(block_, 0, sizeof(block_));
}

}  // namespace velora

std::shared_ptr<xhashobj> xhashobj_create(int algorithm) {
  // Only algorithm 1 is supported; any other value gives a null pointer.
  if (algorithm != 1) return nullptr;
  return velora::make_object<xhashobj, velora::simple_sha256>();
}

int xhash_sha256(const void* data, uint32_t length, xbuffer& out) {
  velora::ensure_room(out, 32);
  velora::one_shot(EVP_sha256(), data, length, out.data());
  out.set_length(32);
  // Returns the digest length in bytes.
  return 32;
}

int xhash_sha256(const xbuffer& input, xbuffer& out) { return xhash_sha256(input.data(), input.length(), out); }

int xhash_sha1(const xbuffer& input, xbuffer& out) {
  velora::ensure_room(out, 20);
  velora::one_shot(EVP_sha1(), input.data(), input.length(), out.data());
  out.set_length(20);
  return 20;
}

void xhash_sha1(uint8_t* out, uint32_t length, const void* data) {
  velora::one_shot(EVP_sha1(), data, length, out);
  // A zero follows the 20-byte digest, so out must hold 21 bytes.
  out[20] = 0;
}

void xhash_md5(const void* data, uint32_t length, std::string& out) { out = xmd5(data, length).to_string(); }

void xhash_md5(const xbuffer& input, std::string& out) { xhash_md5(input.data(), input.length(), out); }

void xhash_md5(const char* text, std::string& out) {
  xhash_md5(text, text ? static_cast<uint32_t>(std::strlen(text)) : 0, out);
}

// ---- xmd5

xmd5::xmd5() : ctx_(EVP_MD_CTX_new()), digest_{}, finished_(false) { reset(); }

xmd5::xmd5(const void* data, uint32_t length) : xmd5() { update(data, length); }

xmd5::xmd5(const std::string& text) : xmd5() { update(text); }

xmd5::xmd5(std::ifstream& stream) : xmd5() { update(stream); }

xmd5::~xmd5() { EVP_MD_CTX_free(ctx_); }

// Restarts the context as a fresh MD5.
void xmd5::reset() { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }

void xmd5::update(const void* data, uint32_t length) {
  // Any new input clears the cached digest so that the next digest() call recomputes it.
  if (length) EVP_DigestUpdate(ctx_, data, length);
  finished_ = false;
}

void xmd5::update(const std::string& text) { update(text.data(), static_cast<uint32_t>(text.size())); }

void xmd5::update(std::ifstream& stream) {
  char block[1024];
  // Reads 1 KiB blocks until the stream fails or ends, keeping the partial last block that gcount
  // reports, then closes the stream.
  while (stream) {
    stream.read(block, sizeof(block));
    std::streamsize got = stream.gcount();
    if (got > 0) update(block, static_cast<uint32_t>(got));
  }
  finished_ = false;
  stream.close();
}

const uint8_t* xmd5::digest() {
  if (!finished_) {
    // Finish a copy so that the running state stays open for further input.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned int n = 0;
    // The digest covers everything given so far; later update calls go on from the same running
    // state, and the result is cached until the next update.
    EVP_MD_CTX_copy_ex(copy, ctx_);
    EVP_DigestFinal_ex(copy, digest_, &n);
    EVP_MD_CTX_free(copy);
    finished_ = true;
  }
  return digest_;
}

// 32 lowercase hex characters.
std::string xmd5::to_string() { return velora::hex_lower(digest(), 16); }
