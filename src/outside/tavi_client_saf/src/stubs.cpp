// Exports whose work is not built yet: time stamps and XML signatures.
// Each checks its application handle as the built ones do (SAR_NotInitializeErr) and answers
// SAR_NotSupportYetErr.
#include "call.h"

using namespace tavi_saf;

namespace {

SAF_UINT not_yet_in_app(const char* op, SAF_HANDLE h) {
  return app_call(op, h, "", [](app&, vkey::key*) { return SAR_NotSupportYetErr; });
}

}  // namespace

extern "C" {

SAF_UINT SAF_Ext_TspGetTime(uint8_t*, SAF_ULONG*) { return SAR_NotSupportYetErr; }

SAF_UINT SAF_Ext_TspGetStamp(SAF_HANDLE hAppHandle, const uint8_t*, SAF_UINT, const uint8_t*, SAF_ULONG, uint8_t*,
                             SAF_ULONG*) {
  return not_yet_in_app("SAF_Ext_TspGetStamp", hAppHandle);
}

SAF_UINT SAF_Ext_TspVerifyStamp(const uint8_t*, SAF_ULONG, const uint8_t*, SAF_ULONG, const uint8_t*, SAF_ULONG,
                                uint8_t*, SAF_ULONG*) {
  return SAR_NotSupportYetErr;
}

SAF_UINT SAF_Ext_TspGetFileStamp(SAF_HANDLE hAppHandle, const uint8_t*, SAF_UINT, const uint8_t*, SAF_ULONG, uint8_t*,
                                 SAF_ULONG*) {
  return not_yet_in_app("SAF_Ext_TspGetFileStamp", hAppHandle);
}

SAF_UINT SAF_Ext_TspVerifyFileStamp(const uint8_t*, SAF_ULONG, const uint8_t*, SAF_ULONG, const uint8_t*, SAF_ULONG,
                                    uint8_t*, SAF_ULONG*) {
  return SAR_NotSupportYetErr;
}

SAF_UINT SAF_Ext_XMLSign(SAF_HANDLE hAppHandle, SAF_UINT, const uint8_t*, SAF_UINT, SAF_UINT, const uint8_t*, SAF_UINT,
                         SAF_UINT, const uint8_t*, SAF_UINT, uint8_t*, SAF_UINT*) {
  return not_yet_in_app("SAF_Ext_XMLSign", hAppHandle);
}

SAF_UINT SAF_Ext_XMLVerify(SAF_HANDLE hAppHandle, SAF_UINT, const uint8_t*, SAF_UINT) {
  return not_yet_in_app("SAF_Ext_XMLVerify", hAppHandle);
}

SAF_UINT SAF_Ext_XMLParse(SAF_HANDLE hAppHandle, SAF_UINT, const uint8_t*, SAF_UINT, uint8_t*, SAF_UINT*, uint8_t*,
                          SAF_UINT*, uint8_t*, SAF_UINT*, uint8_t*, SAF_UINT*, uint8_t*, SAF_UINT*, uint8_t*,
                          SAF_UINT*) {
  return not_yet_in_app("SAF_Ext_XMLParse", hAppHandle);
}

SAF_UINT SAF_Ext_GM_Tsp_GetTime(SAF_HANDLE hAppHandle, uint8_t*, SAF_ULONG*) {
  return not_yet_in_app("SAF_Ext_GM_Tsp_GetTime", hAppHandle);
}

SAF_UINT SAF_Ext_GM_Tsp_SealTimeStamp(SAF_HANDLE hAppHandle, SAF_UINT, const uint8_t*, SAF_ULONG, uint8_t*,
                                      SAF_ULONG*) {
  return not_yet_in_app("SAF_Ext_GM_Tsp_SealTimeStamp", hAppHandle);
}

SAF_UINT SAF_Ext_GM_Tsp_VerifyTimeStamp(SAF_HANDLE hAppHandle, const uint8_t*, SAF_ULONG, const uint8_t*, SAF_ULONG,
                                        const uint8_t*, SAF_ULONG, uint8_t*, SAF_ULONG*) {
  return not_yet_in_app("SAF_Ext_GM_Tsp_VerifyTimeStamp", hAppHandle);
}

}  // extern "C"
