// Exports of the key's own data: labels by name and type (the container argument does not take
// part in the lookup) and the user data files by type and index, read and written in place.
#include "call.h"
#include "vkey/key.h"

using namespace tavi_saf;
using tavi_saf::bytes;

namespace {

std::string file_summary(SAF_ULONG type, SAF_ULONG index, SAF_ULONG offset, SAF_ULONG len) {
  return "type=" + std::to_string(type) + " index=" + std::to_string(index) + " offset=" + std::to_string(offset) +
         " len=" + std::to_string(len);
}

}  // namespace

extern "C" {

SAF_UINT SAF_Ext_ReadLabel(SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen,
                           const uint8_t* pucName, SAF_ULONG ulNameLen, SAF_ULONG ulType, uint8_t* pucOutData,
                           SAF_ULONG* pulOutDataLen) {
  std::string summary = "name=" + name_for_log(pucName, ulNameLen) + " type=" + std::to_string(ulType);
  return app_call("SAF_Ext_ReadLabel", hAppHandle, summary, [&](app&, vkey::key* k) -> SAF_UINT {
    if (!input_ok(pucContainerName, uiContainerNameLen) || !input_ok(pucName, ulNameLen)) return SAR_IndataErr;
    if (!k) return SAR_NoKeyErr;
    if (ulType > 0xFF) return SAR_NotFoundErr;  // label kinds are one byte
    bytes value;
    int r = k->read_label(text(pucName, ulNameLen), int(ulType), value);
    return r == vkey::k_ok ? put_out(value, pucOutData, pulOutDataLen) : from_key(r);
  });
}

SAF_UINT SAF_Ext_ReadUsrDataFile(SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen,
                                 SAF_ULONG ulFileType, SAF_ULONG ulFileIndex, SAF_ULONG ulOffset, SAF_ULONG ulReadLen,
                                 uint8_t* pucReadData) {
  return app_call("SAF_Ext_ReadUsrDataFile", hAppHandle, file_summary(ulFileType, ulFileIndex, ulOffset, ulReadLen),
                  [&](app&, vkey::key* k) -> SAF_UINT {
                    if (!input_ok(pucContainerName, uiContainerNameLen) || !input_ok(pucReadData, ulReadLen))
                      return SAR_IndataErr;
                    if (!k) return SAR_NoKeyErr;
                    if (ulFileType > INT32_MAX) return SAR_NotFoundErr;
                    // Exactly the bytes asked for: a range past the file's end is refused.
                    return from_key(k->read_file(int(ulFileType), ulFileIndex, ulOffset, ulReadLen, pucReadData));
                  });
}

SAF_UINT SAF_Ext_WriteUsrDataFile(SAF_HANDLE hAppHandle, const uint8_t* pucContainerName, SAF_UINT uiContainerNameLen,
                                  const uint8_t* pucPin, SAF_ULONG ulPinLen, SAF_ULONG ulFileType,
                                  SAF_ULONG ulFileIndex, SAF_ULONG ulOffset, SAF_ULONG ulWriteLen,
                                  const uint8_t* pucWriteData) {
  return app_call("SAF_Ext_WriteUsrDataFile", hAppHandle, file_summary(ulFileType, ulFileIndex, ulOffset, ulWriteLen),
                  [&](app&, vkey::key* k) -> SAF_UINT {
                    if (!input_ok(pucContainerName, uiContainerNameLen) || !pucPin || !ulPinLen ||
                        !input_ok(pucWriteData, ulWriteLen))
                      return SAR_IndataErr;
                    if (!k) return SAR_NoKeyErr;
                    // The PIN the call carries is checked as a login is: a wrong one uses a try.
                    int r = k->login(vkey::pin_user, pucPin, ulPinLen);
                    if (r != vkey::k_ok) return from_key(r);
                    if (ulFileType > INT32_MAX) return SAR_NotFoundErr;
                    return from_key(k->write_file(int(ulFileType), ulFileIndex, ulOffset, pucWriteData, ulWriteLen));
                  });
}

}  // extern "C"
