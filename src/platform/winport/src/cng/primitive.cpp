// winport's primitive provider ("Microsoft Primitive Provider"): the standard block and stream
// ciphers and hashes over OpenSSL, with the CNG conventions (chaining mode per algorithm or key,
// the IV buffer carried from call to call in CBC, padding only with BCRYPT_BLOCK_PADDING). It does
// not offer SM3 or SM4: those go to the providers registered for them.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cng_internal.h"

namespace winport {
namespace cng {
namespace {

// The chaining modes a handle can carry. Only ciphers whose block is 1 get stream, and
// set_property never moves a handle into or out of it.
enum class mode { ecb, cbc, stream };

// One row per cipher: its CNG name, its block size, the key sizes it allows in bits, and the
// OpenSSL name template that fetch fills in.
struct cipher_alg {
  const wchar_t* name;
  ULONG block;                     // bytes; 1 for a stream cipher
  // A step of 0 allows only min_bits. Otherwise the sizes run from min_bits in steps: AES's
  // 128..256 by 64 allows 128, 192 and 256.
  ULONG min_bits, max_bits, step;  // key lengths
  const char* evp;                 // "%s" stands for the mode ("CBC"/"ECB"); AES adds the key bits
};
// Searched by open_cipher, get_cipher_interface and primitive_serves. Handles keep pointers into
// these rows, so the rows outlive every handle.
const cipher_alg kCiphers[] = {
    {L"AES", 16, 128, 256, 64, "AES-%u-%s"},
    {L"DES", 8, 64, 64, 0, "DES-%s"},
    {L"3DES", 8, 192, 192, 0, "DES-EDE3-%s"},
    {L"3DES_112", 8, 128, 128, 0, "DES-EDE-%s"},
    {L"RC2", 8, 16, 128, 8, "RC2-%s"},
    {L"RC4", 1, 8, 512, 8, "RC4"},
};

// One row per hash: its CNG name, its OpenSSL digest name, and its digest and internal block sizes
// in bytes, which get_property reports.
struct hash_alg {
  const wchar_t* name;
  const char* evp;
  ULONG digest, block;
};
const hash_alg kHashes[] = {
    {L"MD5", "MD5", 16, 64},          {L"SHA1", "SHA1", 20, 64},        {L"SHA256", "SHA256", 32, 64},
    {L"SHA384", "SHA384", 48, 128},   {L"SHA512", "SHA512", 64, 128},
};

// Linear search with same_name, so case does not matter. Returns nullptr when no row matches, and
// callers turn that into STATUS_NOT_FOUND or STATUS_NOT_SUPPORTED.
template <class T, size_t N>
const T* find_alg(const T (&table)[N], const std::wstring& name) {
  for (const auto& a : table)
    if (same_name(a.name, name)) return &a;
  return nullptr;
}

// Every object starts with its kind, so a property call can tell what it was given.
enum kind : uint32_t { kAlg = 0x50414C47, kKey = 0x504B4559, kHash = 0x50484153 };

// The algorithm handle. open_cipher sets only cipher and open_hash sets only hash. The code tells
// the two apart by which pointer is non-null, and m is the mode that new keys inherit.
struct alg_obj {
  kind k = kAlg;
  const cipher_alg* cipher = nullptr;
  const hash_alg* hash = nullptr;
  mode m = mode::cbc;
};

// A cipher key handle that owns its own copy of the secret. Its mode is copied from the algorithm
// when generate_key runs, and set_property can change it later.
struct key_obj {
  kind k = kKey;
  const cipher_alg* cipher = nullptr;
  mode m = mode::cbc;
  std::vector<unsigned char> secret;
  // Created and keyed once in generate_key, and only for stream mode. For block keys it stays
  // nullptr, which EVP_CIPHER_CTX_free accepts.
  EVP_CIPHER_CTX* stream = nullptr;  // RC4 keeps its key stream from call to call
  // Wipes the key bytes before the vector releases them.
  ~key_obj() {
    OPENSSL_cleanse(secret.data(), secret.size());
    EVP_CIPHER_CTX_free(stream);
  }
};

// A hash handle. ctx carries the running digest state from create_hash through the hash_data calls
// to finish_hash.
struct hash_obj {
  kind k = kHash;
  const hash_alg* alg = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  ~hash_obj() { EVP_MD_CTX_free(ctx); }
};

// Reads the leading tag with memcpy. All three handle structs put k first, so the same four bytes
// identify any of them.
kind kind_of(const void* p) {
  kind k;
  std::memcpy(&k, p, sizeof k);
  return k;
}

// The function-local static runs the loads once per process. The legacy provider supplies older
// ciphers such as RC2 and RC4. The result is ignored, so a failed load shows up later as a failed
// fetch.
void load_providers() {
  static const bool loaded = [] {
    OSSL_PROVIDER_load(nullptr, "default");
    return OSSL_PROVIDER_load(nullptr, "legacy") != nullptr;
  }();
  (void)loaded;
}

struct cipher_free {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct ctx_free {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Builds the OpenSSL cipher name from the key and fetches it. A 24-byte AES key in ECB gives
// "AES-192-ECB", a 3DES key in CBC gives "DES-EDE3-CBC", and RC4 gives "RC4". An unknown name
// yields an empty pointer.
std::unique_ptr<EVP_CIPHER, cipher_free> fetch(const key_obj& key) {
  // Must come before the fetch, or names that only the legacy provider offers would not be found.
  load_providers();
  char name[32];
  const char* m = key.m == mode::ecb ? "ECB" : "CBC";
  // A stream template is used as it stands. AES is recognised by its template starting with 'A',
  // and it alone gets the key bits before the mode.
  if (key.m == mode::stream)
    std::snprintf(name, sizeof name, "%s", key.cipher->evp);
  else if (key.cipher->evp[0] == 'A')
    std::snprintf(name, sizeof name, key.cipher->evp, static_cast<unsigned>(key.secret.size() * 8), m);
  else
    std::snprintf(name, sizeof name, key.cipher->evp, m);
  return std::unique_ptr<EVP_CIPHER, cipher_free>(EVP_CIPHER_fetch(nullptr, name, nullptr));
}

// Sets a context up with the key's own length (RC2 and RC4 take several).
bool init_ctx(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* c, const key_obj& key, const unsigned char* iv, bool encrypt) {
  // Initialises in two steps. Setting the cipher without a key first lets the context's key length
  // be set to the secret's size before the key and IV are loaded, since RC2 and RC4 otherwise
  // assume their default length. A null cipher or context fails.
  return c && ctx && EVP_CipherInit_ex(ctx, c, nullptr, nullptr, nullptr, encrypt) == 1 &&
         EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.secret.size())) == 1 &&
         EVP_CipherInit_ex(ctx, nullptr, nullptr, key.secret.data(), iv, encrypt) == 1;
}

// The size-query convention: the length always; the bytes when there is room.
NTSTATUS put(const void* data, ULONG len, PUCHAR output, ULONG output_size, ULONG* result) {
  // result is required; output is optional.
  if (!result) return STATUS_INVALID_PARAMETER;
  *result = len;
  // A null output is a size query: success, with only the length filled in.
  if (!output) return STATUS_SUCCESS;
  // When the buffer is too small, the needed length has still been stored in result.
  if (output_size < len) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(output, data, len);
  return STATUS_SUCCESS;
}

// A four-byte value in host byte order.
NTSTATUS put_u32(ULONG v, PUCHAR output, ULONG output_size, ULONG* result) {
  return put(&v, sizeof v, output, output_size, result);
}

// The byte count includes the terminating NUL, so L"AES" reports 8 bytes.
NTSTATUS put_text(const wchar_t* s, PUCHAR output, ULONG output_size, ULONG* result) {
  return put(s, static_cast<ULONG>((std::wcslen(s) + 1) * sizeof(WCHAR)), output, output_size, result);
}

// Stream keys and algorithms report BCRYPT_CHAIN_MODE_NA.
const wchar_t* mode_name(mode m) {
  return m == mode::ecb ? BCRYPT_CHAIN_MODE_ECB : m == mode::cbc ? BCRYPT_CHAIN_MODE_CBC : BCRYPT_CHAIN_MODE_NA;
}

// The chaining mode named by a property input (whole wide text within input_size).
bool parse_mode(PUCHAR input, ULONG input_size, mode& out) {
  if (!input) return false;
  // The input is read as whole wide characters, and an odd trailing byte is dropped.
  std::wstring s(reinterpret_cast<const wchar_t*>(input), input_size / sizeof(WCHAR));
  // Cuts the text at its first NUL, so a name with or without a terminator compares the same.
  s = s.c_str();
  if (s == BCRYPT_CHAIN_MODE_ECB) return out = mode::ecb, true;
  if (s == BCRYPT_CHAIN_MODE_CBC) return out = mode::cbc, true;
  return false;
}

// --- the cipher table ---

NTSTATUS open_cipher(BCRYPT_ALG_HANDLE* alg, LPCWSTR alg_id, ULONG flags) {
  // The name is checked before the flags, so an unknown name gives STATUS_NOT_FOUND even when the
  // flags are also bad.
  const cipher_alg* c = alg_id ? find_alg(kCiphers, alg_id) : nullptr;
  if (!c) return STATUS_NOT_FOUND;
  if (flags) return STATUS_NOT_SUPPORTED;
  auto* a = new alg_obj;
  a->cipher = c;
  // Stream ciphers start in stream mode and block ciphers in CBC.
  a->m = c->block == 1 ? mode::stream : mode::cbc;
  *alg = a;
  return STATUS_SUCCESS;
}

NTSTATUS open_hash(BCRYPT_ALG_HANDLE* alg, LPCWSTR alg_id, ULONG flags) {
  const hash_alg* h = alg_id ? find_alg(kHashes, alg_id) : nullptr;
  if (!h) return STATUS_NOT_FOUND;
  if (flags) return STATUS_NOT_SUPPORTED;  // no HMAC here
  auto* a = new alg_obj;
  a->hash = h;
  *alg = a;
  return STATUS_SUCCESS;
}

NTSTATUS close_alg(BCRYPT_ALG_HANDLE alg, ULONG) {
  // Keys and hashes made from this handle point only into the static tables, so they stay usable
  // after it is closed.
  delete static_cast<alg_obj*>(alg);
  return STATUS_SUCCESS;
}

// Serves both the cipher and the hash tables by dispatching on the handle's tag. A property the
// kind does not offer gives STATUS_NOT_SUPPORTED, and an unknown tag gives STATUS_INVALID_HANDLE.
NTSTATUS get_property(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR output, ULONG output_size, ULONG* result,
                      ULONG) {
  if (!property || !result) return STATUS_INVALID_PARAMETER;
  const std::wstring p = property;
  switch (kind_of(object)) {
    case kAlg: {
      const auto* a = static_cast<const alg_obj*>(object);
      if (p == BCRYPT_ALGORITHM_NAME)
        return put_text(a->cipher ? a->cipher->name : a->hash->name, output, output_size, result);
      // Reports the size of this provider's own key or hash struct. generate_key and create_hash
      // only check a caller's buffer against it and allocate the object themselves.
      if (p == BCRYPT_OBJECT_LENGTH)
        return put_u32(a->cipher ? sizeof(key_obj) : sizeof(hash_obj), output, output_size, result);
      if (a->cipher) {
        if (p == BCRYPT_BLOCK_LENGTH) return put_u32(a->cipher->block, output, output_size, result);
        if (p == BCRYPT_CHAINING_MODE) return put_text(mode_name(a->m), output, output_size, result);
        if (p == BCRYPT_KEY_LENGTHS) {
          // Reported in bits: RC2 gives 16, 128 and a step of 8.
          BCRYPT_KEY_LENGTHS_STRUCT l{a->cipher->min_bits, a->cipher->max_bits, a->cipher->step};
          return put(&l, sizeof l, output, output_size, result);
        }
      } else {
        if (p == BCRYPT_HASH_LENGTH) return put_u32(a->hash->digest, output, output_size, result);
        if (p == BCRYPT_HASH_BLOCK_LENGTH) return put_u32(a->hash->block, output, output_size, result);
      }
      return STATUS_NOT_SUPPORTED;
    }
    case kKey: {
      const auto* k = static_cast<const key_obj*>(object);
      if (p == BCRYPT_ALGORITHM_NAME) return put_text(k->cipher->name, output, output_size, result);
      if (p == BCRYPT_BLOCK_LENGTH) return put_u32(k->cipher->block, output, output_size, result);
      if (p == BCRYPT_KEY_LENGTH) return put_u32(static_cast<ULONG>(k->secret.size() * 8), output, output_size, result);
      if (p == BCRYPT_CHAINING_MODE) return put_text(mode_name(k->m), output, output_size, result);
      return STATUS_NOT_SUPPORTED;
    }
    case kHash: {
      const auto* h = static_cast<const hash_obj*>(object);
      if (p == BCRYPT_ALGORITHM_NAME) return put_text(h->alg->name, output, output_size, result);
      if (p == BCRYPT_HASH_LENGTH) return put_u32(h->alg->digest, output, output_size, result);
      return STATUS_NOT_SUPPORTED;
    }
  }
  return STATUS_INVALID_HANDLE;
}

// Only the chaining mode can be set, and only on block-cipher algorithm or key handles. Changing
// the algorithm's mode affects keys generated afterwards, not keys that already exist.
NTSTATUS set_property(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR input, ULONG input_size, ULONG) {
  if (!property) return STATUS_INVALID_PARAMETER;
  if (std::wstring(property) != BCRYPT_CHAINING_MODE) return STATUS_NOT_SUPPORTED;
  const kind k = kind_of(object);
  const cipher_alg* c = k == kAlg ? static_cast<alg_obj*>(object)->cipher
                        : k == kKey ? static_cast<key_obj*>(object)->cipher
                                    : nullptr;
  // Hash handles leave c null, and stream ciphers keep stream mode.
  if (!c || c->block == 1) return STATUS_NOT_SUPPORTED;
  mode m;
  // Only the ECB and CBC names are accepted; any other text leaves the mode unchanged.
  if (!parse_mode(input, input_size, m)) return STATUS_NOT_SUPPORTED;
  if (k == kAlg)
    static_cast<alg_obj*>(object)->m = m;
  else
    static_cast<key_obj*>(object)->m = m;
  return STATUS_SUCCESS;
}

// Checks a secret's length in bytes against the row. RC2 with 5 bytes is 40 bits: inside 16..128,
// and (40-16)%8 is 0, so it is accepted. AES with 20 bytes is 160 bits, and (160-128)%64 is 32, so
// it is rejected.
bool key_length_ok(const cipher_alg& c, ULONG bytes) {
  const ULONG bits = bytes * 8;
  if (bits < c.min_bits || bits > c.max_bits) return false;
  return c.step == 0 ? bits == c.min_bits : (bits - c.min_bits) % c.step == 0;
}

// Copies the secret into a new heap key_obj. A caller's key_object buffer is only checked for size
// and never holds the key.
NTSTATUS generate_key(BCRYPT_ALG_HANDLE alg, BCRYPT_KEY_HANDLE* key, PUCHAR key_object, ULONG key_object_size,
                      PUCHAR secret, ULONG secret_size, ULONG flags) {
  const auto* a = static_cast<const alg_obj*>(alg);
  if (!key || !secret || flags) return STATUS_INVALID_PARAMETER;
  if (key_object && key_object_size < sizeof(key_obj)) return STATUS_BUFFER_TOO_SMALL;
  if (!key_length_ok(*a->cipher, secret_size)) return STATUS_INVALID_PARAMETER;
  // The unique_ptr frees the key, and any stream context, if setup fails before release.
  auto k = std::make_unique<key_obj>();
  k->cipher = a->cipher;
  k->m = a->m;
  k->secret.assign(secret, secret + secret_size);
  // A stream key is keyed once here for encryption. RC4 XORs the same keystream both ways, so this
  // one context serves encrypt and decrypt, and its position carries across every later call.
  if (k->m == mode::stream) {
    k->stream = EVP_CIPHER_CTX_new();
    if (!init_ctx(k->stream, fetch(*k).get(), *k, nullptr, true)) return STATUS_INTERNAL_ERROR;
  }
  *key = k.release();
  return STATUS_SUCCESS;
}

// The shared body of encrypt and decrypt. Stream keys run through their persistent context. Block
// keys build a fresh context on each call from the secret and the caller's IV, so only the IV
// buffer links one call to the next.
NTSTATUS crypt(bool encrypt, BCRYPT_KEY_HANDLE key, PUCHAR input, ULONG input_size, PUCHAR iv, ULONG iv_size,
               PUCHAR output, ULONG output_size, ULONG* result, ULONG flags) {
  auto* k = static_cast<key_obj*>(key);
  if (!result || (!input && input_size)) return STATUS_INVALID_PARAMETER;
  if (k->m == mode::stream) {
    if (!output) return *result = input_size, STATUS_SUCCESS;
    if (output_size < input_size) return *result = input_size, STATUS_BUFFER_TOO_SMALL;
    int n = 0;
    // Zero-length input leaves the keystream position untouched.
    if (input_size && EVP_CipherUpdate(k->stream, output, &n, input, static_cast<int>(input_size)) != 1)
      return STATUS_INTERNAL_ERROR;
    *result = input_size;
    return STATUS_SUCCESS;
  }
  const ULONG block = k->cipher->block;
  const bool pad = flags & BCRYPT_BLOCK_PADDING;
  // BCRYPT_BLOCK_PADDING is the only flag that block modes accept.
  if (flags & ~static_cast<ULONG>(BCRYPT_BLOCK_PADDING)) return STATUS_INVALID_PARAMETER;
  // Without padding, and always when decrypting, the input must be whole blocks: 20 bytes under
  // AES fails here. Padded encryption takes any length.
  if ((!pad || !encrypt) && input_size % block) return STATUS_INVALID_BUFFER_SIZE;
  // A CBC IV, when given, must be exactly one block. In ECB the IV is ignored whatever its size.
  if (k->m == mode::cbc && iv && iv_size != block) return STATUS_INVALID_PARAMETER;
  // Padding always adds at least one byte, so with AES 32 bytes padded need 48 and 20 bytes need
  // 32. For decryption the input size is an upper bound.
  const ULONG needed = encrypt && pad ? (input_size / block + 1) * block : input_size;
  if (!output) return *result = needed, STATUS_SUCCESS;
  // Decryption cannot check the buffer yet, because removing padding shrinks the result; it is
  // checked once the data is decrypted.
  if (encrypt && output_size < needed) return *result = needed, STATUS_BUFFER_TOO_SMALL;

  auto c = fetch(*k);
  std::unique_ptr<EVP_CIPHER_CTX, ctx_free> ctx(EVP_CIPHER_CTX_new());
  std::vector<unsigned char> zero_iv(block, 0);
  // CBC without a caller IV starts from an all-zero block; ECB passes no IV.
  const unsigned char* use_iv = k->m == mode::cbc ? (iv ? iv : zero_iv.data()) : nullptr;
  if (!init_ctx(ctx.get(), c.get(), *k, use_iv, encrypt) || EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0) != 1)
    return STATUS_INTERNAL_ERROR;
  // Into a buffer of our own: a decryption's length is known only at its end.
  std::vector<unsigned char> out(input_size + block);
  // n counts the bytes from Update and tail the bytes from Final. The spare block in out leaves
  // room for a full padding block from Final.
  int n = 0, tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, input, static_cast<int>(input_size)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    // On decryption a failing Final, for example from bad padding, is reported as an invalid
    // parameter. The scratch output is wiped first in either case.
    return encrypt ? STATUS_INTERNAL_ERROR : STATUS_INVALID_PARAMETER;
  }
  const ULONG len = static_cast<ULONG>(n + tail);
  NTSTATUS st = STATUS_SUCCESS;
  // Nothing is written and the IV is left as it was, so the call can be repeated with a larger
  // buffer using the length reported in result.
  if (output_size < len) {
    st = STATUS_BUFFER_TOO_SMALL;
  } else {
    // The IV buffer carries the chain to the next call.
    if (k->m == mode::cbc && iv && input_size >= block)
      std::memcpy(iv, encrypt ? out.data() + len - block : input + input_size - block, block);
    std::memcpy(output, out.data(), len);
  }
  *result = len;
  // Wipes the plaintext or ciphertext copy on every path that reaches here.
  OPENSSL_cleanse(out.data(), out.size());
  return st;
}

// The padding-info argument is ignored.
NTSTATUS encrypt(BCRYPT_KEY_HANDLE key, PUCHAR input, ULONG input_size, VOID*, PUCHAR iv, ULONG iv_size,
                 PUCHAR output, ULONG output_size, ULONG* result, ULONG flags) {
  return crypt(true, key, input, input_size, iv, iv_size, output, output_size, result, flags);
}

NTSTATUS decrypt(BCRYPT_KEY_HANDLE key, PUCHAR input, ULONG input_size, VOID*, PUCHAR iv, ULONG iv_size,
                 PUCHAR output, ULONG output_size, ULONG* result, ULONG flags) {
  return crypt(false, key, input, input_size, iv, iv_size, output, output_size, result, flags);
}

// Keys come only from generate_key and duplicate_key; blobs cannot be imported or exported.
NTSTATUS import_key(BCRYPT_ALG_HANDLE, BCRYPT_KEY_HANDLE, LPCWSTR, BCRYPT_KEY_HANDLE*, PUCHAR, ULONG, PUCHAR, ULONG,
                    ULONG) {
  return STATUS_NOT_SUPPORTED;
}

NTSTATUS export_key(BCRYPT_KEY_HANDLE, BCRYPT_KEY_HANDLE, LPCWSTR, PUCHAR, ULONG, ULONG*, ULONG) {
  return STATUS_NOT_SUPPORTED;
}

// Copies the secret and mode into a new key. Stream keys are refused, because their keystream
// position lives in an OpenSSL context that is not copied.
NTSTATUS duplicate_key(BCRYPT_KEY_HANDLE key, BCRYPT_KEY_HANDLE* out, PUCHAR key_object, ULONG key_object_size,
                       ULONG) {
  const auto* k = static_cast<const key_obj*>(key);
  if (key_object && key_object_size < sizeof(key_obj)) return STATUS_BUFFER_TOO_SMALL;
  if (k->m == mode::stream) return STATUS_NOT_SUPPORTED;
  auto d = std::make_unique<key_obj>();
  d->cipher = k->cipher;
  d->m = k->m;
  d->secret = k->secret;
  *out = d.release();
  return STATUS_SUCCESS;
}

NTSTATUS destroy_key(BCRYPT_KEY_HANDLE key) {
  delete static_cast<key_obj*>(key);
  return STATUS_SUCCESS;
}

// --- the hash table ---

NTSTATUS create_hash(BCRYPT_ALG_HANDLE alg, BCRYPT_HASH_HANDLE* hash, PUCHAR hash_object, ULONG hash_object_size,
                     PUCHAR secret, ULONG secret_size, ULONG flags) {
  const auto* a = static_cast<const alg_obj*>(alg);
  // A secret would mean HMAC, so only plain digests are created.
  if (!hash || flags || secret || secret_size) return STATUS_INVALID_PARAMETER;
  if (hash_object && hash_object_size < sizeof(hash_obj)) return STATUS_BUFFER_TOO_SMALL;
  auto h = std::make_unique<hash_obj>();
  h->alg = a->hash;
  h->ctx = EVP_MD_CTX_new();
  // The fetched digest is needed only for the init, so it is freed straight after; EVP_MD_free
  // accepts null.
  EVP_MD* md = EVP_MD_fetch(nullptr, a->hash->evp, nullptr);
  const bool ok = h->ctx && md && EVP_DigestInit_ex(h->ctx, md, nullptr) == 1;
  EVP_MD_free(md);
  if (!ok) return STATUS_INTERNAL_ERROR;
  *hash = h.release();
  return STATUS_SUCCESS;
}

NTSTATUS hash_data(BCRYPT_HASH_HANDLE hash, PUCHAR input, ULONG input_size, ULONG flags) {
  // Null input is allowed only with a zero size, and empty input succeeds without touching the
  // state.
  if (flags || (!input && input_size)) return STATUS_INVALID_PARAMETER;
  auto* h = static_cast<hash_obj*>(hash);
  return input_size == 0 || EVP_DigestUpdate(h->ctx, input, input_size) == 1 ? STATUS_SUCCESS : STATUS_INTERNAL_ERROR;
}

NTSTATUS finish_hash(BCRYPT_HASH_HANDLE hash, PUCHAR output, ULONG output_size, ULONG flags) {
  auto* h = static_cast<hash_obj*>(hash);
  // The output size must equal the digest length exactly: SHA256 needs 32 bytes.
  if (flags || !output || output_size != h->alg->digest) return STATUS_INVALID_PARAMETER;
  unsigned int n = 0;
  return EVP_DigestFinal_ex(h->ctx, output, &n) == 1 ? STATUS_SUCCESS : STATUS_INTERNAL_ERROR;
}

// Copies the running digest state so the two handles can go on hashing and finish independently.
NTSTATUS duplicate_hash(BCRYPT_HASH_HANDLE hash, BCRYPT_HASH_HANDLE* out, PUCHAR hash_object, ULONG hash_object_size,
                        ULONG) {
  const auto* h = static_cast<const hash_obj*>(hash);
  if (hash_object && hash_object_size < sizeof(hash_obj)) return STATUS_BUFFER_TOO_SMALL;
  auto d = std::make_unique<hash_obj>();
  d->alg = h->alg;
  d->ctx = EVP_MD_CTX_new();
  if (!d->ctx || EVP_MD_CTX_copy_ex(d->ctx, h->ctx) != 1) return STATUS_INTERNAL_ERROR;
  *out = d.release();
  return STATUS_SUCCESS;
}

NTSTATUS destroy_hash(BCRYPT_HASH_HANDLE hash) {
  delete static_cast<hash_obj*>(hash);
  return STATUS_SUCCESS;
}

// Both tables share get_property, set_property and close_alg, which is why every handle carries
// its kind tag.
BCRYPT_CIPHER_FUNCTION_TABLE kCipherTable = {{1, 0},   open_cipher, get_property, set_property,
                                             close_alg, generate_key, encrypt,     decrypt,
                                             import_key, export_key, duplicate_key, destroy_key};
BCRYPT_HASH_FUNCTION_TABLE kHashTable = {{1, 0},      open_hash, get_property,   set_property, close_alg,
                                         create_hash, hash_data, finish_hash, duplicate_hash, destroy_hash};

NTSTATUS get_cipher_interface(LPCWSTR, LPCWSTR alg_id, BCRYPT_CIPHER_FUNCTION_TABLE** table, ULONG) {
  // The provider-name argument is ignored; a table is handed out only for names in kCiphers.
  if (!table || !alg_id || !find_alg(kCiphers, alg_id)) return STATUS_NOT_SUPPORTED;
  *table = &kCipherTable;
  return STATUS_SUCCESS;
}

NTSTATUS get_hash_interface(LPCWSTR, LPCWSTR alg_id, BCRYPT_HASH_FUNCTION_TABLE** table, ULONG) {
  if (!table || !alg_id || !find_alg(kHashes, alg_id)) return STATUS_NOT_SUPPORTED;
  *table = &kHashTable;
  return STATUS_SUCCESS;
}

}  // namespace

const image& primitive_image() {
  // Cipher and hash interfaces only; the third entry is null.
  static const image img{get_cipher_interface, get_hash_interface, nullptr};
  return img;
}

// Whether this provider handles alg_id for the given interface. Any other interface gives false.
bool primitive_serves(ULONG interface_id, const std::wstring& alg_id) {
  if (interface_id == BCRYPT_CIPHER_INTERFACE) return find_alg(kCiphers, alg_id) != nullptr;
  if (interface_id == BCRYPT_HASH_INTERFACE) return find_alg(kHashes, alg_id) != nullptr;
  return false;
}

}  // namespace cng
}  // namespace winport
