// A bottom bar: pushed-left widgets at the left, pushed-right at the right.
#pragma once

#include <QHBoxLayout>
#include <QList>
#include <QWidget>

#include "tarvkel_global.h"

class TARVKEL_EXPORT TarvFootbar : public QWidget {
public:
    explicit TarvFootbar(QWidget* parent = nullptr);

    void pushLeftWidget(QWidget* widget) { m_left.append(widget); }
    void pushRightWidget(QWidget* widget) { m_right.append(widget); }
    // Lays out the pushed widgets: margins 20, 8, 20, 8, spacing 10, scaled.
    void init();
    void setMargins(int left, int top, int right, int bottom);
    void setSpacing(int spacing);

private:
    QHBoxLayout* m_layout;
    QList<QWidget*> m_left;
    QList<QWidget*> m_right;
};
