/*
 * Lists the backup versions of a task on the left and shows the disk layout of the selected one on
 * the right. initializePage asks for the first batch through GlobalConnecter; the reply fills
 * m_list and m_versions, and scrolling down pulls further batches under the token of this visit.
 * Selecting a row makes displayVersionInformation hand that version's layout to DiskManager and
 * DiskMappingManager and rebuild the detail table. validatePage compares macOS generations, asks
 * about a downgrade and emits the chosen version. Row i of m_versions has to stay entry i of
 * m_list, because selection, details and validation all index the list by table row.
 */
#include "recovery-mac/wizard/device-task-version-page.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QScrollBar>
#include <QVBoxLayout>

#include <json/json.h>

#include <algorithm>
#include <cstring>

#include "lib/tmp-name-gen.h"
#include "recovery-mac/disk-info/disk-manager.h"
#include "recovery-mac/disk-info/disk-mapping-manager.h"
#include "recovery-mac/log/wizard-logger.h"
#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/ui/ui-common.h"
#include "recovery-mac/widgets/wizard-utility.h"
#include "recovery-mac/wizard/device-task-page.h"
#include "recovery-mac/wizard/global-connecter.h"
#include "recovery-mac/wizard/page-common.h"
#include "shared-struct/client_error_type.h"
#include "shared-struct/platform/mac/disk-layout.h"
#include "tarvkel-qt/dpiinfo.h"
#include "tarvkel-qt/messagebox.h"
#include "tarvkel-qt/stylemanager.h"
#include "tarvkel-qt/tarvbutton.h"
#include "tarvkel-qt/tarvfootbar.h"
#include "tarvkel-qt/tarvmessagesheet.h"

namespace {
constexpr const char* kComp = "wizard_debug";
// Used as the limit of each request; the offset of the next one is the number of versions already
// listed, so a short batch leaves no gap.
constexpr int kBatch = 100;

// Empty or malformed text gives a null value, so a half-parsed document is dropped. The root of a
// successful parse may still be an array or a scalar, which is why callers test isObject() before
// looking up a member.
Json::Value parseJson(const std::string& text) {
    Json::Value doc;
    Json::Reader reader;
    if (text.empty() || !reader.parse(text, doc, true)) return Json::Value();
    return doc;
}

// Leading decimal digits of a text as a number; -1 when there are none (never throws).
int leadingNumber(const std::string& text) {
    // Stops after six digits, which keeps value far below the int limit: "1234567" gives 123456,
    // "13.4" gives 13 and "X 10" gives -1.
    size_t i = 0;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i < 6)
        value = value * 10 + (text[i++] - '0');
    return i == 0 ? -1 : value;
}

// The local layout of the reply into the disk manager (filtered there).
void initLocalLayout(const Json::Value& value) { Recovery::DiskManager::getInstance().initLocal(value); }

// The chosen version's backed-up layout into the disk manager, then both
// layouts to the mapping manager, which starts a fresh plan from them.
void initRemoteLayout(const Json::Value& deviceSpec, const PObject& mountMap, const std::string& arch) {
    Recovery::DiskManager& disks = Recovery::DiskManager::getInstance();
    // initRemote has to run before the layouts are read on the next line; otherwise the mapping
    // plan would start from the version selected before.
    disks.initRemote(deviceSpec, mountMap, arch);
    Recovery::DiskMappingManager::getInstance().initialize(disks.localDiskLayout(), disks.remoteDiskLayout());
}

// Builds a table with no rows that sits inside one cell of m_detail. It has no scroll bars of its
// own, so the caller must make the outer row tall enough for all its rows or the last ones are cut
// off.
QTableWidget* innerTable(int columns, int rowHeight, const char* style, QWidget* parent) {
    auto* t = new QTableWidget(0, columns, parent);
    t->verticalHeader()->setDefaultSectionSize(px(rowHeight));
    t->setStyleSheet(getStyleSheet(style, false));
    t->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    t->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    t->setFocusPolicy(Qt::NoFocus);
    t->setSelectionMode(QAbstractItemView::NoSelection);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->setShowGrid(false);
    t->horizontalHeader()->hide();
    t->verticalHeader()->hide();
    t->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    t->setContentsMargins(0, 0, 0, 0);
    return t;
}
}  // namespace

// Maps majors 10 to 14 onto 1 to 5 (10 gives 1, 13 gives 4) and all others onto 0, which means
// unknown. Generations are compared with <, so they must keep rising with the release.
int osGenerationOfMajor(int major) { return major >= 10 && major <= 14 ? major - 9 : 0; }

// Reads the major from the text between "Mac OS " and the first parenthesis: "Mac OS 13.4 (build)"
// gives 13 and so generation 4. Without a parenthesis, without the prefix, or with something other
// than a digit after it, the result is 0.
int deviceOsGeneration(const std::string& deviceVersion) {
    const size_t paren = deviceVersion.find('(');
    if (paren == std::string::npos) return 0;
    const std::string head = deviceVersion.substr(0, paren);
    const size_t at = head.find("Mac OS ");
    if (at == std::string::npos) return 0;
    // Skips the seven characters of "Mac OS ", so the number has to follow at once.
    const int major = leadingNumber(head.substr(at + 7));
    return major < 0 ? 0 : osGenerationOfMajor(major);
}

// Takes the part before the first dot: "12.6.1" gives 12 and so generation 3. Text without a dot
// is used whole, since find then returns npos; empty text gives 0.
int backupOsGeneration(const std::string& macOsVer) {
    const int major = leadingNumber(macOsVer.substr(0, macOsVer.find('.')));
    return major < 0 ? 0 : osGenerationOfMajor(major);
}

// Copies each version's spec out of the reply's separate device_specs map into the version itself
// as device_spec_str. Call it before pushBackupVersion, which copies the versions into m_list; the
// selection and the downgrade check later read the spec from there.
void VersionRepacker::repackVersion(PObject& reply) {
    if (!reply["versions"].isArray()) return;
    for (PObject& version : reply["versions"].asArray()) {
        // The map is keyed by the decimal text of the id, so version 12 is looked up as "12".
        const std::string key = std::to_string(version["version_id"].asUInt64());
        // A version without a spec is skipped here but stays in the reply, so it is still listed,
        // just without a device_spec_str.
        if (!reply["device_specs"].isMap() || !reply["device_specs"].hasMember(key)) {
            WLOG_INFO(kComp, "Device spec doesn't exist with version id '%s'", key.c_str());
            continue;
        }
        const PObject& spec = reply["device_specs"][key];
        std::string text;
        if (spec.isBuffer()) {
            const auto& buffer = spec.asBuffer();
            const char* data = buffer.data();
            // A buffer may or may not end in a NUL. strnlen cuts at the first one and otherwise
            // stops at the buffer's length, so no byte past the end is read; a null pointer gives
            // empty text.
            text.assign(data, data == nullptr ? 0 : strnlen(data, buffer.length()));
        } else if (spec.isString()) {
            text = spec.asString();
        }
        if (text.empty()) {
            WLOG_WARNING(kComp, "Retrieve device spec failure with version id '%s'", key.c_str());
            continue;
        }
        version["device_spec_str"] = text;
    }
}

// initializeUI comes first because connectSignal uses the buttons, the mapper and the selection
// model it creates. localOsGeneration is on the scale of osGenerationOfMajor, as validatePage
// compares the two directly.
DeviceTaskVersionPage::DeviceTaskVersionPage(int localOsGeneration, QWidget* parent) : WizardPage(parent) {
    initializeUI();
    connectSignal();
    m_localOs = localOsGeneration;
    // m_list has to be an array from the start: appending, counting and scrolling all call
    // asArray() on it.
    m_list = PObject(PObject::array_type{});
}

DeviceTaskVersionPage::~DeviceTaskVersionPage() = default;

// Creates the version list and the detail table, before initializeUI puts them into its layouts.
void DeviceTaskVersionPage::initializeTableBody() {
    m_versions = new QTableWidget(0, 2, this);
    m_versions->setColumnWidth(0, px(38));
    // The time column takes what the 38 of the radio column leaves of the 192 inside the frame
    // (200 less two margins of 4).
    m_versions->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    m_versions->setColumnWidth(1, px(152));
    m_versions->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_versions->horizontalScrollBar()->setEnabled(false);
    m_versions->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_versions->setFocusPolicy(Qt::NoFocus);
    m_versions->horizontalHeader()->hide();
    m_versions->verticalHeader()->hide();
    // With single selection over whole rows, validatePage can take the first selected row as the
    // user's choice.
    m_versions->setSelectionMode(QAbstractItemView::SingleSelection);
    m_versions->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_versions->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_versions->setTextElideMode(Qt::ElideRight);
    m_versions->setShowGrid(false);
    m_versions->setObjectName(QStringLiteral("VERSION"));
    m_versions->setStyleSheet(getStyleSheet("version_table_body", false));
    m_versions->verticalScrollBar()->setStyleSheet(getStyleSheet("version_table_scrollbar", false));

    m_detail = new QTableWidget(0, 1, this);
    m_detail->setFixedSize(px(477), px(305));
    m_detail->setColumnWidth(0, px(477));
    m_detail->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_detail->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_detail->horizontalScrollBar()->setEnabled(false);
    // A container's volumes share one tall row here, so scrolling by item would jump over whole
    // containers; scrolling by pixel reaches every line.
    m_detail->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_detail->setFocusPolicy(Qt::NoFocus);
    m_detail->horizontalHeader()->hide();
    m_detail->verticalHeader()->hide();
    m_detail->setSelectionMode(QAbstractItemView::NoSelection);
    m_detail->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_detail->setTextElideMode(Qt::ElideRight);
    m_detail->setShowGrid(false);
    m_detail->setObjectName(QStringLiteral("VERSION_INFO"));
    m_detail->setStyleSheet(getStyleSheet("version_info_table_body", false));
    m_detail->verticalScrollBar()->setStyleSheet(getStyleSheet("component.scrollbar", false));
    m_detail->setContentsMargins(0, 0, 0, 0);
}

// Widths add up from the page inwards: 720 less two margins of 20 leaves 680 for the 678 main
// frame, which holds the 200 version frame and the 477 detail table. In height, 20 + 334 + 12 + 48
// make 414 of 454, and the stretch takes the other 40, keeping the footbar at the bottom.
void DeviceTaskVersionPage::initializeUI() {
    initializeTableBody();
    setFixedSize(px(720), px(454));
    m_mapper = new QSignalMapper(this);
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

    const DPIinfo& dpi = DPIinfo::getInstance();
    auto* mainFrame = new QWidget(this);
    mainFrame->setObjectName(QStringLiteral("MAINWRAPPER"));
    mainFrame->setStyleSheet(dpi.getScaledStyleSheet(QStringLiteral(
        "QWidget#MAINWRAPPER { background-color: white; border: 1px solid #D2DAE1; border-left: none;}")));
    mainFrame->setFixedSize(px(678), px(334));
    mainFrame->setContentsMargins(0, 0, 0, 0);
    auto* mainLayout = new QHBoxLayout(mainFrame);
    mainLayout->setAlignment(Qt::AlignLeft);
    mainLayout->setSpacing(0);
    mainLayout->setContentsMargins(0, 0, 0, 0);
    auto* versionFrame = new QWidget(mainFrame);
    versionFrame->setObjectName(QStringLiteral("VERSIONWRAPPER"));
    versionFrame->setStyleSheet(
        dpi.getScaledStyleSheet(QStringLiteral("QWidget#VERSIONWRAPPER{ border: 1px solid #D2DAE1; }")));
    versionFrame->setFixedSize(px(200), px(334));
    auto* versionLayout = new QHBoxLayout(versionFrame);
    versionLayout->setContentsMargins(px(4), px(4), px(4), px(4));
    versionLayout->setSpacing(0);
    versionLayout->addWidget(m_versions);
    auto* detailColumn = new QVBoxLayout;
    detailColumn->setAlignment(Qt::AlignTop);
    detailColumn->setSpacing(0);
    // One pixel at the top keeps the detail table from covering the border of the main frame.
    detailColumn->setContentsMargins(0, px(1), 0, 0);
    detailColumn->addWidget(m_detail);
    mainLayout->addWidget(versionFrame);
    mainLayout->addLayout(detailColumn);

    auto* content = new QVBoxLayout;
    content->setAlignment(Qt::AlignTop);
    content->setSpacing(0);
    content->setContentsMargins(px(20), 0, px(20), 0);
    content->addSpacing(px(20));
    content->addWidget(mainFrame);

    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignTop);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(content);
    layout->addSpacing(px(12));
    layout->addStretch();
    layout->addWidget(m_footbar);
}

// Requests leave as signals of this page that the hub passes on, and replies come back as hub
// signals, so the page holds no connection of its own. It runs once from the constructor; a second
// run would double every request and reply.
void DeviceTaskVersionPage::connectSignal() {
    GlobalConnecter* hub = GlobalConnecter::getInstance();
    connect(m_next, &QPushButton::clicked, this, &DeviceTaskVersionPage::sigChangeToNextPage);
    connect(m_back, &QPushButton::clicked, this, &DeviceTaskVersionPage::sigChangeToPreviousPage);
    connect(m_mapper, &QSignalMapper::mappedInt, this, &DeviceTaskVersionPage::slotRadioButtonClicked);
    connect(m_versions->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &DeviceTaskVersionPage::slotVersionTableScroll);
    connect(this, &DeviceTaskVersionPage::sigSetSSLAllowUntrust, hub, &GlobalConnecter::sigSetSSLAllowUntrust);
    connect(this, &DeviceTaskVersionPage::sigResetSSLSignature, hub, &GlobalConnecter::sigResetSSLSignature);
    connect(this, &DeviceTaskVersionPage::sigListTaskVersion, hub, &GlobalConnecter::sigListTaskVersion);
    connect(hub, &GlobalConnecter::sigListTaskVersionDone, this, &DeviceTaskVersionPage::slotListTaskVersionDone);
    connect(this, &DeviceTaskVersionPage::sigPullTaskVersion, hub, &GlobalConnecter::sigPullTaskVersion);
    connect(hub, &GlobalConnecter::sigPullTaskVersionDone, this, &DeviceTaskVersionPage::slotPullTaskVersionDone);
    // Follows the current row, so a click on a row and a click on its radio button, which selects
    // the row, end in the same slot.
    connect(m_versions->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &DeviceTaskVersionPage::displayVersionInformation);
    connect(this, &DeviceTaskVersionPage::sigSetChosenTaskVersion, hub, &GlobalConnecter::sigSetChosenTaskVersion);
}

// Describes one batch, newest first: offset 200 asks for entries 200 to 299. Both the first
// request and the pulls use it, since an offset means the same thing only while order and status
// filter do not change.
PObject DeviceTaskVersionPage::pageFilter(int offset) {
    PObject filter;
    filter["offset"] = offset;
    filter["limit"] = kBatch;
    filter["order_by"] = "time_start";
    filter["direction"] = "DESC";
    filter["version_status"] = PObject(PObject::array_type{PObject(3), PObject(5)});
    return filter;
}

// Returns true once a reply has set m_loaded. The flag is read directly after showMask, so the
// reply has to be handled before that call returns.
bool DeviceTaskVersionPage::initializePage() {
    m_loaded = false;
    // Marks the pulls of this visit. cleanUpPage clears it, so a pull reply that arrives after the
    // page was left matches no current token and is dropped.
    m_token = QString::fromStdString(
        TmpNameGen::getInstance().getTmpPath(std::to_string(QDateTime::currentSecsSinceEpoch())));
    emit sigListTaskVersion(pageFilter(0));
    WizardUtility::getInstance()->showMask(TarvMessageSheet::Processing,
                                           StrTable::LoadStr(StrTable::msg_retriving_task_version_list));
    if (!m_loaded) return false;
    updateGeometry();
    return true;
}

// Handles the reply to the first batch. m_loaded decides whether initializePage succeeds: it is
// set on success and for 0x9003, where the page opens with an explanation over it, and stays false
// on the other paths.
void DeviceTaskVersionPage::slotListTaskVersionDone(uint64_t error_code, PObject response) {
    WizardUtility::getInstance()->hideMask();
    // Kept for slotVersionTableScroll, which stops pulling when this many versions are listed;
    // pull replies do not change it.
    m_total = static_cast<int>(numberMember(response["total"]));
    // None of the answers sets m_loaded here. Retry sends the same first request again and its
    // reply returns to this slot; Cancel just ends the attempt.
    if (error_code == ClientError::kUntrustedCertificate || error_code == ClientError::kCertificateChanged ||
        error_code == ClientError::kHostNameMismatch) {
        const CertificateAnswer answer = askCertificateQuestion(error_code, response, parentWidget());
        if (answer == CertificateAnswer::Retry) {
            emit sigListTaskVersion(pageFilter(0));
            WizardUtility::getInstance()->showMask(TarvMessageSheet::Processing,
                                                   StrTable::LoadStr(StrTable::msg_retriving_task_version_list));
        } else if (answer == CertificateAnswer::Proceed) {
            // A changed certificate conflicts with a signature kept from before, so that one is
            // reset; for the other two codes the shown fingerprint is pinned ahead of the
            // permission.
            if (error_code == ClientError::kCertificateChanged) {
                emit sigResetSSLSignature();
            } else {
                // Trust exactly the certificate the user was shown, not whatever comes next.
                emit GlobalConnecter::getInstance()->sigPinCertificate(
                    QString::fromStdString(certificateFingerprint(response)));
                emit sigSetSSLAllowUntrust();
            }
        }
        return;
    }
    // Counts as loaded although nothing was listed, so the user sees the message on the page
    // rather than being held on the one before.
    if (error_code == 0x9003) {
        showCustomMask(0x9003);
        m_loaded = true;
        return;
    }
    if (error_code != 1) {
        showWarningMsg(StrTable::LoadStr(StrTable::app_name), ClientError::toErrorMsg(static_cast<int>(error_code)),
                       parentWidget(), true);
        return;
    }
    // Repacking must come before the push, which copies the versions into m_list; a spec added to
    // the reply afterwards would not reach the list.
    VersionRepacker::repackVersion(response);
    pushBackupVersion(response);
    // Needs the push to be done: the count tells whether anything can be picked, and the mask text
    // depends on whether there are rows at all.
    if (m_choosable == 0) showCustomMask(1);
    // Has to be in place before a row is selected, since initRemoteLayout passes the local layout
    // on to the mapping manager.
    if (response.hasMember("local_layout_str")) initLocalLayout(parseJson(response["local_layout_str"].asString()));
    // Fallback for the downgrade check when a version's own spec names no usable macOS version.
    m_deviceOs = ::deviceOsGeneration(response["device_version"].asString());
    m_loaded = true;
}

// Appends a further batch. A failure is just logged: m_list has not grown, so the next pull asks
// for the same offset again.
void DeviceTaskVersionPage::slotPullTaskVersionDone(uint64_t error_code, PObject response, const QString& token) {
    // A reply from an earlier visit must not add rows to this task's list. It also leaves
    // m_pulling alone, as that flag belongs to the request of the current visit.
    if (token != m_token) return;
    if (error_code == 1) {
        VersionRepacker::repackVersion(response);
        pushBackupVersion(response);
    } else {
        WLOG_WARNING(kComp, "Pull version failure, error: %s",
                     ClientError::toErrorMsg(static_cast<int>(error_code)).toStdString().c_str());
    }
    m_pulling = false;
}

// A version counts as choosable unless the server set version_disable to true; a missing flag does
// not block it.
bool DeviceTaskVersionPage::versionIsChoosable(const PObject& version) {
    return !(version.hasMember("version_disable") && version["version_disable"].asBool());
}

// Appends one batch to m_list and m_versions in step. Existing rows are not re-sorted, so the
// overall order relies on each pulled batch being older than the rows before it, as pageFilter
// requests.
void DeviceTaskVersionPage::pushBackupVersion(PObject& reply) {
    if (!reply["versions"].isArray()) return;
    // Sorts a copy and leaves the reply as it is. Newest comes first, and versions with equal
    // start times keep the order the server gave them.
    auto versions = reply["versions"].asArray();
    std::stable_sort(versions.begin(), versions.end(), [](const PObject& a, const PObject& b) {
        return static_cast<uint64_t>(numberMember(a["time_start"])) >
               static_cast<uint64_t>(numberMember(b["time_start"]));
    });
    for (const PObject& version : versions) {
        m_list.asArray().push_back(version);
        const int row = m_versions->rowCount();
        m_versions->insertRow(row);
        auto* radioItem = new QTableWidgetItem;
        auto* timeItem = new QTableWidgetItem;
        m_versions->setItem(row, 0, radioItem);
        m_versions->setItem(row, 1, timeItem);
        auto* radio = new TarvIconButton(QStringLiteral("radio_button_uncheck"));
        connect(radio, &QPushButton::clicked, m_mapper, qOverload<>(&QSignalMapper::map));
        // The fixed row number stays right because rows are added at the end and removed all at
        // once; inserting or deleting in the middle would make radios select the wrong version.
        m_mapper->setMapping(radio, row);
        m_versions->setCellWidget(row, 0, radio);
        // Whole seconds since the epoch, shown in the local time zone of this Mac.
        const auto secs = static_cast<qint64>(numberMember(version["time_start"]));
        auto* label = new QLabel(QDateTime::fromSecsSinceEpoch(secs).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
        label->setStyleSheet(getStyleSheet("text_12px_505A64", false));
        m_versions->setCellWidget(row, 1, label);
        if (!versionIsChoosable(version)) {
            // Both routes to a selection have to be closed: the item flags stop clicks on the row,
            // and the disabled radio stops the mapper, which would otherwise call selectRow.
            for (QTableWidgetItem* item : {radioItem, timeItem}) {
                item->setFlags(item->flags() & ~(Qt::ItemIsSelectable | Qt::ItemIsEnabled));
            }
            radio->setEnabled(false);
            label->setEnabled(false);
            if (version.hasMember("version_disable_reason")) {
                label->setToolTip(plainToolTip(QString::fromStdString(version["version_disable_reason"].asString())));
            }
        } else {
            ++m_choosable;
        }
    }
}

// Pulls the next batch when the user scrolls further down than before. With a maximum of 800 that
// starts at 100, so rows arrive well before the end is reached. For a total of 250 the offsets are
// 100 and 200, then listed equals m_total and it stops.
void DeviceTaskVersionPage::slotVersionTableScroll(int value) {
    // Scrolling up, or back down over ground already covered, asks for nothing. The mark also
    // rises while a pull is running, so afterwards it takes a move beyond it to trigger the next.
    if (value <= m_highestScroll) return;
    m_highestScroll = value;
    if (m_pulling) return;
    const int listed = static_cast<int>(m_list.asArray().size());
    if (listed < m_total && value >= m_versions->verticalScrollBar()->maximum() / 8) {
        emit sigPullTaskVersion(pageFilter(listed), m_token);
        m_pulling = true;
    }
}

// Runs on each change of the current row: swaps the radio icons, makes the row the chosen version,
// gives its layout to the disk managers and rebuilds the detail table with a header row and a
// content row per container.
void DeviceTaskVersionPage::displayVersionInformation(const QModelIndex& current, const QModelIndex& previous) {
    const int row = current.row();
    // The index is invalid when the table is emptied, as in cleanUpPage; the details then go blank
    // and the disk managers keep what they have.
    if (row < 0 || row >= static_cast<int>(m_list.asArray().size())) {
        m_detail->clearContents();
        m_detail->setRowCount(0);
        return;
    }
    if (auto* radio = qobject_cast<TarvIconButton*>(m_versions->cellWidget(row, 0)); radio != nullptr) {
        radio->setAllIcon(QStringLiteral("radio_button_check"));
    }
    if (previous.isValid() && previous.row() != row) {
        if (auto* radio = qobject_cast<TarvIconButton*>(m_versions->cellWidget(previous.row(), 0)); radio != nullptr) {
            radio->setAllIcon(QStringLiteral("radio_button_uncheck"));
        }
    }
    m_detail->clearContents();
    m_detail->setRowCount(0);
    m_chosen = m_list[static_cast<size_t>(row)];
    const Json::Value doc = parseJson(m_chosen["device_spec_str"].asString());
    // Any "arm" within os_name selects "arm"; everything else, an empty name included, counts as
    // "intel".
    const std::string arch = m_chosen["os_name"].asString().find("arm") != std::string::npos ? "arm" : "intel";
    // Looking up a name in a JSON array is an error in jsoncpp, so a document that is not an
    // object is replaced by a null spec.
    initRemoteLayout(doc.isObject() ? doc["device_spec"] : Json::Value(), m_chosen["volume_mount_map"], arch);

    const DiskLayout remote = Recovery::DiskManager::getInstance().remoteDiskLayout();
    const QString textStyle = getStyleSheet("text_12px_505A64", false);
    const QString suffixStyle = getStyleSheet("text_12px_96A0AA", false);
    for (const auto& [disk, container] : remote.apfs_containers) {
        int r = m_detail->rowCount();
        m_detail->insertRow(r);
        m_detail->setRowHeight(r, px(28));
        auto* header = innerTable(3, 27, "version_info_inner_header_table", m_detail);
        insertVersionInfoHeader(
            header, {StrTable::LoadStr(StrTable::desc_container) + QStringLiteral(" ") + QString::number(disk),
                     StrTable::LoadStr(StrTable::desc_disk_capacity).arg(bytesToHumanReadable(container.total_size))});
        header->resizeColumnsToContents();
        m_detail->setItem(r, 0, new QTableWidgetItem);
        m_detail->setCellWidget(r, 0, header);

        r = m_detail->rowCount();
        m_detail->insertRow(r);
        const int lines = static_cast<int>(container.apfs_volume_groups.size() + container.apfs_volumes.size());
        // The inner table cannot scroll, so the outer row is sized from its line count: two groups
        // and one volume make 3 lines, which at a scale of 1 is 84 plus 9 spare pixels, 93 in all.
        m_detail->setRowHeight(r, static_cast<int>(28 * lines * DPIinfo::getInstance().getDPI()) + 9);
        auto* content = innerTable(1, 28, "version_info_inner_content_table", m_detail);
        content->setColumnWidth(0, px(465));
        for (const APFSVolumeGroup& group : container.apfs_volume_groups) {
            VolumeInfo system;
            // A group whose system index names none of its volumes is still listed, without a name.
            const bool hasSystem = group.getSystemAPFSVolume(system);
            const QString systemName = hasSystem ? QString::fromStdString(system.alias_name) : QString();
            const auto dataIdx = group.data_volume_idx;
            QString text;
            // The index comes from the backup, so it is checked against the group before use; a
            // group without a valid data volume is shown by its system name and size alone.
            if (dataIdx >= 0 && static_cast<size_t>(dataIdx) < group.apfs_volumes.size()) {
                const VolumeInfo& data = group.apfs_volumes[static_cast<size_t>(dataIdx)];
                // The size of every member, as the mapping and Migration Assistant pages show it.
                text = QStringLiteral("%1, %2 (%3)")
                           .arg(systemName, QString::fromStdString(data.alias_name),
                                bytesToHumanReadable(group.getUsedSize()));
            } else {
                text = QStringLiteral("%1 (%2)").arg(systemName, bytesToHumanReadable(group.getUsedSize()));
            }
            const QString suffix = group.is_boot_volume_group
                                       ? QStringLiteral(" - ") + StrTable::LoadStr(StrTable::desc_system_volume)
                                       : QString();
            insertVersionInfoContent(content, text, textStyle, suffix, suffixStyle);
        }
        for (const VolumeInfo& volume : container.apfs_volumes) {
            // Passing both values to one arg() call fills the markers in a single pass. With
            // chained calls a volume named "%2" would be replaced by the size.
            insertVersionInfoContent(content,
                                     QStringLiteral("%1 (%2)").arg(QString::fromStdString(volume.alias_name),
                                                                   bytesToHumanReadable(volume.used_size)),
                                     textStyle, QString(), suffixStyle);
        }
        m_detail->setItem(r, 0, new QTableWidgetItem);
        m_detail->setCellWidget(r, 0, content);
    }
    // Volumes the disk manager reports as having no snapshot get one note each, in a single extra
    // row below the containers.
    const std::vector<std::string> unrestorable = Recovery::DiskManager::getInstance().remoteWithoutSnapshot();
    if (!unrestorable.empty()) {
        const int r = m_detail->rowCount();
        m_detail->insertRow(r);
        auto* content = innerTable(1, 28, "version_info_inner_content_table", m_detail);
        content->setColumnWidth(0, px(465));
        // The note wraps: in some languages the sentence is wider than the column.
        int height = 0;
        for (const std::string& name : unrestorable) {
            insertVersionInfoContent(
                content, StrTable::LoadStr(StrTable::desc_volume_no_snapshot).arg(QString::fromStdString(name)),
                suffixStyle, QString(), suffixStyle);
            const int row = content->rowCount() - 1;
            if (auto* note = content->cellWidget(row, 0)->findChild<QLabel*>()) {
                note->setWordWrap(true);
                note->setFixedWidth(px(465));
                // Applies the style sheet now, so that heightForWidth measures the wrapped text in
                // its final font rather than the default one.
                note->ensurePolished();
                content->setRowHeight(row, std::max(px(28), note->heightForWidth(px(465)) + px(6)));
            }
            // Note heights differ with wrapping, so the outer row gets their real sum instead of a
            // line count times 28.
            height += content->rowHeight(row);
        }
        m_detail->setRowHeight(r, height + 9);
        m_detail->setItem(r, 0, new QTableWidgetItem);
        m_detail->setCellWidget(r, 0, content);
    }
    updateGeometry();
}

// Returns the detail table as text, one string per inner row. Labels in a row are joined by " | ",
// so a volume line with a suffix gives two parts. Outer rows whose cell holds no table are
// skipped.
QStringList DeviceTaskVersionPage::detailLines() const {
    QStringList lines;
    for (int r = 0; r < m_detail->rowCount(); ++r) {
        QWidget* cell = m_detail->cellWidget(r, 0);
        if (cell == nullptr) continue;
        auto* inner = qobject_cast<QTableWidget*>(cell);
        if (inner == nullptr) continue;
        for (int ir = 0; ir < inner->rowCount(); ++ir) {
            QStringList parts;
            for (int c = 0; c < inner->columnCount(); ++c) {
                if (QWidget* w = inner->cellWidget(ir, c)) {
                    for (const QLabel* l : w->findChildren<QLabel*>())
                        parts << l->text();
                }
            }
            lines << parts.join(QStringLiteral(" | "));
        }
    }
    return lines;
}

// Adds one row with a label per text and widens the table if there are more texts than columns;
// spare columns stay empty.
void DeviceTaskVersionPage::insertVersionInfoHeader(QTableWidget* table, const QList<QString>& texts) {
    const int row = table->rowCount();
    table->insertRow(row);
    if (table->columnCount() < texts.size()) table->setColumnCount(static_cast<int>(texts.size()));
    for (int i = 0; i < texts.size(); ++i) {
        auto* wrapper = new QWidget;
        wrapper->setFixedHeight(px(28));
        wrapper->setStyleSheet(QStringLiteral("QWidget { border: none; }"));
        auto* layout = new QVBoxLayout(wrapper);
        layout->setSpacing(0);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* label = new QLabel(texts[i], wrapper);
        label->setAlignment(Qt::AlignCenter);
        label->setFixedHeight(px(16));
        QString style = getStyleSheet("version_info_header_12px", false);
        // The last text gets the style without a border in place of the base style, and those
        // between first and last get padding on top of it. With the two texts used for a
        // container, the first keeps the plain style and the second has no border; a single text
        // would keep the plain one.
        if (i > 0 && i < texts.size() - 1) style += getStyleSheet("version_info_header_padding_left", false);
        if (i > 0 && i == texts.size() - 1) style = getStyleSheet("version_info_header_12px_no_border", false);
        label->setStyleSheet(style);
        layout->addWidget(label);
        table->setItem(row, i, new QTableWidgetItem);
        table->setCellWidget(row, i, wrapper);
    }
}

// Adds one line to an inner table: the text and, if it is not empty, a suffix in its own label so
// that it can have another colour.
void DeviceTaskVersionPage::insertVersionInfoContent(QTableWidget* table, const QString& text, const QString& textStyle,
                                                     const QString& suffix, const QString& suffixStyle) {
    const int row = table->rowCount();
    table->insertRow(row);
    auto* wrapper = new QWidget;
    wrapper->setStyleSheet(QStringLiteral("QWidget { border: none; }"));
    auto* layout = new QHBoxLayout(wrapper);
    layout->setAlignment(Qt::AlignLeft);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* main = new QLabel(text, wrapper);
    // Volume names come from the backup. Left to guess, QLabel would render a name that looks like
    // markup as rich text instead of showing its characters.
    main->setTextFormat(Qt::PlainText);
    main->setStyleSheet(textStyle);
    layout->addWidget(main);
    if (!suffix.isEmpty()) {
        auto* tail = new QLabel(suffix, wrapper);
        tail->setStyleSheet(suffixStyle);
        layout->addWidget(tail);
    }
    table->setItem(row, 0, new QTableWidgetItem);
    table->setCellWidget(row, 0, wrapper);
}

// Can be called with no mask up. The message sheet is a child of the frame and is deleted with it,
// so both pointers are cleared together; deleteLater puts the deletion off until control is back
// in the event loop.
void DeviceTaskVersionPage::hideCustomMask() {
    if (m_maskFrame) {
        m_maskFrame->hide();
        m_maskFrame->deleteLater();
    }
    m_maskFrame = nullptr;
    m_mask = nullptr;
    m_maskText.clear();
}

// Covers both tables with a message and replaces a mask already showing. For code 1 the text
// depends on the rows: none at all, or rows of which none can be chosen. It therefore has to run
// after the batch was pushed.
void DeviceTaskVersionPage::showCustomMask(int code) {
    hideCustomMask();
    if (code == 0x9003) {
        m_maskText = StrTable::LoadStr(StrTable::err_no_target_database);
    } else if (code == 1) {
        m_maskText = StrTable::LoadStr(m_versions->rowCount() == 0 ? StrTable::no_available_data
                                                                   : StrTable::no_available_version);
    }
    m_maskFrame = new QFrame(this);
    QPalette palette = m_maskFrame->palette();
    QColor white(Qt::white);
    // About 0.69 opaque (44975 of 65535), so the tables still show faintly through the mask.
    white.setAlphaF(static_cast<float>(0xAFAF) / 0xFFFF);
    palette.setColor(QPalette::Window, white);
    m_maskFrame->setPalette(palette);
    m_maskFrame->setAutoFillBackground(true);
    // Two less than the 678 by 334 main frame in each direction and placed at 21, its margin of 20
    // plus one pixel, so the border stays visible around the mask.
    m_maskFrame->setFixedSize(px(676), px(332));
    m_maskFrame->move(px(21), px(21));
    auto* layout = new QHBoxLayout(m_maskFrame);
    m_mask = new TarvMessageSheet(TarvMessageSheet::Processing, m_maskText, m_maskFrame);
    m_mask->setFixedSize(px(512), px(140));
    layout->addWidget(m_mask);
    m_maskFrame->show();
    m_mask->show();
}

// The radio button is a cell widget and takes the click itself, so the row has to be selected
// here; that changes the current row and leads to displayVersionInformation.
void DeviceTaskVersionPage::slotRadioButtonClicked(int row) { m_versions->selectRow(row); }

// Returns false, keeping the user on the page, when no row is selected or a downgrade is not
// confirmed. On success the version goes to the hub before true is returned.
bool DeviceTaskVersionPage::validatePage() {
    const QModelIndexList rows = m_versions->selectionModel()->selectedRows(0);
    if (rows.isEmpty()) return false;
    const size_t row = static_cast<size_t>(rows.first().row());
    if (row >= m_list.asArray().size()) return false;
    const PObject& version = m_list[row];
    const Json::Value doc = parseJson(version["device_spec_str"].asString());
    int backup = 0;
    if (doc.isObject() && doc["device_spec"].isObject() && doc["device_spec"]["mac_os_ver"].isString()) {
        backup = backupOsGeneration(doc["device_spec"]["mac_os_ver"].asString());
    }
    // The version's own macOS wins over the device's, which may have been upgraded since that
    // backup. If both are unknown, compared is 0 and no question is asked.
    const int compared = backup != 0 ? backup : m_deviceOs;
    WLOG_DEBUG(kComp, "[Downgrade check] local version: %d, devcie version: %d, backup version: %d", m_localOs,
               m_deviceOs, backup);
    // Asks when the backup comes from a newer generation: with 13 here (4) and a backup of "14.2"
    // (5), 4 < 5 holds. Equal or older backups pass without a question.
    if (m_localOs < compared) {
        const int answer = showConfirmMsgCustomBtn(
            StrTable::LoadStr(StrTable::app_name), StrTable::LoadStr(StrTable::err_downgrade_restore),
            MsgBoxCustomBtnText(StrTable::LoadStr(StrTable::btn_continue), StrTable::LoadStr(StrTable::btn_cancel)),
            parentWidget(), true);
        // Only the continue button counts as consent; any other way of ending the dialog leaves
        // the version unsent.
        if (answer != QMessageBox::Apply) return false;
    }
    emit sigSetChosenTaskVersion(version);
    return true;
}

// Returns the page to its empty state so that another task can be listed. m_loaded is reset by
// initializePage, and m_deviceOs is overwritten by the next successful list.
void DeviceTaskVersionPage::cleanUpPage() {
    for (QTableWidget* t : {m_versions, m_detail}) {
        t->clearContents();
        t->setRowCount(0);
        t->scrollToTop();
    }
    m_total = 0;
    m_choosable = 0;
    m_list = PObject(PObject::array_type{});
    m_chosen = PObject();
    // A pull still under way carries the old token, so its reply is dropped by
    // slotPullTaskVersionDone; this is also why m_pulling can be reset without waiting for it.
    m_token.clear();
    m_highestScroll = 0;
    m_pulling = false;
    hideCustomMask();
}

// Return and the keypad's Enter act as a click on Next, so they take the same route as the mouse
// and do nothing while the button is disabled. Other keys go to QWidget.
void DeviceTaskVersionPage::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        m_next->click();
        return;
    }
    QWidget::keyPressEvent(event);
}
