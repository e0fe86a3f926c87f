#include "tarvpaging.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSignalMapper>

#include "componentstrings.h"
#include "dpiinfo.h"
#include "stylemanager.h"
#include "tarvbutton.h"

namespace {
int scaled(int v) { return DPIinfo::getInstance().scaled(v); }
QString caption(const char* key) { return ComponentStrings::getInstance().getString(QString::fromLatin1(key)); }
}  // namespace

TarvPagingModel::TarvPagingModel(int rowLimit, QObject* parent) : QObject(parent), rowLimit_(rowLimit) {}

int TarvPagingModel::pageCount() const {
  // A row limit below 1 would divide by zero: one (empty) page instead.
  if (rowLimit_ < 1 || itemCount_ <= 0) return 1;
  const int pages = itemCount_ / rowLimit_ + (itemCount_ % rowLimit_ != 0 ? 1 : 0);
  return pages < 1 ? 1 : pages;
}

int TarvPagingModel::startItem() const { return (nowPage_ - 1) * rowLimit_; }

TarvPagingBar::TarvPagingBar(TarvPagingModel* model, QWidget* parent)
    : QWidget(parent),
      model_(model),
      first_(new TarvIconButton(QStringLiteral("bt_pagebar_backend"))),
      prev5_(new TarvIconButton(QStringLiteral("bt_pagebar_back"))),
      next5_(new TarvIconButton(QStringLiteral("bt_pagebar_next"))),
      last_(new TarvIconButton(QStringLiteral("bt_pagebar_nextend"))),
      mapper_(new QSignalMapper(this)) {
  model_->setNowPage(1);
  model_->setItemCount(0);
  first_->setToolTip(caption("first_page"));
  prev5_->setToolTip(caption("prev_5_pages"));
  last_->setToolTip(caption("last_page"));
  next5_->setToolTip(caption("next_5_pages"));
  initializeUI();
  connectSignals();
  // Drawn for page 1 at once, so no blank page button asks for page 0.
  setPage(1);
}

TarvPagingBar::~TarvPagingBar() = default;

void TarvPagingBar::initializeUI() {
  rowLayout_ = new QHBoxLayout;
  rowLayout_->setSpacing(0);
  rowLayout_->setContentsMargins(0, scaled(1), 0, 0);
  rowLayout_->setAlignment(Qt::AlignVCenter);
  rowLayout_->addSpacing(scaled(8));
  rowLayout_->addWidget(first_, 0, Qt::AlignLeft | Qt::AlignVCenter);
  rowLayout_->addSpacing(scaled(4));
  rowLayout_->addWidget(prev5_, 0, Qt::AlignLeft | Qt::AlignVCenter);
  for (int i = 0; i < 5; ++i) {
    auto* button = new TarvButton(QString(), i == 2 ? TarvButton::SelectPaging : TarvButton::NonselectPaging);
    button->setFixedHeight(scaled(24));
    button->setMinimumWidth(scaled(24));
    connect(button, &QPushButton::clicked, mapper_, qOverload<>(&QSignalMapper::map));
    if (i > 0) rowLayout_->addSpacing(scaled(4));
    rowLayout_->addWidget(button, 0, Qt::AlignCenter);
    mapper_->setMapping(button, i);
    pages_[i] = button;
  }
  pages_[2]->setText(QStringLiteral("1"));
  connect(mapper_, &QSignalMapper::mappedInt, this, &TarvPagingBar::pageClick);
  rowLayout_->addWidget(next5_, 0, Qt::AlignRight | Qt::AlignVCenter);
  rowLayout_->addWidget(last_, 0, Qt::AlignRight | Qt::AlignVCenter);
  rowLayout_->addStretch();
  rowLayout_->addSpacing(scaled(50));

  refresh_ = new TarvIconButton(QStringLiteral("bt_pagebar_refresh"));
  refresh_->setAccessibleName(caption("pagebar_refresh"));
  refresh_->setFixedSize(scaled(24), scaled(24));

  footerLayout_ = new QHBoxLayout;
  footerLayout_->setDirection(QBoxLayout::RightToLeft);
  footerLayout_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  footerLayout_->setSpacing(scaled(4));
  footerLayout_->setContentsMargins(0, 0, 0, 0);
  footerLayout_->addWidget(refresh_, 0, Qt::AlignCenter);
  rowLayout_->addLayout(footerLayout_);

  auto* border = new QWidget;
  border->setObjectName(QStringLiteral("PAGINGBARBORDER"));
  border->setStyleSheet(getStyleSheet("component.paging_bar_border"));
  border->setFixedHeight(scaled(32));
  border->setLayout(rowLayout_);

  auto* own = new QHBoxLayout(this);
  own->setSpacing(0);
  own->setContentsMargins(0, 0, 0, 0);
  own->addWidget(border);
}

void TarvPagingBar::connectSignals() {
  connect(refresh_, &QToolButton::clicked, this, &TarvPagingBar::sigRefresh);
  connect(first_, &QToolButton::clicked, this, &TarvPagingBar::first_page);
  connect(last_, &QToolButton::clicked, this, &TarvPagingBar::last_page);
  connect(next5_, &QToolButton::clicked, this, &TarvPagingBar::next_5_page);
  connect(prev5_, &QToolButton::clicked, this, &TarvPagingBar::prev_5_page);
}

void TarvPagingBar::setItemCount(int count) {
  model_->setItemCount(count);
  setPage(model_->nowPage());
}

void TarvPagingBar::setPage(int page) {
  const int pages = model_->pageCount();
  for (int i = 0; i < 5; ++i) {
    const int n = page - 2 + i;
    const bool shown = n >= 1 && n <= pages;
    pages_[i]->setText(shown ? QString::number(n) : QStringLiteral(" "));
    pages_[i]->setEnabled(shown);
  }
  next5_->setEnabled(pages > page);
  last_->setEnabled(pages > page);
  prev5_->setEnabled(page != 1);
  first_->setEnabled(page != 1);
  model_->setNowPage(page);
}

void TarvPagingBar::reset() {
  setPage(1);
  emit sigPageChanged();
}

void TarvPagingBar::pageClick(int index) {
  bool ok = false;
  const int page = pages_[index]->text().toInt(&ok, 10);
  // A blank button names no page.
  if (!ok) return;
  setPage(page);
  emit sigPageChanged();
}

void TarvPagingBar::next_5_page() {
  setPage(std::min(model_->nowPage() + 5, model_->pageCount()));
  emit sigPageChanged();
}

void TarvPagingBar::prev_5_page() {
  setPage(model_->nowPage() > 5 ? model_->nowPage() - 5 : 1);
  emit sigPageChanged();
}

void TarvPagingBar::first_page() {
  setPage(1);
  emit sigPageChanged();
}

void TarvPagingBar::last_page() {
  setPage(model_->pageCount());
  emit sigPageChanged();
}

void TarvPagingBar::setFooterText(const QString& text) { setFooterInfo(PagingFooterInfo{text, 0}); }

void TarvPagingBar::setFooterInfo(const PagingFooterInfo& info) { setFooterInfos({info}); }

void TarvPagingBar::setFooterInfos(const std::vector<PagingFooterInfo>& infos) {
  for (size_t i = 0; i < infos.size(); ++i) {
    const PagingFooterInfo& info = infos[i];
    if (static_cast<qsizetype>(i) < labels_.size()) {
      labels_[i]->setText(info.text);
      if (info.width != 0) labels_[i]->setFixedWidth(scaled(info.width));
      continue;
    }
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setText(info.text);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setFixedHeight(scaled(24));
    if (info.width != 0) label->setFixedWidth(scaled(info.width));
    label->setStyleSheet(getStyleSheet(i == 0 && refresh_->isHidden() ? "component.paging_bar_rightmost_label"
                                                                      : "component.paging_bar_label"));
    labels_.append(label);
    auto* separator = new QLabel;
    separator->setFixedSize(scaled(1), scaled(24));
    separator->setStyleSheet(QStringLiteral("QLabel {background: rgba(171,181,194,0.20);}"));
    separators_.append(separator);
    footerLayout_->addWidget(separator, 0, Qt::AlignVCenter);
    footerLayout_->addWidget(label, 0, Qt::AlignVCenter);
  }
  // Surplus labels leave with their separators.
  while (labels_.size() > static_cast<qsizetype>(infos.size())) {
    QLabel* label = labels_.takeLast();
    QLabel* separator = separators_.takeLast();
    footerLayout_->removeWidget(label);
    footerLayout_->removeWidget(separator);
    label->deleteLater();
    separator->deleteLater();
  }
}

void TarvPagingBar::setRefreshButtonHidden(bool hidden) { refresh_->setHidden(hidden); }
