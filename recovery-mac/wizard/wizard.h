// recovery-wizard's main window: the page stack in a fixed order with a
// history for Back, the blue title band, the Help menu with About, and the
// question before the window closes.
#pragma once

#include <QList>
#include <QPointer>
#include <QStackedWidget>
#include <QString>
#include <QTcpSocket>
#include <QWidget>

#include <functional>

#include "lib/protocol/pobject.h"
#include "recovery-mac/wizard/wizard-page.h"

class QLabel;
class QMenuBar;
class QTimer;
class TarvFootbar;
class AboutWindow;
class OfflineHelpWindow;

// The pages by id (WizardPages::Id, with the page base); the frame creates
// each one through the factory its page registered. An id without a factory
// gets a blank page of that id, so the frame's order, titles and history stay
// whole while pages are added.
namespace WizardPages {
// os: the OS code of the device description.
using Factory = std::function<WizardPage*(int os, QWidget* parent)>;
void setFactory(int id, Factory factory);
void clearFactories();

// A page with an id and nothing on it, standing in for a page not built yet.
class BlankPage : public WizardPage {
    Q_OBJECT
public:
    BlankPage(int id, QWidget* parent) : WizardPage(parent), m_id(id) {}
    int currId() override { return m_id; }

private:
    int m_id;
};
}  // namespace WizardPages

class WizardTitle : public QWidget {
    Q_OBJECT
public:
    WizardTitle(const QString& title, QWidget* parent);
    void setTitle(const QString& title);
    void setSubtitle(const QString& subtitle);
    QString title() const;
    QString subtitle() const;

private:
    QLabel* m_title = nullptr;
    QLabel* m_subtitle = nullptr;
};

// Pages 7, 8 and 9 tell the close rule their state through invokable methods:
// `bool isRecoveryStarting()` on the summary page, `bool isRecoveryRunning()` on
// the progress page and `bool isMigrateAsstStarted()` on the Migration Assistant
// page (false when a page does not have it).
class Wizard : public QWidget {
    Q_OBJECT
public:
    // The help link and the help site probed before it is opened (settings).
    static constexpr const char* kHelpLink = "https://www.tarvelon.com/help/stowmere-recovery";
    static constexpr const char* kHelpHost = "www.tarvelon.com";
    static constexpr quint16 kHelpPort = 80;
    static constexpr int kHelpProbeMs = 30000;

    Wizard(PObject& systemInfo, QWidget* parent = nullptr);
    ~Wizard() override;

    // Points the help probe elsewhere (the settings' values otherwise).
    void setHelpSite(const QString& host, quint16 port, int timeoutMs);

    WizardPage* currentPage() const;
    WizardPage* page(int id) const;
    const QList<WizardPage*>& history() const { return m_history; }
    QStackedWidget* stack() const { return m_stack; }
    WizardTitle* titleBar() const { return m_title; }
    AboutWindow* aboutWindow() const { return m_about; }
    OfflineHelpWindow* offlineHelpWindow() const { return m_offlineHelp; }
    QMenuBar* menuBar() const { return m_menuBar; }
    // True while the help probe waits for the help site.
    bool helpProbeRunning() const { return !m_probe.isNull(); }

signals:
    void sigStopRecovery();

public slots:
    void slotChangeToNextPage();
    void slotChangeToPrevPage();
    void slotShowAboutWindows();
    void slotShowHelpWindow();
    void slotPopoutShutdownDialog();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void initializeUI(int os, bool fdaStatus, bool bootSecurity, bool kextStatus);
    void connectSignal(bool fdaStatus, bool bootSecurity, bool kextStatus);
    void updateTitle();
    // A restore runs or is being started: closing the window cancels it.
    bool restoreUnderway() const;
    WizardPage* getNextPageWidget(WizardPage* current);
    WizardPage* makePage(int id, int os);
    void finishHelpProbe(bool connected);
    void showOfflineHelp();

    QList<WizardPage*> m_history;
    QStackedWidget* m_stack = nullptr;
    WizardPage* m_pages[WizardPages::kPageCount] = {};
    TarvFootbar* m_topBand = nullptr;
    WizardTitle* m_title = nullptr;
    AboutWindow* m_about = nullptr;
    OfflineHelpWindow* m_offlineHelp = nullptr;
    QMenuBar* m_menuBar = nullptr;

    QString m_helpHost = QString::fromLatin1(kHelpHost);
    quint16 m_helpPort = kHelpPort;
    int m_helpTimeoutMs = kHelpProbeMs;
    QPointer<QTcpSocket> m_probe;
    QPointer<QTimer> m_probeTimer;
};
