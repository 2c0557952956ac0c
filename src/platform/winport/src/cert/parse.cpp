// Certificate contexts filled from OpenSSL's parse, name texts, comparison.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "cert_internal.h"
#include "winport/text.h"

namespace winport {
namespace cert {

namespace {

// OBJ_obj2txt returns the full text length, so a result of 128 or more means the text was cut;
// then an empty string is returned.
std::string oid_text(const ASN1_OBJECT* o) {
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, o, 1);
  return n > 0 && n < static_cast<int>(sizeof buf) ? std::string(buf) : std::string();
}

template <class T, class F>
std::string der_of(const T* obj, F i2d) {
  unsigned char* out = nullptr;
  // The const_cast is there because OpenSSL's i2d functions take non-const pointers.
  int n = i2d(const_cast<T*>(obj), &out);
  if (n <= 0) return std::string();
  std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return s;
}

// FILETIME ticks (100 ns since 1601) of an ASN.1 time.
bool asn1_ticks(const ASN1_TIME* t, FILETIME& ft) {
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  // timegm reads the broken-down time as UTC.
  int64_t secs = static_cast<int64_t>(timegm(&tm));
  // 11644473600 is the number of seconds from 1601 to 1970, the FILETIME epoch shift. For
  // 1970-01-01T00:00:00, secs is 0 and ticks is 116444736000000000.
  uint64_t ticks = static_cast<uint64_t>(secs + 11644473600LL) * 10000000ULL;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return true;
}

// An empty string gives a null pointer, so a blob with cbData 0 never points into an empty string.
BYTE* bytes(std::string& s) { return s.empty() ? nullptr : reinterpret_cast<BYTE*>(&s[0]); }

void set_blob(CRYPT_DATA_BLOB& b, std::string& s) {
  b.cbData = static_cast<DWORD>(s.size());
  b.pbData = bytes(s);
}

}  // namespace

uint64_t filetime_ticks(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// The returned cert_ctx keeps every string that its CERT_INFO and CERT_CONTEXT point into.
// Resizing those strings after this point would leave the pointers dangling.
cert_ctx* parse(const BYTE* der, DWORD len) {
  if (!der || !len) {
    SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
    return nullptr;
  }
  const unsigned char* p = der;
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(len));
  if (!x) {
    SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
    return nullptr;
  }
  auto* c = new cert_ctx;
  // The encoded certificate is the bytes the parse consumed.
  c->der.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(p - der));
  // OpenSSL's version number is zero-based (0 for v1) and is stored unchanged.
  c->info.dwVersion = static_cast<DWORD>(X509_get_version(x));

  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  c->serial_le.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(serial)),
                      static_cast<size_t>(ASN1_STRING_length(serial)));
  std::string be = c->serial_le;
  // The serial's content bytes are big-endian and are reversed to little-endian: 01 02 03 becomes
  // 03 02 01.
  c->serial_le.assign(be.rbegin(), be.rend());
  set_blob(c->info.SerialNumber, c->serial_le);

  const X509_ALGOR* sig = X509_get0_tbs_sigalg(x);
  const ASN1_OBJECT* sig_obj = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&sig_obj, &ptype, &pval, sig);
  c->sig_oid = oid_text(sig_obj);
  // Parameters are encoded only when present. Absent ones leave the parameter blob empty.
  if (ptype != V_ASN1_UNDEF && ptype != 0) {
    ASN1_TYPE* t = ASN1_TYPE_new();
    if (t) {
      ASN1_TYPE_set1(t, ptype, pval);
      c->sig_params = der_of(t, i2d_ASN1_TYPE);
      ASN1_TYPE_free(t);
    }
  }
  // &s[0] is valid even for an empty string, so pszObjId is never null; an unreadable OID gives an
  // empty text.
  c->info.SignatureAlgorithm.pszObjId = &c->sig_oid[0];
  set_blob(c->info.SignatureAlgorithm.Parameters, c->sig_params);

  c->issuer = der_of(X509_get_issuer_name(x), i2d_X509_NAME);
  c->subject = der_of(X509_get_subject_name(x), i2d_X509_NAME);
  set_blob(c->info.Issuer, c->issuer);
  set_blob(c->info.Subject, c->subject);
  asn1_ticks(X509_get0_notBefore(x), c->info.NotBefore);
  asn1_ticks(X509_get0_notAfter(x), c->info.NotAfter);

  X509_PUBKEY* pk = X509_get_X509_PUBKEY(x);
  ASN1_OBJECT* key_obj = nullptr;
  const unsigned char* key_data = nullptr;
  int key_len = 0;
  X509_ALGOR* key_alg = nullptr;
  // If the key cannot be read, the key OID, bits and parameters stay empty.
  if (pk && X509_PUBKEY_get0_param(&key_obj, &key_data, &key_len, &key_alg, pk) == 1) {
    c->key_oid = oid_text(key_obj);
    c->key_bits.assign(reinterpret_cast<const char*>(key_data), static_cast<size_t>(key_len));
    const ASN1_OBJECT* o = nullptr;
    X509_ALGOR_get0(&o, &ptype, &pval, key_alg);
    if (ptype != V_ASN1_UNDEF && ptype != 0) {
      ASN1_TYPE* t = ASN1_TYPE_new();
      if (t) {
        ASN1_TYPE_set1(t, ptype, pval);
        c->key_params = der_of(t, i2d_ASN1_TYPE);
        ASN1_TYPE_free(t);
      }
    }
  }
  c->info.SubjectPublicKeyInfo.Algorithm.pszObjId = &c->key_oid[0];
  set_blob(c->info.SubjectPublicKeyInfo.Algorithm.Parameters, c->key_params);
  c->info.SubjectPublicKeyInfo.PublicKey.cbData = static_cast<DWORD>(c->key_bits.size());
  c->info.SubjectPublicKeyInfo.PublicKey.pbData = bytes(c->key_bits);

  int n = X509_get_ext_count(x);
  // A negative extension count is treated as 0.
  c->ext_oids.resize(static_cast<size_t>(n > 0 ? n : 0));
  c->ext_values.resize(c->ext_oids.size());
  c->exts.resize(c->ext_oids.size());
  for (int i = 0; i < n; ++i) {
    X509_EXTENSION* e = X509_get_ext(x, i);
    size_t k = static_cast<size_t>(i);
    c->ext_oids[k] = oid_text(X509_EXTENSION_get_object(e));
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(e);
    c->ext_values[k].assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                            static_cast<size_t>(ASN1_STRING_length(v)));
  }
  // The pointers are set in a second pass, after every string has its final contents, so no later
  // assignment can move the buffers they point into.
  for (size_t k = 0; k < c->exts.size(); ++k) {
    c->exts[k].pszObjId = &c->ext_oids[k][0];
    // The X509 is still alive here, so the critical flag is read from it again.
    c->exts[k].fCritical = X509_EXTENSION_get_critical(X509_get_ext(x, static_cast<int>(k))) ? TRUE : FALSE;
    set_blob(c->exts[k].Value, c->ext_values[k]);
  }
  c->info.cExtension = static_cast<DWORD>(c->exts.size());
  c->info.rgExtension = c->exts.empty() ? nullptr : c->exts.data();
  // Everything needed has been copied into c, so the parsed certificate is freed.
  X509_free(x);

  c->pub.dwCertEncodingType = X509_ASN_ENCODING;
  c->pub.pbCertEncoded = bytes(c->der);
  c->pub.cbCertEncoded = static_cast<DWORD>(c->der.size());
  c->pub.pCertInfo = &c->info;
  c->pub.hCertStore = nullptr;
  return c;
}

cert_ctx* from_handle(PCCERT_CONTEXT ctx) {
  if (!ctx) return nullptr;
  auto* c = reinterpret_cast<cert_ctx*>(const_cast<CERT_CONTEXT*>(ctx));
  // Only contexts carrying this magic value are accepted; anything else gives null.
  return c->magic == 0x43455231 ? c : nullptr;
}

// ---- names ----

namespace {

struct rdn_key {
  const char* oid;
  const wchar_t* key;
};

// These are the short keys used in the X.500 text form. An OID not in the table prints as OID.
// followed by the dotted number.
const rdn_key kKeys[] = {
    {"2.5.4.3", L"CN"},        {"2.5.4.7", L"L"},    {"2.5.4.10", L"O"},
    {"2.5.4.11", L"OU"},       {"2.5.4.6", L"C"},    {"2.5.4.8", L"S"},
    {"1.2.840.113549.1.9.1", L"E"}, {"2.5.4.9", L"STREET"}, {"2.5.4.12", L"T"},
    {"2.5.4.42", L"G"},        {"2.5.4.43", L"I"},   {"2.5.4.4", L"SN"},
    {"0.9.2342.19200300.100.1.25", L"DC"}, {"2.5.4.5", L"SERIALNUMBER"},
};

// Any ASN.1 string type is converted to UTF-8 and then to wide text; a failed conversion gives an
// empty value.
std::wstring entry_value(const X509_NAME_ENTRY* e) {
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
  if (n < 0) return std::wstring();
  std::string s(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return utf8_to_wide(s);
}

// A value needs quotes when it is empty, starts or ends with a space, or contains a separator
// character: "a,b" is quoted, but "ab" is not.
bool needs_quotes(const std::wstring& v) {
  if (v.empty()) return true;
  if (v.front() == L' ' || v.back() == L' ') return true;
  return v.find_first_of(L",+=\"\n<>#;") != std::wstring::npos;
}

X509_NAME* decode_name(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return der.empty() ? nullptr : d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
}

}  // namespace

bool name_to_str(const std::string& name_der, DWORD str_type, std::wstring& out) {
  out.clear();
  X509_NAME* name = decode_name(name_der);
  if (!name) return false;
  // The low 16 bits choose the format; the bits above hold the flags.
  DWORD form = str_type & 0xFFFF;
  const wchar_t* rdn_sep = L", ";
  // If both separator flags are set, the semicolon wins.
  if (str_type & CERT_NAME_STR_SEMICOLON_FLAG) rdn_sep = L"; ";
  else if (str_type & CERT_NAME_STR_CRLF_FLAG) rdn_sep = L"\r\n";
  bool quote = !(str_type & CERT_NAME_STR_NO_QUOTING_FLAG);
  const wchar_t* plus = (str_type & CERT_NAME_STR_NO_PLUS_FLAG) ? L" " : L" + ";

  // Group the entries into their relative names, in encoded order.
  std::vector<std::vector<std::wstring>> rdns;
  int last_set = -1;
  int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    std::wstring value = entry_value(e);
    // Simple-form values are never quoted. Quoting doubles each inner quote: ab"c becomes "ab""c".
    if (quote && form != CERT_SIMPLE_NAME_STR && needs_quotes(value)) {
      std::wstring q = L"\"";
      for (wchar_t ch : value) {
        if (ch == L'"') q += L'"';
        q += ch;
      }
      value = q + L"\"";
    }
    std::wstring item;
    if (form == CERT_SIMPLE_NAME_STR) {
      item = value;
    } else {
      std::string oid = oid_text(X509_NAME_ENTRY_get_object(e));
      const wchar_t* key = nullptr;
      if (form == CERT_X500_NAME_STR)
        for (const auto& k : kKeys)
          if (oid == k.oid) key = k.key;
      item = key ? std::wstring(key) : (form == CERT_X500_NAME_STR ? L"OID." : L"") + utf8_to_wide(oid);
      item += L"=" + value;
    }
    // Entries with the same set index belong to one multi-valued relative name and are later
    // joined with plus.
    int set = X509_NAME_ENTRY_set(e);
    if (set != last_set || rdns.empty()) rdns.emplace_back();
    last_set = set;
    rdns.back().push_back(item);
  }
  X509_NAME_free(name);
  // Reversing swaps the order of the relative names, but not the order of entries inside each one.
  if (str_type & CERT_NAME_STR_REVERSE_FLAG) std::reverse(rdns.begin(), rdns.end());
  for (size_t i = 0; i < rdns.size(); ++i) {
    if (i) out += rdn_sep;
    for (size_t j = 0; j < rdns[i].size(); ++j) {
      if (j) out += plus;
      out += rdns[i][j];
    }
  }
  return true;
}

// Returns the first entry with the given OID, or empty text when the name is bad, the OID is bad
// or the entry is missing.
std::wstring attr_of(const std::string& name_der, const char* oid) {
  X509_NAME* name = decode_name(name_der);
  if (!name) return std::wstring();
  std::wstring out;
  ASN1_OBJECT* o = OBJ_txt2obj(oid, 1);
  if (o) {
    int i = X509_NAME_get_index_by_OBJ(name, o, -1);
    if (i >= 0) out = entry_value(X509_NAME_get_entry(name, i));
    ASN1_OBJECT_free(o);
  }
  X509_NAME_free(name);
  return out;
}

std::wstring email_of(const cert_ctx* c, bool issuer) {
  std::wstring e = attr_of(issuer ? c->issuer : c->subject, "1.2.840.113549.1.9.1");
  if (!e.empty()) return e;
  // The subject's (or issuer's) alternative name: its first rfc822Name.
  const char* want = issuer ? "2.5.29.18" : "2.5.29.17";
  for (size_t i = 0; i < c->ext_oids.size(); ++i) {
    if (c->ext_oids[i] != want) continue;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(c->ext_values[i].data());
    GENERAL_NAMES* names = d2i_GENERAL_NAMES(nullptr, &p, static_cast<long>(c->ext_values[i].size()));
    if (!names) continue;
    // The search stops at the first email name found. Any later matching extension leaves e
    // unchanged.
    for (int k = 0; k < sk_GENERAL_NAME_num(names) && e.empty(); ++k) {
      GENERAL_NAME* g = sk_GENERAL_NAME_value(names, k);
      if (g->type == GEN_EMAIL) {
        const ASN1_IA5STRING* s = g->d.rfc822Name;
        e = utf8_to_wide(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                     static_cast<size_t>(ASN1_STRING_length(s))));
      }
    }
    GENERAL_NAMES_free(names);
  }
  return e;
}

std::wstring simple_display(const cert_ctx* c, bool issuer) {
  const std::string& name = issuer ? c->issuer : c->subject;
  // The fallback order is common name, then organizational unit, then organization, and finally an
  // email address.
  for (const char* oid : {"2.5.4.3", "2.5.4.11", "2.5.4.10"}) {
    std::wstring v = attr_of(name, oid);
    if (!v.empty()) return v;
  }
  return email_of(c, issuer);
}

}  // namespace cert
}  // namespace winport

using namespace winport::cert;

namespace {

// Copies a text into a caller's buffer of `chars` characters: the count with the terminator when
// `out` is null or `chars` is 0, else the count written (the text is cut to fit).
template <class C>
DWORD put_text(const std::basic_string<C>& text, C* out, DWORD chars) {
  // For "abc", need is 4. With chars 2, it writes "a" plus the terminator and returns 2.
  DWORD need = static_cast<DWORD>(text.size() + 1);
  if (!out || !chars) return need;
  DWORD n = need <= chars ? need : chars;
  std::memcpy(out, text.data(), (n - 1) * sizeof(C));
  out[n - 1] = 0;
  return n;
}

std::string to_acp(const std::wstring& w) {
  std::string s;
  // If the code-page conversion fails, a second converter is used.
  if (!winport::from_wide(CP_ACP, w, s)) s = winport::wide_to_acp(w);
  return s;
}

}  // namespace

extern "C" {

WINPORT_API DWORD CertNameToStrW(DWORD encoding, const CERT_NAME_BLOB* name, DWORD str_type, LPWSTR out,
                                 DWORD chars) {
  std::wstring text;
  // A null or undecodable name leaves the text empty, so only the terminator is counted and 1 is
  // returned.
  if (name && name->pbData) name_to_str(std::string(reinterpret_cast<const char*>(name->pbData), name->cbData),
                                        str_type, text);
  return put_text(text, out, chars);
}

WINPORT_API DWORD CertNameToStrA(DWORD encoding, const CERT_NAME_BLOB* name, DWORD str_type, LPSTR out,
                                 DWORD chars) {
  std::wstring text;
  if (name && name->pbData) name_to_str(std::string(reinterpret_cast<const char*>(name->pbData), name->cbData),
                                        str_type, text);
  return put_text(to_acp(text), out, chars);
}

WINPORT_API DWORD CertGetNameStringW(PCCERT_CONTEXT ctx, DWORD type, DWORD flags, const void* type_para, LPWSTR out,
                                     DWORD chars) {
  cert_ctx* c = from_handle(ctx);
  std::wstring text;
  bool issuer = (flags & CERT_NAME_ISSUER_FLAG) != 0;
  if (c) {
    switch (type) {
      case CERT_NAME_EMAIL_TYPE:
        text = email_of(c, issuer);
        break;
      case CERT_NAME_RDN_TYPE: {
        // Without type_para, the X.500 form is used.
        DWORD str_type = type_para ? *static_cast<const DWORD*>(type_para) : CERT_X500_NAME_STR;
        name_to_str(issuer ? c->issuer : c->subject, str_type, text);
        break;
      }
      case CERT_NAME_ATTR_TYPE:
        if (type_para) text = attr_of(issuer ? c->issuer : c->subject, static_cast<const char*>(type_para));
        break;
      case CERT_NAME_FRIENDLY_DISPLAY_TYPE: {
        DWORD size = 0;
        // The friendly name applies only to the subject, and it must hold at least one WCHAR.
        if (!issuer && CertGetCertificateContextProperty(ctx, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size) &&
            size >= sizeof(WCHAR)) {
          // One extra zeroed element keeps the text terminated even if the stored property lacks a
          // terminator.
          std::vector<WCHAR> buf(size / sizeof(WCHAR) + 1, 0);
          if (CertGetCertificateContextProperty(ctx, CERT_FRIENDLY_NAME_PROP_ID, buf.data(), &size))
            text = buf.data();
        }
        if (text.empty()) text = simple_display(c, issuer);
        break;
      }
      case CERT_NAME_SIMPLE_DISPLAY_TYPE:
        text = simple_display(c, issuer);
        break;
      default:
        break;
    }
  }
  return put_text(text, out, chars);
}

WINPORT_API DWORD CertGetNameStringA(PCCERT_CONTEXT ctx, DWORD type, DWORD flags, const void* type_para, LPSTR out,
                                     DWORD chars) {
  // First the wide length is measured, then the wide text is fetched into a buffer of that size
  // and converted to the ANSI code page.
  DWORD n = CertGetNameStringW(ctx, type, flags, type_para, nullptr, 0);
  std::vector<WCHAR> buf(n, 0);
  CertGetNameStringW(ctx, type, flags, type_para, buf.data(), n);
  return put_text(to_acp(buf.data()), out, chars);
}

WINPORT_API BOOL CertCompareCertificate(DWORD encoding, PCERT_INFO a, PCERT_INFO b) {
  if (!a || !b) return FALSE;
  // Serial numbers compare without their insignificant high bytes.
  auto serial = [](const CRYPT_INTEGER_BLOB& s) {
    std::string v(reinterpret_cast<const char*>(s.pbData), s.pbData ? s.cbData : 0);
    // The serial is little-endian, so its high bytes are at the back. Trailing zeros are dropped
    // unless the byte before has its top bit set: 05 00 00 becomes 05, while 80 00 stays
    // unchanged.
    while (v.size() > 1 && v.back() == 0 && !(v[v.size() - 2] & 0x80))
      v.pop_back();
    return v;
  };
  // Issuers must match byte for byte, length first.
  if (a->Issuer.cbData != b->Issuer.cbData) return FALSE;
  if (a->Issuer.cbData && std::memcmp(a->Issuer.pbData, b->Issuer.pbData, a->Issuer.cbData) != 0) return FALSE;
  return serial(a->SerialNumber) == serial(b->SerialNumber) ? TRUE : FALSE;
}

}  // extern "C"
