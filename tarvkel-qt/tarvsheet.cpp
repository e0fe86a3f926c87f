#include "tarvsheet.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>

#include "dpiinfo.h"
#include "imagemanager.h"

TarvSheet::TarvSheet(QWidget* parent) : QFrame(parent), m_shadowMargin(DPIinfo::getInstance().scaled(22)) {
    setContentsMargins(m_shadowMargin, m_shadowMargin, m_shadowMargin, m_shadowMargin);
}

void TarvSheet::setWidget(QWidget* widget) {
    delete layout();
    auto* box = new QHBoxLayout(this);
    box->addWidget(widget, 0, Qt::AlignCenter);
    updateGeometry();
    adjustSize();
}

void TarvSheet::drawShadow(QPainter& painter) {
    const int m = m_shadowMargin;
    const int w = width();
    const int h = height();
    using IM = ImageManager;
    const QPixmap l = getGlobalImage("bg_tutorial_l", IM::normal);
    const QPixmap r = getGlobalImage("bg_tutorial_r", IM::normal);
    const QPixmap t = getGlobalImage("bg_tutorial_t", IM::normal);
    const QPixmap b = getGlobalImage("bg_tutorial_b", IM::normal);
    const QPixmap lt = getGlobalImage("bg_tutorial_lt", IM::normal);
    const QPixmap rt = getGlobalImage("bg_tutorial_rt", IM::normal);
    const QPixmap lb = getGlobalImage("bg_tutorial_lb", IM::normal);
    const QPixmap rb = getGlobalImage("bg_tutorial_rb", IM::normal);
    painter.drawPixmap(QRect(0, 0, m, m), lt);
    painter.drawPixmap(QRect(w - m, 0, m, m), rt);
    painter.drawPixmap(QRect(0, h - m, m, m), lb);
    painter.drawPixmap(QRect(w - m, h - m, m, m), rb);
    auto strip = [&](const QPixmap& p, int x, int y, int sw, int sh) {
        if (p.isNull() || sw <= 0 || sh <= 0) return;
        painter.drawPixmap(x, y, p.scaled(sw, sh, Qt::IgnoreAspectRatio, Qt::FastTransformation));
    };
    strip(l, 0, m, m, h - 2 * m);
    strip(r, w - m, m, m, h - 2 * m);
    strip(t, m, 0, w - 2 * m, m);
    strip(b, m, h - m, w - 2 * m, m);
}

void TarvSheet::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    drawShadow(painter);
    const int m = m_shadowMargin;
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawRect(QRect(QPoint(m, m), QPoint(width() - 1 - m, height() - 1 - m)));
}

void TarvSheet::showEvent(QShowEvent* event) {
    setContentsMargins(m_shadowMargin, m_shadowMargin, m_shadowMargin, m_shadowMargin);
    QFrame::showEvent(event);
}

class TarvMaskPrivate : public QObject {
public:
    TarvMaskPrivate(TarvMask* owner, const QColor& color) : QObject(owner), color(color), owner(owner) {}
    QColor color = QColor(0, 0, 0, 20);
    TarvMask* owner;
    QPointer<QWidget> sheet;
    QPointer<QWidget> window;  // the window the watcher watches
    ParentEventFilterWidget* watcher = nullptr;
};

QWidget* TarvMask::createMask(QWidget* sheet, QWidget* window, QColor color) {
    if (sheet == nullptr) return nullptr;
    if (window == nullptr) window = sheet->parentWidget();
    if (window == nullptr) return nullptr;
    new TarvMask(sheet, window, color);
    return sheet;
}

TarvMask::TarvMask(QWidget* sheet, QWidget* window, QColor color)
    : QFrame(window), m_d(new TarvMaskPrivate(this, color)) {
    auto* box = new QHBoxLayout(this);
    QPalette pal = palette();
    pal.setBrush(QPalette::All, QPalette::Window, QBrush(color));
    setPalette(pal);
    setAutoFillBackground(true);
    box->addWidget(sheet);
    m_d->sheet = sheet;
    setFixedSize(this->window()->size());
    sheet->installEventFilter(this);
    auto* watcher = new ParentEventFilterWidget(this, window);
    watcher->setParent(this);
    window->installEventFilter(watcher);
    m_d->window = window;
    m_d->watcher = watcher;
    // The veil goes with its sheet, however the sheet ends its life.
    connect(sheet, &QObject::destroyed, this, &QObject::deleteLater);
    hide();
}

TarvMask::~TarvMask() = default;

void TarvMask::resize() { setFixedSize(window()->size()); }

QWidget* TarvMask::sheet() const { return m_d->sheet; }

QColor TarvMask::color() const { return m_d->color; }

bool TarvMask::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_d->sheet) {
        // While its sheet is closed the veil keeps no filter on the window; it
        // catches up with the window's size when the sheet shows again.
        if (event->type() == QEvent::HideToParent) {
            hide();
            if (m_d->window) m_d->window->removeEventFilter(m_d->watcher);
        } else if (event->type() == QEvent::ShowToParent) {
            if (m_d->window) {
                m_d->window->removeEventFilter(m_d->watcher);
                m_d->window->installEventFilter(m_d->watcher);
            }
            setFixedSize(window()->size());
            raise();
            show();
        }
    }
    return false;
}

ParentEventFilterWidget::ParentEventFilterWidget(QWidget* mask, QWidget* window)
    : QObject(nullptr), m_mask(mask), m_window(window) {}

bool ParentEventFilterWidget::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_window && event->type() == QEvent::Resize) m_mask->setFixedSize(m_mask->window()->size());
    return false;
}
