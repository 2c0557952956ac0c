// The SOF COM object's argument conversions, as a web page's script hands texts over: the first
// byte picks the conversion, the rest is the BSTR's bytes (UTF-16 units of any value).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "conversions.h"

using namespace tavi::sof_com;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  BSTR text = SysAllocStringByteLen(reinterpret_cast<const char*>(data + 1), UINT(size - 1));
  if (!text) return 0;
  BSTR out = nullptr;
  switch (data[0] % 6) {
    case 0: {
      text_arg t(text);
      if (t.str().size() != std::char_traits<char>::length(t.c_str())) std::abort();
      break;
    }
    case 1:
      try {
        b64_arg b(text);
        if (b.size() > SysStringLen(text) + 1024u) std::abort();
      } catch (const _com_error&) {
      }
      break;
    case 2:
      plain_arg(text);
      break;
    case 3:
      put_text(&out, reinterpret_cast<const char*>(data + 1), size - 1);
      break;
    case 4:
      put_base64(&out, data + 1, uint32_t(size - 1));
      break;
    default: {
      const std::string narrow(reinterpret_cast<const char*>(data + 1), size - 1);
      const std::string utf8 = ansi_to_utf8_string(narrow.c_str());
      utf8_to_ansi_string(utf8);
      utf8_to_ansi_string(narrow.c_str());
      declares_utf8(narrow);
      break;
    }
  }
  SysFreeString(out);
  SysFreeString(text);
  return 0;
}
