// Key certificate registration: the registration types 1 to 13, their key-container labels, and
// the binding of a key's certificates to the suite's CryptoAPI provider in the certificate stores.
#pragma once
#include <cstdint>

#include "winport/cert.h"

// The suite's provider, to which registered key certificates are bound.
#define TVCERT_TAVI_CSP_NAME L"TAVI USB Key RSA Full Cryptographic Provider v1.0"

// Key-container label of a registration type ("" outside 1 to 13).
const wchar_t* tvcert_label(uint32_t type);
// Key spec of a registration type (AT_KEYEXCHANGE for odd, AT_SIGNATURE for even types 1-12; 0 else).
DWORD tvcert_key_spec(uint32_t type);

// Registers the context as the type selects: types 1-12 bound to `provider` in the current user's
// "MY" store, type 13 in the local machine's "CA" store. 0 or -1.
int tvcert_register_cert_w(const wchar_t* provider, PCCERT_CONTEXT ctx, uint32_t type, const wchar_t* friendly_name);
int tvcert_register_cert_a(const char* provider, PCCERT_CONTEXT ctx, uint32_t type, const char* friendly_name);
// The same bound to the suite's provider.
int tvcert_register_key_cert_w(PCCERT_CONTEXT ctx, uint32_t type, const wchar_t* friendly_name);
// The first certificate of the current user's store whose key container is the type's label, or
// null; the caller frees it. Throws velora::exceptionw when the store cannot be opened.
PCCERT_CONTEXT tvcert_find_cert_by_type_w(const wchar_t* store, uint32_t type);
// Removes every certificate of the current user's "MY" store bound to the suite's provider. 0, or
// -1 when the store cannot be opened, enumerated or a certificate cannot be deleted.
int tvcert_unregister_csp_certs();
