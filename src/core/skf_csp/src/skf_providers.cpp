// The providers whose certificates become SKF devices, their name prefixes, and the names of key
// algorithms by object identifier.
#include "skf_internal.h"
#include "velora/xcert_parse.h"

namespace skf {

// Provider names are compared exactly against the provider name in a certificate's key-provider
// property. A name's position in this table is the provider index that every other lookup uses.
// Indices from kFirstMicrosoft up to kProviderCount count as Microsoft providers.
const wchar_t* const SKF_CSP_TABLE[kProviderCount] = {
    L"NETCA CRYPTO RSA Cryptographic Provider",
    L"REVENUE Cryptographic Provider EnterSafe ePass3003 CSP v1.0",
    L"EnterSafe ePass3003 CSP For SZCA v1.0",
    L"EnterSafe ePass3000GM CSP For SZCA v1.0",
    L"Microsoft Base Cryptographic Provider v1.0",
    L"Microsoft Base DSS and Diffie-Hellman Cryptographic Provider",
    L"Microsoft Base DSS Cryptographic Provider",
    L"Microsoft Base Smart Card Crypto Provider",
    L"Microsoft DH SChannel Cryptographic Provider",
    L"Microsoft Enhanced Cryptographic Provider v1.0",
    L"Microsoft Enhanced DSS and Diffie-Hellman Cryptographic Provider",
    L"Microsoft Enhanced RSA and AES Cryptographic Provider",
    L"Microsoft RSA SChannel Cryptographic Provider",
    L"Microsoft Strong Cryptographic Provider",
};

// Runs parallel to SKF_CSP_TABLE by index. The prefix starts each device and application name and
// also seeds the CRC behind their digits, so an empty prefix gives names that begin directly with
// "Dev" or "App".
const char* const SKF_CSP_PREFIX_TABLE[kProviderCount] = {
    "NetCA", "BJCA", "SZCA", "SZCA_GM", "MCSP", "", "", "", "", "", "", "", "", "",
};

// A linear, case-sensitive, whole-string comparison. It returns -1 when no entry matches, and
// callers treat that as a certificate whose provider gives no device.
int provider_index(const std::wstring& name) {
  for (int i = 0; i < kProviderCount; ++i)
    if (name == SKF_CSP_TABLE[i]) return i;
  return -1;
}

bool is_microsoft(int index) { return index >= kFirstMicrosoft && index < kProviderCount; }

// Returns nullptr for an index outside the table, so -1 from provider_index maps to a null name.
const wchar_t* provider_name(int index) { return index >= 0 && index < kProviderCount ? SKF_CSP_TABLE[index] : nullptr; }

// Returns an empty string rather than null when the index is out of range, so callers can pass the
// result to strlen without a check.
const char* provider_prefix(int index) {
  return index >= 0 && index < kProviderCount ? SKF_CSP_PREFIX_TABLE[index] : "";
}

// Fills a zeroed 32-byte buffer and copies it into out, so a null OID leaves out empty instead of
// failing.
void XF_GetDescByOID(std::string& out, const char* oid) {
  char name[32] = {};
  if (oid) ::XF_GetDescByOID(name, oid);
  out = name;
}

}  // namespace skf
