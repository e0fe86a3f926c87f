// The base of every page of the wizard: the frame drives pages only through
// these four operations and the id a page returns.
#pragma once

#include <QWidget>

// The pages' fixed ids, in the frame's order.
namespace WizardPages {
enum Id : int {
    NoPage = -1,  // not a page of the wizard (the base's answer)
    FullDiskAccess = 0,
    SecureLevel = 1,
    KernelExtension = 2,
    ConnectionSetting = 3,
    DeviceTask = 4,
    DeviceTaskVersion = 5,
    ContainerMapping = 6,
    RecoverySummary = 7,
    RecoveryProgress = 8,
    MigrationAssistant = 9,
};
// How many page ids there are (one past the last).
constexpr int kPageCount = MigrationAssistant + 1;
}  // namespace WizardPages

class WizardPage : public QWidget {
    Q_OBJECT
public:
    explicit WizardPage(QWidget* parent = nullptr) : QWidget(parent) {}

    // The page's fixed id (WizardPages::Id).
    virtual int currId() { return WizardPages::NoPage; }
    // Called before the page is shown by a forward step; false stays on the previous page.
    virtual bool initializePage() { return true; }
    // Called when the user goes Back from the page.
    virtual void cleanUpPage() {}
    // Called before the frame leaves the page forward; false stays on the page.
    virtual bool validatePage() { return true; }
};

Q_DECLARE_METATYPE(WizardPage*)
