// The program's Qt resources (":/res/…", ":/sty/style", ":/ca2015/…", Qt's own Chinese texts
// ":/res/qt_zh_CN") live in this static library: call once before the first window is built.
#pragma once

class QApplication;
class QTranslator;

void InitCertMgrResources();

// Qt's own texts (standard buttons, dialogs) in Chinese: loads ":/res/qt_zh_CN" into `translator`
// and installs it on the application; false when the resource is missing.
bool InstallQtTranslation(QTranslator& translator);

// The program's general font, as the application's font, so a font a widget sets for itself wins
// over it. Set before the first window is built: a widget with a style sheet of its own keeps the
// font it had when its sheet was applied.
void SetCertMgrFont();

// The program's style sheet ":/sty/style" on the application.
void SetCertMgrStyleSheet(QApplication& app);

// The program's whole look: the general font, then the style sheet.
void ApplyCertMgrLook(QApplication& app);
