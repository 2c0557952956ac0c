// The product configuration (its root and CA certificates) read from a file of any content: it
// reads or throws the configuration error, and every certificate it lists was decoded.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "velora/exception.h"
#include "velora/tvproduct.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz_support::temp_folder() + "/product.xml";
  fuzz_support::write_file(path, data, size);
  tavi::product::product_config config;
  try {
    tavi::product::parse_config(path.c_str(), config);
  } catch (const velora::exception& e) {
    if (e.category != 34) std::abort();
    return 0;
  }
  for (const auto* list : {&config.root_cas, &config.cas})
    for (const auto& b : *list)
      if (!b || b->length() > b->capacity() || b->length() > size) std::abort();
  return 0;
}
