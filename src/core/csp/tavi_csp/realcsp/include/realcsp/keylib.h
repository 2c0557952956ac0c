// The device library layer of the provider core: which device library serves the present key
// (tavi_device.ini, by device type), loading and reloading it, the rule by which a failed device
// call is made once more after a reload, the cross-process device lock and the TAVIIC_
// operations for PINs, key pairs, the raw RSA private-key operation and random numbers.
//
// Calling rule of every device operation (here and in realcsp/keyfiles.h): TAVIIC_Initialize
// first (-1000 when it fails); the first device call of the operation, when it fails, is logged,
// the library is reloaded and the call made once more, and that second result is final. The
// operations take no device lock: callers hold it around each sequence of device calls.
#pragma once
#include <stdint.h>

#include "realcsp/runtime.h"

// The operation could not reach the device: TAVIIC_Initialize failed.
#define TAVIIC_E_INIT -1000

// Process-wide mobile mode: set by the provider's acquire-context calls that name a container.
// In mobile mode the device type is 12 and tavi_device.ini is read from the folder of HKLM
// SOFTWARE\Quelby InstallDir.
void CSP_SetMobileMode(int on);
int CSP_GetMobileMode(void);

// The device type whose library is loaded (-1 when none); above 1000 a card device.
int32_t TAVIIC_GetCurrentDeviceType(void);

// Picks the present key's device type (GetLastDevice, or 12 in mobile mode; types 40 to 200 are
// refused), reads tavi_device.ini once per process, and loads the type's library when it is not
// the one loaded, or again after a failed device call. 0 or -1.
int32_t TAVIIC_Initialize(void);
// Frees the library (the process detaches the core). 0.
int32_t TAVIIC_Unload(void);
// The library's release hook (entry 1), when it has one; no initialisation.
void TAVIIC_CallRelease(void);

// state: non-zero when the user is logged in.
int32_t TAVIIC_GetPinInfo(int32_t* state);
// Logs the user in with the PIN text. Results from -2 upward (0, tries left, -1, -2) are final at
// once; only lower results reload the library and try again.
int32_t TAVIIC_ChkUsrPIN(const char* pin);
// A new RSA pair on the key; e is not passed on (the key's exponent is 65537).
int32_t TAVIIC_GenRsaKeyPair(uint32_t bits, uint32_t e, uint32_t* pubKeyId, uint32_t* privKeyId);
// A fresh pair of `bits` made at the container's key ids (device library entry 18); e is not
// passed on. A library without the entry fails (-9).
int32_t TAVIIC_GenRsaKeyPairAt(uint32_t bits, uint32_t e, uint32_t pubKeyId, uint32_t privKeyId);
// The modulus (bits / 8 bytes; the buffer holds 512). e is set to 65537 whenever the device answered.
int32_t TAVIIC_GetRsaPubKey(uint32_t pubKeyId, uint8_t* modulus, uint32_t* value, uint32_t* e);
// Raw RSA with the key's private key; out holds the modulus size. In mobile mode the call is made
// once and the library is loaded afresh after it, failed or not.
int32_t TAVIIC_RsaKeyPrivateKeyRaw(uint32_t privKeyId, const uint8_t* in, uint32_t inLength, uint8_t* out,
                                   uint32_t* outLength);
int32_t TAVIIC_GenRandData(uint8_t* buffer, uint32_t length);
int32_t TAVIIC_Logout(void);

// The device lock: a process lock on the named mutex "SemTaviDal" (0 or -500); Lock waits while a
// living holder keeps it and takes it over from one that ended.
int TAVIIC_CreateMutex(TAVIPR_PLock** lock);
int TAVIIC_LockMutex(TAVIPR_PLock* lock);
int TAVIIC_UnLockMutex(TAVIPR_PLock* lock);
int TAVIIC_DestroyMutex(TAVIPR_PLock* lock);
