// setupaide's run: one cycle a second, a marker per name, and the Toolhelp walk that ends a
// program's processes.
#define NUBIT_LOG_TEMPLATE "v:\\setupaide.log"
#include "nubit/basic.h"

#include <cwctype>
#include <locale.h>

#include "setupaide/setupaide.h"
#include "winport/handle.h"
#include "winport/process.h"

namespace setupaide {

namespace {

// Closes a kernel handle when it leaves scope.
struct handle_holder {
  HANDLE h;
  ~handle_holder() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// Case folding of the C.UTF-8 locale, never the process locale.
wchar_t fold(wchar_t c) {
  static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return utf8 ? static_cast<wchar_t>(::towupper_l(static_cast<wint_t>(c), utf8))
              : static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
}

bool contains_any_case(const wchar_t* text, const std::wstring& part) {
  std::wstring t(text), p(part);
  for (auto& c : t) c = fold(c);
  for (auto& c : p) c = fold(c);
  return t.find(p) != std::wstring::npos;
}

}  // namespace

std::wstring marker_path(const std::wstring& name) {
  wchar_t marker[MAX_PATH];
  int n = std::swprintf(marker, MAX_PATH, L"{tmp}/%ls_install_end", name.c_str());
  if (n < 0) return std::wstring();
  wchar_t path[MAX_PATH];
  if (xstr_get_real_path(marker, path, MAX_PATH) != 0) return std::wstring();
  return path;
}

int end_processes(const std::wstring& name) {
  handle_holder snap{CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
  if (snap.h == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  // The exact-case test passes over the first entry, the system process.
  bool present = false;
  if (Process32FirstW(snap.h, &e)) {
    while (!present && Process32NextW(snap.h, &e)) present = std::wcsstr(e.szExeFile, name.c_str()) != nullptr;
  }
  if (!present) return 0;
  int ended = 0;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snap.h, &e); more; more = Process32NextW(snap.h, &e)) {
    // A name that matches this program never ends it: the remaining names would go unhandled.
    if (e.th32ProcessID == self || !contains_any_case(e.szExeFile, name)) continue;
    handle_holder p{OpenProcess(PROCESS_TERMINATE, FALSE, e.th32ProcessID)};
    if (p.h && TerminateProcess(p.h, 0)) ++ended;
  }
  return ended;
}

int run(const std::vector<std::wstring>& names, const environment& env) {
  if (names.empty()) return 0;
  const size_t count = names.size() < kMaxNames ? names.size() : kMaxNames;
  bool handled[kMaxNames] = {};
  for (int counter = kCycles;; --counter) {
    env.sleep(kCycleMs);
    size_t done = 0;
    for (size_t i = 0; i < count; ++i) {
      if (!handled[i]) {
        std::wstring marker = marker_path(names[i]);
        if (marker.empty() || !PathFileExistsW(marker.c_str())) continue;
        env.sleep(kMarkerWaitMs);
        end_processes(names[i]);
        handled[i] = true;
      }
      ++done;
    }
    if (done == count || counter == 0) return 0;
  }
}

}  // namespace setupaide
