// The face of libtavi_csp_full.so: the handshake and the provider entry points that the registered
// provider image forwards its CP calls to (same arguments as the CP functions), and the PIN entry
// seam. Every entry point returns TRUE, or FALSE with the error set (some unsupported ones set
// none).
#pragma once
#include "realcsp/provider.h"
#include "winport/crypt.h"

#define CSP_FULL_API extern "C" __attribute__((visibility("default")))

// Copies the 8-character handshake token and its NUL (9 bytes) into buffer; 1.
CSP_FULL_API int DevKeyFullVerifyModule(char* buffer);

CSP_FULL_API BOOL DevKeyFullCPAcquireContext(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags,
                                             PVTableProvStruc pVTable);
CSP_FULL_API BOOL DevKeyFullCPAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, DWORD dwFlags,
                                              PVTableProvStruc pVTable);
CSP_FULL_API BOOL DevKeyFullCPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);

CSP_FULL_API BOOL DevKeyFullCPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
CSP_FULL_API BOOL DevKeyFullCPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags,
                                        HCRYPTKEY* phKey);
CSP_FULL_API BOOL DevKeyFullCPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey);
CSP_FULL_API BOOL DevKeyFullCPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData,
                                          DWORD dwFlags);
CSP_FULL_API BOOL DevKeyFullCPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData,
                                          DWORD* pdwDataLen, DWORD dwFlags);
CSP_FULL_API BOOL DevKeyFullCPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
CSP_FULL_API BOOL DevKeyFullCPDuplicateKey(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags,
                                           HCRYPTKEY* phKey);

CSP_FULL_API BOOL DevKeyFullCPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                                         HCRYPTHASH* phHash);
CSP_FULL_API BOOL DevKeyFullCPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen,
                                       DWORD dwFlags);
CSP_FULL_API BOOL DevKeyFullCPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags);
CSP_FULL_API BOOL DevKeyFullCPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData,
                                           DWORD dwFlags);
CSP_FULL_API BOOL DevKeyFullCPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData,
                                           DWORD* pdwDataLen, DWORD dwFlags);
CSP_FULL_API BOOL DevKeyFullCPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash);
CSP_FULL_API BOOL DevKeyFullCPDuplicateHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags,
                                            HCRYPTHASH* phHash);

CSP_FULL_API BOOL DevKeyFullCPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                           DWORD dwFlags);
// dwParam 500: pbData = password length L (at most 64), the password, then the PFX (its outer
// SEQUENCE in the two-byte long form).
CSP_FULL_API BOOL DevKeyFullCPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);

CSP_FULL_API BOOL DevKeyFullCPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType,
                                        DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen);
CSP_FULL_API BOOL DevKeyFullCPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                                        DWORD dwFlags, HCRYPTKEY* phKey);

CSP_FULL_API BOOL DevKeyFullCPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription,
                                       DWORD dwFlags, BYTE* pbSignature, DWORD* pdwSigLen);
CSP_FULL_API BOOL DevKeyFullCPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature,
                                              DWORD dwSigLen, HCRYPTKEY hPubKey, LPCWSTR szDescription,
                                              DWORD dwFlags);

CSP_FULL_API BOOL DevKeyFullCPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                                      BYTE* pbData, DWORD* pdwDataLen, DWORD dwBufLen);
CSP_FULL_API BOOL DevKeyFullCPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                                      BYTE* pbData, DWORD* pdwDataLen);
CSP_FULL_API BOOL DevKeyFullCPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer);

// Sets the process's PIN source in place of the dialog (a test's headless form); NULL restores the
// dialog. The PIN passes through memory only.
CSP_FULL_API void CSP_SetPinEntry(CSP_PinEntry entry, void* user);
