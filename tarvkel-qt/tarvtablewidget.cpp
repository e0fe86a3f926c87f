/*
 * Shows rows in a body table whose header is a separate strip above it, so the strip stays put
 * while the body scrolls. Column descriptions collected beforehand are copied into the widget,
 * which builds both parts from them in one pass. After that, signals keep the two in step: a
 * resize of the body recomputes the stretching columns on the strip, each strip section that
 * changes passes its width down to the body, and the body's horizontal position is copied to the
 * strip. Column widths are therefore to be set on the strip, because nothing carries them back
 * from the body.
 */
#include "tarvtablewidget.h"

#include <QHeaderView>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "dpiinfo.h"
#include "stylemanager.h"

// Returns the index of the new column, which is also its section number in the header and its
// column number in the body.
int TarvTableColumnsInfo::addColumn(const QString& title, int width, bool resizable, double ratio) {
    m_columns.push_back({title, width, resizable, ratio});
    return static_cast<int>(m_columns.size()) - 1;
}

ResizeSignalTableWidget::ResizeSignalTableWidget(int rows, int columns) : QTableWidget(rows, columns) {}

void ResizeSignalTableWidget::resizeEvent(QResizeEvent* event) {
    // The signal goes out before the base class handles the event, so directly connected slots
    // have already set the column widths when it does.
    emit sigResized(event->size());
    QTableWidget::resizeEvent(event);
}

TarvTableWidget::TarvTableWidget(const TarvTableColumnsInfo& columns, QWidget* parent)
    : QWidget(parent), m_columns(columns.columns()) {
    initailze();
}

void TarvTableWidget::initailze() {
    const DPIinfo& dpi = DPIinfo::getInstance();
    const int n = static_cast<int>(m_columns.size());
    QStringList labels;
    for (const auto& c : m_columns)
        labels << c.title;
    // One unnamed section follows the real columns. With three columns the header has sections 0
    // to 3 while the body has only columns 0 to 2.
    labels << QString();

    m_headerTable = new QTableWidget(0, n + 1);
    m_headerTable->horizontalHeader()->setMinimumSectionSize(0);
    // Never shown: it only carries the header's labels, and goes with this widget.
    m_headerTable->setParent(this);
    m_headerTable->hide();

    m_header = new QHeaderView(Qt::Horizontal);
    // A bare header view needs a model to have sections at all. Sharing the hidden table's model
    // also means that labels set on that table appear here.
    m_header->setModel(m_headerTable->model());
    m_header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The 12-pixel section above the scroll bar is narrower than the style's default minimum.
    m_header->setMinimumSectionSize(0);
    m_header->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_header->setStyleSheet(getStyleSheet("component.table_header"));
    // The strip is made far wider than the viewport, so that its scroll area has a range in which
    // to follow the body's horizontal bar.
    m_header->setFixedSize(20000, dpi.scaled(30));
    m_headerTable->setHorizontalHeaderLabels(labels);

    m_table = new ResizeSignalTableWidget(0, n);
    for (int i = 0; i < n; ++i) {
        const int w = dpi.scaled(m_columns[i].width);
        // The same width goes to all the headers by hand, because sectionResized is not connected
        // until the end of this method.
        m_header->resizeSection(i, w);
        m_headerTable->horizontalHeader()->resizeSection(i, w);
        m_table->horizontalHeader()->resizeSection(i, w);
        // Fixed only stops the user from dragging the border; resizeSection still works on such a
        // section.
        const auto mode = m_columns[i].resizable ? QHeaderView::Interactive : QHeaderView::Fixed;
        m_header->setSectionResizeMode(i, mode);
        m_table->horizontalHeader()->setSectionResizeMode(i, mode);
    }
    m_header->resizeSection(n, dpi.scaled(12));
    m_headerTable->horizontalHeader()->resizeSection(n, dpi.scaled(12));
    m_header->setSectionResizeMode(n, QHeaderView::Fixed);

    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->hide();
    // As needed: a bar always on but hidden still leaves its corner square
    // beside the horizontal bar.
    m_table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_table->verticalHeader()->setDefaultSectionSize(dpi.scaled(28));
    m_table->setStyleSheet(getStyleSheet("component.table") + getStyleSheet("component.scrollbar"));
    m_table->setShowGrid(false);
    // Starts hidden; slotVerticalScrollRangeChanged shows it once there is something to scroll.
    m_table->verticalScrollBar()->hide();

    m_layout = new QVBoxLayout(this);
    m_layout->setSpacing(0);
    m_layout->setContentsMargins(0, 0, 0, 0);

    m_headerArea = new QScrollArea();
    m_headerArea->setFixedHeight(dpi.scaled(30));
    m_headerArea->setFocusPolicy(Qt::NoFocus);
    // The scroll area takes ownership of the header here, and the layout below gives both parts
    // this widget as their parent.
    m_headerArea->setWidget(m_header);
    m_headerArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_headerArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_headerArea->setStyleSheet("QScrollArea { border: none; }");

    m_layout->addWidget(m_headerArea);
    m_layout->addWidget(m_table);

    connect(m_header, &QHeaderView::sectionResized, this, &TarvTableWidget::slotSectionResized);
    connect(m_table->verticalScrollBar(), &QScrollBar::rangeChanged, this,
            &TarvTableWidget::slotVerticalScrollRangeChanged);
    // One way only: the strip has no visible bar, but its hidden one still moves the header when
    // its value is set.
    connect(m_table->horizontalScrollBar(), &QScrollBar::valueChanged, m_headerArea->horizontalScrollBar(),
            &QScrollBar::setValue);
    connect(m_table, &ResizeSignalTableWidget::sigResized, this, &TarvTableWidget::slotTableResized);
}

void TarvTableWidget::slotSectionResized(int index, int /*old_size*/, int new_size) {
    m_table->setColumnWidth(index, new_size);
}

void TarvTableWidget::slotVerticalScrollRangeChanged(int /*min*/, int max) {
    // A maximum of 0 means that all rows fit, so the bar would have nothing to scroll.
    m_table->verticalScrollBar()->setVisible(max != 0);
}

// Shares out the width left by the columns that do not stretch. Widths a user has dragged on
// stretching columns last only until the next resize, which computes them afresh.
void TarvTableWidget::slotTableResized(QSize size) {
    const double dpi = DPIinfo::getInstance().getDPI();
    const auto stretches = [](const TarvTableColumnsInfo::ColumnInfo& c) { return c.resizable && c.ratio != 0.0; };
    int fixedSum = 0;
    for (const auto& c : m_columns) {
        // A resizable column with ratio 0 counts here too, with its configured width rather than
        // the one the user may have given it.
        if (!stretches(c)) fixedSum += c.width;
    }
    if (m_columns.empty()) return;
    // The columns share the body's inner width, beside its vertical bar when it shows.
    int inner = size.width() - 2 * m_table->frameWidth();
    if (m_table->verticalScrollBar()->isVisible()) inner -= m_table->verticalScrollBar()->sizeHint().width();
    const int free = static_cast<int>(inner - fixedSum * dpi);
    for (size_t i = 0; i < m_columns.size(); ++i) {
        const auto& c = m_columns[i];
        if (!stretches(c)) continue;
        const int w = static_cast<int>(c.ratio * free);
        const double m = c.width * dpi;
        // The scaled width is a lower bound. At a scale of 2, with one fixed column of 100 and one
        // of width 50 and ratio 1.0, an inner width of 600 leaves 400 free and the column gets
        // 400. An inner width of 250 leaves 50, so it keeps 100 and the body scrolls sideways.
        m_header->resizeSection(static_cast<int>(i), m > w ? static_cast<int>(m) : w);
    }
}
