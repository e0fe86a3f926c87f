// A text browser that downloads the images of a fetched HTML page, and the downloader of one image.
#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QTextBrowser>

#include "tarvkel_global.h"

class QNetworkAccessManager;
class QNetworkReply;
class ImageDownloader;

class TARVKEL_EXPORT HtmlTextBrowser : public QTextBrowser {
    Q_OBJECT
public:
    explicit HtmlTextBrowser(QWidget* parent = nullptr);
    ~HtmlTextBrowser() override;

    // Shows the page and fetches the images it names below its base element.
    void setText(const QString& text);
    QString baseUrl() const { return m_baseUrl; }
    const QMap<QString, ImageDownloader*>& downloads() const { return m_downloads; }

    // This process's private image folder ("<private temp>/image", mode 0700 parent).
    static QString imageFolder();
    // At most this many images of one page are fetched.
    static constexpr int kMaxImagesPerPage = 32;

    // An image the page names, by any relative source, comes from its downloaded file.
    QVariant loadResource(int type, const QUrl& name) override;

public slots:
    // Also shows the last page again when it came from setText, so that new images appear.
    void reload() override;

private slots:
    void slotDownloadFinished(QString url, int res);

private:
    QString m_baseUrl;
    QString m_lastText;
    QMap<QString, ImageDownloader*> m_downloads;
    // The page's image sources and the files they are downloaded to.
    QMap<QString, QString> m_localImages;
};

class TARVKEL_EXPORT ImageDownloader : public QObject {
    Q_OBJECT
public:
    ImageDownloader(const QString& filePath, const QString& url, QObject* parent = nullptr);
    ~ImageDownloader() override;

    // Fetches url (only from the help host over https) into filePath.
    void start();
    bool isFinished() const { return m_finished; }
    int result() const { return m_result; }

signals:
    void sigDownloadFinish(QString url, int res);

private slots:
    void slotFinishDownload(QNetworkReply* reply);

private:
    void finish(int result);

    QString m_filePath;
    QString m_url;
    QNetworkAccessManager* m_manager = nullptr;
    bool m_finished = false;
    int m_result = -1;
};
