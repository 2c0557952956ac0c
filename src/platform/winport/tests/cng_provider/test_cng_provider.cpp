// A provider image for the CNG router's tests: the cipher "TESTXOR" (each byte XORed with the key),
// a hash interface that refuses every algorithm, and a small key storage provider that signs by
// reversing the hash. It counts the closes and frees it is asked for.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "winport/cng.h"

// Default visibility keeps these entry points findable by name with dlsym even when the image is
// built with hidden symbols, and extern "C" keeps their names unmangled.
#define TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Each counter only goes up, once per close, destroy, free or delete the image performs, so a
// caller compares a count before and after a call rather than expecting zero.
std::atomic<int> g_alg_closed{0}, g_key_destroyed{0}, g_provider_freed{0}, g_key_freed{0}, g_key_deleted{0};

// Every output in this image follows one rule: *result gets the full length first, a null out is a
// size query that succeeds, and a short buffer fails with STATUS_BUFFER_TOO_SMALL while *result
// still holds the needed length.
NTSTATUS put(const void* data, ULONG len, PUCHAR out, ULONG size, ULONG* result) {
  if (!result) return STATUS_INVALID_PARAMETER;
  *result = len;
  if (!out) return STATUS_SUCCESS;
  if (size < len) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(out, data, len);
  return STATUS_SUCCESS;
}

// The length counts the terminator, so "TESTXOR" reports 8 * sizeof(WCHAR) bytes.
NTSTATUS put_text(const std::wstring& s, PUCHAR out, ULONG size, ULONG* result) {
  return put(s.c_str(), static_cast<ULONG>((s.size() + 1) * sizeof(WCHAR)), out, size, result);
}

// --- cipher ---
struct xor_alg {
  // The tag is the first member of both handle types, so x_get can read an int at the start of
  // either object for "Tag" and get 1 for an algorithm or 2 for a key.
  int tag = 1;
};
struct xor_key {
  int tag = 2;
  std::vector<unsigned char> key;
};

// The algorithm name and flags are ignored; each open allocates a fresh xor_alg that x_close
// frees.
NTSTATUS x_open(BCRYPT_ALG_HANDLE* alg, LPCWSTR, ULONG) {
  *alg = new xor_alg;
  return STATUS_SUCCESS;
}
// Property names are compared exactly; anything other than the algorithm name or "Tag" is
// STATUS_NOT_SUPPORTED.
NTSTATUS x_get(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR out, ULONG size, ULONG* result, ULONG) {
  if (std::wstring(property) == BCRYPT_ALGORITHM_NAME) return put_text(L"TESTXOR", out, size, result);
  if (std::wstring(property) == L"Tag") {
    const int tag = *static_cast<const int*>(object);
    return put(&tag, sizeof tag, out, size, result);
  }
  return STATUS_NOT_SUPPORTED;
}
// Every property set is refused, so this cipher has no chaining mode or other settable state.
NTSTATUS x_set(BCRYPT_HANDLE, LPCWSTR, PUCHAR, ULONG, ULONG) { return STATUS_NOT_SUPPORTED; }
NTSTATUS x_close(BCRYPT_ALG_HANDLE alg, ULONG) {
  delete static_cast<xor_alg*>(alg);
  ++g_alg_closed;
  return STATUS_SUCCESS;
}
NTSTATUS x_generate(BCRYPT_ALG_HANDLE, BCRYPT_KEY_HANDLE* key, PUCHAR, ULONG, PUCHAR secret, ULONG secret_size,
                    ULONG) {
  // Refusing an empty secret keeps every key at least one byte long, which the modulo in x_crypt
  // needs; the caller's key object buffer is not used.
  if (!secret || !secret_size) return STATUS_INVALID_PARAMETER;
  auto* k = new xor_key;
  k->key.assign(secret, secret + secret_size);
  *key = k;
  return STATUS_SUCCESS;
}
// Serves for both encryption and decryption, since XORing twice with the same key gives the input
// back; the IV, padding info and flags are ignored, and the output is exactly as long as the
// input.
NTSTATUS x_crypt(BCRYPT_KEY_HANDLE key, PUCHAR in, ULONG in_size, VOID*, PUCHAR, ULONG, PUCHAR out, ULONG out_size,
                 ULONG* result, ULONG) {
  const auto* k = static_cast<const xor_key*>(key);
  *result = in_size;
  if (!out) return STATUS_SUCCESS;
  if (out_size < in_size) return STATUS_BUFFER_TOO_SMALL;
  // The key repeats over the input: with key {0x0F, 0xF0}, input {1, 2, 3} becomes {0x0E, 0xF2,
  // 0x0C}.
  for (ULONG i = 0; i < in_size; ++i) out[i] = in[i] ^ k->key[i % k->key.size()];
  return STATUS_SUCCESS;
}
NTSTATUS x_import(BCRYPT_ALG_HANDLE, BCRYPT_KEY_HANDLE, LPCWSTR, BCRYPT_KEY_HANDLE*, PUCHAR, ULONG, PUCHAR, ULONG,
                  ULONG) {
  return STATUS_NOT_SUPPORTED;
}
NTSTATUS x_export(BCRYPT_KEY_HANDLE, BCRYPT_KEY_HANDLE, LPCWSTR, PUCHAR, ULONG, ULONG*, ULONG) {
  return STATUS_NOT_SUPPORTED;
}
NTSTATUS x_duplicate(BCRYPT_KEY_HANDLE, BCRYPT_KEY_HANDLE*, PUCHAR, ULONG, ULONG) { return STATUS_NOT_SUPPORTED; }
NTSTATUS x_destroy(BCRYPT_KEY_HANDLE key) {
  delete static_cast<xor_key*>(key);
  ++g_key_destroyed;
  return STATUS_SUCCESS;
}

// x_crypt fills both the encrypt and the decrypt slot.
BCRYPT_CIPHER_FUNCTION_TABLE g_cipher = {{1, 0},  x_open,  x_get,    x_set,    x_close,     x_generate,
                                         x_crypt, x_crypt, x_import, x_export, x_duplicate, x_destroy};

// --- key storage ---
struct ksp_provider {
  // The name the provider was opened with, returned as NCRYPT_NAME_PROPERTY.
  std::wstring name;
};
struct ksp_key {
  std::wstring name;
  // Set through k_set_key_property and read back as the "Tag" property; it lives only as long as
  // this handle.
  std::vector<unsigned char> tag;
};

// Handles are the heap pointers themselves cast to the integer handle type; the free and delete
// functions cast them back.
SECURITY_STATUS k_open_provider(NCRYPT_PROV_HANDLE* p, LPCWSTR name, DWORD) {
  *p = reinterpret_cast<NCRYPT_PROV_HANDLE>(new ksp_provider{name});
  return ERROR_SUCCESS;
}
// A null name or "missing" is NTE_BAD_KEYSET; any other name opens a new, empty key, so two opens
// of one name share no state.
SECURITY_STATUS k_open_key(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE* key, LPCWSTR name, DWORD, DWORD) {
  if (!name || std::wstring(name) == L"missing") return NTE_BAD_KEYSET;
  *key = reinterpret_cast<NCRYPT_KEY_HANDLE>(new ksp_key{name, {}});
  return ERROR_SUCCESS;
}
// Only the name property is served; a short buffer's STATUS_BUFFER_TOO_SMALL is mapped to
// NTE_BUFFER_TOO_SMALL, and success passes through as zero.
SECURITY_STATUS k_get_provider_property(NCRYPT_PROV_HANDLE p, LPCWSTR property, PBYTE out, DWORD size, DWORD* result,
                                        DWORD) {
  if (std::wstring(property) != NCRYPT_NAME_PROPERTY) return NTE_NOT_SUPPORTED;
  NTSTATUS st = put_text(reinterpret_cast<ksp_provider*>(p)->name, out, size, result);
  return st == STATUS_BUFFER_TOO_SMALL ? NTE_BUFFER_TOO_SMALL : st;
}
SECURITY_STATUS k_get_key_property(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE key, LPCWSTR property, PBYTE out, DWORD size,
                                   DWORD* result, DWORD) {
  auto* k = reinterpret_cast<ksp_key*>(key);
  // Starts as NTE_NOT_SUPPORTED, which is returned when the property matches neither branch.
  NTSTATUS st = NTE_NOT_SUPPORTED;
  if (std::wstring(property) == NCRYPT_NAME_PROPERTY) st = put_text(k->name, out, size, result);
  if (std::wstring(property) == L"Tag") st = put(k->tag.data(), static_cast<ULONG>(k->tag.size()), out, size, result);
  return st == STATUS_BUFFER_TOO_SMALL ? NTE_BUFFER_TOO_SMALL : st;
}
SECURITY_STATUS k_set_key_property(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE key, LPCWSTR property, PBYTE in, DWORD size,
                                   DWORD) {
  if (std::wstring(property) != L"Tag") return NTE_NOT_SUPPORTED;
  // Replaces the whole tag; a size of zero clears it.
  reinterpret_cast<ksp_key*>(key)->tag.assign(in, in + size);
  return ERROR_SUCCESS;
}
// Frees the key like k_free_key but bumps its own counter, so deleting and freeing can be told
// apart.
SECURITY_STATUS k_delete_key(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE key, DWORD) {
  delete reinterpret_cast<ksp_key*>(key);
  ++g_key_deleted;
  return ERROR_SUCCESS;
}
SECURITY_STATUS k_free_provider(NCRYPT_PROV_HANDLE p) {
  delete reinterpret_cast<ksp_provider*>(p);
  ++g_provider_freed;
  return ERROR_SUCCESS;
}
SECURITY_STATUS k_free_key(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE key) {
  delete reinterpret_cast<ksp_key*>(key);
  ++g_key_freed;
  return ERROR_SUCCESS;
}
SECURITY_STATUS k_decrypt(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, PBYTE in, DWORD in_size, VOID*, PBYTE out,
                          DWORD out_size, DWORD* result, DWORD) {
  *result = in_size;
  if (!out) return ERROR_SUCCESS;
  if (out_size < in_size) return NTE_BUFFER_TOO_SMALL;
  // Each byte is XORed with 0x5A, so {1, 2, 3, 4} becomes {0x5B, 0x58, 0x59, 0x5E}; padding info
  // and flags are ignored.
  for (DWORD i = 0; i < in_size; ++i) out[i] = in[i] ^ 0x5A;
  return ERROR_SUCCESS;
}
SECURITY_STATUS k_is_alg_supported(NCRYPT_PROV_HANDLE, LPCWSTR alg, DWORD) {
  // Only the exact name "RSA" is supported.
  return std::wstring(alg) == L"RSA" ? ERROR_SUCCESS : NTE_NOT_SUPPORTED;
}
SECURITY_STATUS k_sign_hash(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, VOID*, PBYTE hash, DWORD hash_size, PBYTE sig,
                            DWORD sig_size, DWORD* result, DWORD) {
  *result = hash_size;
  if (!sig) return ERROR_SUCCESS;
  if (sig_size < hash_size) return NTE_BUFFER_TOO_SMALL;
  // The signature is the hash reversed and as long as it: {1, 2, 3, 4} signs to {4, 3, 2, 1}.
  for (DWORD i = 0; i < hash_size; ++i) sig[i] = hash[hash_size - 1 - i];
  return ERROR_SUCCESS;
}

NCRYPT_KEY_STORAGE_FUNCTION_TABLE make_ksp() {
  // Value-initialised, so every slot not assigned below stays null.
  NCRYPT_KEY_STORAGE_FUNCTION_TABLE t{};
  t.Version = {1, 0};
  t.OpenProvider = k_open_provider;
  t.OpenKey = k_open_key;
  t.GetProviderProperty = k_get_provider_property;
  t.GetKeyProperty = k_get_key_property;
  t.SetKeyProperty = k_set_key_property;
  t.DeleteKey = k_delete_key;
  t.FreeProvider = k_free_provider;
  t.FreeKey = k_free_key;
  t.Decrypt = k_decrypt;
  t.IsAlgSupported = k_is_alg_supported;
  t.SignHash = k_sign_hash;
  return t;
}
// Built once during static initialisation; GetKeyStorageInterface hands out its address, so it
// outlives every caller.
NCRYPT_KEY_STORAGE_FUNCTION_TABLE g_ksp = make_ksp();

}  // namespace

TEST_EXPORT NTSTATUS GetCipherInterface(LPCWSTR, LPCWSTR alg_id, BCRYPT_CIPHER_FUNCTION_TABLE** table, ULONG) {
  // The comparison is case-sensitive, so "testxor" is refused even when the registry matched that
  // spelling.
  if (!alg_id || std::wstring(alg_id) != L"TESTXOR") return STATUS_NOT_SUPPORTED;
  *table = &g_cipher;
  return STATUS_SUCCESS;
}

TEST_EXPORT NTSTATUS GetHashInterface(LPCWSTR, LPCWSTR, BCRYPT_HASH_FUNCTION_TABLE**, ULONG) {
  // Refuses every algorithm, so a hash registered for this image can never be opened through it.
  return STATUS_NOT_SUPPORTED;
}

TEST_EXPORT NTSTATUS GetKeyStorageInterface(LPCWSTR, NCRYPT_KEY_STORAGE_FUNCTION_TABLE** table, DWORD) {
  *table = &g_ksp;
  return STATUS_SUCCESS;
}

// What the provider was asked to close and free so far.
TEST_EXPORT int test_cng_count(const char* what) {
  const std::string w = what;
  if (w == "alg_closed") return g_alg_closed;
  if (w == "key_destroyed") return g_key_destroyed;
  if (w == "provider_freed") return g_provider_freed;
  if (w == "key_freed") return g_key_freed;
  if (w == "key_deleted") return g_key_deleted;
  // An unknown name gives -1, which no counter can reach.
  return -1;
}
