#include "tarvbutton.h"

#include <QEvent>
#include <cmath>

#include "dpiinfo.h"
#include "imagemanager.h"
#include "stylemanager.h"

TarvButton::TarvButton(const QString& text, int type) : QPushButton(text) {
  setFlat(true);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  static const char* const sections[] = {"component.apply_button",          "component.cancel_button",
                                         "component.select_paging_button",  "component.nonselect_paging_button",
                                         "component.default_button",        "component.red_button"};
  if (type >= 0 && type <= 5) setStyleSheet(getStyleSheet(sections[type]));
}

TarvIconButton::TarvIconButton(const QString& imageName) : QToolButton() {
  setAllIcon(imageName);
  initialize();
}

TarvIconButton::TarvIconButton(const QPixmap& pixmap) : QToolButton() {
  setDefaultIcon(pixmap);
  initialize();
}

void TarvIconButton::initialize() {
  setToolButtonStyle(Qt::ToolButtonIconOnly);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setStyleSheet(getStyleSheet("component.icon_button"));
  setPopupMode(QToolButton::InstantPopup);
}

void TarvIconButton::setSizeFrom(const QPixmap& pixmap) {
  const double dpr = DPIinfo::getInstance().getDPR();
  iconSize_ = QSize(static_cast<int>(std::lround(pixmap.width() / dpr)),
                    static_cast<int>(std::lround(pixmap.height() / dpr)));
}

void TarvIconButton::showIcon(const QIcon& icon) {
  setIcon(icon);
  setIconSize(iconSize_);
}

void TarvIconButton::setAllIcon(const QString& imageName) {
  const QPixmap normal = getGlobalImage(imageName, ImageManager::normal);
  normalIcon_ = QIcon(normal);
  hoverIcon_ = QIcon(getGlobalImage(imageName, ImageManager::hover));
  pressIcon_ = QIcon(getGlobalImage(imageName, ImageManager::click));
  disabledIcon_ = QIcon(getGlobalImage(imageName, ImageManager::disable));
  setSizeFrom(normal);
  showIcon(normalIcon_);
}

void TarvIconButton::setDefaultIcon(const QPixmap& pixmap) {
  normalIcon_ = QIcon(pixmap);
  pressIcon_ = hoverIcon_ = disabledIcon_ = normalIcon_;
  setSizeFrom(pixmap);
  showIcon(normalIcon_);
}

void TarvIconButton::mousePressEvent(QMouseEvent* event) {
  if (isEnabled()) showIcon(pressIcon_);
  QToolButton::mousePressEvent(event);
}

void TarvIconButton::mouseReleaseEvent(QMouseEvent* event) {
  if (isEnabled()) showIcon(normalIcon_);
  QToolButton::mouseReleaseEvent(event);
}

void TarvIconButton::enterEvent(QEnterEvent* event) {
  if (isEnabled()) showIcon(hoverIcon_);
  QToolButton::enterEvent(event);
}

void TarvIconButton::leaveEvent(QEvent* event) {
  if (isEnabled() && !hasFocus()) showIcon(normalIcon_);
  QToolButton::leaveEvent(event);
}

void TarvIconButton::showEvent(QShowEvent* event) {
  showIcon(isEnabled() ? normalIcon_ : disabledIcon_);
  QToolButton::showEvent(event);
}

void TarvIconButton::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange) showIcon(isEnabled() ? normalIcon_ : disabledIcon_);
  QToolButton::changeEvent(event);
}

TarvCheckBox::TarvCheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {
  setStyleSheet(getStyleSheet("component.checkbox"));
}
