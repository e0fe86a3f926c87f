// What is about to happen: device, task, version time, restored volumes and
// the colour legend of the disk picture. Next confirms and starts the restore.
#pragma once

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPointer>
#include <QScrollArea>

#include <cstdint>

#include "recovery-mac/wizard/disk-summary-widget.h"
#include "recovery-mac/wizard/meta-types.h"
#include "recovery-mac/wizard/wizard-page.h"

class TarvButton;
class TarvFootbar;

class RecoverySummaryPage : public WizardPage {
    Q_OBJECT
public:
    explicit RecoverySummaryPage(QWidget* parent = nullptr);

    int currId() override { return WizardPages::RecoverySummary; }
    bool initializePage() override;

    TarvButton* nextButton() const { return m_next; }
    TarvButton* backButton() const { return m_back; }
    // "start_recovery" is on its way: the frame's close rule treats it as a running restore.
    Q_INVOKABLE bool isRecoveryStarting() const { return m_starting; }
    QScrollArea* scrollArea() const { return m_scroll; }
    // The picture of the target disks after the restore; null before the first entry.
    DiskSummaryWidget* picture() const { return m_picture.data(); }
    // Every label text of the summary, top to bottom.
    QStringList summaryTexts() const;
    // The restored-volume list of the current plan.
    static QString restoreVolumesToString();

signals:
    void sigGetChosenTaskVersion(WizardPage* page);
    void sigStartRecovery();
    void sigChangeToNextPage();
    void sigChangeToPreviousPage();

public slots:
    void slotConfirmStartRecovery();
    void slotStartRecoveryDone(uint64_t error_code, PObject response);
    void slotGetChosenTaskVersionDone(WizardPage* page, PObject response);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void initializeUI();
    void connectSignal();
    QHBoxLayout* setSummaryDescription(const QString& title, const QString& value);
    QHBoxLayout* generateColorBlockLayout();

    TarvFootbar* m_footbar = nullptr;
    TarvButton* m_next = nullptr;
    TarvButton* m_back = nullptr;
    QScrollArea* m_scroll = nullptr;
    QPointer<DiskSummaryWidget> m_picture;
    // "start_recovery" is on its way: Next stays disabled so the restore cannot start twice.
    bool m_starting = false;
};
