// Script-supplied texts: a BSTR of arbitrary UTF-16 units read back as wide text, changed to each
// VARIANT type the late-bound calls use, and parsed as a braced CLSID.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "winport/com.h"

namespace {

const VARTYPE kTargets[] = {VT_I2, VT_I4, VT_UI4, VT_I8, VT_UI8, VT_R8, VT_BOOL, VT_BSTR, VT_UI1, VT_EMPTY};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  VARTYPE target = kTargets[data[0] % (sizeof kTargets / sizeof kTargets[0])];
  BSTR text = SysAllocStringByteLen(reinterpret_cast<const char*>(data + 1), static_cast<UINT>(size - 1));
  if (!text) return 0;
  if (SysStringByteLen(text) != size - 1 || SysStringLen(text) != (size - 1) / 2) std::abort();
  std::wstring wide = winport::bstr_to_wide(text);
  if (wide.size() > SysStringLen(text)) std::abort();

  VARIANT in, out, back;
  VariantInit(&in);
  VariantInit(&out);
  VariantInit(&back);
  in.vt = VT_BSTR;
  in.bstrVal = text;
  if (SUCCEEDED(VariantChangeType(&out, &in, 0, target))) {
    if (out.vt != target) std::abort();
    // A number written as text reads back as the same number.
    if (target != VT_BSTR && target != VT_EMPTY && SUCCEEDED(VariantChangeType(&back, &out, 0, VT_BSTR))) {
      VARIANT again;
      VariantInit(&again);
      if (target != VT_R8) {
        if (FAILED(VariantChangeType(&again, &back, 0, target)) || again.ullVal != out.ullVal) std::abort();
      }
      VariantClear(&again);
    }
  }
  VariantClear(&back);
  VariantClear(&out);
  VariantClear(&in);

  if (!wide.empty() && wide[0] == L'{') {
    CLSID c;
    CLSIDFromString(wide.c_str(), &c);
  }
  return 0;
}
