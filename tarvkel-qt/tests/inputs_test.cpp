// Combo boxes, the time combo box, the calendar view, the date selector and the filter bar.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QGuiApplication>
#include <QCalendarWidget>
#include <QFrame>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QScreen>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "componentstrings.h"
#include "dpiinfo.h"
#include "tarvbutton.h"
#include "tarvcombobox.h"
#include "tarvdateselector.h"
#include "tarvfilterbar.h"
#include "test_support.h"

using tarvkel_test::waitFor;

namespace {

// Drives the input widgets as a user would, by typing, clicking and moving the focus, and checks
// the text, index, signals and popup geometry that result. The base fixture prepares the library
// with a temporary user folder; the time box and calendar fixtures run that setup first, then add
// their own items or caption strings. Windows are shown and events processed before screen
// geometry or real focus is read, because both depend on the window system. Where a size goes
// through the screen's scale factor, the number in the test is the unscaled one.
int scaled(double v) { return DPIinfo::getInstance().scaled(v); }

class Inputs : public ::testing::Test {
protected:
    void SetUp() override { tarvkel_test::setUpLibrary(m_userData.path()); }
    QTemporaryDir m_userData;
};

// ---- combo boxes ----

TEST_F(Inputs, ComboBoxPopupOpensBelow) {
    QWidget window;
    window.resize(400, 300);
    TarvComboBox box(&window);
    box.addItems({"one", "two", "three"});
    box.move(20, 30);
    box.resize(150, 28);
    window.show();
    QApplication::processEvents();
    EXPECT_FALSE(box.styleSheet().contains("%1"));
    EXPECT_TRUE(box.styleSheet().contains("border: none;"));
    box.setFocus();
    box.showPopup();
    QFrame* frame = box.findChild<QFrame*>();
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(waitFor([&] { return frame->isVisible(); }));
    // The popup starts two pixels under the box: with a height of 28 the offset is 30, converted
    // to screen coordinates because the frame is placed as a window of its own.
    EXPECT_EQ(frame->pos(), box.mapToGlobal(QPoint(0, box.height() + 2)));
    EXPECT_FALSE(box.hasFocus());
    box.hidePopup();
}

// Near the bottom of the screen the popup is not pushed below the box, off the screen.
TEST_F(Inputs, ComboBoxPopupStaysOnScreenAtTheBottom) {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect a = screen->availableGeometry();
    QWidget window;
    window.setWindowFlags(Qt::FramelessWindowHint);
    TarvComboBox box(&window);
    for (int i = 0; i < 12; ++i)
        box.addItem(QString("item %1").arg(i));
    box.resize(150, 28);
    window.resize(200, 40);
    // QRect::bottom() is the last row inside the rectangle, so a 40-pixel window moved to bottom -
    // 40 ends one row above it. Twelve items cannot fit in what remains below.
    window.move(a.left() + 20, a.bottom() - 40);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    box.showPopup();
    QFrame* frame = box.findChild<QFrame*>();
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(waitFor([&] { return frame->isVisible(); }));
    EXPECT_TRUE(a.contains(frame->geometry())) << frame->geometry().y() << "+" << frame->height();
    box.hidePopup();
}

// The box shows its drop-down arrow: dark pixels in the drop-down's square.
TEST_F(Inputs, ComboBoxShowsItsArrow) {
    QWidget window;
    TarvComboBox box(&window);
    box.addItems({"Macintosh HD", "Data"});
    box.resize(scaled(200), scaled(30));
    window.resize(scaled(240), scaled(60));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // grab() returns device pixels while the widget is measured in logical ones, hence the factor
    // r on the bounds. With a scale of 1 and r = 2 the scan covers x from 360 to 395 and y from 8
    // to 51, inside the box's edges.
    const QImage image = box.grab().toImage();
    const double r = image.devicePixelRatio();
    int dark = 0;
    for (int x = int((box.width() - scaled(20)) * r); x < int((box.width() - scaled(2)) * r); ++x) {
        for (int y = int(scaled(4) * r); y < int((box.height() - scaled(4)) * r); ++y)
            dark += qRed(image.pixel(x, y)) < 150 ? 1 : 0;
    }
    // The threshold grows with the pixel area: more than 4 dark pixels at r = 1, more than 16 at r
    // = 2. A few stray ones do not count as an arrow.
    EXPECT_GT(dark, int(4 * r * r)) << "an arrow is drawn";
}

// The four times go in before editing is switched on, which adds one more item for a custom time.
// The tests find that item through customIndex() and do not assume its row.
class TimeBox : public Inputs {
protected:
    void SetUp() override {
        Inputs::SetUp();
        m_box.addItems({"00:00", "06:00", "12:00", "23:59"});
        m_box.setEditable(true);
    }
    // Types text as a user would (through the validator) and leaves the box.
    void typeAndLeave(const QString& text) {
        m_box.lineEdit()->clear();
        QTest::keyClicks(m_box.lineEdit(), text);
        m_box.correctTime();
    }
    TarvTimeComboBox m_box;
};

TEST_F(TimeBox, TypedTimesAreCompleted) {
    m_box.setCustomText("(custom)");
    struct Case {
        const char* typed;
        const char* item;
        bool custom;
    };
    // A lone digit gets a leading zero and missing minutes become 00: 9 gives 09:00 and 9:5 gives
    // 09:05. A completed time already in the list selects its row, so 6 gives 06:00 without the
    // suffix; other times go to the custom item with the suffix added.
    for (const Case& c :
         {Case{"9", "09:00 (custom)", true}, Case{"9:", "09:00 (custom)", true}, Case{"9:5", "09:05 (custom)", true},
          Case{"23:59", "23:59", false}, Case{"6", "06:00", false}, Case{"12:0", "12:00", false}}) {
        // A fresh spy starts its count at zero. The three custom cases come in a row, so for 9:
        // and 9:5 the index is the custom one before and after, yet one signal is still expected.
        QSignalSpy changed(&m_box, &QComboBox::currentIndexChanged);
        typeAndLeave(c.typed);
        EXPECT_EQ(m_box.currentText(), c.item) << c.typed;
        EXPECT_EQ(m_box.currentIndex() == m_box.customIndex(), c.custom) << c.typed;
        EXPECT_EQ(m_box.isCustomItemHidden(), !c.custom) << c.typed;
        if (c.custom) {
            EXPECT_EQ(changed.count(), 1) << c.typed << ": announced once, even when the index stays";
        }
    }
}

TEST_F(TimeBox, ValidatorRefusesImpossibleTimes) {
    const QValidator* v = m_box.lineEdit()->validator();
    ASSERT_NE(v, nullptr);
    struct Case {
        const char* text;
        bool ok;
    };
    for (const Case& c : {Case{"24", false}, Case{"9", true}, Case{"09:", true}, Case{"23:59", true},
                          Case{"23:60", false}, Case{"7:6", true}, Case{"123", false}, Case{"ab", false}}) {
        QString t = c.text;
        int pos = 0;
        // The check is for Acceptable, so Intermediate counts as a refusal here just as Invalid
        // does.
        EXPECT_EQ(v->validate(t, pos) == QValidator::Acceptable, c.ok) << c.text;
    }
    m_box.lineEdit()->clear();
    // Typing goes one key at a time: 2 is accepted, then 4 would make 24, which the validator
    // rejects, so the line edit drops that key and keeps 2.
    QTest::keyClicks(m_box.lineEdit(), "24");
    EXPECT_EQ(m_box.lineEdit()->text(), "2");
}

TEST_F(TimeBox, FocusCutsTheSuffixAndEmptyTextChoosesTheDefault) {
    m_box.setCustomText("(custom)");
    typeAndLeave("7:3");
    ASSERT_EQ(m_box.currentText(), "07:03 (custom)");
    // The event is sent by hand because the box is not shown and could not get the real focus.
    // Afterwards the custom item must hold the bare time, ready for editing.
    QFocusEvent in(QEvent::FocusIn);
    QApplication::sendEvent(&m_box, &in);
    EXPECT_EQ(m_box.itemText(m_box.customIndex()), "07:03");

    m_box.setDefault("12:00");
    EXPECT_EQ(m_box.defaultIndex(), m_box.findText("12:00"));
    m_box.lineEdit()->clear();
    m_box.correctTime();
    EXPECT_EQ(m_box.currentText(), "12:00");
    EXPECT_TRUE(m_box.isCustomItemHidden());

    // A default at or beyond the item count selects the custom item instead.
    TarvTimeComboBox other;
    other.addItems({"01:00"});
    other.setEditable(true);
    other.setDefault("05:05");
    EXPECT_EQ(other.defaultIndex(), other.customIndex());
    other.removeItem(1);
    other.addItem("02:00");
    other.setCurrentIndex(1);
    other.lineEdit()->clear();
    other.correctTime();
    EXPECT_EQ(other.currentIndex(), other.customIndex());
}

TEST_F(TimeBox, SetCurrentTextAndVisibleItems) {
    // The limit is one higher while the custom row is hidden, because that row still takes a
    // place: 5 becomes 6, drops to 5 when 07:15 shows the row, and returns to 6 once it is hidden.
    m_box.setMaxVisibleItems(5);
    EXPECT_EQ(m_box.maxVisibleItems(), 6) << "the hidden row costs no line";
    m_box.setCurrentText("06:00");
    EXPECT_EQ(m_box.currentText(), "06:00");
    m_box.setCurrentText("07:15");
    EXPECT_EQ(m_box.currentIndex(), m_box.customIndex());
    EXPECT_EQ(m_box.currentText(), "07:15");
    EXPECT_EQ(m_box.maxVisibleItems(), 5);
    m_box.setItemVisible(false);
    EXPECT_EQ(m_box.maxVisibleItems(), 6);

    TarvTimeComboBox fixed;
    fixed.addItems({"01:00", "02:00"});
    fixed.setCurrentIndex(1);
    // A box that is not editable has no custom item to hold 03:00, so an unknown time falls back
    // to row 0. Starting at row 1 makes that visible.
    fixed.setCurrentText("03:00");
    EXPECT_EQ(fixed.currentIndex(), 0);
    fixed.setEditable(true);
    EXPECT_EQ(fixed.count(), 3);
    fixed.setEditable(false);
    EXPECT_EQ(fixed.count(), 2) << "the custom item goes with editing";
}

TEST_F(TimeBox, ReturnLeavesTheBox) {
    QWidget window;
    TarvTimeComboBox box(&window);
    box.addItems({"10:00"});
    box.setEditable(true);
    box.setCustomText("x");
    window.show();
    QApplication::setActiveWindow(&window);
    box.setFocus();
    ASSERT_TRUE(waitFor([&] { return box.hasFocus(); }));
    box.lineEdit()->clear();
    // The keys go to the box, not to its line edit. Return completes 8 to 08:00, appends the
    // custom text x and gives up the focus.
    QTest::keyClicks(&box, "8");
    QTest::keyClick(&box, Qt::Key_Return);
    EXPECT_FALSE(box.hasFocus());
    EXPECT_EQ(box.currentText(), "08:00 x");
}

// ---- calendar view and date selector ----

class Calendar : public Inputs {
protected:
    void SetUp() override {
        Inputs::SetUp();
        // The keys saturday and accessible_calendar_prev_month are absent. A string that is not in
        // the table comes back as its own key, and ViewLook relies on that for both.
        ComponentStrings::getInstance().installStrings(
            {{"today", "Today"},         {"sunday", "Sunday"},
             {"monday", "Monday"},       {"tuesday", "Tuesday"},
             {"wednesday", "Wednesday"}, {"thursday", "Thursday"},
             {"friday", "Friday"},       {"month_jan", "January"},
             {"month_feb", "February"},  {"month_mar", "March"},
             {"month_apr", "April"},     {"month_may", "May"},
             {"month_jun", "June"},      {"month_jul", "July"},
             {"month_aug", "August"},    {"month_sep", "September"},
             {"month_oct", "October"},   {"month_nov", "November"},
             {"month_dec", "December"},  {"accessible_calendar", "Calendar"}});
    }
};

QStringList weekdayRow(const TarvCalanderView& view) {
    QStringList out;
    for (int i = 0; i < 7; ++i)
        out << view.weekdayTable()->item(0, i)->text();
    return out;
}

TEST_F(Calendar, ViewLook) {
    TarvCalanderView view;
    EXPECT_EQ(view.calendar()->firstDayOfWeek(), Qt::Sunday);
    // "saturday" is missing: its key's first letter shows.
    EXPECT_EQ(weekdayRow(view), (QStringList{"S", "M", "T", "W", "T", "F", "s"}));
    EXPECT_EQ(view.calendar()->weekdayTextFormat(Qt::Saturday).foreground().color(), QColor(Qt::black));
    EXPECT_EQ(view.calendar()->weekdayTextFormat(Qt::Sunday).foreground().color(), QColor(Qt::black));
    EXPECT_EQ(view.accessibleName(), "Calendar");
    EXPECT_EQ(view.monthNames().size(), 12);
    auto* monthButton = view.findChild<QToolButton*>("qt_calendar_monthbutton");
    ASSERT_NE(monthButton, nullptr);
    // Months count from 1 in QDate and from 0 in the list, hence the minus one: June, month 6, is
    // entry 5.
    EXPECT_EQ(monthButton->text(), view.monthNames()[QDate::currentDate().month() - 1]);
    QStringList menu;
    for (QAction* a : monthButton->menu()->actions())
        menu << a->text();
    EXPECT_EQ(menu.first(), "Jan");
    EXPECT_EQ(menu.last(), "Dec");
    view.setCurrentPage(2024, 2);
    EXPECT_EQ(monthButton->text(), "February");
    EXPECT_NE(view.findChild<QTableWidget*>("qt_calendar_weekdayview"), nullptr);
    auto* prev = view.findChild<QToolButton*>("qt_calendar_prevmonth");
    ASSERT_NE(prev, nullptr);
    EXPECT_EQ(prev->accessibleName(), "accessible_calendar_prev_month");
    EXPECT_EQ(prev->focusPolicy(), Qt::StrongFocus);
}

TEST_F(Calendar, MonthEdgesLeapYearsAndDisabledRanges) {
    TarvDateSelector selector;
    TarvCalanderView* view = selector.getCalendarView();
    QCalendarWidget* cal = view->calendar();
    struct Case {
        QDate date;
        QString text;
    };
    // These are dates where a month or year turns: 29 February in 2024 and in 2000, a leap year
    // because 400 divides it, and both sides of a New Year.
    for (const Case& c : {Case{QDate(2024, 2, 29), "2024-02-29"}, Case{QDate(2000, 2, 29), "2000-02-29"},
                          Case{QDate(2023, 12, 31), "2023-12-31"}, Case{QDate(2025, 1, 1), "2025-01-01"}}) {
        cal->setSelectedDate(c.date);
        // setSelectedDate() alone does not emit activated, the signal a user's choice sends, so
        // the test emits it to pass the date on. The count stays 1 because the selector replaces
        // its item and does not append.
        emit cal->activated(c.date);
        EXPECT_EQ(selector.currentText(), c.text);
        EXPECT_EQ(selector.date(), c.date);
        EXPECT_EQ(selector.count(), 1);
        EXPECT_EQ(cal->yearShown(), c.date.year());
        EXPECT_EQ(cal->monthShown(), c.date.month());
    }
    // 2023 has no 29 February: an invalid date shows the placeholder.
    selector.dateSelect(QDate(2023, 2, 29));
    EXPECT_EQ(selector.currentText(), "choose date");
    EXPECT_FALSE(selector.date().isValid());

    // A disabled range cannot be selected: the calendar keeps the bounds.
    view->setMinimumDate(QDate(2024, 3, 10));
    view->setMaximumDate(QDate(2024, 3, 20));
    cal->setSelectedDate(QDate(2024, 3, 5));
    EXPECT_EQ(cal->selectedDate(), QDate(2024, 3, 10));
    cal->setSelectedDate(QDate(2024, 3, 25));
    EXPECT_EQ(cal->selectedDate(), QDate(2024, 3, 20));
    // Clicking a day outside the range changes nothing.
    auto* grid = view->findChild<QTableView*>("qt_calendar_calendarview");
    ASSERT_NE(grid, nullptr);
    selector.dateSelect(QDate(2024, 3, 15));
    view->setFixedSize(scaled(280), scaled(260));
    // The grid must be laid out before visualRect() can give a cell's place. The click goes to the
    // viewport because an item view takes its mouse input there.
    view->show();
    QApplication::processEvents();
    QSignalSpy picked(view, &TarvCalanderView::sigDateSelect);
    // The first grid row of March 2024 (Sunday first) starts with 25 February: disabled.
    const QModelIndex firstCell = grid->model()->index(1, 0);
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(firstCell).center());
    EXPECT_EQ(picked.count(), 0);
    EXPECT_EQ(selector.date(), QDate(2024, 3, 15));
}

TEST_F(Calendar, TodayClearAndPopup) {
    QWidget window;
    TarvDateSelector selector("Pick a day", &window);
    window.resize(300, 100);
    window.show();
    QApplication::processEvents();
    EXPECT_EQ(selector.currentText(), "Pick a day");
    EXPECT_EQ(selector.height(), scaled(32));
    selector.showPopup();
    ASSERT_TRUE(waitFor([&] { return selector.getCalendarView()->isVisible(); }));
    auto* today = selector.getCalendarView()->findChild<TarvButton*>("qt_calendar_today_button");
    ASSERT_NE(today, nullptr);
    EXPECT_EQ(today->text(), "Today");
    today->click();
    EXPECT_EQ(selector.currentText(), QDate::currentDate().toString("yyyy-MM-dd"));
    EXPECT_EQ(selector.date(), QDate::currentDate());
    ASSERT_TRUE(waitFor([&] { return !selector.getCalendarView()->isVisible(); })) << "the popup closes";

    QCalendarWidget* cal = selector.getCalendarView()->calendar();
    selector.dateSelect(QDate(2020, 6, 15));
    // The selected day is noted for comparison after clearDate(): clearing restores the
    // placeholder and turns the page to the current month, but leaves the calendar's own selection
    // alone.
    const QDate selected = cal->selectedDate();
    selector.clearDate();
    EXPECT_EQ(selector.currentText(), "Pick a day");
    EXPECT_EQ(cal->monthShown(), QDate::currentDate().month());
    EXPECT_EQ(cal->yearShown(), QDate::currentDate().year());
    EXPECT_EQ(cal->selectedDate(), selected);

    // An invalid date leaves the popup as it was.
    selector.showPopup();
    ASSERT_TRUE(waitFor([&] { return selector.getCalendarView()->isVisible(); }));
    selector.dateSelect(QDate());
    EXPECT_TRUE(selector.getCalendarView()->isVisible());
    EXPECT_EQ(selector.currentText(), "Pick a day");
    selector.hidePopup();
}

// Today outside the allowed range: the button is off and pressing it shows no
// date the calendar would refuse.
TEST_F(Calendar, TodayOutsideTheRangeIsNotChosen) {
    const QDate today = QDate::currentDate();
    struct Case {
        QDate minimum;
        QDate maximum;
        bool allowed;
    };
    // The bounds are inclusive: the last case allows a range of one day, today itself, while a
    // range starting tomorrow or ending yesterday turns the button off.
    const Case cases[] = {
        {today.addDays(1), today.addDays(30), false},
        {today.addDays(-30), today.addDays(-1), false},
        {today.addDays(-1), today.addDays(1), true},
        {today, today, true},
    };
    for (const Case& c : cases) {
        TarvDateSelector selector("Pick a day");
        TarvCalanderView* view = selector.getCalendarView();
        view->setMinimumDate(c.minimum);
        view->setMaximumDate(c.maximum);
        auto* button = view->findChild<TarvButton*>("qt_calendar_today_button");
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->isEnabled(), c.allowed) << c.minimum.toString().toStdString();
        QSignalSpy picked(view, &TarvCalanderView::sigDateSelect);
        // Calling selectToday() directly gets past the disabled button and shows that the method
        // checks the range itself. Outside the range there is no signal, the date stays invalid
        // and the placeholder remains.
        view->selectToday();
        EXPECT_EQ(picked.count(), c.allowed ? 1 : 0);
        EXPECT_EQ(selector.date(), c.allowed ? today : QDate());
        EXPECT_EQ(selector.currentText(), c.allowed ? today.toString("yyyy-MM-dd") : QString("Pick a day"));
    }
}

// The Today caption fits its 24-pixel button ("Today", not "Todav").
TEST_F(Calendar, TodayCaptionFitsItsButton) {
    TarvCalanderView view;
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    auto* today = view.findChild<TarvButton*>("qt_calendar_today_button");
    ASSERT_NE(today, nullptr);
    EXPECT_EQ(today->height(), scaled(24));
    EXPECT_LE(today->sizeHint().height(), today->height()) << "the caption needs no more than the button has";
}

TEST_F(Calendar, TabOrder) {
    TarvCalanderView view;
    view.show();
    QApplication::setActiveWindow(&view);
    QApplication::processEvents();
    auto* yearEdit = view.findChild<QSpinBox*>("qt_calendar_yearedit");
    auto* grid = view.findChild<QTableView*>("qt_calendar_calendarview");
    auto* today = view.findChild<TarvButton*>("qt_calendar_today_button");
    ASSERT_TRUE(yearEdit && grid && today);
    // keyClick() sends the key to the named widget whether or not it has the focus, so a step need
    // not follow on from the one before. The grid must also have a valid current cell on entry.
    QTest::keyClick(yearEdit, Qt::Key_Tab);
    EXPECT_TRUE(grid->hasFocus());
    EXPECT_TRUE(grid->currentIndex().isValid());
    QTest::keyClick(today, Qt::Key_Tab);
    EXPECT_TRUE(view.hasFocus());
    QTest::keyClick(today, Qt::Key_Backtab);
    EXPECT_TRUE(grid->hasFocus());
}

// ---- filter bar ----

TEST_F(Inputs, FilterBar) {
    QWidget window;
    TarvFilterBar bar(&window);
    window.show();
    QApplication::setActiveWindow(&window);
    bar.setFocus();
    ASSERT_TRUE(waitFor([&] { return bar.hasFocus(); }));
    EXPECT_EQ(bar.height(), scaled(28));
    EXPECT_EQ(bar.searchButton()->pos(), QPoint(scaled(4), scaled(2)));

    QSignalSpy keyword(&bar, &TarvFilterBar::sigKeywordChanged);
    // Return announces the text even when it is empty.
    QTest::keyClick(&bar, Qt::Key_Return);
    ASSERT_EQ(keyword.count(), 1);
    EXPECT_EQ(keyword[0][0].toString(), "");
    QTest::keyClicks(&bar, "photos");
    EXPECT_EQ(keyword.count(), 1) << "typing alone emits nothing";
    QTest::keyClick(&bar, Qt::Key_Return);
    ASSERT_EQ(keyword.count(), 2);
    EXPECT_EQ(keyword[1][0].toString(), "photos");

    // Down without a menu: nothing, not even a cursor move.
    bar.setCursorPosition(2);
    QTest::keyClick(&bar, Qt::Key_Down);
    EXPECT_EQ(bar.cursorPosition(), 2);
    EXPECT_EQ(bar.text(), "photos");

    QMenu menu;
    menu.addAction("Name");
    menu.addAction("Type");
    bar.setMenu(&menu);
    // The closing step is queued before the key is sent, because the key press does not return
    // while the menu is open. Queued afterwards, it would never run and the test would hang.
    tarvkel_test::later(
        [&] {
            EXPECT_TRUE(menu.isVisible());
            menu.close();
        },
        50);
    QTest::keyClick(&bar, Qt::Key_Down);  // showMenu runs the menu until it closes
    EXPECT_FALSE(menu.isVisible());

    // Clicking the search button keeps the focus in the text.
    bar.setMenu(nullptr);
    QTest::mouseClick(bar.searchButton(), Qt::LeftButton);
    EXPECT_TRUE(bar.hasFocus());
}

}  // namespace
