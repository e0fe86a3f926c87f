// The base of every page of the wizard: the frame drives pages only through
// these four operations and the id a page returns.
#pragma once

#include <QWidget>

class WizardPage : public QWidget {
    Q_OBJECT
public:
    explicit WizardPage(QWidget* parent = nullptr) : QWidget(parent) {}

    // The page's fixed id (0 full disk access ... 9 Migration Assistant).
    virtual int currId() { return -1; }
    // Called before the page is shown by a forward step; false stays on the previous page.
    virtual bool initializePage() { return true; }
    // Called when the user goes Back from the page.
    virtual void cleanUpPage() {}
    // Called before the frame leaves the page forward; false stays on the page.
    virtual bool validatePage() { return true; }
};

Q_DECLARE_METATYPE(WizardPage*)
