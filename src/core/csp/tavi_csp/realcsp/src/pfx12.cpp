// PFX reading: the fixed layout's walk, the PKCS #12 key derivation, HMAC, the MAC check and the
// SHA-1 PBE decryption of the key bag and the certificate bags.
#include "realcsp/pfx12.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ossl.h"

namespace {

constexpr uint32_t kBlock = 64;  // v of the derivation and the HMAC block

const EVP_MD* digest_of(int hash) {
  // Fetched once from the core's context; a failed fetch stays null, and hmac and Pfx12_key_gen
  // then give -1.
  static const EVP_MD* md5 = EVP_MD_fetch(realcsp::libctx(), "MD5", nullptr);
  static const EVP_MD* sha1 = EVP_MD_fetch(realcsp::libctx(), "SHA1", nullptr);
  return hash == PFX12_HASH_MD5 ? md5 : hash == PFX12_HASH_SHA1 ? sha1 : nullptr;
}

// A byte buffer wiped when it goes.
struct secret {
  std::vector<uint8_t> b;
  explicit secret(size_t n = 0) : b(n) {}
  // Wiped before the vector frees its memory, so derived keys and decrypted bags do not remain in
  // freed memory.
  ~secret() {
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  }
  uint8_t* data() { return b.data(); }
  size_t size() const { return b.size(); }
};

bool hash_parts(const EVP_MD* md, const uint8_t* a, size_t an, const uint8_t* b, size_t bn, uint8_t* out) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> c(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // One digest over a then b; with bn at 0 the second update is skipped, which the iteration loop
  // uses to rehash A alone.
  return c && EVP_DigestInit_ex(c.get(), md, nullptr) == 1 && EVP_DigestUpdate(c.get(), a, an) == 1 &&
         (!bn || EVP_DigestUpdate(c.get(), b, bn) == 1) && EVP_DigestFinal_ex(c.get(), out, nullptr) == 1;
}

int hmac(int hash, const uint8_t* data, uint32_t n, const uint8_t* key, uint32_t keyLength, uint8_t* out) {
  const EVP_MD* md = digest_of(hash);
  // A key longer than one block is refused, not hashed down.
  if (!md || keyLength > kBlock || (n && !data) || (keyLength && !key)) return -1;
  uint8_t pad[kBlock] = {};
  uint8_t inner[EVP_MAX_MD_SIZE];
  if (keyLength) std::memcpy(pad, key, keyLength);
  // The inner pad: the key zero-padded to 64 bytes, XORed with 0x36 and hashed ahead of the data.
  for (auto& b : pad) b ^= 0x36;
  bool ok = hash_parts(md, pad, kBlock, data, n, inner);
  // XOR with 0x36 ^ 0x5C undoes the inner pad and applies the outer pad in one pass over the same
  // buffer.
  for (auto& b : pad) b ^= 0x36 ^ 0x5C;
  ok = ok && hash_parts(md, pad, kBlock, inner, size_t(EVP_MD_get_size(md)), out);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner, sizeof inner);
  return ok ? 1 : -1;
}

// The elements the readers take, each found by position.
struct element {
  const uint8_t* at = nullptr;
  uint32_t length = 0;
};

bool read_element(Pfx12_Cursor* c, uint8_t tag, element* out) {
  // Checks the tag, reads the length and sets the content bounds, then leaves the cursor past the
  // whole element; Pfx12_read_length keeps the content within c->end.
  if (c->at >= c->end || *c->at != tag) return false;
  Pfx12_Cursor inner{c->at + 1, c->end};
  uint32_t n = 0;
  if (Pfx12_read_length(&inner, &n) != 0) return false;
  out->at = inner.at;
  out->length = n;
  c->at = inner.at + n;
  return true;
}

bool read_integer(Pfx12_Cursor* c, uint32_t* value) {
  element e;
  // One to four content bytes, read big-endian; e.g. 02 02 08 00 reads 2048.
  if (!read_element(c, 0x02, &e) || e.length == 0 || e.length > 4) return false;
  uint32_t v = 0;
  for (uint32_t i = 0; i < e.length; ++i) v = v << 8 | e.at[i];
  *value = v;
  return true;
}

// The authSafe's OCTET STRING content (the bytes the MAC covers); the cursor left after the
// authSafe, at macData.
bool walk_auth_safe(const uint8_t* pfx, uint32_t pfxLength, element* content, Pfx12_Cursor* after) {
  Pfx12_Cursor c{pfx, pfx + pfxLength};
  // Into the PFX SEQUENCE, then past version.
  if (!pfx || Pfx12_enter(&c, 0x30) != 0 || Pfx12_skip(&c) != 0) return false;  // version
  // auth keeps the authSafe position while c skips past it to macData.
  Pfx12_Cursor auth = c;
  if (Pfx12_skip(&c) != 0) return false;
  *after = c;
  // ContentInfo: into the SEQUENCE, past the contentType OID, into [0].
  if (Pfx12_enter(&auth, 0x30) != 0 || Pfx12_skip(&auth) != 0 || Pfx12_enter(&auth, 0xA0) != 0) return false;
  return read_element(&auth, 0x04, content);
}

// n is the OID's last byte after the PBE prefix, key_bytes the derived key length, and
// effective_bits is set only for RC2.
struct pbe {
  uint8_t n;
  uint32_t key_bytes;
  const char* cipher;
  uint32_t effective_bits;  // RC2
};

// The 40-bit variants take 5-byte keys; DES-EDE-CBC takes a 16-byte two-key key.
const pbe kSchemes[] = {
    {1, 16, "RC4", 0},          {2, 5, "RC4-40", 0},           {3, 24, "DES-EDE3-CBC", 0},
    {4, 16, "DES-EDE-CBC", 0},  {5, 16, "RC2-CBC", 128},       {6, 5, "RC2-40-CBC", 40},
};

// The encrypted bag of the key (which 1) or of the certificates (2) decrypted into out.
int read_bag(int which, const char* password, uint32_t passwordLength, const uint8_t* pfx, uint32_t pfxLength,
             uint8_t* out, uint32_t* outLength) {
  if (!outLength || !out) return PFX12_E_FORMAT;
  element safe;
  Pfx12_Cursor after{};
  if (!walk_auth_safe(pfx, pfxLength, &safe, &after)) return PFX12_E_FORMAT;
  Pfx12_Cursor c{safe.at, safe.at + safe.length};
  if (Pfx12_enter(&c, 0x30) != 0) return PFX12_E_FORMAT;  // AuthenticatedSafe
  // The key bag comes from the first ContentInfo and the certificate bag from the second.
  if (which == 2 && Pfx12_skip(&c) != 0) return PFX12_E_FORMAT;
  // ContentInfo: into, past contentType, into [0].
  if (Pfx12_enter(&c, 0x30) != 0 || Pfx12_skip(&c) != 0 || Pfx12_enter(&c, 0xA0) != 0) return PFX12_E_FORMAT;
  if (which == 1) {
    // OCTET STRING, SafeContents, the first SafeBag, past bagId, [0], EncryptedPrivateKeyInfo.
    if (Pfx12_enter(&c, 0x04) != 0 || Pfx12_enter(&c, 0x30) != 0 || Pfx12_enter(&c, 0x30) != 0 ||
        Pfx12_skip(&c) != 0 || Pfx12_enter(&c, 0xA0) != 0 || Pfx12_enter(&c, 0x30) != 0)
      return PFX12_E_FORMAT;
  } else {
    // EncryptedData: past version, into EncryptedContentInfo, past its contentType.
    if (Pfx12_enter(&c, 0x30) != 0 || Pfx12_skip(&c) != 0 || Pfx12_enter(&c, 0x30) != 0 || Pfx12_skip(&c) != 0)
      return PFX12_E_FORMAT;
  }
  // AlgorithmIdentifier: the PBE OID, then salt and iterations.
  Pfx12_Cursor alg = c;
  // c moves past the AlgorithmIdentifier to the encrypted data while alg walks inside it.
  if (Pfx12_skip(&c) != 0 || Pfx12_enter(&alg, 0x30) != 0) return PFX12_E_FORMAT;
  element oid, salt;
  if (!read_element(&alg, 0x06, &oid)) return PFX12_E_FORMAT;
  static const uint8_t kPbePrefix[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01};
  // The OID must be 10 bytes: the 9-byte prefix, then a last byte that picks the scheme.
  if (oid.length != 10 || std::memcmp(oid.at, kPbePrefix, sizeof kPbePrefix) != 0) return PFX12_E_ALGORITHM;
  const pbe* scheme = nullptr;
  for (const auto& s : kSchemes)
    if (s.n == oid.at[9]) scheme = &s;
  if (!scheme) return PFX12_E_ALGORITHM;
  uint32_t iterations = 0;
  // Parameters: a SEQUENCE of the salt OCTET STRING and the iteration INTEGER.
  if (Pfx12_enter(&alg, 0x30) != 0 || !read_element(&alg, 0x04, &salt) || !read_integer(&alg, &iterations))
    return PFX12_E_FORMAT;
  element data;
  // The key bag's data is an OCTET STRING (0x04); the certificate bag's encryptedContent carries
  // the implicit primitive tag 0x80.
  if (!read_element(&c, which == 1 ? 0x04 : 0x80, &data)) return PFX12_E_FORMAT;

  // 24 bytes fits the longest key in kSchemes; the block ciphers here use an 8-byte IV.
  uint8_t key[24], iv[8];
  // Key and IV come from the same password and salt with different ids, always with SHA-1 whatever
  // hash the MAC uses.
  if (Pfx12_key_gen(PFX12_HASH_SHA1, password, passwordLength, salt.at, salt.length, PFX12_ID_KEY, iterations,
                    scheme->key_bytes, key) != 1)
    return PFX12_E_KEY;
  if (Pfx12_key_gen(PFX12_HASH_SHA1, password, passwordLength, salt.at, salt.length, PFX12_ID_IV, iterations,
                    sizeof iv, iv) != 1) {
    OPENSSL_cleanse(key, sizeof key);
    return PFX12_E_IV;
  }
  // Room for the ciphertext plus 16 spare bytes, wiped when it goes.
  secret plain(size_t(data.length) + 16);
  int got = 0, tail = 0;
  std::unique_ptr<EVP_CIPHER, void (*)(EVP_CIPHER*)> cipher(EVP_CIPHER_fetch(realcsp::libctx(), scheme->cipher, nullptr),
                                                            EVP_CIPHER_free);
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> cc(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // The key length is set before the key is given because these ciphers take variable key sizes;
  // e.g. RC2-40 gets 5 bytes and 40 effective bits.
  bool ok = cipher && cc && EVP_DecryptInit_ex2(cc.get(), cipher.get(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_key_length(cc.get(), int(scheme->key_bytes)) == 1;
  if (ok && scheme->effective_bits)
    ok = EVP_CIPHER_CTX_ctrl(cc.get(), EVP_CTRL_SET_RC2_KEY_BITS, int(scheme->effective_bits), nullptr) == 1;
  ok = ok && EVP_DecryptInit_ex2(cc.get(), nullptr, key, iv, nullptr) == 1 &&
       EVP_CIPHER_CTX_set_padding(cc.get(), 0) == 1 &&
       EVP_DecryptUpdate(cc.get(), plain.data(), &got, data.at, int(data.length)) == 1 &&
       EVP_DecryptFinal_ex(cc.get(), plain.data() + got, &tail) == 1;
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(iv, sizeof iv);
  if (!ok) return PFX12_E_CIPHER;
  const uint32_t total = uint32_t(got + tail);
  // The result begins with a SEQUENCE of a two-byte length; its padding stays out.
  if (total < 4 || plain.b[0] != 0x30 || plain.b[1] != 0x82) return PFX12_E_FORMAT;
  // The SEQUENCE length plus its 4 header bytes: 30 82 04 D2 gives 1234 + 4 = 1238 bytes, and
  // anything after them is dropped.
  const uint32_t length = (uint32_t(plain.b[2]) << 8 | plain.b[3]) + 4;
  if (length > total) return PFX12_E_FORMAT;
  // out and *outLength change only on success, which returns 1.
  if (length > *outLength) return PFX12_E_ROOM;
  std::memcpy(out, plain.data(), length);
  *outLength = length;
  return 1;
}

}  // namespace

int Pfx12_read_length(Pfx12_Cursor* c, uint32_t* length) {
  if (!c || !c->at || c->at >= c->end) return -1;
  const size_t left = size_t(c->end - c->at);
  uint32_t n = 0, used = 0;
  // Short form below 0x80, or long form with one or two length bytes; longer or indefinite forms
  // give -1.
  if (c->at[0] < 0x80) {
    n = c->at[0], used = 1;
  } else if (c->at[0] == 0x81 && left >= 2) {
    n = c->at[1], used = 2;
  } else if (c->at[0] == 0x82 && left >= 3) {
    // e.g. 82 01 F4 gives 500 with three bytes used.
    n = uint32_t(c->at[1]) << 8 | c->at[2], used = 3;
  } else {
    return -1;
  }
  // The content must fit in what remains after the length bytes, so stepping over it stays within
  // end.
  if (n > left - used) return -1;
  c->at += used;
  if (length) *length = n;
  return 0;
}

int Pfx12_skip(Pfx12_Cursor* c) {
  if (!c || !c->at || c->at >= c->end) return -1;
  // The tag byte is not checked; only the length is read to step over the element.
  Pfx12_Cursor inner{c->at + 1, c->end};
  uint32_t n = 0;
  if (Pfx12_read_length(&inner, &n) != 0) return -1;
  c->at = inner.at + n;
  return 0;
}

int Pfx12_enter(Pfx12_Cursor* c, uint8_t tag) {
  element e;
  if (!c || !read_element(c, tag, &e)) return -1;
  // The cursor is narrowed to the content, so later reads stop at the element's end.
  c->at = e.at;
  c->end = e.at + e.length;
  return 0;
}

int Pfx12_key_gen(int hash, const char* password, uint32_t passwordLength, const uint8_t* salt, uint32_t saltLength,
                  int id, uint32_t iterations, uint32_t length, uint8_t* out) {
  const EVP_MD* md = digest_of(hash);
  if (!md || !out || (passwordLength && !password) || (saltLength && !salt) || iterations == 0) return -1;
  const uint32_t u = uint32_t(EVP_MD_get_size(md));
  // Work is bounded by iterations times output blocks: SHA-1 (u = 20) for 24 bytes at 2048
  // iterations is 2048 × 2 = 4096 hashes, checked against PFX12_MAX_HASHES.
  if (uint64_t(iterations) * ((uint64_t(length) + u - 1) / u) > PFX12_MAX_HASHES) return -1;
  auto fill = [](const uint8_t* src, uint32_t n) {
    std::vector<uint8_t> v;
    // Repeats src up to the next multiple of 64 bytes, so an 8-byte salt becomes 64 bytes of eight
    // repeats; an empty source gives no block.
    if (n) v.resize((n + kBlock - 1) / kBlock * kBlock);
    for (size_t i = 0; i < v.size(); ++i) v[i] = src[i % n];
    return v;
  };
  // The password as a BMP string with its two-byte terminator.
  secret bmp(2 * size_t(passwordLength) + 2);
  // Each character goes into the low byte of a two-byte unit with a zero high byte, so "ab"
  // becomes 00 61 00 62 00 00.
  for (uint32_t i = 0; i < passwordLength; ++i) bmp.b[2 * i + 1] = uint8_t(password[i]);
  secret I;
  I.b = fill(salt, saltLength);
  {
    std::vector<uint8_t> p = fill(bmp.data(), uint32_t(bmp.size()));
    I.b.insert(I.b.end(), p.begin(), p.end());
    OPENSSL_cleanse(p.data(), p.size());
  }
  uint8_t D[kBlock];
  // D is 64 copies of the id byte, which keeps the key, IV and MAC derivations apart.
  std::memset(D, id, sizeof D);
  uint8_t A[EVP_MAX_MD_SIZE], B[kBlock];
  int result = 1;
  for (uint32_t done = 0; done < length;) {
    // A = hash(D || I), then rehashed iterations - 1 more times.
    if (!hash_parts(md, D, kBlock, I.data(), I.size(), A)) {
      result = -1;
      break;
    }
    for (uint32_t r = 1; r < iterations; ++r)
      if (!hash_parts(md, A, u, nullptr, 0, A)) {
        result = -1;
        break;
      }
    if (result != 1) break;
    // Each round gives at most u bytes: 24 bytes with SHA-1 take 20, then 4.
    const uint32_t take = length - done < u ? length - done : u;
    std::memcpy(out + done, A, take);
    done += take;
    if (done >= length) break;
    // B is A repeated to fill 64 bytes.
    for (uint32_t i = 0; i < kBlock; ++i) B[i] = A[i % u];
    // Each 64-byte block of I becomes (block + B + 1) mod 2^512.
    for (size_t j = 0; j < I.size(); j += kBlock) {
      unsigned carry = 1;
      // Big-endian addition from the last byte, with the +1 as the first carry; the carry out of
      // the top byte is dropped.
      for (int k = int(kBlock) - 1; k >= 0; --k) {
        carry += unsigned(I.b[j + size_t(k)]) + B[k];
        I.b[j + size_t(k)] = uint8_t(carry);
        carry >>= 8;
      }
    }
  }
  OPENSSL_cleanse(A, sizeof A);
  OPENSSL_cleanse(B, sizeof B);
  return result;
}

int Pfx12_hmac_md5(const uint8_t* data, uint32_t dataLength, const uint8_t* key, uint32_t keyLength, uint8_t* out) {
  return hmac(PFX12_HASH_MD5, data, dataLength, key, keyLength, out);
}

int Pfx12_hmac_sha1(const uint8_t* data, uint32_t dataLength, const uint8_t* key, uint32_t keyLength, uint8_t* out) {
  return hmac(PFX12_HASH_SHA1, data, dataLength, key, keyLength, out);
}

int Pfx12_verify_mac(const char* password, uint32_t passwordLength, const uint8_t* pfx, uint32_t pfxLength) {
  element content;
  Pfx12_Cursor c{};
  // The MAC covers the authSafe's content bytes, and c is left at macData.
  if (!walk_auth_safe(pfx, pfxLength, &content, &c)) return PFX12_E_FORMAT;
  // macData: DigestInfo (AlgorithmIdentifier, digest), macSalt, iterations.
  if (Pfx12_enter(&c, 0x30) != 0) return PFX12_E_FORMAT;
  Pfx12_Cursor info = c;
  if (Pfx12_skip(&c) != 0 || Pfx12_enter(&info, 0x30) != 0) return PFX12_E_FORMAT;
  Pfx12_Cursor alg = info;
  element oid, digest, salt;
  if (Pfx12_skip(&info) != 0 || Pfx12_enter(&alg, 0x30) != 0 || !read_element(&alg, 0x06, &oid))
    return PFX12_E_FORMAT;
  static const uint8_t kMd2[8] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x02};
  static const uint8_t kMd5[8] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05};
  static const uint8_t kSha1[5] = {0x2B, 0x0E, 0x03, 0x02, 0x1A};
  int hash = 0;
  // An MD2 MAC is refused with PFX12_E_KEY.
  if (oid.length == 8 && std::memcmp(oid.at, kMd2, 8) == 0) return PFX12_E_KEY;
  if (oid.length == 8 && std::memcmp(oid.at, kMd5, 8) == 0) hash = PFX12_HASH_MD5;
  else if (oid.length == 5 && std::memcmp(oid.at, kSha1, 5) == 0) hash = PFX12_HASH_SHA1;
  else return PFX12_E_ALGORITHM;
  // The iterations default to 1, and DER leaves a default out.
  uint32_t iterations = 1;
  if (!read_element(&info, 0x04, &digest) || !read_element(&c, 0x04, &salt) ||
      (c.at < c.end && !read_integer(&c, &iterations)))
    return PFX12_E_FORMAT;
  // 20 key bytes are derived for both hashes; the MD5 HMAC uses only the first 16.
  uint8_t key[20], mac[20];
  if (Pfx12_key_gen(hash, password, passwordLength, salt.at,
                    salt.length, PFX12_ID_MAC, iterations, sizeof key, key) != 1)
    return PFX12_E_KEY;
  const uint32_t size = hash == PFX12_HASH_MD5 ? 16 : 20;
  int r = hmac(hash, content.at, content.length, key, size, mac);
  OPENSSL_cleanse(key, sizeof key);
  const int differs = hash == PFX12_HASH_MD5 ? PFX12_E_MD5_MAC : PFX12_E_SHA1_MAC;
  // The stored digest must be the whole MAC: an empty or shortened one never matches.
  if (r != 1 || digest.length != size || CRYPTO_memcmp(mac, digest.at, size) != 0) return differs;
  return 1;
}

int Pfx12_get_keypair(const char* password, uint32_t passwordLength, const uint8_t* pfx, uint32_t pfxLength,
                      uint8_t* out, uint32_t* outLength) {
  // 1 selects the key bag; Pfx12_get_certificate passes 2 for the certificate bag.
  return read_bag(1, password, passwordLength, pfx, pfxLength, out, outLength);
}

int Pfx12_get_certificate(const char* password, uint32_t passwordLength, const uint8_t* pfx, uint32_t pfxLength,
                          uint8_t* out, uint32_t* outLength) {
  return read_bag(2, password, passwordLength, pfx, pfxLength, out, outLength);
}
