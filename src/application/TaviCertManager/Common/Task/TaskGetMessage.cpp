/*
 * Uses a named mutex to tell whether the message client runs. If the mutex already exists, the
 * request kind's window message is posted to the client's window. Otherwise, after a pause, the
 * client is started from the run directory with the kind's switch, unless the kind is shutdown or
 * a stop was asked. kRequests ties each kind to its message and switch; RowOf looks a kind up
 * there.
 */
#include "Task/TaskGetMessage.h"

#include "AppContext.h"
#include "velora/app_services.h"
#include "winport/error.h"
#include "winport/sync.h"
#include "winport/timing.h"
#include "winport/window.h"

namespace {

const wchar_t kClientMutex[] = L"TaviMessage";
const wchar_t kClientClass[] = L"QWidget";
const wchar_t kClientTitle[] = L"证书消息客户端";
const wchar_t kClientProgram[] = L"TaviMessage.exe";
constexpr int kShutdownKind = 6;

struct RequestRow {
  int kind;
  unsigned int message;
  const wchar_t* startSwitch;  // null: started without switches
};

const RequestRow kRequests[] = {
    {1, 1225, L" -show_main_view"}, {2, 1229, L" -req_pub_msg"},         {3, 1230, L" -req_all_msg"},
    {4, 1228, L" -req_latest_user_msg"}, {5, 1226, nullptr}, {kShutdownKind, 1227, nullptr},
};

// A linear scan that returns the first matching row, or null for an unknown kind.
const RequestRow* RowOf(int kind) {
  for (const auto& r : kRequests)
    if (r.kind == kind) return &r;
  return nullptr;
}

}  // namespace

TaskGetMessage::TaskGetMessage(QObject* parent) : TaskBase(parent) {}

TaskGetMessage::~TaskGetMessage() { StopAndWait(); }

unsigned int TaskGetMessage::MessageOf(int kind) {
  const RequestRow* r = RowOf(kind);
  return r ? r->message : 0;
}

const wchar_t* TaskGetMessage::SwitchOf(int kind) {
  const RequestRow* r = RowOf(kind);
  return r ? r->startSwitch : nullptr;
}

void TaskGetMessage::run() {
  // Read once, so that a SetRequestKind during the run cannot change the kind halfway through it.
  const int kind = kind_;
  HANDLE mutex = CreateMutexW(nullptr, TRUE, kClientMutex);
  // Read straight after CreateMutexW, before any other call can overwrite the error code.
  const DWORD error = GetLastError();
  if (mutex && error == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    // When no window matches, nothing is posted and the client is not started either.
    if (HWND window = FindWindowW(kClientClass, kClientTitle)) PostMessageW(window, MessageOf(kind), 0, 0);
    return;
  }
  // This call made the mutex: let it go at once, so the client can take it.
  if (mutex) CloseHandle(mutex);
  Sleep(static_cast<DWORD>(startPauseMs_));
  // Checked after the pause, so a Terminate during the sleep still keeps the client from being
  // started.
  if (kind == kShutdownKind || StopRequested()) return;
  const std::wstring& folder = AppContext::GetInstance()->GetRunDir();
  const wchar_t* startSwitch = SwitchOf(kind);
  // Each switch begins with a space because it is appended to the program; a kind with no switch
  // passes an empty string.
  RunProgramInRunDir(folder.c_str(), startSwitch ? startSwitch : L"", kClientProgram, false);
}
