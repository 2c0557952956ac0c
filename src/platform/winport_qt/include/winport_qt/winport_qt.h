// Qt's top-level widgets on winport's window bus. Every top-level widget of the GUI thread is a
// window of class "QWidget" that other processes find by class and title; its title and visibility
// are kept current. Each message to it is handed, on the GUI thread, to the filters installed with
// QCoreApplication::installNativeEventFilter as event type "windows_generic_MSG" with an MSG*; a
// SendMessageW caller gets the filters' result once they return. WM_CLOSE that no filter consumed
// closes the widget.
#pragma once
#include <QString>

#include "winport/window.h"

class QWidget;

namespace winport_qt {

// The event type the native event filters see for bus messages.
inline constexpr char kNativeEventType[] = "windows_generic_MSG";

// The glue's own message, in the range Windows keeps for registered messages: when the process was
// started with WINPORT_QT_SNAPSHOT_DIR naming a folder, the window saves an image of itself there as
// "snapshot-<wParam>.png" and answers 1 (0 when it could not). Without the variable it is handed on
// like any other message. The filters never see it while the variable is set.
inline constexpr UINT kSnapshotMessage = 0xC0DE;

// Puts the glue on the running QApplication; call on its GUI thread. Top-level widgets are
// registered when their native window is created or they are shown, whichever comes first.
// Idempotent; false when there is no QApplication or it is called off the GUI thread.
bool install();

// The widget's window handle: registers the widget's top-level window now if it is not yet
// (without creating a native window, so a window never shown is still found). Installs the glue
// when needed. GUI thread only (code that posts from workers keeps the handle it got here).
// Null for a null widget, off the GUI thread, or when the bus refuses (last error set).
HWND hwnd(QWidget* widget);

// The registered top-level widget behind a handle of this process; null when there is none.
QWidget* widget(HWND hwnd);

// Registers the widget under another class name (stand-ins use "#32770"). A widget already on the
// bus is registered anew under the new class, and so gets a new handle.
void set_window_class(QWidget* widget, const QString& class_name);

}  // namespace winport_qt
