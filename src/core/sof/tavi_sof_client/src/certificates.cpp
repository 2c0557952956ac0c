// The key's users and certificates: SOF's copy of the application's certificate list, labels of
// scan containers, certificate information and validation, and the key algorithm.
#include "certificates.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "velora/xlog.h"

namespace sof {

namespace {

// Upper bound for the whole user list text: SOF_GetUserList reports it as the size to allocate,
// and write_user_list stops adding entries before the text would reach it.
constexpr uint32_t kMaxCertInfoSize = 8192;  // the user list's limit, NUL included
// Room offered to SAF_GetCertificateInfo for one subject, kept below kMaxCertInfoSize so that
// writing the terminating NUL at index m (at most 8128) stays inside the 8192-byte buffer.
constexpr SAF_UINT kSubjectRoom = 8128;
// Information type requested for each certificate when the user list is built.
constexpr SAF_UINT kInfoSubjectCN = 0x31;
constexpr SAF_UINT kInfoByOid = 28;
// export_user_cert uses this value to choose the signature certificate; any other label type is
// treated as exchange.
constexpr uint32_t kLabelSignCert = 7;
constexpr uint32_t kLabelExchangeCert = 8;
constexpr const char* kScanMarker = "SCAN_CONTAINER";

struct AlgMarker {
  const char* marker;
  uint32_t code;
};
// SI_GetAsymAlgoFromContainerName searches these markers in this order and takes the first one
// found, so the order decides the result for a name holding more than one marker; a scan container
// reports SOF_ALG_RSA2048.
constexpr AlgMarker kAlgMarkers[] = {
    {"RSA_1024_CONTAINER", SOF_ALG_RSA1024},
    {"RSA_2048_CONTAINER", SOF_ALG_RSA2048},
    {"SM2_CONTAINER", SOF_ALG_SM2},
    {"SCAN_CONTAINER", SOF_ALG_RSA2048},
};

// Caps certCount at SAF_MAX_LIST_ENTRIES, so a larger count never makes a loop index past that
// many entries.
uint32_t entry_count(const UserCertList& list) { return std::min<uint32_t>(list.certCount, SAF_MAX_LIST_ENTRIES); }

// Entry i's container name; a missing name reads as empty.
std::string entry_name(const UserCertList& list, uint32_t i) {
  const uint8_t* p = list.containerName[i];
  return p ? std::string(reinterpret_cast<const char*>(p), list.containerNameLen[i]) : std::string();
}

// The entry answers a search when its name is a prefix of the given one.
bool entry_matches(const UserCertList& list, uint32_t i, const char* name, size_t name_len) {
  // Compares only the entry's own length. Example: entry "AB" (2 bytes) matches a search for "ABC"
  // but not a search for "A". An empty entry name matches every search, and an entry with a null
  // name but nonzero length matches none.
  const uint32_t n = list.containerNameLen[i];
  if (name_len < n) return false;
  if (n == 0) return true;
  return list.containerName[i] && std::memcmp(name, list.containerName[i], n) == 0;
}

// Takes the first entry that matches both the name and the usage. With out null, the call only
// reports the size, which is how fetch_user_cert runs it first. The two log lines for a short
// buffer only report; what happens then is left to put_output.
SOF_UINT export_from_list(const UserListRef& users, const char* who, const char* name, uint32_t usage, uint8_t* out,
                          SOF_UINT* out_len) {
  if (!users) {
    XLOG_ERROR("\"NULL==g_hAppHandle\" 0x%08X \n", SAR_IndataErr);
    return SI_MapSafError(SAR_IndataErr);
  }
  const UserCertList* list = &users->list();
  if (list->certCount == 0) {
    XLOG_ERROR("%s certCount == 0, 0x%08X \n", who, SOR_CertNotFoundErr);
    return SOR_CertNotFoundErr;
  }
  // The result stays SOR_NotSupportYetErr if no name matches. It becomes SOR_CertNotFoundErr once
  // any name matches, so a listed container without a certificate of that usage reports not found.
  SOF_UINT result = SOR_NotSupportYetErr;
  const size_t name_len = std::strlen(name);
  for (uint32_t i = 0; i < entry_count(*list); ++i) {
    if (!entry_matches(*list, i, name, name_len)) continue;
    result = SOR_CertNotFoundErr;
    if (list->keyUsage[i] != usage) continue;
    const uint32_t n = list->certificateLen[i];
    if (!list->certificate[i] && n) continue;  // an entry without its bytes holds nothing to give
    if (out && *out_len < n) {
      XLOG_ERROR("%s *pCertDataLen<UserCertList.certificateLen[i], *pCertDataLen = %d \n", who, int(*out_len));
      XLOG_ERROR("%s *pCertDataLen<UserCertList.certificateLen[i], UserCertList.certificateLen[i] = %d \n", who,
                 int(n));
    }
    return put_output(list->certificate[i], n, out, out_len);
  }
  XLOG_ERROR("%s %s keyUsage %u 0x%08X \n", who, name, usage, result);
  return result;
}

// The user list text of the application's certificates, within `capacity` bytes.
SOF_UINT write_user_list(const UserCertList& list, char* text, SOF_UINT capacity, SOF_UINT* text_len) {
  // Allocated without throwing; a failed allocation ends the call with SOR_UnknownErr before
  // anything is written to the caller.
  std::unique_ptr<char[]> subject(new (std::nothrow) char[kMaxCertInfoSize]);
  if (!subject) {
    XLOG_ERROR("\"malloc MAX_CERT_INFO_SIZE for szSubject\" 0x%08X \n", SOR_MemoryErr);
    return SOR_UnknownErr;
  }
  std::string out;
  for (uint32_t i = 0; i < entry_count(list); ++i) {
    const std::string name = entry_name(list, i);
    // Skips an entry whose name equals the entry just before it, so a container listed twice in a
    // row appears once. Equal names that are not next to each other are not caught.
    if (i > 0 && list.containerNameLen[i] == list.containerNameLen[i - 1] && name == entry_name(list, i - 1)) continue;
    // Reset for every entry, because the SAF call replaces it with the length it wrote.
    SAF_UINT m = kSubjectRoom;
    SAF_UINT rv = SAF_GetCertificateInfo(g_hAppHandle, list.certificate[i], list.certificateLen[i], kInfoSubjectCN,
                                         reinterpret_cast<uint8_t*>(subject.get()), &m);
    // A certificate whose information cannot be read is left out, and the loop goes on with the
    // rest.
    if (rv) {
      XLOG_ERROR("SAF_GetCertificateInfo i = %u, 0x%08X szUserList:[%s]\n", i, rv, out.c_str());
      continue;
    }
    // Clamps the terminator index to the buffer. strlen then stops at the first NUL, so a subject
    // containing an embedded NUL is cut short there.
    subject[std::min(m, kSubjectRoom)] = 0;
    const size_t subject_len = std::strlen(subject.get());
    // The 16 bytes of slack cover the five separator bytes and the NUL. Example: out 8000, name
    // 100, subject 80 gives 8196, which is at least 8192, so the loop stops and keeps the entries
    // already added.
    if (out.size() + name.size() + subject_len + 16 >= kMaxCertInfoSize) {
      XLOG_ERROR("SOF_GetUserList MAX_CERT_INFO_SIZE not enough for output szUserList [%s] [%s] "
                 "UserCertList.containerName[%d] = [%s]\n",
                 out.c_str(), subject.get(), int(i), name.c_str());
      break;
    }
    // Each entry reads subject, then "||", then the container name, and ends with "&&&".
    out.append(subject.get(), subject_len).append("||").append(name).append("&&&");
  }
  // The caller's length is the room for the text and its NUL.
  if (out.size() + 1 > capacity) {
    // On a short buffer the reported length includes the NUL. On success it excludes it. Example:
    // the text "A||B&&&" needs a capacity of 8 and returns a length of 7.
    XLOG_ERROR("buffer size %s is too small, expect %u but %u was given!\n", "*pUserListLen", unsigned(out.size() + 1),
               capacity);
    *text_len = SOF_UINT(out.size() + 1);
    return SOR_IndataLenErr;
  }
  std::memcpy(text, out.c_str(), out.size() + 1);
  *text_len = SOF_UINT(out.size());
  return SOR_OK;
}

}  // namespace

SOF_UINT SI_ExportUserCert(const char* name, uint8_t* out, SOF_UINT* out_len) {
  return export_from_list(user_list().list, "SI_ExportUserCert", name, kUsageSignature, out, out_len);
}

SOF_UINT SI_ExportExChangeUserCert(const char* name, uint8_t* out, SOF_UINT* out_len) {
  return export_from_list(user_list().list, "SI_ExportExChangeUserCert", name, kUsageExchange, out, out_len);
}

// The caller's length is updated only on success. Every SAF failure is reported as SOR_UnknownErr.
SOF_UINT SI_ExportCertForScan(const char* name, uint32_t label_type, uint8_t* out, SOF_UINT* out_len) {
  // The label name also serves as the container name.
  SAF_ULONG n = *out_len;
  SAF_UINT rv = SAF_Ext_ReadLabel(g_hAppHandle, text_bytes(name), text_len(name), text_bytes(name), text_len(name),
                                  label_type, out, &n);
  if (rv) {
    XLOG_ERROR("SAF_Ext_ReadLabel lbtype:%d 0x%08X \n", int(label_type), rv);
    return SOR_UnknownErr;
  }
  *out_len = n;
  return SOR_OK;
}

int SI_GetAsymAlgoFromContainerName(const char* name, uint32_t* code) {
  for (const AlgMarker& m : kAlgMarkers) {
    if (std::strstr(name, m.marker)) {
      *code = m.code;
      return 0;
    }
  }
  XLOG_ERROR("SI_GetAsymAlgoFromContainerName pContainerName = %s \n", name);
  return -1;
}

// Reads from the process-wide user list held by user_list().
SOF_UINT fetch_user_cert(const char* name, uint32_t usage, const char* fn, WorkBuffer& cert, SOF_UINT* cert_len,
                         const char* what) {
  return fetch_user_cert(user_list().list, name, usage, fn, cert, cert_len, what);
}

// Any usage other than kUsageSignature is logged under the exchange name. The buffer's capacity,
// which may exceed n, is offered to the second call.
SOF_UINT fetch_user_cert(const UserListRef& users, const char* name, uint32_t usage, const char* fn, WorkBuffer& cert,
                         SOF_UINT* cert_len, const char* what) {
  // The length and the copy come from the same list.
  const char* who = usage == kUsageSignature ? "SI_ExportUserCert" : "SI_ExportExChangeUserCert";
  SOF_UINT n = 0;
  SOF_UINT r = export_from_list(users, who, name, usage, nullptr, &n);
  if (r) return r;
  if (!cert.allocate(n, fn, what)) return SOR_MemoryErr;
  *cert_len = cert.capacity();
  return export_from_list(users, who, name, usage, cert.data(), cert_len);
}

}  // namespace sof

using namespace sof;

namespace {

// Scan containers skip the certificate list and read the certificate from the key's label, after
// SI_OpenSafApp. Other containers take the signature certificate for label type 7 and the exchange
// certificate for any other type.
SOF_UINT export_user_cert(const char* name, uint32_t label_type, uint8_t* out, SOF_UINT* out_len) {
  if (any_null({{"szContainerName", name}, {"pCertDataLen", out_len}})) return SOR_NullPointerErr;
  if (std::strstr(name, kScanMarker)) {
    SI_OpenSafApp();
    return SI_ExportCertForScan(name, label_type, out, out_len);
  }
  return label_type == kLabelSignCert ? SI_ExportUserCert(name, out, out_len)
                                      : SI_ExportExChangeUserCert(name, out, out_len);
}

}  // namespace

SOF_UINT SOF_GetUserList(char* szUserList, SOF_UINT* pUserListLen) {
  if (any_null({{"pUserListLen", pUserListLen}})) return SOR_NullPointerErr;
  // A null text pointer is a size query answered with kMaxCertInfoSize, without opening the
  // application.
  if (!szUserList) {
    *pUserListLen = kMaxCertInfoSize;
    return SOR_OK;
  }
  // The length is zeroed before the application is opened, so an open or enumeration failure
  // leaves 0 for the caller.
  const SOF_UINT capacity = *pUserListLen;
  *pUserListLen = 0;
  if (open_app("SOF_GetUserList")) return SOR_OpenAppErr;
  UserListRef list;
  SAF_UINT rv = read_user_list(&list);
  return rv ? saf_failure("SAF_EnumCertificates", rv) : write_user_list(list->list(), szUserList, capacity, pUserListLen);
}

SOF_UINT SOF_ExportUserCert(const char* szContainerName, uint8_t* pCertData, SOF_UINT* pCertDataLen) {
  return export_user_cert(szContainerName, kLabelSignCert, pCertData, pCertDataLen);
}

SOF_UINT SOF_ExportExChangeUserCert(const char* szContainerName, uint8_t* pCertData, SOF_UINT* pCertDataLen) {
  return export_user_cert(szContainerName, kLabelExchangeCert, pCertData, pCertDataLen);
}

SOF_UINT SOF_GetCertInfo(const uint8_t* pCert, SOF_UINT uCertLen, SOF_UINT uInfoType, uint8_t* pCertInfo,
                         SOF_UINT* pCertInfoLen) {
  if (any_null({{"pCert", pCert}, {"pCertInfoLen", pCertInfoLen}})) return SOR_NullPointerErr;
  // Types 17 to 27 are the certificate extensions.
  if (uInfoType >= 17 && uInfoType <= 27) {
    SAF_UINT rv = SAF_GetExtTypeInfo(g_hAppHandle, pCert, uCertLen, uInfoType, nullptr, 0, pCertInfo, pCertInfoLen);
    return rv ? saf_failure("SAF_GetExtTypeInfo", rv) : SOR_OK;
  }
  SAF_UINT rv = SAF_GetCertificateInfo(g_hAppHandle, pCert, uCertLen, uInfoType, pCertInfo, pCertInfoLen);
  return rv ? saf_failure("SAF_GetCertificateInfo", rv) : SOR_OK;
}

SOF_UINT SOF_GetCertInfoByOid(const uint8_t* pCert, SOF_UINT uCertLen, const char* szOID, uint8_t* pOIDValue,
                              SOF_UINT* pOIDValueLen) {
  if (any_null({{"pCert", pCert}, {"szOID", szOID}, {"pOIDValueLen", pOIDValueLen}})) return SOR_NullPointerErr;
  // Passes the OID text with its length; the info type is fixed at kInfoByOid.
  SAF_UINT rv = SAF_GetExtTypeInfo(g_hAppHandle, pCert, uCertLen, kInfoByOid, text_bytes(szOID), text_len(szOID),
                                   pOIDValue, pOIDValueLen);
  return rv ? saf_failure("SAF_GetExtTypeInfo", rv) : SOR_OK;
}

SOF_UINT SOF_ValidateCert(const uint8_t* pCert, SOF_UINT uCertLen) {
  if (any_null({{"pCert", pCert}})) return SOR_NullPointerErr;
  SAF_UINT rv = SAF_VerifyCertificate(g_hAppHandle, pCert, uCertLen);
  return rv ? saf_failure("SAF_VerifyCertificate", rv) : SOR_OK;
}

SOF_UINT SOF_GetCertAlg(const uint8_t* pCert, SOF_UINT uCertLen, SOF_UINT* pAlgType) {
  if (any_null({{"pCert", pCert}, {"pAlgType", pAlgType}})) return SOR_NullPointerErr;
  *pAlgType = 0;
  uint32_t code = 0;
  int rc = cert_key_algorithm(pCert, uCertLen, &code);
  if (rc) {
    XLOG_ERROR("\"Do_GetCertPublicKeyStruAndAlgoType\" 0x%08X \n", uint32_t(rc));
    return SI_MapSafError(uint32_t(rc));
  }
  *pAlgType = code;
  return SOR_OK;
}
