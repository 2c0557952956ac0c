// Revocation lists as the certificate manager downloads them or finds them stored: decoded for
// their next update and issuer, then checked against a fixed set of CA certificates (the two
// authorities of the fixture set's signing certificates) and used for the certificate its issuer
// gave. The lookup of the authorities in the machine's stores reads only the stores, not the
// list, and costs tens of milliseconds a run: it is left to the unit tests.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "velora/xbuffer.h"
#include "velora/xcert_parse.h"
#include "velora/xlog.h"

namespace {

xbuffer fixture(const std::string& name) {
  std::ifstream f(std::string(TAVI_FIXTURE_DIR) + "/" + name, std::ios::binary);
  const std::string der((std::istreambuf_iterator<char>(f)), {});
  if (der.empty()) std::abort();
  xbuffer out;
  out.assign(reinterpret_cast<const uint8_t*>(der.data()), uint32_t(der.size()));
  return out;
}

// The authorities and, for each, a certificate it issued.
struct machine {
  std::vector<xbuffer> cas, leaves;
  std::vector<std::string> issuers;  // the authorities' common names, as the list reader gives them
};

machine prepare() {
  xlog_set_flags(0, 0);  // the refusals' log lines
  machine m;
  for (const char* ca : {"ca_public1.der", "ca_certora.der"}) m.cas.push_back(fixture(ca));
  for (const char* leaf : {"rsa2048_sig.der", "sm2_sig.der"}) m.leaves.push_back(fixture(leaf));
  m.issuers = {"TAVI Public CA1", "TAVI Certora E1 CA"};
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
  // The certificate of the list's issuer (a list of another issuer is tried with the first).
  size_t which = 0;
  while (which < m.issuers.size() && m.issuers[which] != info.issuer_cn) ++which;
  const xbuffer& leaf = m.leaves[which < m.leaves.size() ? which : 0];
  xcert_revoked_info revoked;
  const int rv = check_is_revoked(leaf, list, m.cas, revoked);
  if (rv != 0 && rv != -301 && rv != -100 && rv != -101) std::abort();
  // A list no authority signed is never used.
  if ((rv == 0 || rv == -301) && xcert_verify_crl(list, leaf, m.cas) != 0) std::abort();
  return 0;
}
