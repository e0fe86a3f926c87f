/*
 * Lets the user decide which backed-up volumes go to which local container, with the source on the
 * left and a preview of the result on the right. The page keeps no plan of its own: the checkbox,
 * the source list and the menu actions arriving through the hub all change the shared
 * DiskMappingManager, after which refresh() redraws the preview and sets Next from the manager's
 * verdict. Entering the page makes an automatic mapping first. Pressing Next checks the processor
 * types, while validatePage() checks the space.
 */
#include "recovery-mac/wizard/multiple-container-mapping-page.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QStringList>
#include <QVBoxLayout>

#include "recovery-mac/disk-info/disk-manager.h"
#include "recovery-mac/disk-info/disk-mapping-manager.h"
#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/ui/ui-common.h"
#include "tarvkel-qt/dpiinfo.h"
#include "tarvkel-qt/messagebox.h"
#include "tarvkel-qt/stylemanager.h"
#include "recovery-mac/wizard/global-connecter.h"

namespace {

// Cuts the fraction off instead of rounding: 12 at a scale of 1.33 is 15.96 and gives 15.
int px(double length) { return static_cast<int>(length * DPIinfo::getInstance().getDPI()); }

// Wraps one mapping widget in a titled scroll area and returns the box for the page layout. The
// widget comes in without a parent; setWidget() makes the scroll area its owner, so it must not be
// deleted separately.
QWidget* column(const QString& title, DiskMappingWidget* widget, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setAlignment(Qt::AlignTop);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(title, box);
    label->setStyleSheet(getStyleSheet("text_15px_1E2832_700"));
    layout->addWidget(label);
    layout->addSpacing(px(4));
    auto* scroll = new QScrollArea(box);
    scroll->setFixedSize(px(340), px(300));
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet(getStyleSheet("component.scrollbar") + getStyleSheet("disk_mapping_scrollarea"));
    // The name limits the white background to this widget; a plain QWidget selector would also
    // colour its children.
    widget->setObjectName(QStringLiteral("SUMMARY_WIDGET"));
    // The area is 340 wide, so 15 units are left beside the content for the vertical scroll bar.
    // With the horizontal bar switched off, wider content would be cut off without a way to reach
    // it.
    widget->setFixedWidth(px(325));
    widget->setStyleSheet(DPIinfo::getInstance().getScaledStyleSheet(
        QStringLiteral("QWidget#SUMMARY_WIDGET { background-color: white; }")));
    scroll->setWidget(widget);
    layout->addWidget(scroll);
    return box;
}

// Adds a coloured square and its text to the row. The gap of 16 goes in front of each entry but
// the first, so the row neither starts nor ends with an extra gap.
void addLegend(QHBoxLayout* legend, const QString& text, const QString& colour, bool first, QWidget* parent) {
    if (!first) legend->addSpacing(px(16));
    auto* block = new QLabel(parent);
    block->setFixedSize(px(12), px(12));
    block->setStyleSheet(getStyleSheet("color_block").arg(colour));
    legend->addWidget(block);
    legend->addSpacing(px(8));
    // The text is filled in after the markup has been scaled, so a length that happens to occur in
    // the text is left as it is.
    auto* label = new QLabel(DPIinfo::getInstance()
                                 .getScaledStyleSheet(QStringLiteral("<div style=\"line-height: 12px;\">%1</div>"))
                                 .arg(text),
                             parent);
    label->setStyleSheet(getStyleSheet("text_12px_505A64"));
    legend->addWidget(label);
}

}  // namespace

MultipleContainerMappingPage::MultipleContainerMappingPage(QWidget* parent) : WizardPage(parent) {
    m_next = new TarvButton(StrTable::LoadStr(StrTable::btn_next), 0);
    m_next->setParent(this);
    // Stays disabled until initializePage() or refresh() learns from the manager that the mapping
    // is valid.
    m_next->setEnabled(false);
    m_back = new TarvButton(StrTable::LoadStr(StrTable::btn_previous), 1);
    m_back->setParent(this);
    for (TarvButton* b : {m_back, m_next}) {
        b->setFixedHeight(px(28));
        b->setFocusPolicy(Qt::StrongFocus);
    }
    m_footbar = new TarvFootbar(this);
    m_footbar->setStyleSheet(getStyleSheet("footbar_widget"));
    m_footbar->setFixedSize(px(720), px(48));
    m_footbar->pushRightWidget(m_back);
    m_footbar->pushRightWidget(m_next);
    m_footbar->init();

    m_checkBoxRow = new QWidget(this);
    m_replace = new TarvCheckBox(StrTable::LoadStr(StrTable::title_create_new_volume), m_checkBoxRow);
    m_replace->setStyleSheet(getStyleSheet("component.checkbox"));
    m_replace->setChecked(false);
    auto* checkLayout = new QHBoxLayout(m_checkBoxRow);
    checkLayout->setSpacing(0);
    checkLayout->setContentsMargins(px(20), px(10), 0, 0);
    checkLayout->addWidget(m_replace);

    m_source = new DiskMappingWidget(true);
    m_target = new DiskMappingWidget(false);
    auto* mapping = new QHBoxLayout();
    mapping->setAlignment(Qt::AlignLeft);
    mapping->setSpacing(0);
    mapping->setContentsMargins(px(20), 0, 0, 0);
    mapping->addWidget(column(StrTable::LoadStr(StrTable::title_from_source), m_source, this), 1);
    mapping->addSpacing(px(12));
    mapping->addWidget(column(StrTable::LoadStr(StrTable::title_target_preview), m_target, this), 1);

    auto* legend = new QHBoxLayout();
    legend->setSpacing(0);
    legend->setContentsMargins(0, px(4), px(20), px(4));
    addLegend(legend, StrTable::LoadStr(StrTable::volume_existed), QStringLiteral("rgba(124, 144, 166, 1)"), true,
              this);
    addLegend(legend, StrTable::LoadStr(StrTable::partition_to_be_restored), QStringLiteral("#057FEB"), false, this);
    addLegend(legend, StrTable::LoadStr(StrTable::volume_to_be_deleted), QStringLiteral("#E8515B"), false, this);
    addLegend(legend, StrTable::LoadStr(StrTable::partition_unknown), QStringLiteral("#C3D2E5"), false, this);

    auto* page = new QVBoxLayout(this);
    page->setAlignment(Qt::AlignTop);
    page->setSpacing(0);
    page->setContentsMargins(0, 0, 0, 0);
    page->addWidget(m_checkBoxRow, 0, Qt::AlignLeft);
    m_unrestorable = new QLabel(this);
    // Volume names are shown literally, and plain text also keeps the line breaks with which
    // initializePage() joins the messages.
    m_unrestorable->setTextFormat(Qt::PlainText);
    m_unrestorable->setWordWrap(true);
    m_unrestorable->setContentsMargins(px(20), px(4), px(20), 0);
    m_unrestorable->setStyleSheet(getStyleSheet("text_12px_96A0AA"));
    m_unrestorable->hide();
    page->addWidget(m_unrestorable);
    page->addSpacing(px(8));
    page->addLayout(mapping);
    page->addStretch();
    page->addLayout(legend);
    legend->setAlignment(Qt::AlignRight);
    page->addWidget(m_footbar);
    setFixedSize(px(720), px(454));

    connect(m_next, &QPushButton::clicked, this, &MultipleContainerMappingPage::slotCheckSystemCompatibility);
    connect(m_back, &QPushButton::clicked, this, &MultipleContainerMappingPage::sigChangeToPreviousPage);
    // clicked is emitted for the user's action but not for setChecked(), so resetting the box from
    // code does not convert the mapping.
    connect(m_replace, &QCheckBox::clicked, this, &MultipleContainerMappingPage::slotChangeReplaceSetting);
    GlobalConnecter* hub = GlobalConnecter::getInstance();
    connect(hub, &GlobalConnecter::sigVolumeSourceChecked, this,
            &MultipleContainerMappingPage::slotVolumeSourceChecked);
    connect(hub, &GlobalConnecter::sigMoveToContainer, this, &MultipleContainerMappingPage::slotMoveToContainer);
    connect(hub, &GlobalConnecter::sigRemoveVolume, this, &MultipleContainerMappingPage::slotRemoveVolume);
}

// The common last step of each slot that changes the plan. Only the target is redrawn, as the
// source column is laid out when the page is entered; a slot that skipped this would leave the
// preview and Next out of date.
void MultipleContainerMappingPage::refresh() {
    m_target->updateDiskLayout();
    m_next->setEnabled(Recovery::DiskMappingManager::getInstance().isMappingValid());
}

void MultipleContainerMappingPage::updateDiskMapping() { refresh(); }

// Fills the page on each entry. The automatic mapping has to come before both layouts and the
// validity check, or they would show and judge the plan as it was before.
bool MultipleContainerMappingPage::initializePage() {
    QStringList unrestorable;
    for (const std::string& name : Recovery::DiskManager::getInstance().remoteWithoutSnapshot())
        unrestorable << StrTable::LoadStr(StrTable::desc_volume_no_snapshot).arg(QString::fromStdString(name));
    // An empty list gives an empty text, and the label is then hidden so that it takes no room
    // above the columns.
    m_unrestorable->setText(unrestorable.join(QLatin1Char('\n')));
    m_unrestorable->setVisible(!unrestorable.isEmpty());
    Recovery::DiskMappingManager::getInstance().autoMapping();
    m_source->updateDiskLayout();
    m_target->updateDiskLayout();
    m_next->setEnabled(Recovery::DiskMappingManager::getInstance().isMappingValid());
    return true;
}

// Unticks the box for the next visit without touching the plan. Signals are blocked so that no
// listener takes this for a change of setting, and the earlier blocking state is put back instead
// of simply being switched off.
void MultipleContainerMappingPage::cleanUpPage() {
    const bool blocked = m_replace->blockSignals(true);
    m_replace->setChecked(false);
    m_replace->blockSignals(blocked);
}

// With enough space the result is the manager's validity check. Otherwise the containers that are
// too small are listed in a message and the page refuses to be left.
bool MultipleContainerMappingPage::validatePage() {
    auto& manager = Recovery::DiskMappingManager::getInstance();
    std::vector<Recovery::ShortContainer> shortList;
    if (manager.isEnoughSpace(shortList)) return manager.isMappingValid();
    QStringList texts;
    texts << StrTable::LoadStr(StrTable::msg_not_enough_space_desc)
          << StrTable::LoadStr(StrTable::msg_not_enough_space_container_desc);
    // Each short container adds one line after the two opening texts: two such containers give
    // four texts, joined by three spacer paragraphs.
    for (const auto& [disk, used, total] : shortList) {
        // The three values are put in by a single arg() call, which replaces all places at once;
        // chained calls could mistake a percent sign and digit in an inserted value for another
        // place.
        texts << StrTable::LoadStr(StrTable::msg_not_enough_space_container_status)
                     .arg(QString::number(disk),
                          QStringLiteral("<font color=\"#C62828\">%1</font>").arg(bytesToHumanReadable(used)),
                          bytesToHumanReadable(total));
    }
    showInfoMsg(StrTable::LoadStr(StrTable::msg_not_enough_space),
                texts.join(QStringLiteral("<p style='line-height: 12px;'></p>")), this, true);
    return false;
}

void MultipleContainerMappingPage::slotVolumeSourceChecked(const VolumeOrVG& source, const std::string& container,
                                                           bool checked) {
    auto& manager = Recovery::DiskMappingManager::getInstance();
    if (source.isVolume) {
        // The last argument is true while the box is unticked. Only single volumes take it; groups
        // are restored without this choice.
        manager.restoreAPFSVolume(source.volume, container, checked, !m_replace->isChecked());
    } else {
        manager.restoreAPFSVG(source.vg, container, checked);
    }
    refresh();
}

// The menu action carries its source and target container as data. A null action, or one with data
// of another type, is ignored and leaves the plan and preview unchanged.
void MultipleContainerMappingPage::slotMoveToContainer(QAction* action) {
    if (!action || !action->data().canConvert<MoveToContainerData>()) return;
    const MoveToContainerData move = action->data().value<MoveToContainerData>();
    auto& manager = Recovery::DiskMappingManager::getInstance();
    const std::string container = move.second.toStdString();
    if (move.first.isVolume) {
        // A move goes through the same call as ticking the volume in the source column, with
        // checked fixed to true, so both ways follow the same rules.
        manager.restoreAPFSVolume(move.first.volume, container, true, !m_replace->isChecked());
    } else {
        manager.restoreAPFSVG(move.first.vg, container, true);
    }
    refresh();
}

// Takes a local volume or group out of the preview's plan. The action is checked as in
// slotMoveToContainer(), but its data has a different type, so the two kinds of action cannot be
// mixed up.
void MultipleContainerMappingPage::slotRemoveVolume(QAction* action) {
    if (!action || !action->data().canConvert<RemoveVolumeData>()) return;
    const RemoveVolumeData removal = action->data().value<RemoveVolumeData>();
    auto& manager = Recovery::DiskMappingManager::getInstance();
    if (removal.first.isVolume) {
        manager.removeLocalVolume(removal.first.volume, removal.second);
    } else {
        manager.removeLocalVG(removal.first.vg, removal.second);
    }
    refresh();
}

// Converts the choices already made, so that the setting does not apply to later ones alone. The
// box has its new state by the time clicked is emitted, so isChecked() tells which way to convert.
void MultipleContainerMappingPage::slotChangeReplaceSetting() {
    auto& manager = Recovery::DiskMappingManager::getInstance();
    if (m_replace->isChecked()) {
        manager.mappingSplitToNewVolumes();
    } else {
        manager.mappingMergeExistVolumes();
    }
    refresh();
}

void MultipleContainerMappingPage::slotCheckSystemCompatibility() {
    auto& manager = Recovery::DiskMappingManager::getInstance();
    const std::string restoreArch = manager.getRestoreArch();
    const std::string localArch = manager.getLocalArch();
    const MappingInfo plan = manager.getMappingInfo();
    // Only one combination is stopped: a system from an arm machine going to an x64 one. The same
    // backup without its system passes, as does an x64 system on an arm machine. An unknown
    // architecture matches neither text and passes too.
    if (plan.restore_system && localArch == "x64" && restoreArch == "arm") {
        showWarningMsg(StrTable::LoadStr(StrTable::app_name),
                       StrTable::LoadStr(StrTable::pc_restore_restore_from_m1_to_intel), parentWidget(), true);
        return;
    }
    emit sigChangeToNextPage();
}

// Reports the release of any mouse button on a watched object and then swallows it. The press
// still gets through, so a watched button would go down but never emit clicked; the receiver of
// sigMouseRelease has to do the work instead.
bool MousePressPasser::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease) {
        emit sigMouseRelease();
        return true;
    }
    return QObject::eventFilter(watched, event);
}
