// The main window's web area: a graphics view holding one web item that always covers it. Every
// page loaded into the main frame finds the window object "Qt" (method quit(), which hides the web
// area) before its first script line runs.
#pragma once
#include <QGraphicsView>
#include <QUrl>
#include <QWidget>

class QGraphicsScene;
class QGraphicsWebView;
class QWebFrame;

class WebContainerPrivate : public QGraphicsView {
  Q_OBJECT
 public:
  explicit WebContainerPrivate(QWidget* parent);
  ~WebContainerPrivate() override;

  QGraphicsWebView* webItem() const { return webView; }

 signals:
  void quitRequested();

 public slots:
  void quit();

 private slots:
  void addToJavaScript();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QGraphicsWebView* webView = nullptr;
  QGraphicsScene* scene = nullptr;
};

class WebContainer : public QWidget {
  Q_OBJECT
 public:
  explicit WebContainer(QWidget* parent = nullptr);
  ~WebContainer() override;

  // Sets the web item's URL: the text as it is (a relative path resolves against the current
  // folder), or a ready URL.
  void Load(const QString& path);
  void Load(const QUrl& url);
  QGraphicsWebView* GetWebView() const;
  QWebFrame* GetMainFrame() const;
  // Qt 4's automatic orientation has no Qt 5 counterpart and no visible effect: nothing to do.
  void SetAutoOrientation();

 private:
  WebContainerPrivate* d = nullptr;
};
