#include "tarvtablewidget.h"

#include <QHeaderView>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "dpiinfo.h"
#include "stylemanager.h"

int TarvTableColumnsInfo::addColumn(const QString& title, int width, bool resizable, double ratio) {
  columns_.push_back({title, width, resizable, ratio});
  return static_cast<int>(columns_.size()) - 1;
}

ResizeSignalTableWidget::ResizeSignalTableWidget(int rows, int columns) : QTableWidget(rows, columns) {}

void ResizeSignalTableWidget::resizeEvent(QResizeEvent* event) {
  emit sigResized(event->size());
  QTableWidget::resizeEvent(event);
}

TarvTableWidget::TarvTableWidget(const TarvTableColumnsInfo& columns, QWidget* parent)
    : QWidget(parent), columns_(columns.columns()) {
  initailze();
}

void TarvTableWidget::initailze() {
  const DPIinfo& dpi = DPIinfo::getInstance();
  const int n = static_cast<int>(columns_.size());
  QStringList labels;
  for (const auto& c : columns_) labels << c.title;
  labels << QString();

  headerTable_ = new QTableWidget(0, n + 1);
  headerTable_->horizontalHeader()->setMinimumSectionSize(0);
  // Never shown: it only carries the header's labels, and goes with this widget.
  headerTable_->setParent(this);
  headerTable_->hide();

  header_ = new QHeaderView(Qt::Horizontal);
  header_->setModel(headerTable_->model());
  header_->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // The 12-pixel section above the scroll bar is narrower than the style's default minimum.
  header_->setMinimumSectionSize(0);
  header_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  header_->setStyleSheet(getStyleSheet("component.table_header"));
  header_->setFixedSize(20000, dpi.scaled(30));
  headerTable_->setHorizontalHeaderLabels(labels);

  table_ = new ResizeSignalTableWidget(0, n);
  for (int i = 0; i < n; ++i) {
    const int w = dpi.scaled(columns_[i].width);
    header_->resizeSection(i, w);
    headerTable_->horizontalHeader()->resizeSection(i, w);
    table_->horizontalHeader()->resizeSection(i, w);
    const auto mode = columns_[i].resizable ? QHeaderView::Interactive : QHeaderView::Fixed;
    header_->setSectionResizeMode(i, mode);
    table_->horizontalHeader()->setSectionResizeMode(i, mode);
  }
  header_->resizeSection(n, dpi.scaled(12));
  headerTable_->horizontalHeader()->resizeSection(n, dpi.scaled(12));
  header_->setSectionResizeMode(n, QHeaderView::Fixed);

  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->verticalHeader()->hide();
  table_->horizontalHeader()->hide();
  table_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  table_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  table_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  table_->verticalHeader()->setDefaultSectionSize(dpi.scaled(28));
  table_->setStyleSheet(getStyleSheet("component.table") + getStyleSheet("component.scrollbar"));
  table_->setShowGrid(false);
  table_->verticalScrollBar()->hide();

  layout_ = new QVBoxLayout(this);
  layout_->setSpacing(0);
  layout_->setContentsMargins(0, 0, 0, 0);

  headerArea_ = new QScrollArea();
  headerArea_->setFixedHeight(dpi.scaled(30));
  headerArea_->setFocusPolicy(Qt::NoFocus);
  headerArea_->setWidget(header_);
  headerArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  headerArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  headerArea_->setStyleSheet("QScrollArea { border: none; }");

  layout_->addWidget(headerArea_);
  layout_->addWidget(table_);

  connect(header_, &QHeaderView::sectionResized, this, &TarvTableWidget::slotSectionResized);
  connect(table_->verticalScrollBar(), &QScrollBar::rangeChanged, this,
          &TarvTableWidget::slotVerticalScrollRangeChanged);
  connect(table_->horizontalScrollBar(), &QScrollBar::valueChanged, headerArea_->horizontalScrollBar(),
          &QScrollBar::setValue);
  connect(table_, &ResizeSignalTableWidget::sigResized, this, &TarvTableWidget::slotTableResized);
}

void TarvTableWidget::slotSectionResized(int index, int /*old_size*/, int new_size) {
  table_->setColumnWidth(index, new_size);
}

void TarvTableWidget::slotVerticalScrollRangeChanged(int /*min*/, int max) {
  table_->verticalScrollBar()->setVisible(max != 0);
}

void TarvTableWidget::slotTableResized(QSize size) {
  const double dpi = DPIinfo::getInstance().getDPI();
  const auto stretches = [](const TarvTableColumnsInfo::ColumnInfo& c) { return c.resizable && c.ratio != 0.0; };
  int fixedSum = 0;
  for (const auto& c : columns_) {
    if (!stretches(c)) fixedSum += c.width;
  }
  if (columns_.empty()) return;
  const int free = static_cast<int>(size.width() - fixedSum * dpi);
  for (size_t i = 0; i < columns_.size(); ++i) {
    const auto& c = columns_[i];
    if (!stretches(c)) continue;
    const int w = static_cast<int>(c.ratio * free);
    const double m = c.width * dpi;
    header_->resizeSection(static_cast<int>(i), m > w ? static_cast<int>(m) : w);
  }
}
