// The sign-in page: NAS address, administrator account, Connect. It signs in
// through the controller under the "Connecting..." sheet and handles the
// two-step code and certificate questions inside that one wait.
#pragma once

#include <QKeyEvent>
#include <QLineEdit>
#include <QString>

#include <cstdint>

#include "recovery-mac/wizard/meta-types.h"
#include "recovery-mac/wizard/wizard-page.h"

class TarvButton;
class TarvFootbar;

class ConnectionSettingWidget : public QWidget {
    Q_OBJECT
public:
    explicit ConnectionSettingWidget(QWidget* parent = nullptr);

    QLineEdit* addressLine() const { return m_address; }
    QLineEdit* userLine() const { return m_user; }
    QLineEdit* passwordLine() const { return m_password; }

private:
    QLineEdit* m_address = nullptr;
    QLineEdit* m_user = nullptr;
    QLineEdit* m_password = nullptr;
};

class ConnectionSettingPage : public WizardPage {
    Q_OBJECT
public:
    explicit ConnectionSettingPage(QWidget* parent = nullptr);

    int currId() override { return WizardPages::ConnectionSetting; }
    bool validatePage() override;

    ConnectionSettingWidget* form() const { return m_form; }
    TarvButton* connectButton() const { return m_connect; }
    // The certificate signature pinned by the last "Proceed anyway" of this wait.
    const std::string& pinnedSignature() const { return m_pinned; }

    // The question text of a certificate failure (host and subject escaped,
    // fingerprint shown); empty for other codes.
    static QString certificateQuestion(uint64_t code, const PObject& reply);

signals:
    void sigChangeToNextPage();
    void sigAuthAccount(ConnectionInfo conn_info, ProxyInfo proxy_info, QString otp);

public slots:
    void slotAuthAccountDone(uint64_t error_code, PObject response);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    ConnectionInfo buildAccount(bool allowUntrust) const;

    ConnectionSettingWidget* m_form = nullptr;
    TarvFootbar* m_footbar = nullptr;
    TarvButton* m_connect = nullptr;
    QString m_otp;
    bool m_allowUntrust = false;
    bool m_signedIn = false;
    std::string m_pinned;
};
