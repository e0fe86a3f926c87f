/*
 * Builds the styled buttons and switches the icon button's picture as its state changes.
 * TarvIconButton fills its four icons first, takes one logical size from the normal picture, and
 * then passes whichever icon applies to showIcon. Its event handlers choose the icon and still
 * call the base class, so clicks, menus and focus work as in QToolButton. Style sheets are read
 * once, in the constructors.
 */
#include "tarvbutton.h"

#include <QEvent>
#include <cmath>

#include "dpiinfo.h"
#include "imagemanager.h"
#include "stylemanager.h"

TarvButton::TarvButton(const QString& text, int type) : QPushButton(text) {
    setFlat(true);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Indexed by TarvButton::Type, so the order must match the enum. A type outside 0 to 5 leaves
    // the button without a style sheet of its own.
    static const char* const sections[] = {"component.apply_button",         "component.cancel_button",
                                           "component.select_paging_button", "component.nonselect_paging_button",
                                           "component.default_button",       "component.red_button"};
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
    // Turns device pixels into logical ones: a picture 48 pixels wide at a ratio of 1.5 gives 32.
    m_iconSize = QSize(static_cast<int>(std::lround(pixmap.width() / dpr)),
                       static_cast<int>(std::lround(pixmap.height() / dpr)));
}

void TarvIconButton::showIcon(const QIcon& icon) {
    setIcon(icon);
    setIconSize(m_iconSize);
}

void TarvIconButton::setAllIcon(const QString& imageName) {
    const QPixmap normal = getGlobalImage(imageName, ImageManager::normal);
    m_normalIcon = QIcon(normal);
    m_hoverIcon = QIcon(getGlobalImage(imageName, ImageManager::hover));
    m_pressIcon = QIcon(getGlobalImage(imageName, ImageManager::click));
    m_disabledIcon = QIcon(getGlobalImage(imageName, ImageManager::disable));
    // The normal picture sets the size for the other three states as well, so the button keeps its
    // size when the icon changes.
    setSizeFrom(normal);
    showIcon(m_normalIcon);
}

void TarvIconButton::setDefaultIcon(const QPixmap& pixmap) {
    m_normalIcon = QIcon(pixmap);
    // Overwrites icons set earlier with setPressIcon, setHoverIcon or setDisableIcon; call those
    // afterwards.
    m_pressIcon = m_hoverIcon = m_disabledIcon = m_normalIcon;
    setSizeFrom(pixmap);
    showIcon(m_normalIcon);
}

void TarvIconButton::mousePressEvent(QMouseEvent* event) {
    // Set before the base handler, because with InstantPopup and a menu that handler does not
    // return until the menu closes.
    if (isEnabled()) showIcon(m_pressIcon);
    QToolButton::mousePressEvent(event);
}

void TarvIconButton::mouseReleaseEvent(QMouseEvent* event) {
    if (isEnabled()) showIcon(m_normalIcon);
    QToolButton::mouseReleaseEvent(event);
}

void TarvIconButton::enterEvent(QEnterEvent* event) {
    if (isEnabled()) showIcon(m_hoverIcon);
    QToolButton::enterEvent(event);
}

void TarvIconButton::leaveEvent(QEvent* event) {
    // A button with the keyboard focus keeps its current icon when the pointer leaves.
    if (isEnabled() && !hasFocus()) showIcon(m_normalIcon);
    QToolButton::leaveEvent(event);
}

void TarvIconButton::showEvent(QShowEvent* event) {
    // Brings the icon in line with the enabled state on showing, since setAllIcon and
    // setDefaultIcon show the normal icon even on a disabled button.
    showIcon(isEnabled() ? m_normalIcon : m_disabledIcon);
    QToolButton::showEvent(event);
}

void TarvIconButton::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) showIcon(isEnabled() ? m_normalIcon : m_disabledIcon);
    QToolButton::changeEvent(event);
}

TarvCheckBox::TarvCheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {
    setStyleSheet(getStyleSheet("component.checkbox"));
}
