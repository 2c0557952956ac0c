// The module's own log writers, the algorithm tables every provider context carries and the names
// of refused algorithm ids.
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>

#include "realcsp/provider.h"
#include "velora/xstring.h"

namespace {

// Only the low four bits of attr pick the tag, so 0x12 and 0x02 both give "WAR"; 0 and every value
// from 4 to 15 give "VER".
const char* level_of(uint32_t attr) {
  switch (attr & 0x0F) {
    case 1: return "IFO";
    case 2: return "WAR";
    case 3: return "ERR";
    default: return "VER";
  }
}

// One row of kAlgNames; CSP_AlgName compares id exactly and returns name as it stands.
struct alg_name {
  uint32_t id;
  const char* name;
};

// CSP_AlgName returns the first row whose id matches, so a repeated id would hide every later row
// with that id.
const alg_name kAlgNames[] = {
    {0x2000, "CALG_NO_SIGN"},        {0x2200, "CALG_DSS_SIGN"},
    {0x2400, "CALG_RSA_SIGN"},       {0x4C01, "CALG_SSL3_MASTER"},
    {0x4C02, "CALG_SCHANNEL_MASTER_HASH"}, {0x4C03, "CALG_SCHANNEL_MAC_KEY"},
    {0x4C04, "CALG_PCT1_MASTER"},    {0x4C05, "CALG_SSL2_MASTER"},
    {0x4C06, "CALG_TLS1_MASTER"},    {0x4C07, "CALG_SCHANNEL_ENC_KEY"},
    {0x6601, "CALG_DES"},            {0x6602, "CALG_RC2"},
    {0x6603, "CALG_3DES"},           {0x6604, "CALG_DESX"},
    {0x6609, "CALG_3DES_112"},       {0x660A, "CALG_SKIPJACK"},
    {0x660B, "CALG_TEK"},            {0x660C, "CALG_CYLINK_MEK"},
    {0x660D, "CALG_RC5"},            {0x660E, "CALG_AES_128"},
    {0x660F, "CALG_AES_192"},        {0x6610, "CALG_AES_256"},
    {0x6611, "CALG_AES"},            {0x6801, "CALG_RC4"},
    {0x6802, "CALG_SEAL"},           {0x8001, "CALG_MD2"},
    {0x8002, "CALG_MD4"},            {0x8003, "CALG_MD5"},
    {0x8004, "CALG_SHA1"},           {0x8005, "CALG_MAC"},
    {0x8008, "CALG_SSL3_SHAMD5"},    {0x8009, "CALG_HMAC"},
    {0x800A, "CALG_TLS1PRF"},        {0x800B, "CALG_HASH_REPLACE_OWF"},
    {0x800C, "CALG_SHA_256"},        {0xA003, "CALG_HUGHES_MD5"},
    {0xA400, "CALG_RSA_KEYX"},       {0xAA01, "CALG_DH_SF"},
    {0xAA02, "CALG_DH_EPHEM"},       {0xAA03, "CALG_AGREEDKEY_ANY"},
    {0xAA04, "CALG_KEA_KEYX"},
};

}  // namespace

// Each row gives the ALG_ID, the default length in bits, the name's length counting its
// terminating NUL (for example "SHA-1" has 5 characters, so 6) and the name. g_cspAlgsEx lists the
// same algorithms in the same order.
const PROV_ENUMALGS g_cspAlgs[CSP_ALG_COUNT] = {
    {CALG_MD2, 128, 4, "MD2"},          {CALG_MD5, 128, 4, "MD5"},
    {CALG_SHA1, 160, 6, "SHA-1"},       {CALG_SHA_256, 256, 8, "SHA-256"},
    {CALG_RSA_SIGN, 1024, 9, "RSA_SIGN"}, {CALG_RSA_KEYX, 1024, 9, "RSA_KEYX"},
    {CALG_RC2, 128, 4, "RC2"},          {CALG_RC4, 128, 4, "RC4"},
    {CALG_DES, 56, 4, "DES"},           {CALG_3DES, 168, 12, "3DES_KEY168"},
    {CALG_3DES_112, 112, 12, "3DES_KEY112"},
};

// RC4's longest key: the 1,024 bits key generation accepts.
const PROV_ENUMALGS_EX g_cspAlgsEx[CSP_ALG_COUNT] = {
    {CALG_MD2, 128, 128, 128, 0x20, 4, "MD2", 23, "Message Digest 2 (MD2)"},
    {CALG_MD5, 128, 128, 128, 0x20, 4, "MD5", 23, "Message Digest 5 (MD5)"},
    {CALG_SHA1, 160, 160, 160, 0x20, 6, "SHA-1", 30, "Secure Hash Algorithm (SHA-1)"},
    {CALG_SHA_256, 256, 256, 256, 0x20, 8, "SHA-256", 32, "Secure Hash Algorithm (SHA-256)"},
    {CALG_RSA_SIGN, 1024, 1024, 4096, 0x30, 9, "RSA_SIGN", 14, "RSA Signature"},
    {CALG_RSA_KEYX, 1024, 1024, 4096, 0x30, 9, "RSA_KEYX", 17, "RSA Key Exchange"},
    {CALG_RC2, 128, 40, 1024, 0, 4, "RC2", 24, "RSA Data Security's RC2"},
    {CALG_RC4, 128, 40, 1024, 0, 4, "RC4", 24, "RSA Data Security's RC4"},
    {CALG_DES, 56, 56, 56, 0, 4, "DES", 31, "Data Encryption Standard (DES)"},
    {CALG_3DES, 168, 168, 168, 0, 12, "3DES_KEY168", 38, "Data Encryption Standard (DES KEY168)"},
    {CALG_3DES_112, 112, 112, 112, 0, 12, "3DES_KEY112", 38, "Data Encryption Standard (DES KEY112)"},
};

// Builds a header with the level tag, the local date and time and, when srcFile is given, the
// file's base name and line. It formats the caller's message, then writes the header and message
// with one CSP_LogPrintf call.
void CSP_LogLine(uint32_t attr, const char* srcFile, int line, const char* format, ...) {
  time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  std::string head;
  if (srcFile) {
    const char* base = srcFile;
    // base ends just past the last '/' or '\\', so "a\\b/sign.cpp" gives "sign.cpp"; a name with
    // no separator is used whole.
    for (const char* p = srcFile; *p; ++p)
      if (*p == '\\' || *p == '/') base = p + 1;
    head = xstr_format("[%s][%d-%02d-%02d %02d:%02d:%02d][%s][%d] ", level_of(attr), t.tm_year + 1900, t.tm_mon + 1,
                       t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, base, line);
  } else {
    head = xstr_format("[%s][%d-%02d-%02d %02d:%02d:%02d] ", level_of(attr), t.tm_year + 1900, t.tm_mon + 1,
                       t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  }
  va_list ap;
  va_start(ap, format);
  // xstr_vformat consumes ap, so va_end must follow before ap could be started again.
  std::string text = xstr_vformat(format, ap);
  va_end(ap);
  // The header and message are passed as arguments to a fixed "%s%s" format, so a '%' inside them
  // is printed as it is and is not taken as a conversion.
  CSP_LogPrintf("%s%s", head.c_str(), text.c_str());
}

// Writes "name = " and each byte as two upper-case hex digits and a space, then the length in
// brackets. For example {0x0A, 0xFF} with length 2 gives "name = 0A FF [2]". A null name prints as
// "(null)". Null data prints no bytes but still reports length.
void CSP_LogBytes(const char* name, const uint8_t* data, uint32_t length) {
  std::string out = xstr_format("%s = ", name ? name : "(null)");
  for (uint32_t i = 0; data && i < length; ++i) out += xstr_format("%02X ", data[i]);
  out += xstr_format("[%lu]\n", static_cast<unsigned long>(length));
  CSP_LogPrintf("%s", out.c_str());
}

const char* CSP_AlgName(uint32_t algId) {
  for (const auto& a : kAlgNames)
    if (a.id == algId) return a.name;
  return nullptr;
}

// Logs the algorithm's name when kAlgNames has the id, and a fixed "Unknown algorithm" line
// otherwise.
void CSP_LogAlgName(uint32_t algId) {
  const char* name = CSP_AlgName(algId);
  if (name) CSP_LogStr(CSP_LOG_PATH, __FILE_NAME__, __LINE__, "******>The alg:", name);
  else CSP_Log(CSP_LOG_PATH, __FILE_NAME__, __LINE__, "******>Unknown algorithm");
}
