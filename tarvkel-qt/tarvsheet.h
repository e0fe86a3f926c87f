// The in-window dialog: an abstract sheet with a drawn shadow, and the veil
// (mask) that lays a sheet over a window.
#pragma once

#include <QColor>
#include <QFrame>
#include <QPointer>

#include "tarvkel_global.h"

class TARVKEL_EXPORT TarvSheet : public QFrame {
    Q_OBJECT
public:
    explicit TarvSheet(QWidget* parent);

    // Frames any single widget centred inside the shadow margin.
    void setWidget(QWidget* widget);
    int shadowMargin() const { return m_shadowMargin; }
    // Shows the sheet without waiting.
    virtual void showSheet() = 0;

signals:
    void finished(int ret);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void drawShadow(QPainter& painter);

private:
    int m_shadowMargin;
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
