// Writes the seed corpus of every fuzzer, <out>/<fuzzer>/<seed>, from the simulated keys' fixture
// set (certificates, keys, profiles) and the project's own encoders: certificates, PKCS #7
// messages, revocation lists, PFX files, frames, XML, JSON and INI texts, records and reports.
//   make_seeds <fixture folder> <out folder>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "adapter/arg_codec.h"
#include "adapter/call_table.h"
#include "installer/installer.h"
#include "realcsp/provider.h"
#include "velora/xbase64.h"
#include "velora/xnetwork.h"
#include "vkey/wire.h"
#include "svc.h"
#include "wire.h"
#include "xmlsig.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::string;
using namespace std::string_literals;

std::string g_fixtures, g_out;
// Counts every seed file written; a repeated fuzzer/name pair overwrites the earlier file and is
// still counted again. main exits with 0 only when at least one seed was written and no seed came
// out empty.
int g_written = 0;
// Set by any empty seed. The run continues so that every empty step is reported, and the final
// exit code becomes 1.
bool g_empty = false;

// An empty seed means a step that made nothing: it is reported and fails the run.
void seed(const std::string& fuzzer, const std::string& name, const bytes& data) {
  // The check comes before any directory is made, so an empty seed leaves neither a file nor a
  // fuzzer folder behind.
  if (data.empty()) {
    std::fprintf(stderr, "make_seeds: the seed %s/%s came out empty\n", fuzzer.c_str(), name.c_str());
    g_empty = true;
    return;
  }
  // Each fuzzer gets its own folder under the output folder. create_directories does nothing when
  // the folder already exists, so seeds for one fuzzer can be written in any order.
  const fs::path dir = fs::path(g_out) / fuzzer;
  fs::create_directories(dir);
  // The temporary stream is flushed and closed at the end of this statement, before the count is
  // raised.
  std::ofstream(dir / name, std::ios::binary).write(data.data(), std::streamsize(data.size()));
  ++g_written;
}

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, which
// main's checks and seed's empty rule then treat as missing material.
bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), {});
}

// Fixture names are joined with "/" onto the fixture folder given as the first argument.
bytes fixture(const std::string& name) { return read_file(g_fixtures + "/" + name); }

// Gives nullptr when the file cannot be opened or holds no readable PEM private key. The returned
// key belongs to the caller; the keys kept in material stay alive until the program exits.
EVP_PKEY* fixture_key(const std::string& name) {
  FILE* f = std::fopen((g_fixtures + "/" + name).c_str(), "rb");
  if (!f) return nullptr;
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return k;
}

// Parses one DER certificate and gives nullptr for empty or malformed input. d2i advances only the
// local copy p, so der is left as it was. The caller frees the result with X509_free.
X509* x509(const bytes& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509(nullptr, &p, long(der.size()));
}

// Encodes with OpenSSL's i2d convention: a null output pointer makes encode allocate the buffer
// itself. A null object skips the call, and a failed encode returns n <= 0. Both cases give an
// empty result, which seed later reports as a failed step.
template <class T, class F>
bytes der_of(T* object, F encode) {
  unsigned char* out = nullptr;
  int n = object ? encode(object, &out) : 0;
  bytes b(reinterpret_cast<char*>(out), n > 0 ? size_t(n) : 0);
  // The buffer allocated by OpenSSL is released after copying; OPENSSL_free accepts the null
  // pointer left by a skipped or failed encode.
  OPENSSL_free(out);
  return b;
}

// Byte-order helpers keep only the low bytes of v, so be16(0x12345) gives 23 45. Examples:
// le32(1024) gives 00 04 00 00 and be16(15) gives 00 0F.
bytes le16(uint32_t v) { return bytes{char(v), char(v >> 8)}; }
bytes le32(uint32_t v) { return bytes{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
bytes be16(uint32_t v) { return bytes{char(v >> 8), char(v)}; }

// UTF-16 units, little-endian, of an ASCII text.
bytes utf16(const std::string& ascii) {
  bytes out;
  for (char c : ascii) out += bytes{c, '\0'};
  return out;
}

// The size is narrowed to 32 bits for xbase64_encode.
bytes b64(const bytes& b) {
  return xbase64_encode(reinterpret_cast<const uint8_t*>(b.data()), uint32_t(b.size()));
}

// ---- messages made from the fixture set ----

struct material {
  // Sorted by file name, so every loop over certs writes seeds in the same order on each run.
  std::map<std::string, bytes> certs;  // every certificate of the set, by file name
  bytes rsa_sig, rsa_enc, sm2_sig, ca_rsa, ca_sm2;
  EVP_PKEY* rsa_sig_key = nullptr;
  EVP_PKEY* sm2_sig_key = nullptr;
  EVP_PKEY* ca_rsa_key = nullptr;
  EVP_PKEY* ca_sm2_key = nullptr;
};

// PKCS7_BINARY signs the content bytes as given, with no text canonicalising. With detached set,
// the content is left out of the message. A missing certificate or key gives an empty result. The
// signer's certificate is included by PKCS7_sign.
bytes pkcs7_signed(const bytes& cert, EVP_PKEY* key, const bytes& content, bool detached) {
  X509* x = x509(cert);
  BIO* in = BIO_new_mem_buf(content.data(), int(content.size()));
  PKCS7* p7 = (x && key) ? PKCS7_sign(x, key, nullptr, in, PKCS7_BINARY | (detached ? PKCS7_DETACHED : 0)) : nullptr;
  bytes out = der_of(p7, i2d_PKCS7);
  PKCS7_free(p7);
  BIO_free(in);
  X509_free(x);
  return out;
}

// An SM2 signature with SM3 over the data, with the standard user ID of GM/T 0009.
bytes sm2_sign(EVP_PKEY* key, const bytes& data) {
  // The ID length excludes the terminating NUL (sizeof id - 1, i.e. 16 bytes).
  static const char id[] = "1234567812345678";
  bytes sig;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // With no key, no context is made and the function returns an empty signature.
  EVP_PKEY_CTX* ctx = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  size_t n = 0;
  // The ID is set on the key context before EVP_MD_CTX_set_pkey_ctx attaches it, so DigestSignInit
  // uses this context, carrying the ID, instead of making a fresh one. The attached context is not
  // freed by EVP_MD_CTX_free, which is why ctx is freed separately.
  if (md && ctx && EVP_PKEY_CTX_set1_id(ctx, id, sizeof id - 1) == 1) {
    EVP_MD_CTX_set_pkey_ctx(md, ctx);
    // The first EVP_DigestSign call, with no buffer, gives the largest possible length. The second
    // call writes the signature and sets n to its real length, which can be shorter, hence the
    // resize. If that call fails, the signature is cleared, so an empty result always means
    // failure.
    if (EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
        EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
      sig.resize(n);
      if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(&sig[0]), &n,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1)
        sig.resize(n);
      else
        sig.clear();
    }
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(ctx);
  return sig;
}

// SignedData by an SM2 key, put together by hand: OpenSSL's PKCS #7 signer takes no SM2 keys.
// One signer (SM3, SM2), no attributes, the certificate and the content inside.
bytes pkcs7_signed_sm2(const bytes& cert, EVP_PKEY* key, const bytes& content) {
  // Each step in the condition below runs only if the one before it succeeded. Every object is
  // freed at the end whatever happened, so a partial message never reaches the output.
  X509* x = x509(cert);
  const bytes sig = sm2_sign(key, content);
  PKCS7* p7 = PKCS7_new();
  PKCS7_SIGNER_INFO* si = PKCS7_SIGNER_INFO_new();
  bytes out;
  if (x && !sig.empty() && p7 && si && PKCS7_set_type(p7, NID_pkcs7_signed) &&
      PKCS7_content_new(p7, NID_pkcs7_data) && ASN1_INTEGER_set(si->version, 1) &&
      X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(x))) {
    // The serial that PKCS7_SIGNER_INFO_new created is freed before a copy of the certificate's
    // serial replaces it.
    ASN1_INTEGER_free(si->issuer_and_serial->serial);
    si->issuer_and_serial->serial = ASN1_INTEGER_dup(X509_get0_serialNumber(x));
    // X509_ALGOR_set0 takes the object handed to it. The parameters are an ASN.1 NULL.
    X509_ALGOR_set0(si->digest_alg, OBJ_nid2obj(NID_sm3), V_ASN1_NULL, nullptr);
    X509_ALGOR_set0(si->digest_enc_alg, OBJ_nid2obj(NID_sm2), V_ASN1_NULL, nullptr);
    // With no signed attributes, the encrypted digest is the SM2 signature that sm2_sign made
    // directly over the content bytes.
    ASN1_STRING_set(si->enc_digest, sig.data(), int(sig.size()));
    // Once PKCS7_add_signer succeeds, the message owns si. Clearing si stops the free at the end
    // from releasing it twice. If adding fails, si is still freed there.
    if (PKCS7_add_signer(p7, si)) {
      si = nullptr;  // the message holds it
      // The content goes into the data content that PKCS7_content_new created above.
      ASN1_OCTET_STRING_set(p7->d.sign->contents->d.data, reinterpret_cast<const unsigned char*>(content.data()),
                            int(content.size()));
      // PKCS7_add_certificate takes its own reference, so the X509_free below still balances the
      // x509() call.
      if (PKCS7_add_certificate(p7, x)) out = der_of(p7, i2d_PKCS7);
    }
  }
  PKCS7_SIGNER_INFO_free(si);
  PKCS7_free(p7);
  X509_free(x);
  return out;
}

// Makes EnvelopedData for the encryption certificate, with the content encrypted under
// AES-128-CBC.
bytes pkcs7_enveloped(const bytes& cert, const bytes& content) {
  X509* x = x509(cert);
  STACK_OF(X509)* to = sk_X509_new_null();
  // After the push the stack owns x. sk_X509_pop_free below releases it, so there is no separate
  // X509_free. A certificate that fails to parse leaves an empty stack and an empty result.
  if (x) sk_X509_push(to, x);
  BIO* in = BIO_new_mem_buf(content.data(), int(content.size()));
  PKCS7* p7 = x ? PKCS7_encrypt(to, in, EVP_aes_128_cbc(), PKCS7_BINARY) : nullptr;
  bytes out = der_of(p7, i2d_PKCS7);
  PKCS7_free(p7);
  BIO_free(in);
  sk_X509_pop_free(to, X509_free);
  return out;
}

// Builds a v2 CRL (version value 1) named after the CA's subject and signed with key and md. An
// empty serial list gives a list with no revoked entries, which is how crl_empty is made.
bytes crl(const bytes& ca, EVP_PKEY* key, const EVP_MD* md, const std::vector<long>& serials) {
  X509* issuer = x509(ca);
  if (!issuer || !key) {
    X509_free(issuer);
    return {};
  }
  X509_CRL* c = X509_CRL_new();
  X509_CRL_set_version(c, 1);
  X509_CRL_set_issuer_name(c, X509_get_subject_name(issuer));
  // lastUpdate is one day before now. The same time object is then moved to now plus 30 days for
  // nextUpdate. set1 copies it, so the lastUpdate already stored keeps its earlier value.
  ASN1_TIME* t = ASN1_TIME_adj(nullptr, std::time(nullptr), -1, 0);
  X509_CRL_set1_lastUpdate(c, t);
  ASN1_TIME_adj(t, std::time(nullptr), 30, 0);
  X509_CRL_set1_nextUpdate(c, t);
  for (long s : serials) {
    X509_REVOKED* r = X509_REVOKED_new();
    // The serial number is copied into the entry, so n is freed on each pass. The entry itself is
    // handed to the CRL by add0. Every revocation date is the now-plus-30-days time left in t.
    ASN1_INTEGER* n = ASN1_INTEGER_new();
    ASN1_INTEGER_set(n, s);
    X509_REVOKED_set_serialNumber(r, n);
    X509_REVOKED_set_revocationDate(r, t);
    X509_CRL_add0_revoked(c, r);
    ASN1_INTEGER_free(n);
  }
  // Entries are sorted by serial before signing, because the signature covers the encoded list in
  // its final order. For example, {2, 3, 0x1234} is already in order.
  X509_CRL_sort(c);
  X509_CRL_sign(c, key, md);
  bytes out = der_of(c, i2d_X509_CRL);
  ASN1_TIME_free(t);
  X509_CRL_free(c);
  X509_free(issuer);
  return out;
}

// Builds a PFX holding the key and certificate, with the friendly name "seed". Both the key and
// the certificate bag use SHA-1/3DES password encryption, with 2048 iterations for the encryption
// and 2048 for the MAC.
bytes pfx(const bytes& cert, EVP_PKEY* key, const char* password) {
  X509* x = x509(cert);
  PKCS12* p12 = (x && key) ? PKCS12_create(password, "seed", key, x, nullptr, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                           NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 2048, 2048, 0)
                           : nullptr;
  bytes out = der_of(p12, i2d_PKCS12);
  PKCS12_free(p12);
  X509_free(x);
  return out;
}

// The subjectPublicKeyInfo of a certificate.
bytes spki(const bytes& cert) {
  X509* x = x509(cert);
  bytes out = x ? der_of(X509_get_X509_PUBKEY(x), i2d_X509_PUBKEY) : bytes();
  X509_free(x);
  return out;
}

// A frame of the adapter protocol.
bytes frame(uint16_t type, const bytes& body) {
  // The buffer is sized exactly as header plus body and handed to protocol_simple::write to fill.
  bytes out(protocol_simple::kHeaderSize + body.size(), '\0');
  protocol_simple().write(reinterpret_cast<uint8_t*>(&out[0]), type, body.data(), uint32_t(body.size()));
  return out;
}

// A request or reply body shaped after a row of the call table.
bytes call_body(const adapter::CallRow& row, bool reply) {
  adapter::ArgList list;
  list.emplace_back(std::string(row.name));
  if (reply) list.emplace_back(int32_t(0));
  // The blob is 16 bytes long, so every default numeric argument equals its length.
  static const uint8_t data[16] = {0x30, 0x0E, 0x02, 0x01, 0x01, 0x04, 0x09, 't', 'a', 'v', 'i', '-', 's', 'e', 'e', 'd'};
  for (size_t i = 0; row.params[i]; ++i) {
    switch (row.params[i]) {
      case 'z': list.emplace_back(std::string("SM2_CONTAINER")); break;
      case 'i': case 'j': case 'o': case 'f': case 'b': case 'e': case 'r':
        adapter::ArgCodec::AppendPtrLength(data, sizeof data, list);
        break;
      default: list.emplace_back(uint32_t(16)); break;
    }
  }
  xbuffer out;
  // A list that fails to serialize gives an empty body, which seed reports as a failed step.
  if (!adapter::ArgCodec::Serialize(list, out)) return {};
  return bytes(reinterpret_cast<const char*>(out.data()), out.length());
}

// An ELF64 object holding only our version notes, as the build links them in: the four numbers
// and, for a library, the module's strings.
bytes elf_with_version(bool program) {
  // An ELF note header holds name size, descriptor size and type. Here the name is 5 bytes with
  // its NUL, padded to 8, and the descriptor is 16 bytes: four 32-bit numbers that match the
  // FileVersion text below.
  bytes note = le32(5) + le32(16) + le32(1) + bytes("TAVI\0\0\0\0", 8) + le32(1) + le32(0) + le32(0) + le32(7);
  if (!program) {
    // The s suffix keeps every embedded NUL. The text is 61 bytes: 12 + 8 + 12 + 5 + 12 + 12.
    bytes strings = "FileVersion\0" "1.0.0.7\0" "CompanyName\0" "TAVI\0" "ProductName\0" "TAVI suite\0\0"s;
    // Rounds the size up to a multiple of 4 for note alignment: (61 + 3) & ~3 gives 64, so three
    // zero bytes are appended.
    strings.resize((strings.size() + 3) & ~size_t(3), '\0');
    note += le32(5) + le32(uint32_t(strings.size())) + le32(2) + bytes("TAVI\0\0\0\0", 8) + strings;
  }
  // The 64-byte ELF64 header. The ident sets class 2 (64-bit), data 1 (little-endian) and version
  // 1. put16 and put64 copy host-order values, so the result matches the little-endian ident only
  // on a little-endian host.
  bytes out(64, '\0');
  const char ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(&out[0], ident, sizeof ident);
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&out[at], &v, 2); };
  auto put64 = [&](size_t at, uint64_t v) { std::memcpy(&out[at], &v, 8); };
  // e_type 2 is an executable and 3 is a shared object. e_machine 62 is x86-64. The program
  // headers start right after the 64-byte header.
  put16(16, program ? 2 : 3);  // e_type
  put16(18, 62);               // e_machine
  put64(32, 64);               // e_phoff
  put16(52, 64);               // e_ehsize
  put16(54, 56);               // e_phentsize
  put16(56, 1);                // e_phnum
  // A single 56-byte program header. p_type is at offset 0, p_offset at 8, p_filesz at 32 and
  // p_align at 48. The note starts at 64 + 56 = 120, directly after it. All other fields, p_memsz
  // included, stay zero.
  bytes ph(56, '\0');
  uint32_t type = 4;  // PT_NOTE
  uint64_t offset = 64 + 56, size = note.size(), align = 4;
  std::memcpy(&ph[0], &type, 4);
  std::memcpy(&ph[8], &offset, 8);
  std::memcpy(&ph[32], &size, 8);
  std::memcpy(&ph[48], &align, 8);
  return out + ph + note;
}

// The SAF configuration as the installer writes it; `saf` adds the device libraries, the
// revocation list and the time-stamp timeout to the certificate lists.
std::string config_xml(const std::vector<bytes>& roots, const std::vector<bytes>& cas, bool saf) {
  tavi::installer::options opt;
  opt.saf_root_cas = roots;
  opt.saf_cas = cas;
  if (saf) {
    opt.saf_device_libs = {"libtavi_skf.so", "libft.so"};
    opt.saf_crl_file_name = "TAVI_Public_CA1.crl";
    opt.saf_tsp_timeout = 5;
  }
  return tavi::installer::saf_config_text(opt);
}

}  // namespace

// Needs exactly two arguments, the fixture folder and the output folder. Returns 2 on a usage
// error and 1 when the fixture set is incomplete or any seed came out empty.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_seeds <fixture folder> <out folder>\n");
    return 2;
  }
  g_fixtures = argv[1];
  g_out = argv[2];
  // The whole output folder is deleted first, so it holds only this run's seeds. Any path given as
  // the second argument is removed recursively.
  fs::remove_all(g_out);
  fs::create_directories(g_out);

  material m;
  // Every .der file in the fixture folder becomes a certificate seed. The named fixtures read
  // below are .der files too, so when present they are also in certs.
  for (const auto& e : fs::directory_iterator(g_fixtures))
    if (e.path().extension() == ".der") m.certs[e.path().filename().string()] = read_file(e.path().string());
  m.rsa_sig = fixture("rsa2048_sig.der");
  m.rsa_enc = fixture("rsa2048_enc.der");
  m.sm2_sig = fixture("sm2_sig.der");
  m.ca_rsa = fixture("ca_public1.der");
  m.ca_sm2 = fixture("ca_certora.der");
  m.rsa_sig_key = fixture_key("rsa2048_sig.key.pem");
  m.sm2_sig_key = fixture_key("sm2_sig.key.pem");
  m.ca_rsa_key = fixture_key("ca_public1.key.pem");
  m.ca_sm2_key = fixture_key("ca_certora.key.pem");
  // Only these items stop the run. Missing SM2, encryption or SM2 CA material still lets every
  // other seed be written; the seeds that need it come out empty and make the exit code 1.
  if (m.certs.empty() || m.rsa_sig.empty() || !m.rsa_sig_key || !m.ca_rsa_key) {
    std::fprintf(stderr, "make_seeds: the fixture set in %s is incomplete\n", g_fixtures.c_str());
    return 1;
  }
  // The same content goes into every PKCS #7 message and both XML signature documents.
  const bytes content = "TAVI seed content";
  const bytes signed_rsa = pkcs7_signed(m.rsa_sig, m.rsa_sig_key, content, false);
  const bytes signed_detached = pkcs7_signed(m.rsa_sig, m.rsa_sig_key, content, true);
  const bytes signed_sm2 = pkcs7_signed_sm2(m.sm2_sig, m.sm2_sig_key, content);
  const bytes enveloped = pkcs7_enveloped(m.rsa_enc, content);
  // Three CRLs: the RSA CA with SHA-256 revoking three serials, the same CA with an empty list,
  // and the SM2 CA with SM3 revoking one serial.
  const bytes crl_rsa = crl(m.ca_rsa, m.ca_rsa_key, EVP_sha256(), {2, 3, 0x1234});
  const bytes crl_empty = crl(m.ca_rsa, m.ca_rsa_key, EVP_sha256(), {});
  const bytes crl_sm2 = crl(m.ca_sm2, m.ca_sm2_key, EVP_sm3(), {5});
  const bytes pfx_rsa = pfx(m.rsa_sig, m.rsa_sig_key, "1234");

  // Every certificate and message, as DER.
  std::vector<std::pair<std::string, bytes>> ders;
  for (const auto& [name, der] : m.certs) ders.emplace_back(name, der);
  ders.emplace_back("signed_rsa.p7", signed_rsa);
  ders.emplace_back("signed_detached.p7", signed_detached);
  ders.emplace_back("signed_sm2.p7", signed_sm2);
  ders.emplace_back("enveloped.p7", enveloped);
  ders.emplace_back("crl_rsa.crl", crl_rsa);
  ders.emplace_back("crl_sm2.crl", crl_sm2);
  ders.emplace_back("spki_rsa.der", spki(m.rsa_sig));
  ders.emplace_back("spki_sm2.der", spki(m.sm2_sig));
  auto each_der = [&](const std::string& fuzzer) {
    for (const auto& [name, der] : ders) seed(fuzzer, name, der);
  };
  auto each_cert = [&](const std::string& fuzzer) {
    for (const auto& [name, der] : m.certs) seed(fuzzer, name, der);
  };

  // ---- certificates and messages ----
  each_der("velora_der_fuzz");
  each_der("fuzz_saf_der");
  each_der("fuzz_sof_cert");
  each_cert("fuzz_tavi_reg_certs_name");
  each_der("fuzz_cng_pubkey");
  for (const auto& [name, der] : m.certs) {
    // Each input is a 2-byte big-endian length, the certificate DER, then a fixed trailing DER
    // item. For example, a 1,200-byte certificate starts with 04 B0.
    seed("fuzz_realcsp_cert", name, be16(uint32_t(der.size())) + der + "\x30\x03\x02\x01\x07");
    seed("fuzz_velora_base64", name + ".b64", b64(der));
    seed("fuzz_saf_base64", name + ".b64", b64(der));
  }
  for (const auto& [name, der] : ders)
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".p7") == 0) {
      seed("fuzz_winport_cryptmsg", name, der);
      seed("fuzz_sof_envelope", name, der);
      seed("fuzz_sof_signed_attrs", name, der);
    }
  // Each CRL is preceded by a selector byte of 0. The hand-written signed_serials input uses
  // selector 1.
  seed("fuzz_velora_crl", "rsa.crl", bytes(1, '\0') + crl_rsa);
  seed("fuzz_velora_crl", "empty.crl", bytes(1, '\0') + crl_empty);
  seed("fuzz_velora_crl", "sm2.crl", bytes(1, '\0') + crl_sm2);
  seed("fuzz_velora_crl", "signed_serials", bytes("\x01\x00\x10\x01", 4) + "\x02\x01\x05\x02\x02\x12\x34");
  // The certificate manager's fuzzer gets the same three CRLs as plain DER, with no selector byte.
  for (const auto& [name, list] : {std::pair<std::string, bytes>{"rsa.crl", crl_rsa}, {"sm2.crl", crl_sm2},
                                   {"empty.crl", crl_empty}})
    seed("fuzz_certmgr_crl", name, list);
  // The first byte, 4, equals the length of the password "1234" that follows it, and the PFX comes
  // after the password.
  seed("fuzz_realcsp_pfx", "rsa.pfx", bytes(1, '\x04') + "1234" + pfx_rsa);
  // bytes("\x00", 1) is needed because a literal that starts with NUL would otherwise give an
  // empty string. The "\x01" literal has no NUL, so it can be used as it is.
  seed("fuzz_velora_asn1_time", "utc", bytes("\x00", 1) + "250101000000Z");
  seed("fuzz_velora_asn1_time", "generalized", "\x01" "20491231235959Z");
  seed("fuzz_velora_asn1_time", "offset", bytes("\x00", 1) + "2501010000+0800");
  {
    // The provider's key blobs: a PUBLICKEYBLOB (RSA1, e = 65537) of 1,024 bits and a SIMPLEBLOB.
    bytes pub = bytes("\x06\x02\x00\x00\x00\xA4\x00\x00", 8) + "RSA1" + le32(1024) + le32(65537) + bytes(128, '\x5B');
    seed("fuzz_realcsp_blob_import", "public", pub);
    bytes simple = bytes("\x01\x02\x00\x00\x01\x66\x00\x00", 8) + le32(0xA400) + bytes(128, '\x11');
    seed("fuzz_realcsp_blob_import", "simple", simple);
  }
  {
    // Value-initialising the record zeroes every name byte past the copied text. The packed buffer
    // is sized as 64 plus the longest name, and CSP_PackContainer returns how many bytes it used.
    CSP_ContainerInfo record{};
    record.dwFlags = 3;
    std::strcpy(record.szContainer, "SM2_CONTAINER");
    record.dwContainerLen = uint32_t(std::strlen(record.szContainer));
    uint8_t packed[64 + CSP_MAX_CONTAINER_NAME];
    uint32_t n = CSP_PackContainer(&record, packed);
    seed("fuzz_realcsp_container_record", "record", bytes(reinterpret_cast<char*>(packed), n));
    // The first 16 bytes of the RSA certificate.
    seed("fuzz_realcsp_container_record", "cert_header", m.rsa_sig.substr(0, 16));
  }
  {
    // The certificate list block of a device record: count, then length, DER and type of each.
    bytes block = le32(2) + le32(uint32_t(m.rsa_sig.size())) + m.rsa_sig + le32(1) + le32(uint32_t(m.rsa_enc.size())) +
                  m.rsa_enc + le32(2);
    seed("fuzz_certmgr_records", "two", block);
    seed("fuzz_certmgr_records", "sm2", le32(1) + le32(uint32_t(m.sm2_sig.size())) + m.sm2_sig + le32(1));
  }

  {
    // A key's files: the global file (2 containers, next file 5, 2 labels, the new-key flag), a
    // container record and a certificate (length word, then bytes), a text label and the card
    // certificate's template and field labels.
    auto file = [](uint8_t cls, uint8_t id, const bytes& b) { return bytes{char(cls), char(id)} + be16(uint32_t(b.size())) + b; };
    // label: the text length fits in one byte, so label texts must stay under 256 bytes. For
    // example, label(3, "LAB_DISAID", "DISAID-0001") starts 01 0A 03 03 00 0B.
    auto label = [](uint8_t kind, const bytes& text, const bytes& value) {
      return bytes{'\x01', char(text.size()), char(kind), '\x03'} + be16(uint32_t(value.size())) + text + value;
    };
    const bytes global = bytes("\x00\x02\x00\x05\x00\x02\x01\x00", 8);
    CSP_ContainerInfo record{};
    record.dwFlags = 3;
    std::strcpy(record.szContainer, "SM2_CONTAINER");
    record.dwContainerLen = uint32_t(std::strlen(record.szContainer));
    uint8_t packed[64 + CSP_MAX_CONTAINER_NAME];
    // The container body carries its own length word inside the file body, just as the certificate
    // file below does.
    const bytes container(reinterpret_cast<char*>(packed), CSP_PackContainer(&record, packed));
    seed("fuzz_realcsp_keyfiles", "key",
         global + file(1, 0, be16(uint32_t(container.size())) + container) +
             file(2, 0, be16(uint32_t(m.rsa_sig.size())) + m.rsa_sig) + file(3, 0, label(3, "LAB_DISAID", "DISAID-0001")) +
             file(3, 1, label(7, "CERT", m.rsa_sig)) + file(3, 2, label(8, "FIELDS", bytes("\x4E\x01\x01", 3))));
  }

  // ---- configuration texts ----
  seed("fuzz_saf_config", "config.xml", config_xml({m.ca_rsa, m.ca_sm2}, {m.ca_rsa}, true));
  seed("fuzz_skf_config", "config.xml", config_xml({m.ca_rsa, m.ca_sm2}, {m.ca_rsa}, true));
  seed("fuzz_velora_product_config", "product.xml", config_xml({m.ca_rsa, m.ca_sm2}, {m.ca_sm2}, false));
  seed("fuzz_velora_product_config", "empty_lists.xml", config_xml({}, {}, false));
  // This text uses CRLF line ends. The other INI seeds use LF.
  seed("fuzz_realcsp_device_ini", "system.ini",
       "; Device libraries of the TAVI CryptoAPI provider\r\n[Support Device]\r\nTAVI USB Key=1\r\nTAVI Card Key=1\r\n"
       "\r\n[TAVI USB Key]\r\nDevice Type=16\r\nDevice Library=libtavi_dal_vkey.so\r\n\r\n[TAVI Card Key]\r\nDevice "
       "Type=1001\r\nDevice Library=libtavi_dal_vkey.so\r\n");
  seed("fuzz_keywire_ini", "keys.ini",
       "; key settings\n[transport]\nMacKey = 00112233445566778899AABBCCDDEEFF\nChain0 = 0102030405060708\n\n[other]\nA=1\n");
  // The first line names a key path present in the document that follows, for example
  // main:log_level, and the document starts on the next line. The JSON seeds below follow the same
  // layout.
  seed("fuzz_velora_ini", "ini", "main:log_level\n[main]\nlog_level=2\nport=6001\n\n[crl]\nurl=http://127.0.0.1/\n");
  seed("fuzz_velora_json", "json", "main:log:level\n{\"main\": {\"log\": {\"level\": 2, \"file\": \"a.log\"}, \"on\": true}}\n");
  seed("fuzz_testkey_jsonconfig", "global.json",
       "LogLevel\n{\n   \"tavi_testkey\" : {\n      \"LogLevel\" : \"2\",\n      \"AutoCheck\" : \"1\"\n   },\n   \"other\" : 1\n}\n");
  seed("fuzz_testkey_jsonconfig", "number", "Port\n{\"tavi_testkey\": {\"Port\": 6001, \"List\": [1, 2]}}");
  // A switch the file lacks: its default is written back beside the others.
  seed("fuzz_testkey_jsonconfig", "missing", "debuglog\n{\"tavi_testkey\": {\"test\": \"0\"}, \"other\": {}}");
  // One client per line, written as number:version.
  seed("fuzz_tavi_ua_clients", "clients.txt", "1:1.0.0.1\n3:2.1.0.5\n7:1.0.0.7\n");
  // The entry's length, the entry, then the client list it meets.
  seed("fuzz_tavi_ua_registration", "new", "\x0a" "5:UserTool" "9:RootTool,7:1.0.0.7");
  seed("fuzz_tavi_ua_registration", "known", "\x0a" "9:RootTool" "5:UserTool,9:RootTool\r\n1:x");
  // The first byte's 48s give the room: 0 root's, 1 the console user's, 2 another user's.
  seed("fuzz_tavi_ua_registration", "other", "\x6a" "5:UserTool" "9:RootTool,7:1.0.0.7");
  // The s suffix keeps the embedded NULs between the records.
  seed("fuzz_tavi_user_act_store", "records",
       "0,19,a\r\n3,18,2026-01-01 10:20:30,0,null,tool.exe,7,0\r\nnot a record\r\n\0\0\0-1,20,t,0,x\r\n0,1"s);
  // Records naming their client by its entry, written before it was registered.
  seed("fuzz_tavi_user_act_store", "entries",
       "1:3.1.0.1,19,2026-01-01 10:20:30,0,n,CPSignHash,CN=x,1,2,AQ==,Ag==\r\n-5:x,20,t,0,n\r\n0,19,a\r\n"
       "1:3.1.0.1,19,b\r\n1:3,1\r\n");
  // A first field of more digits than an entry holds, before a colon.
  seed("fuzz_tavi_user_act_store", "long-number", "-8888888888888888888888888888888888888888:x,1,\r\n0,1,a\r\n");
  // Lines end in \r\r\n.
  seed("fuzz_velora_disk_serials", "wmic", "SerialNumber  \r\r\nWD-WCC4N1234567  \r\r\n0000_0000_0100_0000  \r\r\n\r\r\n");
  // The escape is split from the text because a following C or hex letter would otherwise extend
  // the hex escape.
  seed("fuzz_skf_key_value", "subject", "\x20" "CN\nC=CN; O=TAVI; OU=Users; CN=tavi user; E=user@tavi.example");
  seed("fuzz_skf_key_value", "comma", "\x08" "O\nCN=a,O=TAVI Public CA1,C=CN");
  // The first line names a variable, then NUL-terminated NAME=value entries follow. The s suffix
  // keeps the NULs.
  seed("fuzz_winport_environ", "home", "HOME\nPATH=/usr/bin\0HOME=/home/tavi\0WINPORT_ROOT=/var/lib/winport\0"s);
  {
    // Real /proc/self/stat texts: under this program's own name, and under names a program of
    // another user may take.
    char own[16] = {};
    ::prctl(PR_GET_NAME, own);
    // The process name appears in parentheses in the second field of /proc/self/stat. Names
    // containing ')', '(' or a newline make that field hard to delimit. PR_SET_NAME keeps only the
    // first 15 bytes of each name.
    const std::pair<const char*, const char*> names[] = {
        {"own", own}, {"parentheses", "a) (b"}, {"fields", "x) Z 1 (\n) R 1 "}, {"empty", ""}};
    for (const auto& [label, name] : names) {
      ::prctl(PR_SET_NAME, name);
      // Each seed is the live stat text read just after the rename, so its numbers differ from run
      // to run.
      seed("fuzz_winport_proc_stat", label, read_file("/proc/self/stat"));
    }
    ::prctl(PR_SET_NAME, own);
  }
  // Key=value lines, a blank line, then NUL-terminated environment entries. The s suffix keeps the
  // NULs.
  seed("fuzz_winport_registration", "agent",
       "pid=4242\nstart=123456\nuid=0\n\nHOME=/home/tavi\0DISPLAY=:0\0WINPORT_SESSION=1\0"s);

  // ---- replies and records of servers, keys and devices ----
  seed("fuzz_stamp_reply", "ok.json", "{\"errorCode\":\"0\",\"errorMsg\":\"success\"}");
  seed("fuzz_stamp_reply", "fail.json", "{\"errorCode\":\"1002\",\"errorMsg\":\"stamp refused\",\"data\":[1,2]}");
  // Four replies that differ only in msg_type, from 1 to 4.
  for (int type = 1; type <= 4; ++type)
    seed("fuzz_update_reply", "type" + std::to_string(type),
         "{\"msg_type\":" + std::to_string(type) +
             ",\"resp_msg\":1,\"softName\":\"tavi\",\"file_size\":100,\"downloaded\":50,\"ratio\":50,\"speed\":3,"
             "\"err_code\":0,\"errmsg\":\"\",\"version\":\"1.0.0.1\",\"url\":\"http://127.0.0.1/u\"}");
  seed("fuzz_info_payload", "request.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><root><item name=\"cmd\">query</item><item "
       "name=\"sn\">DISAID-SM2-0001</item></root>");
  seed("fuzz_info_payload", "flat.xml", "<root><cmd>query</cmd><sn>0001</sn><certCount>2</certCount></root>");
  {
    // SOAP 1.2 replies of the information system: a result, a fault, and a chunked result.
    const std::string open =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope "
        "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:ns1=\"http://is.ca.example.cn/services/TAVIServiceRoomOnlineService\"><SOAP-ENV:Body>";
    const std::string close = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
    // The inner response is XML escaped with entities inside the return element.
    const std::string result = open +
                               "<ns1:execClientCommandResponse><ns1:return>&lt;response&gt;&lt;code&gt;0&lt;/"
                               "code&gt;&lt;sn&gt;0001&lt;/sn&gt;&lt;/response&gt;</ns1:return></"
                               "ns1:execClientCommandResponse>" +
                               close;
    const std::string fault = open +
                              "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Receiver</SOAP-ENV:Value></"
                              "SOAP-ENV:Code><SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">busy</SOAP-ENV:Text></"
                              "SOAP-ENV:Reason></SOAP-ENV:Fault>" +
                              close;
    // Content-Length is computed from the body, so it always matches the body.
    auto http = [](const std::string& status, const std::string& body) {
      return "HTTP/1.1 " + status + "\r\nServer: tavi\r\nContent-Type: application/soap+xml; charset=utf-8\r\n" +
             "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    };
    seed("fuzz_info_envelope", "result", http("200 OK", result));
    seed("fuzz_info_envelope", "fault", http("500 Internal Server Error", fault));
    char size_line[16];
    // The chunk size is written in hex with CRLF. The buffer of 16 bytes holds any size_t in hex
    // plus CRLF and the NUL. A zero-size chunk then ends the body.
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", result.size());
    seed("fuzz_info_envelope", "chunked",
         "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml\r\nTransfer-Encoding: chunked\r\n\r\n" +
             std::string(size_line) + result + "\r\n0\r\n\r\n");
  }
  // Content-Length 5 matches "hello". The chunked seed's single 4-byte chunk is "TAVI". The
  // continue seed puts an interim 100 response before a final one.
  seed("fuzz_winport_winhttp", "ok",
       "HTTP/1.1 200 OK\r\nContent-Type: application/pkix-crl\r\nContent-Length: 5\r\nSet-Cookie: a=1\r\n"
       "Set-Cookie: b=2\r\n\r\nhello");
  seed("fuzz_winport_winhttp", "chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n4\r\nTAVI\r\n0\r\n\r\n");
  seed("fuzz_winport_winhttp", "redirect",
       "HTTP/1.1 302 Found\r\nLocation: /crl/other.crl\r\nContent-Length: 0\r\n\r\n");
  seed("fuzz_winport_winhttp", "continue", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 404 Not Found\r\n\r\n");
  // Lengths are given explicitly because of the embedded NULs. The first line is 18 bytes, and the
  // second piece is 3 + 12 + 2 = 17 bytes.
  seed("fuzz_devprobe_last_key", "entry",
       bytes("vid_096e&pid_0803\n", 18) + bytes("\x01\x01\x07TAVI USB Key\0\0", 17) +
           bytes("\x03\x00\x02\x10\x00\x00\x00", 7) + bytes("\x05\x00\x02\x01\x00\x00\x00", 7));
  // "Card" is split from "\x03" because C and a are hex digits and would otherwise join the
  // escape.
  seed("fuzz_devprobe_last_key", "switched_off",
       bytes("Vid_1234&Pid_ABCD\n", 18) + bytes("\x00\x00\x02\x01\x00\x00\x00", 7) +
           bytes("\x02\x01\x03" "Card\0\0", 9) + bytes("\x04\x00\x02\xE9\x03\x00\x00", 7));
  // The selector byte is split from the text because the digit 2 would otherwise join the hex
  // escape.
  seed("fuzz_smtp_reply", "multi", "\x05" "250-smtp.tavi.example\r\n250-PIPELINING\r\n250 8BITMIME\r\n");
  seed("fuzz_smtp_reply", "greeting", "\x02" "220 smtp.tavi.example ESMTP ready\r\n");
  {
    // An MX answer: one question, two answers with a compressed name.
    bytes q = bytes("\x12\x34\x81\x80\x00\x01\x00\x02\x00\x00\x00\x00", 12) + bytes("\x04tavi\x07" "example\x00", 14) +
              bytes("\x00\x0F\x00\x01", 4);
    // Each answer names 0xC00C, a pointer to offset 12 where the question name starts, with type
    // MX, class 1 and a TTL of 0x0E10 (3600). RDLENGTH is computed from the preference plus the
    // name, for example 2 + 7 = 9 for mail.
    auto mx = [](uint16_t pref, const bytes& name) {
      bytes rdata = be16(pref) + name;
      return bytes("\xC0\x0C\x00\x0F\x00\x01\x00\x00\x0E\x10", 10) + be16(uint32_t(rdata.size())) + rdata;
    };
    seed("fuzz_mx_reply", "answer", q + mx(10, bytes("\x04mail\xC0\x0C", 7)) + mx(20, bytes("\x03mx2\xC0\x0C", 6)));
  }
  // This follows the label layout used for the key files. 0A is the 10-byte text "LAB_DISAID", and
  // be16(15) is the length of "DISAID-SM2-0001". In the cert seed, 07 is the length of "CA_CERT".
  seed("fuzz_vkey_label", "text", bytes("\x01\x0A\x03\x03", 4) + be16(15) + "LAB_DISAID" + "DISAID-SM2-0001");
  seed("fuzz_vkey_label", "cert", bytes("\x01\x07\x09\x03", 4) + be16(uint32_t(m.ca_sm2.size())) + "CA_CERT" + m.ca_sm2);
  // Every .json profile in the fixture folder becomes a seed, alongside one hand-written profile.
  for (const auto& e : fs::directory_iterator(g_fixtures))
    if (e.path().extension() == ".json") seed("fuzz_vkey_profile", e.path().filename().string(), read_file(e.path()));
  seed("fuzz_vkey_profile", "files.json", "{\"files\": [{\"file\": \"sm2_sig.der\", \"id\": 1}]}");
  {
    // The key server's requests (side 0) and answers (side 1, the row's number first).
    namespace wire = vkey::wire;
    // The leading byte selects the side: 0 is followed by an encoded request, while 1 is followed
    // by a 16-bit little-endian operation number and an answer body.
    auto text = [](const wire::writer& w) { return bytes(w.out.begin(), w.out.end()); };
    wire::writer bind, login, sign;
    wire::put_request<wire::op_bind>(bind, std::string("K1"), uint64_t(3));
    wire::put_request<wire::op_login>(login, int32_t(2), wire::secret(reinterpret_cast<const uint8_t*>("12345678"), 8));
    wire::put_request<wire::op_saf_sign>(sign, std::string("SM2_CONTAINER"), uint32_t(2), vkey::bytes(32, 0x5A));
    seed("fuzz_vkey_wire", "bind", bytes(1, '\0') + text(bind));
    seed("fuzz_vkey_wire", "login", bytes(1, '\0') + text(login));
    seed("fuzz_vkey_wire", "saf_sign", bytes(1, '\0') + text(sign));
    wire::writer certs;
    std::vector<vkey::saf_cert_entry> list(2);
    // The comma operator sets three fields in one statement. list[1] copies list[0] and changes
    // only usage.
    list[0].container = "SM2_CONTAINER", list[0].usage = 1, list[0].alg_code = 40;
    list[0].der = vkey::bytes(m.sm2_sig.begin(), m.sm2_sig.end());
    list[1] = list[0], list[1].usage = 2;
    // An answer body is an int32 status followed by the payload. The check answer pairs status
    // -113 with a default key_state.
    wire::put(certs, int32_t(0));
    wire::put(certs, list);
    seed("fuzz_vkey_wire", "certificates", bytes("\x01", 1) + le16(wire::op_saf_certificates::number) + text(certs));
    wire::writer state;
    wire::put(state, int32_t(-113));
    wire::put(state, vkey::key_state());
    seed("fuzz_vkey_wire", "check", bytes("\x01", 1) + le16(wire::op_check_present::number) + text(state));
  }
  {
    // vpcd: power on, reset, ATR, then SELECT and GET DATA APDUs (2-byte big-endian lengths).
    bytes vpcd = be16(1) + bytes(1, '\x01') + be16(1) + bytes(1, '\x04');
    const bytes select = bytes("\x00\xA4\x04\x00\x05\xA0\x00\x00\x00\x03", 10);
    const bytes get = bytes("\x80\xCA\x00\x00\x00", 5);
    vpcd += be16(uint32_t(select.size())) + select + be16(uint32_t(get.size())) + get;
    seed("fuzz_vkey_card", "vpcd", bytes(1, '\x01') + vpcd);
    // HID: one command report (report id 0, length, APDU).
    bytes report = bytes(1, '\0') + bytes(1, char(select.size())) + select;
    report.resize(65, '\0');
    seed("fuzz_vkey_card", "hid", bytes(1, '\x00') + report);
  }
  {
    bytes report(65, '\0');
    // A single 65-byte report.
    report[1] = 0x00, report[2] = 0x04, report[3] = char(0x90), report[4] = 0x00;
    seed("fuzz_devprobe_reply", "short", bytes("\x00\x10", 2) + report);
    // Three 65-byte reports, each filled with 0x30 + i so the chunks can be told apart. Only the
    // first has 0x80 in byte 1.
    bytes long_reply = bytes("\x01\x40", 2);
    for (int i = 0; i < 3; ++i) {
      bytes r(65, char(0x30 + i));
      r[0] = 0, r[1] = char(i == 0 ? 0x80 : 0x00), r[2] = char(0xB4);
      long_reply += r;
    }
    seed("fuzz_devprobe_reply", "chained", long_reply);
  }
  // Backslashes are doubled in the source, so the text holds single-backslash device paths.
  seed("fuzz_winport_hub_entry", "entry",
       "id=NK1\nvid=2414\npid=2051\nversion=256\nserial=0001\nusb_path=\\\\?\\usb#vid_096e&pid_0803#0001\nhid_path=\\\\?"
       "\\hid#vid_096e&pid_0803\nusb_instance=USB\\VID_096E\nhid_instance=HID\\VID_096E\nfeature_len=65\ninput_len=65\n"
       "output_len=65\ndescription=TAVI key\nfriendly_name=TAVI key\ndriver_key={745a17a0}\\0001\nendpoint=sock:/tmp/"
       "nk1.sock\ngeneration=3\n");
  {
    // Window bus: a request with 8 bytes of data, and a reply.
    bytes request = le32(0x52425057) + le16(1) + le16(2) + bytes(8, '\0') + le32(0x400) + le32(8) + bytes(16, '\0') +
                    "payload!";
    // Overwrites the 8 zero bytes at offset 8, right after the 32-bit and two 16-bit fields.
    request.replace(8, 8, bytes("\x01\x00\x01\x00\x00\x00\x00\x00", 8));
    seed("fuzz_winport_bus", "request", request);
    seed("fuzz_winport_bus", "reply", le32(0x41425057) + le32(0) + bytes(8, '\0'));
    seed("fuzz_winport_service_control", "stop", bytes(1, '\x03') + le32(0x52535357) + le32(1) + le32(0) + le32(0));
    // le32(4) matches the 4-byte "data" that follows.
    seed("fuzz_winport_service_control", "event",
         bytes(1, '\x05') + le32(0x52535357) + le32(11) + le32(0x8000) + le32(4) + "data");
  }
  {
    // Window-bus requests of each kind to the fuzzer's window (its thread for a thread message:
    // target 0), with and without data, from its own user (mode 0) or another (1), on the listener
    // (0) or the window thread's socket (2).
    using namespace winport::wbus;
    // The header from request_header is copied byte for byte, so the seed follows the host's
    // in-memory layout of wire_request. Every request uses message 0x8001, wparam 0x1234 and
    // lparam -7.
    auto request = [](uint16_t kind, uint32_t msg, uint64_t wparam, int64_t lparam, const bytes& data) {
      wire_request h = request_header(kind, 0, msg, uint32_t(data.size()), wparam, lparam);
      return bytes(reinterpret_cast<const char*>(&h), sizeof h) + data;
    };
    const struct {
      const char* name;
      char mode;
      uint16_t kind;
      const char* data;
    } requests[] = {{"post", 0, kPost, ""},         {"post_data", 0, kPost, "copied bytes"},
                    {"send", 0, kSend, ""},         {"send_thread_socket", 2, kSend, ""},
                    {"post_thread", 0, kPostThread, ""}, {"post_quiet", 2, kPostQuiet, ""},
                    {"post_quiet_data", 2, kPostQuiet, "held bytes"}, {"post_other_user", 1, kPost, "x"},
                    {"send_other_user", 3, kSend, ""}};
    // Each seed is the mode byte followed by the request.
    for (const auto& q : requests)
      seed("fuzz_winport_window_request", q.name,
           bytes(1, q.mode) + request(q.kind, 0x8001, 0x1234, -7, std::string(q.data)));
  }
  {
    // A started service's record (its start pending, this process's) and the environment the
    // manager gives it, with and without start arguments.
    winport::svc::Record r;
    r.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    r.status.dwCurrentState = SERVICE_START_PENDING;
    r.status.dwWaitHint = 2000;
    r.status.dwProcessId = 4242;
    r.proc_start = 123456;
    r.started_ms = 1700000000000;
    const bytes record = winport::svc::encode_record(r);
    // Joins the environment entries, each ending in a NUL.
    auto block = [](const std::vector<std::string>& env) {
      bytes out;
      for (const std::string& e : env) out += e + '\0';
      return out;
    };
    seed("fuzz_winport_service_start", "no_arguments", record + block(winport::svc::start_environment(L"TaviSvc", {})));
    // The arguments include non-ASCII text, one with a blank and an empty one.
    seed("fuzz_winport_service_start", "arguments",
         record + block(winport::svc::start_environment(L"TaviAdapter", {L"-debug", L"证书", L"a b", L""})));
    r.connected = 1;
    r.status.dwCurrentState = SERVICE_RUNNING;
    seed("fuzz_winport_service_start", "running",
         winport::svc::encode_record(r) + block(winport::svc::start_environment(L"Svc", {L"--port=9000"})));
  }
  {
    // HID report descriptors: the keys' vendor page (64-byte reports), a keyboard with report
    // ids, and one with pushed and popped globals.
    const uint8_t vendor[] = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02,
                              0x91, 0x02, 0xB1, 0x02, 0xC0};
    const uint8_t keyboard[] = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29,
                                0xE7, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01,
                                0x75, 0x08, 0x81, 0x01, 0x85, 0x02, 0x95, 0x05, 0x75, 0x01, 0x91, 0x02, 0x95,
                                0x01, 0x75, 0x03, 0x91, 0x01, 0xC0};
    const uint8_t pushed[] = {0x75, 0x08, 0x95, 0x10, 0xA4, 0x96, 0x00, 0x01, 0xB1, 0x02, 0xB4, 0x81, 0x02,
                              0xFE, 0x02, 0x10, 0xAA, 0xBB};
    // Each descriptor is passed whole, with its length taken from sizeof.
    seed("fuzz_winport_hid_descriptor", "vendor", bytes(reinterpret_cast<const char*>(vendor), sizeof vendor));
    seed("fuzz_winport_hid_descriptor", "keyboard", bytes(reinterpret_cast<const char*>(keyboard), sizeof keyboard));
    seed("fuzz_winport_hid_descriptor", "pushed", bytes(reinterpret_cast<const char*>(pushed), sizeof pushed));
  }
  {
    // Stored certificate properties: the provider record (version, type, flags, key spec, two
    // texts as flag + UTF-16 bytes, parameters) and a friendly name.
    auto text = [](const std::string& ascii) {
      bytes utf16;
      for (char c : ascii) utf16 += bytes{c, '\0'};
      return le32(1) + le32(uint32_t(utf16.size())) + utf16;
    };
    bytes prov = le32(1) + le32(1) + le32(0) + le32(2) + text("SM2_CONTAINER") + text("TAVI CSP") + le32(1) + le32(7) +
                 le32(0) + le32(4) + "1234";
    // The selector byte picks the property: 0 is the provider record, 1 a friendly name in UTF-16
    // (the s suffix keeps the NULs), and 2 a 20-byte value.
    seed("fuzz_winport_cert_props", "prov_info", bytes(1, '\0') + prov);
    seed("fuzz_winport_cert_props", "friendly", bytes(1, '\x01') + "T\0A\0V\0I\0"s);
    seed("fuzz_winport_cert_props", "hash", bytes(1, '\x02') + bytes(20, '\x42'));
  }
  seed("fuzz_winport_version", "library", elf_with_version(false));
  seed("fuzz_winport_version", "program", elf_with_version(true));
  // Lengths are explicit because of the NULs. Each "\0" is split from the next digit, since "\01"
  // would otherwise be read as one octal escape.
  seed("fuzz_winport_variant", "clsid", bytes(1, '\x07') + bytes("{\0" "1\0" "2\0" "3\0" "}\0", 10));
  seed("fuzz_winport_variant", "number", bytes(1, '\x01') + bytes("4\0" "2\0", 4));
  {
    // SM4: mode, piece size, key, IV, then two blocks.
    bytes head = bytes("\x01\x07", 2) + bytes(16, '\x01') + bytes(16, '\x02');
    seed("fuzz_sm4_decrypt", "cbc", head + bytes(32, '\x5C'));
    seed("fuzz_sm4_decrypt", "ecb", bytes("\x00\x10", 2) + bytes(32, '\x03') + bytes(16, '\x6A'));
    // A key setup followed by two operations, each carrying 32 bytes.
    seed("fuzz_cng_sm4_provider", "ops", bytes("\x00\x01\x00\x10", 4) + bytes(16, '\x33') + bytes("\x02\x00\x01", 3) +
                                             bytes(32, '\x44') + bytes("\x03\x00\x01", 3) + bytes(32, '\x55'));
  }

  // ---- the adapter protocol ----
  for (bool sm2 : {false, true}) {
    // XML signature documents of the SAF library, RSA with SHA-256 and SM2 with SM3.
    const bytes& cert = sm2 ? m.sm2_sig : m.rsa_sig;
    tavi_saf::xml_signature s;
    s.data.assign(content.begin(), content.end());
    s.digest.assign(32, 0x3D);
    // 256 bytes is the size of an RSA-2048 signature. Every digest is 32 bytes.
    s.signature.assign(sm2 ? 72 : 256, 0x5E);
    s.cert.assign(cert.begin(), cert.end());
    s.digest_uri = tavi_saf::digest_uri(sm2 ? 1 : 4);
    s.signature_uri = tavi_saf::signature_uri(sm2, sm2 ? 1 : 4);
    seed("fuzz_saf_xml", sm2 ? "sm2.xml" : "rsa.xml", tavi_saf::write_xml_signature(s));
  }
  // Each row of the call table gives seeds to five fuzzers under the row's name.
  for (const adapter::CallRow& row : adapter::kCallTable) {
    const bytes request = call_body(row, false), reply = call_body(row, true);
    const std::string name = row.name;
    seed("fuzz_adapter_codec", name, request);
    seed("fuzz_adapter_dispatch", name, le16(row.api_type) + request);
    // The row's position, found by pointer difference, is sent as one byte. Positions above 255
    // wrap in that byte.
    const size_t index = size_t(&row - adapter::kCallTable);
    seed("fuzz_adapter_proxy_reply", name, bytes{char(index), char(0x05)} + reply);
    // Three frames back to back: the request, an empty body of the same type, and the request
    // again under type 1.
    seed("fuzz_service_frames", name, frame(row.api_type, request) + frame(row.api_type, bytes()) + frame(1, request));
    seed("fuzz_proxy_frames", name, frame(100, reply) + frame(100, bytes()));
  }
  // ---- texts and answers from other users, web pages, tokens and pcscd ----
  {
    const bytes& cert = m.rsa_sig;
    const bytes text = b64(cert);
    bytes pem = "-----BEGIN CERTIFICATE-----\n";
    // Base64 split into 64-character lines between the PEM markers. The sm2_pem seed below keeps
    // its Base64 on one line with CRLF ends.
    for (size_t i = 0; i < text.size(); i += 64) pem += text.substr(i, 64) + "\n";
    pem += "-----END CERTIFICATE-----\n";
    seed("fuzz_winport_query", "der", bytes(1, '\x02') + cert);
    seed("fuzz_winport_query", "pem", bytes(1, '\x00') + pem);
    seed("fuzz_winport_query", "base64", bytes(1, '\x01') + text);
    seed("fuzz_winport_query", "sm2_pem", bytes(1, '\x01') + "-----BEGIN CERTIFICATE-----\r\n" + b64(m.sm2_sig) +
                                             "\r\n-----END CERTIFICATE-----\r\n");
    // Selectors 0 to 2 carry UTF-16 text. Selectors 3 to 5 carry raw bytes: text with an embedded
    // NUL (kept by the s suffix), the first 64 bytes of DER, and XML containing non-ASCII UTF-8.
    seed("fuzz_sof_com_args", "pin", bytes(1, '\x00') + utf16("12345678"));
    seed("fuzz_sof_com_args", "base64", bytes(1, '\x01') + utf16(text));
    seed("fuzz_sof_com_args", "plain", bytes(1, '\x02') + utf16("SM2_CONTAINER"));
    seed("fuzz_sof_com_args", "put_text", bytes(1, '\x03') + "TAVI seed\0tail"s);
    seed("fuzz_sof_com_args", "put_base64", bytes(1, '\x04') + cert.substr(0, 64));
    seed("fuzz_sof_com_args", "xml", bytes(1, '\x05') + "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xE4\xB8\xAD</a>");
  }
  seed("fuzz_velora_client_info", "ofile.xml",
       bytes(1, '\x01') + "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<script>\n  <versiontype type=\"3\" "
                          "version=\"2.1.0\"/>\n</script>\n");
  seed("fuzz_velora_client_info", "cipher", bytes(1, '\x00') + bytes(24, '\x5C'));
  // The first byte selects the reader. Selectors 0 and 1 take UTF-16 text, while 2 and 4 take
  // bytes as written.
  seed("fuzz_small_readers", "command_line", bytes(1, '\x00') + utf16("\"/opt/tavi/x y\" /install -q \"a b\" c\\\"d"));
  seed("fuzz_small_readers", "service_switches", bytes(1, '\x01') + utf16("/Uninstall /q"));
  seed("fuzz_small_readers", "subject", bytes(1, '\x02') + "CN=tavi user,O=TAVI;OU=Users:C=CN,E=user@tavi.example");
  seed("fuzz_small_readers", "subject_wide", bytes(1, '\x03') + utf16("CN=tavi user,O=TAVI Public CA1;C=CN"));
  seed("fuzz_small_readers", "user_list", bytes(1, '\x04') + "RSA2048 Test User||SM2_CONTAINER&&&Other||RSA_CONTAINER");
  {
    // The adapter service's switches: UTF-8 arguments joined by blanks, or wide units of four bytes.
    const std::pair<const char*, const char*> lines[] = {
        {"regserver", "-RegServer"},
        {"unregserver", "/UnregServer"},
        {"regserver_per_user", "-regserverperuser"},
        {"unregserver_per_user", "/UNREGSERVERPERUSER"},
        {"service", "-Service Tcpip Dhcp"},
        {"service_slash", "/service  Lanman-x /Embedding"},
        {"embedding", "-Embedding"},
        {"quoted", "\"/opt/tavi/tavi_api_adapter_svc\" \"-Service\" RPCSS -RegServerX"},
        {"spacing", "  \t-service\t\tA   B\r\n C  "},
        {"wide", "-service Dienst\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xEF\xBC\x8DRegServer"},
    };
    // Selector 0 is followed by the UTF-8 line as written.
    for (const auto& [label, line] : lines) seed("fuzz_adapter_command_line", label, bytes(1, '\0') + line);
    bytes wide(1, '\x01');
    // Selector 1 is followed by each code point as a 32-bit little-endian unit, including one
    // above the 16-bit range.
    for (char32_t c : std::u32string(U"/Service A\u00A0B\u3000C\U0001F600 -x")) wide += le32(uint32_t(c));
    seed("fuzz_adapter_command_line", "wide_units", wide);
  }
  seed("fuzz_velora_registry", "text", bytes(1, '\x00') + "C:\\Program Files\\TAVI\0"s);
  // The UTF-16 text ends with a 2-byte terminator.
  seed("fuzz_velora_registry", "wide_text", bytes(1, '\x00') + utf16("q7wr2x9kt4pz8ymc3vb6hn5d") + bytes(2, '\0'));
  seed("fuzz_velora_registry", "binary", bytes(1, '\x01') + bytes("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  seed("fuzz_velora_registry", "dword", bytes(1, '\x02') + le32(7));
  // Selectors: 0 text, 1 binary, 2 a 32-bit number, 4 NUL-separated strings ending in an empty
  // one.
  seed("fuzz_velora_registry", "multi", bytes(1, '\x04') + "one\0two\0\0"s);
  seed("fuzz_tavi_sign_ini", "sign", "; signing cipher\r\n[sign]\r\nkey = 00112233445566778899AABBCCDDEEFF\r\n"
                                     "iv=0f0e0d0c0b0a09080706050403020100\r\n");
  // A spaced section name, an = with spaces around it and a # comment line.
  seed("fuzz_tavi_sign_ini", "other", "[other]\nkey=zz\n\n[ sign ]\niv = 00\n# note\n");
  // 16 is the length of "skf:1;csp:2;a:3" (15 bytes) plus its NUL. The empty seed gives 0.
  seed("fuzz_tavi_module_status", "entries", le32(16) + "skf:1;csp:2;a:3\0"s);
  seed("fuzz_tavi_module_status", "empty", le32(0) + bytes(4, '\0'));
  {
    // A token over PC/SC: the reader list, then replies (a challenge, then OK and an error).
    const bytes ok("\x90\x00", 2);
    // Every piece is a 2-byte big-endian length followed by its bytes. The reader list is
    // NUL-separated and ends with an extra NUL.
    auto piece = [](const bytes& b) { return be16(uint32_t(b.size())) + b; };
    const bytes readers = "FT USB TOKEN 3000GM 0\0Other Reader 00 00\0\0"s;
    seed("fuzz_ft_command", "pcsc", bytes(1, '\x02') + piece(readers) + piece(bytes(8, '\x11') + ok) +
                                        piece(ok) + piece(bytes("\x01\x02\x90\x00", 4)) + piece(ok));
    seed("fuzz_ft_command", "pcsc_t0", bytes(1, '\x04') + piece("") + piece("\x61\x08") + piece("\x6A\x82"));
    // Over HID: 65-byte reports of report id, total, offset and chunk length, then the data.
    auto report = [](const bytes& reply) {
      // Report id 0, then total length, offset 0 and chunk length, all 16-bit big-endian, then the
      // reply, padded to 65 bytes.
      bytes r = bytes(1, '\0') + be16(uint32_t(reply.size())) + be16(0) + be16(uint32_t(reply.size())) + reply;
      r.resize(65, '\0');
      return r;
    };
    seed("fuzz_ft_command", "hid", bytes(1, '\x01') + piece("") + piece(report(bytes(8, '\x22') + ok)) +
                                       piece(report(ok)) + piece(report("\x6A\x81")) +
                                       piece(report(ok)));
    // The first byte selects what the input is. Two 16-bit big-endian values follow, then the
    // bytes.
    seed("fuzz_winport_pcsc", "readers", bytes(1, '\x00') + be16(40) + be16(40) + "FT USB TOKEN 3000GM 0\0Reader B\0\0"s);
    seed("fuzz_winport_pcsc", "short_list", bytes(1, '\x02') + be16(8) + be16(4) + "ABC\0DEF\0"s);
    seed("fuzz_winport_pcsc", "reply", bytes(1, '\x01') + be16(0) + be16(4) + bytes("\x01\x02\x90\x00", 4));
    seed("fuzz_winport_pcsc", "reply_status", bytes(1, '\x03') + be16(0) + be16(2) + ok);
  }
  // Succeeds only when at least one seed was written and no step came out empty.
  return g_written > 0 && !g_empty ? 0 : 1;
}
