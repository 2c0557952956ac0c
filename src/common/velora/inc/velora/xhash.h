// Message digests: SHA-256 hash objects and one-shot functions, SHA-1 one-shot functions, MD5 context.
#pragma once
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "velora/xbuffer.h"
#include "velora/xobject.h"

namespace velora {

// Hash interface of the library.
struct xhashobj : xobject {
  ~xhashobj() override = default;
  virtual int init() = 0;
  virtual int update(const void* data, uint32_t length) = 0;
  virtual void final(uint8_t* digest) = 0;  // 32 bytes
};

// SHA-256 (FIPS 180-4). Initialised by the constructor; final() consumes the state, init() resets it.
class simple_sha256 : public xhashobj {
 public:
  simple_sha256();
  int init() override;
  int update(const void* data, uint32_t length) override;
  void final(uint8_t* digest) override;

 private:
  void transform(const uint8_t* block);
  uint8_t block_[64];
  uint32_t state_[8];
  uint64_t count_;
};

}  // namespace velora

using velora::simple_sha256;
using velora::xhashobj;

// Algorithm 1: SHA-256; any other number: an empty pointer.
std::shared_ptr<xhashobj> xhashobj_create(int algorithm);

// One-shot digests into an xbuffer (grown to exactly the digest size when its capacity is smaller).
int xhash_sha256(const xbuffer& input, xbuffer& out);
int xhash_sha256(const void* data, uint32_t length, xbuffer& out);
int xhash_sha1(const xbuffer& input, xbuffer& out);
// Writes the 20-byte SHA-1 digest followed by one zero byte (out: at least 21 bytes).
void xhash_sha1(uint8_t* out, uint32_t length, const void* data);

// MD5 as 32 lower-case hexadecimal characters.
void xhash_md5(const xbuffer& input, std::string& out);
void xhash_md5(const void* data, uint32_t length, std::string& out);
void xhash_md5(const char* text, std::string& out);

// MD5 context (RFC 1321). Taking the digest does not end the computation: later updates continue.
class xmd5 {
 public:
  xmd5();
  xmd5(const void* data, uint32_t length);
  explicit xmd5(const std::string& text);
  explicit xmd5(std::ifstream& stream);
  ~xmd5();
  xmd5(const xmd5&) = delete;
  xmd5& operator=(const xmd5&) = delete;

  void update(const void* data, uint32_t length);
  void update(const std::string& text);
  // Reads the stream in blocks of 1,024 bytes to its end, then closes it.
  void update(std::ifstream& stream);
  const uint8_t* digest();
  std::string to_string();

 private:
  void reset();
  struct evp_md_ctx_st* ctx_;
  uint8_t digest_[16];
  bool finished_;
};
