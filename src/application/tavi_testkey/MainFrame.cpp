/*
 * Builds the tool's window and form and acts as the check sequence's host. The check button first
 * refuses while the updater runs, then copies the PIN out of its box under `pin_lock_`, redraws
 * the intro and starts the task server through a queued call. The server's runner builds a
 * `KeyCheck` on the worker thread. That thread's `SetOutput`, `SetButtonsEnabled` and
 * `ShowMessage` calls become queued signals handled here on the window's thread, and every step
 * checks `closed_` so nothing is written after close. The log button asks for a folder, copies the
 * logs into it and offers to open it.
 */
#include "MainFrame.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QScrollBar>
#include <QVBoxLayout>

#include "LogExtract.h"
#include "control/Jsonconfig.h"
#include "control/LogSetup.h"
#include "control/MainControl.h"
#include "devprobe/devprobe.h"
#include "winport/shell.h"
#include "winport/text.h"
#include "winport/ui.h"
#include "winport_qt/look.h"

namespace {

QMessageBox::Icon IconOf(UINT type) {
  // Only the icon bits of the Windows message flags choose the icon, so `MB_OK` alone gives
  // `NoIcon` and `MB_ICONERROR` gives `Critical`.
  switch (type & 0xF0) {
    case MB_ICONWARNING:
      return QMessageBox::Warning;
    case MB_ICONINFORMATION:
      return QMessageBox::Information;
    case MB_ICONERROR:
      return QMessageBox::Critical;
    default:
      return QMessageBox::NoIcon;
  }
}

CMainFrame::Prompts DefaultPrompts() {
  CMainFrame::Prompts p;
  // No start text is passed, so the browser opens at its default folder.
  p.browse_folder = [](QWidget* owner, const QString& title) { return BrowseForFolder(title, owner); };
  p.message = [](QWidget* owner, const QString& text, const QString& title, UINT type) {
    QMessageBox box(IconOf(type), title, text, QMessageBox::Ok, owner);
    box.exec();
  };
  p.ask = [](QWidget* owner, const QString& text, const QString& title) {
    return QMessageBox::question(owner, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  };
  return p;
}

}  // namespace

void SetUpTestkeyLook(QTranslator& translator) {
  winport_qt::install_qt_translation(translator);
  winport_qt::substitute_windows_faces();
}

QString BrowseForFolder(const QString& title, QWidget* owner, const QString& text) {
  return QFileDialog::getExistingDirectory(owner, title, text,
                                           QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
}

Ctavi_testkeyView::Ctavi_testkeyView(QWidget* parent) : QWidget(parent) {
  output = new QPlainTextEdit(this);
  output->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  output->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  pin_box = new QLineEdit(this);
  pin_box->setEchoMode(QLineEdit::Password);
  check = new QPushButton(QStringLiteral("证书检测"), this);
  check->setDefault(true);
  log_folder = new QLineEdit(this);
  extract = new QPushButton(QStringLiteral("提取日志"), this);

  auto* grid = new QGridLayout(this);
  grid->addWidget(output, 0, 0, 1, 3);
  grid->addWidget(new QLabel(QStringLiteral("请输入密码:"), this), 1, 0);
  grid->addWidget(pin_box, 1, 1);
  grid->addWidget(check, 1, 2);
  grid->addWidget(new QLabel(QStringLiteral("日志路径:"), this), 2, 0);
  grid->addWidget(log_folder, 2, 1);
  grid->addWidget(extract, 2, 2);
}

void Ctavi_testkeyView::DoDataExchange(bool save) {
  if (save) {
    // The previous PIN is zeroed in place before the box's text replaces it.
    std::fill(pin.begin(), pin.end(), L'\0');
    pin = pin_box->text().toStdWString();
  } else {
    pin_box->setText(QString::fromStdWString(pin));
  }
}

void Ctavi_testkeyView::OnInitialUpdate() { layout()->activate(); }

void CMainFrame::PreCreateWindow() {
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setWindowTitle(QStringLiteral("TAVI 证书检测工具"));
}

CMainFrame::CMainFrame(CheckTiming timing, QWidget* parent)
    : QWidget(parent), timing_(std::move(timing)), prompts_(DefaultPrompts()) {
  PreCreateWindow();
  // The form's font, "MS Shell Dlg" 9; the output's long result lines wrap at the box's width.
  QFont form(QStringLiteral("MS Shell Dlg"), 9);
  form.setStyleHint(QFont::SansSerif);
  setFont(form);
  view_ = new Ctavi_testkeyView(this);
  auto* frame = new QVBoxLayout(this);
  frame->setContentsMargins(0, 0, 0, 0);
  frame->addWidget(view_);
  // The frame shrinks to the form: its size in dialog units (193 x 261) at the usual 1.5 / 1.625
  // pixels per unit.
  setFixedSize(290, 424);
  view_->OnInitialUpdate();

  connect(view_->check, &QPushButton::clicked, this, &CMainFrame::OnCheckKey);
  connect(view_->pin_box, &QLineEdit::returnPressed, this, &CMainFrame::OnCheckKey);
  connect(view_->extract, &QPushButton::clicked, this, &CMainFrame::OnExtractLog);
  // The three host signals are queued because they are emitted on the worker thread, and their
  // slots must touch widgets on the window's thread.
  connect(this, &CMainFrame::sigOutput, this, &CMainFrame::slotOutput, Qt::QueuedConnection);
  connect(this, &CMainFrame::sigButtons, this, &CMainFrame::slotButtons, Qt::QueuedConnection);
  connect(this, &CMainFrame::sigMessage, this, &CMainFrame::slotMessage, Qt::QueuedConnection);

  // Each run builds a fresh `KeyCheck` with this frame as its host and a copy of the frame's
  // timing, so the sequence holds a reference to `*this` while it runs.
  ThreadRegistry::Instance().GetTaskServer()->set_runner([this] {
    KeyCheck check(*this, timing_);
    check.TestKey();
  });
  ShowIntro();
}

CMainFrame::~CMainFrame() {
  closed_ = true;
  auto task = ThreadRegistry::Instance().GetTaskServer();
  // The running task is awaited before the runner is cleared, so no `KeyCheck` still refers to
  // this frame when it is destroyed. `closed_` is already set, so that run's remaining calls emit
  // nothing.
  task->wait();
  task->set_runner(nullptr);
  // The PIN is wiped under the same lock that `Pin()` and `OnCheckKey` use.
  std::lock_guard<std::mutex> hold(pin_lock_);
  std::fill(view_->pin.begin(), view_->pin.end(), L'\0');
}

void CMainFrame::ShowIntro() {
  QString text = QStringLiteral("===============说明================\r\n\r\n");
  text += QStringLiteral("设备类型：%1\r\n").arg(GetLastDevice(nullptr));
  text += QStringLiteral("请输入证书密码，然后点击‘证书检测’按钮\r\n");
  text += QStringLiteral("将会为您进行证书检测......\r\n\r\n");
  text += QStringLiteral("==================================\r\n");
  view_->output->setPlainText(text);
}

std::wstring CMainFrame::Pin() {
  std::lock_guard<std::mutex> hold(pin_lock_);
  // The copy is taken under the lock, so the worker never reads the string while the check button
  // rewrites it.
  return view_->pin;
}

void CMainFrame::SetOutput(const std::wstring& text) {
  // The slot tests `closed_` again, because the window may close between this emit and the
  // signal's delivery.
  if (!closed_) emit sigOutput(QString::fromStdWString(text));
}

void CMainFrame::SetButtonsEnabled(bool enabled) {
  if (!closed_) emit sigButtons(enabled);
}

void CMainFrame::ShowMessage(const std::wstring& text, const std::wstring& title, UINT type) {
  if (!closed_) emit sigMessage(QString::fromStdWString(text), QString::fromStdWString(title), type);
}

void CMainFrame::slotOutput(const QString& text) {
  if (closed_) return;
  view_->output->setPlainText(text);
  // Scrolls to the end so the newest line, which is always last, stays in view.
  view_->output->verticalScrollBar()->setValue(view_->output->verticalScrollBar()->maximum());
}

void CMainFrame::slotButtons(bool enabled) {
  if (closed_) return;
  view_->check->setEnabled(enabled);
  view_->extract->setEnabled(enabled);
}

void CMainFrame::slotMessage(const QString& text, const QString& title, uint type) {
  if (!closed_) Message(text, title, type);
}

void CMainFrame::Message(const QString& text, const QString& title, UINT type) {
  if (prompts_.message) prompts_.message(this, text, title, type);
}

void CMainFrame::OnCheckKey() {
  if (IsUpdaterRunning()) {
    Message(QStringLiteral("客户端更新程序正在运行，请稍后再试。"), QStringLiteral("提示"), MB_ICONWARNING);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(pin_lock_);
    view_->DoDataExchange(true);
  }
  ShowIntro();
  // The start runs from the event loop after this handler returns, not inside the click.
  QMetaObject::invokeMethod(this, "OnStartKeyCheck", Qt::QueuedConnection);
}

void CMainFrame::OnStartKeyCheck() {
  MainControl::GetInstance();
  // A false return means the task server refused the start; the header gives an active run as the
  // reason.
  if (!ThreadRegistry::Instance().StartTaskServer()) emit sigStartRefused();
}

void CMainFrame::OnExtractLog() {
  QString folder = prompts_.browse_folder ? prompts_.browse_folder(this, QStringLiteral("选择用于存放所提取日志的文件夹"))
                                          : QString();
  if (folder.isEmpty()) return;
  const std::string data = GetDataFolder();
  // An empty data folder stops the extraction before anything is copied, even though a folder was
  // chosen.
  if (data.empty()) {
    Message(QStringLiteral("选择保存的路径不正确！"), QString(), MB_OK);
    return;
  }
  view_->log_folder->setText(folder);
  // `ExtractLogs` takes code-page paths and converts them back itself, so the chosen folder is
  // narrowed here.
  const std::string target = winport::wide_to_acp(folder.toStdWString());
  // Any result but `Copied`, `NoLogFolder` included, shows the same write-permission message.
  if (ExtractLogs(LogFolder(), target) != ExtractResult::Copied) {
    Message(QStringLiteral("提取不成功！请检查所选目录是否有写入权限！"), QString(), MB_OK);
    return;
  }
  if (prompts_.ask && prompts_.ask(this, QStringLiteral("已成功提取日志，是否打开所在目录？"), QStringLiteral("提示"))) {
    const std::wstring path = folder.toStdWString();
    // Opens the chosen folder itself in the shell, not the user sub-folder.
    ShellExecuteW(nullptr, L"OPEN", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  }
}

void CMainFrame::closeEvent(QCloseEvent* event) {
  closed_ = true;  // a run still going writes nothing more to the window
  QWidget::closeEvent(event);
}
