// Reading "reh_hwj_shzme.cli" with TinyXML, and the root-CA test over its rootCA entries.
#include "saf_config.h"

#include <tinyxml.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "skf_internal.h"
#include "winport/fs.h"

namespace skf {

namespace {

// Shared configuration. S_SAF_Initialize fills it, S_SAF_Release resets it, and root_ca_accepts
// loads it when it is not loaded and releases it afterwards, so each call rereads the file.
saf_config g_config;

// The element's first child node when it is text, every white-space character removed.
std::string element_text(const TiXmlElement* root, const std::string& name, size_t limit = std::string::npos) {
  // Returns empty when the element is missing, or when its first child is not text, such as a
  // nested element. The limit cuts after white space is removed: with limit 2, " a b c " gives
  // "ab".
  const TiXmlElement* e = root->FirstChildElement(name.c_str());
  const TiXmlNode* first = e ? e->FirstChild() : nullptr;
  const TiXmlText* text = first ? first->ToText() : nullptr;
  std::string out;
  if (!text || !text->Value()) return out;
  for (const char* p = text->Value(); *p; ++p)
    if (!std::isspace(static_cast<unsigned char>(*p))) out.push_back(*p);
  if (out.size() > limit) out.resize(limit);
  return out;
}

// An optional sign and the leading digits; anything else gives 0.
int element_number(const TiXmlElement* root, const char* name) {
  // strtol reads "12abc" as 12 and "abc" as 0, and the result is clamped into the int range.
  std::string text = element_text(root, name);
  long v = std::strtol(text.c_str(), nullptr, 10);
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

// Keeps a count within 0..limit, for example -3 becomes 0.
int clamp_count(int n, int limit) { return n < 0 ? 0 : n > limit ? limit : n; }

// Names count from 1, so format "rootCA%d" with count 2 reads rootCA1 and rootCA2 into out[0] and
// out[1]. out always has count entries, and a missing element leaves an empty string.
void numbered(const TiXmlElement* root, const char* format, int count, size_t limit, std::vector<std::string>& out) {
  out.assign(static_cast<size_t>(count), std::string());
  for (int i = 1; i <= count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, format, i);
    out[static_cast<size_t>(i - 1)] = element_text(root, name, limit);
  }
}

// Linear search that returns the first extension with the OID, or null when there is none or the
// certificate has no info.
const CERT_EXTENSION* find_extension(PCCERT_CONTEXT c, const char* oid) {
  const CERT_INFO* info = c->pCertInfo;
  for (DWORD i = 0; info && i < info->cExtension; ++i)
    if (info->rgExtension[i].pszObjId && std::strcmp(info->rgExtension[i].pszObjId, oid) == 0)
      return &info->rgExtension[i];
  return nullptr;
}

int value_length_check(const CERT_EXTENSION* e) {
  // Accepts 2 to 59 bytes. The codes -3 and -4 pass unchanged out of compare_root_ca.
  if (e->Value.cbData < 2) return -3;
  if (e->Value.cbData >= 60) return -4;
  return 0;
}

int base64_value(char c) {
  // Standard base64 alphabet. '=' and any other character give -1.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The text's length without a UTF-8 sequence it ends inside. TinyXML steps over a sequence by the
// length its lead byte gives, past the terminating zero when the text ends before the sequence does.
size_t whole_sequences(const char* text) {
  // Looks at the last three positions and repeats after each cut, since an earlier lead byte may
  // overrun the new, shorter end. Example: in a 3-byte text whose byte at index 2 has a table
  // length of 3, 2 + 3 > 3, so n becomes 2 and the check runs again.
  size_t n = std::strlen(text);
  for (bool cut = true; cut;) {
    cut = false;
    for (size_t i = n > 3 ? n - 3 : 0; i < n && !cut; ++i)
      if (i + static_cast<size_t>(TiXmlBase::utf8ByteTable[static_cast<unsigned char>(text[i])]) > n) {
        n = i;
        cut = true;
      }
  }
  return n;
}

}  // namespace

saf_config& config() { return g_config; }

// Falls back to a path built by drive_path when the common application-data folder cannot be
// found.
std::string saf_config_path() {
  char folder[MAX_PATH] = {};
  if (SHGetSpecialFolderPathA(nullptr, folder, CSIDL_COMMON_APPDATA, FALSE))
    return std::string(folder) + "/TAVI/config/reh_hwj_shzme.cli";
  return winport::drive_path("c:\\reh_hwj_shzme.cli");
}

// Returns -1 for an XML error and -2 for a root other than "config". In both cases out is left as
// it was. Counts are clamped to the kMax limits. Device library names keep at most 63 characters,
// the CRL name 127, the endpoint and the signature 255, and the root-CA and CA entries are not
// cut.
int parse_saf_config(const char* text, saf_config& out) {
  const std::string whole(text, whole_sequences(text));
  TiXmlDocument doc;
  doc.Parse(whole.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
  if (doc.Error()) return -1;
  const TiXmlElement* root = doc.RootElement();
  if (!root || root->ValueStr() != "config") return -2;
  out.device_lib_count = clamp_count(element_number(root, "deviceLibNum"), kMaxDeviceLibs);
  numbered(root, "deviceLib%d", out.device_lib_count, 63, out.device_libs);
  out.root_ca_count = clamp_count(element_number(root, "rootCANum"), kMaxRootCAs);
  numbered(root, "rootCA%d", out.root_ca_count, std::string::npos, out.root_cas);
  out.ca_count = clamp_count(element_number(root, "CANum"), kMaxCAs);
  numbered(root, "CA%d", out.ca_count, std::string::npos, out.cas);
  out.crl_file_name = element_text(root, "crlFileName", 127);
  out.tsp_endpoint = element_text(root, "tsp_endpoint", 255);
  out.tsp_timeout = element_number(root, "tsp_timeout");
  out.signature = element_text(root, "signature", 255);
  return 0;
}

// A missing, empty or short-read file returns without setting loaded, so the next root_ca_accepts
// tries again. A parse error is only logged, and loaded is set anyway.
void S_SAF_Initialize() {
  FILE* f = std::fopen(saf_config_path().c_str(), "rb");
  if (!f) return;
  std::fseek(f, 0, SEEK_END);
  long length = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  if (length <= 0) {
    SKF_LOG("S_SAF_Initialize, cfgFile is empty");
    std::fclose(f);
    return;
  }
  // The buffer is length + 2048 bytes, so the zero written at text[got], with got at most length,
  // stays inside it.
  char* text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 2048));
  if (!text) {
    SKF_LOG("S_SAF_Initialize, S_SAF_Malloc error, need length = %ld", length + 2048);
    std::fclose(f);
    return;
  }
  size_t got = std::fread(text, 1, static_cast<size_t>(length), f);
  std::fclose(f);
  if (got < static_cast<size_t>(length)) {
    SKF_LOG("S_SAF_Initialize, read config error");
    SKF_LOG("S_SAF_Initialize, read config error, configDataLen = %d", static_cast<int>(got));
    SKF_LOG("S_SAF_Initialize, read config error, fileLen = %d", static_cast<int>(length));
    std::free(text);
    return;
  }
  text[got] = 0;
  int rv = parse_saf_config(text, g_config);
  std::free(text);
  if (rv != 0) SKF_LOG("S_SAF_Initialize, readConfigFile rv = %d", rv);
  g_config.loaded = true;
}

void S_SAF_Release() { g_config = saf_config(); }

// The length must be a multiple of 4, and '=' is accepted only at positions 2 or 3 of a group.
// Decoding stops after a padded group, so anything after it is ignored. Example: "TWE=" gives 19,
// 22, 4, which is 0x4D6100, and that yields the two bytes 'M' and 'a'. Empty text returns true
// with empty output.
bool base64_decode_groups(const std::string& text, std::string& out) {
  out.clear();
  if (text.size() % 4) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4] = {0, 0, 0, 0};
    int n = 4;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + static_cast<size_t>(k)];
      if (c == '=' && k >= 2) {
        n = k;
        break;
      }
      if ((v[k] = base64_value(c)) < 0) return false;
    }
    uint32_t bits = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                    (n > 2 ? static_cast<uint32_t>(v[2]) << 6 : 0) | (n > 3 ? static_cast<uint32_t>(v[3]) : 0);
    out.push_back(static_cast<char>(bits >> 16));
    if (n > 2) out.push_back(static_cast<char>(bits >> 8));
    if (n > 3) out.push_back(static_cast<char>(bits));
    if (n < 4) break;
  }
  return true;
}

int compare_root_ca(const std::string& root_der, PCCERT_CONTEXT cert) {
  PCCERT_CONTEXT root = root_der.empty() ? nullptr
                                         : CertCreateCertificateContext(
                                               X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(root_der.data()),
                                               static_cast<DWORD>(root_der.size()));
  if (!root || !cert) {
    if (root) CertFreeCertificateContext(root);
    return -1;
  }
  int rv = 0;
  const CERT_EXTENSION* ski = find_extension(root, "2.5.29.14");
  const CERT_EXTENSION* aki = find_extension(cert, "2.5.29.35");
  if (!ski || !aki) rv = -2;
  if (rv == 0) rv = value_length_check(ski);
  if (rv == 0) rv = value_length_check(aki);
  if (rv == 0) {
    // Identifiers are 20 bytes; a shorter value cannot end with the root's.
    const DWORD n = 20;
    if (ski->Value.cbData < n || aki->Value.cbData < n ||
        std::memcmp(ski->Value.pbData + ski->Value.cbData - n, aki->Value.pbData + aki->Value.cbData - n, n) != 0)
      rv = -6;
  }
  CertFreeCertificateContext(root);
  return rv;
}

// Tries the rootCA entries in order, skipping any that fail to decode, and stops at the first
// match. The release at the end means the next call loads the file again.
bool root_ca_accepts(PCCERT_CONTEXT cert) {
  if (!g_config.loaded) S_SAF_Initialize();
  bool accepted = false;
  for (int i = 0; i < g_config.root_ca_count && !accepted; ++i) {
    std::string der;
    if (!base64_decode_groups(g_config.root_cas[static_cast<size_t>(i)], der)) continue;
    accepted = compare_root_ca(der, cert) == 0;
  }
  S_SAF_Release();
  return accepted;
}

}  // namespace skf
