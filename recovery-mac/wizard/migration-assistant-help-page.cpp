/*
 * Shows which system volume group is being restored and runs the wait that ends in Migration
 * Assistant. After the user confirms, a question goes out through the hub and a modal sheet opens;
 * its nested event loop delivers the answers to slotStartMigrateAsstDone(). A not-ready answer
 * arms a timer that asks again, success quits the application, and another code closes the sheet
 * and shows a warning. m_waiting ties the two slots together: it is set before the first question
 * and cleared before the sheet is closed from code.
 */
#include "recovery-mac/wizard/migration-assistant-help-page.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QVBoxLayout>

#include <cmath>

#include "recovery-mac/disk-info/disk-mapping-manager.h"
#include "recovery-mac/log/wizard-logger.h"
#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/ui/ui-common.h"
#include "recovery-mac/wizard/global-connecter.h"
#include "recovery-mac/wizard/page-common.h"
#include "shared-struct/client_error_type.h"
#include "tarvkel-qt/dpiinfo.h"
#include "tarvkel-qt/imagemanager.h"
#include "tarvkel-qt/messagebox.h"
#include "tarvkel-qt/stylemanager.h"
#include "tarvkel-qt/tarvbutton.h"
#include "tarvkel-qt/tarvfootbar.h"
#include "tarvkel-qt/tarvmessagesheet.h"
#include "tarvkel-qt/tarvsheet.h"

namespace {
constexpr const char* kComp = "wizard_debug";
// The one answer that keeps the wait going; success and failures both end it.
constexpr uint64_t kNotReady = 4;

// Sizes the image in device pixels, rounding after each factor: at DPI 1.25 and DPR 2, 28 becomes
// 35 and then 70.
QPixmap numberImage(const char* name) {
    const DPIinfo& dpi = DPIinfo::getInstance();
    const int side = static_cast<int>(std::lround(std::lround(28 * dpi.getDPI()) * dpi.getDPR()));
    return getGlobalImage(name, ImageManager::normal).scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QLabel* styledLabel(const QString& text, const char* style, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(getStyleSheet(style, false));
    return label;
}
}  // namespace

MigrationAssistantHelpPage::MigrationAssistantHelpPage(QWidget* parent) : WizardPage(parent) {
    initializeUI();
    // Single shot, so each not-ready answer leads to one further question. A repeating timer would
    // go on asking while an answer is still outstanding.
    m_retry.setSingleShot(true);
    m_retry.setInterval(1000);
    // The next question goes straight to the hub, as the first one did.
    connect(&m_retry, &QTimer::timeout, GlobalConnecter::getInstance(), &GlobalConnecter::sigStartMigrateAsst);
    connect(m_restoreNow, &QPushButton::clicked, this, &MigrationAssistantHelpPage::slotStartMigrateAsst);
    connect(this, &MigrationAssistantHelpPage::sigStartMigrateAsst, GlobalConnecter::getInstance(),
            &GlobalConnecter::sigStartMigrateAsst);
    connect(GlobalConnecter::getInstance(), &GlobalConnecter::sigStartMigrateAsstDone, this,
            &MigrationAssistantHelpPage::slotStartMigrateAsstDone);
}

// The sheet exists only once a wait has been started, and the QPointer turns null if it was
// destroyed earlier; the check covers both cases.
MigrationAssistantHelpPage::~MigrationAssistantHelpPage() {
    m_retry.stop();
    if (m_sheet) {
        m_sheet->quit();
        m_sheet->deleteLater();
    }
}

// Has to run before the page layout is built, because initializeUI() places m_footbar in it and
// the constructor then connects m_restoreNow.
void MigrationAssistantHelpPage::initializeFootBar() {
    m_footbar = new TarvFootbar(this);
    m_footbar->setFixedSize(px(720), px(48));
    m_restoreNow = new TarvButton(StrTable::LoadStr(StrTable::btn_restore_now), 0);
    m_restoreNow->setFixedHeight(px(28));
    m_restoreNow->setFocusPolicy(Qt::StrongFocus);
    m_footbar->pushRightWidget(m_restoreNow);
    m_footbar->init();
}

void MigrationAssistantHelpPage::initializeUI() {
    initializeFootBar();
    m_sheet = nullptr;
    setFixedSize(px(720), px(454));

    auto* box = new QWidget(this);
    // The style sheet below selects by this name. A plain QWidget selector would also match the
    // labels inside the box and draw a border around each of them.
    box->setObjectName(QStringLiteral("SystemVGWidget"));
    box->setStyleSheet(
        QStringLiteral("QWidget#SystemVGWidget{border: 1px solid rgba(171,181,194,0.40); border-radius: 4px;}"));
    auto* boxLayout = new QHBoxLayout(box);
    boxLayout->setSpacing(0);
    boxLayout->setContentsMargins(16, 16, 16, 16);
    // The dash stays until updateSystemVG() finds a plan that restores a system.
    m_systemVG = styledLabel(QStringLiteral("-"), "text_12px_505A64", box);
    m_systemVG->setFixedHeight(px(24));
    auto* restored = styledLabel(StrTable::LoadStr(StrTable::desc_restored), "text_12px_505A64", box);
    restored->setFixedHeight(px(32));
    boxLayout->addWidget(m_systemVG);
    boxLayout->addStretch();
    boxLayout->addWidget(restored);

    auto* heading = styledLabel(StrTable::LoadStr(StrTable::desc_follow_steps), "text_12px_505A64_bold", this);
    heading->setFixedHeight(px(32));

    auto* step1 = new QHBoxLayout;
    step1->setContentsMargins(0, 0, 0, 0);
    auto* one = new QLabel(this);
    one->setFixedWidth(40);
    // The text and picture beside the number are much taller than it, so it is aligned to the top
    // to stay level with the first line.
    one->setAlignment(Qt::AlignTop);
    one->setPixmap(numberImage("number_one"));
    auto* step1Text = styledLabel(StrTable::LoadStr(StrTable::desc_step_will_close_apps), "text_12px_505A64", this);
    step1Text->setFixedWidth(px(640));
    step1Text->setWordWrap(true);
    step1Text->setOpenExternalLinks(true);
    auto* qr = new QLabel(this);
    qr->setFixedSize(px(100), px(100));
    qr->setAlignment(Qt::AlignCenter);
    qr->setPixmap(scaledPixmap(getGlobalImage("qrcode_migrate_tutorial", ImageManager::normal), 100));
    auto* step1Column = new QVBoxLayout;
    step1Column->setSpacing(0);
    step1Column->setContentsMargins(0, 0, 0, 0);
    step1Column->addSpacing(px(4));
    step1Column->addWidget(step1Text);
    step1Column->addSpacing(px(12));
    step1Column->addWidget(qr, 0, Qt::AlignHCenter);
    step1->addWidget(one);
    step1->addLayout(step1Column);

    auto* step2 = new QHBoxLayout;
    step2->setContentsMargins(0, 0, 0, 0);
    auto* two = new QLabel(this);
    two->setFixedWidth(40);
    two->setPixmap(numberImage("number_two"));
    auto* step2Text = styledLabel(StrTable::LoadStr(StrTable::desc_step_restore_now), "text_12px_505A64", this);
    step2Text->setFixedWidth(px(640));
    step2Text->setWordWrap(true);
    step2->addWidget(two);
    step2->addWidget(step2Text);

    auto* content = new QVBoxLayout;
    content->setAlignment(Qt::AlignTop);
    content->setSpacing(0);
    content->setContentsMargins(px(21), 0, px(21), 0);
    content->addWidget(box);
    content->addSpacing(px(24));
    content->addWidget(heading);
    content->addSpacing(px(12));
    content->addLayout(step1);
    content->addSpacing(px(18));
    content->addLayout(step2);

    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignTop);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addSpacing(px(21));
    layout->addLayout(content);
    // Takes up the spare height, which keeps the foot bar at the bottom edge of the fixed-size
    // page.
    layout->addStretch();
    layout->addWidget(m_footbar);
}

bool MigrationAssistantHelpPage::initializePage() {
    updateSystemVG();
    return true;
}

// Reads the plan anew each time the page is entered. Without a system in the plan the label keeps
// what it showed before.
void MigrationAssistantHelpPage::updateSystemVG() {
    const MappingInfo plan = Recovery::DiskMappingManager::getInstance().getMappingInfo();
    if (!plan.restore_system) return;
    // The group's name is data, not markup: with QLabel's automatic detection, a name containing
    // tags could be rendered as rich text.
    m_systemVG->setTextFormat(Qt::PlainText);
    m_systemVG->setText(QString::fromStdString(plan.system_vg.getSystemAliasName()) +
                        QStringLiteral("(%1)").arg(bytesToHumanReadable(plan.system_vg.getUsedSize())));
}

// Runs one whole attempt: it returns only when the user declines or the sheet has closed. Answers
// arrive while exec() is still on the stack, so slotStartMigrateAsstDone() works inside this call.
void MigrationAssistantHelpPage::slotStartMigrateAsst() {
    const int answer = showConfirmMsgCustomBtn(StrTable::LoadStr(StrTable::app_name),
                                               StrTable::LoadStr(StrTable::msg_confirm_migrate_start),
                                               MsgBoxCustomBtnText(StrTable::LoadStr(StrTable::btn_migrate_start_yes),
                                                                   StrTable::LoadStr(StrTable::btn_cancel)),
                                               this, true);
    if (answer != QMessageBox::Apply) return;
    // Set before the question goes out, since the answer slot neither retries nor reports a
    // failure while this is false.
    m_waiting = true;
    emit sigStartMigrateAsst();
    // Built on the first attempt and reused by later ones, for example after a failure or after
    // the user left the wait.
    if (!m_sheet) {
        // Informational with one button, so that a wait that never ends can be left.
        m_sheet =
            new TarvMessageSheet(TarvMessageSheet::Information, StrTable::LoadStr(StrTable::msg_prepare_system_volume),
                                 MsgBoxCustomBtnText(StrTable::LoadStr(StrTable::btn_cancel), QString()), this, true);
        m_sheet->setInformativeText(StrTable::LoadStr(StrTable::msg_dont_close_tool));
    }
    TarvMask::createMask(m_sheet, window(), QColor(0, 0, 0, 20));
    const int result = m_sheet ? m_sheet->exec() : 0;
    // A non-zero result alone does not prove that the user pressed the button. The answer slot
    // clears m_waiting before it calls quit(), so a flag still set here means that no final answer
    // closed the sheet.
    if (result != 0 && m_waiting) {
        // The user left the wait: ask no more; an answer still on its way is ignored.
        m_waiting = false;
        m_retry.stop();
        WLOG_INFO(kComp, "waiting for the system volume left by the user");
    }
}

// Sorts the answers into three cases: 4 asks again after 1000 ms, 1 finishes the wizard, and
// another value is a failure. Only success counts once the user has left the wait; a late 4 or
// failure is dropped.
void MigrationAssistantHelpPage::slotStartMigrateAsstDone(uint64_t error_code) {
    if (error_code == kNotReady) {
        if (m_waiting) m_retry.start();
        return;
    }
    if (error_code == 1) {
        // Migration Assistant was opened, also when the user had stopped waiting meanwhile.
        m_waiting = false;
        if (m_sheet) m_sheet->quit();
        // Set before quit(), so that isMigrateAsstStarted() already allows an immediate close if
        // the window is asked to close while the application ends.
        m_started = true;
        QCoreApplication::quit();
        return;
    }
    if (!m_waiting) return;
    // Cleared before the sheet is told to quit; otherwise slotStartMigrateAsst() would take this
    // failure for the user leaving and log it as such.
    m_waiting = false;
    WLOG_ERROR(kComp, "failed to mount system volume for Migration Assistant, %d", static_cast<int>(error_code));
    if (m_sheet) m_sheet->quit();
    showWarningMsg(StrTable::LoadStr(StrTable::app_name), ClientError::toErrorMsg(static_cast<int>(error_code)),
                   parentWidget(), true);
}

// Both the main Return key and the keypad's Enter act as the button. click() does nothing while
// the button is disabled, and the key is not passed on in either case.
void MigrationAssistantHelpPage::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        m_restoreNow->click();
        return;
    }
    QWidget::keyPressEvent(event);
}
