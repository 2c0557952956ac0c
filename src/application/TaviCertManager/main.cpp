// The certificate manager's entry: crash dumps first, then the single-instance token, the wake-up
// of a running instance, and the application object inside one exception guard.
#include <string>

#include "Controller/CertManagerParts.h"
#include "CrashReport/CrashReport.h"
#include "TaviCertManagerApp.h"
#include "velora/exception.h"
#include "velora/xcrash.h"
#include "velora/tvproduct.h"
#include "velora/xlog.h"
#include "winport/registry.h"
#include "winport/sync.h"
#include "winport/thread.h"
#include "winport/timing.h"
#include "winport/ui.h"

namespace {

// A named mutex of the session: the kernel side drops it with its last holder, so a crashed
// instance leaves no token behind.
constexpr const wchar_t* kInstanceToken = L"tavi_cert_manager_window";

void ShowFailure(int code) {
  std::wstring text = L"很抱歉,应用程序发生未知错误而无法工作,请查看日志以获取更多信息(代码" +
                      std::to_wstring(code) + L")!";
  MessageBoxW(nullptr, text.c_str(), L"提示", MB_ICONERROR);
}

// Another instance holds the token: wake its window when it has one and the product is set up.
int WakeRunningInstance() {
  HWND window = FindWindowW(kMainWindowClass, kMainWindowTitle);
  if (!window) return 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TAVI\\trustPLX\\SysSetup", 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS)
    return 0;
  RegCloseKey(key);
  PostMessageW(window, kMsgShowMainWindow, 0, 0);
  return 1;
}

// The token could not be made: the session's folders are not this user's to use (another user made
// them first) or the system refused. The program's log says so before it ends.
void LogNoSessionFolder(DWORD error) {
  std::wstring dataPath;
  if (!tavi_get_data_path_w(dataPath)) return;
  xlog_set_file_w((dataPath + L"log/tavi_certmgr.log").c_str());
  xlog_open();
  XLOG_ERROR("main->CreateMutex %ls %lu: no session folder of this user can be used, the program does not start\n",
             kInstanceToken, static_cast<unsigned long>(error));
  xlog_close();
}

}  // namespace

int main(int argc, char** argv) {
  std::wstring dumpPath = GetCrashDumpFilePath(L"TAVICertManager");
  xcrash_set_dump_filter(dumpPath.c_str(), &TaviCertManagerApp::OnCrash, nullptr);

  HANDLE token = CreateMutexW(nullptr, FALSE, kInstanceToken);
  if (!token) {
    LogNoSessionFolder(GetLastError());
    return 0;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(token);
    return WakeRunningInstance();
  }

  int result = 0;
  try {
    TaviCertManagerApp app(argc, argv);
    CertManagerParts parts(app);
    result = app.Exec();
    Sleep(1000);
    xlog_close();
  } catch (const velora::exception& e) {
    ShowFailure(-1);
    XLOG_ERROR("%s\n", e.message ? e.message : "");
    result = -1;
  } catch (...) {
    ShowFailure(-2);
    result = -2;
  }
  CloseHandle(token);
  return result;
}
