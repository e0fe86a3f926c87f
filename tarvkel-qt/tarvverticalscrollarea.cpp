/*
 * Lays a fading band over the bottom of a vertically scrolling area whenever the scroll value is
 * not at its maximum. The bar's valueChanged signal is the single trigger: real scrolling sends
 * it, and the event filter sends it by hand when the bar appears or disappears. The slot then sets
 * the band's size, place and visibility, while resizes of the viewport only move the band. A
 * changed shadow size therefore waits for the next such signal.
 */
#include "tarvverticalscrollarea.h"

#include <QEvent>
#include <algorithm>
#include <QLinearGradient>
#include <QPainter>
#include <QScrollBar>

#include "stylemanager.h"

namespace {
const char kPlain[] = "QScrollArea {border: 0; background-color: white}";

// The band at the bottom of the viewport: clear at its top, #E0E0E0 at the
// bottom edge, so white content fades to grey as the gradient did.
class ShadeBand : public QWidget {
public:
    explicit ShadeBand(QWidget* parent) : QWidget(parent) {
        // The band covers the content, so clicks must pass through it, and without a system
        // background the content stays visible behind the gradient.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        hide();
    }
    void setFraction(double fraction) {
        if (fraction == m_fraction) return;
        m_fraction = fraction;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The fraction is measured from the bottom: at height 400 and fraction 0.25 the gradient
        // starts at 300. A fraction of 0 leaves an empty rectangle.
        const double top = height() * (1.0 - m_fraction);
        QLinearGradient gradient(0, top, 0, height());
        gradient.setColorAt(0, QColor(0xE0, 0xE0, 0xE0, 0));
        gradient.setColorAt(1, QColor(0xE0, 0xE0, 0xE0, 255));
        painter.fillRect(QRectF(0, top, width(), height() - top), gradient);
    }

private:
    double m_fraction = 1.0;
};
}  // namespace

// The band is a child of the area and not of the viewport, so it does not scroll with the content.
// It must exist before the filters and the connection below, which use it.
TarvVerticalScrollArea::TarvVerticalScrollArea(QWidget* parent) : QScrollArea(parent), m_shade(new ShadeBand(this)) {
    setWidgetResizable(true);
    setStyleSheet(kPlain);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    horizontalScrollBar()->setEnabled(false);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    verticalScrollBar()->setStyleSheet(getStyleSheet("component.scrollbar"));
    verticalScrollBar()->installEventFilter(this);
    viewport()->installEventFilter(this);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &TarvVerticalScrollArea::slotScrollValueChanged);
}

// Visibility in Qt's sense includes the parents, so this is false as well while the area itself is
// not shown.
bool TarvVerticalScrollArea::isShaded() const { return m_shade->isVisible(); }

bool TarvVerticalScrollArea::eventFilter(QObject* object, QEvent* event) {
    if (object == verticalScrollBar()) {
        // The value -1 differs from the maximum, so the slot turns the band on. Hiding sends 0,
        // which equals the maximum when everything fits and turns it off. Other slots connected to
        // this signal receive these made-up values too.
        if (event->type() == QEvent::Show) emit verticalScrollBar()->valueChanged(-1);
        if (event->type() == QEvent::Hide) emit verticalScrollBar()->valueChanged(0);
    } else if (object == viewport() && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) {
        m_shade->setGeometry(viewport()->geometry());
    }
    return QScrollArea::eventFilter(object, event);
}

void TarvVerticalScrollArea::slotScrollValueChanged(int value) {
    // Only the band changes: a new style sheet at every step re-polished the
    // whole area, slower than a frame.
    double s = m_shadowSize;
    // At height 400 a size of 100 becomes 0.25, and 600 becomes 1.5, which the clamp below cuts to
    // 1.0.
    if (s > 1.0) s = s / height();
    const bool shaded = value != verticalScrollBar()->maximum();
    static_cast<ShadeBand*>(m_shade)->setFraction(std::clamp(s, 0.0, 1.0));
    if (shaded) {
        m_shade->setGeometry(viewport()->geometry());
        // The viewport is a sibling of the band and would otherwise be able to cover it.
        m_shade->raise();
    }
    m_shade->setVisible(shaded);
}
