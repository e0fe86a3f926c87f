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

    QUrl url() const { return m_url; }
    HtmlTextBrowser* textBrowser() const { return m_browser; }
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

    QUrl m_url;

private:
    void init();

    QNetworkAccessManager* m_manager = nullptr;
    QTimer* m_timer = nullptr;
    HtmlTextBrowser* m_browser = nullptr;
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
    const HelpContext& context() const { return m_context; }
    QString offlineFolder() const { return m_offlineFolder; }
    // The language the help server and the offline folder use for `lang`.
    static QString mapLanguage(const QString& lang);

protected:
    void fallbackOffline() override;

private:
    HelpContext m_context;
    QString m_offlineFolder;
};
