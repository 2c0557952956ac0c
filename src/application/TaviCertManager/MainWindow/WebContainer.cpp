#include "MainWindow/WebContainer.h"

#include <QGraphicsScene>
#include <QGraphicsWebView>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <QWebFrame>
#include <QWebPage>

namespace {

// A child frame whose page fails to load gets no engine error page: it keeps the page it showed
// and fires no load event, so the main page's time-out tells the failure (a load event means the
// page came). The main frame keeps the engine's error page.
class ContainerPage : public QWebPage {
 public:
  using QWebPage::QWebPage;
  bool extension(Extension extension, const ExtensionOption* option, ExtensionReturn* output) override {
    if (extension == ErrorPageExtension && option &&
        static_cast<const ErrorPageExtensionOption*>(option)->frame != mainFrame())
      return false;
    return QWebPage::extension(extension, option, output);
  }
};

}  // namespace

WebContainerPrivate::WebContainerPrivate(QWidget* parent) : QGraphicsView(parent) {
  scene = new QGraphicsScene(this);
  setScene(scene);
  setFrameShape(QFrame::NoFrame);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  webView = new QGraphicsWebView(nullptr);
  webView->setPage(new ContainerPage(webView));
  webView->setAcceptTouchEvents(false);
  webView->setAcceptHoverEvents(true);
  setAttribute(Qt::WA_AcceptTouchEvents);
  scene->addItem(webView);
  scene->setActiveWindow(webView);
  connect(webView->page()->mainFrame(), SIGNAL(javaScriptWindowObjectCleared()), this, SLOT(addToJavaScript()));
}

WebContainerPrivate::~WebContainerPrivate() {
  // The page and its network manager go with the view, so before the application object: loads
  // still running are stopped and their requests aborted first, and the manager's network thread
  // is let go and joined before the program ends.
  QWebPage* page = webView->page();
  page->triggerAction(QWebPage::Stop);
  for (QNetworkReply* reply : page->networkAccessManager()->findChildren<QNetworkReply*>()) reply->abort();
  delete scene;  // the web item with it, and the page with the item
}

void WebContainerPrivate::quit() { emit quitRequested(); }

void WebContainerPrivate::addToJavaScript() {
  webView->page()->mainFrame()->addToJavaScriptWindowObject(QStringLiteral("Qt"), this);
}

void WebContainerPrivate::resizeEvent(QResizeEvent* event) {
  webView->resize(qreal(event->size().width()), qreal(event->size().height()));
}

WebContainer::WebContainer(QWidget* parent) : QWidget(parent) {
  d = new WebContainerPrivate(this);
  connect(d, SIGNAL(quitRequested()), this, SLOT(close()));
  auto* layout = new QVBoxLayout();
  layout->addWidget(d);
  layout->setContentsMargins(0, 0, 0, 0);
  setLayout(layout);
}

WebContainer::~WebContainer() = default;

void WebContainer::Load(const QString& path) { d->webItem()->setUrl(QUrl(path)); }

void WebContainer::Load(const QUrl& url) { d->webItem()->setUrl(url); }

QGraphicsWebView* WebContainer::GetWebView() const { return d->webItem(); }

QWebFrame* WebContainer::GetMainFrame() const { return d->webItem()->page()->mainFrame(); }

void WebContainer::SetAutoOrientation() {}
