/*
 * Keeps process-wide prompt and host pointers behind Prompts/SetPrompts and Host/SetHost. The
 * default prompts are a static object that shows a modal QMessageBox or Qt's save-file dialog.
 * WarnBox and InfoBox go through the current prompts, so a replacement also receives them.
 */
#include "Dialog/DialogPrompts.h"

#include <QFileDialog>

namespace {

class QtPrompts : public DialogPrompts {
 public:
  QMessageBox::StandardButton message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                      const QString& text, QMessageBox::StandardButtons buttons,
                                      QMessageBox::StandardButton defaultButton) override {
    QMessageBox box(icon, title, text, buttons, parent);
    box.setDefaultButton(defaultButton);
    // exec returns the pressed standard button's value, which is cast back to the enum.
    return static_cast<QMessageBox::StandardButton>(box.exec());
  }
  QString saveFileName(QWidget* parent, const QString& caption, const QString& proposed,
                       const QString& filter) override {
    return QFileDialog::getSaveFileName(parent, caption, proposed, filter);
  }
};

QtPrompts g_qtPrompts;
DialogPrompts* g_prompts = &g_qtPrompts;
DialogHost* g_host = nullptr;

QString title() { return QObject::tr("提示"); }

}  // namespace

DialogPrompts* Prompts() { return g_prompts; }

DialogPrompts* SetPrompts(DialogPrompts* prompts) {
  DialogPrompts* old = g_prompts;
  // Null restores the static Qt instance, so g_prompts is never null and WarnBox and InfoBox use
  // it unchecked.
  g_prompts = prompts ? prompts : &g_qtPrompts;
  return old;
}

DialogHost* Host() { return g_host; }

DialogHost* SetHost(DialogHost* host) {
  DialogHost* old = g_host;
  g_host = host;
  return old;
}

void WarnBox(QWidget* parent, const QString& text) {
  g_prompts->message(parent, QMessageBox::Warning, title(), text, QMessageBox::Ok, QMessageBox::Ok);
}

void InfoBox(QWidget* parent, const QString& text) {
  g_prompts->message(parent, QMessageBox::Information, title(), text, QMessageBox::Ok, QMessageBox::Ok);
}

// Q_INIT_RESOURCE cannot be used inside a namespace, hence this global function.
void InitDialogResources() { Q_INIT_RESOURCE(dialogs); }
