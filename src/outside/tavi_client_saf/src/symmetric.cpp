/*
 * Maps SAF identifiers and algorithm OIDs to a small table of OpenSSL ciphers and runs them with
 * padding on. symm_stream owns one EVP context. start validates the key and IV and initialises it,
 * update appends output as input arrives, and finish appends the last block and re-arms the
 * context for another message under the same key. symm_crypt drives one stream over a buffer and
 * symm_crypt_file over a file read in 64 KiB pieces; both call start before touching their output.
 */
#include "symmetric.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include "files.h"

namespace tavi_saf {

namespace {

// Key and IV lengths are in bytes. An IV length of 0 makes start ignore the caller's IV and pass
// none to OpenSSL.
const cipher_def kCiphers[] = {
    {0x401, oid::sm4_ecb, EVP_sm4_ecb, 16, 0},
    {0x402, oid::sm4_cbc, EVP_sm4_cbc, 16, 16},
    {0x2002, oid::des_ede3_cbc, EVP_des_ede3_cbc, 24, 8},
};

constexpr SAF_UINT kIgnoredBit = 0x10000;

}  // namespace

// The bit is masked off before comparing, so 0x10402 and 0x402 both find the SM4-CBC row.
const cipher_def* cipher_of(SAF_UINT id) {
  for (const auto& c : kCiphers)
    if (c.id == (id & ~kIgnoredBit)) return &c;
  return nullptr;
}

const cipher_def* cipher_of(oid alg) {
  for (const auto& c : kCiphers)
    if (c.alg == alg) return &c;
  return nullptr;
}

// Both buffers are sized first, so on failure they still have the cipher's lengths. For ECB the
// empty IV skips the second draw.
bool random_key(const cipher_def& c, bytes& key, bytes& iv) {
  key.assign(c.key_len, 0);
  iv.assign(c.iv_len, 0);
  return RAND_bytes(key.data(), int(key.size())) == 1 && (iv.empty() || RAND_bytes(iv.data(), int(iv.size())) == 1);
}

symm_stream::~symm_stream() { EVP_CIPHER_CTX_free(ctx_); }

// EVP_CIPHER_CTX_copy duplicates the running state, including any buffered partial block, so the
// copy and the original go on independently. A copy of a stream never started has no context.
symm_stream::symm_stream(const symm_stream& other) : encrypt_(other.encrypt_) {
  if (other.ctx_) {
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ && EVP_CIPHER_CTX_copy(ctx_, other.ctx_) != 1) EVP_CIPHER_CTX_free(ctx_), ctx_ = nullptr;
    if (!ctx_) throw std::bad_alloc();
  }
}

// Copy-and-swap: if copying throws, *this is unchanged; otherwise the old context is freed along
// with the temporary.
symm_stream& symm_stream::operator=(const symm_stream& other) {
  if (this != &other) {
    symm_stream copy(other);
    std::swap(ctx_, copy.ctx_);
    encrypt_ = copy.encrypt_;
  }
  return *this;
}

SAF_UINT symm_stream::start(const cipher_def& c, bool encrypt, const uint8_t* key, size_t key_len, const uint8_t* iv,
                            size_t iv_len) {
  // A missing key or a wrong length is rejected before any context exists. The IV is checked only
  // for ciphers that use one.
  if (!key || key_len != c.key_len || (c.iv_len && (!iv || iv_len != c.iv_len))) return SAR_IndataErr;
  // An existing context is reused, so restarting a stream replaces its key and direction.
  if (!ctx_ && !(ctx_ = EVP_CIPHER_CTX_new())) return SAR_MemoryErr;
  encrypt_ = encrypt;
  return EVP_CipherInit_ex(ctx_, c.evp(), nullptr, key, c.iv_len ? iv : nullptr, encrypt ? 1 : 0) == 1 &&
                 EVP_CIPHER_CTX_set_padding(ctx_, 1) == 1
             ? SAR_OK
             : SAR_UnknownErr;
}

bool symm_stream::update(const uint8_t* in, size_t n, bytes& out) {
  if (!ctx_ || n > size_t(INT32_MAX) - 64) return false;
  size_t at = out.size();
  // There is room for n plus one block because OpenSSL may release a block held back from an
  // earlier call. For example, with 16-byte blocks, 5 bytes held and 20 new give 16 bytes out and
  // keep 9.
  out.resize(at + n + size_t(EVP_CIPHER_CTX_get_block_size(ctx_)));
  int got = 0;
  // An n of zero skips OpenSSL. The size limit above keeps int(n) and the extra block within int.
  bool ok = n == 0 || EVP_CipherUpdate(ctx_, out.data() + at, &got, in, int(n)) == 1;
  // Output is trimmed to what was written, or back to its old length on failure, so out never
  // holds unwritten bytes.
  out.resize(at + (ok ? size_t(got) : 0));
  return ok;
}

bool symm_stream::finish(bytes& out) {
  if (!ctx_) return false;
  size_t at = out.size();
  out.resize(at + size_t(EVP_CIPHER_CTX_get_block_size(ctx_)));
  int got = 0;
  // With padding on, encryption always writes one block here, a full one when the input was a
  // multiple of the block size. Decryption strips and checks the padding.
  bool ok = EVP_CipherFinal_ex(ctx_, out.data() + at, &got) == 1;
  out.resize(at + (ok ? size_t(got) : 0));
  // Ready for the next message with the same key and IV.
  return EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nullptr, -1) == 1 && ok;
}

SAF_UINT symm_crypt(const cipher_def& c, bool encrypt, const bytes& key, const bytes& iv, const uint8_t* in,
                    size_t n, bytes& out) {
  symm_stream s;
  SAF_UINT rv = s.start(c, encrypt, key.data(), key.size(), iv.data(), iv.size());
  if (rv != SAR_OK) return rv;
  // out is cleared only after start succeeds, so a bad key leaves the caller's buffer as it was.
  out.clear();
  if (!s.update(in, n, out)) return SAR_UnknownErr;
  return s.finish(out) ? SAR_OK : encrypt ? SAR_EncryptErr : SAR_DecryptErr;
}

SAF_UINT symm_crypt_file(const cipher_def& c, bool encrypt, const bytes& key, const bytes& iv,
                         const std::string& in_path, const std::string& out_path) {
  symm_stream s;
  // The key is checked before any file is opened, so a bad key neither creates nor truncates the
  // output.
  SAF_UINT rv = s.start(c, encrypt, key.data(), key.size(), iv.data(), iv.size());
  if (rv != SAR_OK) return rv;
  // same_file is checked before the O_TRUNC open, which would otherwise empty the input when both
  // name one file.
  if (in_path.empty() || out_path.empty() || same_file(in_path, out_path)) return SAR_FileErr;
  int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return SAR_FileErr;
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    ::close(in);
    return SAR_FileErr;
  }
  std::vector<uint8_t> buf(1 << 16);
  bytes piece;
  rv = SAR_OK;
  // write may take only part of a buffer, so the loop retries the rest and treats 0 or an error as
  // failure.
  auto put = [&](const bytes& b) {
    for (size_t done = 0; done < b.size();) {
      ssize_t w = ::write(out, b.data() + done, b.size() - done);
      if (w <= 0) return false;
      done += size_t(w);
    }
    return true;
  };
  ssize_t got;
  // A read returning 0 ends the loop at end of input. A read error stops the loop before finish is
  // called.
  while (rv == SAR_OK && (got = ::read(in, buf.data(), buf.size())) != 0) {
    piece.clear();
    if (got < 0) rv = SAR_FileErr;
    else if (!s.update(buf.data(), size_t(got), piece)) rv = SAR_UnknownErr;
    else if (!put(piece)) rv = SAR_FileErr;
  }
  if (rv == SAR_OK) {
    piece.clear();
    if (!s.finish(piece)) rv = encrypt ? SAR_EncryptErr : SAR_DecryptErr;
    else if (!put(piece)) rv = SAR_FileErr;
  }
  ::close(in);
  // A failing close can report a delayed write error, so it counts when nothing failed earlier.
  if (::close(out) != 0 && rv == SAR_OK) rv = SAR_FileErr;
  // The output, possibly partial, is removed on any failure after it was opened.
  if (rv != SAR_OK) ::unlink(out_path.c_str());
  // buf held the last piece of input read, so it is wiped before release.
  OPENSSL_cleanse(buf.data(), buf.size());
  return rv;
}

}  // namespace tavi_saf
