/* tavi_is: certificate files put into, and removed by name from, a system store of the local
 * machine for the installer. Texts are wide; results 0 success, 1 failure (logged). */
#ifndef TAVI_IS_H
#define TAVI_IS_H

#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TAVI_IS_EXPORT __attribute__((visibility("default")))

/* Registers the certificate in the file (DER or Base64) in the named store; a container, provider
 * or non-zero key spec binds it to that key (provider type PROV_RSA_FULL) with the friendly name.
 * A container name over 31 characters or a provider name over 127 is refused. Another copy is
 * added when the certificate is there already. */
TAVI_IS_EXPORT int tvc_register_cert_file(const wchar_t* file, const wchar_t* container, unsigned int key_spec,
                                          const wchar_t* friendly_name, const wchar_t* provider,
                                          const wchar_t* store);

/* Deletes the first certificate of the store whose simple display name is exactly `name`; 0 also
 * when none is. */
TAVI_IS_EXPORT int tvc_unregister_cert_by_name(const wchar_t* name, const wchar_t* store);

#ifdef __cplusplus
}
#endif

#endif /* TAVI_IS_H */
