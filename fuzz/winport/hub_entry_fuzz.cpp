// Device hub entries as every process reads them from the shared hub folder: an entry that parses
// writes back to a text that parses to the same entry.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hub_entry.h"

namespace {
bool same(const winport::hub_entry& a, const winport::hub_entry& b) {
  return a.id == b.id && a.vid == b.vid && a.pid == b.pid && a.version == b.version && a.serial == b.serial &&
         a.usb_path == b.usb_path && a.hid_path == b.hid_path && a.usb_instance == b.usb_instance &&
         a.hid_instance == b.hid_instance && a.feature_len == b.feature_len && a.input_len == b.input_len &&
         a.output_len == b.output_len && a.description == b.description && a.friendly_name == b.friendly_name &&
         a.driver_key == b.driver_key && a.endpoint == b.endpoint && a.generation == b.generation;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  winport::hub_entry e;
  if (!winport::hub_parse_entry(text, e)) return 0;
  if (!e.endpoint.empty() && e.endpoint.compare(0, 5, "sock:") != 0) std::abort();
  winport::hub_entry again;
  if (!winport::hub_parse_entry(winport::hub_entry_text(e), again) || !same(e, again)) std::abort();
  return 0;
}
