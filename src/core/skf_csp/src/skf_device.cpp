// Devices, applications, containers and PINs of the SKF interface.
#include <cstring>

#include "skf_internal.h"

using namespace skf;

namespace {

// True for a null pointer as well as for an empty string, so each caller rejects both with one
// test.
bool empty(LPCSTR s) { return !s || !*s; }

// The names a table holds for `key`, each with its zero, then four zero bytes.
ULONG put_names(const std::map<std::string, std::vector<std::string>>& table, const std::string& key, LPSTR out,
                ULONG* size) {
  // Builds a multi-string of each name with its own zero, then four zeros; e.g. names "A" and "BC"
  // give A\0BC\0 plus four zeros, 9 bytes. A key the table lacks yields only the four zeros, so an
  // unknown device or application lists as empty with SAR_OK.
  std::string list;
  auto it = table.find(key);
  if (it != table.end())
    for (const auto& n : it->second) list.append(n.c_str(), n.size() + 1);
  list.append(4, '\0');
  // The size query and too-small cases come from put_out, so a caller first passes a null buffer
  // to learn the size.
  return put_out(list.data(), list.size(), reinterpret_cast<BYTE*>(out), size);
}

}  // namespace

SKF_API ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
  // No log line is written before set_log_path has run, and in this file only SKF_EnumDev calls
  // it, so calls made before the first enumeration log nothing.
  set_log_path();
  if (!pulSize) {
    SKF_LOG("SKF_EnumDev, NULL == pulSize\n");
    return SAR_INVALIDPARAMERR;
  }
  if (!bPresent) {
    static const char kWindowsCsp[] = "WindowsCSP\0";  // the name and two zero bytes
    // given keeps the caller's room for the log line, because put_out overwrites *pulSize with the
    // 12 bytes needed (10 characters plus two zeros).
    ULONG given = *pulSize;
    ULONG rv = put_out(kWindowsCsp, sizeof kWindowsCsp, reinterpret_cast<BYTE*>(szNameList), pulSize);
    if (rv != SAR_OK)
      SKF_LOG("SKF_EnumDev: Buffer size too small given:[%u] expect:[%u]\n", given, *pulSize);
    return rv;
  }
  // Every present-device enumeration drops the previous scan's tables first, so the applications,
  // containers and device data looked up later come only from this scan.
  clear_tables();
  // A null buffer passes room 0, so GetDeviceList takes its no-buffer path and reports only the
  // size.
  ULONG size = szNameList ? *pulSize : 0;
  int rv = GetDeviceList(szNameList, &size);
  // -20 becomes SAR_BUFFER_TOO_SMALL with the needed size handed back; any other nonzero result,
  // such as -1 for an unreadable store, becomes SAR_FAIL.
  if (rv == -20) {
    SKF_LOG("SKF_EnumDev: Buffer size too small given:[%u] expect:[%u]\n", *pulSize, size);
    *pulSize = size;
    return SAR_BUFFER_TOO_SMALL;
  }
  if (rv != 0) {
    SKF_LOG("SKF_EnumDev->GetDevList[%d]\n", rv);
    return SAR_FAIL;
  }
  *pulSize = size;
  return SAR_OK;
}

SKF_API ULONG SKF_ConnectDev(LPCSTR szName, DEVHANDLE* phDev) {
  if (empty(szName) || std::strlen(szName) > kDeviceNameMax) {
    SKF_LOG("SKF_ConnectDev, NULL == szName\n");
    return SAR_INVALIDPARAMERR;
  }
  if (!phDev) {
    SKF_LOG("SKF_ConnectDev, NULL == phDev\n");
    return SAR_INVALIDPARAMERR;
  }
  // The record comes from the tracked allocator so that device_of accepts it later; null means
  // every one of the kAllocSlots slots is in use.
  device_handle* dev = SKF_NEW(device_handle);
  if (!dev) return SAR_MEMORYERR;
  // On failure the half-built record is destroyed, so no allocator slot stays taken.
  int rv = PR_DAL_CreateDevicePLock(szName, &dev->lock);
  if (rv != 0) {
    SKF_LOG("SKF_ConnectDev, PR_DAL_CreateDevicePLock ret = [%d]\n", rv);
    destroy_tracked(dev);
    return SAR_FAIL;
  }
  dev->name = szName;
  // provider and key_container are looked up from the last scan's tables; SKF_GetDevInfo and
  // SKF_VerifyPIN read them later.
  InitDevHandle(dev);
  *phDev = dev;
  return SAR_OK;
}

SKF_API ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
  device_handle* dev = device_of(hDev);
  if (!dev) {
    SKF_LOG("SKF_DisConnectDev, NULL == hDev\n");
    return SAR_INVALIDPARAMERR;
  }
  // The open application goes first; live gives null when dev->app was already closed, and
  // destroy_tracked ignores null. Container handles live inside the application record, so they
  // end with it.
  destroy_tracked(live<app_handle>(dev->app));
  PR_DAL_DestroyPLock(dev->lock);
  destroy_tracked(dev);
  return SAR_OK;
}

SKF_API ULONG SKF_GetDevState(LPCSTR szDevName, ULONG* pulDevState) {
  if (empty(szDevName) || !pulDevState) {
    SKF_LOG("SKF_GetDevState, NULL == szDevName || NULL == pulDevState\n");
    return SAR_INVALIDPARAMERR;
  }
  // Works on a name, not a handle, so no SKF_ConnectDev is needed; any nonzero result, including
  // an unreadable store, becomes SAR_FAIL.
  int rv = GetDevStatus(szDevName, pulDevState);
  if (rv != 0) {
    SKF_LOG("SKF_GetDevState->GetDevStatus[%d]\n", rv);
    return SAR_FAIL;
  }
  return SAR_OK;
}

SKF_API ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
  device_handle* dev = device_of(hDev);
  if (!dev || !pDevInfo) {
    SKF_LOG("SKF_GetDevInfo, NULL == hDev || NULL == pDevInfo\n");
    return SAR_INVALIDPARAMERR;
  }
  // Most fields are fixed; only Issuer (the provider's prefix, "" for an index outside the table)
  // and SerialNumber depend on the device.
  pDevInfo->Version = {1, 0};
  std::strcpy(pDevInfo->Manufacturer, "Windows CSP");
  std::strcpy(pDevInfo->Issuer, provider_prefix(dev->provider));
  std::strcpy(pDevInfo->Label, "USB Key");
  const std::string& n = dev->name;
  // The serial is the name's last 8 characters, or the whole name when it has 8 or fewer; e.g.
  // "ABCDEFGHIJKL" (12) gives "EFGHIJKL".
  std::strcpy(pDevInfo->SerialNumber, n.size() > 8 ? n.c_str() + n.size() - 8 : n.c_str());
  pDevInfo->HWVersion = {1, 0};
  pDevInfo->FirmwareVersion = {1, 0};
  pDevInfo->AlgSymCap = 0x101;
  pDevInfo->AlgAsymCap = 0x30700;
  pDevInfo->AlgHashCap = 3;
  pDevInfo->DevAuthAlgId = 0;
  pDevInfo->TotalSpace = 64000;
  pDevInfo->FreeSpace = 60000;
  return SAR_OK;
}

SKF_API ULONG SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
  device_handle* dev = device_of(hDev);
  if (!dev) {
    SKF_LOG("SKF_LockDev, NULL == hDev\n");
    return SAR_INVALIDPARAMERR;
  }
  // A time-out (-493) and a failed wait both reach the caller as SAR_FAIL.
  int rv = PR_DAL_LockPLock(dev->lock, ulTimeOut);
  if (rv != 0) {
    SKF_LOG("SKF_LockDev, PR_DAL_LockPLock error, rv = .[%d]\n", rv);
    return SAR_FAIL;
  }
  return SAR_OK;
}

SKF_API ULONG SKF_UnlockDev(DEVHANDLE hDev) {
  device_handle* dev = device_of(hDev);
  if (!dev) {
    SKF_LOG("SKF_UnlockDev, NULL == hDev\n");
    return SAR_INVALIDPARAMERR;
  }
  // The unlock result is not checked, so any live device gets SAR_OK.
  PR_DAL_UnlockPLock(dev->lock);
  return SAR_OK;
}

SKF_API ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPCSTR szOldPin, LPCSTR szNewPin,
                            ULONG* pulRetryCount) {
  if (!app_of(hApplication) || !szOldPin || !szNewPin || !pulRetryCount) {
    SKF_LOG("SKF_ChangePIN, invalid parameter\n");
    return SAR_INVALIDPARAMERR;
  }
  // Only USER_TYPE passes, with six retries reported alongside SAR_NOTSUPPORTYETERR; every other
  // type is a parameter error.
  if (ulPINType == USER_TYPE) {
    *pulRetryCount = 6;
    return SAR_NOTSUPPORTYETERR;
  }
  SKF_LOG("SKF_ChangePIN, ulPINType error, ulPINType = [%d]\n", static_cast<int>(ulPINType));
  return SAR_INVALIDPARAMERR;
}

SKF_API ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                             ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) {
  if (!app_of(hApplication) || !pulMaxRetryCount || !pulRemainRetryCount || !pbDefaultPin) {
    SKF_LOG("SKF_GetPINInfo, invalid parameter\n");
    return SAR_INVALIDPARAMERR;
  }
  // ADMIN_TYPE is tested apart only for its own log text; it returns the same error as any other
  // unsupported type.
  if (ulPINType == ADMIN_TYPE) {
    SKF_LOG("SKF_GetPINInfo, ulPINType error, not support ADMIN_TYPE, ulPINType = [%d]\n", static_cast<int>(ulPINType));
    return SAR_INVALIDPARAMERR;
  }
  if (ulPINType != USER_TYPE) {
    SKF_LOG("SKF_GetPINInfo, ulPINType error, ulPINType = [%d]\n", static_cast<int>(ulPINType));
    return SAR_INVALIDPARAMERR;
  }
  *pulMaxRetryCount = 6;
  *pulRemainRetryCount = 6;
  *pbDefaultPin = FALSE;
  return SAR_OK;
}

SKF_API ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPCSTR szPIN, ULONG* pulRetryCount) {
  app_handle* app = app_of(hApplication);
  if (!app || !szPIN || !pulRetryCount) {
    SKF_LOG("SKF_VerifyPIN, invalid parameter\n");
    return SAR_INVALIDPARAMERR;
  }
  // Keys of Microsoft providers have no PIN of their own.
  if (is_microsoft(app->dev->provider)) return SAR_OK;
  // prov releases the provider context when the function returns, on every path.
  velora::CryptContext prov;
  // acquire_context fails for a device without a provider or with an empty key container, which
  // gives SAR_FAIL rather than a PIN error.
  if (!acquire_context(prov.out(), app->dev, app->dev->key_container)) {
    SKF_LOG("SKF_VerifyPIN->CryptAcquireContextW[%u]\n", GetLastError());
    return SAR_FAIL;
  }
  // Setting PP_SIGNATURE_PIN hands the PIN to the provider; any refusal is reported as
  // SAR_PIN_INCORRECT, and pulRetryCount is written on no path.
  if (!CryptSetProvParam(prov.get(), PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(szPIN), 0)) {
    SKF_LOG("SKF_VerifyPIN->CryptSetProvParam[%u]\n", GetLastError());
    return SAR_PIN_INCORRECT;
  }
  return SAR_OK;
}

SKF_API ULONG SKF_ClearSecureState(HAPPLICATION hApplication) {
  if (!app_of(hApplication)) {
    SKF_LOG("SKF_ClearSecureState, NULL == hApplication\n");
    return SAR_INVALIDPARAMERR;
  }
  return SAR_NOTSUPPORTYETERR;
}

SKF_API ULONG SKF_GetSecureState(HAPPLICATION hApplication, ULONG ulPINType, BOOL* pbLoggedIn) {
  // pbLoggedIn is checked before the handle, and a null one returns SAR_INVALIDHANDLEERR.
  if (!pbLoggedIn) {
    SKF_LOG("SKF_GetSecureState, NULL == pbLoggedIn\n");
    return SAR_INVALIDHANDLEERR;
  }
  if (!app_of(hApplication)) {
    SKF_LOG("SKF_GetSecureState, NULL == hApplication\n");
    return SAR_INVALIDPARAMERR;
  }
  return SAR_NOTSUPPORTYETERR;
}

SKF_API ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
  device_handle* dev = device_of(hDev);
  if (!dev || !pulSize) {
    SKF_LOG("SKF_EnumApplication, NULL == hDev || NULL == pulSize\n");
    return SAR_INVALIDPARAMERR;
  }
  return put_names(tables().applications, dev->name, szAppName, pulSize);
}

SKF_API ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) {
  app_handle* app = app_of(hApplication);
  if (!app || !pulSize) {
    SKF_LOG("SKF_EnumContainer, NULL == hApplication || NULL == pulSize\n");
    return SAR_INVALIDPARAMERR;
  }
  // Containers are keyed by the application name alone, so applications of the same name on
  // different devices share one list.
  return put_names(tables().containers, app->name, szContainerName, pulSize);
}

SKF_API ULONG SKF_OpenApplication(DEVHANDLE hDev, LPCSTR szAppName, HAPPLICATION* phApplication) {
  device_handle* dev = device_of(hDev);
  // The name is not checked against the scan tables; any name of 1 to kAppNameMax (63) characters
  // opens.
  if (!dev || empty(szAppName) || std::strlen(szAppName) > kAppNameMax || !phApplication) {
    SKF_LOG("SKF_OpenApplication, invalid parameter\n");
    return SAR_INVALIDPARAMERR;
  }
  app_handle* app = SKF_NEW(app_handle);
  if (!app) return SAR_MEMORYERR;
  app->dev = dev;
  app->name = szAppName;
  // The back-pointer lets container calls reach the application and, through it, the device.
  app->container.app = app;
  // A device tracks one application: opening another replaces dev->app, and SKF_DisConnectDev
  // destroys only the one it holds.
  dev->app = app;
  *phApplication = app;
  return SAR_OK;
}

SKF_API ULONG SKF_CloseApplication(HAPPLICATION hApplication) {
  app_handle* app = app_of(hApplication);
  if (!app) {
    SKF_LOG("SKF_CloseApplication, NULL == hApplication\n");
    return SAR_INVALIDPARAMERR;
  }
  // app_of has already rejected an application whose device is gone, so app->dev can be read; the
  // link is cleared only when it still points here, leaving a newer application attached.
  if (app->dev->app == app) app->dev->app = nullptr;
  destroy_tracked(app);
  return SAR_OK;
}

SKF_API ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPCSTR szContainerName, HCONTAINER* phContainer) {
  app_handle* app = app_of(hApplication);
  if (!app || empty(szContainerName) || std::strlen(szContainerName) > kContainerNameMax || !phContainer) {
    SKF_LOG("SKF_OpenContainer, invalid parameter\n");
    return SAR_INVALIDPARAMERR;
  }
  // Each application embeds a single container record; opening again overwrites it and returns the
  // same handle.
  container_record& c = app->container;
  c.name = szContainerName;
  c.name_len = static_cast<ULONG>(c.name.size());
  // Both the encryption (0) and signature (1) certificates must exist before any key entry
  // changes.
  PCCERT_CONTEXT enc = GetCertCtxByApp(app, 0);
  if (!enc) {
    SKF_LOG("GetCertCtxByApp[CERT_TYPE_ENCRYPT] pCertCtx == NULL\n");
    return SAR_FAIL;
  }
  PCCERT_CONTEXT sign = GetCertCtxByApp(app, 1);
  if (!sign) {
    SKF_LOG("GetCertCtxByApp[CERT_TYPE_SIGN] pCertCtx == NULL\n");
    return SAR_FAIL;
  }
  key_entry entries[2];
  PCCERT_CONTEXT certs[2] = {enc, sign};
  // For each certificate the encoded length and the provider's key container name are kept; a null
  // container name becomes empty.
  for (int i = 0; i < 2; ++i) {
    std::vector<BYTE> info_bytes;
    if (XF_GetCryptKeyProvInfo(certs[i], info_bytes) != 0) return SAR_FAIL;
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(info_bytes.data());
    entries[i].cert_len = certs[i]->cbCertEncoded;
    entries[i].key_container = info->pwszContainerName ? info->pwszContainerName : L"";
  }
  // The key size is taken from the encryption certificate's public key only.
  DWORD bits = CertGetPublicKeyLength(X509_ASN_ENCODING, &enc->pCertInfo->SubjectPublicKeyInfo);
  if (bits == 0) {
    SKF_LOG("CertGetPublicKeyLength dwPubKeyBitLen = 0 [%u]\n", GetLastError());
    return SAR_FAIL;
  }
  c.enc = entries[0];
  c.sign = entries[1];
  c.bits = bits;
  c.type = SKF_CONTAINER_RSA;
  *phContainer = &c;
  return SAR_OK;
}

SKF_API ULONG SKF_CloseContainer(HCONTAINER hContainer) {
  if (!container_of(hContainer)) {
    SKF_LOG("SKF_CloseContainer, NULL == hContainer\n");
    return SAR_INVALIDPARAMERR;
  }
  // Nothing is freed: the record lives inside its application and goes with SKF_CloseApplication.
  return SAR_OK;
}

SKF_API ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
  container_record* c = container_of(hContainer);
  if (!c || !pulContainerType) {
    SKF_LOG("SKF_GetContainerType, NULL == hContainer || NULL == pulContainerType\n");
    return SAR_INVALIDPARAMERR;
  }
  *pulContainerType = c->type;
  return SAR_OK;
}

SKF_API ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) {
  container_record* c = container_of(hContainer);
  if (!c || !pulCertLen) {
    SKF_LOG("SKF_ExportCertificate, NULL == hContainer || NULL == pulCertLen\n");
    return SAR_INVALIDPARAMERR;
  }
  // Only a flag equal to 1 selects the signature certificate; any other value, e.g. 2, selects
  // encryption.
  int usage = bSignFlag == 1 ? 1 : 0;
  if (!pbCert) {
    *pulCertLen = usage ? c->sign.cert_len : c->enc.cert_len;
    return SAR_OK;
  }
  // With a buffer the certificate is fetched again, and put_out checks the room against its
  // current encoded length.
  PCCERT_CONTEXT cert = GetCertCtxByApp(c->app, usage);
  if (!cert) {
    SKF_LOG("ExportCertificate->GetCertCtxByApp[pCertCtx is null]\n");
    SKF_LOG("SKF_ExportCertificate->ExportCertificate[%d]\n", -1);
    return SAR_FAIL;
  }
  return put_out(cert->pbCertEncoded, cert->cbCertEncoded, pbCert, pulCertLen);
}

SKF_API ULONG SKF_Ext_SetContainerOption(HCONTAINER hContainer, ULONG ulOption) {
  container_record* c = container_of(hContainer);
  if (!c) {
    SKF_LOG("SKF_SetContainerOption, NULL == hContainer");
    return SAR_INVALIDPARAMERR;
  }
  c->option = ulOption;
  return SAR_OK;
}
