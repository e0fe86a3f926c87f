// Page 6, "Choose a Destination": the backed-up volumes with a check box each
// on the left, the local containers as they will be on the right. Every
// action becomes a call on the plan, after which the right column is rebuilt.
#pragma once

#include <QAction>
#include <QObject>

#include <string>

#include "recovery-mac/wizard/disk-mapping-widget.h"
#include "recovery-mac/wizard/wizard-page.h"
#include "tarvkel-qt/tarvbutton.h"
#include "tarvkel-qt/tarvfootbar.h"

class QLabel;

class MultipleContainerMappingPage : public WizardPage {
    Q_OBJECT
public:
    explicit MultipleContainerMappingPage(QWidget* parent = nullptr);

    int currId() override { return WizardPages::ContainerMapping; }
    bool initializePage() override;
    void cleanUpPage() override;
    bool validatePage() override;
    void updateDiskMapping();

    DiskMappingWidget* sourceWidget() const { return m_source; }
    DiskMappingWidget* targetWidget() const { return m_target; }
    TarvCheckBox* replaceCheckBox() const { return m_replace; }
    TarvButton* nextButton() const { return m_next; }
    TarvButton* backButton() const { return m_back; }
    // What of the backup cannot be restored, and why (hidden when all can).
    QLabel* unrestorableLabel() const { return m_unrestorable; }

signals:
    void sigChangeToNextPage();
    void sigChangeToPreviousPage();

private slots:
    void slotVolumeSourceChecked(const VolumeOrVG& source, const std::string& container, bool checked);
    void slotMoveToContainer(QAction* action);
    void slotRemoveVolume(QAction* action);
    void slotChangeReplaceSetting();
    void slotCheckSystemCompatibility();

private:
    void refresh();

    TarvFootbar* m_footbar = nullptr;
    TarvButton* m_next = nullptr;
    TarvButton* m_back = nullptr;
    DiskMappingWidget* m_source = nullptr;
    DiskMappingWidget* m_target = nullptr;
    TarvCheckBox* m_replace = nullptr;
    QWidget* m_checkBoxRow = nullptr;
    QLabel* m_unrestorable = nullptr;
};

// Turns a mouse-button release into a signal (and consumes it).
class MousePressPasser : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void sigMouseRelease();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
