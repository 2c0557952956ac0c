// PIN entry of the provider core: the login check with the PIN dialog and its refusal messages,
// and the PIN given as a provider parameter. The dialog is the program "tavi_csp_pin" beside the
// core (a Qt dialog in its own process, so the core and its host need no widgets; see
// pin_prompt.h); it hands the PIN back through a pipe. A test sets a PIN source in its place
// (CSP_SetPinEntry).
#include <openssl/crypto.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "full_internal.h"
#include "pin_prompt.h"
#include "realcsp/devkeyfull.h"
#include "realcsp/keylib.h"
#include "winport/text.h"
#include "winport/ui.h"

namespace {

constexpr uint32_t kPinBuffer = 32;
constexpr const wchar_t* kTitle = L"DU RUD Ora Doveravad";
constexpr const char* kDialogProgram = "tavi_csp_pin";

pin_prompt::source& source() {
  static auto* s = new pin_prompt::source();  // lives until the process ends
  return *s;
}

bool chinese() { return GetSystemDefaultLangID() == 2052; }

void message(const wchar_t* text) { MessageBoxW(nullptr, text, kTitle, MB_OK); }

}  // namespace

CSP_FULL_API void CSP_SetPinEntry(CSP_PinEntry entry, void* user) { source().set(entry, user); }

// The dialog program beside the core; one that is missing or does not start counts as Cancel.
int GetPassWord(char* buffer) {
  const int r = source().ask(realcsp::module_folder() + "/" + kDialogProgram,
                             {"--lang", std::to_string(GetSystemDefaultLangID())}, buffer, kPinBuffer);
  if (r < 0) LOG("******>PASSWORDDLG1");
  return r == 1 ? 1 : -1;
}

const wchar_t* CSP_PinCancelText(int zh) { return zh ? L"检查密码错" : L"Password Error"; }

void CSP_PinRefusalText(int result, int zh, wchar_t* out, uint32_t room) {
  if (result > 0)
    std::swprintf(out, room, zh ? L"检查密码错，还有 %d 次重试机会" : L"Password Error, You can retry only %d times",
                  result);
  else if (result == -1 || result == -2)
    std::swprintf(out, room, L"%ls",
                  zh ? L"检查密码错，还有0次重试机会，密码已锁定！"
                     : L"Password Error, You can not retry again, The key is locked!");
  else
    std::swprintf(out, room, L"%ls", zh ? L"检查密码错（未知错误）" : L"Password Error (Unknown error)");
}

int CSP_CheckUsrPin(void) {
  // The mobile device library does its own authentication.
  if (CSP_GetMobileMode()) return 1;
  int32_t state = 0;
  if (TAVIIC_GetPinInfo(&state) != 0) {
    LOG("******>TAVIIC_GetPinInfo");
    return -1;
  }
  if (state) return 1;
  char pin[kPinBuffer];
  std::memset(pin, 0, sizeof pin);
  if (GetPassWord(pin) != 1) {
    message(CSP_PinCancelText(chinese()));
    LOG("******>GetPassWord");
    return -2;
  }
  const int32_t r = TAVIIC_ChkUsrPIN(pin);
  OPENSSL_cleanse(pin, sizeof pin);
  if (r == 0) return 1;
  wchar_t text[128];
  CSP_PinRefusalText(r, chinese(), text, 128);
  message(text);
  LOG_INT("******>TAVIIC_ChkUsrPIN rv = ", r);
  return -4;
}

BOOL CSP_SetPinParam(CSP_ProvContext* ctx, const uint8_t* pin) {
  const size_t length = pin ? strnlen(reinterpret_cast<const char*>(pin), 1025) : 0;
  if (length < 1 || length > 1024) {
    LOG_INT("******>DevKeyFullCPSetProvParam, check pin, pbData's length error, len = ", length);
    return realcsp::fail(NTE_FAIL);
  }
  return realcsp::under_lock(ctx, [&]() -> HRESULT {
    if (TAVIIC_ChkUsrPIN(reinterpret_cast<const char*>(pin)) == 0) return 0;
    LOG("******>CSP_CheckUsrPin");
    return NTE_FAIL;
  });
}
