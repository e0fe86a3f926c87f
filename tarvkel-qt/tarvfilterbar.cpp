/*
 * Puts a search button inside the left end of a line edit and reports the text when Return is
 * pressed, as sigKeywordChanged. A menu given to setMenu opens from the button or with the Down
 * key.
 */
#include "tarvfilterbar.h"

#include <QKeyEvent>
#include <QMenu>

#include "componentstrings.h"
#include "dpiinfo.h"
#include "stylemanager.h"
#include "tarvbutton.h"

TarvFilterBar::TarvFilterBar(QWidget* parent) : QLineEdit(parent) {
    const DPIinfo& dpi = DPIinfo::getInstance();
    setAttribute(Qt::WA_MacShowFocusRect, false);
    m_searchButton = new TarvIconButton(QStringLiteral("bt_search_dropdown"));
    // A click on the button leaves the focus, and so the typing, in the field.
    m_searchButton->setFocusPolicy(Qt::NoFocus);
    m_searchButton->setAccessibleName(
        ComponentStrings::getInstance().getString(QStringLiteral("accessible_search"), QStringLiteral("Search")));
    m_searchButton->setParent(this);
    m_searchButton->setStyleSheet(getStyleSheet("component.filter_search_button"));
    m_searchButton->move(dpi.scaled(4), dpi.scaled(2));
    // Without this the button would inherit the text cursor of the line edit.
    m_searchButton->setCursor(Qt::ArrowCursor);
    m_searchButton->setFixedSize(dpi.scaled(34), dpi.scaled(24));
    setStyleSheet(getStyleSheet("component.lineedit") + getStyleSheet("component.filter_bar_padding"));
    setFixedHeight(dpi.scaled(28));
    connect(this, &QLineEdit::returnPressed, this, &TarvFilterBar::slotKeywordChange);
}

void TarvFilterBar::setMenu(QMenu* menu) {
    m_searchButton->setMenu(menu);
    m_searchButton->setPopupMode(QToolButton::InstantPopup);
}

void TarvFilterBar::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Down) {
        if (m_searchButton->menu() != nullptr) m_searchButton->showMenu();
        // Down is used up even when there is no menu; other keys go on to QLineEdit.
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void TarvFilterBar::slotKeywordChange() { emit sigKeywordChanged(text()); }
