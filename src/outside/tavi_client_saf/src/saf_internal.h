// Pieces every part of the SAF stand-in shares: byte buffers, the output-size convention, input
// checks, the key's codes in SAF terms and text in code page 936.
#pragma once
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "saf_api.h"

namespace tavi_saf {

using bytes = std::vector<uint8_t>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;
using x509_ptr = std::unique_ptr<X509, void (*)(X509*)>;

// The output convention of every export: with a null buffer the needed length is written and
// the call succeeds; a capacity below it gives SAR_IndataLenErr with the needed length written;
// otherwise the bytes are copied and their count written. A null length pointer is bad input.
SAF_UINT put_out(const uint8_t* p, size_t n, uint8_t* out, SAF_UINT* len);
inline SAF_UINT put_out(const bytes& b, uint8_t* out, SAF_UINT* len) { return put_out(b.data(), b.size(), out, len); }
inline SAF_UINT put_out(const std::string& s, uint8_t* out, SAF_UINT* len) {
  return put_out(reinterpret_cast<const uint8_t*>(s.data()), s.size(), out, len);
}

// For outputs whose exact size is known only once made (SM2 signatures): `most` is the length a
// caller must offer. True when the caller only asked (the length is answered) or offered too
// little (`rv` is then SAR_IndataLenErr); false when the work may go on.
bool answered_by_room(size_t most, uint8_t* out, SAF_UINT* len, SAF_UINT& rv);

// Several outputs of one call, each by the convention above: when any offered buffer is too
// small, every needed length is written and nothing else (SAR_IndataLenErr). A null length
// pointer is bad input.
struct out_part {
  const bytes& value;
  uint8_t* out;
  SAF_UINT* len;
};
SAF_UINT put_outs(std::initializer_list<out_part> parts);

// Wipes key material when it goes out of scope.
class wipe_on_exit {
 public:
  explicit wipe_on_exit(bytes& b) : b_(b) {}
  ~wipe_on_exit() { OPENSSL_cleanse(b_.data(), b_.size()); }
  wipe_on_exit(const wipe_on_exit&) = delete;
  wipe_on_exit& operator=(const wipe_on_exit&) = delete;

 private:
  bytes& b_;
};

// An input buffer: null is acceptable only with a length of 0.
inline bool input_ok(const void* p, SAF_UINT n) { return p || n == 0; }
inline bytes input(const uint8_t* p, SAF_UINT n) { return p && n ? bytes(p, p + n) : bytes(); }
inline std::string text(const uint8_t* p, SAF_UINT n) {
  return p && n ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

// A result code of the simulated key (vkey::key_code, or n > 0 tries left) as a SAF code.
SAF_UINT from_key(int code);

// UTF-8 text as code page 936 bytes; a character 936 cannot hold becomes "?".
std::string to_cp936(const std::string& utf8);

// A caller's CP936 file name as a native path; empty when it does not convert.
std::string native_path(const std::string& cp936);

// Key algorithm codes (0 RSA-1024, 10 RSA-2048, 40 SM2) and SAF algorithm identifiers.
constexpr SAF_UINT kHashSm3 = 1, kHashSha1 = 2, kHashSha256 = 4, kHashMd5 = 64;
constexpr SAF_UINT kAlgRsa = 0x10000, kAlgSm2 = 0x20100, kAlgSm2Sign = 0x20200, kAlgSm2Enc = 0x20800;

// The standard SM2 user ID of GM/T 0009.
extern const uint8_t kDefaultId[16];

}  // namespace tavi_saf
