// Revocation lists as the certificate manager downloads them or finds them stored: decoded for
// their next update and issuer, then checked against the machine's CA certificates of that issuer
// (the fixture set's authorities, trusted on the machine at start), then used for a certificate.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "velora/xbuffer.h"
#include "velora/xcert_parse.h"
#include "winport/cert.h"
#include "winport/fs.h"

namespace {

std::string fixture(const std::string& name) {
  std::ifstream f(std::string(TAVI_FIXTURE_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The authorities trusted on the machine and the certificate checked against each list.
xbuffer prepare() {
  winport::set_root(fuzz_support::temp_folder());
  HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (!root) std::abort();
  for (const char* ca : {"ca_norvale.der", "ca_public1.der", "ca_certora.der"}) {
    const std::string der = fixture(ca);
    if (der.empty() || !CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING,
                                                         reinterpret_cast<const BYTE*>(der.data()), DWORD(der.size()),
                                                         CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      std::abort();
  }
  CertCloseStore(root, 0);
  const std::string leaf = fixture("rsa2048_sig.der");
  xbuffer cert;
  cert.assign(reinterpret_cast<const uint8_t*>(leaf.data()), uint32_t(leaf.size()));
  return cert;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const xbuffer cert = prepare();
  if (size > (1u << 20)) return 0;
  xbuffer list;
  list.assign(data, uint32_t(size));  // exactly the input, so reads past it are caught
  xcert_crl_info info;
  const int parsed = xcert_parse_crl(list.data(), list.length(), info);
  if (parsed != 0 && parsed != -100) std::abort();
  if (parsed != 0) return 0;
  const int signer = xcert_verify_crl_signer(list.data(), list.length());
  if (signer != 0 && signer != -100) std::abort();
  xcert_revoked_info revoked;
  const int rv = check_is_revoked(cert, list, revoked);
  if (rv != 0 && rv != -301 && rv != -100 && rv != -101) std::abort();
  if (rv == 0 && signer != 0) std::abort();  // a list no authority signed is never used
  return 0;
}
