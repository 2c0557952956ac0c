/*
 * Creates tray icons. CreateTrayIcon uses the installed factory when one is set; otherwise it
 * makes a QtTrayIcon, which forwards each call to its QSystemTrayIcon member and relays its
 * activated signal. SetTrayFactory swaps the factory and returns the old one, so a caller can put
 * it back.
 */
#include "MainWindow/TrayIcon.h"

#include <QIcon>
#include <QMenu>

namespace {

class QtTrayIcon : public TrayIcon {
 public:
  // tray is a member parented to this wrapper, and the connect passes its activations on, so
  // MainWindow's slotIconActivated sees them.
  explicit QtTrayIcon(QObject* parent) : TrayIcon(parent), tray(this) {
    connect(&tray, &QSystemTrayIcon::activated, this, &TrayIcon::activated);
  }
  void setToolTip(const QString& text) override { tray.setToolTip(text); }
  void setIcon(const QString& path) override { tray.setIcon(QIcon(path)); }
  void setContextMenu(QMenu* menu) override { tray.setContextMenu(menu); }
  void show() override { tray.show(); }
  void hide() override { tray.hide(); }
  void showMessage(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon,
                   int milliseconds) override {
    tray.showMessage(title, text, icon, milliseconds);
  }

 private:
  QSystemTrayIcon tray;
};

TrayFactory& factory() {
  static TrayFactory f;
  return f;
}

}  // namespace

TrayIcon* CreateTrayIcon(QObject* parent) {
  if (factory()) return factory()(parent);
  return new QtTrayIcon(parent);
}

TrayFactory SetTrayFactory(TrayFactory f) {
  TrayFactory old = factory();
  factory() = std::move(f);
  return old;
}
