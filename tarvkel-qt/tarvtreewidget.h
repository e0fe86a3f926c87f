// File-tree helpers: a tree with rounded row highlights, an item delegate with
// a file-name rename editor, and an item that sorts "home" first.
#pragma once

#include <QColor>
#include <QItemDelegate>
#include <QRect>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include "tarvkel_global.h"

class QKeyEvent;
class QMouseEvent;

// The rectangle of the check box an ItemDelegate drew last.
extern TARVKEL_EXPORT QRect g_check_rect;

class TARVKEL_EXPORT TarvTreeWidget : public QTreeWidget {
    Q_OBJECT
public:
    explicit TarvTreeWidget(QWidget* parent = nullptr);

    void setBackgroundColor(QColor selectionColour, QColor hoverColour);
    // Scrolls sideways so that the item's left edge comes into view.
    void updateScrollArea(QTreeWidgetItem* item);

signals:
    void sigMouseRightClickEvent(QMouseEvent* event);
    void sigKeyPressEvent(QKeyEvent* event);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    QColor m_selectionColour;
    QColor m_hoverColour;
};

class TARVKEL_EXPORT ItemDelegate : public QItemDelegate {
    Q_OBJECT
public:
    ItemDelegate();

    // The rename editor's rule for file names.
    static const char* const kFileNamePattern;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;

signals:
    void sigKeyPressed(QKeyEvent* event);

protected:
    bool eventFilter(QObject* object, QEvent* event) override;
    void drawCheck(QPainter* painter, const QStyleOptionViewItem& option, const QRect& rect,
                   Qt::CheckState state) const override;
};

class TARVKEL_EXPORT FileSystemTreeWidgetItem : public QTreeWidgetItem {
public:
    FileSystemTreeWidgetItem();

    // Among these items "home" comes first; otherwise (and against items of
    // other classes) the text of the sort column decides.
    bool operator<(const QTreeWidgetItem& other) const override;

    QString name;
    qint64 size = 0;
};
