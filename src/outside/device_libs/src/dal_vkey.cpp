// The device library over the simulated key. TAVI_DAL_GetFunctionList binds the library to a
// present key for its insertion: the first present key whose device type equals the
// "device_type" of "<this library's file name>.ini" beside it, or the first present key when there
// is no such file. Every entry checks that the key is still present (-101 otherwise), takes the
// key's call faults of the face "dal", runs one operation of the key's store and writes one
// journal line. The key's state lives in its store, so unloading the library loses nothing.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "realcsp/dal_abi.h"
#include "vkey/dal.h"
#include "vkey/key.h"
#include "vkey/store.h"
#include "winport/device.h"
#include "winport/module.h"

// The negative-test build keeps the function hidden, so the library lacks the export.
#ifdef TAVI_DAL_NO_EXPORT
#define DAL_EXPORT extern "C"
#else
#define DAL_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// The device library's code for a key that is absent, removed or inserted again since binding.
constexpr int32_t kNoKey = -101;

struct binding {
  std::mutex m;
  std::unique_ptr<vkey::key> key;
  // Unloads are journalled in the bound key's store, so tests can count them.
  ~binding() {
    if (key) key->journal("dal", "unload", "", 0);
  }
};

binding& bound() {
  static binding b;
  return b;
}

std::string self_path() { return winport::image_path_of(reinterpret_cast<const void*>(&bound)); }

// The device type of the sidecar file ("device_type=N" on a line), or -1 without one.
int sidecar_type() {
  std::ifstream f(self_path() + ".ini");
  std::string line;
  while (std::getline(f, line)) {
    const std::string name = "device_type=";
    if (line.compare(0, name.size(), name) == 0) return std::atoi(line.c_str() + name.size());
  }
  return -1;
}

// Binds the first present key (of the sidecar's type); false when there is none.
bool bind_present_key() {
  int type = sidecar_type();
  for (const auto& e : winport::hub_list()) {
    vkey::key_info info;
    if (!vkey::valid_id(e.id) || vkey::load_key(e.id, info) != vkey::ok) continue;
    if (!info.present || info.insert_gen != e.generation || (type >= 0 && info.device_type != type)) continue;
    auto k = std::make_unique<vkey::key>();
    if (k->bind(e.id, e.generation) != vkey::k_ok) continue;
    bound().key = std::move(k);
    return true;
  }
  return false;
}

int32_t face_code(int r) { return r == vkey::k_no_key ? kNoKey : r; }

std::string sum(const char* a, long long n) { return a + std::to_string(n); }

// One call of an entry: the binding's lock, presence, the call fault and the journal line.
template <class F>
int32_t run(const char* op, const std::string& summary, F body) {
  std::lock_guard<std::mutex> g(bound().m);
  vkey::key* k = bound().key.get();
  if (!k) return kNoKey;
  vkey::call_fault fault = k->take_call_fault("dal", op);
  int32_t r = 0;
  if (fault.action == vkey::call_fault::fail) {
    r = int32_t(fault.arg);
  } else {
    if (fault.action == vkey::call_fault::delay) std::this_thread::sleep_for(std::chrono::milliseconds(fault.arg));
    if (fault.action == vkey::call_fault::remove) vkey::remove_key(k->id());
    r = k->check_present();
    if (r == vkey::k_ok) r = body(*k, fault);
    r = face_code(r);
  }
  k->journal("dal", op, summary, r);
  return r;
}

int32_t Release() {
  return run("TAVI_DAL_Release", "", [](vkey::key&, const vkey::call_fault&) { return 0; });
}

int32_t Login(int32_t type, const char* pin, uint32_t len) {
  return run("TAVI_DAL_Login", sum("type=", type) + sum(" len=", len), [&](vkey::key& k, const vkey::call_fault&) {
    if (len && !pin) return int(vkey::k_bad_data);
    return k.login(type, reinterpret_cast<const uint8_t*>(pin), len);
  });
}

int32_t Logout(int32_t type) {
  return run("TAVI_DAL_Logout", sum("type=", type), [&](vkey::key& k, const vkey::call_fault&) { return k.logout(type); });
}

int32_t IsLogin(int32_t type, int32_t* state) {
  return run("TAVI_DAL_IsLogin", sum("type=", type), [&](vkey::key& k, const vkey::call_fault&) {
    vkey::pin_state st;
    int r = k.pin_info(type, st);
    if (r == vkey::k_ok && state) *state = st.logged_in ? 1 : 0;
    return r;
  });
}

std::string span(uint32_t off, uint32_t len) { return sum("off=", off) + sum(" len=", len); }

int32_t ReadGlobalInfoFile(uint32_t off, uint32_t len, uint8_t* buf) {
  return run("TAVI_DAL_ReadGlobalInfoFile", span(off, len), [&](vkey::key& k, const vkey::call_fault&) {
    return !buf && len ? int(vkey::k_bad_data) : k.read_global(off, len, buf);
  });
}

int32_t WriteGlobalInfoFile(uint32_t off, uint32_t len, const uint8_t* buf) {
  return run("TAVI_DAL_WriteGlobalInfoFile", span(off, len), [&](vkey::key& k, const vkey::call_fault&) {
    return !buf && len ? int(vkey::k_bad_data) : k.write_global(off, buf, len);
  });
}

std::string file_of(uint32_t cls, uint32_t id) { return sum("class=", cls) + sum(" id=", id); }

int32_t CreateUsrDataFile(uint32_t cls, uint32_t id, uint32_t size, uint32_t, uint32_t) {
  return run("TAVI_DAL_CreateUsrDataFile", file_of(cls, id) + sum(" size=", size),
             [&](vkey::key& k, const vkey::call_fault&) { return k.create_dal_file(int(cls), id, size); });
}

int32_t ReadUsrDataFile(uint32_t cls, uint32_t id, uint32_t off, uint32_t len, uint8_t* buf) {
  return run("TAVI_DAL_ReadUsrDataFile", file_of(cls, id) + " " + span(off, len),
             [&](vkey::key& k, const vkey::call_fault&) {
               return !buf && len ? int(vkey::k_bad_data) : k.read_dal_file(int(cls), id, off, len, buf);
             });
}

int32_t WriteUsrDataFile(uint32_t cls, uint32_t id, uint32_t off, uint32_t len, const uint8_t* buf) {
  return run("TAVI_DAL_WriteUsrDataFile", file_of(cls, id) + " " + span(off, len),
             [&](vkey::key& k, const vkey::call_fault&) {
               return !buf && len ? int(vkey::k_bad_data) : k.write_dal_file(int(cls), id, off, buf, len);
             });
}

int32_t GenRsaKeyPair(uint32_t bits, uint32_t* pub, uint32_t* priv) {
  return run("TAVI_DAL_GenRsaKeyPair", sum("bits=", bits), [&](vkey::key& k, const vkey::call_fault&) {
    if (!pub || !priv || bits > uint32_t(vkey::max_rsa_bits)) return int(vkey::k_bad_data);
    vkey::keypair_info info;
    int r = vkey::dal_generate_rsa(k, int(bits), info);
    if (r == vkey::k_ok) *pub = info.pub_id, *priv = info.priv_id;
    return r;
  });
}

int32_t GetPublicKey(uint32_t pub, uint8_t* modulus, uint32_t* value) {
  return run("TAVI_DAL_GetPublicKey", sum("id=", pub), [&](vkey::key& k, const vkey::call_fault&) {
    if (!modulus) return int(vkey::k_bad_data);
    vkey::bytes n;
    int bits = 0;
    int r = vkey::dal_modulus(k, pub, n, bits);
    if (r != vkey::k_ok) return r;
    std::memcpy(modulus, n.data(), n.size());
    if (value) *value = uint32_t(bits);
    return r;
  });
}

int32_t GenRsaKeyPairAt(uint32_t bits, uint32_t pub, uint32_t priv) {
  return run("TAVI_DAL_GenRsaKeyPairAt", sum("bits=", bits) + sum(" id=", pub),
             [&](vkey::key& k, const vkey::call_fault&) {
               if (bits > uint32_t(vkey::max_rsa_bits)) return int(vkey::k_bad_data);
               return vkey::dal_regenerate_rsa(k, pub, priv, int(bits));
             });
}

int32_t RsaPrivateKeyRaw(uint32_t priv, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len) {
  return run("TAVI_DAL_RsaPrivateKeyRaw", sum("id=", priv) + sum(" len=", in_len),
             [&](vkey::key& k, const vkey::call_fault&) {
               if (!out || !out_len) return int(vkey::k_bad_data);
               vkey::bytes result;
               int r = vkey::dal_rsa_raw(k, priv, in, in_len, result);
               if (r != vkey::k_ok) return r;
               std::memcpy(out, result.data(), result.size());
               *out_len = uint32_t(result.size());
               OPENSSL_cleanse(result.data(), result.size());
               return r;
             });
}

// An OpenSSL key from the parts (null when they do not make one).
EVP_PKEY* rsa_from_parts(const uint8_t* n, const uint8_t* e, const uint8_t* d, const uint8_t* p, const uint8_t* q,
                         const uint8_t* dp, const uint8_t* dq, const uint8_t* qinv) {
  struct part {
    const char* name;
    const uint8_t* at;
    int size;
  };
  const part parts[] = {
      {OSSL_PKEY_PARAM_RSA_N, n, TAVI_DAL_RSA_N_BYTES},
      {OSSL_PKEY_PARAM_RSA_E, e, TAVI_DAL_RSA_E_BYTES},
      {OSSL_PKEY_PARAM_RSA_D, d, TAVI_DAL_RSA_N_BYTES},
      {OSSL_PKEY_PARAM_RSA_FACTOR1, p, TAVI_DAL_RSA_HALF_BYTES},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, q, TAVI_DAL_RSA_HALF_BYTES},
      {OSSL_PKEY_PARAM_RSA_EXPONENT1, dp, TAVI_DAL_RSA_HALF_BYTES},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, dq, TAVI_DAL_RSA_HALF_BYTES},
      {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv, TAVI_DAL_RSA_HALF_BYTES},
  };
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* bn[8] = {};
  bool ok = bld != nullptr;
  for (int i = 0; ok && i < 8; ++i) {
    bn[i] = BN_bin2bn(parts[i].at, parts[i].size, nullptr);
    ok = bn[i] && OSSL_PARAM_BLD_push_BN(bld, parts[i].name, bn[i]) == 1;
  }
  OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = params ? EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr) : nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) != 1)
    key = nullptr;
  // The parts must make one consistent pair.
  EVP_PKEY_CTX* check = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  if (key && (!check || EVP_PKEY_pairwise_check(check) != 1)) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  EVP_PKEY_CTX_free(check);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  for (auto* b : bn) BN_clear_free(b);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

// An RSA pair from its parts (the sizes of realcsp/dal_abi.h), put at the ids asked for.
int32_t ImportRsaKeyPair(uint32_t replace, uint32_t* pub, uint32_t* priv, const uint8_t* n, const uint8_t* e,
                         const uint8_t* d, const uint8_t* p, const uint8_t* q, const uint8_t* dp, const uint8_t* dq,
                         const uint8_t* qinv) {
  return run("TAVI_DAL_ImportRsaKeyPair", sum("replace=", replace) + sum(" id=", pub && replace ? *pub : 0),
             [&](vkey::key& k, const vkey::call_fault&) {
               if (!pub || !priv || !n || !e || !d || !p || !q || !dp || !dq || !qinv) return int(vkey::k_bad_data);
               std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pk(rsa_from_parts(n, e, d, p, q, dp, dq, qinv),
                                                                 EVP_PKEY_free);
               if (!pk) return int(vkey::k_bad_data);
               uint32_t pub_id = replace ? *pub : 0, priv_id = replace ? *priv : 0;
               const int r = vkey::dal_import_rsa(k, replace != 0, pub_id, priv_id, pk.get());
               if (r == vkey::k_ok) *pub = pub_id, *priv = priv_id;
               return r;
             });
}

int32_t GenRand(uint32_t len, uint8_t* buf) {
  return run("TAVI_DAL_GenRand", sum("len=", len), [&](vkey::key&, const vkey::call_fault& f) {
    if (!buf && len) return int(vkey::k_bad_data);
    // Under an output fault the bytes are the fault's value, for known-answer tests.
    if (f.action == vkey::call_fault::output) {
      std::memset(buf, int(f.arg & 0xFF), len);
      return 0;
    }
    return len == 0 || RAND_bytes(buf, int(len)) == 1 ? 0 : int(vkey::k_store);
  });
}

// Entries the simulated key does not have: -9, with the entry's index in the journal.
template <int I>
int32_t Unsupported() {
  return run("TAVI_DAL_Unsupported", sum("index=", I), [](vkey::key&, const vkey::call_fault&) {
    return int(vkey::k_unsupported);
  });
}

template <size_t... I>
void fill_unsupported(TAVI_DAL_FUNCTION_LIST& t, std::index_sequence<I...>) {
  ((t[I] = reinterpret_cast<void*>(&Unsupported<int(I)>)), ...);
}

// An entry of the table, its type checked against the face's.
template <class F>
void* entry(F f) {
  return reinterpret_cast<void*>(f);
}

void fill(TAVI_DAL_FUNCTION_LIST& t) {
  fill_unsupported(t, std::make_index_sequence<TAVI_DAL_ENTRIES>());
  t[TAVI_DAL_IDX_Release] = entry<TAVI_DAL_Release_t>(Release);
  t[TAVI_DAL_IDX_Login] = entry<TAVI_DAL_Login_t>(Login);
  t[TAVI_DAL_IDX_Logout] = entry<TAVI_DAL_Logout_t>(Logout);
  t[TAVI_DAL_IDX_IsLogin] = entry<TAVI_DAL_IsLogin_t>(IsLogin);
  t[TAVI_DAL_IDX_ReadGlobalInfoFile] = entry<TAVI_DAL_ReadGlobalInfoFile_t>(ReadGlobalInfoFile);
  t[TAVI_DAL_IDX_WriteGlobalInfoFile] = entry<TAVI_DAL_WriteGlobalInfoFile_t>(WriteGlobalInfoFile);
  t[TAVI_DAL_IDX_CreateUsrDataFile] = entry<TAVI_DAL_CreateUsrDataFile_t>(CreateUsrDataFile);
  t[TAVI_DAL_IDX_ReadUsrDataFile] = entry<TAVI_DAL_ReadUsrDataFile_t>(ReadUsrDataFile);
  t[TAVI_DAL_IDX_WriteUsrDataFile] = entry<TAVI_DAL_WriteUsrDataFile_t>(WriteUsrDataFile);
  t[TAVI_DAL_IDX_GenRsaKeyPair] = entry<TAVI_DAL_GenRsaKeyPair_t>(GenRsaKeyPair);
  t[TAVI_DAL_IDX_GetPublicKey] = entry<TAVI_DAL_GetPublicKey_t>(GetPublicKey);
  t[TAVI_DAL_IDX_GenRsaKeyPairAt] = entry<TAVI_DAL_GenRsaKeyPairAt_t>(GenRsaKeyPairAt);
  t[TAVI_DAL_IDX_RsaPrivateKeyRaw] = entry<TAVI_DAL_RsaPrivateKeyRaw_t>(RsaPrivateKeyRaw);
  t[TAVI_DAL_IDX_ImportRsaKeyPair] = entry<TAVI_DAL_ImportRsaKeyPair_t>(ImportRsaKeyPair);
  t[TAVI_DAL_IDX_GenRand] = entry<TAVI_DAL_GenRand_t>(GenRand);
}

}  // namespace

DAL_EXPORT int32_t TAVI_DAL_GetFunctionList(TAVI_DAL_FUNCTION_LIST* list) {
  if (!list) return -1;
  {
    std::lock_guard<std::mutex> g(bound().m);
    // A library that stayed loaded binds afresh when its key has gone.
    auto& k = bound().key;
    if (!k || k->check_present() != vkey::k_ok) {
      k.reset();
      bind_present_key();
    }
  }
  fill(*list);
  // Every load ends with this call, so the journal counts loads. A call fault may make it fail;
  // without a present key the table is filled all the same and its calls answer -101.
  int32_t r = run("TAVI_DAL_GetFunctionList", "", [](vkey::key&, const vkey::call_fault&) { return 0; });
  return r == kNoKey ? 0 : r;
}
