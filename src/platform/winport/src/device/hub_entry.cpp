/*
 * Turns a device hub entry into its file text and back. hub_entry_text writes every field as a
 * "name=value" line in one fixed order, and hub_parse_entry reads such text line by line into the
 * entry the caller passes. It sets text fields through one table of member pointers and 16-bit
 * numbers through another, checking each number with number. Fields the text does not name keep
 * whatever value the entry already had.
 */
#include "hub_entry.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace winport {
namespace {

// A decimal number of at most `max`; false for anything else.
bool number(const std::string& v, uint64_t max, uint64_t& out) {
  // More than 20 digits cannot fit 64 bits. The digit loop also refuses signs and spaces, which
  // strtoull would accept: "-1" would otherwise wrap to the largest value.
  if (v.empty() || v.size() > 20) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  errno = 0;
  unsigned long long n = std::strtoull(v.c_str(), nullptr, 10);
  // ERANGE catches 20-digit values above 2^64-1. `max` then bounds the field, so "65536" for vid
  // is refused against 0xFFFF.
  if (errno == ERANGE || n > max) return false;
  out = n;
  return true;
}

}  // namespace

std::string hub_entry_text(const hub_entry& e) {
  std::ostringstream o;
  // Values are written without escaping. A newline inside one would start a new line on reading,
  // so hub_publish refuses such entries before calling this.
  o << "id=" << e.id << "\nvid=" << e.vid << "\npid=" << e.pid << "\nversion=" << e.version << "\nserial=" << e.serial
    << "\nusb_path=" << e.usb_path << "\nhid_path=" << e.hid_path << "\nusb_instance=" << e.usb_instance
    << "\nhid_instance=" << e.hid_instance << "\nfeature_len=" << e.feature_len << "\ninput_len=" << e.input_len
    << "\noutput_len=" << e.output_len << "\ndescription=" << e.description << "\nfriendly_name=" << e.friendly_name
    << "\ndriver_key=" << e.driver_key << "\nendpoint=" << e.endpoint << "\ngeneration=" << e.generation << "\n";
  return o.str();
}

bool hub_parse_entry(const std::string& text, hub_entry& e) {
  struct text_field {
    const char* name;
    std::string hub_entry::*field;
  };
  static const text_field texts[] = {
      {"id", &hub_entry::id},
      {"serial", &hub_entry::serial},
      {"usb_path", &hub_entry::usb_path},
      {"hid_path", &hub_entry::hid_path},
      {"usb_instance", &hub_entry::usb_instance},
      {"hid_instance", &hub_entry::hid_instance},
      {"description", &hub_entry::description},
      {"friendly_name", &hub_entry::friendly_name},
      {"driver_key", &hub_entry::driver_key},
      {"endpoint", &hub_entry::endpoint},
  };
  struct short_field {
    const char* name;
    uint16_t hub_entry::*field;
  };
  static const short_field shorts[] = {
      {"vid", &hub_entry::vid},
      {"pid", &hub_entry::pid},
      {"version", &hub_entry::version},
      {"feature_len", &hub_entry::feature_len},
      {"input_len", &hub_entry::input_len},
      {"output_len", &hub_entry::output_len},
  };
  size_t pos = 0;
  // A last line without a trailing newline is still read, because end becomes text.size(). Empty
  // lines have no '=' and are skipped.
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // The split is at the first '=', so a value may hold more: "description=a=b" gives "a=b".
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    bool known = false;
    for (const auto& t : texts)
      if (k == t.name) {
        // A name that appears twice keeps its last value.
        e.*t.field = v;
        known = true;
      }
    for (const auto& s : shorts)
      if (k == s.name) {
        uint64_t n = 0;
        // One bad number fails the whole parse, leaving `e` partly filled.
        if (!number(v, 0xFFFF, n)) return false;
        e.*s.field = static_cast<uint16_t>(n);
        known = true;
      }
    if (!known && k == "generation" && !number(v, UINT64_MAX, e.generation)) return false;
  }
  // An endpoint shorter than five characters compares unequal and is cleared as well.
  if (e.endpoint.compare(0, 5, "sock:") != 0) e.endpoint.clear();
  return !e.usb_path.empty();
}

}  // namespace winport
