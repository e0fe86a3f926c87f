// The in-window dialog: an abstract sheet with a drawn shadow, and the veil
// (mask) that lays a sheet over a window.
#pragma once

#include <QColor>
#include <QFrame>
#include <QPointer>

#include "tarvkel_global.h"

class QAbstractButton;
class QEventLoop;
class QKeyEvent;

class TARVKEL_EXPORT TarvSheet : public QFrame {
    Q_OBJECT
public:
    explicit TarvSheet(QWidget* parent);
    ~TarvSheet() override;

    // Frames any single widget centred inside the shadow margin.
    void setWidget(QWidget* widget);
    int shadowMargin() const { return m_shadowMargin; }
    // Shows the sheet without waiting.
    virtual void showSheet() = 0;
    // True between exec and the end of its event loop.
    bool isRunning() const { return m_loop != nullptr; }

signals:
    void finished(int ret);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void drawShadow(QPainter& painter);

    // The buttons the keyboard presses while the sheet holds it: Return and
    // Enter (and Space away from a button or text field) press the default
    // one, Escape the reject one; null for none.
    virtual QAbstractButton* keyDefaultButton() const { return nullptr; }
    virtual QAbstractButton* keyRejectButton() const { return nullptr; }
    // Until releaseKeyboard, every key meant for the sheet's window goes by
    // the sheet's rules: nothing under the veil receives one.
    void holdKeyboard();
    void releaseKeyboard();
    // Gives the focus to the sheet's next (or previous) focusable widget after
    // from, round the sheet's own chain; from outside the sheet, its first
    // (or last). False when the sheet has none.
    bool focusInside(QWidget* from, bool forward);
    // The sheet's visible, enabled widgets that take Tab focus, in chain order.
    QList<QWidget*> tabChain() const;
    // An exec may not wait over a window nobody sees: false (and a warning)
    // when the sheet's window is hidden.
    bool windowShown() const;
    // Runs a nested event loop until endLoop; the sheet may be destroyed meanwhile.
    int runLoop();
    void endLoop(int ret);

private:
    friend class SheetKeyboard;
    bool handleKey(QWidget* receiver, QKeyEvent* key);

    int m_shadowMargin;
    QEventLoop* m_loop = nullptr;
};

class TarvMaskPrivate;

class TARVKEL_EXPORT TarvMask : public QFrame {
    Q_OBJECT
public:
    // Lays sheet over window (the sheet's parent when null) and returns the
    // sheet; null and nothing done for a null sheet or no window at all.
    static QWidget* createMask(QWidget* sheet, QWidget* window, QColor color);

    TarvMask(QWidget* sheet, QWidget* window, QColor color);
    ~TarvMask() override;

    // Fixed size of the top-level window.
    void resize();
    QWidget* sheet() const;
    QColor color() const;
    void setTint(const QColor& color);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TarvMaskPrivate* m_d;
};

// Keeps a mask as large as its window.
class TARVKEL_EXPORT ParentEventFilterWidget : public QObject {
public:
    ParentEventFilterWidget(QWidget* mask, QWidget* window);
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* m_mask;
    QWidget* m_window;
};
