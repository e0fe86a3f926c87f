/*
 * Draws the planned container layout as boxes, one frame per container with the volumes side by
 * side in rows. DiskSummaryWidget reads the layout from DiskMappingManager once, in its
 * constructor; planSummaryBoxes then decides which records share a row and how wide each box is,
 * and the frames turn that into widgets. Widths travel unscaled and are multiplied by the DPI
 * factor where a widget is sized. Each volume box cuts its texts to fit and owns a separate
 * tooltip window with the full lines, shown while the pointer is over the box.
 */
#include "recovery-mac/wizard/disk-summary-widget.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

#include <utility>

#include "recovery-mac/disk-info/disk-mapping-manager.h"
#include "recovery-mac/disk-info/summary-layout.h"
#include "recovery-mac/log/wizard-logger.h"
#include "recovery-mac/wizard/disk-mapping-widget.h"
#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/ui/ui-common.h"
#include "tarvkel-qt/dpiinfo.h"
#include "tarvkel-qt/stylemanager.h"

namespace {

int px(double length) { return static_cast<int>(length * DPIinfo::getInstance().getDPI()); }

// Returns finished markup. The text is escaped and joined on after the scaling, so a name such as
// A&B or one holding %1 appears as it is written.
QString lineDiv(int lineHeight, const QString& text) {
    return DPIinfo::getInstance().getScaledStyleSheet(
               QStringLiteral("<div style=\"line-height: %1px;\">").arg(lineHeight)) +
           text.toHtmlEscaped() + QStringLiteral("</div>");
}

struct BoxStyle {
    const char* frame;
    const char* name;
    const char* size;
};

// Source and ToBeDeleted have no look of their own here: the default draws them like Unknown.
BoxStyle boxStyle(DisplayType type) {
    switch (type) {
        case DisplayType::Existed:
            return {"volume_frame_existed", "text_12px_on_fill_bold", "text_12px_on_fill"};
        case DisplayType::ToBeRestored:
            return {"volume_frame_to_be_restored", "text_12px_on_fill_bold", "text_12px_on_fill"};
        case DisplayType::Unallocated:
            return {"volume_frame_unallocated", "text_12px_414B55_bold", "text_12px_414B55"};
        default:
            return {"volume_frame_unknown", "text_12px_414B55_bold", "text_12px_414B55"};
    }
}

}  // namespace

// The width comes in unscaled units, as planned for the box, and is scaled here.
VolumeFrame::VolumeFrame(const VolumeOrVGRestored& record, const DiskSummaryWidgetConfig& config, int width,
                         QWidget* parent)
    : QFrame(parent), m_config(config), m_record(record) {
    const QString name = mappingRecordName(m_record.volume_or_vg);
    const QString size = mappingRecordSize(m_record.volume_or_vg);
    const int scaledWidth = px(width);
    // The labels give up the 8 units of margin on each side: a box of 100 leaves 84, since 8 + 84
    // + 8 = 100.
    const int labelWidth = width > 8 ? px(width - 16) : scaledWidth;
    // These lines go to the tooltip uncut, so a name shortened in the box can still be read in
    // full. Empty texts are left out and take no line.
    QStringList lines;
    if (!name.isEmpty()) lines << name;
    if (!size.isEmpty()) lines << size;
    // The system group's restore is Migration Assistant's work: said where it is drawn.
    if (m_record.display_type == DisplayType::ToBeRestored && !m_record.volume_or_vg.isVolume &&
        m_record.volume_or_vg.vg.is_boot_volume_group) {
        lines << StrTable::LoadStr(StrTable::info_system_group_migration);
    }

    const BoxStyle style = boxStyle(m_record.display_type);
    auto* nameLabel = new QLabel(this);
    auto* sizeLabel = new QLabel(this);
    nameLabel->setObjectName(QStringLiteral("VOLUME_NAME"));
    sizeLabel->setObjectName(QStringLiteral("VOLUME_SIZE"));
    nameLabel->setStyleSheet(getStyleSheet(style.name));
    sizeLabel->setStyleSheet(getStyleSheet(style.size));
    for (auto [l, text] : {std::pair{nameLabel, name}, std::pair{sizeLabel, size}}) {
        l->setWordWrap(false);
        l->setFixedWidth(labelWidth);
        // Cut in the bold or plain font the label draws with, not the application's.
        l->ensurePolished();
        // The plain text is cut before it is escaped and wrapped. Cutting the markup instead could
        // split an entity or a tag and would measure characters that are not drawn.
        l->setText(lineDiv(16, l->fontMetrics().elidedText(text, Qt::ElideRight, labelWidth)));
    }
    const int margin = width >= 9 ? px(8) : 0;
    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignTop);
    layout->setSpacing(0);
    layout->setContentsMargins(margin, px(6), margin, px(6));
    layout->addWidget(nameLabel);
    layout->addSpacing(px(2));
    layout->addWidget(sizeLabel);
    setObjectName(QStringLiteral("VOLUME_FRAME"));
    setStyleSheet(getStyleSheet(style.frame));
    setFixedSize(scaledWidth, px(46));
    // Under this policy Qt only emits a signal on a right-click, and no slot is connected to it
    // here.
    setContextMenuPolicy(Qt::CustomContextMenu);
    initializeTooltip(lines);
}

VolumeFrame::~VolumeFrame() {
    // The tooltip window has no parent: it goes with its box.
    if (m_tooltip) {
        m_tooltip->hide();
        m_tooltip->deleteLater();
    }
}

// Builds the window hidden; event() places and shows it. The window has no layout, so the size of
// the frame inside it is worked out and set by hand at the end.
void VolumeFrame::initializeTooltip(const QStringList& lines) {
    m_tooltip = new QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowStaysOnTopHint);
    m_tooltip->setAttribute(Qt::WA_TranslucentBackground);
    // Showing the window must not take the keyboard focus away from the wizard.
    m_tooltip->setAttribute(Qt::WA_ShowWithoutActivating);
    auto* frame = new QFrame(m_tooltip);
    frame->setObjectName(QStringLiteral("PARTITION_TOOLTIP"));
    auto* shadow = new QGraphicsDropShadowEffect(frame);
    shadow->setBlurRadius(4);
    shadow->setColor(QColor(0, 0, 0, 51));
    shadow->setOffset(2, 2);
    frame->setGraphicsEffect(shadow);
    frame->setStyleSheet(getStyleSheet("partition_tooltip_frame"));
    auto* layout = new QVBoxLayout(frame);
    layout->setAlignment(Qt::AlignTop);
    layout->setSpacing(0);
    layout->setContentsMargins(px(12), px(6), px(12), px(6));
    for (const QString& line : lines) {
        auto* label = new QLabel(line, frame);
        // Without this, a volume name that looks like markup would be rendered as rich text.
        label->setTextFormat(Qt::PlainText);
        label->setStyleSheet(getStyleSheet("text_12px_FFFFFF"));
        // Applies the style sheet's font now, because the fixed width below is measured with the
        // label's font metrics.
        label->style()->unpolish(label);
        label->style()->polish(label);
        label->setAlignment(Qt::AlignVCenter);
        label->setWordWrap(false);
        label->setFixedSize(label->fontMetrics().horizontalAdvance(line), px(20));
        layout->addWidget(label);
    }
    frame->move(0, 0);
    frame->adjustSize();
    const QSize hint = frame->sizeHint();
    // Leaves room for the shadow to the right and below: offset 2 plus blur radius 4 makes 6. A
    // window of the frame's own size would clip it.
    m_tooltip->setFixedSize(hint.width() + px(6), hint.height() + px(6));
}

// At a DPI factor of 1, a box of height 46 with its corner at (100, 200) gets its tooltip at (104,
// 250), just under its lower edge. Enter and Leave end here, so enterEvent and leaveEvent are not
// called for a box.
bool VolumeFrame::event(QEvent* event) {
    if (event->type() == QEvent::Enter) {
        if (m_tooltip) {
            const QPoint corner = mapToGlobal(QPoint(0, 0));
            const double dpi = DPIinfo::getInstance().getDPI();
            m_tooltip->move(static_cast<int>((corner.x() + 4) * dpi),
                            static_cast<int>((corner.y() + height() + 4) * dpi));
            m_tooltip->show();
        }
        return true;
    }
    if (event->type() == QEvent::Leave) {
        if (m_tooltip) m_tooltip->hide();
        return true;
    }
    return QWidget::event(event);
}

DiskFrame::DiskFrame(const APFSContainerRestored& container, const DiskSummaryWidgetConfig& config, QFrame* parent)
    : QFrame(parent), m_config(config), m_container(container) {
    // The planner also receives the translated label for free space, as a std::string.
    const Recovery::SummaryPicture picture = Recovery::planSummaryBoxes(
        m_container, m_config.width, StrTable::LoadStr(StrTable::apfs_container_free).toStdString());
    // The boxes refer to records by their index in the picture's list, so the container keeps that
    // list in place of its own.
    m_container.volumes = picture.records;

    auto* rows = new QVBoxLayout();
    rows->setSpacing(0);
    rows->setContentsMargins(0, 0, 0, 0);
    for (const auto& row : picture.rows) {
        if (rows->count() > 0) rows->addSpacing(px(8));
        auto* line = new QHBoxLayout();
        line->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        line->setSpacing(0);
        line->setContentsMargins(0, 0, 0, 0);
        for (const Recovery::SummaryBox& box : row) {
            if (line->count() > 0) line->addSpacing(px(4));
            const VolumeOrVGRestored& record = picture.records[box.record];
            auto* frame = new VolumeFrame(record, m_config, box.width, this);
            // The record index is part of the key because offsets can repeat: records 1 and 2 at
            // the same offset would otherwise overwrite each other.
            m_boxes[{record.offset, box.record}] = frame;
            line->addWidget(frame);
        }
        rows->addLayout(line);
        ++m_rowCount;
    }

    // The arg() call binds to the literal, not to the joined string, so the translated word in
    // front is never searched for markers. This label shows the physical disk's number, the next
    // one the container's own.
    auto* title = new QLabel(
        lineDiv(20, StrTable::LoadStr(StrTable::desc_disk) + QStringLiteral(" %1 (%2)")
                                                                 .arg(QString::number(m_container.physical_disk_number),
                                                                      bytesToHumanReadable(m_container.total_size))),
        this);
    title->setObjectName(QStringLiteral("DISK_TITLE"));
    title->setStyleSheet(getStyleSheet("text_12px_505A64_bold"));
    auto* containerLabel = new QLabel(
        lineDiv(20, StrTable::LoadStr(StrTable::desc_container) + QStringLiteral(" %1").arg(m_container.disk_number)),
        this);
    containerLabel->setObjectName(QStringLiteral("DISK_CONTAINER"));
    containerLabel->setStyleSheet(getStyleSheet("text_12px_96A0AA"));
    auto* header = new QHBoxLayout();
    header->setAlignment(Qt::AlignLeft);
    header->setSpacing(px(8));
    header->setContentsMargins(0, 0, 0, 0);
    header->addWidget(title);
    header->addWidget(containerLabel);

    auto* box = new QVBoxLayout(this);
    box->setAlignment(Qt::AlignTop);
    box->setSpacing(0);
    box->setContentsMargins(px(12), px(8), px(12), px(8));
    box->addLayout(header);
    box->addSpacing(8);
    box->addLayout(rows);
    setObjectName(QStringLiteral("DISK_FRAME"));
    setStyleSheet(getStyleSheet("disk_frame"));
    setFixedWidth(px(m_config.width));
}

QList<VolumeFrame*> DiskFrame::boxes() const {
    QList<VolumeFrame*> list;
    for (const auto& [key, frame] : m_boxes)
        list.append(frame);
    return list;
}

// Boxes are created without a parent and adopted by the inner widget when they are added to its
// layout. The final stretch takes up spare height, which keeps them at the top.
DiskSummaryWidget::DiskSummaryWidget(const DiskSummaryWidgetConfig& config, QWidget* parent)
    : QWidget(parent), m_config(config) {
    auto* inner = new QWidget(this);
    inner->setObjectName(QStringLiteral("DISK_MAPPING_WIDGET"));
    inner->setStyleSheet(getStyleSheet("disk_mapping_widget"));
    inner->setFixedWidth(px(m_config.width));
    auto* innerLayout = new QVBoxLayout(inner);
    innerLayout->setAlignment(Qt::AlignTop);
    innerLayout->setSpacing(0);
    innerLayout->setContentsMargins(0, 0, 0, 0);
    for (const APFSContainerRestored& c : Recovery::DiskMappingManager::getInstance().generateMappingDiskLayout()) {
        WLOG_INFO("wizard_debug", "insert DiskFrame %s", c.identifier.c_str());
        // Has to be tested before the new frame is appended, or the first container would get a
        // gap above it.
        if (!m_frames.isEmpty()) innerLayout->addSpacing(px(8));
        auto* frame = new DiskFrame(c, m_config, nullptr);
        innerLayout->addWidget(frame);
        m_frames.append(frame);
    }
    auto* outer = new QVBoxLayout(this);
    outer->setAlignment(Qt::AlignTop);
    outer->setSpacing(0);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(inner);
    outer->addStretch();
}
