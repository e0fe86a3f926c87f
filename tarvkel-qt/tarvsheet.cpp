#include "tarvsheet.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>

#include "dpiinfo.h"
#include "imagemanager.h"

// The one application-wide key filter of the sheets that hold the keyboard.
// A key press reaches the window's focus widget (and its parents) before any
// filter on the window sees it, so only the application sees every key.
class SheetKeyboard : public QObject {
public:
    static SheetKeyboard* instance(bool create) {
        static QPointer<SheetKeyboard> s_instance;
        if (!s_instance && create && qApp != nullptr) s_instance = new SheetKeyboard(qApp);
        return s_instance;
    }
    void hold(TarvSheet* sheet) {
        m_sheets.removeAll(sheet);
        m_sheets.append(sheet);
        if (m_sheets.size() == 1) qApp->installEventFilter(this);
    }
    void release(TarvSheet* sheet) {
        m_sheets.removeAll(sheet);
        m_sheets.removeAll(nullptr);
        if (m_sheets.isEmpty()) qApp->removeEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
        auto* receiver = static_cast<QWidget*>(watched);
        // The sheet shown last over the receiver's window has the keys.
        for (auto it = m_sheets.crbegin(); it != m_sheets.crend(); ++it) {
            TarvSheet* sheet = *it;
            if (sheet == nullptr || !sheet->isVisible() || sheet->window() != receiver->window()) continue;
            return sheet->handleKey(receiver, static_cast<QKeyEvent*>(event));
        }
        return false;
    }

private:
    explicit SheetKeyboard(QObject* parent) : QObject(parent) {}
    QList<QPointer<TarvSheet>> m_sheets;
};

namespace {
// A sheet is announced as what it is to the user: a dialog.
class SheetAccessible : public QAccessibleWidget {
public:
    explicit SheetAccessible(QWidget* sheet) : QAccessibleWidget(sheet, QAccessible::Dialog) {}
};

QAccessibleInterface* sheetAccessibleFactory(const QString& className, QObject* object) {
    Q_UNUSED(className);
    auto* sheet = qobject_cast<TarvSheet*>(object);
    return sheet != nullptr ? new SheetAccessible(sheet) : nullptr;
}
}  // namespace

TarvSheet::TarvSheet(QWidget* parent) : QFrame(parent), m_shadowMargin(DPIinfo::getInstance().scaled(22)) {
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(sheetAccessibleFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    setContentsMargins(m_shadowMargin, m_shadowMargin, m_shadowMargin, m_shadowMargin);
}

TarvSheet::~TarvSheet() {
    releaseKeyboard();
    if (m_loop != nullptr) m_loop->exit(0);
}

void TarvSheet::holdKeyboard() {
    if (SheetKeyboard* keyboard = SheetKeyboard::instance(true)) keyboard->hold(this);
}

void TarvSheet::releaseKeyboard() {
    if (SheetKeyboard* keyboard = SheetKeyboard::instance(false)) keyboard->release(this);
}

QList<QWidget*> TarvSheet::tabChain() const {
    QList<QWidget*> chain;
    auto* self = const_cast<TarvSheet*>(this);
    for (QWidget* w = self->nextInFocusChain(); w != nullptr && w != self; w = w->nextInFocusChain()) {
        if (!isAncestorOf(w) || !w->isVisible() || !w->isEnabled()) continue;
        if ((w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && !chain.contains(w)) chain.append(w);
    }
    return chain;
}

bool TarvSheet::focusInside(QWidget* from, bool forward) {
    const QList<QWidget*> chain = tabChain();
    if (chain.isEmpty()) return false;
    qsizetype at = -1;
    for (QWidget* w = from; w != nullptr && w != this && at < 0; w = w->parentWidget())
        at = chain.indexOf(w);
    qsizetype next = 0;
    if (at < 0) {
        next = forward ? 0 : chain.size() - 1;
    } else {
        next = (at + (forward ? 1 : chain.size() - 1)) % chain.size();
    }
    chain.at(next)->setFocus(Qt::TabFocusReason);
    return true;
}

bool TarvSheet::handleKey(QWidget* receiver, QKeyEvent* key) {
    const bool inside = receiver == this || isAncestorOf(receiver);
    auto press = [](QAbstractButton* b) {
        if (b != nullptr && b->isEnabled()) b->click();
    };
    switch (key->key()) {
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            focusInside(inside ? receiver : nullptr,
                        key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier));
            return true;
        case Qt::Key_Escape:
            press(keyRejectButton());
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // A key from a focused button acts on that button, never on another.
            if (auto* button = qobject_cast<QPushButton*>(receiver); inside && button != nullptr) {
                press(button);
            } else {
                press(keyDefaultButton());
            }
            return true;
        case Qt::Key_Space:
            // A focused button presses itself and a text field takes the space.
            if (inside && (qobject_cast<QAbstractButton*>(receiver) || qobject_cast<QLineEdit*>(receiver)))
                return false;
            press(keyDefaultButton());
            return true;
        default:
            // Other keys belong to the sheet's own widgets; under the veil nothing gets one.
            return !inside;
    }
}

bool TarvSheet::windowShown() const {
    if (parentWidget() == nullptr || window()->isVisible()) return true;
    TARV_WARN() << "A sheet cannot wait over a hidden window";
    return false;
}

int TarvSheet::runLoop() {
    // The loop lives on this stack, so the sheet may be destroyed while it runs.
    QEventLoop loop;
    QEventLoop* outer = m_loop;
    m_loop = &loop;
    QPointer<TarvSheet> self(this);
    const int ret = loop.exec();
    if (self) m_loop = outer;
    return ret;
}

void TarvSheet::endLoop(int ret) {
    if (m_loop != nullptr) m_loop->exit(ret);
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
    // Drawn into target rectangles as the corners are: a pixmap scaled to the
    // strip's size would keep its pixel ratio and cover only part of a Retina strip.
    auto strip = [&](const QPixmap& p, int x, int y, int sw, int sh) {
        if (p.isNull() || sw <= 0 || sh <= 0) return;
        painter.drawPixmap(QRect(x, y, sw, sh), p);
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
    auto* current = qobject_cast<TarvMask*>(sheet->parentWidget());
    if (current != nullptr && current->sheet() != sheet) current = nullptr;
    if (window == nullptr) window = current != nullptr ? current->parentWidget() : sheet->parentWidget();
    if (window == nullptr) return nullptr;
    // Masked again over the same window: the veil it has serves; a second one
    // would lie empty over the first and take the sheet's clicks.
    if (current != nullptr && current->parentWidget() == window) {
        current->setTint(color);
        return sheet;
    }
    new TarvMask(sheet, window, color);
    // Moved to another window: the old veil has lost its sheet.
    delete current;
    return sheet;
}

TarvMask::TarvMask(QWidget* sheet, QWidget* window, QColor color)
    : QFrame(window), m_d(new TarvMaskPrivate(this, color)) {
    auto* box = new QHBoxLayout(this);
    setTint(color);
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

TarvMask::~TarvMask() {
    // The window goes while the sheet still runs: the sheet belongs to the
    // frame that runs it (often as a variable on its stack), which frees it,
    // so it ends with 0 and leaves the veil instead of going with it.
    auto* sheet = qobject_cast<TarvSheet*>(m_d->sheet.data());
    if (sheet == nullptr || sheet->parentWidget() != this || !sheet->isRunning()) return;
    QMetaObject::invokeMethod(sheet, "quit", Qt::DirectConnection);
    sheet->removeEventFilter(this);
    sheet->setParent(nullptr);
}

void TarvMask::setTint(const QColor& color) {
    m_d->color = color;
    QPalette pal = palette();
    pal.setBrush(QPalette::All, QPalette::Window, QBrush(color));
    setPalette(pal);
}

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
