// Radio button, menu and countdown message box.
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>

#include "componentstrings.h"
#include "stylemanager.h"
#include "tarvcountdownmessagebox.h"
#include "tarvmenu.h"
#include "tarvradiobutton.h"

TarvRadioButton::TarvRadioButton(const QString& text, QWidget* parent) : QRadioButton(text, parent) {
    setStyleSheet(getStyleSheet("component.radio_button"));
}

TarvMenu::TarvMenu(QWidget* parent) : QMenu(parent) {}

void TarvMenu::showEvent(QShowEvent* event) {
    QMenu::showEvent(event);
    // Corrected against the screen the menu opens on, never moved to another:
    // a menu on a second screen stays there.
    QScreen* screen = QGuiApplication::screenAt(geometry().center());
    if (screen == nullptr) screen = this->screen();
    if (screen == nullptr) return;
    const QRect a = screen->availableGeometry();
    if (a.contains(geometry())) return;
    const QPoint p = pos();
    const int w = width();
    const int h = height();
    int x = p.x();
    if (p.x() < a.left()) {
        x = a.left();
    } else if (p.x() + w > a.right()) {
        x = a.right() - w;
    }
    int y = p.y();
    if (p.y() < a.top()) {
        y = a.top();
    } else if (p.y() + h > a.bottom()) {
        y = a.bottom() - h;
    }
    if (QPoint(x, y) != p) move(x, y);
}

TarvCountdownMessageBox::TarvCountdownMessageBox(int seconds, QWidget* parent) : QMessageBox(parent) {
    m_count = seconds;
    connect(&m_timer, &QTimer::timeout, this, &TarvCountdownMessageBox::slotTick);
    m_timer.setObjectName(QStringLiteral("countdown"));
    m_timer.setInterval(1000);
    setStandardButtons(QMessageBox::Ok | QMessageBox::Discard);
    setStyleSheet(getStyleSheet("component.info_message_box"));
    button(QMessageBox::Ok)->setStyleSheet(getStyleSheet("component.apply_button"));
    button(QMessageBox::Discard)->setStyleSheet(getStyleSheet("component.cancel_button"));
    button(QMessageBox::Discard)->setText(ComponentStrings::getInstance().getString("cancel"));
    // Captions only: the platform's stock icons (a trash can on Discard) do not fit the look.
    button(QMessageBox::Ok)->setIcon(QIcon());
    button(QMessageBox::Discard)->setIcon(QIcon());
    // Escape and the window's close give the negative answer at once; without
    // an escape button the box refuses both and later presses Ok itself.
    setEscapeButton(QMessageBox::Discard);
    setDefaultButton(QMessageBox::Ok);
    updateOkText();
}

void TarvCountdownMessageBox::updateOkText() {
    button(QMessageBox::Ok)
        ->setText(QStringLiteral("%1(%2)").arg(ComponentStrings::getInstance().getString("ok")).arg(m_count));
}

void TarvCountdownMessageBox::slotTick() {
    const int c = m_count;
    m_count = c - 1;
    if (c < 1) {
        m_timer.stop();
        if (QPushButton* b = defaultButton()) b->animateClick();
        return;
    }
    updateOkText();
}

void TarvCountdownMessageBox::showEvent(QShowEvent* event) {
    QMessageBox::showEvent(event);
    const bool runOut = m_count < 1;
    slotTick();
    if (!runOut) m_timer.start();
}

void TarvCountdownMessageBox::hideEvent(QHideEvent* event) {
    m_timer.stop();
    QMessageBox::hideEvent(event);
}
