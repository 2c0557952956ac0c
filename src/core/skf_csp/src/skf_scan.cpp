// Device discovery: the scan of the current user's "MY" store, classification and pairing of
// certificates by CN, device/application/container names, and the lookup tables that later
// calls read.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "saf_config.h"
#include "skf_internal.h"
#include "winport/text.h"
#include "winport/timing.h"

namespace skf {

namespace {

// Filled by GetDeviceList and read by the later lookups. certs is keyed "dev_app_container_usage",
// applications is keyed by device name and containers by application name. clear_tables replaces
// the whole set with an empty one.
lookup_tables g_tables;

using cert_ref = std::shared_ptr<const CERT_CONTEXT>;

// CertEnumCertificatesInStore frees the context it receives as the previous one, so a certificate
// kept past the next step needs its own duplicate. The deleter frees that duplicate once the last
// shared copy goes away.
cert_ref hold(PCCERT_CONTEXT c) {
  return cert_ref(CertDuplicateCertificateContext(c), [](PCCERT_CONTEXT p) {
    if (p) CertFreeCertificateContext(p);
  });
}

// A CN that became a device: its provider and the chosen pair.
struct found_device {
  std::string cn;
  int provider = -1;
  // These stay empty until HandleCertCtxVec picks a pair; GetDeviceList keeps a device only when
  // both are set.
  record_ptr enc, sign;
};

// Joins the two FILETIME halves into one 64-bit count, so two expiry times compare as plain
// integers.
uint64_t ticks(const FILETIME& ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

bool expires_later(const record_ptr& a, const record_ptr& b) {
  return ticks(a->ctx->pCertInfo->NotAfter) > ticks(b->ctx->pCertInfo->NotAfter);
}

std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 256-byte stack buffer first. When vsnprintf reports a longer length, the va_list
// is restarted and the text is formatted again into a string with room for the terminator, which
// is then trimmed. For example, a 300-character result gives n = 300, a 301-byte string, and a
// final size of 300.
std::string format(const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, f, ap);
  va_end(ap);
  // A negative return means vsnprintf failed to encode the text, and the result is then an empty
  // string.
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, f);
  std::vsnprintf(&out[0], out.size(), f, ap);
  va_end(ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

lookup_tables& tables() { return g_tables; }

void clear_tables() { g_tables = lookup_tables(); }

// Reflected CRC-32 with the 0xEDB88320 polynomial, using a 256-entry table built once on the first
// call. The inversions at the start and end cancel between calls, so passing an earlier result as
// crc continues the checksum over the concatenated data.
uint32_t crc32(const void* data, size_t len, uint32_t crc) {
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < len; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Computes the CRC of the prefix followed by the CN, chained through crc32. It prints the result
// low byte first as eight uppercase hex digits, so 0x12345678 becomes "78563412".
std::string name_digits(const std::string& prefix, const std::string& cn) {
  uint32_t crc = crc32(prefix.data(), prefix.size());
  crc = crc32(cn.data(), cn.size(), crc);
  char out[9];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X", crc & 0xFF, (crc >> 8) & 0xFF, (crc >> 16) & 0xFF, crc >> 24);
  return out;
}

// Makes two calls: one to get the size and one to get the data. A property shorter than
// CRYPT_KEY_PROV_INFO is rejected, so the callers' cast always reads a whole structure. Returns 0
// with out holding the property bytes, or -1 with out left unchanged.
int XF_GetCryptKeyProvInfo(PCCERT_CONTEXT ctx, std::vector<BYTE>& out) {
  DWORD n = 0;
  if (!CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n) || n < sizeof(CRYPT_KEY_PROV_INFO)) {
    SKF_LOG("XF_GetCryptKeyProvInfo->CertGetCertificateContextProperty[0x%08x]\n", GetLastError());
    return -1;
  }
  out.assign(n, 0);
  if (!CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, out.data(), &n)) {
    SKF_LOG("XF_GetCryptKeyProvInfo->CertGetCertificateContextProperty[0x%08x]\n", GetLastError());
    return -1;
  }
  return 0;
}

// Renders the subject as an X.500 string with semicolon separators. The size CertNameToStrA
// reports includes the terminator, so -11 means the name plus its zero would not fit, and buffer
// is then not written.
int XF_ExactCertSubjectEx(PCCERT_CONTEXT ctx, char* buffer, DWORD size) {
  const DWORD type = CERT_X500_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG;
  DWORD need = CertNameToStrA(X509_ASN_ENCODING, &ctx->pCertInfo->Subject, type, nullptr, 0);
  if (need == 0 || need > size) return -11;
  CertNameToStrA(X509_ASN_ENCODING, &ctx->pCertInfo->Subject, type, buffer, size);
  return 0;
}

// Splits subject at any of the separator characters. In each piece it looks for key as a substring
// followed somewhere by '='. The first piece that matches supplies the rest of the text after the
// '=' and any spaces, truncated to out_size - 1 bytes and zero-terminated. For example, "C=CN;
// CN=Alice" with ";," gives "Alice". Returns -12 when no piece matches.
int XF_GetKeyValue(const char* subject, const char* key, char* out, size_t out_size, const char* separators) {
  std::string text(subject);
  size_t start = 0;
  // The <= lets the piece after the last separator be checked. Once end reaches the end of the
  // text, start becomes size + 1 and the loop stops.
  while (start <= text.size()) {
    size_t end = text.find_first_of(separators, start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    size_t at = piece.find(key);
    size_t eq = at == std::string::npos ? std::string::npos : piece.find('=', at + std::strlen(key));
    if (eq != std::string::npos) {
      size_t v = piece.find_first_not_of(' ', eq + 1);
      std::string value = v == std::string::npos ? std::string() : piece.substr(v);
      // With out_size 0 nothing is written, but the call still reports that the key was found.
      if (out_size) {
        size_t n = std::min(value.size(), out_size - 1);
        std::memcpy(out, value.data(), n);
        out[n] = 0;
      }
      return 0;
    }
    start = end + 1;
  }
  return -12;
}

// Classifies the certificates of one CN and chooses its encryption and signing pair.
void HandleCertCtxVec(const std::string& cn, int provider, const std::vector<cert_ref>& certs, record_ptr& enc,
                      record_ptr& sign) {
  // Counts certificates per pair key: CN, algorithm, key bits and local expiry day. The day is
  // written as year, month and day run together without padding.
  std::map<std::string, unsigned> counts;
  // Holds one record per pair key plus "_usage". Later duplicates of the same pair key and usage
  // are counted but never stored.
  std::map<std::string, record_ptr> entries;
  bool microsoft = is_microsoft(provider);
  int position = 0;
  for (const auto& c : certs) {
    ++position;
    BYTE usage_bits[2] = {0, 0};
    if (!CertGetIntendedKeyUsage(X509_ASN_ENCODING, c->pCertInfo, usage_bits, sizeof usage_bits)) {
      SKF_LOG("HandleCertCtxVec->CertGetIntendedKeyUsage[%08x]\n", GetLastError());
      continue;
    }
    auto rec = std::make_shared<cert_record>();
    rec->provider = provider;
    // Usage 1 marks a signing certificate (its digitalSignature bit is set); usage 0 marks the
    // encryption one. The usage later becomes the last field of the lookup key.
    rec->usage = (usage_bits[0] & CERT_DIGITAL_SIGNATURE_KEY_USAGE) ? 1 : 0;
    // The kind becomes the first field of the container name that GetDeviceList builds.
    rec->kind = microsoft ? "PFX" : "OCA";
    // The two copies of a Microsoft key container's certificate fill both places.
    if (microsoft && position == 1) rec->usage = 1;
    if (microsoft && position == 2) rec->usage = 0;
    const char* oid = c->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
    XF_GetDescByOID(rec->alg, oid);
    // Keys described as ECC are skipped, so they are never counted and can never form a pair.
    if (rec->alg == "ECC") {
      SKF_LOG("HandleCertCtxVec->XF_GetDescByOID:OID not support[%s][%s]\n", cn.c_str(), oid);
      continue;
    }
    rec->bits = CertGetPublicKeyLength(X509_ASN_ENCODING, &c->pCertInfo->SubjectPublicKeyInfo);
    if (rec->bits == 0) {
      SKF_LOG("HandleCertCtxVec->CertGetPublicKeyLength:[%u]\n", GetLastError());
      continue;
    }
    // Both certificates must expire on the same local day to share a pair key, because that date
    // is part of the key.
    FILETIME local;
    SYSTEMTIME day{};
    FileTimeToLocalFileTime(&c->pCertInfo->NotAfter, &local);
    FileTimeToSystemTime(&local, &day);
    std::string pair = format("%s_%s_%u_%u%u%u", cn.c_str(), rec->alg.c_str(), rec->bits, day.wYear, day.wMonth,
                              day.wDay);
    // The count is raised before the duplicate check. A third certificate with the same pair key
    // therefore makes the count 3, and that pair is rejected below.
    ++counts[pair];
    std::string entry = format("%s_%d", pair.c_str(), rec->usage);
    if (entries.count(entry)) continue;
    // The record takes its own duplicate of the context, so it stays valid after the cert_ref list
    // is released.
    rec->ctx = CertDuplicateCertificateContext(c.get());
    entries[entry] = rec;
  }
  for (const auto& pc : counts) {
    // A pair qualifies only when exactly two of its certificates were counted.
    if (pc.second != 2) {
      SKF_LOG("Wrong cert number [%s][%u]\n", pc.first.c_str(), pc.second);
      continue;
    }
    auto e0 = entries.find(pc.first + "_0");
    auto e1 = entries.find(pc.first + "_1");
    // Only a whole pair replaces the chosen one, so both certificates always come from one pair.
    if (e0 == entries.end() || e1 == entries.end()) continue;
    // Among the qualifying pairs, the one whose encryption certificate expires latest wins. Map
    // order decides ties, and the earlier key keeps its place.
    if (!enc || expires_later(e0->second, enc)) {
      enc = e0->second;
      sign = e1->second;
    }
  }
}

// Uses a two-call size protocol. With names null it stores the needed size and returns 0. If *size
// is too small it stores the need and returns -20. Otherwise it writes the zero-terminated device
// names back to back and records them in the lookup tables.
int GetDeviceList(char* names, ULONG* size) {
  store_holder store;
  store.h = CertOpenSystemStoreA(0, "MY");
  if (!store.h) {
    SKF_LOG("GetDeviceList->CertOpenSystemStore[%u]\n", GetLastError());
    return -1;
  }
  std::map<std::wstring, std::vector<cert_ref>> groups;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(store.h, c)) != nullptr) {
    std::vector<BYTE> info_bytes;
    if (XF_GetCryptKeyProvInfo(c, info_bytes) != 0) {
      SKF_LOG("GetDeviceList->XF_GetCryptKeyProvInfo[%u]\n", GetLastError());
      continue;
    }
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(info_bytes.data());
    std::wstring provider = info->pwszProvName ? info->pwszProvName : L"";
    int index = provider_index(provider);
    if (index < 0) continue;
    // Microsoft certificates must pass the root-CA test and are grouped by provider and container
    // name. Each is added twice, so one container certificate forms a pair of itself.
    // HandleCertCtxVec then gives the first copy usage 1 and the second usage 0.
    if (is_microsoft(index)) {
      if (!root_ca_accepts(c)) continue;
      auto& group = groups[provider + L"++" + (info->pwszContainerName ? info->pwszContainerName : L"")];
      group.push_back(hold(c));
      group.push_back(hold(c));
    } else {
      groups[provider].push_back(hold(c));
    }
  }
  // A finished enumeration leaves CRYPT_E_NOT_FOUND as the last error. Any other error means the
  // walk stopped early, and the whole list fails.
  if (GetLastError() != static_cast<DWORD>(CRYPT_E_NOT_FOUND)) {
    SKF_LOG("GetDeviceList->CertEnumCertificatesInStore[%u]\n", GetLastError());
    return -1;
  }

  std::vector<found_device> devices;
  for (const auto& g : groups) {
    // A group with fewer than two certificates cannot form an encryption and signing pair.
    if (g.second.size() < 2) continue;
    std::map<std::string, std::vector<cert_ref>> by_cn;
    for (const auto& cert : g.second) {
      char subject[512];
      char cn[64];
      int rv = XF_ExactCertSubjectEx(cert.get(), subject, sizeof subject);
      if (rv != 0) {
        SKF_LOG("GetDeviceList->XF_ExactCertSubjectEx[%d]\n", rv);
        continue;
      }
      rv = XF_GetKeyValue(subject, "CN", cn, sizeof cn, ";,");
      if (rv != 0) {
        SKF_LOG("GetDeviceList->XF_GetKeyValue[%d]\n", rv);
        continue;
      }
      by_cn[cn].push_back(cert);
    }
    const std::wstring& key = g.first;
    // Recovers the provider index from the group key. Microsoft keys have their "++container" part
    // cut off, and other keys are the provider name itself.
    int provider = provider_index(key.compare(0, 9, L"Microsoft") == 0 ? key.substr(0, key.find(L"++")) : key);
    for (const auto& entry : by_cn) {
      if (entry.second.size() == 1) {
        SKF_LOG("GetDeviceList->A CN-Name [%s] have only one cert!\n", entry.first.c_str());
        continue;
      }
      found_device d;
      d.cn = entry.first;
      d.provider = provider;
      HandleCertCtxVec(d.cn, provider, entry.second, d.enc, d.sign);
      if (d.enc && d.sign) devices.push_back(d);
    }
  }

  // Reserves two bytes for the closing zeros, plus the prefix and 12 bytes per device: "Dev",
  // eight digits and a terminator. One NetCA device needs 2 + 5 + 12 = 19 bytes but writes 18, and
  // *size reports the 18.
  ULONG need = 2;
  for (const auto& d : devices) need += static_cast<ULONG>(std::strlen(provider_prefix(d.provider)) + 12);
  // The size query returns before the tables are filled, so only a call that passes a buffer
  // records devices.
  if (!names) {
    *size = need;
    return 0;
  }
  if (*size < need) {
    *size = need;
    return -20;
  }
  ULONG at = 0;
  for (const auto& d : devices) {
    std::string prefix = provider_prefix(d.provider);
    std::string digits = name_digits(prefix, d.cn);
    std::string dev = prefix + "Dev" + digits;
    std::string app = prefix + "App" + digits;
    // The container name is built from the encryption certificate's kind, algorithm and key bits
    // followed by "_CONTAINER".
    std::string cont = format("%s_%s_%u_CONTAINER", d.enc->kind, d.enc->alg.c_str(), d.enc->bits);
    std::memcpy(names + at, dev.c_str(), dev.size() + 1);
    at += static_cast<ULONG>(dev.size() + 1);
    // The encryption certificate is stored under "_0" and the signing one under "_1". These are
    // the same keys GetCertCtxByApp builds from a handle and a usage.
    std::string base = dev + "_" + app + "_" + cont + "_";
    g_tables.certs[base + "0"] = d.enc;
    g_tables.certs[base + "1"] = d.sign;
    g_tables.applications[dev].push_back(app);
    g_tables.containers[app].push_back(cont);
  }
  // The list ends with a further zero byte: two after the last name, two for an empty list.
  names[at++] = 0;
  if (at == 1) names[at++] = 0;
  *size = at;
  return 0;
}

// Rebuilds the table key from the handle's device, application and container names and the usage.
// It returns the stored context itself without duplicating it, or null when a handle is missing or
// nothing matches.
PCCERT_CONTEXT GetCertCtxByApp(const app_handle* app, int usage) {
  if (!app || !app->dev) return nullptr;
  std::string key = format("%s_%s_%s_%d", app->dev->name.c_str(), app->name.c_str(), app->container.name.c_str(), usage);
  auto it = g_tables.certs.find(key);
  return it == g_tables.certs.end() ? nullptr : it->second->ctx;
}

// Takes the first table entry whose key contains the device name anywhere. It copies that entry's
// provider and, when the property can be read and fits within kKeyContainerMax, its key container
// name. If nothing matches, the handle is left unchanged.
void InitDevHandle(device_handle* dev) {
  for (const auto& e : g_tables.certs) {
    if (e.first.find(dev->name) == std::string::npos) continue;
    dev->provider = e.second->provider;
    std::vector<BYTE> info_bytes;
    if (XF_GetCryptKeyProvInfo(e.second->ctx, info_bytes) == 0) {
      const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(info_bytes.data());
      std::wstring name = info->pwszContainerName ? info->pwszContainerName : L"";
      if (name.size() > kKeyContainerMax)
        SKF_LOG("Given container buffer is too small. given[%u] expect:[%u]\n",
                static_cast<unsigned>(kKeyContainerMax + 1), static_cast<unsigned>(name.size() + 1));
      else
        dev->key_container = name;
    }
    return;
  }
}

int GetDevStatus(const char* device, ULONG* state) {
  *state = DEV_UNKNOW_STATE;
  std::vector<PCCERT_CONTEXT> wanted;
  for (const auto& e : g_tables.certs)
    if (e.first.find(device) != std::string::npos) wanted.push_back(e.second->ctx);
  // A device needs both of its certificates in the tables. With fewer, it is reported absent
  // without opening the store.
  if (wanted.size() < 2) {
    *state = DEV_ABSENT_STATE;
    return 0;
  }
  store_holder store;
  store.h = CertOpenSystemStoreA(0, "MY");
  if (!store.h) {
    SKF_LOG("GetDevStatus->CertOpenSystemStore[%u]\n", GetLastError());
    return -1;
  }
  size_t found = 0;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(store.h, c)) != nullptr) {
    for (PCCERT_CONTEXT w : wanted) {
      if (CertCompareCertificate(X509_ASN_ENCODING, c->pCertInfo, w->pCertInfo)) {
        ++found;
        break;
      }
    }
  }
  if (GetLastError() != static_cast<DWORD>(CRYPT_E_NOT_FOUND)) {
    SKF_LOG("GetDevStatus->CertEnumCertificatesInStore[%u]\n", GetLastError());
    return -1;
  }
  *state = found >= 2 && found == wanted.size() ? DEV_PRESENT_STATE : DEV_ABSENT_STATE;
  return 0;
}

}  // namespace skf
