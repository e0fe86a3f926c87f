#include "browserwindow.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "helpserver.h"
#include "htmltextbrowser.h"
#include "stylemanager.h"

namespace {
int g_queryTimeoutMs = 10000;
}  // namespace

void BrowserWindow::setQueryTimeout(int ms) { g_queryTimeoutMs = ms; }
int BrowserWindow::queryTimeout() { return g_queryTimeoutMs; }

BrowserWindow::BrowserWindow(QWidget* parent) : QDialog(parent) {
  browser_ = new HtmlTextBrowser(this);
  browser_->setOpenExternalLinks(true);
  init();
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(browser_);
  setWindowModality(Qt::ApplicationModal);
  setStyleSheet(getStyleSheet("component.scrollbar"));
}

BrowserWindow::~BrowserWindow() {
  // Replies aborted by the manager's deletion must not reach a half-destroyed window.
  manager_->disconnect(this);
  delete timer_;
  delete manager_;
}

void BrowserWindow::init() {
  manager_ = new QNetworkAccessManager();
  connect(manager_, &QNetworkAccessManager::finished, this, &BrowserWindow::slotReceiveReply);
  timer_ = new QTimer();
  timer_->setSingleShot(true);
  connect(timer_, &QTimer::timeout, this, &BrowserWindow::slotQueryTimeout);
}

void BrowserWindow::query() {
  if (!HelpServer::isAllowed(url_)) {
    // Never fetched: only the help host over https is asked.
    QMetaObject::invokeMethod(this, [this] { fallbackOffline(); }, Qt::QueuedConnection);
    return;
  }
  timer_->start(g_queryTimeoutMs);
  QNetworkReply* reply = manager_->get(HelpServer::request(url_));
  connect(this, &BrowserWindow::sigAbortRequest, reply, &QNetworkReply::abort);
  const qint64 limit = HelpServer::maxDownloadBytes();
  connect(reply, &QNetworkReply::downloadProgress, reply, [reply, limit](qint64 received, qint64 total) {
    if (received > limit || total > limit) reply->abort();
  });
}

void BrowserWindow::reload(const QUrl& url) {
  url_ = url;
  timer_->stop();
  query();
}

void BrowserWindow::reload() {
  timer_->stop();
  query();
}

void BrowserWindow::slotReceiveReply(QNetworkReply* reply) {
  timer_->stop();
  reply->deleteLater();
  if (reply->error() != QNetworkReply::NoError) {
    fallbackOffline();
    return;
  }
  const QByteArray body = reply->readAll();
  if (body.size() > HelpServer::maxDownloadBytes()) {
    fallbackOffline();
    return;
  }
  browser_->setText(QString::fromUtf8(body));
}

void BrowserWindow::slotQueryTimeout() { emit sigAbortRequest(); }

void BrowserWindow::fallbackOffline() {}

HelpWindow::HelpWindow(const HelpContext& context, QWidget* parent) : BrowserWindow(parent), context_(context) {
  context_.lang = mapLanguage(context_.lang);
  retrieveHelpContent();
}

QString HelpWindow::mapLanguage(const QString& lang) {
  QString l = lang;
  if (l == QLatin1String("deu")) l = QStringLiteral("ger");
  else if (l == QLatin1String("esn")) l = QStringLiteral("spn");
  else if (l == QLatin1String("fra")) l = QStringLiteral("fre");
  static const QStringList toEnglish = {"dan", "sve", "hun", "trk", "nor", "ptg", "ptb", "tha"};
  if (toEnglish.contains(l)) l = QStringLiteral("enu");
  return l;
}

void HelpWindow::retrieveHelpContent() {
  QUrl url = HelpServer::baseUrl();
  url.setPath(QStringLiteral("/cgi/knowledgebase/"));
  QUrlQuery q;
  q.addQueryItem(QStringLiteral("action"), QStringLiteral("findHelpFile"));
  q.addQueryItem(QStringLiteral("section"), context_.section);
  q.addQueryItem(QStringLiteral("lang"), context_.lang);
  q.addQueryItem(QStringLiteral("link"), context_.link);
  q.addQueryItem(QStringLiteral("unique"), QStringLiteral("tarvelon_utility_help"));
  q.addQueryItem(QStringLiteral("version"), context_.version);
  url.setQuery(q);
  reload(url);
}

void HelpWindow::fallbackOffline() {
  offlineFolder_ = context_.offlineRoot + QLatin1Char('/') + context_.lang;
  textBrowser()->setSearchPaths({offlineFolder_});
  QFile file(offlineFolder_ + QLatin1Char('/') + context_.link);
  if (!file.open(QIODevice::ReadOnly)) return;
  textBrowser()->setText(QString::fromUtf8(file.readAll()));
}
