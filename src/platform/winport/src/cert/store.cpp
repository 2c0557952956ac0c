// Certificate stores: opening the system stores, enumeration, find, add, delete, contexts and
// their properties.
#include <openssl/sha.h>

#include <cstring>
#include <cwctype>

#include "cert_internal.h"
#include "hive.h"
#include "winport/text.h"

using namespace winport::cert;
using winport::acp_to_wide;
using winport::wide_to_utf8;

namespace winport {
namespace cert {

// refs counts the open handle plus each live context of the store (row_context takes one); the
// last store_unref deletes the object.
void store_ref(store_obj* s) {
  if (s) ++s->refs;
}

void store_unref(store_obj* s) {
  if (s && --s->refs == 0) delete s;
}

}  // namespace cert
}  // namespace winport

namespace {

BOOL fail(HRESULT code) {
  SetLastError(static_cast<DWORD>(code));
  return FALSE;
}

// The handle must be non-null and carry the store magic value; otherwise E_INVALIDARG and null.
store_obj* store_of(HCERTSTORE h) {
  auto* s = static_cast<store_obj*>(h);
  if (!s || s->magic != 0x53545231) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  return s;
}

std::string store_name(const std::wstring& w) {
  std::wstring up;
  // Uppercasing makes store names case-insensitive: "my" and "My" both become "MY".
  for (wchar_t c : w) up.push_back(static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c))));
  return wide_to_utf8(up);
}

// A context of a store row.
cert_ctx* row_context(store_obj* s, const row& r) {
  // The context holds its own copy of the row's properties and one reference on the store,
  // released when the context's count reaches zero.
  cert_ctx* c = parse(reinterpret_cast<const BYTE*>(r.der.data()), static_cast<DWORD>(r.der.size()));
  if (!c) return nullptr;
  c->seq = r.seq;
  c->props = r.props;
  c->store = s;
  store_ref(s);
  c->pub.hCertStore = s;
  return c;
}

// The next certificate of the store after `after`; null with CRYPT_E_NOT_FOUND at the end.
cert_ctx* next_context(store_obj* s, int64_t after) {
  if (!s->db) {
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return nullptr;
  }
  for (;;) {
    row r;
    bool found = false;
    HRESULT hr;
    {
      // The hive lock is held only for the read; parsing happens outside it.
      std::lock_guard<std::mutex> g(s->db->lock());
      hr = s->db->next(s->name, after, r, found);
    }
    if (hr != S_OK) {
      SetLastError(static_cast<DWORD>(hr));
      return nullptr;
    }
    if (!found) {
      SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
      return nullptr;
    }
    cert_ctx* c = row_context(s, r);
    if (c) return c;
    after = r.seq;  // a row that does not parse is passed over
  }
}

HRESULT writable(store_obj* s) {
  // A read-only handle, a store with no usable hive, or a hive that cannot be written all give
  // E_ACCESSDENIED.
  if (s->read_only || !s->db || !s->db->writable()) return E_ACCESSDENIED;
  return S_OK;
}

std::string sha1_of(const std::string& der) {
  unsigned char md[SHA_DIGEST_LENGTH];
  // The 20-byte raw digest, used both for finding and as the derived hash property.
  SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::wstring name_text(const cert_ctx* c, bool issuer) {
  std::wstring t;
  name_to_str(issuer ? c->issuer : c->subject, CERT_SIMPLE_NAME_STR, t);
  return t;
}

std::wstring lower(std::wstring s) {
  for (auto& ch : s) ch = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(ch)));
  return s;
}

// Unknown find types never match, so a find with one walks every certificate and ends with
// CRYPT_E_NOT_FOUND.
bool matches(const cert_ctx* c, DWORD type, const void* para) {
  switch (type) {
    case CERT_FIND_ANY:
      return true;
    case CERT_FIND_SHA1_HASH: {
      const auto* b = static_cast<const CRYPT_HASH_BLOB*>(para);
      // A blob of any length other than 20 bytes never matches.
      return b && b->pbData && sha1_of(c->der) == std::string(reinterpret_cast<const char*>(b->pbData), b->cbData);
    }
    case CERT_FIND_SUBJECT_STR_W:
    case CERT_FIND_ISSUER_STR_W:
    case CERT_FIND_SUBJECT_STR_A:
    case CERT_FIND_ISSUER_STR_A: {
      if (!para) return false;
      bool wide = type == CERT_FIND_SUBJECT_STR_W || type == CERT_FIND_ISSUER_STR_W;
      std::wstring want = wide ? std::wstring(static_cast<const wchar_t*>(para))
                               : acp_to_wide(static_cast<const char*>(para));
      bool issuer = type == CERT_FIND_ISSUER_STR_W || type == CERT_FIND_ISSUER_STR_A;
      // A case-insensitive substring test on the simple name text: "TEST" matches a name
      // containing "test", and an empty string matches every certificate.
      return lower(name_text(c, issuer)).find(lower(want)) != std::wstring::npos;
    }
    case CERT_FIND_SUBJECT_CERT:
      // CertCompareCertificate compares issuer and serial number, not the whole encoding.
      return para && CertCompareCertificate(X509_ASN_ENCODING, const_cast<PCERT_INFO>(&c->info),
                                            static_cast<PCERT_INFO>(const_cast<void*>(para)));
    case CERT_FIND_EXISTING: {
      const cert_ctx* o = from_handle(static_cast<PCCERT_CONTEXT>(para));
      // Only a byte-for-byte equal encoding counts as the same certificate.
      return o && o->der == c->der;
    }
    default:
      return false;
  }
}

}  // namespace

extern "C" {

WINPORT_API HCERTSTORE CertOpenStore(LPCSTR provider, DWORD encoding, HCRYPTPROV prov, DWORD flags,
                                     const void* para) {
  std::wstring wname;
  // Providers are compared by pointer to the predefined constants; any other provider is not
  // supported.
  if (provider == CERT_STORE_PROV_SYSTEM_W) {
    if (para) wname = static_cast<const wchar_t*>(para);
  } else if (provider == CERT_STORE_PROV_SYSTEM_A) {
    if (para) wname = acp_to_wide(static_cast<const char*>(para));
  } else {
    SetLastError(static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    return nullptr;
  }
  // Only the current-user and local-machine locations are accepted; each maps to its own hive.
  DWORD location = flags & CERT_SYSTEM_STORE_LOCATION_MASK;
  if (location != CERT_SYSTEM_STORE_CURRENT_USER && location != CERT_SYSTEM_STORE_LOCAL_MACHINE) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  if (flags & CERT_STORE_DELETE_FLAG) {
    SetLastError(static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    return nullptr;
  }
  std::string name = store_name(wname);
  hive& db = location == CERT_SYSTEM_STORE_LOCAL_MACHINE ? machine_hive() : user_hive();
  bool exists = false;
  HRESULT hr = S_OK;
  {
    std::lock_guard<std::mutex> g(db.lock());
    // Under the hive lock: an empty name never exists, CREATE_NEW fails on an existing store, and
    // a missing store is created unless the name is empty, OPEN_EXISTING is set, or the hive
    // cannot be written.
    if (!name.empty()) hr = db.store_exists(name, exists);
    if (hr == S_OK && exists && (flags & CERT_STORE_CREATE_NEW_FLAG)) hr = HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
    if (hr == S_OK && !exists) {
      if (name.empty() || (flags & CERT_STORE_OPEN_EXISTING_FLAG)) {
        hr = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
      } else if (!db.writable()) {
        hr = E_ACCESSDENIED;
      } else {
        hr = db.create_store(name);
      }
    }
  }
  if (hr != S_OK) {
    SetLastError(static_cast<DWORD>(hr));
    return nullptr;
  }
  auto* s = new store_obj;
  // A hive that is not usable still yields a handle, but one with no database: enumeration reports
  // not found and writes report access denied.
  s->db = db.usable() ? &db : nullptr;
  s->name = name;
  s->read_only = (flags & CERT_STORE_READONLY_FLAG) != 0;
  return s;
}

WINPORT_API HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV prov, LPCWSTR name) {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, prov, CERT_SYSTEM_STORE_CURRENT_USER, name);
}

WINPORT_API HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV prov, LPCSTR name) {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, prov, CERT_SYSTEM_STORE_CURRENT_USER, name);
}

WINPORT_API BOOL CertCloseStore(HCERTSTORE store, DWORD flags) {
  // A null handle closes trivially; a second close of the same handle fails with E_INVALIDARG.
  if (!store) return TRUE;
  store_obj* s = store_of(store);
  if (!s) return FALSE;
  if (s->closed.exchange(true)) return fail(E_INVALIDARG);
  // Contexts still held keep the store alive; the check flag reports them.
  bool pending = s->refs > 1;
  // pending is read before this unref because the unref may delete s.
  store_unref(s);
  if (pending && (flags & CERT_CLOSE_STORE_CHECK_FLAG)) return fail(CRYPT_E_PENDING_CLOSE);
  return TRUE;
}

WINPORT_API PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT prev) {
  store_obj* s = store_of(store);
  cert_ctx* p = from_handle(prev);
  // The previous context's position is read before freeing it, since the free may delete it; 0
  // starts at the first row. prev is freed even when the store handle is bad.
  int64_t after = p ? p->seq : 0;
  if (prev) CertFreeCertificateContext(prev);
  if (!s) return nullptr;
  cert_ctx* c = next_context(s, after);
  return c ? &c->pub : nullptr;
}

WINPORT_API PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD encoding, DWORD find_flags,
                                                      DWORD find_type, const void* para, PCCERT_CONTEXT prev) {
  store_obj* s = store_of(store);
  cert_ctx* p = from_handle(prev);
  int64_t after = p ? p->seq : 0;
  if (prev) CertFreeCertificateContext(prev);
  if (!s) return nullptr;
  // Each non-matching context is freed; the matching one is returned and the caller owns it.
  for (;;) {
    cert_ctx* c = next_context(s, after);
    if (!c) return nullptr;
    if (matches(c, find_type, para)) return &c->pub;
    after = c->seq;
    CertFreeCertificateContext(&c->pub);
  }
}

WINPORT_API BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT ctx, DWORD disposition,
                                                  PCCERT_CONTEXT* added) {
  if (added) *added = nullptr;
  store_obj* s = store_of(store);
  if (!s) return FALSE;
  cert_ctx* c = from_handle(ctx);
  // Dispositions outside the range from ADD_NEW to ADD_NEWER_INHERIT_PROPERTIES are refused.
  if (!c || disposition < CERT_STORE_ADD_NEW || disposition > CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES)
    return fail(E_INVALIDARG);
  HRESULT hr = writable(s);
  if (hr != S_OK) return fail(hr);

  hive& db = *s->db;
  int64_t seq = 0;
  {
    std::lock_guard<std::mutex> g(db.lock());
    // All reads and writes below run in one transaction, committed at the end or rolled back on
    // any failure.
    if ((hr = db.begin()) != S_OK) return fail(hr);
    // The certificate already there: the same encoding; for NEWER, the same issuer and serial.
    int64_t existing = 0;
    std::map<DWORD, std::string> old_props;
    std::string old_der;
    // NEWER scans every row for the same issuer and serial; if the new certificate's NotBefore is
    // not later, it fails with CRYPT_E_EXISTS, so an equal NotBefore is refused.
    if (disposition == CERT_STORE_ADD_NEWER || disposition == CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES) {
      std::vector<row> rows;
      hr = db.all(s->name, rows);
      for (size_t i = 0; hr == S_OK && i < rows.size() && !existing; ++i) {
        cert_ctx* o = parse(reinterpret_cast<const BYTE*>(rows[i].der.data()), static_cast<DWORD>(rows[i].der.size()));
        if (!o) continue;
        if (CertCompareCertificate(X509_ASN_ENCODING, &o->info, &c->info)) {
          existing = rows[i].seq;
          old_der = rows[i].der;
          if (filetime_ticks(c->info.NotBefore) <= filetime_ticks(o->info.NotBefore)) hr = CRYPT_E_EXISTS;
        }
        delete o;
      }
    } else if (disposition != CERT_STORE_ADD_ALWAYS) {
      // Other dispositions except ALWAYS look up an exact encoding match.
      hr = db.find_der(s->name, c->der, existing);
    }
    if (hr == S_OK && existing) hr = db.load_props(existing, old_props);

    std::map<DWORD, std::string> props = c->props;
    if (hr == S_OK) {
      // With no existing row every disposition falls to a plain insert.
      switch (existing ? disposition : CERT_STORE_ADD_ALWAYS) {
        case CERT_STORE_ADD_NEW:
          hr = CRYPT_E_EXISTS;
          break;
        case CERT_STORE_ADD_USE_EXISTING:
          // The existing certificate stays; it gains the properties it lacks.
          for (const auto& p : props)
            if (hr == S_OK && !old_props.count(p.first)) hr = db.set_prop(existing, p.first, &p.second);
          seq = existing;
          break;
        case CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES:
        case CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES:
          // std::map::insert keeps the new value on a clash, so old properties only fill gaps: new
          // {A:1}, old {A:0, B:2} give {A:1, B:2}.
          for (const auto& p : old_props) props.insert(p);
          hr = db.replace(existing, c->der, props);
          seq = existing;
          break;
        case CERT_STORE_ADD_REPLACE_EXISTING:
        case CERT_STORE_ADD_NEWER:
          // The old properties are dropped; only the new context's properties are kept.
          hr = db.replace(existing, c->der, props);
          seq = existing;
          break;
        default:
          hr = db.insert(s->name, c->der, props, seq);
          break;
      }
    }
    if (hr == S_OK) hr = db.commit();
    if (hr != S_OK) {
      db.rollback();
      return fail(hr);
    }
  }
  // The returned context is rebuilt from the stored row with its properties reloaded, so it shows
  // any merge done above.
  if (added) {
    row r;
    r.seq = seq;
    r.der = c->der;
    {
      std::lock_guard<std::mutex> g(db.lock());
      db.load_props(seq, r.props);
    }
    cert_ctx* out = row_context(s, r);
    *added = out ? &out->pub : nullptr;
  }
  return TRUE;
}

WINPORT_API BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD encoding, const BYTE* der, DWORD len,
                                                  DWORD disposition, PCCERT_CONTEXT* added) {
  if (added) *added = nullptr;
  // A parse failure returns FALSE with the error parse left.
  cert_ctx* c = parse(der, len);
  if (!c) return FALSE;
  BOOL ok = CertAddCertificateContextToStore(store, &c->pub, disposition, added);
  // The error is saved because freeing the temporary context could overwrite it.
  DWORD err = GetLastError();
  CertFreeCertificateContext(&c->pub);
  SetLastError(err);
  return ok;
}

WINPORT_API BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT ctx) {
  cert_ctx* c = from_handle(ctx);
  if (!c) return fail(E_INVALIDARG);
  HRESULT hr = S_OK;
  // A context with no store cannot be deleted and gives E_INVALIDARG.
  if (!c->store) {
    hr = E_INVALIDARG;
  } else if ((hr = writable(c->store)) == S_OK) {
    hive& db = *c->store->db;
    std::lock_guard<std::mutex> g(db.lock());
    if ((hr = db.begin()) == S_OK) {
      hr = db.remove(c->seq);
      if (hr == S_OK) hr = db.commit();
      if (hr != S_OK) db.rollback();
    }
  }
  // The context is freed whatever the outcome.
  CertFreeCertificateContext(ctx);
  return hr == S_OK ? TRUE : fail(hr);
}

WINPORT_API PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* der, DWORD len) {
  cert_ctx* c = parse(der, len);
  // The context has no store, so setting its properties only changes memory.
  return c ? &c->pub : nullptr;
}

WINPORT_API PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT ctx) {
  cert_ctx* c = from_handle(ctx);
  if (!c) return nullptr;
  // The same pointer is returned; each duplicate needs its own free.
  ++c->refs;
  return ctx;
}

WINPORT_API BOOL CertFreeCertificateContext(PCCERT_CONTEXT ctx) {
  cert_ctx* c = from_handle(ctx);
  if (!c) return TRUE;
  // The store pointer is read before delete; releasing it afterwards may delete a store whose
  // handle was already closed.
  if (--c->refs == 0) {
    store_obj* s = c->store;
    c->magic = 0;
    delete c;
    store_unref(s);
  }
  return TRUE;
}

WINPORT_API BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT ctx, DWORD id, void* data, DWORD* len) {
  cert_ctx* c = from_handle(ctx);
  if (!c || !len) return fail(E_INVALIDARG);
  std::string image;
  // The SHA1 hash is derived from the encoding when no stored value exists.
  if (id == CERT_SHA1_HASH_PROP_ID && !c->props.count(id)) {
    image = sha1_of(c->der);
  } else {
    auto it = c->props.find(id);
    if (it == c->props.end()) return fail(CRYPT_E_NOT_FOUND);
    image = it->second;
  }
  // prop_decode handles the size query and the short-buffer case.
  return prop_decode(id, image, data, len);
}

WINPORT_API BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT ctx, DWORD id, DWORD flags, const void* data) {
  cert_ctx* c = from_handle(ctx);
  // Id 0 is refused; a null data pointer removes the property instead of setting it.
  if (!c || !id) return fail(E_INVALIDARG);
  std::string image;
  if (data && !prop_encode(id, data, image)) return fail(E_INVALIDARG);
  // A context of a store writes through to the store.
  if (c->store) {
    HRESULT hr = writable(c->store);
    if (hr != S_OK) return fail(hr);
    hive& db = *c->store->db;
    std::lock_guard<std::mutex> g(db.lock());
    bool there = false;
    // If the row is gone from the store nothing is written, yet the commit still succeeds and only
    // the context changes.
    if ((hr = db.begin()) == S_OK && (hr = db.exists(c->seq, there)) == S_OK && there)
      hr = db.set_prop(c->seq, id, data ? &image : nullptr);
    if (hr == S_OK) hr = db.commit();
    if (hr != S_OK) {
      db.rollback();
      return fail(hr);
    }
  }
  // Memory is updated only after the store write succeeded, so a failure leaves the context
  // unchanged.
  if (data)
    c->props[id] = image;
  else
    c->props.erase(id);
  return TRUE;
}

}  // extern "C"
