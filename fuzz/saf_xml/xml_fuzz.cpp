// The SAF stand-in's reader of XML signature documents over any bytes: what it accepts with the
// library's own algorithm names writes back to a document that reads to the same values.
#include <cstddef>
#include <cstdint>

#include "xmlsig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavi_saf;
  xml_signature s;
  bool sm2 = false;
  if (read_xml_signature(data, size, s) != SAR_OK || !digest_of_uri(s.digest_uri) ||
      !signature_of_uri(s.signature_uri, sm2))
    return 0;
  std::string doc = write_xml_signature(s);
  xml_signature again;
  if (read_xml_signature(reinterpret_cast<const uint8_t*>(doc.data()), doc.size(), again) != SAR_OK ||
      again.data != s.data || again.digest != s.digest || again.signature != s.signature || again.cert != s.cert ||
      again.digest_uri != s.digest_uri || again.signature_uri != s.signature_uri)
    __builtin_trap();
  return 0;
}
