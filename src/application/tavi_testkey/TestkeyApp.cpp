/*
 * Wires the tool's application commands to its main frame. The constructor installs a default file
 * chooser and About runner, which the setters can replace. It adds Ctrl+N and Ctrl+O shortcuts and
 * an About action in the frame's context menu, and each of them ends in OnCommand. New and open
 * only reset the document's modified flag and then have the frame show its intro. InitInstance
 * shows and centres the frame, and ExitInstance hands the shutdown to MainControl::Exit.
 */
#include "TestkeyApp.h"

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QVBoxLayout>

#include "MainFrame.h"
#include "control/MainControl.h"

// Only the title and system-menu hints are set, so the dialog has no resize or minimise buttons;
// its size is fixed at the end of the constructor.
CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint) {
  setObjectName(QStringLiteral("CAboutDlg"));
  setWindowTitle(QStringLiteral("关于 tavi_testkey"));
  setModal(true);
  auto* icon = new QLabel(this);
  icon->setObjectName(QStringLiteral("icon128"));
  QIcon program = QApplication::windowIcon();
  // When the application has no window icon, a standard style icon is used so the icon label is
  // never blank.
  if (program.isNull()) program = style()->standardIcon(QStyle::SP_ComputerIcon);
  icon->setPixmap(program.pixmap(32, 32));
  auto* text = new QLabel(QStringLiteral("tavi_testkey，1.0 版"), this);
  text->setObjectName(QStringLiteral("version"));
  auto* ok = new QPushButton(QStringLiteral("确定"), this);
  ok->setObjectName(QStringLiteral("ok"));
  // As the default button, OK is pressed by Enter as well as by a click.
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  auto* row = new QHBoxLayout;
  row->addWidget(icon);
  row->addWidget(text, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(row);
  layout->addLayout(buttons);
  // 170 x 62 dialog units, or what the font needs to show the whole text.
  setFixedSize(sizeHint().expandedTo(QSize(255, 100)));
}

bool Ctavi_testkeyDoc::OnNewDocument() {
  modified_ = false;
  return true;
}

// Only checks that the path is a readable regular file; nothing in it is read. A directory or a
// missing file gives false and leaves the modified flag as it was.
bool Ctavi_testkeyDoc::OnOpenDocument(const QString& path) {
  QFileInfo file(path);
  if (!file.isFile() || !file.isReadable()) return false;
  modified_ = false;
  return true;
}

Ctavi_testkeyApp::Ctavi_testkeyApp(CMainFrame& frame, QObject* parent) : QObject(parent), frame_(frame) {
  // Native open dialog with one "all files" filter; a cancel returns an empty string, which
  // OnFileOpen treats as nothing to do.
  open_prompt_ = [](QWidget* owner) {
    return QFileDialog::getOpenFileName(owner, QString(), QString(), QStringLiteral("所有文件 (*)"));
  };
  // Runs the dialog's own modal loop, so OnAppAbout blocks until the box closes.
  about_runner_ = [](CAboutDlg& dialog) { dialog.exec(); };
  // Parented to the frame, so the shortcuts act while the frame's window is active and are deleted
  // with it.
  auto* fresh = new QShortcut(QKeySequence::New, &frame_);
  connect(fresh, &QShortcut::activated, this, [this] { OnCommand(kIdFileNew); });
  auto* open = new QShortcut(QKeySequence::Open, &frame_);
  connect(open, &QShortcut::activated, this, [this] { OnCommand(kIdFileOpen); });
  // The frame has no menu: its context menu carries the About command.
  auto* about = new QAction(QStringLiteral("关于 tavi_testkey(&A)..."), &frame_);
  about->setObjectName(QStringLiteral("aboutAction"));
  connect(about, &QAction::triggered, this, [this] { OnCommand(kIdAppAbout); });
  frame_.addAction(about);
  // With ActionsContextMenu, a right click on the frame lists its actions, here only About.
  frame_.setContextMenuPolicy(Qt::ActionsContextMenu);
}

bool Ctavi_testkeyApp::InitInstance() {
  frame_.show();
  // Moves the frame so that its centre meets the centre of the primary screen's available area;
  // with no primary screen it stays where it was shown.
  if (QScreen* screen = QGuiApplication::primaryScreen())
    frame_.move(screen->availableGeometry().center() - frame_.rect().center());
  return true;
}

int Ctavi_testkeyApp::ExitInstance() {
  MainControl::GetInstance().Exit();
  return 0;
}

bool Ctavi_testkeyApp::OnCommand(int id) {
  switch (id) {
    case kIdFileNew:
      OnFileNew();
      return true;
    case kIdFileOpen:
      OnFileOpen();
      return true;
    case kIdAppAbout:
      OnAppAbout();
      return true;
    default:
      return false;
  }
}

void Ctavi_testkeyApp::OnFileNew() {
  if (document_.OnNewDocument()) frame_.ShowIntro();
}

void Ctavi_testkeyApp::OnFileOpen() {
  // A missing prompt counts as a cancel.
  const QString path = open_prompt_ ? open_prompt_(&frame_) : QString();
  if (path.isEmpty()) return;
  if (document_.OnOpenDocument(path)) frame_.ShowIntro();
}

void Ctavi_testkeyApp::OnAppAbout() {
  // Re-entry guard: an About command that arrives while the modal box is still running returns at
  // once. The flag is cleared once the runner returns.
  if (about_open_) return;
  about_open_ = true;
  // The dialog lives on the stack with the frame as parent, and it is destroyed when this method
  // returns.
  CAboutDlg dialog(&frame_);
  about_runner_(dialog);
  about_open_ = false;
}
