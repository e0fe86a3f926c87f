/*
 * Shows a help page fetched over the network, with a local copy to fall back on. A request runs
 * from reload to query, and its end arrives in slotReceiveReply, which either shows the body or
 * calls the virtual fallbackOffline. The timeout and the download limit both work by aborting the
 * reply, which also ends in that slot as an error, so there is a single place for failures.
 * HelpWindow builds the address from its context and supplies the offline page.
 */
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
// One value serves all windows and is read at each query, so a change takes effect from the next
// request.
int g_queryTimeoutMs = 10000;
}  // namespace

void BrowserWindow::setQueryTimeout(int ms) { g_queryTimeoutMs = ms; }
int BrowserWindow::queryTimeout() { return g_queryTimeoutMs; }

BrowserWindow::BrowserWindow(QWidget* parent) : QDialog(parent) {
    m_browser = new HtmlTextBrowser(this);
    m_browser->setOpenExternalLinks(true);
    init();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_browser);
    setWindowModality(Qt::ApplicationModal);
    setStyleSheet(getStyleSheet("component.scrollbar"));
}

BrowserWindow::~BrowserWindow() {
    // Replies aborted by the manager's deletion must not reach a half-destroyed window.
    m_manager->disconnect(this);
    delete m_timer;
    delete m_manager;
}

void BrowserWindow::init() {
    // A child, so that whoever holds the window can see its replies end.
    m_manager = new QNetworkAccessManager(this);
    connect(m_manager, &QNetworkAccessManager::finished, this, &BrowserWindow::slotReceiveReply);
    // The timer is created without a parent, which is why the destructor deletes it.
    m_timer = new QTimer();
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &BrowserWindow::slotQueryTimeout);
}

void BrowserWindow::query() {
    // A refused address takes the offline path through the event loop, so the caller sees the
    // fallback later, as with a network error. The call is dropped if the window is destroyed
    // first.
    if (!HelpServer::isAllowed(m_url)) {
        // Never fetched: only the help host over https is asked.
        QMetaObject::invokeMethod(
            this, [this] { fallbackOffline(); }, Qt::QueuedConnection);
        return;
    }
    m_timer->start(g_queryTimeoutMs);
    QNetworkReply* reply = m_manager->get(HelpServer::request(m_url));
    connect(this, &BrowserWindow::sigAbortRequest, reply, &QNetworkReply::abort);
    const qint64 limit = HelpServer::maxDownloadBytes();
    // The total is -1 when the server does not announce a size, so the bytes received so far are
    // checked as well.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply, limit](qint64 received, qint64 total) {
        if (received > limit || total > limit) reply->abort();
    });
}

void BrowserWindow::reload(const QUrl& url) {
    m_url = url;
    m_timer->stop();
    query();
}

void BrowserWindow::reload() {
    m_timer->stop();
    query();
}

void BrowserWindow::slotReceiveReply(QNetworkReply* reply) {
    m_timer->stop();
    // The reply is still in the middle of signalling, so it can only be deleted once control is
    // back in the event loop.
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        fallbackOffline();
        return;
    }
    const QByteArray body = reply->readAll();
    // The limit is applied again to the body itself, whatever the progress signals reported.
    if (body.size() > HelpServer::maxDownloadBytes()) {
        fallbackOffline();
        return;
    }
    m_browser->setText(QString::fromUtf8(body));
}

void BrowserWindow::slotQueryTimeout() { emit sigAbortRequest(); }

void BrowserWindow::fallbackOffline() {}

HelpWindow::HelpWindow(const HelpContext& context, QWidget* parent) : BrowserWindow(parent), m_context(context) {
    // Mapping comes before the request because both the query and the offline folder name use the
    // language code.
    m_context.lang = mapLanguage(m_context.lang);
    retrieveHelpContent();
}

// Replaces some codes with the ones used for help content: "fra" becomes "fre", and "ptb" becomes
// "enu" because it is in the English list. A code in neither group passes through unchanged.
QString HelpWindow::mapLanguage(const QString& lang) {
    QString l = lang;
    if (l == QLatin1String("deu"))
        l = QStringLiteral("ger");
    else if (l == QLatin1String("esn"))
        l = QStringLiteral("spn");
    else if (l == QLatin1String("fra"))
        l = QStringLiteral("fre");
    static const QStringList toEnglish = {"dan", "sve", "hun", "trk", "nor", "ptg", "ptb", "tha"};
    if (toEnglish.contains(l)) l = QStringLiteral("enu");
    return l;
}

void HelpWindow::retrieveHelpContent() {
    QUrl url = HelpServer::baseUrl();
    url.setPath(QStringLiteral("/cgi/knowledgebase/"));
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("action"), QStringLiteral("findHelpFile"));
    q.addQueryItem(QStringLiteral("section"), m_context.section);
    q.addQueryItem(QStringLiteral("lang"), m_context.lang);
    q.addQueryItem(QStringLiteral("link"), m_context.link);
    q.addQueryItem(QStringLiteral("unique"), QStringLiteral("tarvelon_utility_help"));
    q.addQueryItem(QStringLiteral("version"), m_context.version);
    url.setQuery(q);
    reload(url);
}

void HelpWindow::fallbackOffline() {
    m_offlineFolder = m_context.offlineRoot + QLatin1Char('/') + m_context.lang;
    // The search path is set before the text so that relative images and links in the page resolve
    // inside the language folder.
    textBrowser()->setSearchPaths({m_offlineFolder});
    QFile file(m_offlineFolder + QLatin1Char('/') + m_context.link);
    // Without a local page the browser keeps what it was showing.
    if (!file.open(QIODevice::ReadOnly)) return;
    textBrowser()->setText(QString::fromUtf8(file.readAll()));
}
