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
    const std::vector<ColumnInfo>& columns() const { return m_columns; }

private:
    std::vector<ColumnInfo> m_columns;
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

    ResizeSignalTableWidget* getTable() const { return m_table; }
    QHeaderView* getHeader() const { return m_header; }
    QScrollArea* headerScrollArea() const { return m_headerArea; }

public slots:
    void slotSectionResized(int index, int old_size, int new_size);
    void slotVerticalScrollRangeChanged(int min, int max);
    void slotTableResized(QSize size);

private:
    void initailze();

    std::vector<TarvTableColumnsInfo::ColumnInfo> m_columns;
    QHeaderView* m_header = nullptr;
    QScrollArea* m_headerArea = nullptr;
    QTableWidget* m_headerTable = nullptr;
    ResizeSignalTableWidget* m_table = nullptr;
    QVBoxLayout* m_layout = nullptr;
};
