// What Windows gives every program's windows without being asked, on Qt: the system's own texts
// (standard buttons, file and folder dialogs) in Chinese, and the Windows face names the forms ask
// for drawn by one installed face for Latin and Chinese text alike.
#pragma once

class QTranslator;

namespace winport_qt {

// The installed face that stands in for the Windows faces below.
inline constexpr char kStandInFace[] = "WenQuanYi Micro Hei";

// Loads Qt's own Chinese texts (built into the library) into `translator` and installs it on the
// application; false when there is no application or the texts cannot be loaded.
bool install_qt_translation(QTranslator& translator);

// Draws the Windows faces "微软雅黑" (Microsoft YaHei), "MS Shell Dlg", "MS Shell Dlg 2" and
// "MS Sans Serif" with kStandInFace where the face itself is not installed, so a form's Latin and
// Chinese text come from one face. Idempotent; GUI thread, before the first window is built.
void substitute_windows_faces();

}  // namespace winport_qt
