// The key device: its information texts and type, the user PIN and login state, labels, user data
// files, the list of present keys and control commands. Each is one SAF call over the open
// application (null or not: none of them opens it).
#include <cstdio>
#include <cstring>

#include "devprobe/devprobe.h"
#include "frame.h"
#include "velora/xlog.h"

using namespace sof;

namespace {

constexpr SAF_UINT kUserType = 1;  // the user, never the administrator
// Required minimum for the caller's buffer, and also the bound given to snprintf when a text is
// formatted.
constexpr SOF_UINT kDeviceInfoRoom = 8192;

// A text of the device record by information type.
enum class Field { fixed, manufacturer, hw_version, version, serial, asym_cap, sym_cap, hash_cap, total, free };
struct InfoRow {
  SOF_UINT type;
  Field field;
};
// Maps each supported information type to one text of the device record; any type not listed here
// is refused with SOR_NotSupportYetErr.
constexpr InfoRow kInfoRows[] = {
    {0x201, Field::fixed},     {0x204, Field::manufacturer}, {0x205, Field::hw_version}, {0x206, Field::version},
    {0x208, Field::serial},    {0x209, Field::asym_cap},     {0x20A, Field::sym_cap},    {0x20B, Field::hash_cap},
    {0x20C, Field::total},     {0x20D, Field::free},
};

// A NUL-terminated text inside a fixed-size field, read no further than the field.
template <size_t N>
void field_text(char* out, const char (&field)[N]) {
  // Copies at most N bytes and then writes a NUL, so out needs N+1 bytes. A field with no NUL
  // yields all N bytes.
  const size_t n = strnlen(field, N);
  std::memcpy(out, field, n);
  out[n] = 0;
}

void format_field(Field f, const SAF_DEVINFO& d, char* out) {
  switch (f) {
    case Field::fixed: std::snprintf(out, kDeviceInfoRoom, "USB Smart Card"); break;
    case Field::manufacturer: field_text(out, d.Manufacturer); break;
    case Field::hw_version: std::snprintf(out, kDeviceInfoRoom, "%d.%d", d.HWVersion.major, d.HWVersion.minor); break;
    case Field::version: std::snprintf(out, kDeviceInfoRoom, "%d.%d", d.Version.major, d.Version.minor); break;
    case Field::serial: field_text(out, d.SerialNumber); break;
    case Field::asym_cap: std::snprintf(out, kDeviceInfoRoom, "0x%08X", d.AlgAsymCap); break;
    case Field::sym_cap: std::snprintf(out, kDeviceInfoRoom, "0x%08X", d.AlgSymCap); break;
    case Field::hash_cap: std::snprintf(out, kDeviceInfoRoom, "0x%08X", d.AlgHashCap); break;
    case Field::total: std::snprintf(out, kDeviceInfoRoom, "%u", d.TotalSpace); break;
    case Field::free: std::snprintf(out, kDeviceInfoRoom, "%u", d.FreeSpace); break;
  }
}

// True, and logged, when the text has no characters.
bool empty_text(const char* text, const char* name) {
  if (*text) return false;
  XLOG_ERROR("string %s is empty!\n", name);
  return true;
}

}  // namespace

SOF_UINT SOF_GetDeviceInfo(const char* szContainerName, SOF_UINT uInfoType, char* pDeviceInfo,
                           SOF_UINT* pDeviceInfoLen) {
  if (any_null({{"szContainerName", szContainerName}, {"pDeviceInfo", pDeviceInfo}, {"pDeviceInfoLen", pDeviceInfoLen}}))
    return SOR_NullPointerErr;
  // The full 8192 bytes are demanded for every type, even when the answer is short.
  if (*pDeviceInfoLen < kDeviceInfoRoom) {
    XLOG_ERROR("buffer size %s is too small, expect %u but %u was given!\n", "*pDeviceInfoLen", kDeviceInfoRoom,
               *pDeviceInfoLen);
    return SOR_IndataLenErr;
  }
  // The record is read before the type is checked, so an unsupported type still costs a SAF call,
  // and that call's failure is reported first.
  SAF_DEVINFO record{};
  SAF_UINT rv = SAF_GetDeviceInfo(g_hAppHandle, text_bytes(szContainerName), text_len(szContainerName), &record);
  if (rv) return saf_failure("SAF_GetDeviceInfo", rv);
  for (const InfoRow& row : kInfoRows) {
    if (row.type != uInfoType) continue;
    format_field(row.field, record, pDeviceInfo);
    *pDeviceInfoLen = text_len(pDeviceInfo);
    return SOR_OK;
  }
  XLOG_ERROR("SOF_GetDeviceInfo, not support type 0x%X \n", uInfoType);
  *pDeviceInfoLen = 0;
  return SOR_NotSupportYetErr;
}

SOF_UINT SOF_Ext_GetDeviceType(SOF_UINT* puiDeviceType) {
  if (any_null({{"puiDeviceType", puiDeviceType}})) return SOR_NullPointerErr;
  // The type comes from devprobe's record of the last device, not from the SAF application.
  DeviceRecord record{};
  int rc = GetLastDeviceInfo(&record);
  if (rc == 0) {
    *puiDeviceType = SOF_UINT(record.DeviceType);
    return SOR_OK;
  }
  *puiDeviceType = 0;
  XLOG_ERROR("SI_GetDeviceType->[devprobe]GetLastDeviceInfo %d \n", rc);
  XLOG_ERROR("\"SOF_Ext_GetDeviceType\" 0x%08X \n", SOR_UnknownErr);
  return SOR_UnknownErr;
}

SOF_UINT SOF_GetPinRetryCount(const char* szContainerName, SOF_UINT* puRemainCount) {
  if (any_null({{"szContainerName", szContainerName}, {"puRemainCount", puRemainCount}})) return SOR_NullPointerErr;
  // Asks for the user's retry count only, never the administrator's.
  SAF_UINT rv = SAF_GetPinRetryCount(g_hAppHandle, text_bytes(szContainerName), text_len(szContainerName), kUserType,
                                     puRemainCount);
  return rv ? saf_failure("SAF_GetPinRetryCount", rv) : SOR_OK;
}

SOF_UINT SOF_ChangePassWd(const char* szContainerName, const char* szOldPassWord, const char* szNewPassWord) {
  if (any_null({{"szContainerName", szContainerName},
                {"szOldPassWord", szOldPassWord},
                {"szNewPassWord", szNewPassWord}}))
    return SOR_NullPointerErr;
  // Empty old or new passwords are refused before the key is called. The remaining retry count
  // that SAF_ChangePin writes is not returned.
  if (empty_text(szOldPassWord, "szOldPassWord") || empty_text(szNewPassWord, "szNewPassWord")) return SOR_IndataErr;
  SAF_UINT remaining = 0;
  SAF_UINT rv = SAF_ChangePin(g_hAppHandle, kUserType, text_bytes(szContainerName), text_len(szContainerName),
                              text_bytes(szOldPassWord), text_len(szOldPassWord), text_bytes(szNewPassWord),
                              text_len(szNewPassWord), &remaining);
  return rv ? saf_failure("SAF_ChangePin", rv) : SOR_OK;
}

// 0 when the user is logged in; the login type is not used.
SOF_UINT SOF_Ext_isLogin(const char* szContainerName, SOF_UINT) {
  if (any_null({{"szContainerName", szContainerName}})) return SOR_NullPointerErr;
  SAF_UINT rv = SAF_Ext_isLogin(g_hAppHandle, text_bytes(szContainerName), text_len(szContainerName), kUserType);
  return rv ? saf_failure("SAF_Ext_isLogin", rv) : SOR_OK;
}

// The user is logged out of the key whatever container is named.
SOF_UINT SOF_Ext_Logout(const char*, SOF_UINT) {
  SAF_UINT rv = SAF_Logout(g_hAppHandle, kUserType);
  return rv ? saf_failure("SAF_Logout", rv) : SOR_OK;
}

SOF_UINT SOF_Ext_ReadLabel(const char* szContainerName, const uint8_t* pucName, SOF_UINT ulNameLen, SOF_UINT ulType,
                           uint8_t* pucOutData, SOF_UINT* pulOutDataLen) {
  if (any_null({{"szContainerName", szContainerName}, {"pucName", pucName}, {"pulOutDataLen", pulOutDataLen}}))
    return SOR_NullPointerErr;
  // The label name is passed on as the caller gave it, bytes and length, with no text conversion.
  SAF_UINT rv = SAF_Ext_ReadLabel(g_hAppHandle, text_bytes(szContainerName), text_len(szContainerName), pucName,
                                  ulNameLen, ulType, pucOutData, pulOutDataLen);
  return rv ? saf_failure("SAF_Ext_ReadLabel", rv) : SOR_OK;
}

SOF_UINT SOF_Ext_ReadUsrDataFile(const char* szContainerName, SOF_UINT ulFileType, SOF_UINT ulFileIndex,
                                 SOF_UINT ulOffset, SOF_UINT ulReadLen, uint8_t* pucReadData) {
  // Only the pointers are checked; whether ulOffset and ulReadLen fit the buffer and the file is
  // left to SAF.
  if (any_null({{"szContainerName", szContainerName}, {"pucReadData", pucReadData}})) return SOR_NullPointerErr;
  SAF_UINT rv = SAF_Ext_ReadUsrDataFile(g_hAppHandle, text_bytes(szContainerName), text_len(szContainerName),
                                        ulFileType, ulFileIndex, ulOffset, ulReadLen, pucReadData);
  return rv ? saf_failure("SAF_Ext_ReadUsrDataFile", rv) : SOR_OK;
}

// The data is Base64 text whatever the setting.
SOF_UINT SOF_Ext_WriteUsrDataFile(const char* szContainerName, const uint8_t* pucPin, SOF_UINT ulPinLen,
                                  SOF_UINT ulFileType, SOF_UINT ulFileIndex, SOF_UINT ulOffset, SOF_UINT ulWriteLen,
                                  const uint8_t* pucWriteData) {
  if (any_null({{"szContainerName", szContainerName}, {"pucPin", pucPin}, {"pucWriteData", pucWriteData}}))
    return SOR_NullPointerErr;
  InputData data;
  // A decoding failure returns its own code before the key is touched. The key receives the
  // decoded bytes and their length, not ulWriteLen.
  if (SOF_UINT r = data.decode(pucWriteData, ulWriteLen, "SOF_Ext_WriteUsrDataFile")) return r;
  SAF_UINT rv = SAF_Ext_WriteUsrDataFile(g_hAppHandle, text_bytes(szContainerName), text_len(szContainerName), pucPin,
                                         ulPinLen, ulFileType, ulFileIndex, ulOffset, data.length(), data.data());
  return rv ? saf_failure("SAF_Ext_WriteUsrDataFile", rv) : SOR_OK;
}

SOF_UINT SOF_Ext_EnumDevice(uint8_t* pucDeviceInfo, SOF_UINT* puiDeviceInfoLen) {
  // The output buffer may be null; only the length pointer is required.
  if (any_null({{"puiDeviceInfoLen", puiDeviceInfoLen}})) return SOR_NullPointerErr;
  SAF_UINT rv = SAF_Ext_EnumDevice(g_hAppHandle, pucDeviceInfo, puiDeviceInfoLen);
  return rv ? saf_failure("SAF_Ext_EnumDevice", rv) : SOR_OK;
}

SOF_UINT SOF_Ext_Control(const char* szContainerName, const char* szControlName, const char* szControlCommand) {
  if (any_null({{"szContainerName", szContainerName},
                {"szControlName", szControlName},
                {"szControlCommand", szControlCommand}}))
    return SOR_NullPointerErr;
  // All three texts go to the key together with their lengths.
  SAF_UINT rv = SAF_Ext_Control(g_hAppHandle, text_bytes(szContainerName), text_len(szContainerName),
                                text_bytes(szControlName), text_len(szControlName), text_bytes(szControlCommand),
                                text_len(szControlCommand));
  return rv ? saf_failure("SAF_Ext_Control", rv) : SOR_OK;
}
