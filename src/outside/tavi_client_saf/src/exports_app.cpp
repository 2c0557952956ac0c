// Exports of the application: open and close, version, PINs and login, the lists, the configured
// CA certificates, certificate information and validation, the device.
#include <algorithm>
#include <cstring>

#include "call.h"
#include "certs.h"
#include "vkey/saf.h"
#include "vkey/store.h"

using namespace tavi_saf;

namespace {

// Fixed value that SAF_GetVersion hands back; nothing else in this file reads it.
constexpr SAF_UINT kVersionWord = 0x01000001;

// Builds one "name=value " piece of a journal summary, trailing space included, so pieces can be
// chained: num("len", 6) gives "len=6 ".
std::string num(const char* name, uint64_t v) { return std::string(name) + "=" + std::to_string(v) + " "; }

// User type 1 is the user PIN, 0 the SO PIN; -1 for another.
int pin_type_of(SAF_UINT usr_type) { return usr_type == 1 ? vkey::pin_user : usr_type == 0 ? vkey::pin_so : -1; }

// The tries left after a PIN comparison: the counter on success, n for a wrong PIN, 0 locked.
void put_remaining(vkey::key& k, int type, int r, SAF_UINT* remain) {
  // A null pointer means the caller does not want the count; the PIN result itself still stands.
  if (!remain) return;
  // A positive result is itself the number of tries left after a wrong PIN, e.g. r = 3 stores 3.
  if (r > 0) {
    *remain = SAF_UINT(r);
  } else if (r == vkey::k_locked || r == vkey::k_already_locked) {
    *remain = 0;
  } else if (r == vkey::k_ok) {
    // On success the counter is read back from the key's PIN state; if that read fails, or r is
    // any other error code, *remain keeps whatever the caller put there.
    vkey::pin_state ps;
    if (k.pin_info(type, ps) == vkey::k_ok) *remain = SAF_UINT(ps.remaining);
  }
}

SAF_UINT ca_count(const std::vector<tavi_saf::bytes>& list, SAF_UINT* count) {
  // An empty list is a valid answer of 0; only a missing out-pointer is refused.
  if (!count) return SAR_IndataErr;
  *count = SAF_UINT(list.size());
  return SAR_OK;
}

SAF_UINT ca_certificate(const std::vector<tavi_saf::bytes>& list, SAF_UINT index, uint8_t* out, SAF_UINT* len) {
  // Indexes are zero based: with two certificates configured, index 2 gives SAR_NotFoundErr.
  if (index >= list.size()) return SAR_NotFoundErr;
  return put_out(list[index], out, len);
}

SAF_UINT info_of(const uint8_t* cert, SAF_UINT cert_len, SAF_UINT type, const std::string* oid, uint8_t* out,
                 SAF_UINT* len) {
  // The certificate bytes are checked before parsing, and the output is filled only when cert_info
  // succeeds; its error code is passed up unchanged.
  if (!input_ok(cert, cert_len)) return SAR_IndataErr;
  tavi_saf::bytes info;
  // oid is null for the standard info types and names the extension to extract when
  // SAF_GetExtTypeInfo passes one.
  SAF_UINT rv = cert_info(cert, cert_len, type, oid, info);
  return rv == SAR_OK ? put_out(info, out, len) : rv;
}

}  // namespace

extern "C" {

SAF_UINT SAF_Initialize(SAF_HANDLE* phAppHandle, const char* pucCfgFileName) {
  // No application handle exists before this call, so it runs under guarded and is journaled by
  // hand instead of through app_call; the config file name is logged only when one was given.
  return guarded([&] {
    SAF_UINT rv = open_app(phAppHandle, pucCfgFileName);
    journal(present_key(), "SAF_Initialize", pucCfgFileName ? std::string("cfg=") + pucCfgFileName : "", rv);
    return rv;
  });
}

SAF_UINT SAF_Finalize(SAF_HANDLE hAppHandle) {
  // close_app receives the same handle app_call was given; the app and key arguments are not used.
  return app_call("SAF_Finalize", hAppHandle, "", [&](app&, vkey::key*) { return close_app(hAppHandle); });
}

SAF_UINT SAF_GetVersion(SAF_UINT* puiVersion) {
  // Needs no handle and goes through neither guarded nor app_call: it only writes the constant.
  if (!puiVersion) return SAR_IndataErr;
  *puiVersion = kVersionWord;
  return SAR_OK;
}

SAF_UINT SAF_Login(SAF_HANDLE hAppHandle, SAF_UINT uiUsrType, const uint8_t* pucContainerName,
                   SAF_UINT uiContainerNameLen, const uint8_t* pucPin, SAF_UINT uiPinLen, SAF_UINT* puiRemainCount) {
  // The summary logs the PIN's length, never its bytes, together with a loggable form of the
  // container name.
  std::string summary = num("type", uiUsrType) + "cont=" + name_for_log(pucContainerName, uiContainerNameLen) + " " +
                        num("len", uiPinLen);
  return app_call("SAF_Login", hAppHandle, summary, [&](app&, vkey::key* k) -> SAF_UINT {
    // Checks run in a fixed order: an unsupported user type wins over bad buffers, which win over
    // a missing key; e.g. type 2 gives SAR_NotSupportYetErr even with a null PIN.
    int type = pin_type_of(uiUsrType);
    if (type < 0) return SAR_NotSupportYetErr;
    if (!input_ok(pucContainerName, uiContainerNameLen) || !input_ok(pucPin, uiPinLen)) return SAR_IndataErr;
    if (!k) return SAR_NoKeyErr;
    // The login acts on the key's PIN of that type; the container name is only validated, not
    // looked up.
    int r = k->login(type, pucPin, uiPinLen);
    // The remaining count is written whether the login succeeded or not, so the caller learns the
    // tries left after a wrong PIN.
    put_remaining(*k, type, r, puiRemainCount);
    return from_key(r);
  });
}

SAF_UINT SAF_ChangePin(SAF_HANDLE hAppHandle, SAF_UINT uiUsrType, const uint8_t* pucContainerName,
                       SAF_UINT uiContainerNameLen, const uint8_t* pucOldPin, SAF_UINT uiOldPinLen,
                       const uint8_t* pucNewPin, SAF_UINT uiNewPinLen, SAF_UINT* puiRemainCount) {
  // Both PIN lengths are logged, never their contents.
  std::string summary = num("type", uiUsrType) + "cont=" + name_for_log(pucContainerName, uiContainerNameLen) + " " +
                        num("old", uiOldPinLen) + num("new", uiNewPinLen);
  return app_call("SAF_ChangePin", hAppHandle, summary, [&](app&, vkey::key* k) -> SAF_UINT {
    int type = pin_type_of(uiUsrType);
    if (type < 0) return SAR_NotSupportYetErr;
    if (!input_ok(pucContainerName, uiContainerNameLen) || !input_ok(pucOldPin, uiOldPinLen) ||
        !input_ok(pucNewPin, uiNewPinLen))
      return SAR_IndataErr;
    if (!k) return SAR_NoKeyErr;
    // The new PIN's rules first (no try is used), then the old PIN.
    int r = k->change_pin(type, pucOldPin, uiOldPinLen, pucNewPin, uiNewPinLen);
    // When the key refuses the change on the new PIN's rules alone, the caller's count is left as
    // it was.
    if (r != vkey::k_pin_rule) put_remaining(*k, type, r, puiRemainCount);
    return from_key(r);
  });
}

SAF_UINT SAF_Logout(SAF_HANDLE hAppHandle, SAF_UINT uiUsrType) {
  // Logout takes no container and acts on the key's PIN of the given type; without a key it is
  // SAR_NoKeyErr.
  return app_call("SAF_Logout", hAppHandle, num("type", uiUsrType), [&](app&, vkey::key* k) -> SAF_UINT {
    int type = pin_type_of(uiUsrType);
    if (type < 0) return SAR_NotSupportYetErr;
    return k ? from_key(k->logout(type)) : SAR_NoKeyErr;
  });
}

SAF_UINT SAF_GetPinRetryCount(SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen,
                              SAF_UINT uiUsrType, SAF_ULONG* pulRemainRetryCount) {
  return app_call("SAF_GetPinRetryCount", hAppHandle, num("type", uiUsrType), [&](app&, vkey::key* k) -> SAF_UINT {
    int type = pin_type_of(uiUsrType);
    if (type < 0) return SAR_NotSupportYetErr;
    if (!pulRemainRetryCount || !input_ok(pucContainerName, uiContainerNameLen)) return SAR_IndataErr;
    if (!k) return SAR_NoKeyErr;
    // The PIN is the key's, but the container must be on it.
    vkey::container_row row;
    // A container that is not on the key fails the call before the PIN state is read.
    int r = vkey::saf_find_container(*k, text(pucContainerName, uiContainerNameLen), row);
    if (r != vkey::k_ok) return from_key(r);
    vkey::pin_state ps;
    r = k->pin_info(type, ps);
    if (r != vkey::k_ok) return from_key(r);
    // A PIN the key reports as not set has no retry count to give, so the answer is
    // SAR_NotFoundErr rather than 0.
    if (!ps.set) return SAR_NotFoundErr;
    *pulRemainRetryCount = SAF_ULONG(ps.remaining);
    return SAR_OK;
  });
}

SAF_UINT SAF_Ext_isLogin(SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen,
                         SAF_UINT uiUsrType) {
  return app_call("SAF_Ext_isLogin", hAppHandle, num("type", uiUsrType), [&](app&, vkey::key* k) -> SAF_UINT {
    int type = pin_type_of(uiUsrType);
    if (type < 0) return SAR_NotSupportYetErr;
    // The container name is only validated here; the answer comes from the key's PIN state alone.
    if (!input_ok(pucContainerName, uiContainerNameLen)) return SAR_IndataErr;
    if (!k) return SAR_NoKeyErr;
    vkey::pin_state ps;
    int r = k->pin_info(type, ps);
    if (r != vkey::k_ok) return from_key(r);
    // Login state is reported through the return code alone: SAR_OK when logged in,
    // SAR_NotLoginErr otherwise.
    return ps.logged_in ? SAR_OK : SAR_NotLoginErr;
  });
}

SAF_UINT SAF_GetRootCaCertificateCount(SAF_HANDLE hAppHandle, SAF_UINT* puiCount) {
  // Root certificates come from the configuration held by the application, not from the key.
  return app_call("SAF_GetRootCaCertificateCount", hAppHandle, "",
                  [&](app& a, vkey::key*) { return ca_count(a.cfg.roots, puiCount); });
}

SAF_UINT SAF_GetRootCaCertificate(SAF_HANDLE hAppHandle, SAF_UINT uiIndex, uint8_t* pucCertificate,
                                  SAF_UINT* puiCertificateLen) {
  // Index is zero based over the configured root list; see ca_certificate for the bounds rule.
  return app_call("SAF_GetRootCaCertificate", hAppHandle, num("index", uiIndex), [&](app& a, vkey::key*) {
    return ca_certificate(a.cfg.roots, uiIndex, pucCertificate, puiCertificateLen);
  });
}

SAF_UINT SAF_GetCaCertificateCount(SAF_HANDLE hAppHandle, SAF_UINT* puiCount) {
  // Counts the configured CA list, which is kept apart from the root list.
  return app_call("SAF_GetCaCertificateCount", hAppHandle, "",
                  [&](app& a, vkey::key*) { return ca_count(a.cfg.cas, puiCount); });
}

SAF_UINT SAF_GetCaCertificate(SAF_HANDLE hAppHandle, SAF_UINT uiIndex, uint8_t* pucCertificate,
                              SAF_UINT* puiCertificateLen) {
  // Reads from the CA list with the same zero-based index rule as the root list.
  return app_call("SAF_GetCaCertificate", hAppHandle, num("index", uiIndex), [&](app& a, vkey::key*) {
    return ca_certificate(a.cfg.cas, uiIndex, pucCertificate, puiCertificateLen);
  });
}

SAF_UINT SAF_VerifyCertificate(SAF_HANDLE hAppHandle, const uint8_t* pucCertificate, SAF_UINT uiCertificateLen) {
  return app_call("SAF_VerifyCertificate", hAppHandle, num("len", uiCertificateLen), [&](app& a, vkey::key*) {
    // verify_cert gets no CRL here, so the result rests on the certificate and the application's
    // configuration.
    return input_ok(pucCertificate, uiCertificateLen) ? verify_cert(a.cfg, pucCertificate, uiCertificateLen, nullptr)
                                                      : SAR_IndataErr;
  });
}

SAF_UINT SAF_VerifyCertificateByCrl(SAF_HANDLE hAppHandle, const uint8_t* pucCertificate, SAF_UINT uiCertificateLen,
                                    const uint8_t* pucDerCrl, SAF_UINT uiDerCrlLen) {
  // Only the two lengths go into the journal, not the data.
  std::string summary = num("len", uiCertificateLen) + num("crl", uiDerCrlLen);
  return app_call("SAF_VerifyCertificateByCrl", hAppHandle, summary, [&](app& a, vkey::key*) {
    if (!input_ok(pucCertificate, uiCertificateLen) || !input_ok(pucDerCrl, uiDerCrlLen)) return SAR_IndataErr;
    // The CRL is copied into a byte buffer so verify_cert can take it by pointer; both inputs are
    // validated first.
    tavi_saf::bytes crl = input(pucDerCrl, uiDerCrlLen);
    return verify_cert(a.cfg, pucCertificate, uiCertificateLen, &crl);
  });
}

SAF_UINT SAF_GetCertificateInfo(SAF_HANDLE hAppHandle, const uint8_t* pucCertificate, SAF_UINT uiCertificateLen,
                                SAF_UINT uiInfoType, uint8_t* pucInfo, SAF_UINT* puiInfoLen) {
  return app_call("SAF_GetCertificateInfo", hAppHandle, num("type", uiInfoType), [&](app&, vkey::key*) {
    // Standard info types pass no OID.
    return info_of(pucCertificate, uiCertificateLen, uiInfoType, nullptr, pucInfo, puiInfoLen);
  });
}

SAF_UINT SAF_GetExtTypeInfo(SAF_HANDLE hAppHandle, const uint8_t* pucDerCert, SAF_UINT uiDerCertLen,
                            SAF_UINT uiInfoType, const uint8_t* pucPriOid, SAF_UINT uiPriOidLen, uint8_t* pucInfo,
                            SAF_UINT* puiInfoLen) {
  return app_call("SAF_GetExtTypeInfo", hAppHandle, num("type", uiInfoType), [&](app&, vkey::key*) {
    if (!input_ok(pucPriOid, uiPriOidLen)) return SAR_IndataErr;
    std::string oid = text(pucPriOid, uiPriOidLen);
    // A zero OID length sends no OID, so the call behaves as SAF_GetCertificateInfo for that type.
    return info_of(pucDerCert, uiDerCertLen, uiInfoType, uiPriOidLen ? &oid : nullptr, pucInfo, puiInfoLen);
  });
}

SAF_UINT SAF_EnumCertificates(SAF_HANDLE hAppHandle, UserCertList* pUserCertList) {
  return app_call("SAF_EnumCertificates", hAppHandle, "", [&](app& a, vkey::key* k) {
    // A null list is refused before enum_certificates runs; the key pointer is passed on as
    // app_call supplied it, possibly null.
    return pUserCertList ? enum_certificates(a, k, pUserCertList) : SAR_IndataErr;
  });
}

SAF_UINT SAF_EnumKeyContainerInfo(SAF_HANDLE hAppHandle, ContainerInfoList* pContainerInfoList) {
  return app_call("SAF_EnumKeyContainerInfo", hAppHandle, "", [&](app& a, vkey::key* k) {
    // Same shape as SAF_EnumCertificates: a null list is refused, otherwise enum_containers fills
    // it.
    return pContainerInfoList ? enum_containers(a, k, pContainerInfoList) : SAR_IndataErr;
  });
}

// The lists' buffers belong to the application until SAF_Finalize: nothing is freed here.
SAF_UINT SAF_EnumCertificatesFree(SAF_HANDLE hAppHandle, UserCertList*) {
  return app_call("SAF_EnumCertificatesFree", hAppHandle, "", [](app&, vkey::key*) { return SAR_OK; });
}

// Like SAF_EnumCertificatesFree: succeeds without touching the list.
SAF_UINT SAF_EnumKeyContainerInfoFree(SAF_HANDLE hAppHandle, ContainerInfoList*) {
  return app_call("SAF_EnumKeyContainerInfoFree", hAppHandle, "", [](app&, vkey::key*) { return SAR_OK; });
}

SAF_UINT SAF_GetDeviceInfo(SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen,
                           SAF_DEVINFO* pDevInfo) {
  std::string summary = "cont=" + name_for_log(pucContainerName, uiContainerNameLen);
  return app_call("SAF_GetDeviceInfo", hAppHandle, summary, [&](app&, vkey::key* k) -> SAF_UINT {
    // The output pointer and the name are checked before a key is required.
    if (!pDevInfo || !input_ok(pucContainerName, uiContainerNameLen)) return SAR_IndataErr;
    if (!k) return SAR_NoKeyErr;
    vkey::container_row row;
    int r = vkey::saf_find_container(*k, text(pucContainerName, uiContainerNameLen), row);
    vkey::device_info d;
    // Device data is read only when the container is on the key; a failure in either step returns
    // through from_key.
    if (r == vkey::k_ok) r = vkey::saf_device_info(*k, d);
    if (r != vkey::k_ok) return from_key(r);
    SAF_DEVINFO out;
    // Zeroing first means every text field stays NUL-terminated after put.
    std::memset(&out, 0, sizeof out);
    // Copies at most size - 1 bytes, cutting longer text: a 40-character label into a 32-byte
    // field keeps 31 characters and the final zero.
    auto put = [](char* field, size_t size, const std::string& s) { std::memcpy(field, s.data(), std::min(s.size(), size - 1)); };
    out.Version = {d.version[0], d.version[1]};
    put(out.Manufacturer, sizeof out.Manufacturer, d.manufacturer);
    put(out.Issuer, sizeof out.Issuer, d.issuer);
    put(out.Label, sizeof out.Label, d.label);
    put(out.SerialNumber, sizeof out.SerialNumber, d.serial);
    out.HWVersion = {d.hw_version[0], d.hw_version[1]};
    out.FirmwareVersion = {d.fw_version[0], d.fw_version[1]};
    out.AlgSymCap = d.alg_sym_cap, out.AlgAsymCap = d.alg_asym_cap, out.AlgHashCap = d.alg_hash_cap;
    out.DevAuthAlgId = d.dev_auth_alg_id, out.TotalSpace = d.total_space, out.FreeSpace = d.free_space;
    *pDevInfo = out;
    return SAR_OK;
  });
}

// The present keys in hub order as "serial,label" entries separated by ";".
SAF_UINT SAF_Ext_EnumDevice(SAF_HANDLE hAppHandle, uint8_t* pucDeviceInfo, SAF_UINT* puiDeviceInfoLen) {
  return app_call("SAF_Ext_EnumDevice", hAppHandle, "", [&](app&, vkey::key*) -> SAF_UINT {
    std::string list;
    // Each present key is bound afresh on a local key object, apart from the application's own
    // key; one that cannot be bound or read is skipped without an error.
    for (const auto& p : present_keys()) {
      vkey::key k;
      vkey::device_info d;
      if (k.bind(p.first, p.second) != vkey::k_ok || vkey::saf_device_info(k, d) != vkey::k_ok) continue;
      // The separator goes before every entry but the first: two keys give "S1,L1;S2,L2"; with no
      // readable key the list is empty.
      list += (list.empty() ? "" : ";") + d.serial + "," + d.label;
    }
    return put_out(list, pucDeviceInfo, puiDeviceInfoLen);
  });
}

SAF_UINT SAF_Ext_Control(SAF_HANDLE hAppHandle, const uint8_t*, SAF_UINT, const uint8_t*, SAF_UINT, const uint8_t*,
                         SAF_UINT) {
  // The arguments are ignored; the call still goes through app_call like the other handle calls
  // and returns not supported.
  return app_call("SAF_Ext_Control", hAppHandle, "", [](app&, vkey::key*) { return SAR_NotSupportYetErr; });
}

// Takes no handle and runs outside guarded and app_call; it returns not supported whatever it is
// given.
SAF_UINT SAF_Config(SAF_UINT, const uint8_t*, SAF_UINT) { return SAR_NotSupportYetErr; }

}  // extern "C"
