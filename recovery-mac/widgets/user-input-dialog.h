// A small modal dialog around an exchangeable body, with OK, Cancel and a
// processing mask; and the one body the wizard has (full disk access).
#pragma once

#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include "tarvkel-qt/tarvbutton.h"
#include "tarvkel-qt/tarvmessagesheet.h"

class UserInputWidget : public QWidget {
    Q_OBJECT
public:
    explicit UserInputWidget(QWidget* parent = nullptr) : QWidget(parent) {}

    // True when the body's input is acceptable; otherwise shows why and returns false.
    bool validate();
    virtual bool internalValidate() = 0;
    virtual void performValidateFail() = 0;

signals:
    void sigEnterPressed();
    void sigEscPressed();

protected:
    // Return or Enter, and Escape, become signals; every other key is dropped.
    void keyPressEvent(QKeyEvent* event) override;
};

class UserInputDialog : public QDialog {
    Q_OBJECT
public:
    UserInputDialog(UserInputWidget* input, QWidget* parent = nullptr);

    // Hides the description for an empty text (a later text does not show it again).
    void setDescription(const QString& text);
    UserInputWidget* getInputWidget() const { return m_input; }
    // Runs the processing mask's loop over the dialog; its result.
    int createMask();
    void quitMask();
    // Ends the mask, marks the dialog as quit and closes it.
    void quit();

    TarvMessageSheet* maskSheet() const { return m_mask; }
    TarvButton* okButton() const { return m_ok; }
    TarvButton* cancelButton() const { return m_cancel; }
    QLabel* descriptionLabel() const { return m_description; }
    bool quitRequested() const { return m_quit; }

signals:
    void sigOkClicked();
    void sigCancelClicked();

public slots:
    void slotOk();
    void slotCancel();

private:
    void wrapMask();

    TarvMessageSheet* m_mask = nullptr;
    bool m_masked = false;
    QLabel* m_description = nullptr;
    UserInputWidget* m_input = nullptr;
    TarvButton* m_ok = nullptr;
    TarvButton* m_cancel = nullptr;
    bool m_quit = false;
};

// Why and where to allow Full Disk Access.
class FullDiskAccessWarnWidget : public UserInputWidget {
    Q_OBJECT
public:
    explicit FullDiskAccessWarnWidget(QWidget* parent = nullptr);
    bool internalValidate() override { return true; }
    void performValidateFail() override {}
};
