// The frame's exports: opening and closing the SAF application, the version and the settings.
#include <cstdio>

#include "frame.h"
#include "velora/xlog.h"

using namespace sof;

namespace {
// These exports keep process-wide settings in globals shared with the rest of the frame. Both
// SOF_SetSignMethod and SOF_SetEncryptMethod write g_bInDataBase64, so whichever of them runs last
// decides whether input is treated as Base64.
constexpr SOF_UINT kSignMethod = 0x10004;  // reported whatever was set
constexpr SOF_UINT kVersionBuffer = 256;
constexpr SOF_UINT kBase64SignMethod = 16;
constexpr SOF_UINT kBase64EncryptBit = 0x10;
}  // namespace

SOF_UINT SOF_Initialize(void) { return SI_Initialize(); }

SOF_UINT SOF_Finalize(void) {
  // With no handle there is nothing to close, and SOR_OK is returned without calling close_app.
  if (!g_hAppHandle) return SOR_OK;
  SAF_UINT rv = close_app();
  if (rv) {
    XLOG_ERROR("SAF_Finalize 0x%08X \n", rv);
    return SOR_UnknownErr;
  }
  return SOR_OK;
}

SOF_UINT SOF_GetVersion(char* szVersion, SOF_UINT uBufferSize) {
  if (any_null({{"szVersion", szVersion}})) return SOR_NullPointerErr;
  // The buffer must hold at least kVersionBuffer (256) bytes, because snprintf below is given that
  // size and not uBufferSize.
  if (uBufferSize < kVersionBuffer) {
    XLOG_ERROR("buffer size %s is too small, expect %u but %u was given!\n", "uBufferSize", kVersionBuffer, uBufferSize);
    return SOR_IndataLenErr;
  }
  SAF_UINT version = 0;
  SAF_UINT rv = SAF_GetVersion(&version);
  if (rv) return saf_failure("SAF_GetVersion", rv);
  // The top byte is the major number, the next byte the minor, and the low 16 bits the last part;
  // for example, 0x01020003 prints as "1.2.3".
  std::snprintf(szVersion, kVersionBuffer, "%u.%u.%u", version >> 24, (version >> 16) & 0xFF, version & 0xFFFF);
  return SOR_OK;
}

SOF_UINT SOF_SetSignMethod(SOF_UINT uiSignMethod) {
  // Only the exact value 16 turns Base64 input on; any other value, such as 0x11, turns it off.
  g_bInDataBase64 = uiSignMethod == kBase64SignMethod ? 1 : 0;
  return SOR_OK;
}

SOF_UINT SOF_GetSignMethod(void) { return kSignMethod; }

SOF_UINT SOF_SetEncryptMethod(SOF_UINT uiEncryptMethod) {
  g_uEncryptMethod = uiEncryptMethod;
  // Only the 0x10 bit is tested here, so 0x11 turns Base64 on while the full value 0x11 is still
  // stored.
  g_bInDataBase64 = (uiEncryptMethod & kBase64EncryptBit) ? 1 : 0;
  return SOR_OK;
}

SOF_UINT SOF_GetEncryptMethod(void) { return g_uEncryptMethod; }

SOF_UINT SOF_Ext_SetEnvelopType(SOF_UINT uiType) {
  g_uEnvelopType = uiType;
  return SOR_OK;
}

// Only the SAF side gives the set type a meaning; its answer is logged and not reported.
SOF_UINT SOF_Config(SOF_UINT uiSetType, const void* pValue, SOF_UINT uiValLen) {
  SAF_UINT rv = SAF_Config(uiSetType, static_cast<const uint8_t*>(pValue), uiValLen);
  if (rv) XLOG_ERROR("\"SAF_Config\" 0x%08X \n", rv);
  return SOR_OK;
}
