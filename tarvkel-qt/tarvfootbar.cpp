/*
 * Collects widgets for the two ends of a bar and lays them out with a stretch between them when
 * init() runs, once, after the pushes.
 */
#include "tarvfootbar.h"

#include "dpiinfo.h"

namespace {
int scaled(int v) { return DPIinfo::getInstance().scaled(v); }
}  // namespace

TarvFootbar::TarvFootbar(QWidget* parent) : QWidget(parent), m_layout(new QHBoxLayout(this)) {}

void TarvFootbar::init() {
    m_layout->setContentsMargins(scaled(20), scaled(8), scaled(20), scaled(8));
    m_layout->setSpacing(scaled(10));
    m_layout->setAlignment(Qt::AlignLeft);
    for (QWidget* w : m_left)
        m_layout->addWidget(w, 0, Qt::AlignVCenter);
    m_layout->addStretch(1);
    for (QWidget* w : m_right)
        m_layout->addWidget(w, 0, Qt::AlignVCenter);
}

// Call this after init(), which sets its own margins and would overwrite these.
void TarvFootbar::setMargins(int left, int top, int right, int bottom) {
    m_layout->setContentsMargins(scaled(left), scaled(top), scaled(right), scaled(bottom));
}

void TarvFootbar::setSpacing(int spacing) { m_layout->setSpacing(scaled(spacing)); }
