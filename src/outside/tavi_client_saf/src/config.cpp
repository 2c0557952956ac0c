/*
 * Turns the installer's XML configuration file into a config: device library names, root and CA
 * certificates, and the CRL file name. load_config confines the name to the configuration folder,
 * reads the file and hands its bytes to parse_config. parse_config reads each count element and
 * then the numbered entries 1 to n, capped at 128 libraries and 16 certificates of each kind.
 */
#include "config.h"

#include <algorithm>
#include <cctype>
#include <pugixml.hpp>

#include "base64.h"
#include "files.h"
#include "keys.h"
#include "winport/fs.h"

namespace tavi_saf {

namespace {

constexpr int kMaxDeviceLibs = 128, kMaxCas = 16;

// An element's text: its first child node's value without white space.
std::string value_of(const pugi::xml_node& root, const std::string& name) {
  std::string out;
  // A missing element yields an empty value string, so the result is then "".
  for (const char* p = root.child(name.c_str()).first_child().value(); *p; ++p)
    if (!std::isspace(static_cast<unsigned char>(*p))) out += *p;
  return out;
}

// An optional sign and the leading digits; anything else gives 0. Large values saturate.
long number_of(const std::string& t) {
  size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  long v = 0;
  // Each step caps at one billion, so a long digit run cannot overflow; "12ab" gives 12 and "x3"
  // gives 0.
  for (; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); ++i) v = std::min(v * 10 + (t[i] - '0'), 1000000000L);
  return !t.empty() && t[0] == '-' ? -v : v;
}

// The certificates of "<entry>1" .. "<entry>n", n from "<count_name>" (at most `most`).
std::vector<bytes> certificates(const pugi::xml_node& root, const char* count_name, const char* entry, long most) {
  std::vector<bytes> out;
  // A negative or missing count gives n <= 0 and so no entries.
  long n = std::min(number_of(value_of(root, count_name)), most);
  for (long i = 1; i <= n; ++i) {
    std::string b64 = value_of(root, entry + std::to_string(i));
    bytes der;
    // Empty, non-base64 and non-certificate entries are skipped, so the result can be shorter than
    // n while later indices are still read.
    if (b64.empty() || !b64_decode(reinterpret_cast<const uint8_t*>(b64.data()), b64.size(), der)) continue;
    if (parse_cert(der.data(), der.size())) out.push_back(std::move(der));
  }
  return out;
}

}  // namespace

bool parse_config(const char* text, size_t n, config& out) {
  // Reset first, so a false return leaves a default config.
  out = config();
  pugi::xml_document doc;
  if (!text || !doc.load_buffer(text, n)) return false;
  pugi::xml_node root = doc.document_element();
  if (std::string(root.name()) != "config") return false;
  long libs = std::min(number_of(value_of(root, "deviceLibNum")), long(kMaxDeviceLibs));
  // Library names are kept even when empty, so positions match deviceLib1 onward.
  for (long i = 1; i <= libs; ++i) out.device_libs.push_back(value_of(root, "deviceLib" + std::to_string(i)));
  out.roots = certificates(root, "rootCANum", "rootCA", kMaxCas);
  out.cas = certificates(root, "CANum", "CA", kMaxCas);
  out.crl_file = value_of(root, "crlFileName");
  return true;
}

std::string config_dir() { return winport::special_folder(CSIDL_COMMON_APPDATA) + "/TAVI/config"; }

bool bare_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

SAF_UINT load_config(const std::string& name, config& out) {
  // Checked before conversion, so no folder part reaches the path joined below.
  if (!bare_name(name)) return SAR_FileErr;
  std::string file = native_path(name);
  bytes text;
  if (file.empty() || !read_settings_file(config_dir() + "/" + file, text)) return SAR_FileErr;
  return parse_config(reinterpret_cast<const char*>(text.data()), text.size(), out) ? SAR_OK : SAR_FileErr;
}

}  // namespace tavi_saf
