// The registered provider image of the suite's CryptoAPI provider (an outside component): it loads
// the provider core libtavi_csp_full.so from its own folder, checks the core's handshake token
// against the setting they share, and forwards every CP call unchanged to the core's function of
// the same name with the prefix "DevKeyFull". A core that does not load or answers another token
// fails every call with NTE_PROVIDER_DLL_FAIL; so does a call whose function the core lacks.
#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <string>

#include "realcsp/handshake.h"
#include "winport/crypt.h"
#include "winport/module.h"

// Gives every CP entry point below C linkage and default visibility, so the loader finds it under
// its plain name even when the rest of the image is built with hidden symbols.
#define CSP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The core is opened by full path, made from this image's own folder, not found through the
// library search path.
constexpr const char* kCore = "libtavi_csp_full.so";

// Passes the address of this very function, so the folder found is the one holding the image that
// runs this code, whatever the current directory is.
std::string own_folder() { return winport::image_folder_of(reinterpret_cast<const void*>(&own_folder)); }

// The core, loaded once and kept for the life of the process (keys and hashes outlive contexts).
void* core() {
  // A function-local static: the lambda runs once, on the first CP call, and other threads wait
  // until it has finished. A load or check that fails leaves the handle null for the life of the
  // process, with no retry.
  static void* handle = [] () -> void* {
    const std::string folder = own_folder();
    // RTLD_NOW resolves every symbol of the core at load time, so a core with a missing dependency
    // fails here and not in a later call. RTLD_LOCAL keeps its symbols out of the global
    // namespace.
    void* h = dlopen((folder + "/" + kCore).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return nullptr;
    using verify_t = int (*)(char*);
    auto verify = reinterpret_cast<verify_t>(dlsym(h, "DevKeyFullVerifyModule"));
    // Both buffers hold the token plus one byte. Only `answered` starts zeroed.
    char expected[realcsp::kHandshakeTokenLength + 1], answered[realcsp::kHandshakeTokenLength + 1] = {0};
    // Each step runs only if the one before it passed: the symbol must exist, the expected token
    // must be computed, and the core must return exactly 1. The whole buffers are then compared,
    // the extra byte included.
    const bool ok = verify && realcsp::handshake_token(folder, expected) && verify(answered) == 1 &&
                    std::memcmp(expected, answered, sizeof expected) == 0;
    // Wipes both copies of the token from the stack, whether the check passed or not.
    std::memset(expected, 0, sizeof expected);
    std::memset(answered, 0, sizeof answered);
    // A core that fails the check is unloaded here, so dlsym can never reach any of its functions
    // later.
    if (!ok) dlclose(h);
    return ok ? h : nullptr;
  }();
  return handle;
}

// The core's function `name`, or null with NTE_PROVIDER_DLL_FAIL set.
template <class F>
F core_entry(const char* name) {
  void* h = core();
  // The symbol is looked up again on each call and is not cached. A null handle skips dlsym
  // entirely.
  F f = h ? reinterpret_cast<F>(dlsym(h, name)) : nullptr;
  // The last error is set only when the call cannot be forwarded. A forwarded call leaves the
  // error state to the core.
  if (!f) SetLastError(static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL));
  return f;
}

// Forwards a call to DevKeyFull<name>; FALSE when the core cannot take it.
#define FORWARD(type, name, ...)                           \
  do {                                                     \
    type f = core_entry<type>("DevKeyFull" #name);         \
    return f ? f(__VA_ARGS__) : FALSE;                     \
  } while (0)

}  // namespace

// Written out by hand rather than with FORWARD, because when the core is missing it must also
// clear the caller's handle.
CSP_EXPORT BOOL CPAcquireContext(HCRYPTPROV* prov, LPCSTR container, DWORD flags, PVTableProvStruc table) {
  auto f = core_entry<CP_ACQUIRE_CONTEXT>("DevKeyFullCPAcquireContext");
  if (!f) {
    // The handle is zeroed only when the out pointer is given, so a failed acquire never leaves a
    // stale value in the caller's variable.
    if (prov) *prov = 0;
    return FALSE;
  }
  return f(prov, container, flags, table);
}

CSP_EXPORT BOOL CPReleaseContext(HCRYPTPROV prov, DWORD flags) {
  // Each entry below expands FORWARD with its arguments in the order of its own signature. The
  // core's BOOL comes back unchanged; FALSE means core_entry found nothing and has already set
  // NTE_PROVIDER_DLL_FAIL.
  FORWARD(CP_RELEASE_CONTEXT, CPReleaseContext, prov, flags);
}
CSP_EXPORT BOOL CPGenKey(HCRYPTPROV prov, ALG_ID alg, DWORD flags, HCRYPTKEY* key) {
  FORWARD(CP_GEN_KEY, CPGenKey, prov, alg, flags, key);
}
CSP_EXPORT BOOL CPDeriveKey(HCRYPTPROV prov, ALG_ID alg, HCRYPTHASH base, DWORD flags, HCRYPTKEY* key) {
  FORWARD(CP_DERIVE_KEY, CPDeriveKey, prov, alg, base, flags, key);
}
CSP_EXPORT BOOL CPDestroyKey(HCRYPTPROV prov, HCRYPTKEY key) { FORWARD(CP_DESTROY_KEY, CPDestroyKey, prov, key); }
CSP_EXPORT BOOL CPSetKeyParam(HCRYPTPROV prov, HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags) {
  FORWARD(CP_SET_KEY_PARAM, CPSetKeyParam, prov, key, param, data, flags);
}
CSP_EXPORT BOOL CPGetKeyParam(HCRYPTPROV prov, HCRYPTKEY key, DWORD param, BYTE* data, DWORD* len, DWORD flags) {
  FORWARD(CP_GET_KEY_PARAM, CPGetKeyParam, prov, key, param, data, len, flags);
}
CSP_EXPORT BOOL CPSetProvParam(HCRYPTPROV prov, DWORD param, const BYTE* data, DWORD flags) {
  FORWARD(CP_SET_PROV_PARAM, CPSetProvParam, prov, param, data, flags);
}
CSP_EXPORT BOOL CPGetProvParam(HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* len, DWORD flags) {
  FORWARD(CP_GET_PROV_PARAM, CPGetProvParam, prov, param, data, len, flags);
}
CSP_EXPORT BOOL CPSetHashParam(HCRYPTPROV prov, HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags) {
  FORWARD(CP_SET_HASH_PARAM, CPSetHashParam, prov, hash, param, data, flags);
}
CSP_EXPORT BOOL CPGetHashParam(HCRYPTPROV prov, HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* len, DWORD flags) {
  FORWARD(CP_GET_HASH_PARAM, CPGetHashParam, prov, hash, param, data, len, flags);
}
CSP_EXPORT BOOL CPExportKey(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTKEY exp_key, DWORD blob_type, DWORD flags,
                            BYTE* data, DWORD* len) {
  FORWARD(CP_EXPORT_KEY, CPExportKey, prov, key, exp_key, blob_type, flags, data, len);
}
CSP_EXPORT BOOL CPImportKey(HCRYPTPROV prov, const BYTE* data, DWORD len, HCRYPTKEY pub_key, DWORD flags,
                            HCRYPTKEY* key) {
  FORWARD(CP_IMPORT_KEY, CPImportKey, prov, data, len, pub_key, flags, key);
}
CSP_EXPORT BOOL CPEncrypt(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                          DWORD* len, DWORD buf_len) {
  FORWARD(CP_ENCRYPT, CPEncrypt, prov, key, hash, final, flags, data, len, buf_len);
}
CSP_EXPORT BOOL CPDecrypt(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                          DWORD* len) {
  FORWARD(CP_DECRYPT, CPDecrypt, prov, key, hash, final, flags, data, len);
}
CSP_EXPORT BOOL CPCreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
  FORWARD(CP_CREATE_HASH, CPCreateHash, prov, alg, key, flags, hash);
}
CSP_EXPORT BOOL CPHashData(HCRYPTPROV prov, HCRYPTHASH hash, const BYTE* data, DWORD len, DWORD flags) {
  FORWARD(CP_HASH_DATA, CPHashData, prov, hash, data, len, flags);
}
CSP_EXPORT BOOL CPHashSessionKey(HCRYPTPROV prov, HCRYPTHASH hash, HCRYPTKEY key, DWORD flags) {
  FORWARD(CP_HASH_SESSION_KEY, CPHashSessionKey, prov, hash, key, flags);
}
CSP_EXPORT BOOL CPSignHash(HCRYPTPROV prov, HCRYPTHASH hash, DWORD spec, LPCWSTR description, DWORD flags, BYTE* sig,
                           DWORD* len) {
  FORWARD(CP_SIGN_HASH, CPSignHash, prov, hash, spec, description, flags, sig, len);
}
CSP_EXPORT BOOL CPDestroyHash(HCRYPTPROV prov, HCRYPTHASH hash) {
  FORWARD(CP_DESTROY_HASH, CPDestroyHash, prov, hash);
}
CSP_EXPORT BOOL CPVerifySignature(HCRYPTPROV prov, HCRYPTHASH hash, const BYTE* sig, DWORD sig_len,
                                  HCRYPTKEY pub_key, LPCWSTR description, DWORD flags) {
  FORWARD(CP_VERIFY_SIGNATURE, CPVerifySignature, prov, hash, sig, sig_len, pub_key, description, flags);
}
CSP_EXPORT BOOL CPGenRandom(HCRYPTPROV prov, DWORD len, BYTE* buffer) {
  FORWARD(CP_GEN_RANDOM, CPGenRandom, prov, len, buffer);
}
CSP_EXPORT BOOL CPGetUserKey(HCRYPTPROV prov, DWORD spec, HCRYPTKEY* key) {
  FORWARD(CP_GET_USER_KEY, CPGetUserKey, prov, spec, key);
}
// The reserved pointer and the flags reach the core as given. This image checks none of its
// arguments.
CSP_EXPORT BOOL CPDuplicateHash(HCRYPTPROV prov, HCRYPTHASH hash, DWORD* reserved, DWORD flags, HCRYPTHASH* out) {
  FORWARD(CP_DUPLICATE_HASH, CPDuplicateHash, prov, hash, reserved, flags, out);
}
CSP_EXPORT BOOL CPDuplicateKey(HCRYPTPROV prov, HCRYPTKEY key, DWORD* reserved, DWORD flags, HCRYPTKEY* out) {
  FORWARD(CP_DUPLICATE_KEY, CPDuplicateKey, prov, key, reserved, flags, out);
}
