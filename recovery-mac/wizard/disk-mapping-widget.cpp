/*
 * Builds a column of the container mapping page from the plan in DiskMappingManager: each
 * container picture becomes a box, and each record in it a row whose colours and control follow
 * its display type. Ticks, moves and removals leave the rows as GlobalConnecter signals, and
 * sigUpdateDiskMapping makes a column ask the manager for new pictures and rebuild its boxes.
 * Building a source row also writes to the plan, taking its record out, so rebuilding a source
 * column clears its selection. Replaced widgets are hidden and left to deleteLater, because a
 * rebuild can start inside a signal sent by one of them.
 */
#include "recovery-mac/wizard/disk-mapping-widget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>

#include "recovery-mac/disk-info/disk-manager.h"
#include "recovery-mac/disk-info/disk-mapping-manager.h"
#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/ui/ui-common.h"
#include "recovery-mac/widgets/small-widgets.h"
#include "recovery-mac/wizard/global-connecter.h"
#include "tarvkel-qt/dpiinfo.h"
#include "tarvkel-qt/imagemanager.h"
#include "tarvkel-qt/stylemanager.h"

namespace {

// Scales a design length and cuts the fraction: at a factor of 1.25, px(30) is 37, not 38.
int px(double length) { return static_cast<int>(length * DPIinfo::getInstance().getDPI()); }

// Returns a template, not finished text: the height fills the first marker and a literal %1 takes
// the place of %2, so the caller's own arg() call puts the text in. The style scaling therefore
// runs before the text is there. The text lands in markup, so a caller may pass tags, as the usage
// label does.
QString lineDiv(int lineHeight) {
    return DPIinfo::getInstance().getScaledStyleSheet(
        QStringLiteral("<div style=\"line-height: %1px;\">%2</div>").arg(lineHeight).arg(QStringLiteral("%1")));
}

// Keys for getStyleSheet. They point at string literals, so the struct can be copied and returned
// without owning anything.
struct RowStyle {
    const char* frame;
    const char* name;
    const char* second;
};

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// DisplayType grows. The return after it catches a value outside the enumeration and draws it as
// Unknown.
RowStyle rowStyle(DisplayType type) {
    switch (type) {
        case DisplayType::Existed:
            return {"volume_frame_existed", "text_12px_on_fill_bold", "text_12px_on_fill"};
        case DisplayType::ToBeDeleted:
            return {"volume_frame_to_be_deleted", "volume_frame_to_be_deleted_text", "volume_frame_to_be_deleted_text"};
        case DisplayType::ToBeRestored:
            return {"volume_frame_to_be_restored", "text_12px_on_fill_bold", "text_12px_on_fill"};
        case DisplayType::Unallocated:
            return {"volume_frame_unallocated", "text_12px_414B55_bold", "text_12px_414B55"};
        case DisplayType::Unknown:
            return {"volume_frame_unknown", "text_12px_414B55_bold", "text_12px_414B55"};
        case DisplayType::Source:
            return {"volume_frame_source", "text_12px_505A64_bold", "text_12px_505A64"};
    }
    return {"volume_frame_unknown", "text_12px_414B55_bold", "text_12px_414B55"};
}

bool isBootGroup(const VolumeOrVG& item) { return !item.isVolume && item.vg.is_boot_volume_group; }

// A volume never matches a group. Only the member that isVolume selects is compared, so the
// content of the other one has no effect.
bool sameRecord(const VolumeOrVG& a, const VolumeOrVG& b) {
    if (a.isVolume != b.isVolume) return false;
    return a.isVolume ? a.volume == b.volume : a.vg == b.vg;
}

}  // namespace

QString mappingRecordName(const VolumeOrVG& item) {
    return QString::fromStdString(item.isVolume ? item.volume.alias_name : item.vg.getSystemAliasName());
}

QString mappingRecordSize(const VolumeOrVG& item) {
    return bytesToHumanReadable(item.isVolume ? item.volume.used_size : item.vg.getUsedSize());
}

// The stretch between the labels and the control pushes the control to the right edge. m_checkBox,
// m_control and m_menu stay null in rows that do not need them, so users of the accessors have to
// test for null.
VolumeMappingFrame::VolumeMappingFrame(const VolumeOrVGRestored& record, QWidget* parent)
    : QFrame(parent), m_record(record) {
    const VolumeOrVG& item = m_record.volume_or_vg;
    const RowStyle style = rowStyle(m_record.display_type);

    // A long name is cut to the row's room, never run under the label beside it.
    auto* name = new ElidedLabel(QStringLiteral("%1 (%2)").arg(mappingRecordName(item), mappingRecordSize(item)), this);
    name->setObjectName(QStringLiteral("VOLUME_NAME"));
    name->setStyleSheet(getStyleSheet(style.name));
    QLabel* second = nullptr;
    if (isBootGroup(item)) {
        second = new QLabel(QStringLiteral(" - ") + StrTable::LoadStr(StrTable::desc_system_volume), this);
        second->setObjectName(QStringLiteral("VOLUME_SECOND"));
        second->setStyleSheet(getStyleSheet(style.second));
    }

    auto* layout = new QHBoxLayout(this);
    layout->setAlignment(Qt::AlignLeft);
    layout->setSpacing(0);
    layout->setContentsMargins(px(8), px(6), px(8), px(6));
    // The checkbox exists in source rows only, and creating it also edits the plan.
    if (m_record.display_type == DisplayType::Source) {
        initializeCheckbox();
        layout->addWidget(m_checkBox);
        layout->addSpacing(px(4));
    }
    layout->addWidget(name);
    if (second) layout->addWidget(second);
    layout->addStretch();

    // A boot group to be restored gets an explanation instead of a move menu. Source, Unallocated
    // and Unknown rows get no control at all.
    switch (m_record.display_type) {
        case DisplayType::ToBeRestored:
            if (isBootGroup(item)) {
                initializeControlInfo();
            } else {
                initializeSourceControl();
            }
            break;
        case DisplayType::Existed:
        case DisplayType::ToBeDeleted:
            // Nothing of the running system is offered for removal.
            if (!isBootGroup(item) && Recovery::DiskMappingManager::getInstance().isRemovableLocal(item))
                initializeLocalControl();
            break;
        default:
            break;
    }
    if (m_control) layout->addWidget(m_control);

    setObjectName(QStringLiteral("VOLUME_FRAME"));
    setStyleSheet(getStyleSheet(style.frame));
    setFixedHeight(px(30));
    // A right-click opens nothing.
    setContextMenuPolicy(Qt::CustomContextMenu);

    GlobalConnecter* hub = GlobalConnecter::getInstance();
    // Signals are chained to signals, so a listener connects once to the hub and need not know the
    // rows, which come and go with every rebuild.
    connect(this, &VolumeMappingFrame::sigMoveToContainer, hub, &GlobalConnecter::sigMoveToContainer);
    connect(this, &VolumeMappingFrame::sigVolumeSourceChecked, hub, &GlobalConnecter::sigVolumeSourceChecked);
    // The move menu sits on a row of the other column, so a source row learns of a move only
    // through the hub.
    if (m_record.display_type == DisplayType::Source) {
        connect(hub, &GlobalConnecter::sigMoveToContainer, this, &VolumeMappingFrame::slotMoveSourceToContainer);
    }
}

void VolumeMappingFrame::initializeCheckbox() {
    m_checkBox = new TarvCheckBox(QString(), this);
    m_checkBox->setChecked(false);
    // clicked is sent for a user's click but not for setChecked, so the correction made in
    // slotCheckBoxClicked does not call that slot again.
    connect(m_checkBox, &QCheckBox::clicked, this, &VolumeMappingFrame::slotCheckBoxClicked);
    // Every rebuilt source row starts out of the plan.
    auto& manager = Recovery::DiskMappingManager::getInstance();
    const VolumeOrVG& item = m_record.volume_or_vg;
    if (item.isVolume) {
        manager.restoreAPFSVolume(item.volume, m_record.container_identifier, false, false);
    } else {
        manager.restoreAPFSVG(item.vg, m_record.container_identifier, false);
    }
}

void VolumeMappingFrame::initializeControlInfo() {
    auto* info = new TooltipLabel({StrTable::LoadStr(StrTable::info_replace_system_volume),
                                   StrTable::LoadStr(StrTable::info_system_group_migration)},
                                  this, false);
    info->setObjectName(QStringLiteral("VOLUME_INFO"));
    info->setAlignment(Qt::AlignCenter);
    info->setPixmap(scaledPixmap(getGlobalImage("icn_info", ImageManager::ImageType(0)), 16));
    info->setFixedWidth(px(24));
    m_control = info;
}

// Leaves m_control and m_menu null when there is at most one local container, as there is nowhere
// to move the record.
void VolumeMappingFrame::initializeSourceControl() {
    const DiskLayout local = Recovery::DiskManager::getInstance().localDiskLayout();
    if (local.apfs_containers.size() <= 1) return;
    auto* button = new TarvIconButton(QStringLiteral("bt_more_vertical_white"));
    button->setParent(this);
    button->setObjectName(QStringLiteral("VOLUME_MOVE"));
    m_menu = new QMenu(button);
    m_menu->setStyleSheet(getStyleSheet("component.menu"));
    m_menu->setMinimumWidth(px(100));
    // The record's present container is left out: with local containers A and B and a record in A,
    // the menu offers only B.
    for (const auto& [number, c] : local.apfs_containers) {
        if (c.identifier == m_record.container_identifier) continue;
        QAction* action =
            m_menu->addAction(StrTable::LoadStr(StrTable::desc_move_to_container).arg(QString::number(c.disk_number)));
        // The action carries its own copy of the record and the target identifier, so a receiver
        // behind the hub needs nothing from this row to carry out the move.
        action->setData(
            QVariant::fromValue(MoveToContainerData(m_record.volume_or_vg, QString::fromStdString(c.identifier))));
    }
    button->setMenu(m_menu);
    connect(m_menu, &QMenu::triggered, this, &VolumeMappingFrame::sigMoveToContainer);
    m_control = button;
}

// At most one of the two actions is enabled. A row marked for deletion offers Reset; an existing
// one offers Remove if the manager allows it, and otherwise both are grey. Both carry the same
// record and differ only in the flag, true for Remove and false for Reset.
void VolumeMappingFrame::initializeLocalControl() {
    auto* button = new TarvIconButton(QStringLiteral("bt_more_vertical_grey"));
    button->setParent(this);
    button->setObjectName(QStringLiteral("VOLUME_LOCAL"));
    m_menu = new QMenu(button);
    m_menu->setStyleSheet(getStyleSheet("component.menu"));
    m_menu->setMinimumWidth(px(100));
    const bool deleted = m_record.display_type == DisplayType::ToBeDeleted;
    QAction* remove = m_menu->addAction(StrTable::LoadStr(StrTable::context_menu_remove_partition));
    remove->setData(QVariant::fromValue(RemoveVolumeData(m_record.volume_or_vg, true)));
    // A removal only makes room for a restore into the same container.
    remove->setEnabled(!deleted && Recovery::DiskMappingManager::getInstance().canRemoveLocal(m_record.volume_or_vg));
    QAction* reset = m_menu->addAction(StrTable::LoadStr(StrTable::context_menu_reset_volume));
    reset->setData(QVariant::fromValue(RemoveVolumeData(m_record.volume_or_vg, false)));
    reset->setEnabled(deleted);
    button->setMenu(m_menu);
    connect(m_menu, &QMenu::triggered, GlobalConnecter::getInstance(), &GlobalConnecter::sigRemoveVolume);
    m_control = button;
}

// The plan is read right after the emit, so the receivers that edit it must run directly inside
// the emit. With a queued connection the box would jump back to its former state. If a receiver
// rebuilds the column meanwhile, deleteLater keeps this row alive until the slot has returned.
void VolumeMappingFrame::slotCheckBoxClicked(bool checked) {
    emit sigVolumeSourceChecked(m_record.volume_or_vg, m_record.container_identifier, checked);
    // The box shows what the plan holds: a refused edit leaves it as it was.
    const MappingInfo plan = Recovery::DiskMappingManager::getInstance().getMappingInfo();
    const VolumeOrVG& item = m_record.volume_or_vg;
    bool planned = false;
    if (item.isVolume) {
        planned = plan.asr_volumes.count(item.volume) > 0;
    } else if (item.vg.is_boot_volume_group) {
        // The plan holds a single system group, so the flag alone does not tell whether it is this
        // row's group.
        planned = plan.restore_system && plan.system_vg == item.vg;
    } else {
        planned = plan.asr_vgs.count(item.vg) > 0;
    }
    if (m_checkBox && m_checkBox->isChecked() != planned) m_checkBox->setChecked(planned);
}

// Keeps a source row in step with a move made in the target column. If the record goes from A to
// B, the row stores B, and a later untick names B as the container. Every source row hears every
// move, so the record comparison picks the one concerned.
void VolumeMappingFrame::slotMoveSourceToContainer(QAction* action) {
    if (!action || !action->data().canConvert<MoveToContainerData>()) return;
    const MoveToContainerData move = action->data().value<MoveToContainerData>();
    if (sameRecord(move.first, m_record.volume_or_vg)) m_record.container_identifier = move.second.toStdString();
}

DiskMappingFrame::DiskMappingFrame(const APFSContainerRestored& container, bool source, QFrame* parent)
    : QFrame(parent), m_container(container), m_source(source) {
    QString place =
        StrTable::LoadStr(StrTable::desc_disk_container)
            .arg(QString::number(m_container.physical_disk_number), QString::number(m_container.disk_number));
    // Both columns can hold a "Container 3": the backed-up one says where it comes from.
    if (m_source) place = StrTable::LoadStr(StrTable::restored_from_device).arg(place);
    auto* title = new QLabel(lineDiv(20).arg(place), this);
    title->setObjectName(QStringLiteral("DISK_TITLE"));
    title->setStyleSheet(getStyleSheet("text_12px_505A64_bold"));
    title->setToolTip(plainToolTip(QString::fromStdString(m_container.media_name)));

    auto* header = new QHBoxLayout();
    header->setAlignment(Qt::AlignLeft);
    header->setSpacing(0);
    header->setContentsMargins(0, 0, 0, 0);
    header->addWidget(title);
    header->addStretch();
    if (!m_source) {
        QString used = bytesToHumanReadable(m_container.used_size);
        // A full container counts as over the limit too: 500 used of 500 turns red, 499 does not.
        if (m_container.used_size >= m_container.total_size)
            used = QStringLiteral("<font color=\"#C62828\">%1</font>").arg(used);  // a red that reads on white
        m_usage = new QLabel(
            lineDiv(20).arg(QStringLiteral("%1 / %2").arg(used, bytesToHumanReadable(m_container.total_size))), this);
        m_usage->setObjectName(QStringLiteral("DISK_USAGE"));
        m_usage->setStyleSheet(getStyleSheet("text_12px_505A64_bold"));
        header->addWidget(m_usage, 0, Qt::AlignRight);
    }

    m_rowLayout = new QVBoxLayout();
    m_rowLayout->setAlignment(Qt::AlignLeft);
    m_rowLayout->setSpacing(0);
    m_rowLayout->setContentsMargins(0, 0, 0, 0);
    // The rows go into m_rowLayout, so it has to exist before this call.
    buildRows();

    auto* box = new QVBoxLayout(this);
    box->setAlignment(Qt::AlignTop);
    box->setSpacing(0);
    box->setContentsMargins(px(12), px(8), px(12), px(8));
    box->addLayout(header);
    box->addSpacing(px(12));
    box->addLayout(m_rowLayout);
    setObjectName(QStringLiteral("DISK_FRAME"));
    setStyleSheet(getStyleSheet("disk_frame"));
}

// The gap goes before each row except the first, so three rows get two gaps of 4 and none at the
// ends. Expects an empty m_rowLayout and m_rows.
void DiskMappingFrame::buildRows() {
    bool first = true;
    for (const VolumeOrVGRestored& record : m_container.volumes) {
        if (!first) m_rowLayout->addSpacing(px(4));
        first = false;
        auto* row = new VolumeMappingFrame(record, this);
        m_rowLayout->addWidget(row);
        m_rows.append(row);
    }
}

// Swaps the rows for those of the new picture. The name hides QWidget's update overloads, so a
// repaint request on this type has to be written as QWidget::update().
void DiskMappingFrame::update(const APFSContainerRestored& container) {
    m_container = container;
    for (VolumeMappingFrame* row : m_rows) {
        row->hide();
        row->deleteLater();
    }
    m_rows.clear();
    // takeAt hands the layout item over to the caller, so it is deleted here. That removes spacers
    // and row entries but not the row widgets, which deleteLater takes care of.
    while (QLayoutItem* item = m_rowLayout->takeAt(0))
        delete item;
    buildRows();
}

// The frames are made first, but addFrames can run only once m_inner exists.
DiskMappingWidget::DiskMappingWidget(bool source, QWidget* parent) : QWidget(parent), m_source(source) {
    initializeDiskLayout();
    auto* innerWidget = new QWidget(this);
    innerWidget->setObjectName(QStringLiteral("DISK_MAPPING_WIDGET"));
    innerWidget->setStyleSheet(getStyleSheet("disk_mapping_widget"));
    m_inner = new QVBoxLayout(innerWidget);
    m_inner->setAlignment(Qt::AlignTop);
    m_inner->setSpacing(0);
    m_inner->setContentsMargins(0, 0, 0, 0);
    addFrames();
    auto* outer = new QVBoxLayout(this);
    outer->setAlignment(Qt::AlignTop);
    outer->setSpacing(0);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(innerWidget);
    outer->addStretch();
    connect(GlobalConnecter::getInstance(), &GlobalConnecter::sigUpdateDiskMapping, this,
            &DiskMappingWidget::slotUpdateDiskDisplayLayout);
}

// Retires the old boxes and makes new ones without a parent. addFrames must follow, as adding them
// to m_inner is what gives them their parent and place. On the first call the list is empty and
// nothing is retired.
void DiskMappingWidget::initializeDiskLayout() {
    for (DiskMappingFrame* frame : m_frames) {
        frame->hide();
        frame->deleteLater();
    }
    m_frames.clear();
    auto& manager = Recovery::DiskMappingManager::getInstance();
    // The source column shows the backup's containers, the other one the local containers as the
    // plan would leave them.
    const auto containers = m_source ? manager.generateSourceDiskLayout() : manager.generateMappingDiskLayout();
    for (const APFSContainerRestored& c : containers)
        m_frames.append(new DiskMappingFrame(c, m_source, nullptr));
}

void DiskMappingWidget::addFrames() {
    bool first = true;
    for (DiskMappingFrame* frame : m_frames) {
        if (!first) m_inner->addSpacing(px(8));
        first = false;
        m_inner->addWidget(frame);
    }
}

// The layout is emptied before the new boxes go in; otherwise the old entries and gaps would stay
// above them.
void DiskMappingWidget::updateDiskLayout() {
    // The layout items go, the widgets stay until the event loop deletes them.
    while (QLayoutItem* item = m_inner->takeAt(0))
        delete item;
    initializeDiskLayout();
    addFrames();
    m_inner->update();
    // The scroll area sizes the column from its hint: tell it the rows changed.
    updateGeometry();
}

void DiskMappingWidget::slotUpdateDiskDisplayLayout() { updateDiskLayout(); }
