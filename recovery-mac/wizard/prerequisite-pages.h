// The pages in front of sign-in when the Mac lacks something a restore needs:
// full disk access, a reduced startup security policy (Apple silicon) and the
// allowed kernel extension. Each shows its instruction panel and one button.
#pragma once

#include <QKeyEvent>
#include <QPointer>

#include "recovery-mac/privilege_wizard/privilege-panels.h"
#include "recovery-mac/wizard/meta-types.h"
#include "recovery-mac/wizard/wizard-page.h"

class TarvButton;
class TarvFootbar;
#include "recovery-mac/widgets/user-input-dialog.h"

// The page's look shared by the three: panel, stretch, button bar with one button.
class PrerequisitePage : public WizardPage {
    Q_OBJECT
public:
    using WizardPage::WizardPage;
    TarvButton* button() const { return m_button; }
    PrivilegePanel* panel() const { return m_panel; }

protected:
    void build(PrivilegePanel* panel, const QString& buttonText, bool buttonShown);
    void keyPressEvent(QKeyEvent* event) override;

    PrivilegePanel* m_panel = nullptr;
    TarvFootbar* m_footbar = nullptr;
    TarvButton* m_button = nullptr;
};

class FullDiskAccessPage : public PrerequisitePage {
    Q_OBJECT
public:
    FullDiskAccessPage(int osCode, QWidget* parent = nullptr);
    ~FullDiskAccessPage() override;
    int currId() override { return WizardPages::FullDiskAccess; }
    UserInputDialog* warningDialog() const { return m_warning; }

signals:
    void sigChangeToNextPage();

public slots:
    void slotCheckFullDiskAccessDone(PObject response);

private:
    void connectSignal();
    QPointer<UserInputDialog> m_warning;
};

class SecureLevelPage : public PrerequisitePage {
    Q_OBJECT
public:
    explicit SecureLevelPage(QWidget* parent = nullptr);
    int currId() override { return WizardPages::SecureLevel; }

signals:
    void sigPopoutShutdownDialog();
};

class KernelExtensionPage : public PrerequisitePage {
    Q_OBJECT
public:
    KernelExtensionPage(int osCode, QWidget* parent = nullptr);
    int currId() override { return WizardPages::KernelExtension; }

signals:
    void sigChangeToNextPage();
};
