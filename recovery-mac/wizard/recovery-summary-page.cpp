/*
 * Shows what the restore will do and starts it once the user confirms. On entry the page asks the
 * hub for the chosen task version under a mask; the answer rebuilds the whole scroll content from
 * the reply and from the plan held by DiskMappingManager. Next opens a confirmation sheet, and
 * Apply sends the start request. m_starting spans the time from that request to its answer: it
 * blocks a second start and lets the page ignore answers it did not ask for. Success moves to the
 * next page; a failure gives both buttons back and shows the reason.
 */
#include "recovery-mac/wizard/recovery-summary-page.h"

#include <QDateTime>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>

#include "recovery-mac/disk-info/disk-mapping-manager.h"
#include "recovery-mac/log/wizard-logger.h"
#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/ui/ui-common.h"
#include "recovery-mac/widgets/small-widgets.h"
#include "recovery-mac/widgets/wizard-utility.h"
#include "recovery-mac/wizard/disk-summary-widget.h"
#include "recovery-mac/wizard/global-connecter.h"
#include "recovery-mac/wizard/page-common.h"
#include "shared-struct/client_error_type.h"
#include "tarvkel-qt/dpiinfo.h"
#include "tarvkel-qt/messagebox.h"
#include "tarvkel-qt/stylemanager.h"
#include "tarvkel-qt/tarvbutton.h"
#include "tarvkel-qt/tarvfootbar.h"
#include "tarvkel-qt/tarvsheet.h"

namespace {
constexpr const char* kComp = "wizard_debug";
}

// The order matters: connectSignal() connects m_next and m_back, which initializeUI() creates.
RecoverySummaryPage::RecoverySummaryPage(QWidget* parent) : WizardPage(parent) {
    initializeUI();
    connectSignal();
}

void RecoverySummaryPage::initializeUI() {
    setFixedSize(px(720), px(454));
    m_footbar = new TarvFootbar(this);
    m_footbar->setFixedSize(px(720), px(48));
    m_footbar->setStyleSheet(getStyleSheet("footbar_widget", false));
    m_next = new TarvButton(StrTable::LoadStr(StrTable::btn_next), 0);
    m_back = new TarvButton(StrTable::LoadStr(StrTable::btn_previous), 1);
    for (TarvButton* b : {m_next, m_back}) {
        b->setFixedHeight(px(28));
        b->setFocusPolicy(Qt::StrongFocus);
    }
    m_footbar->pushRightWidget(m_back);
    m_footbar->pushRightWidget(m_next);
    m_footbar->init();

    m_scroll = new QScrollArea(this);
    m_scroll->setFixedSize(px(700), px(370));
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->setStyleSheet(getStyleSheet("component.scrollbar", false) +
                            getStyleSheet("disk_mapping_scrollarea", false));
    // An empty placeholder until the first answer; slotGetChosenTaskVersionDone() takes it out and
    // puts the real summary in.
    m_scroll->setWidget(new QWidget);
    // A picture cut at the bottom fades out there, so it reads as going on below.
    new ScrollFade(m_scroll);

    auto* content = new QVBoxLayout;
    content->setAlignment(Qt::AlignTop);
    content->setSpacing(0);
    content->setContentsMargins(px(20), px(20), 0, 0);
    content->addWidget(m_scroll);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(content);
    layout->addSpacing(px(12));
    layout->addWidget(m_footbar);
}

void RecoverySummaryPage::connectSignal() {
    // The hub is shared, so its answers also arrive here when another page asked. The two answer
    // slots therefore filter: one by the page pointer, the other by m_starting.
    GlobalConnecter* hub = GlobalConnecter::getInstance();
    connect(m_next, &QPushButton::clicked, this, &RecoverySummaryPage::slotConfirmStartRecovery);
    connect(m_back, &QPushButton::clicked, this, &RecoverySummaryPage::sigChangeToPreviousPage);
    connect(this, &RecoverySummaryPage::sigGetChosenTaskVersion, hub, &GlobalConnecter::sigGetChosenTaskVersion);
    connect(hub, &GlobalConnecter::sigGetChosenTaskVersionDone, this,
            &RecoverySummaryPage::slotGetChosenTaskVersionDone);
    connect(this, &RecoverySummaryPage::sigStartRecovery, hub, &GlobalConnecter::sigStartRecovery);
    connect(hub, &GlobalConnecter::sigStartRecoveryDone, this, &RecoverySummaryPage::slotStartRecoveryDone);
}

bool RecoverySummaryPage::initializePage() {
    // A successful start leaves Back disabled, so a later visit has to enable it here.
    m_back->setEnabled(true);
    emit sigGetChosenTaskVersion(this);
    // The mask stays up until slotGetChosenTaskVersionDone() gets an answer that names this page.
    WizardUtility::getInstance()->showMask(TarvMessageSheet::Processing,
                                           StrTable::LoadStr(StrTable::msg_retriving_task_version_list));
    return true;
}

QString RecoverySummaryPage::restoreVolumesToString() {
    // Names come out as system group, other groups, then single volumes; the targets are ignored.
    // A system group "A", a group "B" and a volume "C" give "A, B, C". An empty plan gives an
    // empty string, which setSummaryDescription() shows as a title without a value.
    const MappingInfo plan = Recovery::DiskMappingManager::getInstance().getMappingInfo();
    QStringList names;
    if (plan.restore_system) names << QString::fromStdString(plan.system_vg.getSystemAliasName());
    for (const auto& [group, target] : plan.asr_vgs)
        names << QString::fromStdString(group.getSystemAliasName());
    for (const auto& [volume, target] : plan.asr_volumes)
        names << QString::fromStdString(volume.alias_name);
    return names.join(QStringLiteral(", "));
}

QHBoxLayout* RecoverySummaryPage::setSummaryDescription(const QString& title, const QString& value) {
    auto* row = new QHBoxLayout;
    row->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    row->setSpacing(0);
    row->setContentsMargins(0, px(8), 0, px(8));
    auto* titleLabel = new QLabel(title);
    titleLabel->setStyleSheet(getStyleSheet("text_12px_505A64", false));
    row->addWidget(titleLabel);
    // Without a value the row is a heading and the title keeps its natural width; the target
    // device line relies on this.
    if (value.isEmpty()) return row;
    // The columns add up to 210 + 8 + 462 = 680, the same width the disk picture is given.
    titleLabel->setFixedWidth(px(210));
    row->addSpacing(px(8));
    // Measuring needs the font that the style sheet sets, and a label takes that on when it is
    // polished. This label is never shown; it is polished at once just to supply the bold font for
    // the elision below.
    QLabel probe;
    probe.setStyleSheet(getStyleSheet("text_12px_505A64_bold", false));
    probe.ensurePolished();
    auto* valueLabel = new QLabel;
    valueLabel->setStyleSheet(getStyleSheet("text_12px_505A64_bold", false));
    valueLabel->setFixedWidth(px(462));
    // Names come from outside the page: as plain text, a name such as "<b>x</b>" shows its
    // characters instead of being read as markup.
    valueLabel->setTextFormat(Qt::PlainText);
    // Text wider than px(400) ends in an ellipsis; the tooltip keeps the full value.
    valueLabel->setText(QFontMetrics(probe.font()).elidedText(value, Qt::ElideRight, px(400)));
    valueLabel->setToolTip(plainToolTip(value));
    row->addWidget(valueLabel);
    return row;
}

QHBoxLayout* RecoverySummaryPage::generateColorBlockLayout() {
    auto* row = new QHBoxLayout;
    row->setAlignment(Qt::AlignLeft | Qt::AlignHCenter | Qt::AlignVCenter);
    row->setSpacing(0);
    row->setContentsMargins(px(12), px(4), 0, px(4));
    struct Block {
        QString style;
        StrTable::StringID text;
    };
    const Block blocks[4] = {
        {getStyleSheet("color_block", false).arg(QStringLiteral("#057FEB")), StrTable::partition_to_be_restored},
        {getStyleSheet("color_block", false).arg(QStringLiteral("rgba(124, 144, 166, 1)")), StrTable::volume_existed},
        {getStyleSheet("color_block", false).arg(QStringLiteral("#C3D2E5")), StrTable::partition_unknown},
        {getStyleSheet("border_color_block_param", false)
             .arg(QStringLiteral("#FFFFFF"), QStringLiteral("rgba(198, 212, 224, 0.7)")),
         StrTable::apfs_container_free}};
    for (int i = 0; i < 4; ++i) {
        auto* block = new QLabel;
        block->setFixedSize(px(12), px(12));
        block->setStyleSheet(blocks[i].style);
        auto* text = new QLabel(DPIinfo::getInstance().getScaledStyleSheet(
            QStringLiteral("<div style=\"line-height: 12px;\">%1</div>").arg(StrTable::LoadStr(blocks[i].text))));
        // At least the legend's column; a longer translation widens its entry instead of being cut.
        text->setMinimumWidth(px(124));
        text->setStyleSheet(getStyleSheet("text_12px_505A64", false));
        row->addWidget(block);
        row->addSpacing(px(8));
        row->addWidget(text);
        // Three gaps between four entries. At minimum text width the row needs 12 + 4 * (12 + 8 +
        // 124) + 3 * 16 = 636, which fits into the 680 of the summary.
        if (i < 3) row->addSpacing(px(16));
    }
    return row;
}

void RecoverySummaryPage::slotGetChosenTaskVersionDone(WizardPage* page, PObject response) {
    // The pointer sent with the request comes back unchanged, so an answer for another page leaves
    // this page and its mask alone.
    if (page != this) return;
    WizardUtility::getInstance()->hideMask();
    // takeWidget() hands ownership back to the caller, so the old content has to be deleted here;
    // deleteLater() waits until control is back in the event loop.
    if (QWidget* old = m_scroll->takeWidget()) old->deleteLater();
    auto* summary = new QWidget;
    // The name limits the style rule below to this widget; a bare QWidget rule would also reach
    // the labels inside.
    summary->setObjectName(QStringLiteral("SUMMARY_WIDGET"));
    summary->setStyleSheet(DPIinfo::getInstance().getScaledStyleSheet(
        QStringLiteral("QWidget#SUMMARY_WIDGET { border: none; background-color: white; }")));
    auto* layout = new QVBoxLayout(summary);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    const QString colon = QStringLiteral(": ");
    layout->addLayout(setSummaryDescription(StrTable::LoadStr(StrTable::desc_device_name) + colon,
                                            QString::fromStdString(response["device_name"].asString())));
    layout->addLayout(setSummaryDescription(StrTable::LoadStr(StrTable::desc_task_name) + colon,
                                            QString::fromStdString(response["task_name"].asString())));
    // The version time is in seconds since the epoch and is shown in the Mac's local time zone.
    const auto when = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(numberMember(response["version_time"])));
    layout->addLayout(setSummaryDescription(StrTable::LoadStr(StrTable::desc_version_time) + colon,
                                            when.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))));
    layout->addLayout(
        setSummaryDescription(StrTable::LoadStr(StrTable::summary_restore_volumes), restoreVolumesToString()));
    layout->addLayout(setSummaryDescription(StrTable::LoadStr(StrTable::summary_target_device), QString()));
    layout->addSpacing(px(4));
    layout->addLayout(generateColorBlockLayout());
    layout->addSpacing(px(12));
    DiskSummaryWidgetConfig config;
    config.width = 680;
    m_picture = new DiskSummaryWidget(config, summary);
    layout->addWidget(m_picture);
    // Set after the layout is filled, because QScrollArea needs the widget's layout in place to
    // show it properly. The scroll area now owns the summary.
    m_scroll->setWidget(summary);
    m_scroll->updateGeometry();
}

QStringList RecoverySummaryPage::summaryTexts() const {
    QStringList texts;
    if (QWidget* w = m_scroll->widget()) {
        for (const QLabel* l : w->findChildren<QLabel*>())
            texts << l->text();
    }
    return texts;
}

void RecoverySummaryPage::slotConfirmStartRecovery() {
    // The slot is public, so the disabled button alone would not stop a direct call.
    if (m_starting) return;
    // Asking for the level first avoids turning the whole plan into text when it would not be
    // logged.
    if (wizard::Logger::IsNeedToLog(wizard::Logger::INFO, "wizard_debug")) {
        WLOG_INFO(kComp, "mapping info: \n%s\n",
                  Recovery::DiskMappingManager::getInstance().getMappingInfo().toString().c_str());
    }
    auto* sheet = new CheckBoxSheet(TarvMessageSheet::Question, StrTable::LoadStr(StrTable::msg_warning_recovery_mac),
                                    StrTable::LoadStr(StrTable::msg_confirm_recovery_mac), parentWidget());
    TarvMask::createMask(sheet, window(), QColor(0, 0, 0, 20));
    const int answer = sheet->exec();
    sheet->deleteLater();
    // Any answer but Apply leaves the page as it was, with nothing sent.
    if (answer != QMessageBox::Apply) return;
    // Set before the signal goes out, since slotStartRecoveryDone() drops an answer that arrives
    // while this is false.
    m_starting = true;
    // One restore: no second start and no way back while the answer is awaited.
    m_next->setEnabled(false);
    m_back->setEnabled(false);
    emit sigStartRecovery();
}

void RecoverySummaryPage::slotStartRecoveryDone(uint64_t error_code, PObject response) {
    if (!m_starting) return;  // not ours: this page asked for no start
    m_starting = false;
    if (error_code == 1) {
        // The restore runs: Back stays off, the frame moves on to its progress.
        emit sigChangeToNextPage();
        // Ready for a later visit; Back is enabled again by initializePage().
        m_next->setEnabled(true);
        return;
    }
    // m_starting is already false, so the user can go back and change the plan or try again from
    // here.
    m_next->setEnabled(true);
    m_back->setEnabled(true);
    // A refused plan comes with the daemon's reason.
    showWarningMsg(StrTable::LoadStr(StrTable::app_name),
                   ClientError::toErrorMsg(static_cast<int>(error_code), response["error"]["reason"]), parentWidget(),
                   true);
}

void RecoverySummaryPage::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // click() does nothing on a disabled button, so Enter cannot start a second restore while
        // an answer is awaited.
        m_next->click();
        return;
    }
    QWidget::keyPressEvent(event);
}
