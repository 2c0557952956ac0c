// Revocation lists as the certificate manager downloads them or finds them stored: decoded for
// their next update and issuer, then checked against a fixed set of CA certificates (the fixture
// set's authorities) and used for a certificate of each. Only a list one of them signed goes on
// to the lookup of its signer in the machine's stores (where the same authorities are trusted),
// which is slow and would otherwise take every run.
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

xbuffer fixture(const std::string& name) {
  std::ifstream f(std::string(TAVI_FIXTURE_DIR) + "/" + name, std::ios::binary);
  const std::string der((std::istreambuf_iterator<char>(f)), {});
  if (der.empty()) std::abort();
  xbuffer out;
  out.assign(reinterpret_cast<const uint8_t*>(der.data()), uint32_t(der.size()));
  return out;
}

struct machine {
  std::vector<xbuffer> cas, leaves;
};

machine prepare() {
  machine m;
  winport::set_root(fuzz_support::temp_folder());
  HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (!root) std::abort();
  for (const char* ca : {"ca_norvale.der", "ca_public1.der", "ca_certora.der"}) {
    m.cas.push_back(fixture(ca));
    if (!CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, m.cas.back().data(), m.cas.back().length(),
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      std::abort();
  }
  CertCloseStore(root, 0);
  for (const char* leaf : {"rsa2048_sig.der", "sm2_sig.der"}) m.leaves.push_back(fixture(leaf));
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const machine m = prepare();
  if (size > (1u << 20)) return 0;
  xbuffer list;
  list.assign(data, uint32_t(size));  // exactly the input, so reads past it are caught
  xcert_crl_info info;
  const int parsed = xcert_parse_crl(list.data(), list.length(), info);
  if (parsed != 0 && parsed != -100) std::abort();
  if (parsed != 0) return 0;
  bool signed_list = false;
  for (const xbuffer& leaf : m.leaves) {
    const int verified = xcert_verify_crl(list, leaf, m.cas);
    if (verified != 0 && verified != -100) std::abort();
    xcert_revoked_info revoked;
    const int rv = check_is_revoked(leaf, list, m.cas, revoked);
    if (rv != 0 && rv != -301 && rv != -100 && rv != -101) std::abort();
    if ((rv == 0 || rv == -301) && verified != 0) std::abort();  // a list no authority signed is never used
    signed_list = signed_list || verified == 0;
  }
  if (!signed_list) return 0;
  if (xcert_verify_crl_signer(list.data(), list.length()) != 0) std::abort();  // the stores hold the same authorities
  xcert_revoked_info revoked;
  const int rv = check_is_revoked(m.leaves[0], list, revoked);
  if (rv != 0 && rv != -301 && rv != -100) std::abort();
  return 0;
}
