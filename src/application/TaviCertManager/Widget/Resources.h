// The program's Qt resources (":/res/…", ":/sty/style", ":/ca2015/…") live in this static
// library: call once before the first window is built.
#pragma once

class QApplication;

void InitCertMgrResources();

// The program's general font, as the application's font, so a font a widget sets for itself wins
// over it; the Windows face names the forms use ("微软雅黑") drawn by one installed face. Set before
// the first window is built: a widget with a style sheet of its own keeps the font it had when its
// sheet was applied.
void SetCertMgrFont();

// The application palette's link colour (175, 9, 16).
void SetCertMgrPalette();

// The program's style sheet ":/sty/style" on the application.
void SetCertMgrStyleSheet(QApplication& app);

// The program's whole look: the general font, the palette, then the style sheet.
void ApplyCertMgrLook(QApplication& app);
