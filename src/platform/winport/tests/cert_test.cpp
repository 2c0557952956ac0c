/*
 * Tests the certificate layer: opening system stores, building contexts from DER, rendering names,
 * enumerating, adding and deleting store entries, context properties and their persistence,
 * searching, reading certificate files and the viewer hook. The CertStores fixture deletes the
 * certificates in the current-user MY and local-machine CA stores before each test, because store
 * contents outlive a single test. Certificates come from test_certs as DER strings and are wrapped
 * in contexts by ctx_of. Two child entry points run in separate processes through run_child to
 * show that what one process writes to a store another process reads.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "test_certs.h"
#include "winport/cert.h"
#include "winport/fs.h"
#include "winport/testing.h"
#include "winport/text.h"
#include "winport/timing.h"

namespace {

// Wraps DER bytes in a standalone context that belongs to no store; the caller frees it.
PCCERT_CONTEXT ctx_of(const std::string& der) {
  return CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                      static_cast<DWORD>(der.size()));
}

// The default OPEN_EXISTING flag makes an unknown name fail instead of creating a store; passing 0
// lets the call create it.
HCERTSTORE open_store(const wchar_t* name, DWORD location, DWORD extra = CERT_STORE_OPEN_EXISTING_FLAG) {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, location | extra, name);
}

// Common names of the store's certificates, in enumeration order.
std::vector<std::string> names_in(HCERTSTORE s) {
  std::vector<std::string> out;
  PCCERT_CONTEXT c = nullptr;
  // Passing the previous context back to the enumerator frees it, so the loop holds at most one
  // reference. The walk ends with null and CRYPT_E_NOT_FOUND as the last error, which the check
  // below expects.
  while ((c = CertEnumCertificatesInStore(s, c)) != nullptr) {
    char buf[256];
    CertGetNameStringA(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buf, sizeof buf);
    out.push_back(buf);
  }
  EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NOT_FOUND), GetLastError());
  return out;
}

void clear_store(const wchar_t* name, DWORD location) {
  HCERTSTORE s = open_store(name, location);
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(s, c)) != nullptr) CertDeleteCertificateFromStore(CertDuplicateCertificateContext(c));
  CertCloseStore(s, 0);
}

std::wstring friendly(PCCERT_CONTEXT c) {
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size)) return L"<none>";
  // The extra zeroed WCHAR keeps the text terminated even if the stored bytes lack a terminator.
  std::vector<WCHAR> buf(size / sizeof(WCHAR) + 1, 0);
  CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, buf.data(), &size);
  return buf.data();
}

void set_friendly(PCCERT_CONTEXT c, const wchar_t* name) {
  // The length counts the terminator, so an n-character name is stored as (n + 1) * sizeof(WCHAR)
  // bytes.
  CRYPT_DATA_BLOB b{static_cast<DWORD>((std::wcslen(name) + 1) * sizeof(WCHAR)),
                    reinterpret_cast<BYTE*>(const_cast<wchar_t*>(name))};
  ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, 0, &b));
}

class CertStores : public ::testing::Test {
 protected:
  // MY and CA are emptied before each test so counts and enumeration order start from zero.
  void SetUp() override {
    clear_store(L"MY", CERT_SYSTEM_STORE_CURRENT_USER);
    clear_store(L"CA", CERT_SYSTEM_STORE_LOCAL_MACHINE);
  }
};

}  // namespace

// Names match case-insensitively, so my opens MY. Unknown and empty names fail under
// OPEN_EXISTING, while flag 0 creates Other, which then opens as OTHER. The check flag succeeds
// because no context from these stores is still held.
TEST_F(CertStores, SystemStoresExistAndOpenExistingNeverCreates) {
  for (DWORD loc : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
    for (const wchar_t* n : {L"MY", L"ROOT", L"CA", L"my"}) {
      HCERTSTORE s = open_store(n, loc);
      ASSERT_NE(nullptr, s) << winport::wide_to_utf8(n);
      EXPECT_TRUE(CertCloseStore(s, CERT_CLOSE_STORE_CHECK_FLAG));
    }
    EXPECT_EQ(nullptr, open_store(L"NOSUCH", loc));
    EXPECT_EQ(nullptr, open_store(L"", loc));
  }
  HCERTSTORE made = open_store(L"Other", CERT_SYSTEM_STORE_CURRENT_USER, 0);
  ASSERT_NE(nullptr, made);
  CertCloseStore(made, 0);
  HCERTSTORE again = open_store(L"OTHER", CERT_SYSTEM_STORE_CURRENT_USER);
  EXPECT_NE(nullptr, again);
  CertCloseStore(again, 0);
  // CertOpenSystemStoreA with a null provider opens the current-user store of that name.
  HCERTSTORE sys = CertOpenSystemStoreA(0, "MY");
  EXPECT_NE(nullptr, sys);
  CertCloseStore(sys, 0);
}

TEST_F(CertStores, ContextFieldsComeFromTheCertificate) {
  test_certs::spec sp;
  // Serial 0x0102 is two bytes, which gives the reversed byte order checked below.
  sp.serial = 0x0102;
  std::string der = test_certs::make(sp);
  PCCERT_CONTEXT c = ctx_of(der);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(der.size(), c->cbCertEncoded);
  EXPECT_EQ(0, std::memcmp(der.data(), c->pbCertEncoded, der.size()));
  // dwVersion counts from zero, so 2 means an X.509 v3 certificate.
  EXPECT_EQ(2u, c->pCertInfo->dwVersion);
  ASSERT_EQ(2u, c->pCertInfo->SerialNumber.cbData);
  EXPECT_EQ(0x02, c->pCertInfo->SerialNumber.pbData[0]);  // little-endian
  EXPECT_EQ(0x01, c->pCertInfo->SerialNumber.pbData[1]);
  EXPECT_STREQ("1.2.840.10045.4.3.2", c->pCertInfo->SignatureAlgorithm.pszObjId);
  EXPECT_STREQ("1.2.840.10045.2.1", c->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // The two FILETIME halves are joined into one 64-bit tick count so the validity window can be
  // compared with now.
  auto ticks = [](const FILETIME& f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  EXPECT_LT(ticks(c->pCertInfo->NotBefore), ticks(now));
  EXPECT_GT(ticks(c->pCertInfo->NotAfter), ticks(now));
  // A context made from bytes belongs to no store.
  EXPECT_EQ(nullptr, c->hCertStore);
  CertFreeCertificateContext(c);

  // Four bytes of text are not a DER certificate and fail with CRYPT_E_ASN1_BADTAG.
  EXPECT_EQ(nullptr, CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>("junk"), 4));
  EXPECT_EQ(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG), GetLastError());
}

TEST_F(CertStores, NameTextsInEncodedOrder) {
  test_certs::spec sp;
  sp.subject = {{"C", "CN"}, {"O", "TAVI, Ltd"}, {"OU", "Dev"}, {"CN", "张三"}};
  PCCERT_CONTEXT c = ctx_of(test_certs::make(sp));
  ASSERT_NE(nullptr, c);
  struct Case {
    DWORD type;
    const wchar_t* text;
  } cases[] = {
      {CERT_X500_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG, L"C=CN; O=\"TAVI, Ltd\"; OU=Dev; CN=张三"},
      {CERT_X500_NAME_STR, L"C=CN, O=\"TAVI, Ltd\", OU=Dev, CN=张三"},
      {CERT_SIMPLE_NAME_STR, L"CN, TAVI, Ltd, Dev, 张三"},
      {CERT_OID_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG, L"2.5.4.6=CN; 2.5.4.10=\"TAVI, Ltd\"; 2.5.4.11=Dev; 2.5.4.3=张三"},
  };
  // Attributes come out in encoded order, not reversed. A value containing the comma separator is
  // quoted, SIMPLE_NAME_STR drops the keys, and OID_NAME_STR writes dotted OIDs as keys.
  for (const auto& k : cases) {
    // A null buffer with size 0 returns the characters needed including the terminator, wcslen +
    // 1; the filling call returns the same count.
    DWORD need = CertNameToStrW(X509_ASN_ENCODING, &c->pCertInfo->Subject, k.type, nullptr, 0);
    EXPECT_EQ(std::wcslen(k.text) + 1, need);
    std::vector<WCHAR> buf(need);
    EXPECT_EQ(need, CertNameToStrW(X509_ASN_ENCODING, &c->pCertInfo->Subject, k.type, buf.data(), need));
    EXPECT_EQ(std::wstring(k.text), std::wstring(buf.data()));
  }
  // The narrow form speaks the ANSI code page.
  char narrow[128];
  // The issuer is compared with the subject text, so the test expects test_certs::make to give the
  // issuer the same name as the subject.
  DWORD n = CertNameToStrA(X509_ASN_ENCODING, &c->pCertInfo->Issuer, CERT_X500_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG,
                           narrow, sizeof narrow);
  EXPECT_EQ(winport::wide_to_acp(cases[0].text), std::string(narrow));
  EXPECT_EQ(std::strlen(narrow) + 1, n);
  CertFreeCertificateContext(c);
}

TEST_F(CertStores, SimpleDisplayNameFallsBack) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> subject;
    std::string san;
    const char* display;
  } cases[] = {
      {{{"O", "Org"}, {"OU", "Unit"}, {"CN", "Name"}}, "", "Name"},
      {{{"O", "Org"}, {"OU", "Unit"}}, "", "Unit"},
      {{{"C", "CN"}, {"O", "Org"}}, "", "Org"},
      {{{"C", "CN"}}, "a@b.cn", "a@b.cn"},
  };
  // Without a CN the display name falls back to OU, then to O, and with only C to the e-mail
  // subject alternative name.
  for (const auto& k : cases) {
    test_certs::spec sp;
    sp.subject = k.subject;
    sp.email_san = k.san;
    PCCERT_CONTEXT c = ctx_of(test_certs::make(sp));
    char buf[256];
    EXPECT_EQ(std::strlen(k.display) + 1, CertGetNameStringA(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buf, 256));
    EXPECT_STREQ(k.display, buf);
    // With no buffer, the wide form returns the same character count, terminator included.
    EXPECT_EQ(std::strlen(k.display) + 1, CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0));
    CertFreeCertificateContext(c);
  }
}

TEST_F(CertStores, EnumerationRunsInStoreOrderAndDeletesAsItGoes) {
  HCERTSTORE s = open_store(L"MY", CERT_SYSTEM_STORE_CURRENT_USER);
  // Serials 10 to 13 keep the four certificates distinct; ADD_ALWAYS appends each one, so
  // enumeration returns them in insertion order.
  for (int i = 0; i < 4; ++i) {
    std::string der = test_certs::make_cn("c" + std::to_string(i), 10 + i);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                 static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, nullptr));
  }
  EXPECT_EQ((std::vector<std::string>{"c0", "c1", "c2", "c3"}), names_in(s));

  // Delete c1 and c2 through duplicates while enumerating; the walk goes on to c3.
  std::vector<std::string> seen;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(s, c)) != nullptr) {
    char buf[64];
    CertGetNameStringA(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buf, sizeof buf);
    seen.push_back(buf);
    if (seen.back() == "c1" || seen.back() == "c2") {
      // Deleting a duplicate leaves c valid, so passing c back still finds its successor after c's
      // row is gone.
      EXPECT_TRUE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(c)));
    }
  }
  EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NOT_FOUND), GetLastError());
  EXPECT_EQ((std::vector<std::string>{"c0", "c1", "c2", "c3"}), seen);
  EXPECT_EQ((std::vector<std::string>{"c0", "c3"}), names_in(s));

  // A context still held keeps the store open; the check flag reports it.
  PCCERT_CONTEXT held = CertEnumCertificatesInStore(s, nullptr);
  // Zeroing the last error first shows that CRYPT_E_PENDING_CLOSE comes from this close.
  SetLastError(0);
  EXPECT_FALSE(CertCloseStore(s, CERT_CLOSE_STORE_CHECK_FLAG));
  EXPECT_EQ(static_cast<DWORD>(CRYPT_E_PENDING_CLOSE), GetLastError());
  EXPECT_EQ(s, held->hCertStore);
  // Deleting a context whose row is already gone still frees it.
  PCCERT_CONTEXT dup = CertDuplicateCertificateContext(held);
  // The first delete removes c0's row and frees dup; deleting held then finds the row gone yet
  // still returns TRUE and frees held, so no context stays open on the store.
  EXPECT_TRUE(CertDeleteCertificateFromStore(dup));
  EXPECT_TRUE(CertDeleteCertificateFromStore(held));
}

TEST_F(CertStores, AddDispositions) {
  std::string der = test_certs::make_cn("same", 7);
  struct Case {
    DWORD disposition;
    BOOL ok;
    DWORD error;
    size_t count;             // certificates in the store afterwards
    const wchar_t* friendly;  // friendly name of the first one
  } cases[] = {
      {CERT_STORE_ADD_NEW, FALSE, static_cast<DWORD>(CRYPT_E_EXISTS), 1, L"first"},
      {CERT_STORE_ADD_USE_EXISTING, TRUE, 0, 1, L"first"},
      {CERT_STORE_ADD_REPLACE_EXISTING, TRUE, 0, 1, L"second"},
      {CERT_STORE_ADD_ALWAYS, TRUE, 0, 2, L"first"},
      {CERT_STORE_ADD_NEWER, FALSE, static_cast<DWORD>(CRYPT_E_EXISTS), 1, L"first"},
  };
  // Each case starts with one stored copy named first and adds an identical one named second. NEW
  // and NEWER refuse with CRYPT_E_EXISTS, USE_EXISTING keeps first, REPLACE_EXISTING swaps in
  // second, and ALWAYS keeps both with first enumerated first. NEWER refuses because both copies
  // have the same start time.
  for (const auto& k : cases) {
    clear_store(L"MY", CERT_SYSTEM_STORE_CURRENT_USER);
    HCERTSTORE s = open_store(L"MY", CERT_SYSTEM_STORE_CURRENT_USER);
    PCCERT_CONTEXT first = ctx_of(der);
    set_friendly(first, L"first");
    ASSERT_TRUE(CertAddCertificateContextToStore(s, first, CERT_STORE_ADD_NEW, nullptr));
    PCCERT_CONTEXT second = ctx_of(der);
    set_friendly(second, L"second");
    SetLastError(0);
    PCCERT_CONTEXT added = nullptr;
    // added receives a new context only on success and must be freed apart from second.
    EXPECT_EQ(k.ok, CertAddCertificateContextToStore(s, second, k.disposition, &added)) << k.disposition;
    if (!k.ok) {
      EXPECT_EQ(k.error, GetLastError()) << k.disposition;
    }
    EXPECT_EQ(k.ok ? true : false, added != nullptr);
    if (added) CertFreeCertificateContext(added);
    EXPECT_EQ(k.count, names_in(s).size()) << k.disposition;
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr);
    EXPECT_EQ(std::wstring(k.friendly), friendly(c)) << k.disposition;
    CertFreeCertificateContext(c);
    // first and second are the caller's own references and are freed whatever the disposition did.
    CertFreeCertificateContext(first);
    CertFreeCertificateContext(second);
    CertCloseStore(s, 0);
  }

  // NEWER replaces a certificate of the same issuer and serial with a later start.
  clear_store(L"MY", CERT_SYSTEM_STORE_CURRENT_USER);
  HCERTSTORE s = open_store(L"MY", CERT_SYSTEM_STORE_CURRENT_USER);
  test_certs::spec old_spec, new_spec;
  // not_before_days counts from now, so -10 starts earlier than -2 and new_spec gives the newer
  // certificate.
  old_spec.not_before_days = -10;
  new_spec.not_before_days = -2;
  std::string old_der = test_certs::make(old_spec), new_der = test_certs::make(new_spec);
  auto add = [&](const std::string& d, DWORD disp) {
    return CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(d.data()),
                                            static_cast<DWORD>(d.size()), disp, nullptr);
  };
  ASSERT_TRUE(add(new_der, CERT_STORE_ADD_NEW));
  // Adding an older copy over a newer one is refused and the newer copy stays.
  EXPECT_FALSE(add(old_der, CERT_STORE_ADD_NEWER));
  EXPECT_EQ(static_cast<DWORD>(CRYPT_E_EXISTS), GetLastError());
  clear_store(L"MY", CERT_SYSTEM_STORE_CURRENT_USER);
  ASSERT_TRUE(add(old_der, CERT_STORE_ADD_NEW));
  EXPECT_TRUE(add(new_der, CERT_STORE_ADD_NEWER));
  PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr);
  ASSERT_NE(nullptr, c);
  // Adding a newer copy over an older one replaces it; the single remaining entry has new_der's
  // bytes.
  EXPECT_EQ(new_der, std::string(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded));
  CertFreeCertificateContext(c);
  EXPECT_EQ(1u, names_in(s).size());
  CertCloseStore(s, 0);
}

TEST_F(CertStores, PropertiesFollowTheSizeProtocol) {
  PCCERT_CONTEXT c = ctx_of(test_certs::make_cn("p", 3));
  DWORD size = 0;
  // Before any value is set, the size query fails with CRYPT_E_NOT_FOUND.
  EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NOT_FOUND), GetLastError());

  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = const_cast<wchar_t*>(L"LAB_USERCERT_SIG");
  info.pwszProvName = const_cast<wchar_t*>(L"Some Provider");
  info.dwProvType = 1;
  info.dwFlags = CERT_SET_KEY_CONTEXT_PROP_ID;
  info.dwKeySpec = AT_SIGNATURE;
  ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
  // The null-buffer query reports the bytes needed for the whole value, which sizes buf.
  ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  std::vector<BYTE> buf(size);
  // One byte short fails with ERROR_MORE_DATA and writes the required size back into small.
  DWORD small = size - 1;
  EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &small));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
  EXPECT_EQ(size, small);
  ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size));
  auto* got = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.data());
  EXPECT_STREQ(L"LAB_USERCERT_SIG", got->pwszContainerName);
  EXPECT_STREQ(L"Some Provider", got->pwszProvName);
  EXPECT_EQ(1u, got->dwProvType);
  // The flags read back as 1 and AT_SIGNATURE as 2; cProvParam is 0 because no parameters were
  // given.
  EXPECT_EQ(1u, got->dwFlags);
  EXPECT_EQ(0u, got->cProvParam);
  EXPECT_EQ(2u, got->dwKeySpec);

  // A wide friendly name: characters x sizeof(WCHAR), terminator included.
  set_friendly(c, L"名字");
  ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size));
  EXPECT_EQ(3 * sizeof(WCHAR), size);
  EXPECT_EQ(L"名字", friendly(c));
  // A null value removes the property.
  ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, 0, nullptr));
  EXPECT_EQ(L"<none>", friendly(c));
  CertFreeCertificateContext(c);
}

// Runs in a child process and returns 0 only if the first certificate in current-user MY has the
// name persisted. Codes 10, 11 and 12 mark a failed open, an empty store and a wrong name.
WINPORT_TEST_CHILD(cert_read_friendly) {
  HCERTSTORE s = CertOpenSystemStoreW(0, L"MY");
  if (!s) return 10;
  PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr);
  if (!c) return 11;
  std::wstring f = friendly(c);
  CertFreeCertificateContext(c);
  CertCloseStore(s, 0);
  return f == L"persisted" ? 0 : 12;
}

// Runs in a child process and renames the first certificate in MY through its store context. It
// returns 10 if there is no certificate and 11 if the property cannot be set.
WINPORT_TEST_CHILD(cert_rename) {
  HCERTSTORE s = CertOpenSystemStoreW(0, L"MY");
  PCCERT_CONTEXT c = s ? CertEnumCertificatesInStore(s, nullptr) : nullptr;
  if (!c) return 10;
  const wchar_t* name = L"renamed";
  CRYPT_DATA_BLOB b{static_cast<DWORD>((std::wcslen(name) + 1) * sizeof(WCHAR)),
                    reinterpret_cast<BYTE*>(const_cast<wchar_t*>(name))};
  BOOL ok = CertSetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, 0, &b);
  CertFreeCertificateContext(c);
  CertCloseStore(s, 0);
  return ok ? 0 : 11;
}

TEST_F(CertStores, PropertiesPersistAcrossProcesses) {
  HCERTSTORE s = open_store(L"MY", CERT_SYSTEM_STORE_CURRENT_USER);
  PCCERT_CONTEXT c = ctx_of(test_certs::make_cn("shared", 5));
  set_friendly(c, L"persisted");
  ASSERT_TRUE(CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_NEW, nullptr));
  CertFreeCertificateContext(c);
  // The child reads the name set before the add, so the property travels with the certificate into
  // the store and across processes.
  EXPECT_EQ(0, winport_test::run_child("cert_read_friendly"));
  // A property set on a store's context writes through to the store.
  EXPECT_EQ(0, winport_test::run_child("cert_rename"));
  // The parent's handle was opened before the child ran, yet a fresh enumeration shows the child's
  // rename.
  PCCERT_CONTEXT again = CertEnumCertificatesInStore(s, nullptr);
  EXPECT_EQ(L"renamed", friendly(again));
  CertFreeCertificateContext(again);
  CertCloseStore(s, 0);
}

TEST_F(CertStores, FindAndCompare) {
  HCERTSTORE s = open_store(L"MY", CERT_SYSTEM_STORE_CURRENT_USER);
  std::string a = test_certs::make_cn("Alice Zhang", 1), b = test_certs::make_cn("Bob Li", 2);
  for (const std::string* d : {&a, &b})
    ASSERT_TRUE(CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(d->data()),
                                                 static_cast<DWORD>(d->size()), CERT_STORE_ADD_NEW, nullptr));
  // Subject search matches a substring without regard to case, so lowercase bob finds the
  // certificate whose CN begins with Bob.
  PCCERT_CONTEXT f = CertFindCertificateInStore(s, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W, L"bob", nullptr);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(b.size(), f->cbCertEncoded);
  PCCERT_CONTEXT cb = ctx_of(b), ca = ctx_of(a);
  EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, f->pCertInfo, cb->pCertInfo));
  EXPECT_FALSE(CertCompareCertificate(X509_ASN_ENCODING, f->pCertInfo, ca->pCertInfo));
  // Passing f as the previous context resumes after it and frees it, which is why f is not freed
  // below; with no second match the result is null and the error is CRYPT_E_NOT_FOUND.
  EXPECT_EQ(nullptr, CertFindCertificateInStore(s, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W, L"bob", f));
  EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NOT_FOUND), GetLastError());
  // CERT_FIND_EXISTING finds the stored copy of a's certificate even though ca is a separate
  // context outside the store.
  PCCERT_CONTEXT e = CertFindCertificateInStore(s, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, ca, nullptr);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(a.size(), e->cbCertEncoded);
  BYTE hash[20];
  DWORD n = sizeof hash;
  // cb's 20-byte SHA-1 hash equals that of the stored copy of b, so the hash search finds that
  // copy.
  ASSERT_TRUE(CertGetCertificateContextProperty(cb, CERT_SHA1_HASH_PROP_ID, hash, &n));
  CRYPT_HASH_BLOB hb{n, hash};
  PCCERT_CONTEXT h = CertFindCertificateInStore(s, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hb, nullptr);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(b.size(), h->cbCertEncoded);
  for (PCCERT_CONTEXT x : {e, h, ca, cb}) CertFreeCertificateContext(x);
  CertCloseStore(s, 0);
}

TEST_F(CertStores, QueryObjectReadsDerAndBase64Files) {
  std::string der = test_certs::make_cn("file", 9);
  BIO* mem = BIO_new(BIO_s_mem());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  PEM_write_bio_X509(mem, x);
  char* pem_data = nullptr;
  long pem_len = BIO_get_mem_data(mem, &pem_data);
  std::string pem(pem_data, static_cast<size_t>(pem_len));
  X509_free(x);
  BIO_free(mem);
  // The Base64 body alone, without the PEM header lines.
  size_t body = pem.find('\n') + 1;
  // Skips the BEGIN line with its newline and stops before -----END, keeping the newline of the
  // last Base64 line.
  std::string bare = pem.substr(body, pem.rfind("-----END") - body);
  struct Case {
    std::string content;
    BOOL ok;
    DWORD format;
  } cases[] = {
      {der, TRUE, CERT_QUERY_FORMAT_BINARY},
      {pem, TRUE, CERT_QUERY_FORMAT_BASE64_ENCODED},
      {bare, TRUE, CERT_QUERY_FORMAT_BASE64_ENCODED},
      {"not a certificate", FALSE, 0},
  };
  std::string path = winport::root() + "/Temp/q.cer";
  for (const auto& k : cases) {
    // The temporary ofstream is flushed and closed at the end of the statement, before
    // CryptQueryObject opens the file.
    std::ofstream(path, std::ios::binary) << k.content;
    const void* ctx = nullptr;
    DWORD enc = 0, content = 0, format = 0;
    std::wstring wpath = winport::utf8_to_wide(path);
    EXPECT_EQ(k.ok, CryptQueryObject(CERT_QUERY_OBJECT_FILE, wpath.c_str(), CERT_QUERY_CONTENT_FLAG_ALL,
                                     CERT_QUERY_FORMAT_FLAG_ALL, 0, &enc, &content, &format, nullptr, nullptr, &ctx));
    if (!k.ok) {
      // On failure the output context stays null.
      EXPECT_EQ(nullptr, ctx);
      continue;
    }
    EXPECT_EQ(static_cast<DWORD>(CERT_QUERY_CONTENT_CERT), content);
    // DER reads as BINARY, while PEM and bare Base64 both read as BASE64_ENCODED and decode to the
    // same DER.
    EXPECT_EQ(k.format, format);
    auto c = static_cast<PCCERT_CONTEXT>(ctx);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(der, std::string(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded));
    CertFreeCertificateContext(c);
  }
  std::wstring missing = winport::utf8_to_wide(winport::root() + "/Temp/none.cer");
  const void* ctx = nullptr;
  // A missing file fails; every output pointer except the context may be null.
  EXPECT_FALSE(CryptQueryObject(CERT_QUERY_OBJECT_FILE, missing.c_str(), CERT_QUERY_CONTENT_FLAG_ALL,
                                CERT_QUERY_FORMAT_FLAG_ALL, 0, nullptr, nullptr, nullptr, nullptr, nullptr, &ctx));
}

namespace {
int g_viewed = 0;
// Counts calls, cancels with ERROR_CANCELLED when the title is cancel, and accepts any other
// title.
BOOL view_hook(DWORD, const void*, HWND, LPCWSTR title) {
  ++g_viewed;
  if (std::wcscmp(title, L"cancel") == 0) {
    SetLastError(ERROR_CANCELLED);
    return FALSE;
  }
  return TRUE;
}
}  // namespace

TEST_F(CertStores, ViewerRunsTheHookOrCancels) {
  PCCERT_CONTEXT c = ctx_of(test_certs::make_cn("v", 4));
  SetLastError(0);
  // With no hook installed, the viewer fails with ERROR_CANCELLED.
  EXPECT_FALSE(CryptUIDlgViewContext(CERT_STORE_CERTIFICATE_CONTEXT, c, nullptr, L"t", 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CANCELLED), GetLastError());
  // The setter returns the previous hook, null here; the hook is reset to null at the end so later
  // tests see none.
  EXPECT_EQ(nullptr, winport::set_cert_view_hook(view_hook));
  EXPECT_TRUE(CryptUIDlgViewContext(CERT_STORE_CERTIFICATE_CONTEXT, c, nullptr, L"t", 0, nullptr));
  EXPECT_FALSE(CryptUIDlgViewContext(CERT_STORE_CERTIFICATE_CONTEXT, c, nullptr, L"cancel", 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CANCELLED), GetLastError());
  // Only the two calls made after installing the hook reached it.
  EXPECT_EQ(2, g_viewed);
  winport::set_cert_view_hook(nullptr);
  CertFreeCertificateContext(c);
}
