/*
 * Shows a restore as a table with one row per planned deletion or restore, then closes it with a
 * banner and a relabelled button. On entry the rows are built from the mapping plan and a
 * one-second timer starts querying progress through the hub. Each report finds its rows by a key
 * stored in the first column and replaces their status and time cells; one with a final status
 * stops the timer. The button's text is also the page's state, read by the click handler and by
 * isRecoveryRunning, so changing the label changes the behaviour.
 */
#include "recovery-mac/wizard/recovery-progress-page.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHeaderView>
#include <QMessageBox>
#include <QScrollBar>
#include <QTime>
#include <QVBoxLayout>

#include <algorithm>

#include "recovery-mac/disk-info/disk-mapping-manager.h"
#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/ui/ui-common.h"
#include "recovery-mac/widgets/small-widgets.h"
#include "recovery-mac/wizard/global-connecter.h"
#include "recovery-mac/wizard/page-common.h"
#include "shared-struct/client_error_type.h"
#include "tarvkel-qt/dpiinfo.h"
#include "tarvkel-qt/imagemanager.h"
#include "tarvkel-qt/stylemanager.h"
#include "tarvkel-qt/tarvbutton.h"
#include "tarvkel-qt/tarvfootbar.h"
#include "tarvkel-qt/tarvsheet.h"

namespace {
// Status colours that read on the table's white (at least 4.5:1).
constexpr const char* kStatusGrey = "5F6364";
constexpr const char* kStatusRed = "C62828";
constexpr const char* kStatusGreen = "1E7B34";

QString scaled(const QString& sheet) { return DPIinfo::getInstance().getScaledStyleSheet(sheet); }

// plain: outside text (a volume's name), shown and tipped as it is.
QLabel* genTableLabel(const QString& text, const char* style, bool plain = false) {
    auto* label = new QLabel(text);
    if (plain) label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setStyleSheet(getStyleSheet(style, false));
    label->setToolTip(plain ? plainToolTip(text) : text);
    return label;
}

// The table deletes the old cell widget later; hidden now, it never shows under the new one.
void replaceCell(QTableWidget* table, int row, int column, QWidget* cell) {
    if (QWidget* old = table->cellWidget(row, column)) old->hide();
    table->setCellWidget(row, column, cell);
}

// The text goes in as markup without escaping, so pass only the program's own strings, never a
// volume's name. Both values are filled in by one arg call, which leaves a place marker inside the
// text untouched.
QString coloured(const QString& colour, const QString& text) {
    return scaled(QStringLiteral("<div style=\"color: #%1;\">%2</div>").arg(colour, text));
}
}  // namespace

ProcessResultBannerWidget::ProcessResultBannerWidget(QWidget* parent) : QWidget(parent) {
    m_text = new QLabel(this);
    // The error texts are rich text with their outside details escaped.
    m_text->setTextFormat(Qt::RichText);
    m_text->setWordWrap(true);
    m_icon = new QLabel(this);
    m_icon->setFixedSize(px(30), px(30));
    m_icon->setAlignment(Qt::AlignCenter);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addSpacing(px(8));
    layout->addWidget(m_icon);
    layout->addWidget(m_text);
}

// Sets icon, text and colours for one outcome together, but does not make the banner visible;
// showBanner does that.
void ProcessResultBannerWidget::setMode(Mode mode, const QString& text) {
    QString background;
    QString colour;
    const char* icon = nullptr;
    switch (mode) {
        case Complete:
            background = QStringLiteral("rgb(240, 248, 241)");
            colour = QStringLiteral("#1E7B34");
            icon = "status_done";
            break;
        case Failure:
            background = QStringLiteral("rgb(253, 240, 240)");
            colour = QStringLiteral("#C62828");
            icon = "status_fail";
            break;
        case Cancelled:
            background = QStringLiteral("rgb(241, 242, 243)");
            colour = QStringLiteral("#5F6364");
            icon = "status_cancel";
            break;
        default:
            break;
    }
    if (icon != nullptr) {
        m_icon->setPixmap(getGlobalImage(icon, ImageManager::normal));
        m_icon->show();
    }
    m_mode = mode;
    m_text->setText(text);
    setStyleSheet(scaled(QStringLiteral("QWidget {background-color: %1;}").arg(background)));
    m_text->setStyleSheet(scaled(QStringLiteral("QLabel { font-size: 12px; color: %1;}").arg(colour)));
}

RecoveryProgressPage::RecoveryProgressPage(QWidget* parent) : WizardPage(parent) {
    initializeUI();
    connectSignal();
}

// The timer is created without a parent, so it is deleted here. stopPolling sets the pointer to
// null after handing the timer to deleteLater, so it is not deleted twice.
RecoveryProgressPage::~RecoveryProgressPage() { delete m_timer; }

void RecoveryProgressPage::initializeTable() {
    m_table = new QTableWidget(0, 3, this);
    m_table->setFixedSize(px(678), px(300));
    m_table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_table->horizontalScrollBar()->setEnabled(false);
    m_table->horizontalHeader()->hide();
    m_table->verticalHeader()->hide();
    m_table->setFocusPolicy(Qt::NoFocus);
    m_table->setSelectionMode(QAbstractItemView::NoSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setTextElideMode(Qt::ElideRight);
    m_table->setShowGrid(false);
    m_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
    m_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Fixed);
    m_table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    m_table->horizontalHeader()->setMaximumSectionSize(px(248));
    // The three columns add up to the table's width, 242 + 188 + 248 = 678, which is why the table
    // can do without a horizontal scroll bar.
    m_table->setColumnWidth(0, px(242));
    m_table->setColumnWidth(1, px(188));
    m_table->setColumnWidth(2, px(248));
    m_table->setContentsMargins(0, 0, 0, 0);
    m_table->setStyleSheet(getStyleSheet("progress_table_body", false));
    m_table->verticalScrollBar()->setStyleSheet(getStyleSheet("component.scrollbar", false));
}

void RecoveryProgressPage::initializeUI() {
    initializeTable();
    setFixedSize(px(720), px(454));
    const QString headStyle = QStringLiteral(
        "QLabel { font-size: 12px; border: 1px solid #D2DAE1; border-right: none; padding-left: 8px; color: #0067B3;}");
    // The header is made of separate labels above the table. The first two have the widths of
    // their columns; the third is 2 wider than its column, which brings the sum to the 680 of the
    // frame.
    auto* drive = new QLabel(StrTable::LoadStr(StrTable::desc_drive), this);
    drive->setFixedSize(px(242), px(28));
    drive->setStyleSheet(scaled(headStyle));
    auto* elapsed = new QLabel(StrTable::LoadStr(StrTable::desc_elapsed_time), this);
    elapsed->setFixedSize(px(188), px(28));
    elapsed->setStyleSheet(scaled(headStyle));
    auto* status = new QLabel(StrTable::LoadStr(StrTable::desc_status), this);
    status->setFixedSize(px(250), px(28));
    status->setStyleSheet(
        scaled(QStringLiteral("QLabel { font-size: 12px; border: 1px solid #D2DAE1; padding-left: 8px; padding-right: "
                              "21px; color: #0067B3;}")));
    auto* header = new QHBoxLayout;
    header->addWidget(drive);
    header->addWidget(elapsed);
    header->addWidget(status);
    header->setSpacing(0);

    auto* frame = new QWidget(this);
    frame->setObjectName(QStringLiteral("PROGRESS_TABLE_BORDER"));
    frame->setStyleSheet(getStyleSheet("progress_table_border", false));
    frame->setFixedSize(px(680), px(301));
    auto* frameLayout = new QHBoxLayout(frame);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    // The stretches on both sides centre the 678 wide table in the 680 wide frame, leaving room
    // for the border at either edge.
    frameLayout->addStretch();
    frameLayout->addWidget(m_table, 0, Qt::AlignTop);
    frameLayout->addStretch();

    m_banner = new ProcessResultBannerWidget(this);
    m_banner->setFixedWidth(px(680));
    m_banner->hide();
    // The row stays empty until showBanner puts the banner into it.
    m_bannerRow = new QHBoxLayout;
    m_bannerRow->setAlignment(Qt::AlignLeft);
    m_bannerRow->setContentsMargins(0, 0, 0, 0);
    m_bannerRow->setSpacing(0);

    auto* content = new QVBoxLayout;
    content->setAlignment(Qt::AlignTop);
    content->setSpacing(0);
    content->setContentsMargins(px(20), 0, px(20), 0);
    content->addSpacing(px(20));
    content->addLayout(header);
    content->addWidget(frame);
    content->addSpacing(px(12));
    content->addLayout(m_bannerRow);
    content->addStretch();

    m_footbar = new TarvFootbar(this);
    m_footbar->setFixedSize(px(720), px(48));
    m_footbar->setStyleSheet(getStyleSheet("footbar_widget", false));
    m_button = new TarvButton(StrTable::LoadStr(StrTable::btn_cancel), 1);
    m_button->setFixedHeight(px(28));
    m_button->setFocusPolicy(Qt::StrongFocus);
    m_footbar->pushRightWidget(m_button);
    m_footbar->init();

    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignTop);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(content);
    layout->addSpacing(px(12));
    layout->addWidget(m_footbar);
}

// Requests and answers both pass through the hub, so the page needs no pointer to whatever does
// the restoring. The first three connections join signal to signal: emitting the page's signal
// emits the hub's.
void RecoveryProgressPage::connectSignal() {
    GlobalConnecter* hub = GlobalConnecter::getInstance();
    connect(this, &RecoveryProgressPage::sigStartRecovery, hub, &GlobalConnecter::sigStartRecovery);
    connect(this, &RecoveryProgressPage::sigStopRecovery, hub, &GlobalConnecter::sigStopRecovery);
    connect(this, &RecoveryProgressPage::sigQueryProgress, hub, &GlobalConnecter::sigQueryProgress);
    connect(hub, &GlobalConnecter::sigReportRecovery, this, &RecoveryProgressPage::slotReportRecovery);
    connect(hub, &GlobalConnecter::sigWarningAllComplete, this, &RecoveryProgressPage::slotWarningAllComplete);
    connect(m_button, &QPushButton::clicked, this, &RecoveryProgressPage::slotCancelRecovery);
}

bool RecoveryProgressPage::initializePage() {
    // Rows come before polling, because a report is matched against existing rows and an entry
    // without one is skipped.
    initializeRestoreInfo();
    startPollingProgress();
    return true;
}

void RecoveryProgressPage::stopPolling() {
    if (m_timer == nullptr) return;
    m_timer->stop();
    // The call can come from inside a report that the timer's own signal set off, so the timer is
    // deleted later from the event loop and not at once. The null pointer makes a second call
    // harmless and lets startPollingProgress create a new timer.
    m_timer->deleteLater();
    m_timer = nullptr;
}

void RecoveryProgressPage::cleanUpPage() {
    m_table->clear();
    // insertTableItem appends after the last row, so the next visit would list its plan below the
    // old one if rows were left here.
    m_table->setRowCount(0);
    stopPolling();
}

// Running means any label other than Finish or Next. That includes the time before the first
// report, since the button is created with Cancel.
bool RecoveryProgressPage::isRecoveryRunning() const {
    const QString text = m_button->text();
    return text != StrTable::LoadStr(StrTable::btn_finish) && text != StrTable::LoadStr(StrTable::btn_next);
}

// Deletions are listed before restores. Their keys carry the prefix "remove_", so one identifier
// can have both rows: a volume "disk3s1" is deleted under "remove_disk3s1" and restored under
// "disk3s1". slotReportRecovery builds its keys the same way, so both places must change together.
void RecoveryProgressPage::initializeRestoreInfo() {
    m_progress.clear();
    const MappingInfo plan = Recovery::DiskMappingManager::getInstance().getMappingInfo();
    for (const APFSVolumeGroup& g : plan.remove_vgs) {
        const QString key = QStringLiteral("remove_") + QString::fromStdString(g.getSystemIdentifier());
        m_progress[key] = ProgressData();
        insertTableItem(g.getSystemAliasName(), g.getUsedSize(), key, true);
    }
    for (const VolumeInfo& v : plan.remove_volumes) {
        const QString key = QStringLiteral("remove_") + QString::fromStdString(v.device_name);
        m_progress[key] = ProgressData();
        insertTableItem(v.alias_name, v.used_size, key, true);
    }
    // Each pair holds a source and its target; name, size and key of the row come from the source.
    for (const auto& [g, target] : plan.asr_vgs) {
        const QString key = QString::fromStdString(g.getSystemIdentifier());
        m_progress[key] = ProgressData();
        insertTableItem(g.getSystemAliasName(), g.getUsedSize(), key, false);
    }
    for (const auto& [v, target] : plan.asr_volumes) {
        const QString key = QString::fromStdString(v.device_name);
        m_progress[key] = ProgressData();
        insertTableItem(v.alias_name, v.used_size, key, false);
    }
    // The table grows by 28 per row plus 5 until it reaches 300, and scrolls from there: 10 rows
    // give 285, 11 rows would give 313 and are cut to 300. The limit is applied before scaling, so
    // it holds at the same row count on every screen.
    m_table->setFixedHeight(
        static_cast<int>(std::min(28 * m_table->rowCount() + 5, 300) * DPIinfo::getInstance().getDPI()));
}

void RecoveryProgressPage::insertTableItem(const std::string& name, unsigned long long size, const QString& key,
                                           bool removal) {
    // Name and size are filled in by a single arg call, so a volume whose name contains "%2" is
    // shown unchanged.
    const QString text = (removal ? StrTable::LoadStr(StrTable::desc_progress_delete) : QStringLiteral("%1 (%2)"))
                             .arg(QString::fromStdString(name), bytesToHumanReadable(size));
    const int row = m_table->rowCount();
    m_table->insertRow(row);
    m_table->setRowHeight(row, px(28));
    for (int c = 0; c < 3; ++c)
        m_table->setItem(row, c, new QTableWidgetItem);
    // The key sits in the item beneath the label. Replacing cell widgets during a report leaves it
    // alone, so the row can be found again.
    m_table->item(row, 0)->setData(Qt::UserRole, key);
    m_table->setCellWidget(row, 0, genTableLabel(text, "progress_table_item_bold", true));
    m_table->setCellWidget(row, 1, genTableLabel(QStringLiteral("--"), "progress_table_item"));
    m_table->setCellWidget(
        row, 2,
        genTableLabel(coloured(QLatin1String(kStatusGrey), StrTable::LoadStr(StrTable::desc_waiting)),
                      "progress_table_item"));
}

void RecoveryProgressPage::startPollingProgress() {
    if (m_timer == nullptr) {
        m_timer = new QTimer;
        connect(m_timer, &QTimer::timeout, this, &RecoveryProgressPage::sigQueryProgress);
    }
    // A timer already running is not restarted, so a repeated call does not delay the next query.
    // The first query goes out one second after the start.
    if (!m_timer->isActive()) m_timer->start(1000);
}

// Gives an empty string for a cell without a label. A status cell returns its text with the colour
// markup around it.
QString RecoveryProgressPage::cellText(int row, int column) const {
    auto* label = qobject_cast<QLabel*>(m_table->cellWidget(row, column));
    return label == nullptr ? QString() : label->text();
}

void RecoveryProgressPage::slotReportRecovery(PObject response) {
    if (response["individual_progress"].isArray()) {
        for (const PObject& entry : response["individual_progress"].asArray()) {
            QString key = QString::fromStdString(entry["identifier"].asString());
            if (entry["mode"].asString() == "delete") key.prepend(QStringLiteral("remove_"));
            // -1 stands for no usable progress. It fails the test for progress above 0 below, so
            // such an entry shows as waiting unless its status says otherwise.
            int progress = -1;
            if (entry.hasMember("progress") && entry["progress"].isInteger()) progress = entry["progress"].asInt32();
            int row = -1;
            for (int r = 0; r < m_table->rowCount(); ++r) {
                if (m_table->item(r, 0) != nullptr && m_table->item(r, 0)->data(Qt::UserRole).toString() == key) {
                    row = r;
                    break;
                }
            }
            // Skipping before m_progress is indexed also keeps the map free of entries that have
            // no row, since operator[] would create one.
            if (row < 0) continue;
            const std::string status = entry["status"].asString();
            ProgressData& data = m_progress[key];
            // Waiting is the fallback: it stays for an entry with no progress yet and a status
            // that none of the branches knows.
            QString statusText = StrTable::LoadStr(StrTable::desc_waiting);
            QString elapsed;
            auto elapsedText = [&data] {
                // The remainder of one day in milliseconds keeps the value within int and makes
                // the clock wrap: 25 h 1 min 1 s is 90061000 ms, leaves 3661000 and shows as
                // 01:01:01.
                return QTime(0, 0, 0)
                    .addMSecs(static_cast<int>(data.timer.elapsed() % 86400000))
                    .toString(Qt::TextDate);
            };
            if (status == "complete") {
                statusText = StrTable::LoadStr(StrTable::status_complete);
                // The final time is written once. Invalidating the timer freezes it, because later
                // reports of the same completed entry find no valid timer and leave the cell
                // alone. An entry that completes without ever having been seen in progress keeps
                // "--".
                if (data.timer.isValid()) {
                    elapsed = elapsedText();
                    data.timer.invalidate();
                }
            } else if (status == "error") {
                // Error and cancel set no elapsed text, so the time cell keeps what it last
                // showed.
                statusText = StrTable::LoadStr(StrTable::status_erro);
            } else if (status == "cancel") {
                statusText = StrTable::LoadStr(StrTable::status_cancel);
            } else if (progress > 0 || status == "deleting") {
                // The clock starts with the first report that shows activity, not with the restore
                // itself. That report only starts it; the time appears from the next one on, and
                // until then the cell reads "--".
                if (data.timer.isValid()) {
                    elapsed = elapsedText();
                } else {
                    data.timer.start();
                }
                statusText = status == "deleting" ? StrTable::LoadStr(StrTable::status_deleting)
                                                  : StrTable::LoadStr(StrTable::status_recover).arg(progress);
            }
            QString colour = QLatin1String(kStatusGrey);
            if (status == "error") colour = QLatin1String(kStatusRed);
            if (status == "complete") colour = QLatin1String(kStatusGreen);
            replaceCell(m_table, row, 2, genTableLabel(coloured(colour, statusText), "progress_table_item"));
            // An empty text means nothing new to show, so the earlier time stays in place.
            if (!elapsed.isEmpty()) replaceCell(m_table, row, 1, genTableLabel(elapsed, "progress_table_item"));
        }
    }
    // The end needs both a report that is not recovering and a status that is not empty; a missing
    // "recovering" counts as false. The rows above are updated first, so the last report's states
    // are on screen when the banner appears.
    const bool recovering = response.hasMember("recovering") && response["recovering"].asBool();
    if (!recovering && response.hasMember("restore_status") && !response["restore_status"].asString().empty()) {
        stopPolling();
        recoveryDone(response);
    }
}

void RecoveryProgressPage::showBanner() {
    // isHidden tells whether the banner itself was hidden, whatever the state of the page around
    // it. It thereby guards against adding the banner to the row a second time when a later result
    // only changes its content.
    if (m_banner->isHidden()) {
        m_bannerRow->addWidget(m_banner);
        m_banner->show();
    }
}

void RecoveryProgressPage::recoveryDone(PObject response) {
    const QString now = QDateTime::currentDateTime().toString(QLatin1String(kMinuteForm));
    const std::string status = response["restore_status"].asString();
    QString footer = StrTable::LoadStr(StrTable::btn_finish);
    if (status == "complete") {
        m_banner->setMode(ProcessResultBannerWidget::Complete, StrTable::LoadStr(StrTable::desc_complete).arg(now));
        // Only a completed restore that includes the system leads on to another page; cancelled
        // and failed ones end with Finish.
        if (Recovery::DiskMappingManager::getInstance().getMappingInfo().restore_system) {
            footer = StrTable::LoadStr(StrTable::btn_next);
        }
    } else if (status == "cancel") {
        m_banner->setMode(ProcessResultBannerWidget::Cancelled, StrTable::LoadStr(StrTable::desc_cancel).arg(now));
    } else if (status == "error") {
        const PObject& error = response["error"];
        // numberMember accepts the code as a number or as decimal text and gives 0 for anything
        // else, so a reply without a code still produces a message.
        m_banner->setMode(
            ProcessResultBannerWidget::Failure,
            StrTable::LoadStr(StrTable::desc_error)
                .arg(ClientError::toErrorMsg(static_cast<int>(numberMember(error["code"])), error["reason"])));
    }
    // Entries that failed or were cancelled midway still have a running clock, since
    // slotReportRecovery stops it only on completion.
    for (ProgressData& data : m_progress)
        data.timer.invalidate();
    showBanner();
    // From here on isRecoveryRunning is false, and the next click quits or moves on instead of
    // asking to cancel.
    m_button->setText(footer);
    m_button->setEnabled(true);
}

// Replaces the content of a banner already showing. Button and polling stay as they are, so this
// warning alone does not end the restore's state.
void RecoveryProgressPage::slotWarningAllComplete() {
    m_banner->setMode(ProcessResultBannerWidget::Failure, StrTable::LoadStr(StrTable::err_check_complete));
    showBanner();
}

// One button serves three purposes, chosen by its label: Next leaves the page, Finish quits the
// program, and any other text asks whether to cancel.
void RecoveryProgressPage::slotCancelRecovery() {
    const QString text = m_button->text();
    if (text == StrTable::LoadStr(StrTable::btn_next)) {
        emit sigChangeToNextPage();
        return;
    }
    if (text == StrTable::LoadStr(StrTable::btn_finish)) {
        QCoreApplication::quit();
        return;
    }
    CheckBoxSheet sheet(TarvMessageSheet::Question, StrTable::LoadStr(StrTable::msg_confirm_cancel_mac),
                        StrTable::LoadStr(StrTable::msg_confirm_cancel_chk_mac), window());
    if (QAbstractButton* apply = sheet.button(QMessageBox::Apply)) {
        apply->setText(StrTable::LoadStr(StrTable::btn_cancel_anyway));
        apply->setStyleSheet(getStyleSheet("component.red_button", false));
    }
    TarvMask::createMask(&sheet, window(), QColor(0, 0, 0, 20));
    // Any answer other than Apply lets the restore go on. Reports keep arriving while the sheet is
    // open, because exec runs its own event loop.
    if (sheet.exec() != QMessageBox::Apply) return;
    // The restore may have ended while the sheet was open: its end stands,
    // with the way on to Migration Assistant when it has one.
    if (!isRecoveryRunning()) return;
    // Polling continues after the stop request, so the final report can still update the rows and
    // set the banner. The label changes at once, which means a second click quits instead of
    // asking again; recoveryDone later sets the label that fits the actual outcome.
    emit sigStopRecovery();
    m_button->setText(StrTable::LoadStr(StrTable::btn_finish));
}

void RecoveryProgressPage::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Return takes the same path as a mouse click, so during a restore it opens the
        // confirmation sheet and does not cancel outright. A disabled button ignores click.
        m_button->click();
        return;
    }
    QWidget::keyPressEvent(event);
}
