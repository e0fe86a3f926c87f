/*
 * Builds the pages in front of sign-in from one shared layout routine, which each constructor must
 * call before it connects the button, because that routine creates it. Two of the pages turn a
 * click directly into a signal of their own. The full disk access page sends the click to the hub
 * instead and moves on only when the hub's answer reports the access as granted; otherwise it
 * opens a warning dialog.
 */
#include "recovery-mac/wizard/prerequisite-pages.h"

#include <QVBoxLayout>

#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/widgets/user-input-dialog.h"
#include "recovery-mac/wizard/global-connecter.h"
#include "recovery-mac/wizard/page-common.h"
#include "tarvkel-qt/stylemanager.h"
#include "tarvkel-qt/tarvbutton.h"
#include "tarvkel-qt/tarvfootbar.h"

void PrerequisitePage::build(PrivilegePanel* panel, const QString& buttonText, bool buttonShown) {
    setFixedSize(px(720), px(454));
    m_panel = panel;
    m_panel->setContentsMargins(px(21), 0, px(21), 0);
    m_footbar = new TarvFootbar(this);
    m_footbar->setFixedSize(px(720), px(48));
    m_footbar->setStyleSheet(getStyleSheet("footbar_widget", false));
    m_button = new TarvButton(buttonText, 0);
    m_button->setFixedHeight(px(28));
    m_button->setFocusPolicy(Qt::StrongFocus);
    m_footbar->pushRightWidget(m_button);
    m_footbar->init();
    // A widget without a parent opens as its own window when shown, so visibility is set only
    // after the bar has received the button.
    m_button->setVisible(buttonShown);
    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignTop);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_panel);
    layout->addStretch();
    layout->addWidget(m_footbar);
}

void PrerequisitePage::keyPressEvent(QKeyEvent* event) {
    // The key counts as handled even when no click follows, so it does not travel on to the parent
    // widget.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // A page without its button (the extension still to be allowed) has no way on by key either.
        if (!m_button->isHidden() && m_button->isEnabled()) m_button->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

FullDiskAccessPage::FullDiskAccessPage(int osCode, QWidget* parent) : PrerequisitePage(parent) {
    build(new FullDiskAccessWidget(osCode, this), StrTable::LoadStr(StrTable::btn_next), true);
    connectSignal();
}

FullDiskAccessPage::~FullDiskAccessPage() {
    // The dialog has no parent that would delete it, so the page does; the QPointer is null if the
    // dialog is already gone.
    if (m_warning) m_warning->deleteLater();
}

void FullDiskAccessPage::connectSignal() {
    GlobalConnecter* hub = GlobalConnecter::getInstance();
    connect(m_button, &QPushButton::clicked, hub, &GlobalConnecter::sigCheckFullDiskAccess);
    connect(hub, &GlobalConnecter::sigCheckFullDiskAccessDone, this, &FullDiskAccessPage::slotCheckFullDiskAccessDone);
}

void FullDiskAccessPage::slotCheckFullDiskAccessDone(PObject response) {
    // An answer that lacks either member counts as not granted.
    const bool granted = response.hasMember("device") && response["device"].hasMember("fda_status") &&
                         response["device"]["fda_status"].asBool();
    if (granted) {
        emit sigChangeToNextPage();
        return;
    }
    // exec below runs a nested event loop, so another answer can arrive while the dialog is open;
    // it is dropped instead of stacking a second dialog.
    if (m_warning && m_warning->isVisible()) return;
    auto* warn = new FullDiskAccessWarnWidget(nullptr);
    // A dialog closed earlier is kept until the next refusal replaces it, so the page holds one at
    // most.
    if (m_warning) m_warning->deleteLater();
    m_warning = new UserInputDialog(warn, nullptr);
    m_warning->setWindowTitle(StrTable::LoadStr(StrTable::wizard_secure_token_title));
    m_warning->setDescription(QString());
    // The lambda captures this dialog itself, so it does not depend on what m_warning points to
    // later.
    UserInputDialog* dialog = m_warning;
    connect(dialog, &UserInputDialog::sigOkClicked, this, [dialog] { dialog->quit(); });
    dialog->exec();
}

SecureLevelPage::SecureLevelPage(QWidget* parent) : PrerequisitePage(parent) {
    build(new SecureLevelWidget(this), StrTable::LoadStr(StrTable::btn_secure_level_shutdown), true);
    connect(m_button, &QPushButton::clicked, this, &SecureLevelPage::sigPopoutShutdownDialog);
}

KernelExtensionPage::KernelExtensionPage(int osCode, QWidget* parent) : PrerequisitePage(parent) {
    // Only osCode 1 shows the button; with other codes the page offers no way on by itself.
    build(new KernelExtensionWidget(osCode, this), StrTable::LoadStr(StrTable::btn_next), osCode == 1);
    connect(m_button, &QPushButton::clicked, this, &KernelExtensionPage::sigChangeToNextPage);
}
