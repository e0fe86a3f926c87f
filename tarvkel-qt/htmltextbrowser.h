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
  QString baseUrl() const { return baseUrl_; }
  const QMap<QString, ImageDownloader*>& downloads() const { return downloads_; }

  // This process's private image folder ("<private temp>/image", mode 0700 parent).
  static QString imageFolder();

 public slots:
  // Also shows the last page again when it came from setText, so that new images appear.
  void reload() override;

 private slots:
  void slotDownloadFinished(QString url, int res);

 private:
  QString baseUrl_;
  QString lastText_;
  QMap<QString, ImageDownloader*> downloads_;
};

class TARVKEL_EXPORT ImageDownloader : public QObject {
  Q_OBJECT
 public:
  ImageDownloader(const QString& filePath, const QString& url, QObject* parent = nullptr);
  ~ImageDownloader() override;

  // Fetches url (only from the help host over https) into filePath.
  void start();
  bool isFinished() const { return finished_; }
  int result() const { return result_; }

 signals:
  void sigDownloadFinish(QString url, int res);

 private slots:
  void slotFinishDownload(QNetworkReply* reply);

 private:
  void finish(int result);

  QString filePath_;
  QString url_;
  QNetworkAccessManager* manager_ = nullptr;
  bool finished_ = false;
  int result_ = -1;
};
