#include "htmltextbrowser.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <cstdio>

#include "helpserver.h"

namespace {

// Made once per process by mkdtemp (owner only), so nobody else can put a
// file or a symlink where the images go.
QString privateImageFolder() {
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tarvelon_help-XXXXXX"));
    static const QString folder = [] {
        if (!dir.isValid()) {
            TARV_WARN() << "Cannot create the help image folder:" << dir.errorString();
            return QString();
        }
        const QString path = dir.path() + QStringLiteral("/image");
        QDir().mkpath(path);
        return path;
    }();
    return folder;
}

// True for a file name that stays inside its folder.
bool isPlainFileName(const QString& name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'));
}

}  // namespace

HtmlTextBrowser::HtmlTextBrowser(QWidget* parent) : QTextBrowser(parent) {}

HtmlTextBrowser::~HtmlTextBrowser() {
    // Downloads still in flight end with the page that asked for them.
    qDeleteAll(m_downloads);
}

QString HtmlTextBrowser::imageFolder() { return privateImageFolder(); }

void HtmlTextBrowser::setText(const QString& text) {
    m_lastText = text;
    if (!Qt::mightBeRichText(text)) {
        QTextEdit::setText(text);
        return;
    }
    static const QString kBase = QStringLiteral("<base href=\"");
    const qsizetype baseAt = text.indexOf(kBase, 0, Qt::CaseSensitive);
    const qsizetype baseEnd = baseAt < 0 ? -1 : text.indexOf(QLatin1Char('"'), baseAt + kBase.size());
    if (baseAt < 0 || baseEnd < 0) {
        QTextEdit::setText(text);
        return;
    }
    m_baseUrl = text.mid(baseAt + kBase.size(), baseEnd - baseAt - kBase.size());
    const QString folder = imageFolder();
    QStringList paths = searchPaths();
    paths.removeAll(folder);
    paths.prepend(folder);
    setSearchPaths(paths);

    QSet<QString> seen;
    m_localImages.clear();
    qsizetype from = baseEnd;
    while (true) {
        const qsizetype img = text.indexOf(QStringLiteral("<img"), from, Qt::CaseSensitive);
        if (img < 0) break;
        const qsizetype src = text.indexOf(QStringLiteral("src=\""), img, Qt::CaseSensitive);
        if (src < 0) break;
        const qsizetype srcEnd = text.indexOf(QLatin1Char('"'), src + 5);
        if (srcEnd < 0) break;
        from = src;
        const QString source = text.mid(src + 5, srcEnd - src - 5);
        if (seen.contains(source)) continue;
        // A page cannot make the browser fetch without end.
        if (seen.size() >= kMaxImagesPerPage) {
            TARV_WARN() << "Help page names more images than are fetched:" << kMaxImagesPerPage;
            break;
        }
        seen.insert(source);
        const QString fileName = source.mid(source.lastIndexOf(QLatin1Char('/')) + 1);
        if (folder.isEmpty() || !isPlainFileName(fileName)) continue;
        // The document asks by the source as written or resolved against the base.
        const QString local = folder + QLatin1Char('/') + fileName;
        m_localImages.insert(source, local);
        m_localImages.insert(QUrl(m_baseUrl).resolved(QUrl(source)).toString(), local);
        const QString url = m_baseUrl + source;
        auto* downloader = new ImageDownloader(folder + QStringLiteral("/../image/") + fileName, url, nullptr);
        connect(downloader, &ImageDownloader::sigDownloadFinish, this, &HtmlTextBrowser::slotDownloadFinished);
        if (ImageDownloader* old = m_downloads.value(url)) old->deleteLater();
        m_downloads.insert(url, downloader);
        downloader->start();
    }
    QTextEdit::setText(text);
}

QVariant HtmlTextBrowser::loadResource(int type, const QUrl& name) {
    // Whatever folder the page names its images in, they were downloaded
    // into the image folder; the search paths alone find only "../image/<name>".
    if (type == QTextDocument::ImageResource) {
        const auto it = m_localImages.constFind(name.toString());
        if (it != m_localImages.constEnd()) {
            QFile file(it.value());
            if (file.open(QIODevice::ReadOnly)) return file.readAll();
        }
    }
    return QTextBrowser::loadResource(type, name);
}

void HtmlTextBrowser::slotDownloadFinished(QString url, int /*res*/) {
    if (ImageDownloader* d = m_downloads.value(url)) {
        if (d == sender()) {
            m_downloads.remove(url);
            d->deleteLater();
        }
    }
    reload();
}

void HtmlTextBrowser::reload() {
    QTextBrowser::reload();
    // A page given as text has no source to reload: lay it out again so the
    // document looks for its images once more.
    if (source().isEmpty() && !m_lastText.isEmpty()) {
        document()->clear();
        QTextEdit::setText(m_lastText);
    }
}

ImageDownloader::ImageDownloader(const QString& filePath, const QString& url, QObject* parent)
    : QObject(parent), m_filePath(filePath), m_url(url) {}

ImageDownloader::~ImageDownloader() {
    // Deleted now, not later: the manager aborts its reply and stops its
    // network thread, which must not outlive the page (or the application).
    // A downloader is itself deleted later, never inside the manager's signal.
    delete m_manager;
}

void ImageDownloader::finish(int result) {
    m_result = result;
    m_finished = true;
    emit sigDownloadFinish(m_url, m_result);
}

void ImageDownloader::start() {
    if (m_manager != nullptr) return;
    m_manager = new QNetworkAccessManager();
    connect(m_manager, &QNetworkAccessManager::finished, this, &ImageDownloader::slotFinishDownload);
    const QUrl url(m_url);
    if (!HelpServer::isAllowed(url)) {
        TARV_WARN() << "Help image not fetched, it is not on the help host:" << m_url;
        QMetaObject::invokeMethod(
            this, [this] { finish(-1); }, Qt::QueuedConnection);
        return;
    }
    QNetworkReply* reply = m_manager->get(HelpServer::request(url));
    const qint64 limit = HelpServer::maxDownloadBytes();
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply, limit](qint64 received, qint64 total) {
        if (received > limit || total > limit) reply->abort();
    });
}

void ImageDownloader::slotFinishDownload(QNetworkReply* reply) {
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        finish(-1);
        return;
    }
    const QByteArray body = reply->readAll();
    if (body.size() > HelpServer::maxDownloadBytes()) {
        finish(-1);
        return;
    }
    // Written beside the target and renamed over it: a failed write leaves no
    // partial file, and rename replaces a symlink instead of following it.
    const QFileInfo target(m_filePath);
    QTemporaryFile temp(target.absolutePath() + QStringLiteral("/.download-XXXXXX"));
    bool written = temp.open() && temp.write(body) == body.size() && temp.flush();
    if (written) {
        temp.close();
        written = std::rename(
                      QFile::encodeName(temp.fileName()).constData(),
                      QFile::encodeName(target.absolutePath() + QLatin1Char('/') + target.fileName()).constData()) == 0;
        if (written) temp.setAutoRemove(false);
    }
    finish(0);
}
