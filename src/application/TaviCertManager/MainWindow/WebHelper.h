// The page-load hook: owns the bridge and, after every successful main-frame load, attaches it to
// the page and reports the load with sigPageInited (true for the first successful load only).
#pragma once
#include <QObject>
#include <QString>

#include <memory>

class MainWebBridge;

class WebHelper : public QObject {
  Q_OBJECT
 public:
  // The process's hook, made on first use from any thread and never freed.
  static WebHelper* GetInstance();

  WebHelper();
  ~WebHelper() override;

  std::shared_ptr<MainWebBridge> GetBridge() const { return bridge; }

 signals:
  void sigPageInited(bool bFirst);

 public slots:
  // Connected to the main frame's loadFinished(bool): the frame is the signal's sender.
  void slotPageLoaded(bool ok);
  void slotPageTitleChanged(QString title);

 private:
  QString title;
  std::shared_ptr<MainWebBridge> bridge;
  bool firstPage = true;
};
