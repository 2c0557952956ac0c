// The device API over the simulated key. One process-wide session under one mutex: the key bound
// by TAVI_Initialize for its insertion. Each call takes the call faults of the bound key's store,
// runs, and writes one journal line (names, lengths, kinds and results only).
#include "tavi_api.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vkey/certvalues.h"
#include "vkey/key.h"
#include "vkey/store.h"
#include "winport/device.h"

namespace {

using vkey::bytes;

// Ceilings of the outputs when the caller passes an out length of 0.
constexpr unsigned kLabelCeiling = 8192, kItemCeiling = 4096, kOidCeiling = 32, kPkcs7Ceiling = 4096,
                   kOpenedCeiling = 2048, kPublicKeyCeiling = 1024;

// The state of the one session. `m` guards all of it, `type` comes from TAVI_SetDeviceType, and
// `key` is null whenever no session is open.
struct session {
  std::mutex m;
  int type = 0;
  std::unique_ptr<vkey::key> key;
};

// A function-local static, so the session is built on first use, whatever order the entry points
// are called in.
session& state() {
  static session s;
  return s;
}

// One call of the API: holds the session lock, the call fault it met and its journal summary.
class call {
 public:
  // The lock is taken in the member initialiser and held until the call object is destroyed. This
  // happens after `done` has produced the return value, so the body and its journal line run under
  // the one lock.
  call(const char* op, std::string summary) : lock_(state().m), op_(op), summary_(std::move(summary)) {
    // With no bound key the fault stays default-built and no journal store is consulted.
    if (state().key) fault = state().key->take_call_fault("api", op_);
  }
  // A fault that ends or delays the call before its work: true with the code when it ends it.
  bool preempted(int& code) {
    // Only `fail` ends the call, and its argument becomes the returned code. `delay` sleeps for
    // its argument in milliseconds while holding the lock. `remove` takes the bound key out by its
    // id, yet the body still runs. Any other action, `output` among them, is left for put_out.
    switch (fault.action) {
      case vkey::call_fault::fail:
        code = static_cast<int>(fault.arg);
        return true;
      case vkey::call_fault::delay:
        std::this_thread::sleep_for(std::chrono::milliseconds(fault.arg));
        return false;
      case vkey::call_fault::remove:
        if (state().key) vkey::remove_key(state().key->id());
        return false;
      default:
        return false;
    }
  }
  // Every result passes through here once, so the locked-PIN mapping and the journal line hold for
  // each entry that uses run. With no bound key nothing is journaled.
  int done(int code) {
    if (code == vkey::k_already_locked) code = TAVI_ERR_LOCKED;  // the API has one code for a locked PIN
    if (state().key) state().key->journal("api", op_, summary_, code);
    return code;
  }
  // Public so that put_out can read an `output` fault.
  vkey::call_fault fault;

 private:
  std::unique_lock<std::mutex> lock_;
  const char* op_;
  std::string summary_;
};

// Runs `body` as the call `op`; `needs_key` calls fail with -112 without a session.
template <class F>
int run(const char* op, bool needs_key, std::string summary, F body) {
  // The call object is built first, so the session check, the fault and the body all see one
  // locked state.
  call c(op, std::move(summary));
  // Calls that need a session stop here, before any fault can act. They are still journaled when a
  // key is bound.
  if (needs_key && !state().key) return c.done(TAVI_ERR_NOT_OPEN);
  int code = 0;
  if (c.preempted(code)) return c.done(code);
  return c.done(body(c));
}

// The size convention of every output (see tavi_api.h). A forced-output fault reports its length
// and writes no further than the capacity.
int put_out(call& c, const uint8_t* p, size_t n, void* buf, unsigned int* len, unsigned ceiling) {
  if (!len) return TAVI_ERR_BAD_DATA;
  // A non-zero *len is the capacity, and 0 uses the ceiling. For example, a 9,000-byte label with
  // *len = 0 against the 8,192 ceiling gives -210 and *len = 9000.
  size_t cap = *len ? *len : ceiling;
  // The forced output reports fault.arg as the length and always succeeds. For example, with n =
  // 10, arg = 20 and cap = 16, it copies the 10 real bytes, fills 6 bytes with 'A', and sets *len
  // to 20.
  if (c.fault.action == vkey::call_fault::output) {
    size_t report = static_cast<size_t>(c.fault.arg), w = std::min(report, cap);
    if (buf) {
      auto* out = static_cast<uint8_t*>(buf);
      std::memcpy(out, p, std::min(w, n));
      if (w > n) std::memset(out + n, 'A', w - n);
    }
    *len = static_cast<unsigned int>(report);
    return 0;
  }
  // A null buffer only reports the length, so no capacity check is made.
  if (!buf) {
    *len = static_cast<unsigned int>(n);
    return 0;
  }
  // Too small a buffer is left untouched. Only the needed length goes back.
  if (n > cap) {
    *len = static_cast<unsigned int>(n);
    return TAVI_ERR_BUFFER;
  }
  if (n) std::memcpy(buf, p, n);
  *len = static_cast<unsigned int>(n);
  return 0;
}

int put_out(call& c, const bytes& b, void* buf, unsigned int* len, unsigned ceiling) {
  return put_out(c, b.data(), b.size(), buf, len, ceiling);
}

// A null name or a length of zero or less gives the empty string.
std::string name_of(const char* name, int len) { return name && len > 0 ? std::string(name, size_t(len)) : ""; }

// A null pointer or a zero count gives an empty vector.
bytes bytes_of(const void* p, unsigned n) {
  auto* b = static_cast<const uint8_t*>(p);
  return b && n ? bytes(b, b + n) : bytes();
}

// Appends the decimal number to the prefix: sum("type=", 2) gives "type=2".
std::string sum(const std::string& a, long long n) { return a + std::to_string(n); }

using x509_ptr = std::unique_ptr<X509, void (*)(X509*)>;
// d2i_X509 advances the pointer it is given, so a copy is passed. Empty or null input gives a null
// holder whose deleter is never called.
x509_ptr cert_of(const unsigned char* der, unsigned n) {
  const unsigned char* p = der;
  return x509_ptr(der && n ? d2i_X509(nullptr, &p, long(n)) : nullptr, X509_free);
}

// Copies what the memory BIO holds. The BIO keeps ownership of its own buffer.
bytes bio_bytes(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return n > 0 ? bytes(p, p + n) : bytes();
}

// Shared by both identifier lookups, so they differ only in the operation name that reaches the
// faults and the journal. No session is needed.
int oid_lookup(const char* op, const unsigned char* cert, unsigned certLen, const char* oid, int oidLen,
               unsigned char* value, unsigned int* valueLen) {
  std::string o = name_of(oid, oidLen);
  return run(op, false, "oid=" + o, [&](call& c) {
    bytes v;
    int r = vkey::cert_extension_text(cert, certLen, o, v);
    return r != vkey::k_ok ? r : put_out(c, v, value, valueLen, kOidCeiling);
  });
}

// Still a full call, so the journal line is written, and a `fail` fault replaces the -9 with its
// own code.
int unsupported(const char* op) {
  return run(op, false, "", [](call&) { return TAVI_ERR_UNSUPPORTED; });
}

}  // namespace

extern "C" {

// Takes the lock directly rather than through run, so this call meets no fault and writes no
// journal line. A type of 0 or less leaves the stored type as it was.
TAVI_API_EXPORT int TAVI_SetDeviceType(int deviceType) {
  std::lock_guard<std::mutex> g(state().m);
  if (deviceType <= 0) return TAVI_ERR_NO_DEVICE;
  state().type = deviceType;
  return 0;
}

TAVI_API_EXPORT int TAVI_Initialize(void) {
  std::unique_lock<std::mutex> g(state().m);
  // The old session is dropped first, so every failing path below leaves no session open.
  state().key.reset();
  if (state().type <= 0) return TAVI_ERR_NO_DEVICE;
  // The first present key, in hub order, of the device type, for its current insertion.
  for (const auto& e : winport::hub_list()) {
    vkey::key_info info;
    if (!vkey::valid_id(e.id) || vkey::load_key(e.id, info) != vkey::ok) continue;
    // Skips a key that is absent, whose stored insertion differs from the one the hub shows now,
    // or whose device type is another one.
    if (!info.present || info.insert_gen != e.generation || info.device_type != state().type) continue;
    auto k = std::make_unique<vkey::key>();
    if (k->bind(e.id, e.generation) != vkey::k_ok) continue;
    state().key = std::move(k);
    break;
  }
  if (!state().key) return TAVI_ERR_NO_DEVICE;
  // The mutex must be released before run, because the call object locks the same non-recursive
  // mutex.
  g.unlock();
  int r = run("TAVI_Initialize", true, sum("type=", state().type), [](call&) { return 0; });
  if (r != 0) {
    std::lock_guard<std::mutex> again(state().m);
    // A `fail` fault on the initialise call itself undoes the binding made above.
    state().key.reset();
  }
  return r;
}

TAVI_API_EXPORT int TAVI_Finalize(void) {
  // Runs before the reset, so the journal line still goes to the key that is being released.
  int r = run("TAVI_Finalize", false, "", [](call&) { return 0; });
  std::lock_guard<std::mutex> g(state().m);
  state().key.reset();
  return r;
}

TAVI_API_EXPORT int TAVI_Login(int pinType, const char* pin, int pinLen) {
  return run("TAVI_Login", true, sum("type=", pinType) + sum(" len=", pinLen), [&](call&) {
    // A length of 0 with a null PIN passes as an empty PIN.
    if (pinLen < 0 || (pinLen && !pin)) return int(TAVI_ERR_BAD_DATA);
    return state().key->login(pinType, reinterpret_cast<const uint8_t*>(pin), size_t(pinLen));
  });
}

TAVI_API_EXPORT int TAVI_Logout(void) {
  return run("TAVI_Logout", true, "", [](call&) { return state().key->logout(vkey::pin_user); });
}

TAVI_API_EXPORT int TAVI_isLogin(int pinType) {
  return run("TAVI_isLogin", true, sum("type=", pinType), [&](call&) {
    vkey::pin_state ps;
    int r = state().key->pin_info(pinType, ps);
    // A vkey error passes through as it is; otherwise the result is 0 when logged in and 1 when
    // not.
    return r != vkey::k_ok ? r : ps.logged_in ? 0 : 1;
  });
}

TAVI_API_EXPORT int TAVI_ChangePin(int pinType, const char* oldPin, int oldLen, const char* newPin, int newLen) {
  return run("TAVI_ChangePin", true, sum("type=", pinType) + sum(" old=", oldLen) + sum(" new=", newLen), [&](call&) {
    if (oldLen < 0 || newLen < 0 || (oldLen && !oldPin) || (newLen && !newPin)) return int(TAVI_ERR_BAD_DATA);
    return state().key->change_pin(pinType, reinterpret_cast<const uint8_t*>(oldPin), size_t(oldLen),
                                   reinterpret_cast<const uint8_t*>(newPin), size_t(newLen));
  });
}

TAVI_API_EXPORT int TAVI_ReadLabel(const char* name, int nameLen, int labelType, unsigned char* data,
                                   unsigned int* dataLen) {
  std::string n = name_of(name, nameLen);
  return run("TAVI_ReadLabel", true, "name=" + n + sum(" kind=", labelType), [&](call& c) {
    bytes v;
    int r = state().key->read_label(n, labelType, v);
    return r != vkey::k_ok ? r : put_out(c, v, data, dataLen, kLabelCeiling);
  });
}

TAVI_API_EXPORT int TAVI_WriteLabel(const char* name, int nameLen, int labelType, int flag, const unsigned char* data,
                                    unsigned int dataLen) {
  std::string n = name_of(name, nameLen);
  return run("TAVI_WriteLabel", true, "name=" + n + sum(" kind=", labelType) + sum(" len=", dataLen), [&](call&) {
    if (dataLen && !data) return int(TAVI_ERR_BAD_DATA);
    // Any flag other than 2 is passed on as 3.
    return state().key->write_label(n, labelType, flag == 2 ? 2 : 3, bytes_of(data, dataLen));
  });
}

TAVI_API_EXPORT int TAVI_DeleteLabel(const char* name, int nameLen, int labelType) {
  std::string n = name_of(name, nameLen);
  return run("TAVI_DeleteLabel", true, "name=" + n + sum(" kind=", labelType),
             [&](call&) { return state().key->delete_label(n, labelType); });
}

TAVI_API_EXPORT int TAVI_ReadUsrDataFile(unsigned int fileId, int fileType, unsigned int offset, unsigned int length,
                                         unsigned char* data) {
  return run("TAVI_ReadUsrDataFile", true, sum("id=", fileId) + sum(" type=", fileType) + sum(" len=", length),
             [&](call&) {
               if (length && !data) return int(TAVI_ERR_BAD_DATA);
               // Reading needs no login, unlike writing below.
               return state().key->read_file(fileType, fileId, offset, length, data);
             });
}

TAVI_API_EXPORT int TAVI_WriteUsrDataFile(unsigned int fileId, int fileType, unsigned int offset,
                                          unsigned int length, const unsigned char* data) {
  return run("TAVI_WriteUsrDataFile", true, sum("id=", fileId) + sum(" type=", fileType) + sum(" len=", length),
             [&](call&) {
               if (length && !data) return int(TAVI_ERR_BAD_DATA);
               vkey::behaviour b;
               vkey::pin_state ps;
               // If the behaviour or the user PIN state cannot be read, the result is -500 and
               // nothing is written.
               if (state().key->get_behaviour(b) != vkey::k_ok || state().key->pin_info(vkey::pin_user, ps) != vkey::k_ok)
                 return int(TAVI_ERR_STORE);
               if (b.write_requires_login && !ps.logged_in) return int(TAVI_ERR_NOT_LOGGED_IN);
               return state().key->write_file(fileType, fileId, offset, data, length);
             });
}

TAVI_API_EXPORT int TAVI_GetCertificateInfo(const unsigned char* cert, unsigned int certLen, int item, char* text,
                                            unsigned int* textLen) {
  return run("TAVI_GetCertificateInfo", false, sum("item=", item) + sum(" len=", certLen), [&](call& c) {
    std::string t;
    int r = vkey::cert_item(cert, certLen, item, t);
    return r != vkey::k_ok ? r : put_out(c, reinterpret_cast<const uint8_t*>(t.data()), t.size(), text, textLen, kItemCeiling);
  });
}

TAVI_API_EXPORT int TAVI_GetInfoByOID(const unsigned char* cert, unsigned int certLen, int kind, const char* oid,
                                      int oidLen, int flag, unsigned char* value, unsigned int* valueLen) {
  return oid_lookup("TAVI_GetInfoByOID", cert, certLen, oid, oidLen, value, valueLen);
}

TAVI_API_EXPORT int TAVI_GetValueByOID(const unsigned char* cert, unsigned int certLen, int kind, const char* oid,
                                       int oidLen, int flag, unsigned char* value, unsigned int* valueLen) {
  return oid_lookup("TAVI_GetValueByOID", cert, certLen, oid, oidLen, value, valueLen);
}

TAVI_API_EXPORT int TAVI_VerifyCert(const unsigned char* caCert, unsigned int caLen, const unsigned char* cert,
                                    unsigned int certLen) {
  return run("TAVI_VerifyCert", false, sum("ca=", caLen) + sum(" len=", certLen), [&](call&) {
    auto ca = cert_of(caCert, caLen), x = cert_of(cert, certLen);
    if (!ca || !x) return int(TAVI_ERR_BAD_DATA);
    // An SM2 authority signs with the standard user ID of GM/T 0009.
    if (EVP_PKEY_is_a(X509_get0_pubkey(ca.get()), "SM2")) {
      // X509_set0_distinguishing_id takes ownership of `id`, so the ID is freed with the
      // certificate. It is freed here only on the failure path.
      ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
      if (!id || !ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>("1234567812345678"), 16)) {
        ASN1_OCTET_STRING_free(id);
        return int(TAVI_ERR_STORE);
      }
      X509_set0_distinguishing_id(x.get(), id);
    }
    // Both checks must pass: the issuer name and key identifiers must match the authority, and the
    // signature must check with the authority's key.
    bool ok = X509_check_issued(ca.get(), x.get()) == X509_V_OK && X509_verify(x.get(), X509_get0_pubkey(ca.get())) == 1;
    return ok ? 0 : int(TAVI_ERR_BAD_DATA);
  });
}

TAVI_API_EXPORT int TAVI_Base64Encode(const unsigned char* data, unsigned int dataLen, char* text,
                                      unsigned int* textLen) {
  return run("TAVI_Base64Encode", false, sum("len=", dataLen), [&](call& c) {
    if (dataLen && !data) return int(TAVI_ERR_BAD_DATA);
    // Room for 4 characters per started group of 3 bytes, plus the zero EVP_EncodeBlock writes
    // after them. For 5 bytes that is 8 + 1. The returned count leaves out the zero, so it is
    // never copied out.
    std::string t(4 * ((size_t(dataLen) + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(t.data()), data, int(dataLen));
    // No ceiling: an out length of 0 is a capacity of 0.
    return put_out(c, reinterpret_cast<const uint8_t*>(t.data()), size_t(n), text, textLen, 0);
  });
}

TAVI_API_EXPORT int TAVI_Base64Decode(const char* text, unsigned int textLen, unsigned char* data,
                                      unsigned int* dataLen) {
  return run("TAVI_Base64Decode", false, sum("len=", textLen), [&](call& c) {
    if (textLen && !text) return int(TAVI_ERR_BAD_DATA);
    // Each 4 characters give at most 3 bytes, and 3 spare bytes cover a short last group. For
    // "YWJj" the buffer is 6 bytes and 3 are decoded.
    bytes out(size_t(textLen) / 4 * 3 + 3);
    std::unique_ptr<EVP_ENCODE_CTX, void (*)(EVP_ENCODE_CTX*)> ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
    int n = 0, tail = 0;
    EVP_DecodeInit(ctx.get());
    if (EVP_DecodeUpdate(ctx.get(), out.data(), &n, reinterpret_cast<const unsigned char*>(text), int(textLen)) < 0 ||
        EVP_DecodeFinal(ctx.get(), out.data() + n, &tail) != 1)
      return int(TAVI_ERR_BAD_DATA);
    // The final length is what the update decoded plus what the final step added.
    out.resize(size_t(n + tail));
    return put_out(c, out, data, dataLen, 0);
  });
}

TAVI_API_EXPORT int TAVI_GetPubLicKey(const char* name, int nameLen, int keyType, unsigned char* data,
                                      unsigned int* dataLen) {
  std::string n = name_of(name, nameLen);
  return run("TAVI_GetPubLicKey", true, "name=" + n + sum(" type=", keyType), [&](call& c) {
    // Only the pair kinds 4 and 5 reach the key store.
    if (keyType != 4 && keyType != 5) return int(TAVI_ERR_BAD_DATA);
    vkey::keypair_info pair;
    int r = state().key->pair_of_label(n, keyType, pair);
    return r != vkey::k_ok ? r : put_out(c, pair.spki, data, dataLen, kPublicKeyCeiling);
  });
}

TAVI_API_EXPORT int TAVI_Pkcs7Sign(const char* name, int nameLen, int keyType, const unsigned char* cert,
                                   unsigned int certLen, const unsigned char* data, unsigned int dataLen,
                                   unsigned char* sig, unsigned int* sigLen) {
  std::string n = name_of(name, nameLen);
  return run("TAVI_Pkcs7Sign", true, "name=" + n + sum(" type=", keyType) + sum(" len=", dataLen), [&](call& c) {
    if ((dataLen && !data) || (keyType != 4 && keyType != 5)) return int(TAVI_ERR_BAD_DATA);
    bytes out;
    int r = state().key->pkcs7_sign(n, keyType, bytes_of(cert, certLen), bytes_of(data, dataLen), out);
    return r != vkey::k_ok ? r : put_out(c, out, sig, sigLen, kPkcs7Ceiling);
  });
}

TAVI_API_EXPORT int TAVI_Pkcs7Verify(const unsigned char* cert, unsigned int certLen, const unsigned char* sig,
                                     unsigned int sigLen, unsigned char* data, unsigned int* dataLen) {
  return run("TAVI_Pkcs7Verify", false, sum("len=", sigLen), [&](call&) {
    auto x = cert_of(cert, certLen);
    const unsigned char* p = sig;
    std::unique_ptr<PKCS7, void (*)(PKCS7*)> p7(sig && sigLen ? d2i_PKCS7(nullptr, &p, long(sigLen)) : nullptr,
                                                PKCS7_free);
    if (!x || !p7 || !PKCS7_type_is_signed(p7.get())) return int(TAVI_ERR_BAD_DATA);
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> signers(sk_X509_new_null(),
                                                                      [](STACK_OF(X509)* s) { sk_X509_free(s); });
    // The stack does not own `x`; its deleter frees only the stack, and `x` is freed by its own
    // holder.
    sk_X509_push(signers.get(), x.get());
    std::unique_ptr<BIO, int (*)(BIO*)> content(BIO_new(BIO_s_mem()), BIO_free);
    // Only the given certificate may be the signer; its chain is not the question here.
    if (PKCS7_verify(p7.get(), signers.get(), nullptr, nullptr, content.get(),
                     PKCS7_NOVERIFY | PKCS7_NOINTERN | PKCS7_BINARY) != 1)
      return int(TAVI_ERR_BAD_DATA);
    // With a null or zero *dataLen the extracted content is ignored, and a valid signature alone
    // gives 0.
    if (dataLen && *dataLen) {
      bytes got = bio_bytes(content.get());
      if (!data || got != bytes_of(data, *dataLen)) return int(TAVI_ERR_BAD_DATA);
    }
    return 0;
  });
}

TAVI_API_EXPORT int TAVI_SealPkcs7Envelope(const unsigned char* cert, unsigned int certLen, int alg,
                                           const unsigned char* data, unsigned int dataLen, unsigned char* env,
                                           unsigned int* envLen) {
  return run("TAVI_SealPkcs7Envelope", false, sum("alg=", alg) + sum(" len=", dataLen), [&](call& c) {
    // Checked before the certificate is parsed, so any other algorithm gives -9 even with bad
    // input.
    if (alg != 101) return int(TAVI_ERR_UNSUPPORTED);
    auto x = cert_of(cert, certLen);
    if (!x || (dataLen && !data)) return int(TAVI_ERR_BAD_DATA);
    // A certificate with another key type, SM2 for example, gives -9.
    if (!EVP_PKEY_is_a(X509_get0_pubkey(x.get()), "RSA")) return int(TAVI_ERR_UNSUPPORTED);
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> to(sk_X509_new_null(),
                                                                 [](STACK_OF(X509)* s) { sk_X509_free(s); });
    sk_X509_push(to.get(), x.get());
    std::unique_ptr<BIO, int (*)(BIO*)> in(BIO_new_mem_buf(data, int(dataLen)), BIO_free);
    std::unique_ptr<PKCS7, void (*)(PKCS7*)> p7(PKCS7_encrypt(to.get(), in.get(), EVP_des_ede3_cbc(), PKCS7_BINARY),
                                                PKCS7_free);
    if (!p7) return int(TAVI_ERR_BAD_DATA);
    unsigned char* der = nullptr;
    // With `der` null, i2d_PKCS7 allocates the output itself; it is freed right after the copy.
    int n = i2d_PKCS7(p7.get(), &der);
    bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return put_out(c, out, env, envLen, kPkcs7Ceiling);
  });
}

TAVI_API_EXPORT int TAVI_OpenPkcs7Envelope(const char* name, int nameLen, int keyType, const unsigned char* env,
                                           unsigned int envLen, unsigned char* data, unsigned int* dataLen) {
  std::string n = name_of(name, nameLen);
  return run("TAVI_OpenPkcs7Envelope", true, "name=" + n + sum(" type=", keyType) + sum(" len=", envLen),
             [&](call& c) {
               if (keyType != 4 && keyType != 5) return int(TAVI_ERR_BAD_DATA);
               bytes out;
               int r = state().key->pkcs7_open(n, keyType, bytes_of(env, envLen), out);
               if (r != vkey::k_ok) return r;
               r = put_out(c, out, data, dataLen, kOpenedCeiling);
               // Wipes the plaintext copy whatever put_out returned, the -210 case included.
               OPENSSL_cleanse(out.data(), out.size());
               return r;
             });
}

// Each entry from here on only ends in `unsupported`; its arguments are never read.
TAVI_API_EXPORT int TAVI_ReadFixLenData(unsigned char*, unsigned int*) { return unsupported("TAVI_ReadFixLenData"); }

TAVI_API_EXPORT int TAVI_OpkiVerifyData(const unsigned char*, unsigned int, const unsigned char*, unsigned int,
                                        const unsigned char*, unsigned int, int, int) {
  return unsupported("TAVI_OpkiVerifyData");
}

TAVI_API_EXPORT int TAVI_ValidateCertFromCA(const char*, int, int, const unsigned char*, unsigned int) {
  return unsupported("TAVI_ValidateCertFromCA");
}

TAVI_API_EXPORT int TAVI_CreateDeleteApplication(int, int) { return unsupported("TAVI_CreateDeleteApplication"); }

TAVI_API_EXPORT int TAVI_ValidateRsaKeyPairFromCA(const char*, int) {
  return unsupported("TAVI_ValidateRsaKeyPairFromCA");
}

TAVI_API_EXPORT int TAVI_ImportRsaKeyPairCA(const char*, int, int, const char*, int) {
  return unsupported("TAVI_ImportRsaKeyPairCA");
}

TAVI_API_EXPORT int TAVI_FormatDevice(const char*, int, const char*, int) { return unsupported("TAVI_FormatDevice"); }

}  // extern "C"
