// Drives the SAF configuration reader with the input as the file's text, then decodes every
// root-CA entry (and the whole input) as Base64 and compares each certificate with itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "saf_config.h"

namespace {

void compare_with_itself(const std::string& base64) {
  std::string der;
  if (!skf::base64_decode_groups(base64, der)) return;
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                  static_cast<DWORD>(der.size()));
  skf::compare_root_ca(der, c);
  if (c) CertFreeCertificateContext(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // zero-ended copy
  skf::saf_config c;
  skf::parse_saf_config(text.c_str(), c);
  if (c.root_ca_count > skf::kMaxRootCAs || c.device_lib_count > skf::kMaxDeviceLibs) __builtin_trap();
  for (const auto& t : c.root_cas) compare_with_itself(t);
  compare_with_itself(text);
  return 0;
}
