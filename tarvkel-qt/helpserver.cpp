/*
 * Keeps one process-wide set of help host settings and applies it to downloads. setBaseUrl reduces
 * the host's address to scheme, host and port, isAllowed compares a page or image address with it,
 * and request builds the GET with the current certificates. request does not compare the address
 * itself, so isAllowed has to be asked first, as ImageDownloader does.
 */
#include "helpserver.h"

#include <QNetworkRequest>
#include <QSslConfiguration>

namespace {
struct Settings {
    QUrl base;
    QList<QSslCertificate> cas;
    qint64 maxBytes = 8 * 1024 * 1024;
};
Settings& settings() {
    static Settings s;
    return s;
}
}  // namespace

void HelpServer::setBaseUrl(const QUrl& url) {
    if (url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        // An empty URL clears the host without a warning.
        if (!url.isEmpty()) TARV_WARN() << "Help host refused, only https is used:" << url.toString();
        settings().base = QUrl();
        return;
    }
    QUrl base;
    base.setScheme(QStringLiteral("https"));
    base.setHost(url.host());
    base.setPort(url.port());
    settings().base = base;
}

QUrl HelpServer::baseUrl() { return settings().base; }

void HelpServer::setCaCertificates(const QList<QSslCertificate>& certificates) { settings().cas = certificates; }

bool HelpServer::isAllowed(const QUrl& url) {
    const QUrl& base = settings().base;
    // A missing port counts as 443, so an address without one matches a base that names 443; with
    // no base nothing is allowed.
    return !base.isEmpty() && url.isValid() && url.scheme() == QLatin1String("https") &&
           url.host().compare(base.host(), Qt::CaseInsensitive) == 0 && url.port(443) == base.port(443) &&
           url.userInfo().isEmpty();
}

QNetworkRequest HelpServer::request(const QUrl& url) {
    QNetworkRequest request(url);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Read on each call, so certificates set later apply to the next request.
    if (!settings().cas.isEmpty()) tls.addCaCertificates(settings().cas);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request.setSslConfiguration(tls);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    return request;
}

void HelpServer::setMaxDownloadBytes(qint64 bytes) { settings().maxBytes = bytes; }
qint64 HelpServer::maxDownloadBytes() { return settings().maxBytes; }
