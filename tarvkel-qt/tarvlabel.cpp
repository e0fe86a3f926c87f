/*
 * Provides labels that fit their height to wrapped text and labels that can be clicked. LinkLabel
 * also shows a pointing hand and, if asked, an underline while hovered. The override cursor is a
 * stack shared by the whole application, so m_cursorPushed records whether this label has a push
 * to take back.
 */
#include "tarvlabel.h"

#include <QApplication>
#include <QMouseEvent>

#include "stylemanager.h"

TarvLabel::TarvLabel(QWidget* parent, Qt::WindowFlags flags) : QLabel(parent, flags) {
    setStyleSheet(getStyleSheet("component.label"));
}

TarvLabel::TarvLabel(const QString& text, QWidget* parent, Qt::WindowFlags flags) : QLabel(text, parent, flags) {
    setStyleSheet(getStyleSheet("component.label"));
}

void TarvLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    if (wordWrap() && sizePolicy().verticalPolicy() == QSizePolicy::Minimum) {
        // heightForWidth returns no less than the minimum height, so without this reset a label
        // made wider could not become lower again.
        setMinimumHeight(0);
        setMinimumHeight(heightForWidth(width()));
    }
}

void MessageLabel::resizeEvent(QResizeEvent*) { setFixedHeight(heightForWidth(width())); }

ClickableLabel::ClickableLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}

void ClickableLabel::mousePressEvent(QMouseEvent* event) {
    // Sent on the press, not the release, and before QLabel handles the event.
    emit clicked();
    QLabel::mousePressEvent(event);
}

LinkLabel::LinkLabel(const QString& text, QLabel* parent) : ClickableLabel(text, parent) {}

LinkLabel::~LinkLabel() {
    // A label deleted while hovered may get no leave event, so its cursor is taken back here.
    if (m_cursorPushed) QApplication::restoreOverrideCursor();
}

void LinkLabel::enterEvent(QEnterEvent* event) {
    // One push however many enters come before the leave: each push needs its own pop.
    if (isEnabled() && !m_cursorPushed) {
        QApplication::setOverrideCursor(Qt::PointingHandCursor);
        m_cursorPushed = true;
        if (m_hoverUnderline) {
            QFont f = font();
            f.setUnderline(true);
            setFont(f);
        }
    }
    ClickableLabel::enterEvent(event);
}

void LinkLabel::changeEvent(QEvent* event) {
    // A label disabled while hovered drops the hand at once; clearing the flag keeps leaveEvent
    // from popping a second time.
    if (event->type() == QEvent::EnabledChange && !isEnabled() && m_cursorPushed) {
        QApplication::restoreOverrideCursor();
        m_cursorPushed = false;
    }
    ClickableLabel::changeEvent(event);
}

void LinkLabel::leaveEvent(QEvent* event) {
    // One pop per push, also when the label was disabled while hovered.
    if (m_cursorPushed) {
        QApplication::restoreOverrideCursor();
        m_cursorPushed = false;
    }
    if (isEnabled()) {
        if (m_hoverUnderline) {
            QFont f = font();
            f.setUnderline(false);
            setFont(f);
        }
    }
    ClickableLabel::leaveEvent(event);
}
