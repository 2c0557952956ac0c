// The notification-area icon behind a seam: the program uses the QSystemTrayIcon form; tests put a
// recording form in its place (the offscreen platform has no tray). Icons are named by their
// resource path.
#pragma once
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

#include <functional>

class QMenu;

class TrayIcon : public QObject {
  Q_OBJECT
 public:
  explicit TrayIcon(QObject* parent) : QObject(parent) {}
  ~TrayIcon() override = default;

  virtual void setToolTip(const QString& text) = 0;
  virtual void setIcon(const QString& path) = 0;
  virtual void setContextMenu(QMenu* menu) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void showMessage(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon,
                           int milliseconds) = 0;

 signals:
  void activated(QSystemTrayIcon::ActivationReason reason);
};

// Makes the tray icon of a window (a child of `parent`).
using TrayFactory = std::function<TrayIcon*(QObject* parent)>;
TrayIcon* CreateTrayIcon(QObject* parent);
// Replaces the factory (an empty one puts the QSystemTrayIcon form back); returns the previous one.
TrayFactory SetTrayFactory(TrayFactory factory);
