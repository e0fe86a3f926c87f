/*
 * Shows the backup tasks of Mac devices in a paged table and passes the chosen one on. A reload
 * emits the request and waits under the busy mask; the answer is filtered and sorted into m_tasks,
 * and the current page is drawn from there. Paging and sorting work on that list without asking
 * the server again. A table row is a position within the page, so validatePage adds the page's
 * offset to find the task, which holds as long as the table is redrawn after the list or the page
 * changes.
 */
#include "recovery-mac/wizard/device-task-page.h"

#include <QApplication>
#include <QDateTime>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonDocument>
#include <QLabel>
#include <QMessageBox>
#include <QScrollBar>
#include <QVBoxLayout>

#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/ui/ui-common.h"
#include "recovery-mac/widgets/wizard-utility.h"
#include "recovery-mac/wizard/global-connecter.h"
#include "recovery-mac/wizard/page-common.h"
#include "shared-struct/client_error_type.h"
#include "tarvkel-qt/accessible.h"
#include "tarvkel-qt/dpiinfo.h"
#include "tarvkel-qt/imagemanager.h"
#include "tarvkel-qt/messagebox.h"
#include "tarvkel-qt/stylemanager.h"
#include "tarvkel-qt/tarvbutton.h"
#include "tarvkel-qt/tarvfootbar.h"
#include "tarvkel-qt/tarvpaging.h"

namespace {
// Handed to the paging model once; drawing and validatePage read it back through rowLimit(), so
// both follow a change made here.
constexpr int kRowLimit = 100;

// Cut in the font the label draws with (its style sets the size), not the application's.
void setElidedText(QLabel* label, const QString& text, int width) {
    // Applies the style sheet now. Before that the label would still report its default font, and
    // the text would be cut at the wrong place. The style must therefore be set before this
    // function is called.
    label->ensurePolished();
    label->setText(label->fontMetrics().elidedText(text, Qt::ElideRight, px(width)));
}

// width is the cell and elide the room for its text: 150 and 134 leave 16 for padding. The tooltip
// keeps the full text in case the label was cut.
QLabel* headerCell(const QString& text, int width, int elide, const char* style, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setFixedSize(px(width), px(28));
    label->setStyleSheet(getStyleSheet(style, false));
    setElidedText(label, text, elide);
    label->setToolTip(text);
    return label;
}

// Tests for the prefix "mac" whatever its case: "macOS 14" and "Mac OS X" pass, "Windows 11" does
// not. A task without an os_name is treated as not a Mac and left out of the list.
bool isMacTask(const PObject& task) {
    const PObject& info = task["device_info"];
    if (!info.isMap() || !info.hasMember("os_name")) return false;
    return QString::fromStdString(info["os_name"].asString()).startsWith(QStringLiteral("mac"), Qt::CaseInsensitive);
}

// Numbers other than 1 to 3 get the "unknown" text, so a type added on the server still shows
// something.
QString backupTypeText(const PObject& task) {
    switch (numberMember(task["source_type"])) {
        case 1:
            return StrTable::LoadStr(StrTable::bare_metal_backup_type);
        case 2:
            return StrTable::LoadStr(StrTable::system_volume_backup_type);
        case 3:
            return StrTable::LoadStr(StrTable::custom_volume_backup_type);
        default:
            return StrTable::LoadStr(StrTable::unknown_source_type);
    }
}

// A value that is not an array gives an empty list, which taskTooltip uses to detect a missing
// member.
QStringList textArray(const PObject& value) {
    QStringList out;
    if (!value.isArray()) return out;
    for (const PObject& v : value.asArray())
        out << QString::fromStdString(v.asString());
    return out;
}

// Builds HTML, so text taken from the task is escaped before it is joined to the markup. Lines are
// added as they apply: name and type first, then volumes, then the schedule.
QString taskTooltip(const PObject& task) {
    const QString name = escapeForRichText(QString::fromStdString(task["task_name"].asString()));
    QString tip = QStringLiteral("<div style='line-height: 16px;'>");
    tip += StrTable::LoadStr(StrTable::table_header_task_name) + QStringLiteral(": ") + name + QStringLiteral("<br>");
    tip += StrTable::LoadStr(StrTable::table_header_backup_type) + QStringLiteral(": ") + backupTypeText(task) +
           QStringLiteral("<br>");
    // Type 3 is the custom volume backup, the one kind for which the volumes are listed.
    if (numberMember(task["source_type"]) == 3) {
        QStringList volumes = textArray(task["custom_volume_alias"]);
        // Aliases are preferred; without them the plain volume entries are shown. Aliases "Data"
        // and "Work" give "Data, Work".
        if (volumes.isEmpty()) volumes = textArray(task["custom_volumes"]);
        tip += escapeForRichText(volumes.join(QStringLiteral(", "))) + QStringLiteral("<br>");
    }
    if (task.hasMember("sched_content")) {
        // schedule_to_msg works on a Qt JSON object, so the value goes through JSON text to get
        // there. If the text is not an object, object() returns an empty one.
        const QJsonDocument doc =
            QJsonDocument::fromJson(QByteArray::fromStdString(task["sched_content"].toJsonString()));
        tip += schedule_to_msg(doc.object()) + QStringLiteral("<br>");
    }
    return tip + QStringLiteral("</div>");
}

// The label is created without a parent; the table takes ownership when it goes to setCellWidget.
QLabel* cellLabel(const QString& text, int elide, const QString& tip) {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setStyleSheet(getStyleSheet("device_task_table_item", false));
    setElidedText(label, text, elide);
    // Qt guesses from a tooltip's content whether it is rich text, so the plain tip is converted
    // first. The name column sets its HTML tip directly instead.
    label->setToolTip(plainToolTip(tip));
    return label;
}
}  // namespace

// Returns Cancel for codes that do not concern certificates, so slotListDeviceTaskDone can call it
// after any failure without checking the code first.
CertificateAnswer askCertificateQuestion(uint64_t code, const PObject& reply, QWidget* parent) {
    // Nothing could be pinned: accepting would trust whatever certificate comes next.
    if ((code == ClientError::kUntrustedCertificate || code == ClientError::kHostNameMismatch) &&
        certificateFingerprint(reply).empty())
        return askRetryUnidentifiedCertificate(parent) ? CertificateAnswer::Retry : CertificateAnswer::Cancel;
    QString text;
    if (code == ClientError::kUntrustedCertificate) {
        text = StrTable::LoadStr(StrTable::msg_ssl_verify_error);
    } else if (code == ClientError::kCertificateChanged) {
        text = StrTable::LoadStr(StrTable::msg_ssl_change);
    } else if (code == ClientError::kHostNameMismatch) {
        QString host = escapeForRichText(QString::fromStdString(reply["error"]["hostname"].asString()));
        QString subject = escapeForRichText(QString::fromStdString(reply["error"]["subject"].asString()));
        // Tags are added after escaping, so they survive as markup around the escaped values.
        addSpanTag(host);
        addSpanTag(subject);
        text = StrTable::LoadStr(StrTable::msg_ssl_hostname_error).arg(host, subject);
    } else {
        return CertificateAnswer::Cancel;
    }
    text += certificateFingerprintLine(reply);
    // Nothing but Apply becomes Proceed; closing the box falls to Cancel.
    return showConfirmMsgCustomBtn(StrTable::LoadStr(StrTable::app_name), text,
                                   MsgBoxCustomBtnText(StrTable::LoadStr(StrTable::btn_ssl_continue),
                                                       StrTable::LoadStr(StrTable::btn_cancel)),
                                   parent, true) == QMessageBox::Apply
               ? CertificateAnswer::Proceed
               : CertificateAnswer::Cancel;
}

DeviceTaskPage::DeviceTaskPage(QWidget* parent) : WizardPage(parent) {
    // Must run first: connectSignal uses the table, buttons, mapper and paging bar created here.
    initializeUI();
    connectSignal();
}

// Sets up an empty table of five columns with its own headers hidden; initializeUI draws the
// header row itself.
void DeviceTaskPage::initializeTable() {
    m_table = new QTableWidget(0, 5, this);
    m_table->setFixedSize(px(678), px(306));
    m_table->verticalHeader()->setDefaultSectionSize(px(28));
    // The widths add up to 678, the table's fixed width, which matters because the horizontal
    // scroll bar is off. The header cells in initializeUI repeat the same five numbers, so change
    // both together or captions and columns drift apart.
    const int widths[5] = {40, 150, 160, 150, 178};
    for (int c = 0; c < 5; ++c)
        m_table->setColumnWidth(c, px(widths[c]));
    // One whole row at a time, which is why validatePage can take the first selected row as the
    // choice.
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->horizontalHeader()->hide();
    m_table->verticalHeader()->hide();
    m_table->setShowGrid(false);
    m_table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_table->setFocusPolicy(Qt::StrongFocus);
    m_table->setStyleSheet(getStyleSheet("device_task_table_body", false));
    m_table->verticalScrollBar()->setStyleSheet(getStyleSheet("component.scrollbar", false));
    m_table->setContentsMargins(0, 0, 0, 0);
}

// Lays out a bordered frame holding header, table and paging bar, with the button bar at the
// bottom of the page.
void DeviceTaskPage::initializeUI() {
    // The table has to exist before it is added to the frame's layout below.
    initializeTable();
    setFixedSize(px(720), px(454));
    m_mapper = new QSignalMapper(this);
    m_model = new TarvPagingModel(kRowLimit, this);
    m_paging = new TarvPagingBar(m_model, this);

    m_footbar = new TarvFootbar(this);
    m_footbar->setFixedSize(px(720), px(48));
    m_footbar->setStyleSheet(getStyleSheet("footbar_widget", false));
    m_next = new TarvButton(StrTable::LoadStr(StrTable::btn_next), 0);
    m_back = new TarvButton(StrTable::LoadStr(StrTable::btn_previous), 1);
    for (TarvButton* b : {m_next, m_back}) {
        b->setFixedHeight(px(28));
        b->setFocusPolicy(Qt::StrongFocus);
    }
    // Stays off until a row becomes current; slotCurrentItemChanged switches it.
    m_next->setEnabled(false);
    m_footbar->pushRightWidget(m_back);
    m_footbar->pushRightWidget(m_next);
    m_footbar->init();

    auto* frame = new QWidget(this);
    // The name lets the style sheet address this widget alone. A plain QWidget selector would draw
    // the border around the child widgets too.
    frame->setObjectName(QStringLiteral("WRAPPER"));
    frame->setStyleSheet(
        DPIinfo::getInstance().getScaledStyleSheet(QStringLiteral("QWidget#WRAPPER { border: 1px solid #D2DAE1; }")));
    // Two pixels wider than the 678 of the table and paging bar, leaving one on either side for
    // the border.
    frame->setFixedWidth(px(680));
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    frameLayout->setSpacing(0);
    frameLayout->setContentsMargins(px(1), 0, 0, 0);

    auto* header = new QHBoxLayout;
    header->setSpacing(0);
    header->setContentsMargins(0, 0, 0, 0);
    header->addWidget(headerCell(QString(), 40, 40, "device_table_header_section", frame));
    header->addWidget(headerCell(StrTable::LoadStr(StrTable::table_header_task_name), 150, 134,
                                 "device_table_header_section", frame));
    // Built by hand instead of with headerCell because it also holds the sort button. Its width of
    // 160 must match the third table column.
    auto* deviceCell = new QWidget(frame);
    deviceCell->setFixedSize(px(160), px(28));
    deviceCell->setStyleSheet(getStyleSheet("device_table_header_wrap_section", false));
    auto* deviceLayout = new QHBoxLayout(deviceCell);
    deviceLayout->setContentsMargins(px(12), 0, 0, 0);
    deviceLayout->setSpacing(0);
    const QString deviceText = StrTable::LoadStr(StrTable::table_header_device_name);
    auto* deviceLabel = new QLabel(deviceCell);
    deviceLabel->setTextFormat(Qt::PlainText);
    deviceLabel->setFixedHeight(px(28));
    deviceLabel->setStyleSheet(getStyleSheet("label_no_border", false));
    setElidedText(deviceLabel, deviceText, 144);
    deviceLabel->setToolTip(deviceText);
    // Starts with the upward arrow, the icon slotSectionClicked uses for ascending order.
    m_sort = new TarvIconButton(QStringLiteral("grid_sort_up"));
    deviceLayout->addWidget(deviceLabel);
    deviceLayout->addSpacing(px(4));
    deviceLayout->addWidget(m_sort);
    deviceLayout->addStretch();
    header->addWidget(deviceCell);
    header->addWidget(headerCell(StrTable::LoadStr(StrTable::table_header_backup_type), 150, 134,
                                 "device_table_header_section", frame));
    header->addWidget(headerCell(StrTable::LoadStr(StrTable::table_header_last_restore_point), 178, 162,
                                 "device_table_header_section_last", frame));
    frameLayout->addLayout(header);
    frameLayout->addWidget(m_table);
    auto* pagingRow = new QHBoxLayout;
    pagingRow->setContentsMargins(0, 0, 0, px(1));
    m_paging->setFixedSize(px(678), px(28));
    pagingRow->addWidget(m_paging);
    frameLayout->addLayout(pagingRow);

    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignTop);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addSpacing(px(22));
    layout->addWidget(frame, 0, Qt::AlignHCenter);
    layout->addStretch();
    layout->addWidget(m_footbar);
}

// The page reaches the controller through the hub alone; its own signals are chained to the hub's
// signals of the same name.
void DeviceTaskPage::connectSignal() {
    GlobalConnecter* hub = GlobalConnecter::getInstance();
    connect(m_next, &QPushButton::clicked, this, &DeviceTaskPage::sigChangeToNextPage);
    connect(m_back, &QPushButton::clicked, this, &DeviceTaskPage::sigChangeToPreviousPage);
    // Mouse and arrow keys both move the current item, so this one signal keeps the radio icons
    // and the Next button in step with the selection.
    connect(m_table, &QTableWidget::currentItemChanged, this, &DeviceTaskPage::slotCurrentItemChanged);
    connect(this, &DeviceTaskPage::sigListDeviceTask, hub, &GlobalConnecter::sigListDeviceTask);
    connect(hub, &GlobalConnecter::sigListDeviceTaskDone, this, &DeviceTaskPage::slotListDeviceTaskDone);
    // Refresh asks the server again, while turning a page redraws from the tasks already held.
    connect(m_paging, &TarvPagingBar::sigRefresh, this, &DeviceTaskPage::slotReloadFromServer);
    connect(m_paging, &TarvPagingBar::sigPageChanged, this, &DeviceTaskPage::slotReloadFromCache);
    // The mapper lets a single slot serve the radio buttons of all rows by passing the row number.
    connect(m_mapper, &QSignalMapper::mappedInt, this, &DeviceTaskPage::slotRadioButtonClicked);
    connect(this, &DeviceTaskPage::sigSetSSLAllowUntrust, hub, &GlobalConnecter::sigSetSSLAllowUntrust);
    connect(this, &DeviceTaskPage::sigResetSSLSignature, hub, &GlobalConnecter::sigResetSSLSignature);
    connect(this, &DeviceTaskPage::sigSetChosenDeviceTask, hub, &GlobalConnecter::sigSetChosenDeviceTask);
    connect(m_sort, &QPushButton::clicked, this, &DeviceTaskPage::slotSectionClicked);
}

// m_loaded is cleared first and set by a successful answer. As the reload waits under the mask,
// the value returned tells whether the list arrived.
bool DeviceTaskPage::initializePage() {
    m_validated = false;
    m_loaded = false;
    slotReloadFromServer();
    return m_loaded;
}

void DeviceTaskPage::slotReloadFromServer() {
    // Sent before the mask goes up, because showMask does not return until the answer has hidden
    // it.
    emit sigListDeviceTask();
    WizardUtility::getInstance()->showMask(TarvMessageSheet::Processing,
                                           StrTable::LoadStr(StrTable::msg_retriving_device_task_list));
}

// Runs inside the event loop of the mask. On success it replaces the list and redraws; on failure
// it warns and, for certificate codes, asks what to do.
void DeviceTaskPage::slotListDeviceTaskDone(uint64_t error_code, PObject response) {
    // Taken down first, for failures as well, so the reload's wait can end and the messages below
    // are not shown under the busy text.
    WizardUtility::getInstance()->hideMask();
    if (error_code != 1) {
        showWarningMsg(StrTable::LoadStr(StrTable::app_name), ClientError::toErrorMsg(static_cast<int>(error_code)),
                       parentWidget(), true);
        const CertificateAnswer answer = askCertificateQuestion(error_code, response, parentWidget());
        if (answer == CertificateAnswer::Retry) {
            slotReloadFromServer();
        } else if (answer == CertificateAnswer::Proceed) {
            if (error_code == ClientError::kCertificateChanged) {
                // A changed certificate is handled by resetting the stored signature; the two
                // other certificate codes pin the one just shown.
                emit sigResetSSLSignature();
            } else {
                // Trust exactly the certificate the user was shown, not whatever comes next.
                emit GlobalConnecter::getInstance()->sigPinCertificate(
                    QString::fromStdString(certificateFingerprint(response)));
                // Sent after the pin. Both signals are queued to the same controller, so the
                // fingerprint is in place when the permission arrives.
                emit sigSetSSLAllowUntrust();
            }
        }
        // Without a successful retry, m_tasks and the table keep what they held before the
        // refresh.
        return;
    }
    m_tasks.clear();
    // An answer without a "tasks" array counts as an empty list: the page still loads and its
    // footer says there is no data.
    if (response["tasks"].isArray()) {
        for (const PObject& task : response["tasks"].asArray()) {
            if (isMacTask(task)) m_tasks.push_back(task);
        }
    }
    // A fresh list starts in ascending order, so the flag and the icon are put back even if the
    // user had reversed the sorting.
    m_ascending = true;
    m_sort->setAllIcon(QStringLiteral("grid_sort_up"));
    sortDeviceTasks(m_tasks, true);
    // Counted after the filter: 12 tasks with 3 from Macs give a footer of 3 items, and the paging
    // bar divides those 3 into pages.
    m_count = static_cast<int>(m_tasks.size());
    const QString inner =
        m_count < 1 ? StrTable::LoadStr(StrTable::histroy_no_data)
                    : QString::number(m_count) + QStringLiteral(" ") + StrTable::LoadStr(StrTable::history_items);
    // The paging bar shows its footer as plain text, so the line-height wrapper would be shown as is.
    m_footer = inner;
    m_paging->setItemCount(m_count);
    PagingFooterInfo info;
    info.text = m_footer;
    info.width = 0;
    m_paging->setFooterInfo(info);
    insertDeviceTaskItem();
    // Set for an empty list too; it records that the server answered, not that there is something
    // to choose.
    m_loaded = true;
}

void DeviceTaskPage::slotReloadFromCache() { insertDeviceTaskItem(); }

// Rebuilds the visible page from m_tasks. m_count must equal the size of m_tasks, since it bounds
// the index used below.
void DeviceTaskPage::insertDeviceTaskItem() {
    // Clears the selection as well, so a row has to be picked again after paging, sorting or
    // refreshing.
    m_table->clearContents();
    m_table->setRowCount(0);
    const int start = m_model->startItem();
    // The last page may be short: with 250 tasks, a start of 200 and a limit of 100, end is
    // min(250, 300) = 250, giving rows 0 to 49.
    const int end = std::min(m_count, start + m_model->rowLimit());
    for (int i = start; i < end; ++i) {
        const PObject& task = m_tasks[static_cast<size_t>(i)];
        const int row = i - start;
        m_table->insertRow(row);
        // The cells show widgets, but the table still needs items behind them: currentItemChanged
        // reports items, and with null ones slotCurrentItemChanged would keep Next disabled.
        for (int c = 0; c < 5; ++c)
            m_table->setItem(row, c, new QTableWidgetItem);

        auto* radio = new TarvIconButton(QStringLiteral("radio_button_uncheck"));
        // map() is overloaded, and the empty qOverload picks the version without arguments, which
        // looks up the button that sent the click.
        connect(radio, &QPushButton::clicked, m_mapper, qOverload<>(&QSignalMapper::map));
        // Stores the row on this page, not the position in m_tasks, because slotRadioButtonClicked
        // selects table rows.
        m_mapper->setMapping(radio, row);
        m_table->setCellWidget(row, 0, radio);

        auto* nameCell = new QWidget;
        auto* nameLayout = new QHBoxLayout(nameCell);
        nameLayout->setContentsMargins(px(8), 0, 0, 0);
        nameLayout->setSpacing(px(4));
        auto* icon = new QLabel(nameCell);
        icon->setFixedSize(px(16), px(16));
        icon->setContentsMargins(0, 0, 0, 0);
        // 2 shows the mounted icon and 1 the encrypted one; validatePage refuses a task with
        // status 1. Other values show no icon.
        const int64_t storage = numberMember(task["storage_status"]);
        if (storage == 2) icon->setPixmap(getGlobalImage("icon_mounted", ImageManager::normal));
        if (storage == 1) icon->setPixmap(getGlobalImage("icon_encrypted", ImageManager::normal));
        // Without an icon the name starts beneath its header's text.
        icon->setVisible(storage == 1 || storage == 2);
        auto* name = new QLabel(nameCell);
        name->setTextFormat(Qt::PlainText);
        name->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        name->setStyleSheet(getStyleSheet("device_task_table_label", false));
        // 114 is the header's text width of 134 less the 16 of the icon and the gap of 4.
        setElidedText(name, QString::fromStdString(task["task_name"].asString()), 114);
        name->setToolTip(taskTooltip(task));
        nameLayout->addWidget(icon);
        nameLayout->addWidget(name);
        m_table->setCellWidget(row, 1, nameCell);

        // The host name fills the cell and the address appears in the tooltip.
        QLabel* device = cellLabel(QString::fromStdString(task["device_info"]["host_name"].asString()), 144,
                                   QString::fromStdString(task["device_info"]["host_ip"].asString()));
        // Beneath its header's text, which starts 12 px in rather than 8.
        device->setIndent(px(4));
        m_table->setCellWidget(row, 2, device);
        const QString type = backupTypeText(task);
        m_table->setCellWidget(row, 3, cellLabel(type, 134, type));
        // The dash remains for a task that has no restore point with a start time.
        QString when = QStringLiteral("-");
        if (task["latest_restore_point"].isMap() && task["latest_restore_point"].hasMember("time_start")) {
            const auto secs = static_cast<uint32_t>(numberMember(task["latest_restore_point"]["time_start"]));
            // Converts to local time, so the same restore point reads differently on machines in
            // different time zones.
            when = QDateTime::fromSecsSinceEpoch(secs).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
        }
        m_table->setCellWidget(row, 4, cellLabel(when, 178, when));
    }
}

// Rows outside the table are ignored, and the cast gives null if the first cell holds no radio
// button, so callers need not check either.
void DeviceTaskPage::setRadio(int row, bool checked) {
    if (row < 0 || row >= m_table->rowCount()) return;
    if (auto* radio = qobject_cast<TarvIconButton*>(m_table->cellWidget(row, 0)); radio != nullptr) {
        radio->setAllIcon(checked ? QStringLiteral("radio_button_check") : QStringLiteral("radio_button_uncheck"));
    }
}

// Runs for mouse, keyboard and program changes of the current cell. A null current means nothing
// is chosen, which also disables Next.
void DeviceTaskPage::slotCurrentItemChanged(QTableWidgetItem* current, QTableWidgetItem* previous) {
    if (current != nullptr) {
        m_table->selectRow(current->row());
        setRadio(current->row(), true);
    }
    // Moving within a row, say from column 1 to column 3 of row 4, changes the item but not the
    // row. Without this comparison the icon just checked would be cleared again.
    if (previous != nullptr && (current == nullptr || current->row() != previous->row()))
        setRadio(previous->row(), false);
    m_next->setEnabled(current != nullptr);
}

// The button takes the mouse press itself, so the table does not select the row unless told to
// here.
void DeviceTaskPage::slotRadioButtonClicked(int row) {
    if (row < m_table->rowCount()) {
        m_table->selectRow(row);
        m_next->setEnabled(true);
    }
}

// Reorders m_tasks itself, not just the display, so the index worked out in validatePage still
// points at the task shown. The redraw keeps the current page number but drops the selection.
void DeviceTaskPage::slotSectionClicked() {
    m_ascending = !m_ascending;
    sortDeviceTasks(m_tasks, m_ascending);
    m_sort->setAllIcon(m_ascending ? QStringLiteral("grid_sort_up") : QStringLiteral("grid_sort_down"));
    insertDeviceTaskItem();
}

// Turns the selected row into a task and sends it to the controller. False keeps the user on this
// page.
bool DeviceTaskPage::validatePage() {
    const QModelIndexList rows = m_table->selectionModel()->selectedRows(0);
    // With no row selected the last result counts, and initializePage has reset that to false.
    if (rows.isEmpty()) return m_validated;
    m_validated = true;
    // Pages count from 1 and rows from 0: page 3 with a limit of 100 and row 7 gives 2 * 100 + 7 =
    // 207.
    const size_t index = static_cast<size_t>((m_model->nowPage() - 1) * m_model->rowLimit() + rows.first().row());
    if (index >= m_tasks.size()) return false;
    const PObject& task = m_tasks[index];
    // An encrypted storage cannot be chosen; the user gets a message, and m_validated is taken
    // back so a later call without a selection fails too.
    if (numberMember(task["storage_status"]) == 1) {
        m_validated = false;
        showWarningMsg(StrTable::LoadStr(StrTable::app_name), StrTable::LoadStr(StrTable::err_storage_encrypted),
                       parentWidget(), true);
        return false;
    }
    // The signal has no answer to wait for; the controller receives its own copy of the task
    // through the queue.
    emit sigSetChosenDeviceTask(task);
    return m_validated;
}

// Empties the page when it is left, so that old tasks are not shown while initializePage loads the
// next list.
void DeviceTaskPage::cleanUpPage() {
    m_table->clearContents();
    m_table->setRowCount(0);
    m_next->setEnabled(false);
    // Reset together with m_tasks: a count left above zero would make insertDeviceTaskItem read
    // past the end of the empty list.
    m_count = 0;
    m_tasks.clear();
}

void DeviceTaskPage::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // click() does nothing on a disabled button, so Return without a chosen row has no effect.
        m_next->click();
        return;
    }
    QWidget::keyPressEvent(event);
}
