// The last page: names the system volume group being restored, explains the
// two steps and, on Restore Now, waits (asking once a second) until the
// restored system volume is ready, then Migration Assistant opens.
#pragma once

#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QTimer>

#include <cstdint>

#include "recovery-mac/wizard/wizard-page.h"

class TarvButton;
class TarvFootbar;
#include "tarvkel-qt/tarvmessagesheet.h"

class MigrationAssistantHelpPage : public WizardPage {
    Q_OBJECT
public:
    explicit MigrationAssistantHelpPage(QWidget* parent = nullptr);
    ~MigrationAssistantHelpPage() override;

    int currId() override { return WizardPages::MigrationAssistant; }
    bool initializePage() override;

    bool started() const { return m_started; }
    // The frame's close rule: Migration Assistant was opened, the window may close at once.
    Q_INVOKABLE bool isMigrateAsstStarted() const { return m_started; }
    bool waiting() const { return m_waiting; }
    bool retryPending() const { return m_retry.isActive(); }
    QLabel* systemGroupLabel() const { return m_systemVG; }
    TarvButton* restoreNowButton() const { return m_restoreNow; }
    TarvMessageSheet* waitingSheet() const { return m_sheet; }

signals:
    void sigChangeToNextPage();
    void sigStartMigrateAsst();
    void sigChangeToPreviousPage();

public slots:
    void slotStartMigrateAsst();
    void slotStartMigrateAsstDone(uint64_t error_code);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void initializeUI();
    void initializeFootBar();
    void updateSystemVG();

    QLabel* m_systemVG = nullptr;
    TarvButton* m_restoreNow = nullptr;
    TarvFootbar* m_footbar = nullptr;
    QPointer<TarvMessageSheet> m_sheet;
    bool m_started = false;
    // Between Restore Now and the end of the wait (ready, failure or left by the user).
    bool m_waiting = false;
    QTimer m_retry;
};
