/*
 * Maps SAF hash identifiers to OpenSSL digests and runs them, adding the SM2 Z prefix when asked.
 * md_of resolves each algorithm once per process, and sm2_z builds Z from the curve values, the
 * public point and the ID. hasher holds one EVP context: start sets it up, update and update_file
 * feed it, and finish reads it out and rearms it. hash_data chains these for one buffer.
 */
#include "digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace tavi_saf {

namespace {

// a, b, xG and yG of the SM2 curve (GM/T 0003), 32 bytes each.
const uint8_t kCurve[128] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93,
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0,
};

// 8191 bytes is 65528 bits, the most that fits ENTL's two bytes.
constexpr size_t kMaxIdLen = 8191;  // ENTL is the ID's length in bits, in 16 bits

// A digest fetched from the default provider once for the process (each use of the built-in
// ones would look it up again), or the built-in one when the fetch fails.
const EVP_MD* fetched(const char* name, const EVP_MD* built_in) {
  // The fetched object is never freed; md_of keeps it in a static for the process.
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md ? md : built_in;
}

}  // namespace

const EVP_MD* md_of(SAF_UINT alg, bool with_md5) {
  // Function-local statics, so each fetch runs once, on the first call, with thread-safe
  // initialisation.
  static const EVP_MD* const sm3 = fetched("SM3", EVP_sm3());
  static const EVP_MD* const sha1 = fetched("SHA1", EVP_sha1());
  static const EVP_MD* const sha256 = fetched("SHA256", EVP_sha256());
  static const EVP_MD* const md5 = fetched("MD5", EVP_md5());
  switch (alg) {
    case kHashSm3: return sm3;
    case kHashSha1: return sha1;
    case kHashSha256: return sha256;
    case kHashMd5: return with_md5 ? md5 : nullptr;
    default: return nullptr;
  }
}

bool sm2_z(const uint8_t* pub, size_t pub_len, const uint8_t* id, size_t id_len, uint8_t z[32]) {
  // Only 65 bytes starting with 04, or exactly 64 bytes, pass.
  if (!pub || (pub_len == 65 ? pub[0] != 0x04 : pub_len != 64)) return false;
  if (!id || id_len == 0 || id_len > kMaxIdLen) return false;
  const uint8_t* xy = pub_len == 65 ? pub + 1 : pub;
  // ENTL is the ID length in bits, big-endian, e.g. a 16-byte ID gives 00 80.
  uint8_t entl[2] = {uint8_t(id_len * 8 >> 8), uint8_t(id_len * 8)};
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned int n = 0;
  // Hashes ENTL, ID, the curve values and X || Y in that order; any failing step makes the result
  // false.
  return md && EVP_DigestInit_ex(md.get(), EVP_sm3(), nullptr) == 1 && EVP_DigestUpdate(md.get(), entl, 2) == 1 &&
         EVP_DigestUpdate(md.get(), id, id_len) == 1 && EVP_DigestUpdate(md.get(), kCurve, sizeof kCurve) == 1 &&
         EVP_DigestUpdate(md.get(), xy, 64) == 1 && EVP_DigestFinal_ex(md.get(), z, &n) == 1 && n == 32;
}

hasher::~hasher() { EVP_MD_CTX_free(ctx_); }

SAF_UINT hasher::start(SAF_UINT alg, const uint8_t* pub, size_t pub_len, const uint8_t* id, size_t id_len) {
  md_ = md_of(alg);
  if (!md_) return SAR_NotSupportYetErr;
  // Z is used only for SM3 with a non-empty key and ID; otherwise both are ignored.
  with_z_ = alg == kHashSm3 && pub && pub_len && id && id_len;
  if (with_z_ && !sm2_z(pub, pub_len, id, id_len, z_)) return SAR_IndataErr;
  // The context is kept across starts and created only once.
  if (!ctx_ && !(ctx_ = EVP_MD_CTX_new())) return SAR_MemoryErr;
  if (EVP_DigestInit_ex(ctx_, md_, nullptr) != 1 || (with_z_ && EVP_DigestUpdate(ctx_, z_, sizeof z_) != 1))
    return SAR_UnknownErr;
  return SAR_OK;
}

// A zero-length update skips OpenSSL, so p may then be null; before any start the update fails.
bool hasher::update(const uint8_t* p, size_t n) { return ctx_ && (n == 0 || EVP_DigestUpdate(ctx_, p, n) == 1); }

size_t hasher::size() const { return md_ ? size_t(EVP_MD_get_size(md_)) : 0; }

bool hasher::finish(bytes& out) {
  out.resize(size());
  unsigned int n = 0;
  if (!ctx_ || EVP_DigestFinal_ex(ctx_, out.data(), &n) != 1 || n != out.size()) return false;
  // Re-initialising and feeding Z again lets the next message hash with the same prefix without
  // another start.
  return EVP_DigestInit_ex(ctx_, md_, nullptr) == 1 && (!with_z_ || EVP_DigestUpdate(ctx_, z_, sizeof z_) == 1);
}

SAF_UINT hasher::update_file(const std::string& path) {
  int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SAR_FileErr;
  std::vector<uint8_t> buf(1 << 16);
  ssize_t got;
  bool ok = true;
  while ((got = ::read(fd, buf.data(), buf.size())) > 0) ok = ok && update(buf.data(), size_t(got));
  ::close(fd);
  // A read error takes precedence over an update failure.
  if (got < 0) return SAR_FileErr;
  return ok ? SAR_OK : SAR_UnknownErr;
}

SAF_UINT hash_data(SAF_UINT alg, const uint8_t* pub, size_t pub_len, const uint8_t* id, size_t id_len,
                   const uint8_t* in, size_t n, bytes& out) {
  hasher h;
  SAF_UINT rv = h.start(alg, pub, pub_len, id, id_len);
  if (rv != SAR_OK) return rv;
  return h.update(in, n) && h.finish(out) ? SAR_OK : SAR_UnknownErr;
}

}  // namespace tavi_saf
