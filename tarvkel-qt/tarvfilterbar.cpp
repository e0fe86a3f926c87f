#include "tarvfilterbar.h"

#include <QKeyEvent>
#include <QMenu>

#include "dpiinfo.h"
#include "stylemanager.h"
#include "tarvbutton.h"

TarvFilterBar::TarvFilterBar(QWidget* parent) : QLineEdit(parent) {
  const DPIinfo& dpi = DPIinfo::getInstance();
  setAttribute(Qt::WA_MacShowFocusRect, false);
  searchButton_ = new TarvIconButton(QStringLiteral("bt_search_dropdown"));
  searchButton_->setFocusPolicy(Qt::NoFocus);
  searchButton_->setParent(this);
  searchButton_->setStyleSheet(getStyleSheet("component.filter_search_button"));
  searchButton_->move(dpi.scaled(4), dpi.scaled(2));
  searchButton_->setCursor(Qt::ArrowCursor);
  searchButton_->setFixedSize(dpi.scaled(34), dpi.scaled(24));
  setStyleSheet(getStyleSheet("component.lineedit") + getStyleSheet("component.filter_bar_padding"));
  setFixedHeight(dpi.scaled(28));
  connect(this, &QLineEdit::returnPressed, this, &TarvFilterBar::slotKeywordChange);
}

void TarvFilterBar::setMenu(QMenu* menu) {
  searchButton_->setMenu(menu);
  searchButton_->setPopupMode(QToolButton::InstantPopup);
}

void TarvFilterBar::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Down) {
    if (searchButton_->menu() != nullptr) searchButton_->showMenu();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

void TarvFilterBar::slotKeywordChange() { emit sigKeywordChanged(text()); }
