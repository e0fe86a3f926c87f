/*
 * Paints a tree whose selected or hovered rows lie on a rounded highlight, and supplies the
 * delegate and item class that go with it. The tree draws its highlight first and lets the base
 * class put the row's content on top, which works only because the palette's own highlight has
 * been made transparent. Mouse and key handlers announce an event and then pass it on, so
 * listeners see the tree as it was before the event took effect. The delegate sets row height and
 * editing rules, and leaves the last check rectangle in a global that outside code can read.
 */
#include "tarvtreewidget.h"

#include <QCursor>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QScrollBar>

#include "dpiinfo.h"
#include "stylemanager.h"

// Overwritten by each drawCheck call of whichever ItemDelegate is painting, with no record of the
// row or view it belongs to. It is a null rectangle until the first call.
QRect g_check_rect;

TarvTreeWidget::TarvTreeWidget(QWidget* parent) : QTreeWidget(parent) {}

void TarvTreeWidget::setBackgroundColor(QColor selectionColour, QColor hoverColour) {
    m_selectionColour = selectionColour;
    m_hoverColour = hoverColour;
    // The style's own selection fill of a row would cover the rounded
    // highlight drawn beneath it: it is made clear, in the highlight's hue
    // for styles that derive a shade from it.
    QColor clear = selectionColour;
    clear.setAlpha(0);
    QPalette pal = palette();
    pal.setColor(QPalette::All, QPalette::Highlight, clear);
    // The highlights are light: the text keeps its own colour on them.
    pal.setColor(QPalette::All, QPalette::HighlightedText, pal.color(QPalette::Active, QPalette::Text));
    setPalette(pal);
    // Hover events make the view repaint rows as the pointer passes over them, and drawRow tests
    // the pointer only when it is called.
    viewport()->setAttribute(Qt::WA_Hover, true);
}

void TarvTreeWidget::drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const bool selected = selectionModel() != nullptr && selectionModel()->isRowSelected(index.row(), index.parent());
    QTreeWidgetItem* item = itemFromIndex(index);
    // The option's rectangle is in the viewport's coordinates, below the header.
    const QPoint cursor = viewport()->mapFromGlobal(QCursor::pos());
    // The test area lies one pixel lower than the row. A row covering y 28 to 55 is hovered from
    // 29 to 56, so y 28 still belongs to the row above and two rows never light up together.
    const bool hovered = !selected && option.rect.translated(0, 1).contains(cursor);
    if (item != nullptr && (selected || hovered)) {
        const double dpi = DPIinfo::getInstance().getDPI();
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, true);
        painter->setBrush(QBrush(selected ? m_selectionColour : m_hoverColour, Qt::SolidPattern));
        painter->setPen(QColor("#FFFFFF"));
        // Leaves a gap of three scaled pixels at the right: a row 200 wide at a scale of 2 gets a
        // highlight 194 wide.
        const QRect r(option.rect.left(), option.rect.top(), static_cast<int>(option.rect.width() + dpi * -3.0),
                      option.rect.height());
        const int radius = static_cast<int>(3 * dpi);
        painter->drawRoundedRect(r, radius, radius, Qt::AbsoluteSize);
        painter->restore();
    }
    QStyleOptionViewItem copy(option);
    // Items that cannot be checked are drawn as disabled. Only the copied paint option changes, so
    // the item's flags and behaviour stay as they are.
    if (item != nullptr && !(item->flags() & Qt::ItemIsUserCheckable)) copy.state &= ~QStyle::State_Enabled;
    QTreeWidget::drawRow(painter, copy, index);
}

void TarvTreeWidget::mousePressEvent(QMouseEvent* event) {
    // Sent before the base class handles the press, so a slot still sees the old current item. The
    // event lives only for this call, so slots must not keep the pointer.
    if (event->button() == Qt::RightButton) emit sigMouseRightClickEvent(event);
    QTreeWidget::mousePressEvent(event);
}

void TarvTreeWidget::keyPressEvent(QKeyEvent* event) {
    emit sigKeyPressEvent(event);
    QTreeWidget::keyPressEvent(event);
}

void TarvTreeWidget::focusInEvent(QFocusEvent* /*event*/) {
    if (QTreeWidgetItem* c = currentItem()) {
        // Setting the item that is already current announces no change, so the current item is
        // first moved away, to a point outside the viewport, and then back. Listeners thereby hear
        // of it again when the tree gains focus.
        setCurrentItem(itemAt(-1, -1));
        setCurrentItem(c);
    } else {
        // Without a current item the row at the top of the viewport becomes current; an empty tree
        // has none to give.
        setCurrentItem(itemAt(0, 0));
    }
}

void TarvTreeWidget::updateScrollArea(QTreeWidgetItem* item) {
    if (item == nullptr) return;
    const int viewWidth = viewport()->width();
    const int h = horizontalScrollBar()->value();
    const int x = visualItemRect(item).left();
    // Nothing moves while the left edge is visible with at least 100 scaled pixels to its right.
    if (x >= 0 && x + DPIinfo::getInstance().scaled(100) <= viewWidth) return;
    // Aims the left edge at the middle of the viewport. With a width of 400, a bar at 0 and x at
    // 350, the new value is 0 - 200 + 350 = 150. The bar itself limits values beyond its range.
    horizontalScrollBar()->setValue(h - viewWidth / 2 + x);
}

// The first character may not be a dot, while later ones may: "a.txt" passes, but ".a" and "a/b"
// do not.
const char* const ItemDelegate::kFileNamePattern = "^[^\\.\\\\\\/:*?\"<>|][^\\\\\\/:*?\"<>|]*";

ItemDelegate::ItemDelegate() : QItemDelegate(nullptr) {}

QSize ItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    return QSize(QItemDelegate::sizeHint(option, index).width(), DPIinfo::getInstance().scaled(28));
}

void ItemDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    if (auto* edit = qobject_cast<QLineEdit*>(editor)) {
        // The validator has the editor as its parent and is destroyed with it. Editors that are
        // not line edits are left without one.
        edit->setValidator(
            new QRegularExpressionValidator(QRegularExpression(QString::fromLatin1(kFileNamePattern)), edit));
        edit->setStyleSheet(getStyleSheet("component.tree_item"));
        edit->setAttribute(Qt::WA_MacShowFocusRect, false);
        edit->selectAll();
    }
    QItemDelegate::setEditorData(editor, index);
}

bool ItemDelegate::eventFilter(QObject* object, QEvent* event) {
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        // Emitted for Escape alone, and before the base class reacts to the key, so the editor is
        // still open when a slot runs.
        emit sigKeyPressed(static_cast<QKeyEvent*>(event));
    }
    return QItemDelegate::eventFilter(object, event);
}

void ItemDelegate::drawCheck(QPainter* painter, const QStyleOptionViewItem& option, const QRect& rect,
                             Qt::CheckState state) const {
    // Recorded before drawing, exactly as the base class passes it in.
    g_check_rect = rect;
    QItemDelegate::drawCheck(painter, option, rect, state);
}

FileSystemTreeWidgetItem::FileSystemTreeWidgetItem() : QTreeWidgetItem(QTreeWidgetItem::Type) {}

bool FileSystemTreeWidgetItem::operator<(const QTreeWidgetItem& other) const {
    const auto* fs = dynamic_cast<const FileSystemTreeWidgetItem*>(&other);
    if (fs == nullptr) return QTreeWidgetItem::operator<(other);
    // Decided by the name field, not the displayed text, and case matters. The other item is
    // tested first so that two items named "home" are each not less than the other, as sorting
    // requires of equals.
    const bool otherHome = fs->name == QLatin1String("home");
    const bool thisHome = name == QLatin1String("home");
    if (otherHome) return false;
    if (thisHome) return true;
    return QTreeWidgetItem::operator<(other);
}
