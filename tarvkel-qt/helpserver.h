// Where help pages and their images may come from: one https host, set by the host application.
#pragma once

#include <QList>
#include <QSslCertificate>
#include <QUrl>

#include "tarvkel_global.h"

class QNetworkRequest;

class TARVKEL_EXPORT HelpServer {
public:
    // "https://host[:port]"; any other scheme, or a URL without a host, is
    // refused with a warning and leaves no help host (offline help only).
    static void setBaseUrl(const QUrl& url);
    static QUrl baseUrl();
    // Extra trusted CAs for a help host with a private certificate (on top of the system's).
    static void setCaCertificates(const QList<QSslCertificate>& certificates);
    // True for an https URL on the help host's host and port.
    static bool isAllowed(const QUrl& url);
    // A GET request with the TLS settings; redirects only stay on the same host.
    static QNetworkRequest request(const QUrl& url);
    // Largest page or image accepted, in bytes (default 8 MiB).
    static void setMaxDownloadBytes(qint64 bytes);
    static qint64 maxDownloadBytes();
};
