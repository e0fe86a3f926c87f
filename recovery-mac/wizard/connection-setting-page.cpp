/*
 * Collects the address and account and signs in while a busy mask holds the caller. validatePage
 * sends the request and then sits in the mask's event loop, where slotAuthAccountDone receives the
 * answers. That slot either sends another request with a changed code or certificate choice and
 * leaves the mask up, or hides the mask, which lets validatePage return m_signedIn. The one-time
 * code, the permission for an untrusted certificate and the pinned fingerprint are members, so
 * they carry over from one request of a wait to the next.
 */
#include "recovery-mac/wizard/connection-setting-page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>

#include "recovery-mac/log/wizard-logger.h"
#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/ui/ui-common.h"
#include "recovery-mac/widgets/wizard-utility.h"
#include "recovery-mac/wizard/global-connecter.h"
#include "recovery-mac/wizard/page-common.h"
#include "recovery-mac/wizard/wizard-account.h"
#include "shared-struct/client_error_type.h"
#include "tarvkel-qt/accessible.h"
#include "tarvkel-qt/dpiinfo.h"
#include "tarvkel-qt/messagebox.h"
#include "tarvkel-qt/stylemanager.h"
#include "tarvkel-qt/tarvbutton.h"
#include "tarvkel-qt/tarvfootbar.h"

namespace {
// The row has no parent until addLayout adopts it; the label and the field already belong to the
// form.
QHBoxLayout* formRow(QLabel* label, QLineEdit* line) {
    auto* row = new QHBoxLayout;
    row->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    row->addWidget(label);
    row->addWidget(line);
    return row;
}
}  // namespace

// Builds the rows from two parallel arrays, then adds a rich-text note beneath them.
ConnectionSettingWidget::ConnectionSettingWidget(QWidget* parent) : QWidget(parent) {
    m_address = new QLineEdit(this);
    m_user = new QLineEdit(this);
    m_password = new QLineEdit(this);
    m_password->setEchoMode(QLineEdit::Password);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(px(40), 0, 0, 0);
    // Entry i here names lines[i] below, so both arrays must keep the same order or a caption ends
    // up beside the wrong field.
    const StrTable::StringID labels[3] = {StrTable::ip_placeholder, StrTable::username_placeholder,
                                          StrTable::password_placeholder};
    QLineEdit* lines[3] = {m_address, m_user, m_password};
    for (int i = 0; i < 3; ++i) {
        auto* label = new QLabel(StrTable::LoadStr(labels[i]), this);
        label->setFixedSize(px(200), px(28));
        label->setStyleSheet(getStyleSheet("text_12px_505A64", false));
        label->setBuddy(lines[i]);
        lines[i]->setFixedSize(px(280), px(28));
        lines[i]->setStyleSheet(getStyleSheet("component.lineedit", false));
        lines[i]->setContextMenuPolicy(Qt::NoContextMenu);
        // Turns off the focus ring macOS draws itself, leaving the look to the style sheet.
        lines[i]->setAttribute(Qt::WA_MacShowFocusRect, false);
        layout->addLayout(formRow(label, lines[i]));
        // The first two rows are followed by a gap of 10, the last by 20 to set the note apart.
        layout->addSpacing(i < 2 ? 10 : 20);
    }
    auto* note = new QLabel(this);
    note->setFixedSize(px(630), px(60));
    note->setWordWrap(true);
    note->setTextFormat(Qt::RichText);
    // The inner arg() finishes the colour style first. The outer call takes its four values at
    // once and replaces them in a single pass, so a percent sign and digit inside a translated
    // text are not mistaken for a placeholder.
    note->setText(QStringLiteral("<font style=\"%1\">%2</font> <font style=\"%3\">%4</font>")
                      .arg(QStringLiteral("font-size: 12px; color: %1;").arg(QLatin1String(kNoteGreen)),
                           StrTable::LoadStr(StrTable::note) + StrTable::LoadStr(StrTable::colon),
                           QStringLiteral("font-size: 12px; color: #505A64;"),
                           StrTable::LoadStr(StrTable::wizard_connection_note)));
    layout->addWidget(note);
}

ConnectionSettingPage::ConnectionSettingPage(QWidget* parent) : WizardPage(parent) {
    setFixedSize(px(720), px(454));
    m_form = new ConnectionSettingWidget(this);
    m_footbar = new TarvFootbar(this);
    m_footbar->setFixedSize(px(720), px(48));
    m_footbar->setStyleSheet(getStyleSheet("footbar_widget", false));
    m_connect = new TarvButton(StrTable::LoadStr(StrTable::btn_connect), 0);
    m_connect->setFixedHeight(px(28));
    m_connect->setFocusPolicy(Qt::StrongFocus);
    m_footbar->pushRightWidget(m_connect);
    m_footbar->init();

    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignTop);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addSpacing(40);
    layout->addWidget(m_form);
    layout->addStretch();
    layout->addWidget(m_footbar);

    GlobalConnecter* hub = GlobalConnecter::getInstance();
    // Connect merely asks for the next page; the sign-in itself happens in validatePage.
    connect(m_connect, &QPushButton::clicked, this, &ConnectionSettingPage::sigChangeToNextPage);
    connect(this, &ConnectionSettingPage::sigAuthAccount, hub, &GlobalConnecter::sigAuthAccount);
    connect(hub, &GlobalConnecter::sigAuthAccountDone, this, &ConnectionSettingPage::slotAuthAccountDone);
}

// Reads the fields afresh for each request, so a retry sends what the form holds at that moment.
ConnectionInfo ConnectionSettingPage::buildAccount(bool allowUntrust) const {
    ConnectionInfo info;
    info.server_name = m_form->addressLine()->text().toStdString();
    // Name and address both take the typed text, and validatePage compares a held server_ip with
    // that same field.
    info.server_ip = info.server_name;
    info.server_port = 5510;
    info.username = m_form->userLine()->text().toStdString();
    info.password = m_form->passwordLine()->text().toStdString();
    info.ssl_allow_untrust = allowUntrust;
    // The fingerprint travels only together with the permission; otherwise ssl_signature keeps its
    // default.
    if (allowUntrust) info.ssl_signature = m_pinned;
    return info;
}

// Returns once the whole exchange is over, including questions to the user, because showMask runs
// its event loop until the slot hides the mask.
bool ConnectionSettingPage::validatePage() {
    // Every press of Connect starts verifying again: nothing pinned, nothing allowed,
    // unless a later page had the user accept this NAS's certificate (then only that one).
    m_allowUntrust = false;
    m_pinned.clear();
    ConnectionInfo held;
    ProxyInfo heldProxy;
    WizardAccount::getInstance().getConnectionInfo(held, heldProxy);
    // An earlier acceptance counts if it allowed an untrusted certificate, has a fingerprint and
    // belongs to the same address. The comparison is exact: "nas.local" held and "NAS.local" typed
    // do not match, and verification starts over.
    if (held.ssl_allow_untrust && !held.ssl_signature.empty() &&
        held.server_ip == m_form->addressLine()->text().toStdString()) {
        m_allowUntrust = true;
        m_pinned = held.ssl_signature;
    }
    // Must come before showMask, which blocks: sent afterwards, the request would wait for a mask
    // that nothing is going to hide.
    emit sigAuthAccount(buildAccount(m_allowUntrust), ProxyInfo(), m_otp);
    WizardUtility::getInstance()->showMask(TarvMessageSheet::Processing, StrTable::LoadStr(StrTable::msg_connecting));
    return m_signedIn;
}

QString ConnectionSettingPage::certificateQuestion(uint64_t code, const PObject& reply) {
    QString text;
    if (code == ClientError::kHostNameMismatch) {
        // Both values come from the reply and end up in rich text, so markup in them is escaped
        // first. The span tags follow, as escaping would otherwise turn them into visible text.
        QString host = escapeForRichText(QString::fromStdString(reply["error"]["hostname"].asString()));
        QString subject = escapeForRichText(QString::fromStdString(reply["error"]["subject"].asString()));
        addSpanTag(host);
        addSpanTag(subject);
        // The two-value arg() replaces in one pass, so a host containing "%2" is shown as it is.
        text = StrTable::LoadStr(StrTable::msg_ssl_hostname_error).arg(host, subject);
    } else if (code == ClientError::kUntrustedCertificate) {
        text = StrTable::LoadStr(StrTable::msg_ssl_verify_error);
    } else {
        return text;
    }
    return text + certificateFingerprintLine(reply);
}

// Handles one answer of the wait. For example, an untrusted certificate, then a demand for a code,
// then success makes three requests under one mask. A new branch must either emit sigAuthAccount
// again or call hideMask, or validatePage does not return.
void ConnectionSettingPage::slotAuthAccountDone(uint64_t error_code, PObject response) {
    m_signedIn = false;
    WizardUtility* utility = WizardUtility::getInstance();
    // Code 1 means success here. The one-time code is spent and is dropped.
    if (error_code == 1) {
        m_signedIn = true;
        m_otp.clear();
        utility->hideMask();
        return;
    }
    if ((error_code == ClientError::kUntrustedCertificate || error_code == ClientError::kHostNameMismatch) &&
        certificateFingerprint(response).empty()) {
        // Nothing to pin: the user cannot accept what the answer did not identify.
        m_allowUntrust = false;
        m_pinned.clear();
        if (askRetryUnidentifiedCertificate(this)) {
            // Tries again with normal verification, keeping a code that was already entered.
            emit sigAuthAccount(buildAccount(false), ProxyInfo(), m_otp);
        } else {
            utility->hideMask();
        }
        return;
    }
    if (error_code == ClientError::kUntrustedCertificate || error_code == ClientError::kHostNameMismatch) {
        const QString question = certificateQuestion(error_code, response);
        const int answer = showConfirmMsgCustomBtn(
            StrTable::LoadStr(StrTable::app_name), question,
            MsgBoxCustomBtnText(StrTable::LoadStr(StrTable::btn_ssl_continue), StrTable::LoadStr(StrTable::btn_cancel)),
            this, true);
        // Apply stands for the continue button; another result, such as closing the box, counts as
        // cancelling.
        if (answer == QMessageBox::Apply) {
            // Trust exactly the certificate the user was shown, not whatever comes next.
            m_allowUntrust = true;
            m_pinned = certificateFingerprint(response);
            // m_pinned is set first because buildAccount copies it into the request.
            emit sigAuthAccount(buildAccount(true), ProxyInfo(), m_otp);
        } else {
            m_allowUntrust = false;
            m_pinned.clear();
            utility->hideMask();
        }
        return;
    }
    if (error_code == ClientError::kNeedOneTimePassword) {
        // m_otp changes only if the user confirms. m_allowUntrust is passed on, so a certificate
        // accepted earlier in this wait is not asked about again.
        if (utility->getOtp(this, m_otp) == 0) {
            emit sigAuthAccount(buildAccount(m_allowUntrust), ProxyInfo(), m_otp);
        } else {
            m_otp.clear();
            utility->hideMask();
        }
        return;
    }
    // What remains ends the wait. The code is cleared so that the next attempt starts without it,
    // and the mask goes before the warning appears.
    m_otp.clear();
    utility->hideMask();
    showWarningMsg(StrTable::LoadStr(StrTable::app_name), ClientError::toErrorMsg(static_cast<int>(error_code)),
                   parentWidget(), true);
}

void ConnectionSettingPage::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // A click in code takes the same path as the mouse and does nothing while the button is
        // disabled.
        m_connect->click();
        return;
    }
    QWidget::keyPressEvent(event);
}
