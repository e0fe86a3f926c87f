/*
 * Shows a one-line date field whose popup is a Qt month calendar with a Today button and its own
 * weekday row. TarvCalanderView builds the popup by finding QCalendarWidget's inner widgets by
 * object name and restyling them, so each lookup allows for a miss. A picked day or Today leaves
 * it as sigDateSelect; TarvDateSelector::dateSelect then rewrites the combo's single item, which
 * holds both the shown text and the date. Month captions come from m_monthNames, which must be
 * filled before showMonth has an effect.
 */
#include "tarvdateselector.h"

#include <QAction>
#include <QCalendarWidget>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLayout>
#include <QMenu>
#include <QSpinBox>
#include <QTableView>
#include <QTableWidget>
#include <QTextCharFormat>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "componentstrings.h"
#include "dpiinfo.h"
#include "imagemanager.h"
#include "mouseeventfilter.h"
#include "stylemanager.h"
#include "tarvbutton.h"

namespace {

QString text(const char* key) { return ComponentStrings::getInstance().getString(QString::fromLatin1(key)); }

// One filter serves every calendar; it lives as long as the process.
QObject* sharedFilter(bool releaseOnly) {
    // Both filters are made on the first call, whichever is asked for, and are not deleted, so no
    // watched widget can outlive them.
    static MouseButtonFilter* buttons = new MouseButtonFilter();
    static MouseReleaseFilter* releases = new MouseReleaseFilter();
    return releaseOnly ? static_cast<QObject*>(releases) : static_cast<QObject*>(buttons);
}

}  // namespace

TarvCalanderView::TarvCalanderView(QWidget* parent) : QAbstractItemView(parent) {
    auto* layout = new QVBoxLayout(this);
    m_today = new TarvButton(text("today"), 1);
    m_today->setFixedHeight(DPIinfo::getInstance().scaled(24));
    // The cancel look's padding is for 32-pixel buttons: in 24 pixels it cut the caption.
    m_today->setStyleSheet(m_today->styleSheet() + DPIinfo::getInstance().getScaledStyleSheet(
                                                       QStringLiteral("QPushButton { padding: 0px 12px; }")));
    m_today->setObjectName("qt_calendar_today_button");
    m_calendar = new QCalendarWidget(this);
    m_calendar->setFirstDayOfWeek(Qt::Sunday);
    layout->addWidget(m_calendar);
    layout->addWidget(m_today, 0, Qt::AlignHCenter);

    setSelectionMode(QAbstractItemView::NoSelection);
    m_calendar->setHorizontalHeaderFormat(QCalendarWidget::NoHorizontalHeader);
    m_calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);

    // Qt paints weekend days red by default; one format with black text replaces that for both
    // days.
    QTextCharFormat weekend = m_calendar->weekdayTextFormat(Qt::Saturday);
    weekend.setForeground(QBrush(Qt::black, Qt::SolidPattern));
    m_calendar->setWeekdayTextFormat(Qt::Saturday, weekend);
    m_calendar->setWeekdayTextFormat(Qt::Sunday, weekend);

    setAccessibleName(text("accessible_calendar"));

    setUpNavigationBar();
    setUpWeekdayHeader();
    const QList<QWidget*> chain = tabChain();
    // A pair with a null member is skipped, so a widget that was not found costs its links and
    // leaves the rest in order.
    for (int i = 0; i + 1 < chain.size(); ++i) {
        if (chain[i] != nullptr && chain[i + 1] != nullptr) QWidget::setTabOrder(chain[i], chain[i + 1]);
    }

    for (const char* name : {"qt_calendar_yearbutton", "qt_calendar_yearedit", "qt_calendar_calendarview"}) {
        if (QWidget* w = findChild<QWidget*>(QLatin1String(name))) w->installEventFilter(this);
    }
    m_today->installEventFilter(this);

    // One choice can arrive by both signals; dateSelect then rebuilds the same single item, so a
    // repeat leaves the same result.
    connect(m_calendar, &QCalendarWidget::activated, this, &TarvCalanderView::sigDateSelect);
    connect(m_calendar, &QCalendarWidget::clicked, this, &TarvCalanderView::sigDateSelect);
    connect(m_today, &QPushButton::clicked, this, &TarvCalanderView::selectToday);
    connect(m_calendar, &QCalendarWidget::currentPageChanged, this, &TarvCalanderView::pageChanged);
}

void TarvCalanderView::setUpNavigationBar() {
    for (const char* name :
         {"qt_calendar_prevmonth", "qt_calendar_nextmonth", "qt_calendar_monthbutton", "qt_calendar_yearbutton"}) {
        if (auto* b = findChild<QToolButton*>(QLatin1String(name))) b->setFocusPolicy(Qt::StrongFocus);
    }
    const double dpr = DPIinfo::getInstance().getDPR();
    // Icon sizes are in logical pixels while the pixmap counts device pixels, hence the division:
    // a 33-pixel image at a ratio of 2 gives 16.5, rounded to 17.
    const auto setIcon = [dpr](QToolButton* b, const char* image) {
        if (b == nullptr) return;
        const QPixmap pm = getGlobalImage(image, ImageManager::normal);
        b->setIcon(QIcon(pm));
        b->setIconSize(
            QSize(static_cast<int>(std::round(pm.width() / dpr)), static_cast<int>(std::round(pm.height() / dpr))));
    };
    auto* prev = findChild<QToolButton*>("qt_calendar_prevmonth");
    auto* next = findChild<QToolButton*>("qt_calendar_nextmonth");
    if (prev != nullptr) prev->setAccessibleName(text("accessible_calendar_prev_month"));
    if (next != nullptr) next->setAccessibleName(text("accessible_calendar_next_month"));
    setIcon(prev, "bt_pagebar_backend");
    setIcon(next, "bt_pagebar_nextend");
    if (auto* yearEdit = findChild<QSpinBox*>("qt_calendar_yearedit"))
        yearEdit->setAttribute(Qt::WA_MacShowFocusRect, false);
    if (auto* bar = findChild<QWidget*>("qt_calendar_navigationbar")) {
        bar->setAutoFillBackground(false);
        bar->installEventFilter(sharedFilter(false));
    }
    setUpMonthMenu();
}

void TarvCalanderView::setUpMonthMenu() {
    m_monthNames.clear();
    for (const char* key : {"month_jan", "month_feb", "month_mar", "month_apr", "month_may", "month_jun", "month_jul",
                            "month_aug", "month_sep", "month_oct", "month_nov", "month_dec"}) {
        m_monthNames << text(key);
    }
    if (auto* button = findChild<QToolButton*>("qt_calendar_monthbutton")) {
        if (QMenu* menu = button->menu()) {
            // Month actions carry their number in data(); an action without one reads as 0 and
            // keeps its text. The menu shows three letters, "January" as "Jan", the button the
            // full name.
            for (QAction* a : menu->actions()) {
                const int m = a->data().toInt();
                if (m >= 1 && m <= 12) a->setText(m_monthNames[m - 1].left(3));
            }
        }
    }
    // Must follow the loop that fills m_monthNames, because showMonth returns early unless there
    // are twelve names.
    showMonth(QDate::currentDate().month());
}

void TarvCalanderView::showMonth(int month) {
    if (month < 1 || month > 12 || m_monthNames.size() != 12) return;
    if (auto* button = findChild<QToolButton*>("qt_calendar_monthbutton")) button->setText(m_monthNames[month - 1]);
}

// Builds a one-row table in place of the calendar's own header, which the constructor turned off.
// The key order starts at Sunday to match setFirstDayOfWeek(Qt::Sunday); change only one of them
// and the letters no longer stand over their days.
void TarvCalanderView::setUpWeekdayHeader() {
    m_weekdays = new QTableWidget(0, 7);
    m_weekdays->setFocusPolicy(Qt::NoFocus);
    m_weekdays->setObjectName("qt_calendar_weekdayview");
    m_weekdays->horizontalHeader()->setStyleSheet(getStyleSheet("component.table_header"));
    m_weekdays->setStyleSheet(getStyleSheet("component.table"));
    m_weekdays->setFixedHeight(DPIinfo::getInstance().scaled(30));
    m_weekdays->horizontalHeader()->hide();
    m_weekdays->verticalHeader()->hide();
    m_weekdays->insertRow(0);
    int i = 0;
    for (const char* key : {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"}) {
        auto* item = new QTableWidgetItem(text(key).left(1));
        item->setTextAlignment(Qt::AlignCenter);
        m_weekdays->setItem(0, i++, item);
    }
    m_weekdays->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_weekdays->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    m_weekdays->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_weekdays->setSelectionMode(QAbstractItemView::NoSelection);
    m_weekdays->setFrameShape(QFrame::NoFrame);
    m_weekdays->setShowGrid(false);
    m_weekdays->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    m_weekdays->horizontalHeader()->setDefaultSectionSize(30);
    if (auto* grid = findChild<QTableView*>("qt_calendar_calendarview"))
        grid->horizontalHeader()->setDefaultSectionSize(30);
    // Index 1 puts the row between the navigation bar and the day grid; the insertion also gives
    // the table its parent.
    if (auto* box = qobject_cast<QVBoxLayout*>(m_calendar->layout())) box->insertWidget(1, m_weekdays);
}

// Lists the focus order with the view at both ends, so that linking neighbours closes a ring. An
// entry is null when findChild finds nothing, so callers check before use.
QList<QWidget*> TarvCalanderView::tabChain() const {
    return {const_cast<TarvCalanderView*>(this),
            findChild<QWidget*>("qt_calendar_prevmonth"),
            findChild<QWidget*>("qt_calendar_nextmonth"),
            findChild<QWidget*>("qt_calendar_monthbutton"),
            findChild<QWidget*>("qt_calendar_yearbutton"),
            findChild<QWidget*>("qt_calendar_yearedit"),
            findChild<QWidget*>("qt_calendar_calendarview"),
            m_today,
            const_cast<TarvCalanderView*>(this)};
}

bool TarvCalanderView::eventFilter(QObject* object, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key != Qt::Key_Tab && key != Qt::Key_Backtab) return false;
    QList<QWidget*> chain = tabChain();
    // Drops the second copy of the view, leaving eight places for the modulo to step through.
    chain.removeLast();
    const int at = chain.indexOf(qobject_cast<QWidget*>(object));
    const int n = static_cast<int>(chain.size());
    // From m_today at index 7, Tab gives (7 + 1) % 8 = 0, the view itself, and Backtab (7 + 8 - 1)
    // % 8 = 6, the day grid. Adding n keeps a step back from 0 from giving -1. An object outside
    // the chain goes to 0.
    const int to = at < 0 ? 0 : (key == Qt::Key_Tab ? (at + 1) % n : (at + n - 1) % n);
    if (QWidget* w = chain[to]) w->setFocus(key == Qt::Key_Tab ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    if (auto* grid = findChild<QTableView*>("qt_calendar_calendarview")) {
        const QModelIndex current = grid->currentIndex();
        if (grid->hasFocus() && current.isValid()) {
            // Setting the index that is already current changes nothing, so it is cleared first to
            // make the grid go through a real change.
            grid->setCurrentIndex(QModelIndex());
            grid->setCurrentIndex(current);
        }
    }
    // Uses the key up, so Qt does not move the focus a second time.
    return true;
}

void TarvCalanderView::setCurrentPage(int year, int month) { m_calendar->setCurrentPage(year, month); }
void TarvCalanderView::setMinimumDate(const QDate& date) {
    m_calendar->setMinimumDate(date);
    m_today->setEnabled(todayAllowed());
}

void TarvCalanderView::setMaximumDate(const QDate& date) {
    m_calendar->setMaximumDate(date);
    m_today->setEnabled(todayAllowed());
}

// Both limits are inclusive. Today is read afresh on each call, so selectToday decides correctly
// even when the day has changed since the button was last enabled or disabled.
bool TarvCalanderView::todayAllowed() const {
    const QDate today = QDate::currentDate();
    return today >= m_calendar->minimumDate() && today <= m_calendar->maximumDate();
}

void TarvCalanderView::selectToday() {
    // Today outside the allowed range is a date the calendar refuses: the
    // selector must not show it either.
    if (!todayAllowed()) return;
    const QDate today = QDate::currentDate();
    m_calendar->setSelectedDate(today);
    // setSelectedDate emits neither clicked nor activated, so the choice has to be announced here.
    emit sigDateSelect(today);
}

// Keeps the month button on the library's caption when the calendar turns its page.
void TarvCalanderView::pageChanged(int /*year*/, int month) { showMonth(month); }

void TarvCalanderView::slotMonthTriggered(QAction* action) {
    if (action != nullptr) showMonth(action->data().toInt());
}

TarvDateSelector::TarvDateSelector(QString placeholder, QWidget* parent)
    : QComboBox(parent), m_placeholder(std::move(placeholder)) {
    m_view = new TarvCalanderView();
    setView(m_view);
    m_view->installEventFilter(sharedFilter(true));
    // A scroll area's mouse events arrive at its viewport, so filtering the view alone would miss
    // them.
    m_view->viewport()->installEventFilter(sharedFilter(true));
    // The null QDate stored with the placeholder is what makes date() invalid while it shows.
    addItem(m_placeholder, QDate());
    connect(m_view, &TarvCalanderView::sigDateSelect, this, &TarvDateSelector::dateSelect);
    m_view->setFixedSize(DPIinfo::getInstance().scaled(280), DPIinfo::getInstance().scaled(260));
    setFixedHeight(DPIinfo::getInstance().scaled(32));
    setStyleSheet(getStyleSheet("component.date_selector") + getStyleSheet("component.menu"));
}

// Rebuilds the list from empty so that it ends with one item, at index 0, where date() reads. A
// valid date is stored with its text, month 3 written as "03", and closes the popup; an invalid
// one brings the placeholder back and leaves popup and page as they are.
void TarvDateSelector::dateSelect(const QDate& date) {
    clear();
    if (date.isValid()) {
        addItem(date.toString("yyyy-MM-dd"), date);
        setCurrentIndex(0);
        m_view->setCurrentPage(date.year(), date.month());
        update();
        hidePopup();
    } else {
        addItem(m_placeholder, QDate());
    }
}

// Unlike dateSelect with an invalid date, this also turns the calendar back to the current month.
void TarvDateSelector::clearDate() {
    clear();
    addItem(m_placeholder, QDate());
    setCurrentIndex(0);
    const QDate today = QDate::currentDate();
    m_view->setCurrentPage(today.year(), today.month());
}
