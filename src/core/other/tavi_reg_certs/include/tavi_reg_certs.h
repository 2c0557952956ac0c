/* tavi_RegTaviCertificates: the present key's certificates registered in the current user's
 * personal store, bound to the suite's CryptoAPI provider, and the key's login, logout, login
 * status and PIN change, one call each. PINs are narrow texts; results 0 or -1. */
#ifndef TAVI_REG_CERTS_H
#define TAVI_REG_CERTS_H

#ifdef __cplusplus
extern "C" {
#endif

#define TAVI_REG_CERTS_EXPORT __attribute__((visibility("default")))

/* Removes what an earlier call registered, checks that the provider opens the signature container,
 * then registers the signature and the encryption certificate. 0 when both were registered. */
TAVI_REG_CERTS_EXPORT int RegTaviCertificates(void);
/* Deletes the certificates this process registered from the store; always 0. */
TAVI_REG_CERTS_EXPORT int UnRegTaviCertificates(void);
/* User PIN login and logout; 0 when the key accepted it. */
TAVI_REG_CERTS_EXPORT int TaviLoginDevice(const char* pin);
TAVI_REG_CERTS_EXPORT int TaviLogoutDevice(void);
/* *logged_in = 1 when the user PIN is logged in, else 0. */
TAVI_REG_CERTS_EXPORT int TaviGetLoginStatus(int* logged_in);
/* Changes the user PIN. *retries = 10 after a change; after a refusal the tries left (0 when the
 * key gave no count). Nothing is written when the key cannot be opened. */
TAVI_REG_CERTS_EXPORT int TaviChangePwd(const char* old_pin, const char* new_pin, int* retries);
/* Nothing to free; 0. */
TAVI_REG_CERTS_EXPORT int TaviFreeCerts(void);

#ifdef __cplusplus
}
#endif

#endif /* TAVI_REG_CERTS_H */
