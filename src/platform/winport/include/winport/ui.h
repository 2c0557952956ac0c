// Clipboard, message boxes and global memory blocks.
// The clipboard is a process-wide store of formats; a GUI program links it to the desktop's
// clipboard through a hook (read at OpenClipboard, written at CloseClipboard after a change).
// Without a hook OpenClipboard fails with ERROR_ACCESS_DENIED. Message boxes go to a hook; without
// one the box is written to standard error as "caption: text" and answers its default button.
#pragma once
#include "winport/error.h"
#include "winport/types.h"

// Global and local memory blocks. A fixed block's handle is its memory and its lock count stays 0;
// a moveable block's handle is a token that GlobalLock turns into the memory.
#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
#define GMEM_DDESHARE 0x2000
#define GMEM_SHARE 0x2000
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#ifndef ERROR_NOT_LOCKED
#define ERROR_NOT_LOCKED 158L
#endif

WINPORT_EXTERN_C WINPORT_API HGLOBAL GlobalAlloc(UINT flags, SIZE_T size);
WINPORT_EXTERN_C WINPORT_API LPVOID GlobalLock(HGLOBAL mem);
// Nonzero while the block stays locked; 0 with NO_ERROR when the lock count reaches 0 (always for a
// fixed block); 0 with ERROR_NOT_LOCKED or ERROR_INVALID_HANDLE on failure.
WINPORT_EXTERN_C WINPORT_API BOOL GlobalUnlock(HGLOBAL mem);
// NULL on success, the handle itself on failure.
WINPORT_EXTERN_C WINPORT_API HGLOBAL GlobalFree(HGLOBAL mem);
WINPORT_EXTERN_C WINPORT_API SIZE_T GlobalSize(HGLOBAL mem);
WINPORT_EXTERN_C WINPORT_API HLOCAL LocalAlloc(UINT flags, SIZE_T size);
WINPORT_EXTERN_C WINPORT_API HLOCAL LocalFree(HLOCAL mem);

// Clipboard.
#define CF_TEXT 1
#define CF_UNICODETEXT 13
#ifndef ERROR_CLIPBOARD_NOT_OPEN
#define ERROR_CLIPBOARD_NOT_OPEN 1418L
#endif

// Opened by one thread at a time; another thread gets ERROR_ACCESS_DENIED.
WINPORT_EXTERN_C WINPORT_API BOOL OpenClipboard(HWND owner);
WINPORT_EXTERN_C WINPORT_API BOOL CloseClipboard(void);
WINPORT_EXTERN_C WINPORT_API BOOL EmptyClipboard(void);
// The clipboard takes the block (a GlobalAlloc handle) and answers it; the caller must not free it.
WINPORT_EXTERN_C WINPORT_API HANDLE SetClipboardData(UINT format, HANDLE mem);
// A block owned by the clipboard, valid until EmptyClipboard or CloseClipboard. CF_TEXT (code page
// 936) and CF_UNICODETEXT are made from each other when only one is there.
WINPORT_EXTERN_C WINPORT_API HANDLE GetClipboardData(UINT format);
WINPORT_EXTERN_C WINPORT_API BOOL IsClipboardFormatAvailable(UINT format);

// Message boxes.
#define MB_OK 0x00000000
#define MB_OKCANCEL 0x00000001
#define MB_ABORTRETRYIGNORE 0x00000002
#define MB_YESNOCANCEL 0x00000003
#define MB_YESNO 0x00000004
#define MB_RETRYCANCEL 0x00000005
#define MB_CANCELTRYCONTINUE 0x00000006
#define MB_TYPEMASK 0x0000000F
#define MB_ICONHAND 0x00000010
#define MB_ICONERROR 0x00000010
#define MB_ICONSTOP 0x00000010
#define MB_ICONQUESTION 0x00000020
#define MB_ICONEXCLAMATION 0x00000030
#define MB_ICONWARNING 0x00000030
#define MB_ICONASTERISK 0x00000040
#define MB_ICONINFORMATION 0x00000040
#define MB_DEFBUTTON1 0x00000000
#define MB_DEFBUTTON2 0x00000100
#define MB_DEFBUTTON3 0x00000200
#define MB_DEFBUTTON4 0x00000300
#define MB_DEFMASK 0x00000F00
#define MB_APPLMODAL 0x00000000
#define MB_SYSTEMMODAL 0x00001000
#define MB_TASKMODAL 0x00002000
#define MB_SETFOREGROUND 0x00010000
#define MB_TOPMOST 0x00040000
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#define IDTRYAGAIN 10
#define IDCONTINUE 11

WINPORT_EXTERN_C WINPORT_API int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
WINPORT_EXTERN_C WINPORT_API int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

#ifdef __cplusplus
#include <functional>
#include <map>
#include <string>
#include <vector>
namespace winport {

// Clipboard contents by format. CF_TEXT bytes are code page 936 with their terminator;
// CF_UNICODETEXT bytes are WCHARs with their terminator.
using clipboard_formats = std::map<UINT, std::vector<uint8_t>>;

struct clipboard_hook {
  // Fills the contents from the desktop's clipboard at OpenClipboard; false refuses the open.
  std::function<bool(clipboard_formats&)> load;
  // Hands the contents to the desktop's clipboard at CloseClipboard after they changed; false makes
  // CloseClipboard fail (ERROR_ACCESS_DENIED); the clipboard is closed either way.
  std::function<bool(const clipboard_formats&)> store;
};
// Sets the process's clipboard hook; an empty hook (both functions empty) removes it.
WINPORT_API void set_clipboard_hook(clipboard_hook hook);

// Shows a message box and answers the pressed button (IDOK, IDYES, ...). Runs on the calling
// thread; a GUI hook hands the box to its GUI thread itself.
using message_box_hook = std::function<int(HWND owner, const std::wstring& text, const std::wstring& caption,
                                           UINT type)>;
// Sets the process's message-box hook; an empty function removes it.
WINPORT_API void set_message_box_hook(message_box_hook hook);
// The button a box of this type answers by default (its MB_DEFBUTTONn, else the first).
WINPORT_API int message_box_default_button(UINT type);

}  // namespace winport
#endif
