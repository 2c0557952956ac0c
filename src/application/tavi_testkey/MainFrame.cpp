#include "MainFrame.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QScrollBar>

#include "LogExtract.h"
#include "control/Jsonconfig.h"
#include "control/LogSetup.h"
#include "control/MainControl.h"
#include "devprobe/devprobe.h"
#include "winport/shell.h"
#include "winport/text.h"
#include "winport/ui.h"

namespace {

QMessageBox::Icon IconOf(UINT type) {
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

MainFrame::Prompts DefaultPrompts() {
  MainFrame::Prompts p;
  p.browse_folder = [](QWidget* owner, const QString& title) {
    return QFileDialog::getExistingDirectory(owner, title);
  };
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

MainFrame::MainFrame(CheckTiming timing, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      timing_(std::move(timing)),
      prompts_(DefaultPrompts()) {
  setWindowTitle(QStringLiteral("TAVI 证书检测工具"));
  // The form's 9-point interface font; the output's long result lines wrap at the box's width.
  QFont form(QStringLiteral("WenQuanYi Micro Hei"), 9);
  form.setStyleHint(QFont::SansSerif);
  setFont(form);
  output_ = new QPlainTextEdit(this);
  output_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  output_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  pin_box_ = new QLineEdit(this);
  pin_box_->setEchoMode(QLineEdit::Password);
  check_ = new QPushButton(QStringLiteral("证书检测"), this);
  check_->setDefault(true);
  log_folder_ = new QLineEdit(this);
  extract_ = new QPushButton(QStringLiteral("提取日志"), this);

  auto* grid = new QGridLayout(this);
  grid->addWidget(output_, 0, 0, 1, 3);
  grid->addWidget(new QLabel(QStringLiteral("请输入密码:"), this), 1, 0);
  grid->addWidget(pin_box_, 1, 1);
  grid->addWidget(check_, 1, 2);
  grid->addWidget(new QLabel(QStringLiteral("日志路径:"), this), 2, 0);
  grid->addWidget(log_folder_, 2, 1);
  grid->addWidget(extract_, 2, 2);
  // The form's size in dialog units (193 x 261) at the usual 1.5 / 1.625 pixels per unit.
  setFixedSize(290, 424);

  connect(check_, &QPushButton::clicked, this, &MainFrame::OnCheckKey);
  connect(pin_box_, &QLineEdit::returnPressed, this, &MainFrame::OnCheckKey);
  connect(extract_, &QPushButton::clicked, this, &MainFrame::OnExtractLog);
  connect(this, &MainFrame::sigOutput, this, &MainFrame::slotOutput, Qt::QueuedConnection);
  connect(this, &MainFrame::sigButtons, this, &MainFrame::slotButtons, Qt::QueuedConnection);
  connect(this, &MainFrame::sigMessage, this, &MainFrame::slotMessage, Qt::QueuedConnection);

  ThreadRegistry::Instance().GetTaskServer()->set_runner([this] {
    KeyCheck check(*this, timing_);
    check.TestKey();
  });
  ShowIntro();
}

MainFrame::~MainFrame() {
  closed_ = true;
  auto task = ThreadRegistry::Instance().GetTaskServer();
  task->wait();
  task->set_runner(nullptr);
  std::lock_guard<std::mutex> hold(pin_lock_);
  std::fill(pin_.begin(), pin_.end(), L'\0');
}

void MainFrame::ShowIntro() {
  QString text = QStringLiteral("===============说明================\r\n\r\n");
  text += QStringLiteral("设备类型：%1\r\n").arg(GetLastDevice(nullptr));
  text += QStringLiteral("请输入证书密码，然后点击‘证书检测’按钮\r\n");
  text += QStringLiteral("将会为您进行证书检测......\r\n\r\n");
  text += QStringLiteral("==================================\r\n");
  output_->setPlainText(text);
}

std::wstring MainFrame::Pin() {
  std::lock_guard<std::mutex> hold(pin_lock_);
  return pin_;
}

void MainFrame::SetOutput(const std::wstring& text) {
  if (!closed_) emit sigOutput(QString::fromStdWString(text));
}

void MainFrame::SetButtonsEnabled(bool enabled) {
  if (!closed_) emit sigButtons(enabled);
}

void MainFrame::ShowMessage(const std::wstring& text, const std::wstring& title, UINT type) {
  if (!closed_) emit sigMessage(QString::fromStdWString(text), QString::fromStdWString(title), type);
}

void MainFrame::slotOutput(const QString& text) {
  if (closed_) return;
  output_->setPlainText(text);
  output_->verticalScrollBar()->setValue(output_->verticalScrollBar()->maximum());
}

void MainFrame::slotButtons(bool enabled) {
  if (closed_) return;
  check_->setEnabled(enabled);
  extract_->setEnabled(enabled);
}

void MainFrame::slotMessage(const QString& text, const QString& title, uint type) {
  if (!closed_) Message(text, title, type);
}

void MainFrame::Message(const QString& text, const QString& title, UINT type) {
  if (prompts_.message) prompts_.message(this, text, title, type);
}

void MainFrame::OnCheckKey() {
  if (IsUpdaterRunning()) {
    Message(QStringLiteral("客户端更新程序正在运行，请稍后再试。"), QStringLiteral("提示"), MB_ICONWARNING);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(pin_lock_);
    std::fill(pin_.begin(), pin_.end(), L'\0');
    pin_ = pin_box_->text().toStdWString();
  }
  ShowIntro();
  QMetaObject::invokeMethod(this, "OnStartKeyCheck", Qt::QueuedConnection);
}

void MainFrame::OnStartKeyCheck() {
  MainControl::GetInstance();
  if (!ThreadRegistry::Instance().StartTaskServer()) emit sigStartRefused();
}

void MainFrame::OnExtractLog() {
  QString folder = prompts_.browse_folder ? prompts_.browse_folder(this, QStringLiteral("选择用于存放所提取日志的文件夹"))
                                          : QString();
  if (folder.isEmpty()) return;
  const std::string data = GetDataFolder();
  if (data.empty()) {
    Message(QStringLiteral("选择保存的路径不正确！"), QString(), MB_OK);
    return;
  }
  log_folder_->setText(folder);
  const std::string target = winport::wide_to_acp(folder.toStdWString());
  if (ExtractLogs(LogFolder(), target) != ExtractResult::Copied) {
    Message(QStringLiteral("提取不成功！请检查所选目录是否有写入权限！"), QString(), MB_OK);
    return;
  }
  if (prompts_.ask && prompts_.ask(this, QStringLiteral("已成功提取日志，是否打开所在目录？"), QStringLiteral("提示"))) {
    const std::wstring path = folder.toStdWString();
    ShellExecuteW(nullptr, L"OPEN", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  }
}

void MainFrame::closeEvent(QCloseEvent* event) {
  closed_ = true;  // a run still going writes nothing more to the window
  QWidget::closeEvent(event);
}
