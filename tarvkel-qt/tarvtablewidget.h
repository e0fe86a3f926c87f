// A read-only row-selecting table with its header in a strip of its own and
// columns that stretch by ratio.
#pragma once

#include <QTableWidget>
#include <vector>

#include "tarvkel_global.h"

class QHeaderView;
class QScrollArea;
class QVBoxLayout;

class TARVKEL_EXPORT TarvTableColumnsInfo {
 public:
  struct ColumnInfo {
    QString title;
    int width = 0;           // unscaled; a stretching column's minimum
    bool resizable = false;  // the user may drag its border
    double ratio = 0.0;      // share of the free width; 0 never stretches
  };

  TarvTableColumnsInfo() = default;
  int addColumn(const QString& title, int width, bool resizable, double ratio);
  const std::vector<ColumnInfo>& columns() const { return columns_; }

 private:
  std::vector<ColumnInfo> columns_;
};

class TARVKEL_EXPORT ResizeSignalTableWidget : public QTableWidget {
  Q_OBJECT
 public:
  ResizeSignalTableWidget(int rows, int columns);

 signals:
  void sigResized(QSize size);

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

class TARVKEL_EXPORT TarvTableWidget : public QWidget {
  Q_OBJECT
 public:
  explicit TarvTableWidget(const TarvTableColumnsInfo& columns, QWidget* parent = nullptr);

  ResizeSignalTableWidget* getTable() const { return table_; }
  QHeaderView* getHeader() const { return header_; }
  QScrollArea* headerScrollArea() const { return headerArea_; }

 public slots:
  void slotSectionResized(int index, int old_size, int new_size);
  void slotVerticalScrollRangeChanged(int min, int max);
  void slotTableResized(QSize size);

 private:
  void initailze();

  std::vector<TarvTableColumnsInfo::ColumnInfo> columns_;
  QHeaderView* header_ = nullptr;
  QScrollArea* headerArea_ = nullptr;
  QTableWidget* headerTable_ = nullptr;
  ResizeSignalTableWidget* table_ = nullptr;
  QVBoxLayout* layout_ = nullptr;
};
