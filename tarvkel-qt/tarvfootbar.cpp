#include "tarvfootbar.h"

#include "dpiinfo.h"

namespace {
int scaled(int v) { return DPIinfo::getInstance().scaled(v); }
}  // namespace

TarvFootbar::TarvFootbar(QWidget* parent) : QWidget(parent), layout_(new QHBoxLayout(this)) {}

void TarvFootbar::init() {
  layout_->setContentsMargins(scaled(20), scaled(8), scaled(20), scaled(8));
  layout_->setSpacing(scaled(10));
  layout_->setAlignment(Qt::AlignLeft);
  for (QWidget* w : left_) layout_->addWidget(w, 0, Qt::AlignVCenter);
  layout_->addStretch(1);
  for (QWidget* w : right_) layout_->addWidget(w, 0, Qt::AlignVCenter);
}

void TarvFootbar::setMargins(int left, int top, int right, int bottom) {
  layout_->setContentsMargins(scaled(left), scaled(top), scaled(right), scaled(bottom));
}

void TarvFootbar::setSpacing(int spacing) { layout_->setSpacing(scaled(spacing)); }
