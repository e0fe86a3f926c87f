// A dialog that shows one fetched HTML page, and the help window built on it.
#pragma once

#include <QDialog>
#include <QString>
#include <QUrl>

#include "tarvkel_global.h"

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
class HtmlTextBrowser;

class TARVKEL_EXPORT BrowserWindow : public QDialog {
  Q_OBJECT
 public:
  explicit BrowserWindow(QWidget* parent = nullptr);
  ~BrowserWindow() override;

  // Fetches the stored URL; pages come only from the help host over https
  // (see HelpServer), anything else goes straight to fallbackOffline.
  void query();
  void reload(const QUrl& url);
  void reload();

  QUrl url() const { return url_; }
  HtmlTextBrowser* textBrowser() const { return browser_; }
  // How long a request may take before it is aborted (10,000 ms unless set).
  static void setQueryTimeout(int ms);
  static int queryTimeout();

 signals:
  void sigAbortRequest();

 public slots:
  void slotReceiveReply(QNetworkReply* reply);
  void slotQueryTimeout();

 protected:
  virtual void fallbackOffline();

  QUrl url_;

 private:
  void init();

  QNetworkAccessManager* manager_ = nullptr;
  QTimer* timer_ = nullptr;
  HtmlTextBrowser* browser_ = nullptr;
};

struct TARVKEL_EXPORT HelpContext {
  QString lang;         // three-letter help language, e.g. "enu"
  QString offlineRoot;  // one sub-folder per language
  QString link;         // the page's name on the server and its file name offline
  QString section;
  QString version = QStringLiteral("1.0");
};

class TARVKEL_EXPORT HelpWindow : public BrowserWindow {
  Q_OBJECT
 public:
  explicit HelpWindow(const HelpContext& context, QWidget* parent = nullptr);

  void retrieveHelpContent();
  const HelpContext& context() const { return context_; }
  QString offlineFolder() const { return offlineFolder_; }
  // The language the help server and the offline folder use for `lang`.
  static QString mapLanguage(const QString& lang);

 protected:
  void fallbackOffline() override;

 private:
  HelpContext context_;
  QString offlineFolder_;
};
