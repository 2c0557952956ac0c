// The software CryptoAPI provider over OpenSSL: verify contexts and named containers with RSA key
// pairs, MD5/SHA hashes, PKCS#1 signatures, session keys (DES, 3DES, AES, RC4) with SIMPLEBLOB
// wrapping, public-key blobs and random bytes. Byte strings of RSA results are little-endian, as
// CryptoAPI hands them out.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "soft_csp.h"
#include "winport/fs.h"
#include "winport/text.h"

// Gives each CP entry point default visibility, so it can be found by name from outside the shared
// object.
#define CSP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace soft_csp;

constexpr DWORD kRsa1 = 0x31415352;  // "RSA1"

// State of one acquired context; enum_names is a sorted snapshot taken on a CRYPT_FIRST
// enumeration and enum_at the next name to hand out, so containers created or deleted later do not
// change a walk in progress.
struct prov {
  std::string name;       // provider name given at acquire
  std::string container;  // empty for a verify context
  // Provider type from the table passed at acquire, PROV_RSA_FULL when no table is given.
  DWORD type = 0;
  bool verify = false;
  size_t enum_at = 0;
  std::vector<std::string> enum_names;
};

// One key handle: either an RSA key in pkey (has_private false for an imported public blob) or a
// session key in secret. The destructor frees both OpenSSL objects, so drop is the only release.
struct key {
  ALG_ID alg = 0;
  EVP_PKEY* pkey = nullptr;  // RSA keys
  bool has_private = false;
  std::string secret;        // session keys
  // block_len zero bytes at creation; empty for RC4, which then passes no IV to OpenSSL.
  std::string iv;
  DWORD mode = CRYPT_MODE_CBC;
  bool exportable = false;
  // Cipher context kept between the parts of one message; it is freed after a final part, when the
  // direction changes, or when a new IV is set.
  EVP_CIPHER_CTX* run = nullptr;  // an encryption or decryption in progress
  bool run_encrypt = false;
  ~key() {
    EVP_PKEY_free(pkey);
    EVP_CIPHER_CTX_free(run);
  }
};

// value holds the digest once done is true, and from then on no more data is accepted;
// CPSetHashParam can set value directly without running md.
struct hash {
  ALG_ID alg = 0;
  EVP_MD_CTX* md = nullptr;
  std::string value;
  bool done = false;
  ~hash() { EVP_MD_CTX_free(md); }
};

// Guards g_live only; the objects behind the handles are not locked by it.
std::mutex g_lock;
// Live handles with their kind, so that a handle of one kind is never taken for another.
std::unordered_map<const void*, int> g_live;

// Distinct tags per object type, so get turns away, for example, a hash handle passed as a key.
template <class T>
int kind_of();
template <>
int kind_of<prov>() { return 1; }
template <>
int kind_of<key>() { return 2; }
template <>
int kind_of<hash>() { return 3; }

// A handle is the object's own address, registered in g_live with its kind.
template <class T>
ULONG_PTR add(T* p) {
  std::lock_guard<std::mutex> g(g_lock);
  g_live[p] = kind_of<T>();
  return reinterpret_cast<ULONG_PTR>(p);
}

// A null, unknown or wrong-kind handle sets the given error code and returns null.
template <class T>
T* get(ULONG_PTR h, HRESULT bad) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_live.find(reinterpret_cast<const void*>(h));
  if (h && it != g_live.end() && it->second == kind_of<T>()) return reinterpret_cast<T*>(h);
  SetLastError(static_cast<DWORD>(bad));
  return nullptr;
}

// Unregisters before deleting, so the address is not found live once its memory is freed.
template <class T>
void drop(T* p) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_live.erase(p);
  }
  delete p;
}

BOOL fail(HRESULT code) {
  SetLastError(static_cast<DWORD>(code));
  return FALSE;
}

// Length protocol: null buffer gives the size; a short buffer ERROR_MORE_DATA and the size.
BOOL put(const std::string& value, BYTE* data, DWORD* len) {
  // Example: a 20-byte value with *len 16 sets *len to 20 and fails with ERROR_MORE_DATA; with
  // *len 32 it copies 20 bytes and sets *len to 20.
  if (!len) return fail(ERROR_INVALID_PARAMETER);
  DWORD need = static_cast<DWORD>(value.size());
  if (!data) {
    *len = need;
    return TRUE;
  }
  if (*len < need) {
    *len = need;
    return fail(ERROR_MORE_DATA);
  }
  if (need) std::memcpy(data, value.data(), need);
  *len = need;
  return TRUE;
}

// The DWORD's bytes in host memory order, as callers read a DWORD parameter back.
std::string dword_bytes(DWORD v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }

// Turns OpenSSL's big-endian byte strings into CryptoAPI's little-endian ones and back; works on
// its own copy.
std::string reversed(std::string s) {
  std::reverse(s.begin(), s.end());
  return s;
}

// Other algorithms give null, which CPCreateHash turns into NTE_BAD_ALGID.
const EVP_MD* md_of(ALG_ID alg) {
  switch (alg) {
    case CALG_MD5: return EVP_md5();
    case CALG_SHA1: return EVP_sha1();
    case CALG_SHA_256: return EVP_sha256();
    case CALG_SHA_384: return EVP_sha384();
    case CALG_SHA_512: return EVP_sha512();
    default: return nullptr;
  }
}

// DigestInfo prefixes of PKCS#1 signatures.
std::string digest_prefix(ALG_ID alg) {
  switch (alg) {
    case CALG_MD5:
      return std::string("\x30\x20\x30\x0c\x06\x08\x2a\x86\x48\x86\xf7\x0d\x02\x05\x05\x00\x04\x10", 18);
    case CALG_SHA1:
      return std::string("\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14", 15);
    case CALG_SHA_256:
      return std::string("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19);
    case CALG_SHA_384:
      return std::string("\x30\x41\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x02\x05\x00\x04\x30", 19);
    case CALG_SHA_512:
      return std::string("\x30\x51\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x03\x05\x00\x04\x40", 19);
    default:
      return std::string();
  }
}

// Session-key algorithms: key bytes and the cipher of a mode.
DWORD secret_len(ALG_ID alg) {
  switch (alg) {
    case CALG_DES: return 8;
    case CALG_3DES_112: return 16;
    case CALG_3DES: return 24;
    case CALG_AES_128: return 16;
    case CALG_AES_192: return 24;
    case CALG_AES_256: return 32;
    case CALG_RC4: return 16;
    default: return 0;
  }
}

// Zero for RC4, which cipher treats as a stream: no padding, no whole-block check and no IV.
DWORD block_len(ALG_ID alg) {
  switch (alg) {
    case CALG_DES:
    case CALG_3DES_112:
    case CALG_3DES: return 8;
    case CALG_AES_128:
    case CALG_AES_192:
    case CALG_AES_256: return 16;
    default: return 0;
  }
}

// DES and RC4 live in OpenSSL's legacy provider, loaded beside the default one.
void load_legacy() {
  // The static initialiser runs once per process; default is loaded as well because loading a
  // provider explicitly stops OpenSSL from loading the default one by itself.
  static bool loaded = [] {
    OSSL_PROVIDER_load(nullptr, "default");
    return OSSL_PROVIDER_load(nullptr, "legacy") != nullptr;
  }();
  (void)loaded;
}

const EVP_CIPHER* cipher_of(ALG_ID alg, DWORD mode) {
  load_legacy();
  // Any mode other than ECB selects CBC; RC4 ignores the mode.
  bool ecb = mode == CRYPT_MODE_ECB;
  switch (alg) {
    case CALG_DES: return ecb ? EVP_des_ecb() : EVP_des_cbc();
    case CALG_3DES_112: return ecb ? EVP_des_ede_ecb() : EVP_des_ede_cbc();
    case CALG_3DES: return ecb ? EVP_des_ede3_ecb() : EVP_des_ede3_cbc();
    case CALG_AES_128: return ecb ? EVP_aes_128_ecb() : EVP_aes_128_cbc();
    case CALG_AES_192: return ecb ? EVP_aes_192_ecb() : EVP_aes_192_cbc();
    case CALG_AES_256: return ecb ? EVP_aes_256_ecb() : EVP_aes_256_cbc();
    case CALG_RC4: return EVP_rc4();
    default: return nullptr;
  }
}

bool is_rsa(ALG_ID alg) { return alg == CALG_RSA_KEYX || alg == CALG_RSA_SIGN; }

DWORD rsa_bits(EVP_PKEY* k) { return static_cast<DWORD>(EVP_PKEY_get_bits(k)); }

// Big-endian, left-padded with zeros to width bytes; a parameter that cannot be read gives an
// empty string.
std::string bn_bytes(EVP_PKEY* k, const char* param, size_t width) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, param, &bn) != 1) return std::string();
  std::string out(width, '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(&out[0]), static_cast<int>(width));
  BN_free(bn);
  return out;
}

// RSA with PKCS#1 v1.5 padding; `sign` uses the private key on raw input (type 1 padding).
bool rsa_op(EVP_PKEY* k, int op, const std::string& in, std::string& out) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
  if (!ctx) return false;
  int ok = 0;
  switch (op) {
    case 0: ok = EVP_PKEY_sign_init(ctx); break;
    case 1: ok = EVP_PKEY_verify_recover_init(ctx); break;
    case 2: ok = EVP_PKEY_encrypt_init(ctx); break;
    default: ok = EVP_PKEY_decrypt_init(ctx); break;
  }
  ok = ok == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
  size_t n = EVP_PKEY_get_size(k);
  out.assign(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(&out[0]);
  const auto* i = reinterpret_cast<const unsigned char*>(in.data());
  if (ok) {
    switch (op) {
      case 0: ok = EVP_PKEY_sign(ctx, o, &n, i, in.size()) == 1; break;
      case 1: ok = EVP_PKEY_verify_recover(ctx, o, &n, i, in.size()) == 1; break;
      case 2: ok = EVP_PKEY_encrypt(ctx, o, &n, i, in.size()) == 1; break;
      default: ok = EVP_PKEY_decrypt(ctx, o, &n, i, in.size()) == 1; break;
    }
  }
  EVP_PKEY_CTX_free(ctx);
  if (ok) out.resize(n);
  return ok;
}

// Null on any failure; the context is freed in every case.
EVP_PKEY* rsa_generate(DWORD bits) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  EVP_PKEY* k = nullptr;
  if (ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) == 1)
    EVP_PKEY_keygen(ctx, &k);
  EVP_PKEY_CTX_free(ctx);
  return k;
}

// Builds a public-only key from a big-endian modulus and the exponent through an OSSL_PARAM list;
// null when OpenSSL refuses it.
EVP_PKEY* rsa_public(const std::string& n_be, DWORD e) {
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  BIGNUM* n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n_be.data()), static_cast<int>(n_be.size()), nullptr);
  BIGNUM* bn_e = BN_new();
  BN_set_word(bn_e, e);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, bn_e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* k = nullptr;
  if (ctx && params && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  BN_free(n);
  BN_free(bn_e);
  return k;
}

// The BLOBHEADER's bytes as they lie in memory: type, version, reserved zero, algorithm.
std::string blob_header(BYTE type, ALG_ID alg) {
  BLOBHEADER h{type, CUR_BLOB_VERSION, 0, alg};
  return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

// The IV starts as block_len zero bytes until KP_IV is set; RC4 gets none.
HCRYPTKEY new_session_key(ALG_ID alg, const std::string& secret, bool exportable) {
  auto* k = new key;
  k->alg = alg;
  k->secret = secret;
  k->exportable = exportable;
  k->iv.assign(block_len(alg), '\0');
  return add(k);
}

// Padding is the provider's own (PKCS#5, added and removed at the final part only), so a
// message's middle parts give back exactly their whole blocks, as CryptoAPI providers do.
BOOL cipher(key* k, bool encrypt, BOOL final, BYTE* data, DWORD* len, DWORD buf_len) {
  // A new context starts when none is running or the direction changed; OpenSSL's padding is
  // turned off because padding is added and checked below.
  if (!k->run || k->run_encrypt != encrypt) {
    EVP_CIPHER_CTX_free(k->run);
    k->run = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* c = cipher_of(k->alg, k->mode);
    if (!k->run || !c ||
        EVP_CipherInit_ex(k->run, c, nullptr, reinterpret_cast<const unsigned char*>(k->secret.data()),
                          k->iv.empty() ? nullptr : reinterpret_cast<const unsigned char*>(k->iv.data()),
                          encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(k->run, 0) != 1)
      return fail(NTE_BAD_KEY);
    k->run_encrypt = encrypt;
  }
  DWORD block = block_len(k->alg);
  // A final block-cipher encryption always adds 1 to block bytes: 20 bytes with 8-byte blocks need
  // (20/8+1)*8 = 24, and 16 bytes also need 24, a whole block of padding.
  DWORD need = final && block && encrypt ? (*len / block + 1) * block : *len;
  // A null buffer on encryption is a size query; decryption never grows its data, so it has none.
  if (encrypt && !data) {
    *len = need;
    return TRUE;
  }
  if (!data) return fail(ERROR_INVALID_PARAMETER);
  // Only a final encryption may take a partial block; middle parts and every decryption must be
  // whole blocks.
  if (block && (!final || !encrypt) && *len % block) return fail(NTE_BAD_DATA);
  // buf_len is the caller's buffer size, which may be larger than *len, the data length.
  if (encrypt && need > buf_len) {
    *len = need;
    return fail(ERROR_MORE_DATA);
  }
  std::string in(reinterpret_cast<const char*>(data), *len);
  // Each pad byte holds the pad count: 20 bytes with 8-byte blocks get 4 bytes of value 4.
  if (encrypt && final && block) in.append(need - *len, static_cast<char>(need - *len));
  // One spare block leaves room for what OpenSSL may hold back and flush at the end.
  std::string out(in.size() + (block ? block : 1), '\0');
  int n = 0, m = 0;
  auto* o = reinterpret_cast<unsigned char*>(&out[0]);
  bool ok = EVP_CipherUpdate(k->run, o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                             static_cast<int>(in.size())) == 1;
  if (ok && final) ok = EVP_CipherFinal_ex(k->run, o + n, &m) == 1;
  // The context is gone after a final part, successful or not, so the next call starts a new
  // message from the key's IV.
  if (final) {
    EVP_CIPHER_CTX_free(k->run);
    k->run = nullptr;
  }
  size_t got = static_cast<size_t>(n + m);
  if (ok && !encrypt && final && block) {
    // Strip and check the padding of the last block.
    unsigned char pad = got ? o[got - 1] : 0;
    // The last byte must lie between 1 and the block length and within the output, and every
    // padding byte must equal it; otherwise NTE_BAD_DATA and nothing is copied.
    ok = pad >= 1 && pad <= block && pad <= got;
    for (size_t i = 0; ok && i < pad; ++i) ok = o[got - 1 - i] == pad;
    if (ok) got -= pad;
  }
  if (ok) std::memcpy(data, out.data(), got);
  // Both temporaries hold plaintext or ciphertext and are cleansed on every path before returning.
  OPENSSL_cleanse(&out[0], out.size());
  if (!in.empty()) OPENSSL_cleanse(&in[0], in.size());
  if (!ok) return fail(NTE_BAD_DATA);
  *len = static_cast<DWORD>(got);
  return TRUE;
}

}  // namespace

// Checks the flags, then deletes, creates or requires the container, and only then registers a new
// prov; a CRYPT_DELETEKEYSET call returns without a handle, leaving *out 0.
CSP_EXPORT BOOL CPAcquireContext(HCRYPTPROV* out, LPCSTR container, DWORD flags, PVTableProvStruc table) {
  if (!out) return fail(ERROR_INVALID_PARAMETER);
  *out = 0;
  // Silent and machine-keyset requests are accepted and otherwise ignored.
  flags &= ~static_cast<DWORD>(CRYPT_SILENT | CRYPT_MACHINE_KEYSET);
  bool verify = (flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT;
  DWORD action = flags & ~CRYPT_VERIFYCONTEXT;
  // Besides CRYPT_VERIFYCONTEXT at most one of CRYPT_NEWKEYSET and CRYPT_DELETEKEYSET; both
  // together form neither value and are rejected.
  if (action != 0 && action != CRYPT_NEWKEYSET && action != CRYPT_DELETEKEYSET) return fail(NTE_BAD_FLAGS);
  // Without a name the container is the user's default one.
  std::string name = container && *container ? winport::acp_to_utf8(container) : winport::user_name();
  if (verify && action == CRYPT_DELETEKEYSET) return fail(NTE_BAD_FLAGS);
  if (action == CRYPT_DELETEKEYSET) {
    if (!container_exists(name)) return fail(NTE_BAD_KEYSET);
    return container_delete(name) ? TRUE : fail(NTE_FAIL);
  }
  // A verify context needs no container and never touches storage, even with CRYPT_NEWKEYSET.
  if (!verify) {
    if (action == CRYPT_NEWKEYSET) {
      if (container_exists(name)) return fail(NTE_EXISTS);
      if (!container_create(name)) return fail(NTE_FAIL);
    } else if (!container_exists(name)) {
      return fail(NTE_BAD_KEYSET);
    }
  }
  auto* p = new prov;
  p->name = table && table->pszProvName ? table->pszProvName : "";
  p->type = table ? table->dwProvType : PROV_RSA_FULL;
  p->verify = verify;
  if (!verify) p->container = name;
  *out = add(p);
  return TRUE;
}

// Any flags fail and leave the context live.
CSP_EXPORT BOOL CPReleaseContext(HCRYPTPROV h, DWORD flags) {
  prov* p = get<prov>(h, NTE_BAD_UID);
  if (!p) return FALSE;
  if (flags) return fail(NTE_BAD_FLAGS);
  drop(p);
  return TRUE;
}

CSP_EXPORT BOOL CPGetProvParam(HCRYPTPROV h, DWORD param, BYTE* data, DWORD* len, DWORD flags) {
  prov* p = get<prov>(h, NTE_BAD_UID);
  if (!p) return FALSE;
  switch (param) {
    case PP_NAME:
      // Names go out with their terminating NUL counted in the length.
      return put(p->name + std::string(1, '\0'), data, len);
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER:
      if (p->verify) return fail(NTE_BAD_KEYSET);
      // The stored UTF-8 container name goes out in the ANSI code page.
      return put(winport::utf8_to_acp(p->container) + std::string(1, '\0'), data, len);
    case PP_PROVTYPE:
      return put(dword_bytes(p->type), data, len);
    case PP_IMPTYPE:
      return put(dword_bytes(CRYPT_IMPL_SOFTWARE), data, len);
    case PP_VERSION:
      return put(dword_bytes(0x200), data, len);
    case PP_KEYSPEC:
      return put(dword_bytes(AT_KEYEXCHANGE | AT_SIGNATURE), data, len);
    case PP_ENUMCONTAINERS: {
      // Only CRYPT_FIRST takes a fresh sorted snapshot; without one the list is empty and the walk
      // answers ERROR_NO_MORE_ITEMS.
      if (flags & CRYPT_FIRST) {
        p->enum_names = container_names();
        std::sort(p->enum_names.begin(), p->enum_names.end());
        p->enum_at = 0;
      }
      // The longest name answers a size query, as callers size one buffer for the whole walk.
      if (!data && len) {
        size_t longest = 0;
        for (auto& n : p->enum_names) longest = std::max(longest, winport::utf8_to_acp(n).size() + 1);
        // A size query does not move enum_at.
        if (p->enum_at >= p->enum_names.size()) return fail(ERROR_NO_MORE_ITEMS);
        *len = static_cast<DWORD>(longest);
        return TRUE;
      }
      if (p->enum_at >= p->enum_names.size()) return fail(ERROR_NO_MORE_ITEMS);
      BOOL ok = put(winport::utf8_to_acp(p->enum_names[p->enum_at]) + std::string(1, '\0'), data, len);
      // Only a successful copy advances, so a too-short buffer can be retried for the same name.
      if (ok) ++p->enum_at;
      return ok;
    }
    default:
      return fail(NTE_BAD_TYPE);
  }
}

CSP_EXPORT BOOL CPSetProvParam(HCRYPTPROV h, DWORD param, const BYTE* data, DWORD flags) {
  prov* p = get<prov>(h, NTE_BAD_UID);
  if (!p) return FALSE;
  switch (param) {
    case PP_KEYEXCHANGE_PIN:
    case PP_SIGNATURE_PIN:
      // Software keys have no PIN: any PIN is accepted.
      return data ? TRUE : fail(ERROR_INVALID_PARAMETER);
    default:
      return fail(NTE_BAD_TYPE);
  }
}

CSP_EXPORT BOOL CPGenKey(HCRYPTPROV h, ALG_ID alg, DWORD flags, HCRYPTKEY* out) {
  prov* p = get<prov>(h, NTE_BAD_UID);
  if (!p) return FALSE;
  if (!out) return fail(ERROR_INVALID_PARAMETER);
  // AT_KEYEXCHANGE and AT_SIGNATURE stand for the two RSA algorithm IDs.
  if (alg == AT_KEYEXCHANGE) alg = CALG_RSA_KEYX;
  if (alg == AT_SIGNATURE) alg = CALG_RSA_SIGN;
  if (is_rsa(alg)) {
    // The upper 16 bits of flags give the key length, 0 meaning 2048: flags 0x04000001 ask for
    // 1024 bits, exportable.
    DWORD bits = flags >> 16 ? flags >> 16 : 2048;
    if (bits < 512 || bits > 16384 || bits % 8) return fail(NTE_BAD_FLAGS);
    EVP_PKEY* pk = rsa_generate(bits);
    if (!pk) return fail(NTE_FAIL);
    // Pairs of a named container are kept; a verify context's pair lives with its handle.
    if (!p->verify && !save_pair(p->container, alg == CALG_RSA_SIGN ? AT_SIGNATURE : AT_KEYEXCHANGE, pk)) {
      EVP_PKEY_free(pk);
      return fail(NTE_FAIL);
    }
    auto* k = new key;
    k->alg = alg;
    k->pkey = pk;
    k->has_private = true;
    k->exportable = (flags & CRYPT_EXPORTABLE) != 0;
    *out = add(k);
    return TRUE;
  }
  // Otherwise the algorithm must be a session-key one; its key bytes come from RAND_bytes.
  DWORD n = secret_len(alg);
  if (!n) return fail(NTE_BAD_ALGID);
  std::string secret(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&secret[0]), static_cast<int>(n)) != 1) return fail(NTE_FAIL);
  *out = new_session_key(alg, secret, (flags & CRYPT_EXPORTABLE) != 0);
  return TRUE;
}

// Each call loads the pair again from the container's storage into a new handle, which is not
// exportable.
CSP_EXPORT BOOL CPGetUserKey(HCRYPTPROV h, DWORD spec, HCRYPTKEY* out) {
  prov* p = get<prov>(h, NTE_BAD_UID);
  if (!p) return FALSE;
  if (!out) return fail(ERROR_INVALID_PARAMETER);
  if (spec != AT_KEYEXCHANGE && spec != AT_SIGNATURE) return fail(NTE_BAD_KEY);
  if (p->verify) return fail(NTE_NO_KEY);
  EVP_PKEY* pk = load_pair(p->container, spec);
  if (!pk) return fail(NTE_NO_KEY);
  auto* k = new key;
  k->alg = spec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX;
  k->pkey = pk;
  k->has_private = true;
  *out = add(k);
  return TRUE;
}

// The provider handle is not checked; the key handle alone decides.
CSP_EXPORT BOOL CPDestroyKey(HCRYPTPROV h, HCRYPTKEY hk) {
  key* k = get<key>(hk, NTE_BAD_KEY);
  if (!k) return FALSE;
  drop(k);
  return TRUE;
}

// The copy shares the EVP_PKEY by reference count and copies secret, IV and mode, but not a cipher
// run in progress, so it starts a new message.
CSP_EXPORT BOOL CPDuplicateKey(HCRYPTPROV h, HCRYPTKEY hk, DWORD* reserved, DWORD flags, HCRYPTKEY* out) {
  key* k = get<key>(hk, NTE_BAD_KEY);
  if (!k) return FALSE;
  if (reserved || flags || !out) return fail(ERROR_INVALID_PARAMETER);
  auto* d = new key;
  d->alg = k->alg;
  if (k->pkey) {
    EVP_PKEY_up_ref(k->pkey);
    d->pkey = k->pkey;
  }
  d->has_private = k->has_private;
  d->secret = k->secret;
  d->iv = k->iv;
  d->mode = k->mode;
  d->exportable = k->exportable;
  *out = add(d);
  return TRUE;
}

CSP_EXPORT BOOL CPExportKey(HCRYPTPROV h, HCRYPTKEY hk, HCRYPTKEY hexp, DWORD blob_type, DWORD flags, BYTE* data,
                            DWORD* len) {
  key* k = get<key>(hk, NTE_BAD_KEY);
  if (!k) return FALSE;
  // Header, RSAPUBKEY, then the modulus of bits/8 bytes little-endian; a 2048-bit key gives 8 + 12
  // + 256 = 276 bytes. Any RSA key can be exported this way, exportable or not.
  if (blob_type == PUBLICKEYBLOB) {
    if (!k->pkey) return fail(NTE_BAD_KEY);
    DWORD bits = rsa_bits(k->pkey);
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(k->pkey, OSSL_PKEY_PARAM_RSA_E, &e);
    // The exponent reads as 0 when it cannot be fetched.
    RSAPUBKEY rp{kRsa1, bits, static_cast<DWORD>(e ? BN_get_word(e) : 0)};
    BN_free(e);
    std::string blob = blob_header(PUBLICKEYBLOB, k->alg) +
                       std::string(reinterpret_cast<const char*>(&rp), sizeof rp) +
                       reversed(bn_bytes(k->pkey, OSSL_PKEY_PARAM_RSA_N, bits / 8));
    return put(blob, data, len);
  }
  // Header, the DWORD of the wrapping algorithm, then the secret encrypted under hexp's RSA key
  // with PKCS#1 and reversed to little-endian; only exportable session keys qualify.
  if (blob_type == SIMPLEBLOB) {
    if (k->secret.empty()) return fail(NTE_BAD_KEY);
    if (!k->exportable) return fail(NTE_BAD_KEY_STATE);
    key* x = get<key>(hexp, NTE_BAD_PUBLIC_KEY);
    if (!x || !x->pkey) return fail(NTE_BAD_PUBLIC_KEY);
    std::string wrapped;
    if (!rsa_op(x->pkey, 2, k->secret, wrapped)) return fail(NTE_FAIL);
    std::string blob = blob_header(SIMPLEBLOB, k->alg) + dword_bytes(CALG_RSA_KEYX) + reversed(wrapped);
    return put(blob, data, len);
  }
  return fail(NTE_BAD_TYPE);
}

CSP_EXPORT BOOL CPImportKey(HCRYPTPROV h, const BYTE* data, DWORD len, HCRYPTKEY hpub, DWORD flags, HCRYPTKEY* out) {
  prov* p = get<prov>(h, NTE_BAD_UID);
  if (!p) return FALSE;
  // A blob shorter than its header is rejected before it is copied.
  if (!data || !out || len < sizeof(BLOBHEADER)) return fail(NTE_BAD_DATA);
  BLOBHEADER hdr;
  std::memcpy(&hdr, data, sizeof hdr);
  std::string rest(reinterpret_cast<const char*>(data) + sizeof hdr, len - sizeof hdr);
  if (hdr.bType == PUBLICKEYBLOB) {
    if (rest.size() < sizeof(RSAPUBKEY)) return fail(NTE_BAD_DATA);
    RSAPUBKEY rp;
    std::memcpy(&rp, rest.data(), sizeof rp);
    // The magic must match, the bit length must divide by 8 and the modulus must fit; bytes after
    // the modulus are ignored.
    if (rp.magic != kRsa1 || rp.bitlen % 8 || rest.size() < sizeof rp + rp.bitlen / 8) return fail(NTE_BAD_DATA);
    EVP_PKEY* pk = rsa_public(reversed(rest.substr(sizeof rp, rp.bitlen / 8)), rp.pubexp);
    if (!pk) return fail(NTE_BAD_DATA);
    auto* k = new key;
    // Algorithm 0 in the header defaults to key exchange; the imported key has no private half.
    k->alg = hdr.aiKeyAlg ? hdr.aiKeyAlg : CALG_RSA_KEYX;
    k->pkey = pk;
    *out = add(k);
    return TRUE;
  }
  if (hdr.bType == SIMPLEBLOB) {
    if (!secret_len(hdr.aiKeyAlg)) return fail(NTE_BAD_ALGID);
    // The wrapped secret begins after the 4-byte algorithm DWORD.
    if (rest.size() < 4) return fail(NTE_BAD_DATA);
    // Unwrapped with the given key, else with the container's exchange pair.
    EVP_PKEY* pk = nullptr;
    // A handle that is given but is not a key fails with NTE_BAD_KEY; a key without a private half
    // falls back to the container's pair.
    key* x = hpub ? get<key>(hpub, NTE_BAD_KEY) : nullptr;
    if (hpub && !x) return FALSE;
    if (x && x->pkey && x->has_private) {
      pk = x->pkey;
      // A reference is taken so the single EVP_PKEY_free below fits both sources.
      EVP_PKEY_up_ref(pk);
    } else if (!p->verify) {
      pk = load_pair(p->container, AT_KEYEXCHANGE);
    }
    if (!pk) return fail(NTE_NO_KEY);
    std::string secret;
    bool ok = rsa_op(pk, 3, reversed(rest.substr(4)), secret);
    EVP_PKEY_free(pk);
    // The unwrapped secret must be exactly the algorithm's length, e.g. 24 bytes for CALG_3DES.
    if (!ok || secret.size() != secret_len(hdr.aiKeyAlg)) return fail(NTE_BAD_DATA);
    *out = new_session_key(hdr.aiKeyAlg, secret, (flags & CRYPT_EXPORTABLE) != 0);
    return TRUE;
  }
  return fail(NTE_BAD_TYPE);
}

CSP_EXPORT BOOL CPGetKeyParam(HCRYPTPROV h, HCRYPTKEY hk, DWORD param, BYTE* data, DWORD* len, DWORD flags) {
  key* k = get<key>(hk, NTE_BAD_KEY);
  if (!k) return FALSE;
  switch (param) {
    case KP_ALGID:
      return put(dword_bytes(k->alg), data, len);
    case KP_KEYLEN:
      // RSA keys report modulus bits, session keys the secret length in bits, e.g. 128 for
      // AES-128.
      return put(dword_bytes(k->pkey ? rsa_bits(k->pkey) : static_cast<DWORD>(k->secret.size() * 8)), data, len);
    case KP_BLOCKLEN:
      // An RSA key's block length is its modulus size; RC4 gives 0.
      return put(dword_bytes(k->pkey ? rsa_bits(k->pkey) : block_len(k->alg) * 8), data, len);
    case KP_IV:
      return put(k->iv, data, len);
    case KP_MODE:
      return put(dword_bytes(k->mode), data, len);
    case KP_PADDING:
      // Always PKCS5; CPSetKeyParam accepts KP_PADDING without changing anything.
      return put(dword_bytes(PKCS5_PADDING), data, len);
    case KP_PERMISSIONS:
      return put(dword_bytes(k->exportable ? 0x3F : 0x3B), data, len);
    default:
      return fail(NTE_BAD_TYPE);
  }
}

CSP_EXPORT BOOL CPSetKeyParam(HCRYPTPROV h, HCRYPTKEY hk, DWORD param, const BYTE* data, DWORD flags) {
  key* k = get<key>(hk, NTE_BAD_KEY);
  if (!k) return FALSE;
  if (!data) return fail(ERROR_INVALID_PARAMETER);
  switch (param) {
    case KP_IV:
      // A stream cipher has no IV (nothing is taken). Either way a new message starts.
      if (k->secret.empty()) return fail(NTE_BAD_TYPE);
      // Takes as many bytes from data as the IV already has, e.g. 16 for AES.
      k->iv.assign(reinterpret_cast<const char*>(data), k->iv.size());
      EVP_CIPHER_CTX_free(k->run);
      k->run = nullptr;
      return TRUE;
    case KP_MODE: {
      DWORD mode;
      std::memcpy(&mode, data, sizeof mode);
      // Only CBC and ECB; the mode is read when cipher next creates a context.
      if (mode != CRYPT_MODE_CBC && mode != CRYPT_MODE_ECB) return fail(NTE_BAD_DATA);
      k->mode = mode;
      return TRUE;
    }
    case KP_PADDING:
      return TRUE;
    default:
      return fail(NTE_BAD_TYPE);
  }
}

CSP_EXPORT BOOL CPEncrypt(HCRYPTPROV h, HCRYPTKEY hk, HCRYPTHASH hh, BOOL final, DWORD flags, BYTE* data, DWORD* len,
                          DWORD buf_len) {
  key* k = get<key>(hk, NTE_BAD_KEY);
  if (!k) return FALSE;
  if (!len) return fail(ERROR_INVALID_PARAMETER);
  // One PKCS#1 block per call whatever final says; the result is modulus-sized and reversed to
  // little-endian, and input too long for the modulus fails with NTE_BAD_LEN.
  if (k->pkey) {
    DWORD size = rsa_bits(k->pkey) / 8;
    if (!data) {
      *len = size;
      return TRUE;
    }
    // buf_len must hold the whole modulus-sized result even for short input.
    if (buf_len < size) {
      *len = size;
      return fail(ERROR_MORE_DATA);
    }
    std::string out;
    if (!rsa_op(k->pkey, 2, std::string(reinterpret_cast<const char*>(data), *len), out)) return fail(NTE_BAD_LEN);
    out = reversed(out);
    std::memcpy(data, out.data(), out.size());
    *len = static_cast<DWORD>(out.size());
    return TRUE;
  }
  return cipher(k, true, final, data, len, buf_len);
}

CSP_EXPORT BOOL CPDecrypt(HCRYPTPROV h, HCRYPTKEY hk, HCRYPTHASH hh, BOOL final, DWORD flags, BYTE* data,
                          DWORD* len) {
  key* k = get<key>(hk, NTE_BAD_KEY);
  if (!k) return FALSE;
  if (!len || !data) return fail(ERROR_INVALID_PARAMETER);
  if (k->pkey) {
    // An imported public key cannot decrypt.
    if (!k->has_private) return fail(NTE_BAD_KEY);
    std::string out;
    if (!rsa_op(k->pkey, 3, reversed(std::string(reinterpret_cast<const char*>(data), *len)), out))
      return fail(NTE_BAD_DATA);
    std::memcpy(data, out.data(), out.size());
    *len = static_cast<DWORD>(out.size());
    return TRUE;
  }
  // Decryption works in place and never grows, so the data length also serves as the buffer
  // length.
  return cipher(k, false, final, data, len, *len);
}

CSP_EXPORT BOOL CPCreateHash(HCRYPTPROV h, ALG_ID alg, HCRYPTKEY hk, DWORD flags, HCRYPTHASH* out) {
  prov* p = get<prov>(h, NTE_BAD_UID);
  if (!p) return FALSE;
  if (!out) return fail(ERROR_INVALID_PARAMETER);
  const EVP_MD* md = md_of(alg);
  if (!md) return fail(NTE_BAD_ALGID);
  auto* x = new hash;
  x->alg = alg;
  x->md = EVP_MD_CTX_new();
  // A failed init deletes the object before it is registered, so no handle is handed out.
  if (!x->md || EVP_DigestInit_ex(x->md, md, nullptr) != 1) {
    delete x;
    return fail(NTE_NO_MEMORY);
  }
  *out = add(x);
  return TRUE;
}

CSP_EXPORT BOOL CPHashData(HCRYPTPROV h, HCRYPTHASH hh, const BYTE* data, DWORD len, DWORD flags) {
  hash* x = get<hash>(hh, NTE_BAD_HASH);
  if (!x) return FALSE;
  // Once the value has been read or set, more data fails.
  if (x->done) return fail(NTE_BAD_HASH_STATE);
  // Length 0 with null data is an empty update.
  if (len && !data) return fail(ERROR_INVALID_PARAMETER);
  return EVP_DigestUpdate(x->md, data, len) == 1 ? TRUE : fail(NTE_FAIL);
}

// Hashes the raw secret of a session key; RSA keys have none and fail.
CSP_EXPORT BOOL CPHashSessionKey(HCRYPTPROV h, HCRYPTHASH hh, HCRYPTKEY hk, DWORD flags) {
  hash* x = get<hash>(hh, NTE_BAD_HASH);
  key* k = get<key>(hk, NTE_BAD_KEY);
  if (!x || !k) return FALSE;
  if (x->done) return fail(NTE_BAD_HASH_STATE);
  if (k->secret.empty()) return fail(NTE_BAD_KEY);
  return EVP_DigestUpdate(x->md, k->secret.data(), k->secret.size()) == 1 ? TRUE : fail(NTE_FAIL);
}

namespace {

// Finalises once and caches the digest; later calls keep the cached value, which CPSetHashParam
// may have set.
bool finish(hash* x) {
  if (x->done) return true;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(x->md, md, &n) != 1) return false;
  x->value.assign(reinterpret_cast<char*>(md), n);
  x->done = true;
  return true;
}

}  // namespace

CSP_EXPORT BOOL CPGetHashParam(HCRYPTPROV h, HCRYPTHASH hh, DWORD param, BYTE* data, DWORD* len, DWORD flags) {
  hash* x = get<hash>(hh, NTE_BAD_HASH);
  if (!x) return FALSE;
  switch (param) {
    case HP_ALGID:
      return put(dword_bytes(x->alg), data, len);
    case HP_HASHSIZE:
      return put(dword_bytes(static_cast<DWORD>(EVP_MD_get_size(md_of(x->alg)))), data, len);
    case HP_HASHVAL:
      // A size query answers without finishing, so data can still be hashed after it.
      if (!data) {
        if (!len) return fail(ERROR_INVALID_PARAMETER);
        *len = static_cast<DWORD>(EVP_MD_get_size(md_of(x->alg)));
        return TRUE;
      }
      // Reading the value finishes the hash.
      if (!finish(x)) return fail(NTE_FAIL);
      return put(x->value, data, len);
    default:
      return fail(NTE_BAD_TYPE);
  }
}

CSP_EXPORT BOOL CPSetHashParam(HCRYPTPROV h, HCRYPTHASH hh, DWORD param, const BYTE* data, DWORD flags) {
  hash* x = get<hash>(hh, NTE_BAD_HASH);
  if (!x) return FALSE;
  if (param != HP_HASHVAL) return fail(NTE_BAD_TYPE);
  if (!data) return fail(ERROR_INVALID_PARAMETER);
  // Takes the algorithm's digest length from data, e.g. 32 bytes for SHA-256, and marks the hash
  // done, so signing uses it as given.
  x->value.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(EVP_MD_get_size(md_of(x->alg))));
  x->done = true;
  return TRUE;
}

CSP_EXPORT BOOL CPDestroyHash(HCRYPTPROV h, HCRYPTHASH hh) {
  hash* x = get<hash>(hh, NTE_BAD_HASH);
  if (!x) return FALSE;
  drop(x);
  return TRUE;
}

CSP_EXPORT BOOL CPDuplicateHash(HCRYPTPROV h, HCRYPTHASH hh, DWORD* reserved, DWORD flags, HCRYPTHASH* out) {
  hash* x = get<hash>(hh, NTE_BAD_HASH);
  if (!x) return FALSE;
  if (reserved || flags || !out) return fail(ERROR_INVALID_PARAMETER);
  auto* d = new hash;
  d->alg = x->alg;
  // md is copied even when done; the duplicate of a finished hash is finished too.
  d->value = x->value;
  d->done = x->done;
  d->md = EVP_MD_CTX_new();
  if (!d->md || EVP_MD_CTX_copy_ex(d->md, x->md) != 1) {
    delete d;
    return fail(NTE_NO_MEMORY);
  }
  *out = add(d);
  return TRUE;
}

// Key bytes come from the front of the finished hash value when it is long enough: SHA-256 (32
// bytes) for AES-128 takes the first 16.
CSP_EXPORT BOOL CPDeriveKey(HCRYPTPROV h, ALG_ID alg, HCRYPTHASH hh, DWORD flags, HCRYPTKEY* out) {
  hash* x = get<hash>(hh, NTE_BAD_HASH);
  if (!x) return FALSE;
  if (!out) return fail(ERROR_INVALID_PARAMETER);
  DWORD n = secret_len(alg);
  if (!n) return fail(NTE_BAD_ALGID);
  if (!finish(x)) return fail(NTE_FAIL);
  std::string material = x->value;
  if (material.size() < n) {
    // A longer key than the hash: the hash of the value XOR-ed into 0x36 and 0x5C pads of 64 bytes.
    const EVP_MD* md = md_of(x->alg);
    // SHA-1 (20 bytes) for CALG_3DES (24) gives two 20-byte digests, 40 bytes of which the first
    // 24 are used.
    std::string pad1(64, '\x36'), pad2(64, '\x5C');
    for (size_t i = 0; i < x->value.size() && i < 64; ++i) {
      pad1[i] = static_cast<char>(pad1[i] ^ x->value[i]);
      pad2[i] = static_cast<char>(pad2[i] ^ x->value[i]);
    }
    unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
    unsigned int na = 0, nb = 0;
    EVP_Digest(pad1.data(), pad1.size(), a, &na, md, nullptr);
    EVP_Digest(pad2.data(), pad2.size(), b, &nb, md, nullptr);
    material = std::string(reinterpret_cast<char*>(a), na) + std::string(reinterpret_cast<char*>(b), nb);
  }
  *out = new_session_key(alg, material.substr(0, n), (flags & CRYPT_EXPORTABLE) != 0);
  return TRUE;
}

// Loads the container's pair for spec on every call; a verify context has none.
CSP_EXPORT BOOL CPSignHash(HCRYPTPROV h, HCRYPTHASH hh, DWORD spec, LPCWSTR description, DWORD flags, BYTE* sig,
                           DWORD* len) {
  prov* p = get<prov>(h, NTE_BAD_UID);
  if (!p) return FALSE;
  hash* x = get<hash>(hh, NTE_BAD_HASH);
  if (!x) return FALSE;
  if (!len) return fail(ERROR_INVALID_PARAMETER);
  if (spec != AT_KEYEXCHANGE && spec != AT_SIGNATURE) return fail(NTE_BAD_KEY);
  if (p->verify) return fail(NTE_NO_KEY);
  EVP_PKEY* pk = load_pair(p->container, spec);
  if (!pk) return fail(NTE_NO_KEY);
  DWORD size = rsa_bits(pk) / 8;
  // A null sig is a size query and a short one gets ERROR_MORE_DATA; both answer the modulus size,
  // e.g. 256 for 2048 bits, without finishing the hash.
  if (!sig || *len < size) {
    EVP_PKEY_free(pk);
    *len = size;
    return sig ? fail(ERROR_MORE_DATA) : TRUE;
  }
  std::string out;
  bool ok = finish(x);
  // Without CRYPT_NOHASHOID the DigestInfo prefix of the hash algorithm goes before the value;
  // rsa_op then adds type 1 padding.
  std::string input = (flags & CRYPT_NOHASHOID) ? x->value : digest_prefix(x->alg) + x->value;
  ok = ok && rsa_op(pk, 0, input, out);
  EVP_PKEY_free(pk);
  if (!ok) return fail(NTE_FAIL);
  // Reversed into the little-endian order CryptoAPI callers expect.
  out = reversed(out);
  std::memcpy(sig, out.data(), out.size());
  *len = static_cast<DWORD>(out.size());
  return TRUE;
}

CSP_EXPORT BOOL CPVerifySignature(HCRYPTPROV h, HCRYPTHASH hh, const BYTE* sig, DWORD sig_len, HCRYPTKEY hpub,
                                  LPCWSTR description, DWORD flags) {
  // Recovers the padded content with the public key and compares it with the expected prefix plus
  // hash; the provider handle is not checked.
  hash* x = get<hash>(hh, NTE_BAD_HASH);
  key* k = get<key>(hpub, NTE_BAD_KEY);
  if (!x || !k) return FALSE;
  if (!k->pkey || !sig) return fail(NTE_BAD_KEY);
  if (!finish(x)) return fail(NTE_FAIL);
  std::string recovered;
  // Any recovery failure, such as a wrong length or bad padding, reports NTE_BAD_SIGNATURE.
  if (!rsa_op(k->pkey, 1, reversed(std::string(reinterpret_cast<const char*>(sig), sig_len)), recovered))
    return fail(NTE_BAD_SIGNATURE);
  std::string want = (flags & CRYPT_NOHASHOID) ? x->value : digest_prefix(x->alg) + x->value;
  return recovered == want ? TRUE : fail(NTE_BAD_SIGNATURE);
}

CSP_EXPORT BOOL CPGenRandom(HCRYPTPROV h, DWORD len, BYTE* buffer) {
  prov* p = get<prov>(h, NTE_BAD_UID);
  if (!p) return FALSE;
  if (len && !buffer) return fail(ERROR_INVALID_PARAMETER);
  // Length 0 succeeds without touching the buffer.
  return len == 0 || RAND_bytes(buffer, static_cast<int>(len)) == 1 ? TRUE : fail(NTE_FAIL);
}
