/*
 * Acts as a local time-stamp authority and checks stamps with OpenSSL's TS functions. make_stamp
 * loads the authority's key and certificate and builds a DER request around the caller's digest. A
 * response context signs it with SHA-256 under a fixed policy and a random serial, and the DER
 * response is kept only when its status is granted. verify_stamp decodes a response and makes the
 * caller's certificate the sole trust anchor. It checks version, signature and the data's imprint
 * before returning the genTime. The free_with deleters release every OpenSSL object on each early
 * return.
 */
#include "tsa.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ts.h>

#include <ctime>

#include "config.h"
#include "files.h"
#include "keys.h"

namespace tavi_saf {

// These names are looked up inside config_dir(), and both files must be there for make_stamp.
const char kTsaKeyFile[] = "tavi_tsa.key";
const char kTsaCertFile[] = "tavi_tsa.crt";

namespace {

// The policy the simulated authority stamps under.
constexpr char kPolicy[] = "2.5.29.32.0";

// The free function is a template argument, so the deleter holds no state and each unique_ptr
// stays pointer-sized.
template <class T, void (*F)(T*)>
struct free_with {
  void operator()(T* p) const { F(p); }
};
using req_ptr = std::unique_ptr<TS_REQ, free_with<TS_REQ, TS_REQ_free>>;
using resp_ptr = std::unique_ptr<TS_RESP, free_with<TS_RESP, TS_RESP_free>>;
using resp_ctx_ptr = std::unique_ptr<TS_RESP_CTX, free_with<TS_RESP_CTX, TS_RESP_CTX_free>>;
using verify_ctx_ptr = std::unique_ptr<TS_VERIFY_CTX, free_with<TS_VERIFY_CTX, TS_VERIFY_CTX_free>>;
using int_ptr = std::unique_ptr<ASN1_INTEGER, free_with<ASN1_INTEGER, ASN1_INTEGER_free>>;
using obj_ptr = std::unique_ptr<ASN1_OBJECT, free_with<ASN1_OBJECT, ASN1_OBJECT_free>>;
using imprint_ptr = std::unique_ptr<TS_MSG_IMPRINT, free_with<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free>>;
using algor_ptr = std::unique_ptr<X509_ALGOR, free_with<X509_ALGOR, X509_ALGOR_free>>;
using store_ptr = std::unique_ptr<X509_STORE, free_with<X509_STORE, X509_STORE_free>>;

// A positive random INTEGER of exactly eight octets (its encoding, and so the response's length,
// does not vary).
ASN1_INTEGER* random_integer() {
  uint8_t b[8];
  if (RAND_bytes(b, sizeof b) != 1) return nullptr;
  // Clearing the top bit keeps the INTEGER positive without a leading zero octet. Setting the next
  // bit keeps the first octet nonzero, so it is never dropped. For example, 0xFF becomes 0x7F and
  // 0x00 becomes 0x40.
  b[0] = uint8_t((b[0] & 0x3F) | 0x40);
  BIGNUM* bn = BN_bin2bn(b, sizeof b, nullptr);
  ASN1_INTEGER* i = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  BN_free(bn);
  return i;
}

// OpenSSL calls this for each response. It returns a fresh integer each time, or null when the
// generator fails.
ASN1_INTEGER* serial_cb(TS_RESP_CTX*, void*) { return random_integer(); }

// The authority's key and certificate from the settings; they must belong together.
bool load_authority(pkey_ptr& key, x509_ptr& cert) {
  std::string dir = config_dir() + "/";
  bytes key_pem, cert_pem;
  // Each file is read with a 1 MiB cap.
  if (!read_settings_file(dir + kTsaKeyFile, key_pem, 1 << 20) ||
      !read_settings_file(dir + kTsaCertFile, cert_pem, 1 << 20))
    return false;
  bio_ptr kb(BIO_new_mem_buf(key_pem.data(), int(key_pem.size())), BIO_free);
  bio_ptr cb(BIO_new_mem_buf(cert_pem.data(), int(cert_pem.size())), BIO_free);
  if (!kb || !cb) return false;
  key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  // The memory BIO reads key_pem in place, so the PEM text can be wiped only after parsing.
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  // X509_check_private_key rejects a certificate whose public key does not match the loaded key.
  return key && cert && X509_check_private_key(cert.get(), key.get()) == 1;
}

bytes request_der(const EVP_MD* md, const bytes& digest) {
  req_ptr req(TS_REQ_new());
  imprint_ptr imprint(TS_MSG_IMPRINT_new());
  algor_ptr alg(X509_ALGOR_new());
  int_ptr nonce(random_integer());
  unsigned char* der = nullptr;
  int n = 0;
  // Any failing step leaves n at 0 and returns an empty vector, which make_stamp turns into a null
  // BIO and SAR_UnknownErr. The algorithm is the digest's object with NULL parameters. The TS_REQ
  // setters store their own copies, so the local objects are still freed here.
  if (req && imprint && alg && nonce && TS_REQ_set_version(req.get(), 1) == 1 &&
      X509_ALGOR_set0(alg.get(), OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr) == 1 &&
      TS_MSG_IMPRINT_set_algo(imprint.get(), alg.get()) == 1 &&
      TS_MSG_IMPRINT_set_msg(imprint.get(), const_cast<uint8_t*>(digest.data()), int(digest.size())) == 1 &&
      TS_REQ_set_msg_imprint(req.get(), imprint.get()) == 1 && TS_REQ_set_nonce(req.get(), nonce.get()) == 1 &&
      TS_REQ_set_cert_req(req.get(), 1) == 1)
    n = i2d_TS_REQ(req.get(), &der);
  bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

// "YYYYMMDDhhmmss" and "Z" of a GeneralizedTime, any fraction of a second left out.
bool time_text(const ASN1_GENERALIZEDTIME* t, std::string& out) {
  // The text needs at least 15 characters: 14 digits and then a terminator or fraction. Only the
  // first 14 are checked as digits. For example, "YYYYMMDDhhmmss.5Z" gives "YYYYMMDDhhmmssZ".
  if (!t || ASN1_STRING_length(t) < 15) return false;
  const char* p = reinterpret_cast<const char*>(ASN1_STRING_get0_data(t));
  for (int i = 0; i < 14; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  out.assign(p, 14);
  out += 'Z';
  return true;
}

}  // namespace

std::string utc_now_text() {
  time_t now = ::time(nullptr);
  struct tm tm = {};
  // Sixteen bytes hold the fifteen characters and the terminator. gmtime_r avoids gmtime's shared
  // buffer.
  char buf[16] = {0};
  ::gmtime_r(&now, &tm);
  ::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
  return buf;
}

SAF_UINT make_stamp(const EVP_MD* md, const bytes& digest, bytes& response) {
  pkey_ptr key(nullptr, EVP_PKEY_free);
  x509_ptr cert(nullptr, X509_free);
  // The settings are loaded again on every call, before anything is built, so unusable files give
  // SAR_FileErr first.
  if (!load_authority(key, cert)) return SAR_FileErr;
  bytes req = request_der(md, digest);
  resp_ctx_ptr ctx(TS_RESP_CTX_new());
  obj_ptr policy(OBJ_txt2obj(kPolicy, 1));
  bio_ptr in(req.empty() ? nullptr : BIO_new_mem_buf(req.data(), int(req.size())), BIO_free);
  // Only SHA-256 and SM3 imprints are accepted. A request made with another digest is not granted
  // and ends in SAR_UnknownErr.
  if (!ctx || !policy || !in || TS_RESP_CTX_set_signer_cert(ctx.get(), cert.get()) != 1 ||
      TS_RESP_CTX_set_signer_key(ctx.get(), key.get()) != 1 ||
      TS_RESP_CTX_set_signer_digest(ctx.get(), EVP_sha256()) != 1 ||
      TS_RESP_CTX_set_def_policy(ctx.get(), policy.get()) != 1 || TS_RESP_CTX_add_md(ctx.get(), EVP_sha256()) != 1 ||
      TS_RESP_CTX_add_md(ctx.get(), EVP_sm3()) != 1)
    return SAR_UnknownErr;
  TS_RESP_CTX_set_serial_cb(ctx.get(), serial_cb, nullptr);
  resp_ptr resp(TS_RESP_create_response(ctx.get(), in.get()));
  // TS_RESP_create_response returns a response even when it rejects the request, so the status is
  // checked, not only the pointer.
  if (!resp || ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(resp.get()))) != TS_STATUS_GRANTED)
    return SAR_UnknownErr;
  unsigned char* der = nullptr;
  int n = i2d_TS_RESP(resp.get(), &der);
  if (n <= 0) return SAR_UnknownErr;
  response.assign(der, der + n);
  OPENSSL_free(der);
  return SAR_OK;
}

SAF_UINT verify_stamp(bio_ptr data, const uint8_t* stamp, size_t stamp_len, const uint8_t* cert, size_t cert_len,
                      std::string& gen_time) {
  const unsigned char* p = stamp;
  // The length bound keeps the cast to long in range. d2i advances p past the decoded DER.
  resp_ptr resp(stamp && stamp_len && stamp_len < (1u << 30) ? d2i_TS_RESP(nullptr, &p, long(stamp_len)) : nullptr);
  // Trailing bytes after the response make the stamp invalid.
  if (!resp || p != stamp + stamp_len) return SAR_IndataErr;
  x509_ptr tsa = parse_cert(cert, cert_len);
  if (!tsa) return SAR_IndataErr;
  // The stamp and the certificate are checked first, so a bad stamp reports SAR_IndataErr even
  // when data is null.
  if (!data) return SAR_FileErr;
  // The given certificate is the only trust anchor, whoever issued it.
  store_ptr store(X509_STORE_new());
  verify_ctx_ptr ctx(TS_VERIFY_CTX_new());
  if (!store || !ctx || X509_STORE_add_cert(store.get(), tsa.get()) != 1 ||
      X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN) != 1)
    return SAR_UnknownErr;
  // Only the version, the signature and the imprint over the data are checked. Nonce, policy and
  // TSA name are not.
  TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
  // The verify context takes ownership of the store and of the data BIO, hence the releases.
  TS_VERIFY_CTX_set_store(ctx.get(), store.release());
  TS_VERIFY_CTX_set_data(ctx.get(), data.release());
  bool ok = TS_RESP_verify_response(ctx.get(), resp.get()) == 1;
  // Errors left by a failed check are dropped from OpenSSL's error queue so later calls do not see
  // them.
  ERR_clear_error();
  if (!ok) return SAR_VerifyErr;
  // gen_time is written only after the response has verified.
  return time_text(TS_TST_INFO_get_time(TS_RESP_get_tst_info(resp.get())), gen_time) ? SAR_OK : SAR_VerifyErr;
}

}  // namespace tavi_saf
