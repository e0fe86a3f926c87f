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
  qDeleteAll(downloads_);
}

QString HtmlTextBrowser::imageFolder() { return privateImageFolder(); }

void HtmlTextBrowser::setText(const QString& text) {
  lastText_ = text;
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
  baseUrl_ = text.mid(baseAt + kBase.size(), baseEnd - baseAt - kBase.size());
  const QString folder = imageFolder();
  QStringList paths = searchPaths();
  paths.removeAll(folder);
  paths.prepend(folder);
  setSearchPaths(paths);

  QSet<QString> seen;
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
    seen.insert(source);
    const QString fileName = source.mid(source.lastIndexOf(QLatin1Char('/')) + 1);
    if (folder.isEmpty() || !isPlainFileName(fileName)) continue;
    const QString url = baseUrl_ + source;
    auto* downloader = new ImageDownloader(folder + QStringLiteral("/../image/") + fileName, url, nullptr);
    connect(downloader, &ImageDownloader::sigDownloadFinish, this, &HtmlTextBrowser::slotDownloadFinished);
    if (ImageDownloader* old = downloads_.value(url)) old->deleteLater();
    downloads_.insert(url, downloader);
    downloader->start();
  }
  QTextEdit::setText(text);
}

void HtmlTextBrowser::slotDownloadFinished(QString url, int /*res*/) {
  if (ImageDownloader* d = downloads_.value(url)) {
    if (d == sender()) {
      downloads_.remove(url);
      d->deleteLater();
    }
  }
  reload();
}

void HtmlTextBrowser::reload() {
  QTextBrowser::reload();
  // A page given as text has no source to reload: lay it out again so the
  // document looks for its images once more.
  if (source().isEmpty() && !lastText_.isEmpty()) {
    document()->clear();
    QTextEdit::setText(lastText_);
  }
}

ImageDownloader::ImageDownloader(const QString& filePath, const QString& url, QObject* parent)
    : QObject(parent), filePath_(filePath), url_(url) {}

ImageDownloader::~ImageDownloader() {
  if (manager_ != nullptr) manager_->deleteLater();
}

void ImageDownloader::finish(int result) {
  result_ = result;
  finished_ = true;
  emit sigDownloadFinish(url_, result_);
}

void ImageDownloader::start() {
  if (manager_ != nullptr) return;
  manager_ = new QNetworkAccessManager();
  connect(manager_, &QNetworkAccessManager::finished, this, &ImageDownloader::slotFinishDownload);
  const QUrl url(url_);
  if (!HelpServer::isAllowed(url)) {
    TARV_WARN() << "Help image not fetched, it is not on the help host:" << url_;
    QMetaObject::invokeMethod(this, [this] { finish(-1); }, Qt::QueuedConnection);
    return;
  }
  QNetworkReply* reply = manager_->get(HelpServer::request(url));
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
  const QFileInfo target(filePath_);
  QTemporaryFile temp(target.absolutePath() + QStringLiteral("/.download-XXXXXX"));
  bool written = temp.open() && temp.write(body) == body.size() && temp.flush();
  if (written) {
    temp.close();
    written = std::rename(QFile::encodeName(temp.fileName()).constData(),
                          QFile::encodeName(target.absolutePath() + QLatin1Char('/') + target.fileName()).constData()) == 0;
    if (written) temp.setAutoRemove(false);
  }
  finish(0);
}
