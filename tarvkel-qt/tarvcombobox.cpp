/*
 * Provides a styled combo box and, on top of it, one for times that can accept values outside its
 * list. When editable, the time box keeps a spare row at m_customIndex, hidden and disabled until
 * a time that is not in the list has to be shown. Typed text is checked by a validator during
 * entry and completed by correctTime when the focus leaves. The methods that show or hide the
 * spare row are followed by adjustMaxVisibleItems, which depends on whether that row is hidden.
 */
#include "tarvcombobox.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QStandardItemModel>
#include <QStyledItemDelegate>

#include "stylemanager.h"

TarvComboBox::TarvComboBox(QWidget* parent) : QComboBox(parent) {
    setStyleSheet(getStyleSheet("component.combobox").arg(QString(), QStringLiteral("border: none;")) +
                  getStyleSheet("component.scrollbar"));
    // A QStyledItemDelegate draws the popup's rows according to the style sheet. The view does not
    // take ownership through setItemDelegate, so it is made the delegate's parent.
    view()->setItemDelegate(new QStyledItemDelegate(view()));
}

void TarvComboBox::showPopup() {
    // In a focused time box this triggers FocusOut, so correctTime settles the typed text before
    // the list opens.
    clearFocus();
    QComboBox::showPopup();
    // Looked up after the base call, which creates the popup frame and gives it its size.
    auto* frame = findChild<QFrame*>();
    if (frame == nullptr) return;
    // Below the box only where the popup fits there; near the bottom of the
    // screen Qt's own placement keeps it on screen.
    const QPoint below = mapToGlobal(QPoint(0, height() + 2));
    QScreen* screen = this->screen();
    if (screen != nullptr && !screen->availableGeometry().contains(QRect(below, frame->size()))) return;
    frame->move(below);
}

// Accepts unfinished times as well: "7", "7:", "7:3" and "23:59" match, "24" and "7:60" do not.
// correctTime fills in the missing digits.
const char* const TarvTimeComboBox::kTimePattern = "^(?:\\d|[01]\\d|2[0-3])(?:|:|:\\d|:[0-5]\\d)$";

TarvTimeComboBox::TarvTimeComboBox(QWidget* parent) : TarvComboBox(parent) {
    // The box filters its own events, so eventFilter sees them before QComboBox handles them.
    installEventFilter(this);
    m_maxVisibleItems = QComboBox::maxVisibleItems();
    view()->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

bool TarvTimeComboBox::isCustomItemHidden() const {
    auto* list = qobject_cast<QListView*>(view());
    return list != nullptr && list->isRowHidden(m_customIndex);
}

void TarvTimeComboBox::hideCustomItem() {
    if (auto* list = qobject_cast<QListView*>(view())) list->setRowHidden(m_customIndex, true);
    if (auto* model = qobject_cast<QStandardItemModel*>(this->model())) {
        // Disabled as well as hidden, so that stepping with the keys or the wheel passes over the
        // row.
        if (QStandardItem* item = model->item(m_customIndex)) item->setFlags(item->flags() & ~Qt::ItemIsEnabled);
    }
}

void TarvTimeComboBox::setItemVisible(bool visible) {
    if (visible) {
        if (auto* list = qobject_cast<QListView*>(view())) list->setRowHidden(m_customIndex, false);
        if (auto* model = qobject_cast<QStandardItemModel*>(this->model())) {
            if (QStandardItem* item = model->item(m_customIndex)) item->setFlags(item->flags() | Qt::ItemIsEnabled);
        }
    } else {
        hideCustomItem();
    }
    adjustMaxVisibleItems();
}

void TarvTimeComboBox::adjustMaxVisibleItems() {
    // Allows one more row while the spare row is hidden, so a limit of 10 becomes 11 and the
    // hidden row does not use up a place. The base setter is named outright, because the one in
    // this class calls back here and would recurse.
    QComboBox::setMaxVisibleItems(m_maxVisibleItems + (isEditable() && isCustomItemHidden() ? 1 : 0));
}

void TarvTimeComboBox::setMaxVisibleItems(int count) {
    m_maxVisibleItems = count;
    adjustMaxVisibleItems();
}

void TarvTimeComboBox::setEditable(bool editable) {
    // Without this check a second call with true would insert another spare row.
    if (editable == isEditable()) return;
    QComboBox::setEditable(editable);
    if (!editable) {
        removeItem(m_customIndex);
        return;
    }
    lineEdit()->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QString::fromLatin1(kTimePattern)), this));
    lineEdit()->setFocusPolicy(Qt::StrongFocus);
    // The row cannot lie beyond the end: an index of 5 with 3 items becomes 3, and the row is
    // appended.
    if (m_customIndex > count()) m_customIndex = count();
    insertItem(m_customIndex, QString());
    hideCustomItem();
    adjustMaxVisibleItems();
}

void TarvTimeComboBox::showInCustomItem(const QString& time) {
    // The time comes first, so left(5) can later recover "07:03" from the text with its suffix.
    setItemText(m_customIndex, m_customText.isEmpty() ? time : time + QLatin1Char(' ') + m_customText);
    setItemVisible(true);
}

// An unknown time selects the first item in a fixed list, but goes into the spare row when the box
// is editable.
void TarvTimeComboBox::setCurrentText(const std::string& text) {
    const QString t = QString::fromStdString(text);
    const int i = findText(t, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (!isEditable()) {
        setCurrentIndex(i < 0 ? 0 : i);
    } else if (i < 0) {
        showInCustomItem(t);
        setCurrentIndex(m_customIndex);
    } else {
        hideCustomItem();
        adjustMaxVisibleItems();
        setCurrentIndex(i);
    }
}

// Records the index that correctTime returns to when the text is empty; the current selection is
// not changed here.
void TarvTimeComboBox::setDefault(const std::string& text) {
    const QString t = QString::fromStdString(text);
    const int i = findText(t, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (!isEditable()) {
        m_defaultIndex = i < 0 ? 0 : i;
    } else if (i < 0) {
        showInCustomItem(t);
        m_defaultIndex = m_customIndex;
    } else {
        hideCustomItem();
        adjustMaxVisibleItems();
        m_defaultIndex = i;
    }
}

bool TarvTimeComboBox::eventFilter(QObject* object, QEvent* event) {
    if (object == this) {
        switch (event->type()) {
            case QEvent::FocusOut:
                correctTime();
                break;
            case QEvent::FocusIn:
                if (isEditable() && currentIndex() == m_customIndex) {
                    // Cuts the suffix off, leaving the bare time to edit, in a form the validator
                    // accepts.
                    setItemText(m_customIndex, itemText(m_customIndex).left(5));
                }
                break;
            case QEvent::KeyPress: {
                const int key = static_cast<QKeyEvent*>(event)->key();
                // Losing the focus runs correctTime, so Return and Enter complete the time just as
                // leaving the box does.
                if (key == Qt::Key_Return || key == Qt::Key_Enter) clearFocus();
                break;
            }
            default:
                break;
        }
    }
    return TarvComboBox::eventFilter(object, event);
}

// Completes the text to hh:mm and selects it: "7:3" becomes "07:03", "7:" and "7" become "07:00".
// Empty text goes back to the default index, or to the spare row if that index is past the end.
void TarvTimeComboBox::correctTime() {
    const QString t = currentText().left(5);
    if (t.isEmpty()) {
        if (m_defaultIndex < count()) {
            if (isEditable()) hideCustomItem();
            adjustMaxVisibleItems();
            setCurrentIndex(m_defaultIndex);
        } else {
            if (isEditable()) setItemVisible(true);
            adjustMaxVisibleItems();
            setCurrentIndex(m_customIndex);
        }
        return;
    }
    QStringList parts = t.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    for (QString& p : parts) {
        if (p.isEmpty()) {
            p = QStringLiteral("00");
        } else if (p.size() == 1) {
            p.prepend(QLatin1Char('0'));
        }
    }
    const QString s = parts[0] + QLatin1Char(':') + (parts.size() > 1 ? parts[1] : QStringLiteral("00"));
    const int i = findText(s, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (!isEditable()) {
        setCurrentIndex(i < 0 ? 0 : i);
        return;
    }
    // The search also covers the spare row, whose old text may match. That match must not take
    // this branch, which would hide the row and then select it.
    if (i >= 0 && i != m_customIndex) {
        hideCustomItem();
        adjustMaxVisibleItems();
        setCurrentIndex(i);
        return;
    }
    showInCustomItem(s);
    // The index may be unchanged while the item's text changed: then, and
    // only then, the signal is sent by hand, so it comes once.
    const bool unchanged = currentIndex() == m_customIndex;
    setCurrentIndex(m_customIndex);
    if (unchanged) emit currentIndexChanged(m_customIndex);
}
