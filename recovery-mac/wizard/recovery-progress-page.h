// The running restore: one row per volume or group to delete or restore with
// its elapsed time and status, polled once a second; a result banner at the
// end, and one footer button that cancels, finishes or goes on.
#pragma once

#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMap>
#include <QTableWidget>
#include <QTimer>

#include <string>

#include "recovery-mac/wizard/meta-types.h"
#include "recovery-mac/wizard/wizard-page.h"

class TarvButton;
class TarvFootbar;

class ProcessResultBannerWidget : public QWidget {
    Q_OBJECT
public:
    // Values convert to int without a cast; None is the state before a result is set.
    enum Mode : int { None = 0, Complete = 1, Failure = 2, Cancelled = 3 };
    explicit ProcessResultBannerWidget(QWidget* parent = nullptr);
    void setMode(Mode mode, const QString& text);
    Mode getMode() const { return m_mode; }
    // Reads m_text without a null check, so the label has to exist before the first call.
    QString text() const { return m_text->text(); }

private:
    Mode m_mode = None;
    QLabel* m_text = nullptr;
    QLabel* m_icon = nullptr;
};

struct ProgressData {
    // Invalid until start() is called, so a default-built entry has no elapsed time to read.
    QElapsedTimer timer;
};

class RecoveryProgressPage : public WizardPage {
    Q_OBJECT
public:
    explicit RecoveryProgressPage(QWidget* parent = nullptr);
    ~RecoveryProgressPage() override;

    int currId() override { return WizardPages::RecoveryProgress; }
    bool initializePage() override;
    void cleanUpPage() override;

    // Callable by name through Qt's meta-object, so a caller needs no knowledge of this class.
    Q_INVOKABLE bool isRecoveryRunning() const;
    QTableWidget* table() const { return m_table; }
    TarvButton* footerButton() const { return m_button; }
    ProcessResultBannerWidget* banner() const { return m_banner; }
    // The null check makes this false, not a crash, while m_timer has not been created.
    bool polling() const { return m_timer != nullptr && m_timer->isActive(); }
    // The label text of a cell.
    QString cellText(int row, int column) const;

signals:
    void sigStartRecovery();
    void sigStopRecovery();
    void sigQueryProgress();
    void sigChangeToNextPage();

public slots:
    // WizardController::slotQueryProgress answers for an unreachable daemon with an object holding
    // just error_code, so a response may come without progress data.
    void slotReportRecovery(PObject response);
    void slotWarningAllComplete();
    void slotCancelRecovery();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void initializeUI();
    void initializeTable();
    void connectSignal();
    void initializeRestoreInfo();
    void startPollingProgress();
    void stopPolling();
    void insertTableItem(const std::string& name, unsigned long long size, const QString& key, bool removal);
    void recoveryDone(PObject response);
    void showBanner();

    QTableWidget* m_table = nullptr;
    TarvFootbar* m_footbar = nullptr;
    TarvButton* m_button = nullptr;
    ProcessResultBannerWidget* m_banner = nullptr;
    QHBoxLayout* m_bannerRow = nullptr;
    QTimer* m_timer = nullptr;
    // A QMap holds one entry per key: inserting a key again replaces its ProgressData, and
    // operator[] on an unknown key adds a default one.
    QMap<QString, ProgressData> m_progress;
};
