// Certificate contexts and stores inside winport.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "winport/cert.h"

namespace winport {
namespace cert {

class hive;

// An open store: a view of one persisted system store.
struct store_obj {
  uint32_t magic = 0x53545231;  // "STR1"
  hive* db = nullptr;           // null: the hive could not be opened (reads give nothing)
  std::string name;             // upper-cased
  bool read_only = false;
  std::atomic<int> refs{1};     // the handle and every context of the store
  std::atomic<bool> closed{false};
};

// A certificate context. `pub` comes first, so a PCCERT_CONTEXT is the address of the object.
struct cert_ctx {
  CERT_CONTEXT pub{};
  uint32_t magic = 0x43455231;  // "CER1"
  CERT_INFO info{};
  std::atomic<int> refs{1};
  store_obj* store = nullptr;  // holds a reference; null for a context of no store
  int64_t seq = 0;             // row of the certificate in its store
  std::map<DWORD, std::string> props;  // stored images (see props.cpp)

  // Backing memory of `pub` and `info`.
  std::string der;
  std::string serial_le, issuer, subject, sig_oid, sig_params, key_oid, key_params, key_bits;
  std::vector<std::string> ext_oids, ext_values;
  std::vector<CERT_EXTENSION> exts;
};

// Parses DER; null (last error set) when the bytes are not a certificate.
cert_ctx* parse(const BYTE* der, DWORD len);
// The context behind a handle, or null.
cert_ctx* from_handle(PCCERT_CONTEXT ctx);
// One more reference to a store.
void store_ref(store_obj* s);
void store_unref(store_obj* s);
// Time in FILETIME ticks of an ASN.1 time; false when it does not convert.
uint64_t filetime_ticks(const FILETIME& ft);

// Name texts (wide) of a DER name.
bool name_to_str(const std::string& name_der, DWORD str_type, std::wstring& out);
// Simple display name of a certificate (CN, else OU, else O, else e-mail).
std::wstring simple_display(const cert_ctx* c, bool issuer);
std::wstring email_of(const cert_ctx* c, bool issuer);
std::wstring attr_of(const std::string& name_der, const char* oid);

// Property images: stored form <-> CertGet/Set forms.
bool prop_encode(DWORD id, const void* data, std::string& image);
// Writes the caller's form of `image`; follows the size protocol. Sets the last error on failure.
BOOL prop_decode(DWORD id, const std::string& image, void* data, DWORD* len);

}  // namespace cert
}  // namespace winport
