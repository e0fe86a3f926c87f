/*
 * Splits a long list into pages and shows a bar of buttons to move among them. The model keeps the
 * row limit, the item count and the current page, counted from 1; the bar reads and writes that
 * shared model and shows five page slots around the current page. A move by button goes through
 * setPage, which relabels the slots and stores the page in the model, and only then emits
 * sigPageChanged, so a listener already reads the new startItem. Calling setPage or setItemCount
 * directly redraws without that signal.
 */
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

TarvPagingModel::TarvPagingModel(int rowLimit, QObject* parent) : QObject(parent), m_rowLimit(rowLimit) {}

int TarvPagingModel::pageCount() const {
    // A row limit below 1 would divide by zero: one (empty) page instead.
    if (m_rowLimit < 1 || m_itemCount <= 0) return 1;
    // Rounds up: with 10 rows a page, 20 items give 2 + 0 = 2 pages and 21 give 2 + 1 = 3. Adding
    // the remainder's page separately avoids the overflow that itemCount + rowLimit - 1 could
    // cause.
    const int pages = m_itemCount / m_rowLimit + (m_itemCount % m_rowLimit != 0 ? 1 : 0);
    return pages < 1 ? 1 : pages;
}

// Pages count from 1 but items from 0: page 3 with 10 rows starts at item 20.
int TarvPagingModel::startItem() const { return (m_nowPage - 1) * m_rowLimit; }

TarvPagingBar::TarvPagingBar(TarvPagingModel* model, QWidget* parent)
    : QWidget(parent),
      m_model(model),
      m_first(new TarvIconButton(QStringLiteral("bt_pagebar_backend"))),
      m_prev5(new TarvIconButton(QStringLiteral("bt_pagebar_back"))),
      m_next5(new TarvIconButton(QStringLiteral("bt_pagebar_next"))),
      m_last(new TarvIconButton(QStringLiteral("bt_pagebar_nextend"))),
      m_mapper(new QSignalMapper(this)) {
    // The caller's model starts afresh here: a page or item count set before the bar is built is
    // lost, while its row limit stays.
    m_model->setNowPage(1);
    m_model->setItemCount(0);
    m_first->setToolTip(caption("first_page"));
    m_prev5->setToolTip(caption("prev_5_pages"));
    m_last->setToolTip(caption("last_page"));
    m_next5->setToolTip(caption("next_5_pages"));
    // Icon-only buttons: a screen reader says what the tool tip says.
    for (TarvIconButton* b : {m_first, m_prev5, m_last, m_next5})
        b->setAccessibleName(b->toolTip());
    // Must run before connectSignals, which needs the refresh button created here. Called from the
    // constructor, it runs this class's version even if a subclass overrides it.
    initializeUI();
    connectSignals();
    // Drawn for page 1 at once, so no blank page button asks for page 0.
    setPage(1);
}

TarvPagingBar::~TarvPagingBar() = default;

void TarvPagingBar::initializeUI() {
    m_rowLayout = new QHBoxLayout;
    m_rowLayout->setSpacing(0);
    m_rowLayout->setContentsMargins(0, scaled(1), 0, 0);
    m_rowLayout->setAlignment(Qt::AlignVCenter);
    m_rowLayout->addSpacing(scaled(8));
    m_rowLayout->addWidget(m_first, 0, Qt::AlignLeft | Qt::AlignVCenter);
    m_rowLayout->addSpacing(scaled(4));
    m_rowLayout->addWidget(m_prev5, 0, Qt::AlignLeft | Qt::AlignVCenter);
    // The middle slot, index 2, has the selected look for good: setPage moves the numbers through
    // the slots, not the highlight.
    for (int i = 0; i < 5; ++i) {
        auto* button = new TarvButton(QString(), i == 2 ? TarvButton::SelectPaging : TarvButton::NonselectPaging);
        button->setFixedHeight(scaled(24));
        button->setMinimumWidth(scaled(24));
        // The overload of map without arguments finds the clicked button as its sender and looks
        // up the index mapped to it.
        connect(button, &QPushButton::clicked, m_mapper, qOverload<>(&QSignalMapper::map));
        if (i > 0) m_rowLayout->addSpacing(scaled(4));
        m_rowLayout->addWidget(button, 0, Qt::AlignCenter);
        // The mapped value is the slot's index, not a page number, because the number in a slot
        // changes with each move.
        m_mapper->setMapping(button, i);
        m_pages[i] = button;
    }
    m_pages[2]->setText(QStringLiteral("1"));
    connect(m_mapper, &QSignalMapper::mappedInt, this, &TarvPagingBar::pageClick);
    m_rowLayout->addWidget(m_next5, 0, Qt::AlignRight | Qt::AlignVCenter);
    m_rowLayout->addWidget(m_last, 0, Qt::AlignRight | Qt::AlignVCenter);
    m_rowLayout->addStretch();
    m_rowLayout->addSpacing(scaled(50));

    m_refresh = new TarvIconButton(QStringLiteral("bt_pagebar_refresh"));
    m_refresh->setAccessibleName(caption("pagebar_refresh"));
    m_refresh->setFixedSize(scaled(24), scaled(24));

    m_footerLayout = new QHBoxLayout;
    // Filled from the right: the refresh button, added first, stands rightmost and later labels
    // line up to its left.
    m_footerLayout->setDirection(QBoxLayout::RightToLeft);
    m_footerLayout->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_footerLayout->setSpacing(scaled(4));
    m_footerLayout->setContentsMargins(0, 0, 0, 0);
    m_footerLayout->addWidget(m_refresh, 0, Qt::AlignCenter);
    m_rowLayout->addLayout(m_footerLayout);

    auto* border = new QWidget;
    border->setObjectName(QStringLiteral("PAGINGBARBORDER"));
    border->setStyleSheet(getStyleSheet("component.paging_bar_border"));
    border->setFixedHeight(scaled(32));
    // The buttons were created without a parent; setting the layout makes them children of the
    // border, which the bar's own layout then adopts.
    border->setLayout(m_rowLayout);

    auto* own = new QHBoxLayout(this);
    own->setSpacing(0);
    own->setContentsMargins(0, 0, 0, 0);
    own->addWidget(border);
}

void TarvPagingBar::connectSignals() {
    // Signal to signal: a refresh is passed on and leaves the model and the slots alone.
    connect(m_refresh, &QToolButton::clicked, this, &TarvPagingBar::sigRefresh);
    connect(m_first, &QToolButton::clicked, this, &TarvPagingBar::first_page);
    connect(m_last, &QToolButton::clicked, this, &TarvPagingBar::last_page);
    connect(m_next5, &QToolButton::clicked, this, &TarvPagingBar::next_5_page);
    connect(m_prev5, &QToolButton::clicked, this, &TarvPagingBar::prev_5_page);
}

void TarvPagingBar::setItemCount(int count) {
    m_model->setItemCount(count);
    setPage(m_model->nowPage());
}

void TarvPagingBar::setPage(int page) {
    const int pages = m_model->pageCount();
    for (int i = 0; i < 5; ++i) {
        // Slot i shows page - 2 + i. On page 2 of 4 the slots give 0 to 4, so the first is blank
        // and the rest read 1, 2, 3, 4.
        const int n = page - 2 + i;
        const bool shown = n >= 1 && n <= pages;
        m_pages[i]->setText(shown ? QString::number(n) : QStringLiteral(" "));
        m_pages[i]->setEnabled(shown);
    }
    m_next5->setEnabled(pages > page);
    m_last->setEnabled(pages > page);
    m_prev5->setEnabled(page != 1);
    m_first->setEnabled(page != 1);
    m_model->setNowPage(page);
}

// Emits even when page 1 is already current.
void TarvPagingBar::reset() {
    setPage(1);
    emit sigPageChanged();
}

void TarvPagingBar::pageClick(int index) {
    bool ok = false;
    // The slot's caption is the only record of its page: on page 4, slot 3 reads "5".
    const int page = m_pages[index]->text().toInt(&ok, 10);
    // A blank button names no page.
    if (!ok) return;
    setPage(page);
    emit sigPageChanged();
}

void TarvPagingBar::next_5_page() {
    // Stops at the last page: from page 4 of 7, min(9, 7) gives 7.
    setPage(std::min(m_model->nowPage() + 5, m_model->pageCount()));
    emit sigPageChanged();
}

void TarvPagingBar::prev_5_page() {
    // Page 8 goes back to 3; pages 1 to 6 all lead to 1.
    setPage(m_model->nowPage() > 5 ? m_model->nowPage() - 5 : 1);
    emit sigPageChanged();
}

void TarvPagingBar::first_page() {
    setPage(1);
    emit sigPageChanged();
}

void TarvPagingBar::last_page() {
    setPage(m_model->pageCount());
    emit sigPageChanged();
}

void TarvPagingBar::setFooterText(const QString& text) { setFooterInfo(PagingFooterInfo{text, 0}); }

void TarvPagingBar::setFooterInfo(const PagingFooterInfo& info) { setFooterInfos({info}); }

// Matches labels to infos by position: existing labels are reused, missing ones are added and
// surplus ones removed. m_labels and m_separators grow and shrink together, so equal indexes form
// a pair.
void TarvPagingBar::setFooterInfos(const std::vector<PagingFooterInfo>& infos) {
    for (size_t i = 0; i < infos.size(); ++i) {
        const PagingFooterInfo& info = infos[i];
        if (static_cast<qsizetype>(i) < m_labels.size()) {
            m_labels[i]->setText(info.text);
            if (info.width != 0) m_labels[i]->setFixedWidth(scaled(info.width));
            continue;
        }
        auto* label = new QLabel;
        label->setTextFormat(Qt::PlainText);
        label->setText(info.text);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        label->setFixedHeight(scaled(24));
        if (info.width != 0) label->setFixedWidth(scaled(info.width));
        label->setStyleSheet(getStyleSheet(i == 0 && m_refresh->isHidden() ? "component.paging_bar_rightmost_label"
                                                                           : "component.paging_bar_label"));
        m_labels.append(label);
        auto* separator = new QLabel;
        separator->setFixedSize(scaled(1), scaled(24));
        separator->setStyleSheet(QStringLiteral("QLabel {background: rgba(171,181,194,0.20);}"));
        m_separators.append(separator);
        // Because the row fills from the right, a separator added before its label stands to the
        // label's right.
        m_footerLayout->addWidget(separator, 0, Qt::AlignVCenter);
        m_footerLayout->addWidget(label, 0, Qt::AlignVCenter);
    }
    // Surplus labels leave with their separators.
    while (m_labels.size() > static_cast<qsizetype>(infos.size())) {
        QLabel* label = m_labels.takeLast();
        QLabel* separator = m_separators.takeLast();
        m_footerLayout->removeWidget(label);
        m_footerLayout->removeWidget(separator);
        // The lists and the layout drop the pair at once; the widgets themselves are deleted
        // later, from the event loop.
        label->deleteLater();
        separator->deleteLater();
    }
}

void TarvPagingBar::setRefreshButtonHidden(bool hidden) { m_refresh->setHidden(hidden); }
