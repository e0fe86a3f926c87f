// The wizard's window furniture: the busy mask and the two-step code prompt
// over the main window (WizardUtility), the offline help window and the
// About window. GUI thread only.
#pragma once

#include <QKeyEvent>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "tarvkel-qt/tarvmessagesheet.h"

class WizardUtility {
public:
    // The one instance, created on first use without a window.
    static WizardUtility* getInstance();

    WizardUtility();
    explicit WizardUtility(QWidget* wizard);

    void setWizard(QWidget* wizard) { m_wizard = wizard; }
    QWidget* getWizard() const { return m_wizard; }

    // Creates the busy sheet over the wizard once a wizard is set.
    void initialize();
    // Shows the busy sheet with `text` and runs its event loop until hideMask;
    // returns at once when there is no sheet.
    void showMask(TarvMessageSheet::MessageType type, const QString& text);
    void hideMask();
    // Asks for the two-step code: 0 with `code` replaced when confirmed, -1
    // (code unchanged) when cancelled.
    int getOtp(QWidget* parent, QString& code);

    TarvMessageSheet* maskSheet() const { return m_mask; }

private:
    QPointer<QWidget> m_wizard;
    QPointer<TarvMessageSheet> m_mask;
};

// Where to read the restore tutorial on another device, with its QR code.
class OfflineHelpWindow : public QWidget {
    Q_OBJECT
public:
    explicit OfflineHelpWindow(QWidget* parent = nullptr);
};

// The product's icon, name, version, two links and the notice line.
class AboutWindow : public QWidget {
    Q_OBJECT
public:
    explicit AboutWindow(QWidget* parent = nullptr);

    static constexpr const char* kTermsLink = "https://www.tarvelon.com/legal/terms";
    static constexpr const char* kPrivacyLink = "https://www.tarvelon.com/legal/privacy";
    static constexpr const char* kNoticeYear = "2026";

protected:
    // Escape closes; every other key is consumed.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void initUI();
};
