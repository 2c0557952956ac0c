// The SM4 cipher provider. Every failure is logged at error level on the module's log and answered
// with an NTSTATUS code. Encryption always pads (whatever the padding flag says) and decryption
// always removes the padding; the flags only ask for whole blocks when they hold any bit other
// than BCRYPT_BLOCK_PADDING.
#include "symm_provider.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "tavi_openssl_api.h"
#include "velora/xlog.h"
#include "winport/text.h"

namespace tavi_cng {
namespace {

// Inputs longer than this are refused: the result length (input + 256) must fit its 32 bits and
// the wrapper takes int lengths.
constexpr ULONG kMaxInput = 0x7FFFFE00;
// A length query is answered with input + 256, which is larger than the padded result. For
// example, a 100-byte input is reported as 356, while encryption writes 112.
constexpr ULONG kQueryMargin = 256;

// Wide text for a log line; "NULL" for none. At most `max` characters are read.
std::string text(LPCWSTR s, size_t max = 256) {
  // A null string gives "NULL". wcsnlen keeps the read within `max` characters, even for a string
  // without a terminator.
  if (!s) return "NULL";
  return winport::wide_to_acp(std::wstring(s, ::wcsnlen(s, max)));
}


// The properties an algorithm handle answers.
struct answer {
  // Sized like the algorithm's name field, so the longest answer, the name, fits. set() copies the
  // value's raw bytes, and the static_assert keeps any fixed-size answer within that room.
  unsigned char bytes[sizeof(symm_alg_context_t::alg_name)];
  ULONG len = 0;
  template <class T>
  void set(const T& v) {
    static_assert(sizeof(T) <= sizeof bytes, "answer too long");
    std::memcpy(bytes, &v, sizeof v);
    len = sizeof v;
  }
};

void algorithm_name(const symm_alg_context_t& a, answer& out) {
  // The name plus its terminator, capped at 255 characters. For example, "SM4" is 4 characters,
  // which is 4 * sizeof(WCHAR) bytes.
  const size_t chars = ::wcsnlen(a.alg_name, 255) + 1;
  std::memcpy(out.bytes, a.alg_name, chars * sizeof(WCHAR));
  out.len = static_cast<ULONG>(chars * sizeof(WCHAR));
}
void block_length(const symm_alg_context_t& a, answer& out) { out.set(static_cast<ULONG>(a.block_length)); }
void object_length(const symm_alg_context_t&, answer& out) { out.set(static_cast<ULONG>(sizeof(symm_key_object_t))); }
// The answer is 16 whatever the handle holds.
void key_length(const symm_alg_context_t&, answer& out) { out.set(static_cast<ULONG>(16)); }
// The struct's fields are minimum, maximum and increment, so the lengths answered are 64, 128 and
// 192.
void key_lengths(const symm_alg_context_t&, answer& out) { out.set(BCRYPT_KEY_LENGTHS_STRUCT{64, 192, 64}); }

// Names are matched exactly. Every row answers only for an algorithm handle.
const struct {
  const wchar_t* name;
  void (*fill)(const symm_alg_context_t&, answer&);
} kProperties[] = {
    {BCRYPT_ALGORITHM_NAME, algorithm_name}, {BCRYPT_BLOCK_LENGTH, block_length}, {BCRYPT_OBJECT_LENGTH, object_length},
    {BCRYPT_KEY_LENGTH, key_length},         {BCRYPT_KEY_LENGTHS, key_lengths},
};

void free_key_parts(symm_key_object_t* k) {
  // The key buffer was allocated with the algorithm's block length, so that many bytes are wiped.
  // With no algorithm, nothing is wiped.
  if (k->key) OPENSSL_cleanse(k->key, k->alg ? k->alg->block_length : 0);
  std::free(k->key);
  std::free(k->iv);
  // Nulling the fields and lengths leaves the object describing no key at all.
  k->key = k->iv = nullptr;
  k->key_length = k->iv_length = 0;
}

// The wrapper's context for one whole operation, released when it goes.
struct wrapper_context {
  // Every return after the acquire hands the context back to the wrapper, whether or not the
  // cipher ran.
  void* ctx = nullptr;
  ~wrapper_context() { TAVI_Openssl_SymmReleaseCtx(ctx); }
};

// Steps 1 to 6 of Encrypt and Decrypt: checks, the IV, the length query. `go` is set when the
// cipher is to run.
NTSTATUS prepare(const char* op, BCRYPT_KEY_HANDLE handle, PUCHAR input, ULONG input_size, PUCHAR iv, ULONG iv_size,
                 PUCHAR output, ULONG* result, ULONG flags, bool& go) {
  // `go` stays false on every error and on a null output, so the callers stop at this point.
  go = false;
  if (!PH_ValidateHandle(PH_SYMM_KEY, handle)) {
    XLOG_ERROR("%s->PH_ValidateHandle\n", op);
    return STATUS_INVALID_HANDLE;
  }
  auto* k = static_cast<symm_key_object_t*>(handle);
  if (!input) {
    XLOG_ERROR("%s:pbInput is null\n", op);
    return STATUS_INVALID_PARAMETER;
  }
  if (!result) {
    XLOG_ERROR("%s:pcbResult is null\n", op);
    return STATUS_INVALID_PARAMETER;
  }
  if (input_size > kMaxInput) {
    XLOG_ERROR("%s:cbInput %u too long\n", op, input_size);
    return STATUS_INVALID_PARAMETER;
  }
  const symm_alg_context_t* a = k->alg;
  // For example, flags of 0 or BCRYPT_BLOCK_PADDING alone skip the test. Any other bit with a
  // 20-byte input fails, since 20 % 16 = 4.
  if ((flags & ~static_cast<ULONG>(BCRYPT_BLOCK_PADDING)) && input_size % a->block_length) {
    XLOG_ERROR("input data length %u is not multiple of the algorithm's block size %u\n", input_size, a->block_length);
    return STATUS_INTERNAL_ERROR;
  }
  if (a->alg_id != kSymmAlgSm4) {
    XLOG_ERROR("%s:Unsupport alg name [%s]\n", op, text(a->alg_name).c_str());
    return STATUS_NOT_SUPPORTED;
  }
  // A given IV is stored into the key and stays for later calls. Without one, the key's stored IV
  // is used: zeros from SymmGenerateKey, or the one set through the IV property. The stored buffer
  // holds exactly one block, which the length test above guarantees the copy fits.
  if (iv) {
    if (iv_size != a->block_length) {
      XLOG_ERROR("%s->wrong iv length %u expect %u\n", op, iv_size, a->block_length);
      return STATUS_INTERNAL_ERROR;
    }
    std::memcpy(k->iv, iv, a->block_length);
    k->iv_length = a->block_length;
  }
  *result = input_size + kQueryMargin;
  go = output != nullptr;
  return STATUS_SUCCESS;
}

int acquire(const symm_key_object_t& k, int encrypt, wrapper_context& c) {
  // The mode is read from the algorithm at each call. Both the default none and ECB run as ECB;
  // only CBC selects CBC.
  const int mode = k.alg->chaining_mode == kSymmChainCbc ? TAVI_OA_MODE_SM4_CBC : TAVI_OA_MODE_SM4_ECB;
  return TAVI_Openssl_SymmAcquireContext(&c.ctx, TAVI_OA_ALG_SM4, encrypt, k.key, static_cast<int>(k.key_length),
                                         k.iv, mode);
}

// --- the table's entries ---

NTSTATUS SymmOpenCipherProvider(BCRYPT_ALG_HANDLE* alg, LPCWSTR alg_id, ULONG flags) {
  if (!alg_id) {
    XLOG_ERROR("SymmOpenCipherProvider:pszAlgId is null\n");
    return STATUS_INVALID_PARAMETER;
  }
  if (!alg) {
    XLOG_ERROR("SymmOpenCipherProvider:phAlgorithm is null\n");
    return STATUS_INVALID_PARAMETER;
  }
  // calloc leaves every field zero until it is set below.
  auto* a = static_cast<symm_alg_context_t*>(std::calloc(1, sizeof(symm_alg_context_t)));
  if (!a) {
    XLOG_ERROR("SymmOpenCipherProvider:HeapAlloc[symm_alg_context_t] %u\n", static_cast<unsigned>(sizeof *a));
    return STATUS_NO_MEMORY;
  }
  a->header = {PH_SYMM_ALG, PH_MAGIC};
  // An exact, case-sensitive match. Anything else frees the new context before returning.
  if (std::wcscmp(alg_id, L"SM4") != 0) {
    XLOG_ERROR("SymmOpenCipherProvider:Unsupport algId [%s]\n", text(alg_id).c_str());
    std::free(a);
    return STATUS_NOT_SUPPORTED;
  }
  a->alg_id = kSymmAlgSm4;
  a->block_length = 16;
  a->chaining_mode = kSymmChainNone;
  std::wcscpy(a->alg_name, L"SM4");
  *alg = a;
  return STATUS_SUCCESS;
}

NTSTATUS SymmGetCipherProperty(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR output, ULONG output_size,
                               ULONG* result, ULONG flags) {
  // The magic is checked first because both algorithm and key handles reach this entry; the type
  // is then checked per property.
  if (!PH_CheckMagic(object)) {
    XLOG_ERROR("SymmGetCipherProperty->PH_ValidateHandle\n");
    return STATUS_INVALID_HANDLE;
  }
  if (!property) {
    XLOG_ERROR("SymmGetCipherProperty:pszProperty is null\n");
    return STATUS_INVALID_PARAMETER;
  }
  if (!result) {
    XLOG_ERROR("SymmGetCipherProperty:pcbResult is null\n");
    return STATUS_INVALID_PARAMETER;
  }
  // An unknown name gives STATUS_NOT_SUPPORTED whatever the handle's type. A known name on a key
  // handle gives STATUS_INTERNAL_ERROR.
  for (const auto& row : kProperties) {
    if (std::wcscmp(property, row.name) != 0) continue;
    if (PH_TypeOf(object) != PH_SYMM_ALG) {
      XLOG_ERROR("SymmGetCipherProperty->wrong objtype %u expect %u\n", PH_TypeOf(object), PH_SYMM_ALG);
      return STATUS_INTERNAL_ERROR;
    }
    answer a;
    row.fill(*static_cast<const symm_alg_context_t*>(object), a);
    // With a null output this returns 0, that is STATUS_SUCCESS, together with the length.
    return PH_PutResult(a.bytes, a.len, output, output_size, result, STATUS_BUFFER_TOO_SMALL);
  }
  XLOG_ERROR("SymmGetCipherProperty:Unsupport property [%s]\n", text(property).c_str());
  return STATUS_NOT_SUPPORTED;
}

NTSTATUS SymmSetCipherProperty(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR input, ULONG input_size, ULONG flags) {
  if (!PH_CheckMagic(object)) {
    XLOG_ERROR("SymmSetCipherProperty->PH_ValidateHandle\n");
    return STATUS_INVALID_HANDLE;
  }
  if (!property) {
    XLOG_ERROR("SymmSetCipherProperty:pszProperty is null\n");
    return STATUS_INVALID_PARAMETER;
  }
  if (!input) {
    XLOG_ERROR("SymmSetCipherProperty:pbInput is null\n");
    return STATUS_INVALID_PARAMETER;
  }
  if (std::wcscmp(property, BCRYPT_INITIALIZATION_VECTOR) == 0) {
    if (PH_TypeOf(object) != PH_SYMM_KEY) {
      XLOG_ERROR("SymmSetCipherProperty->[BCRYPT_INITIALIZATION_VECTOR]wrong objtype %u expect %u\n", PH_TypeOf(object),
                 PH_SYMM_KEY);
      return STATUS_INTERNAL_ERROR;
    }
    auto* k = static_cast<symm_key_object_t*>(object);
    if (input_size != k->alg->block_length) {
      XLOG_ERROR("SymmSetCipherProperty->[BCRYPT_INITIALIZATION_VECTOR][%s]wrong iv length %u expect %u\n",
                 text(k->alg->alg_name).c_str(), input_size, k->alg->block_length);
      return STATUS_INTERNAL_ERROR;
    }
    // The new IV is copied first, so a failed allocation leaves the old IV in place.
    auto* copy = static_cast<unsigned char*>(std::malloc(input_size));
    if (!copy) return STATUS_NO_MEMORY;
    std::memcpy(copy, input, input_size);
    std::free(k->iv);
    k->iv = copy;
    k->iv_length = input_size;
    return STATUS_SUCCESS;
  }
  // Keys keep a pointer to their algorithm, so a mode set here reaches every key made from this
  // handle at its next Encrypt or Decrypt.
  if (std::wcscmp(property, BCRYPT_CHAINING_MODE) == 0) {
    if (PH_TypeOf(object) != PH_SYMM_ALG) {
      XLOG_ERROR("SymmSetCipherProperty->wrong objtype %u expect %u\n", PH_TypeOf(object), PH_SYMM_ALG);
      return STATUS_INTERNAL_ERROR;
    }
    // The first 15 characters decide ("ChainingModeCBC" followed by anything is CBC); nothing
    // beyond the input's own length is read.
    const wchar_t* mode = reinterpret_cast<const wchar_t*>(input);
    // The byte count is turned into whole characters, and an odd trailing byte is dropped.
    const size_t chars = input_size / sizeof(WCHAR);
    const size_t n = std::wcslen(BCRYPT_CHAIN_MODE_CBC);
    auto* a = static_cast<symm_alg_context_t*>(object);
    if (chars >= n && std::wmemcmp(mode, BCRYPT_CHAIN_MODE_CBC, n) == 0) {
      a->chaining_mode = kSymmChainCbc;
      return STATUS_SUCCESS;
    }
    // ECB is compared over the same n characters as CBC, since both mode names have the same
    // length.
    if (chars >= n && std::wmemcmp(mode, BCRYPT_CHAIN_MODE_ECB, n) == 0) {
      a->chaining_mode = kSymmChainEcb;
      return STATUS_SUCCESS;
    }
    XLOG_ERROR("SymmSetCipherProperty:Unsupport chainning mode [%s]\n", text(mode, chars).c_str());
    return STATUS_NOT_SUPPORTED;
  }
  XLOG_ERROR("SymmSetCipherProperty:Unsupport property [%s]\n", text(property).c_str());
  return STATUS_NOT_SUPPORTED;
}

NTSTATUS SymmCloseCipherProvider(BCRYPT_ALG_HANDLE alg, ULONG flags) {
  if (!PH_ValidateHandle(PH_SYMM_ALG, alg)) {
    XLOG_ERROR("SymmCloseCipherProvider->PH_ValidateHandle\n");
    return STATUS_INVALID_HANDLE;
  }
  auto* a = static_cast<symm_alg_context_t*>(alg);
  // The header is cleared before the free.
  a->header = {};
  std::free(a);
  return STATUS_SUCCESS;
}

NTSTATUS SymmGenerateKey(BCRYPT_ALG_HANDLE alg, BCRYPT_KEY_HANDLE* key, PUCHAR key_object, ULONG key_object_size,
                         PUCHAR secret, ULONG secret_size, ULONG flags) {
  if (!PH_ValidateHandle(PH_SYMM_ALG, alg)) {
    XLOG_ERROR("SymmGenerateKey->PH_ValidateHandle\n");
    return STATUS_INVALID_HANDLE;
  }
  auto* a = static_cast<symm_alg_context_t*>(alg);
  if (!key_object) {
    XLOG_ERROR("SymmGenerateKey:pbKeyObject is null\n");
    return STATUS_INVALID_PARAMETER;
  }
  // The key lives in this caller-supplied buffer, whose size the object-length property reports.
  if (key_object_size < sizeof(symm_key_object_t)) {
    XLOG_ERROR("SymmGenerateKey:cbKeyObject %u expect %u\n", key_object_size,
               static_cast<unsigned>(sizeof(symm_key_object_t)));
    return STATUS_BUFFER_TOO_SMALL;
  }
  // A null secret passes this test only with size 0, and is then refused by the length test below,
  // since 0 is not the block length.
  if (!key || (!secret && secret_size)) {
    XLOG_ERROR("SymmGenerateKey:phKey or pbSecret is null\n");
    return STATUS_INVALID_PARAMETER;
  }
  auto* k = reinterpret_cast<symm_key_object_t*>(key_object);
  // Clearing the buffer means stale contents cannot pass for a header or pointers.
  std::memset(k, 0, sizeof *k);
  k->header = {PH_SYMM_KEY, PH_MAGIC};
  k->alg = a;
  // Both buffers are one block long. The key is accepted only at exactly that length, so the copy
  // at the end fits.
  k->iv = static_cast<unsigned char*>(std::calloc(1, a->block_length));
  k->key = static_cast<unsigned char*>(std::calloc(1, a->block_length));
  NTSTATUS st = STATUS_SUCCESS;
  // The tests run in this order: allocation, key length, algorithm name. Any failure frees both
  // buffers.
  if (!k->iv || !k->key) {
    st = STATUS_NO_MEMORY;
  } else if (secret_size != a->block_length) {
    XLOG_ERROR("SymmGenerateKey->wrong key length %u expect %u\n", secret_size, a->block_length);
    st = STATUS_INTERNAL_ERROR;
  } else if (std::wcscmp(a->alg_name, L"SM4") != 0) {
    XLOG_ERROR("SymmGenerateKey:Unsupport alg name [%s]\n", text(a->alg_name).c_str());
    st = STATUS_NOT_SUPPORTED;
  }
  if (st != STATUS_SUCCESS) {
    // The caller gets no key: nothing of it is left behind.
    free_key_parts(k);
    k->header = {};
    return st;
  }
  std::memcpy(k->key, secret, secret_size);
  k->key_length = secret_size;
  *key = k;
  return STATUS_SUCCESS;
}

NTSTATUS SymmEncrypt(BCRYPT_KEY_HANDLE key, PUCHAR input, ULONG input_size, VOID* padding_info, PUCHAR iv,
                     ULONG iv_size, PUCHAR output, ULONG output_size, ULONG* result, ULONG flags) {
  bool go = false;
  NTSTATUS st = prepare("SymmEncrypt", key, input, input_size, iv, iv_size, output, result, flags, go);
  if (st != STATUS_SUCCESS || !go) return st;
  const auto& k = *static_cast<const symm_key_object_t*>(key);
  // The wrapper always pads: the input rounded up to the next whole block, plus one when whole.
  const ULONG needed = (input_size / k.alg->block_length + 1) * k.alg->block_length;
  if (output_size < needed) {
    XLOG_ERROR("SymmEncrypt:cbOutput %u expect %u\n", output_size, needed);
    *result = needed;
    return STATUS_BUFFER_TOO_SMALL;
  }
  wrapper_context c;
  if (int rv = acquire(k, 1, c)) {
    XLOG_ERROR("SymmEncrypt->TAVI_Openssl_SymmAcquireContext 0x%08X\n", static_cast<unsigned>(rv));
    return STATUS_INTERNAL_ERROR;
  }
  int n = 0;
  if (int rv = TAVI_Openssl_Encrypt(c.ctx, input, static_cast<int>(input_size), output, &n)) {
    XLOG_ERROR("SymmEncrypt->TAVI_Openssl_Encrypt 0x%08X\n", static_cast<unsigned>(rv));
    return STATUS_INTERNAL_ERROR;
  }
  *result = static_cast<ULONG>(n);
  return STATUS_SUCCESS;
}

NTSTATUS SymmDecrypt(BCRYPT_KEY_HANDLE key, PUCHAR input, ULONG input_size, VOID* padding_info, PUCHAR iv,
                     ULONG iv_size, PUCHAR output, ULONG output_size, ULONG* result, ULONG flags) {
  bool go = false;
  NTSTATUS st = prepare("SymmDecrypt", key, input, input_size, iv, iv_size, output, result, flags, go);
  if (st != STATUS_SUCCESS || !go) return st;
  const auto& k = *static_cast<const symm_key_object_t*>(key);
  wrapper_context c;
  if (int rv = acquire(k, 0, c)) {
    XLOG_ERROR("SymmDecrypt->TAVI_Openssl_SymmAcquireContext 0x%08X\n", static_cast<unsigned>(rv));
    return STATUS_INTERNAL_ERROR;
  }
  // The plaintext's length is known only once the padding is read: decrypt aside, then copy.
  std::vector<unsigned char> plain(input_size ? input_size : 1);
  int n = 0;
  const int rv = TAVI_Openssl_Decrypt(c.ctx, input, static_cast<int>(input_size), plain.data(), &n);
  // For example, if the padding leaves 16 plaintext bytes and output_size is 8, nothing is copied
  // and *result is set to 16.
  if (rv == 0 && static_cast<ULONG>(n) > output_size) {
    XLOG_ERROR("SymmDecrypt:cbOutput %u expect %u\n", output_size, static_cast<unsigned>(n));
    st = STATUS_BUFFER_TOO_SMALL;
  } else if (rv != 0) {
    XLOG_ERROR("SymmDecrypt->TAVI_Openssl_Decrypt 0x%08X\n", static_cast<unsigned>(rv));
    st = STATUS_INTERNAL_ERROR;
  } else {
    std::memcpy(output, plain.data(), static_cast<size_t>(n));
  }
  // Written whenever the wrapper succeeds, so a too-small answer still carries the length needed.
  if (rv == 0) *result = static_cast<ULONG>(n);
  // The plaintext copy is wiped before the vector releases it.
  OPENSSL_cleanse(plain.data(), plain.size());
  return st;
}

// None of the arguments is read; the answer is always STATUS_NOT_SUPPORTED.
NTSTATUS SymmImportKey(BCRYPT_ALG_HANDLE, BCRYPT_KEY_HANDLE, LPCWSTR, BCRYPT_KEY_HANDLE*, PUCHAR, ULONG, PUCHAR,
                       ULONG, ULONG) {
  return STATUS_NOT_SUPPORTED;
}

NTSTATUS SymmExportKey(BCRYPT_KEY_HANDLE, BCRYPT_KEY_HANDLE, LPCWSTR, PUCHAR, ULONG, ULONG*, ULONG) {
  return STATUS_NOT_SUPPORTED;
}

// Likewise always STATUS_NOT_SUPPORTED.
NTSTATUS SymmDuplicateKey(BCRYPT_KEY_HANDLE, BCRYPT_KEY_HANDLE*, PUCHAR, ULONG, ULONG) { return STATUS_NOT_SUPPORTED; }

NTSTATUS SymmDestroyKey(BCRYPT_KEY_HANDLE key) {
  if (!PH_ValidateHandle(PH_SYMM_KEY, key)) {
    XLOG_ERROR("SymmDestroyKey->PH_ValidateHandle\n");
    return STATUS_INVALID_HANDLE;
  }
  auto* k = static_cast<symm_key_object_t*>(key);
  // Only the key and IV buffers are freed. The object's memory stays with the caller.
  free_key_parts(k);
  // The buffer is the caller's; a second destroy now fails the check instead of freeing twice.
  k->header = {};
  return STATUS_SUCCESS;
}

}  // namespace

// Filled by position, so the entries must follow the field order of BCRYPT_CIPHER_FUNCTION_TABLE,
// after the {1, 0} version.
BCRYPT_CIPHER_FUNCTION_TABLE symm_cipher_table = {
    {1, 0},          SymmOpenCipherProvider, SymmGetCipherProperty, SymmSetCipherProperty,
    SymmCloseCipherProvider, SymmGenerateKey, SymmEncrypt,         SymmDecrypt,
    SymmImportKey,   SymmExportKey,          SymmDuplicateKey,      SymmDestroyKey,
};

}  // namespace tavi_cng
