// Windows, window messages and message loops; windows are found and messaged across the processes
// of a session (the window bus).
#pragma once
#include "winport/types.h"
#include "winport/error.h"

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef BOOL(CALLBACK* WNDENUMPROC)(HWND, LPARAM);
typedef WORD ATOM;
WINPORT_DECLARE_HANDLE(HBRUSH);
typedef HICON HCURSOR;
typedef DWORD_PTR* PDWORD_PTR;

typedef struct tagWNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
} WNDCLASSEXW, *PWNDCLASSEXW, *LPWNDCLASSEXW;

typedef struct tagWNDCLASSW {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
} WNDCLASSW, *PWNDCLASSW, *LPWNDCLASSW;

typedef struct tagCREATESTRUCTW {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
} CREATESTRUCTW, *LPCREATESTRUCTW;

// Messages.
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_SETTEXT 0x000C
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
#define WM_DEVICECHANGE 0x0219
#define WM_APP 0x8000

// Special window handles.
#define HWND_DESKTOP ((HWND)0)
#define HWND_TOP ((HWND)0)
#define HWND_BOTTOM ((HWND)1)
#define HWND_TOPMOST ((HWND)(LONG_PTR)-1)
#define HWND_NOTOPMOST ((HWND)(LONG_PTR)-2)
#define HWND_MESSAGE ((HWND)(LONG_PTR)-3)
#define HWND_BROADCAST ((HWND)0xFFFF)

// Window styles (only WS_VISIBLE and WS_CHILD change behaviour).
#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_VISIBLE 0x10000000L
#define WS_CAPTION 0x00C00000L
#define WS_SYSMENU 0x00080000L
#define WS_THICKFRAME 0x00040000L
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L
#define WS_OVERLAPPEDWINDOW \
  (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define CW_USEDEFAULT ((int)0x80000000)

// ShowWindow commands.
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_MAXIMIZE 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10

// SetWindowPos flags.
#define SWP_NOSIZE 0x0001
#define SWP_NOMOVE 0x0002
#define SWP_NOZORDER 0x0004
#define SWP_NOACTIVATE 0x0010
#define SWP_SHOWWINDOW 0x0040
#define SWP_HIDEWINDOW 0x0080

// PeekMessage flags.
#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001
#define PM_NOYIELD 0x0002

// SendMessageTimeout flags.
#define SMTO_NORMAL 0x0000
#define SMTO_BLOCK 0x0001
#define SMTO_ABORTIFHUNG 0x0002
#define SMTO_NOTIMEOUTIFNOTHUNG 0x0008
#define SMTO_ERRORONEXIT 0x0020

// GetWindowLongPtr indexes.
#define GWLP_WNDPROC (-4)
#define GWLP_USERDATA (-21)

#define MAKEINTATOM(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))

#ifndef ERROR_CANNOT_FIND_WND_CLASS
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#endif
#ifndef ERROR_WINDOW_OF_OTHER_THREAD
#define ERROR_WINDOW_OF_OTHER_THREAD 1408L
#endif
#ifndef ERROR_CLASS_ALREADY_EXISTS
#define ERROR_CLASS_ALREADY_EXISTS 1410L
#endif
#ifndef ERROR_CLASS_DOES_NOT_EXIST
#define ERROR_CLASS_DOES_NOT_EXIST 1411L
#endif
#ifndef ERROR_CLASS_HAS_WINDOWS
#define ERROR_CLASS_HAS_WINDOWS 1412L
#endif
#ifndef ERROR_INVALID_THREAD_ID
#define ERROR_INVALID_THREAD_ID 1444L
#endif
#ifndef ERROR_NOT_ENOUGH_QUOTA
#define ERROR_NOT_ENOUGH_QUOTA 1816L
#endif

// Window classes and windows. Classes are per process; windows are registered on the bus of the
// caller's session when they are created.
WINPORT_EXTERN_C WINPORT_API ATOM RegisterClassExW(const WNDCLASSEXW* wc);
WINPORT_EXTERN_C WINPORT_API ATOM RegisterClassW(const WNDCLASSW* wc);
WINPORT_EXTERN_C WINPORT_API BOOL UnregisterClassW(LPCWSTR class_name, HINSTANCE instance);
WINPORT_EXTERN_C WINPORT_API HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR title, DWORD style,
                                                  int x, int y, int width, int height, HWND parent, HMENU menu,
                                                  HINSTANCE instance, LPVOID param);
#define CreateWindowW(c, t, s, x, y, w, h, p, m, i, a) CreateWindowExW(0, c, t, s, x, y, w, h, p, m, i, a)
WINPORT_EXTERN_C WINPORT_API BOOL DestroyWindow(HWND hwnd);
WINPORT_EXTERN_C WINPORT_API LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
WINPORT_EXTERN_C WINPORT_API BOOL ShowWindow(HWND hwnd, int cmd);
WINPORT_EXTERN_C WINPORT_API BOOL SetWindowTextW(HWND hwnd, LPCWSTR text);
WINPORT_EXTERN_C WINPORT_API BOOL SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy,
                                               UINT flags);
WINPORT_EXTERN_C WINPORT_API BOOL SetForegroundWindow(HWND hwnd);
WINPORT_EXTERN_C WINPORT_API HWND GetDesktopWindow(void);
WINPORT_EXTERN_C WINPORT_API LONG_PTR GetWindowLongPtrW(HWND hwnd, int index);
WINPORT_EXTERN_C WINPORT_API LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value);

// Lookups: top-level windows of the caller's session, hidden ones included; the most recently
// created window comes first. FindWindow answers a window of the caller's own user before one of
// root, and one of root before another user's.
WINPORT_EXTERN_C WINPORT_API HWND FindWindowW(LPCWSTR class_name, LPCWSTR title);
WINPORT_EXTERN_C WINPORT_API HWND FindWindowA(LPCSTR class_name, LPCSTR title);
WINPORT_EXTERN_C WINPORT_API BOOL EnumWindows(WNDENUMPROC proc, LPARAM lparam);
WINPORT_EXTERN_C WINPORT_API int GetWindowTextW(HWND hwnd, LPWSTR buf, int max_count);
WINPORT_EXTERN_C WINPORT_API int GetWindowTextA(HWND hwnd, LPSTR buf, int max_count);
WINPORT_EXTERN_C WINPORT_API int GetWindowTextLengthW(HWND hwnd);
WINPORT_EXTERN_C WINPORT_API int GetClassNameW(HWND hwnd, LPWSTR buf, int max_count);
WINPORT_EXTERN_C WINPORT_API BOOL IsWindow(HWND hwnd);
WINPORT_EXTERN_C WINPORT_API BOOL IsWindowVisible(HWND hwnd);
WINPORT_EXTERN_C WINPORT_API DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD process_id);

// Messages. Across processes only the values of wParam and lParam travel.
WINPORT_EXTERN_C WINPORT_API BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
WINPORT_EXTERN_C WINPORT_API BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
WINPORT_EXTERN_C WINPORT_API LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
WINPORT_EXTERN_C WINPORT_API LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
WINPORT_EXTERN_C WINPORT_API LRESULT SendMessageTimeoutW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam,
                                                         UINT flags, UINT timeout_ms, PDWORD_PTR result);
WINPORT_EXTERN_C WINPORT_API BOOL PostThreadMessageW(DWORD thread_id, UINT msg, WPARAM wparam, LPARAM lparam);
WINPORT_EXTERN_C WINPORT_API BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max);
WINPORT_EXTERN_C WINPORT_API BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max,
                                               UINT remove);
WINPORT_EXTERN_C WINPORT_API BOOL WaitMessage(void);
WINPORT_EXTERN_C WINPORT_API BOOL TranslateMessage(const MSG* msg);
WINPORT_EXTERN_C WINPORT_API LRESULT DispatchMessageW(const MSG* msg);
WINPORT_EXTERN_C WINPORT_API void PostQuitMessage(int exit_code);

#ifdef __cplusplus
#include <functional>
#include <string>

namespace winport {

// Largest byte payload that post_message_data carries.
constexpr size_t max_message_data = 8192;

// Posts `msg` with a copy of `size` bytes: the handler sees lParam as a pointer to the copy
// (8-byte aligned), valid while it handles the message (until the thread's next GetMessageW or
// PeekMessageW, or until a foreign window's callback returns). Works in and across processes, and
// with HWND_BROADCAST.
WINPORT_API BOOL post_message_data(HWND hwnd, UINT msg, WPARAM wparam, const void* data, size_t size);

// What the process asks of a foreign window through the window calls.
struct window_request {
  enum kind_t { show, set_pos, set_text, foreground, destroy };
  kind_t kind;
  int show_cmd = 0;            // show: the ShowWindow command
  HWND insert_after = nullptr;  // set_pos: as given to SetWindowPos
  UINT swp_flags = 0;          // set_pos
  std::wstring text;           // set_text
};

// Each message to a foreign window; the result goes back to a SendMessage caller.
using foreign_proc = std::function<LRESULT(const MSG& msg)>;
// Window calls made on a foreign window in its own process (ShowWindow, SetWindowPos,
// SetWindowTextW, SetForegroundWindow, DestroyWindow). The hook acts on the real window and
// reports the outcome with update_foreign_window (or unregister_foreign_window).
using foreign_request = std::function<void(HWND hwnd, const window_request& req)>;

// Registers a window made by another toolkit (Qt top-level widgets) as a top-level window of the
// session. It is owned by the calling thread: its messages, posted and sent, are handed to
// `on_message` on that thread whenever the thread pumps its queue, that is in
// dispatch_pending_messages(), GetMessageW/PeekMessageW + DispatchMessageW, or while it waits in
// SendMessageW (sent messages only). A toolkit loop watches message_queue_fd() and calls
// dispatch_pending_messages() when it is readable. Without `on_request`, the window calls record
// visibility and title themselves. Returns null with the last error set on failure.
WINPORT_API HWND register_foreign_window(const std::wstring& class_name, const std::wstring& title, bool visible,
                                         foreign_proc on_message, foreign_request on_request = nullptr);
// Records a foreign window's new title and/or visibility (null pointers leave a field as it is).
WINPORT_API bool update_foreign_window(HWND hwnd, const std::wstring* title, const bool* visible);
// Removes a foreign window from the bus without calling back; queued messages to it are dropped.
WINPORT_API bool unregister_foreign_window(HWND hwnd);

// The calling thread's queue: a descriptor that is readable while messages may be waiting.
WINPORT_API int message_queue_fd();
// Serves every sent message, then dispatches every posted window message of the calling thread.
// Posted thread messages (no window) are discarded; a pending WM_QUIT stays for GetMessageW.
// Returns how many messages were handled.
WINPORT_API size_t dispatch_pending_messages();

}  // namespace winport
#endif
