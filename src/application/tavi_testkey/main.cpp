// tavi_testkey: the key test tool for support staff.
#include <QApplication>
#include <QTranslator>

#include <cstdio>

#include "MainFrame.h"
#include "TestkeyApp.h"
#include "control/MainControl.h"
#include "velora/exception.h"
#include "winport_qt/winport_qt.h"

int main(int argc, char** argv) {
  try {
    MainControl::GetInstance().Startup();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tavi_testkey"));
    QTranslator translator;
    SetUpTestkeyLook(translator);
    winport_qt::install();  // the frame on the window bus, found by its title like the suite's windows
    int rc = 0;
    {
      CMainFrame frame;
      Ctavi_testkeyApp program(frame);
      program.InitInstance();
      rc = app.exec();
      program.ExitInstance();  // waits for a run still going
    }
    return rc;
  } catch (const velora::exception& e) {
    std::fprintf(stderr, "tavi_testkey: %s\n", e.message ? e.message : "failure");
    return 1;
  }
}
