// Paging, buttons, labels, footbar, focus lists and tool-tip text.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "accessible.h"
#include "dpiinfo.h"
#include "imagemanager.h"
#include "stylemanager.h"
#include "tarvbutton.h"
#include "tarvfootbar.h"
#include "tarvlabel.h"
#include "tarvpaging.h"
#include "test_support.h"

using tarvkel_test::waitFor;

namespace {

// Expected sizes go through the same DPIinfo singleton that supplies the scale factor, so the size
// checks below hold at whatever scale the test machine runs.
int scaled(int v) { return DPIinfo::getInstance().scaled(v); }

// gtest builds a new fixture object for each test, so each TEST_F gets its own temporary
// directory, which QTemporaryDir deletes when the fixture is destroyed. Tests written with plain
// TEST skip this set-up.
class Widgets : public ::testing::Test {
protected:
    // m_userData is constructed together with the fixture, before SetUp runs, so its path already
    // exists when the library receives it.
    void SetUp() override { tarvkel_test::setUpLibrary(m_userData.path()); }
    QTemporaryDir m_userData;
};

// Reads the five page slots from left to right; index 2 is the middle one. A blank slot holds a
// single space rather than an empty string, which the comparisons below depend on.
QStringList pageTexts(const TarvPagingBar& bar) {
    QStringList out;
    for (int i = 0; i < 5; ++i)
        out << bar.pageButton(i)->text();
    return out;
}

// Enabled state of first, back five, forward five, last.
QList<bool> navigation(const TarvPagingBar& bar) {
    // The order must match the nav lists in the test tables, because the lists are compared
    // element by element.
    return {bar.firstPageButton()->isEnabled(), bar.prevFiveButton()->isEnabled(), bar.nextFiveButton()->isEnabled(),
            bar.lastPageButton()->isEnabled()};
}

// The colour of a picture's most opaque pixel: each state of a button image
// is drawn in its own colour.
QColor ink(const QImage& image) {
    // ARGB32 is not premultiplied, so a half transparent pixel still reports its full colour and
    // its alpha separately.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    QColor best;
    for (int y = 0; y < argb.height(); ++y) {
        for (int x = 0; x < argb.width(); ++x) {
            const QColor c = argb.pixelColor(x, y);
            // The first pixel is taken because best starts out invalid. After that only a strictly
            // higher alpha replaces it, so among equally opaque pixels the first in row order
            // wins.
            if (!best.isValid() || c.alpha() > best.alpha()) best = c;
        }
    }
    // Alpha is dropped so that colours compare by red, green and blue alone. A fully transparent
    // picture yields an invalid colour, which the callers can test with isValid().
    return best.alpha() > 0 ? QColor(best.red(), best.green(), best.blue()) : QColor();
}

// Which of the reference colours c is nearest to.
int nearest(const QColor& c, const QList<QColor>& references) {
    // An empty reference list leaves the index at -1, so a caller that indexes with the result
    // must pass at least one colour.
    int index = -1;
    int distance = INT_MAX;
    for (int i = 0; i < references.size(); ++i) {
        const QColor& r = references[i];
        // Distance is the sum of the three channel differences: (250, 10, 0) is 5 + 10 + 0 = 15
        // away from pure red. The strict comparison below gives a tie to the earlier reference.
        const int d = qAbs(c.red() - r.red()) + qAbs(c.green() - r.green()) + qAbs(c.blue() - r.blue());
        if (d < distance) {
            distance = d;
            index = i;
        }
    }
    return index;
}

}  // namespace

// ---- Paging ----

TEST(PagingModel, PageCountAndStartItemTable) {
    struct Case {
        int rowLimit, items, page, pages, start;
    };
    // Pages are items divided by the row limit, rounded up and at least 1: 201 items at 100 a page
    // need 3 pages, and page 3 starts at item (3 - 1) * 100 = 200. A negative item count behaves
    // like an empty list.
    const Case cases[] = {
        {100, 0, 1, 1, 0},
        {100, 1, 1, 1, 0},
        {100, 100, 1, 1, 0},
        {100, 200, 2, 2, 100},
        {100, 201, 3, 3, 200},
        {10, 95, 10, 10, 90},
        {1, 7, 7, 7, 6},
        // A row limit of zero (or below) is one empty page, never a division by zero.
        {0, 0, 1, 1, 0},
        {0, 50, 1, 1, 0},
        {-5, 50, 1, 1, 0},
        {100, -3, 1, 1, 0},
    };
    for (const Case& c : cases) {
        TarvPagingModel model(c.rowLimit);
        model.setItemCount(c.items);
        model.setNowPage(c.page);
        EXPECT_EQ(model.pageCount(), c.pages) << c.rowLimit << " " << c.items;
        EXPECT_EQ(model.startItem(), c.start) << c.rowLimit << " " << c.items;
    }
}

TEST_F(Widgets, PagingBarMovesTable) {
    enum Move { None, First, Last, Prev5, Next5, ClickMiddle, ClickRight };
    struct Case {
        int items;
        int startPage;
        Move move;
        int page;
        // The underscores only keep the table readable; they are replaced by spaces before the
        // comparison with the joined button texts.
        const char* buttons;  // the five page buttons, "_" for a blank one
        QList<bool> nav;
    };
    // 2000 items at 100 a page make 20 pages. The buttons show the current page in the middle with
    // two neighbours on each side, blank outside 1 to 20. Steps of five stop at the ends: 3 goes
    // back to 1 and 18 goes forward to 20, while 12 goes back to 7. The backward controls are
    // enabled above page 1, the forward ones below the last page.
    const Case cases[] = {
        {0, 1, None, 1, "_ _ 1 _ _", {false, false, false, false}},
        {200, 1, None, 1, "_ _ 1 2 _", {false, false, true, true}},
        {2000, 3, Prev5, 1, "_ _ 1 2 3", {false, false, true, true}},
        {2000, 18, Next5, 20, "18 19 20 _ _", {true, true, false, false}},
        {2000, 1, Next5, 6, "4 5 6 7 8", {true, true, true, true}},
        {2000, 12, Prev5, 7, "5 6 7 8 9", {true, true, true, true}},
        {2000, 9, First, 1, "_ _ 1 2 3", {false, false, true, true}},
        {2000, 9, Last, 20, "18 19 20 _ _", {true, true, false, false}},
        {2000, 9, ClickMiddle, 9, "7 8 9 10 11", {true, true, true, true}},
        {2000, 9, ClickRight, 11, "9 10 11 12 13", {true, true, true, true}},
        {201, 1, Next5, 3, "1 2 3 _ _", {true, true, false, false}},
    };
    for (const Case& c : cases) {
        TarvPagingModel model(100);
        TarvPagingBar bar(&model);
        // The spy is attached before the two setters so that a signal from either of them would be
        // counted.
        QSignalSpy changed(&bar, &TarvPagingBar::sigPageChanged);
        bar.setItemCount(c.items);
        bar.setPage(c.startPage);
        EXPECT_EQ(changed.count(), 0) << "setItemCount and setPage never emit";
        switch (c.move) {
            case None:
                break;
            case First:
                bar.firstPageButton()->click();
                break;
            case Last:
                bar.lastPageButton()->click();
                break;
            case Prev5:
                bar.prevFiveButton()->click();
                break;
            case Next5:
                bar.nextFiveButton()->click();
                break;
            case ClickMiddle:
                // The middle button carries the current page, so the page stays at 9, yet the
                // check below still expects one signal.
                bar.pageButton(2)->click();
                break;
            case ClickRight:
                // The rightmost slot is two pages ahead of the current one, hence 9 to 11.
                bar.pageButton(4)->click();
                break;
        }
        // A move emits exactly once, also when it was cut short at the first or last page.
        EXPECT_EQ(changed.count(), c.move == None ? 0 : 1) << c.items << " from " << c.startPage;
        EXPECT_EQ(model.nowPage(), c.page) << c.items << " from " << c.startPage;
        EXPECT_EQ(model.startItem(), (c.page - 1) * 100);
        // Joining with a space and replacing each underscore by a space give the same string: a
        // blank slot is itself one space, so "_ _ 1 2 _" matches slots " ", " ", "1", "2", " ".
        EXPECT_EQ(pageTexts(bar).join(" "), QString(c.buttons).replace("_", " ")) << c.items << " from " << c.startPage;
        EXPECT_EQ(navigation(bar), c.nav) << c.items << " from " << c.startPage;
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(bar.pageButton(i)->isEnabled(), bar.pageButton(i)->text() != " ");
    }
}

TEST_F(Widgets, PagingBarKeepsAPageBeyondTheCount) {
    TarvPagingModel model(100);
    TarvPagingBar bar(&model);
    bar.setItemCount(1000);
    bar.setPage(9);
    // The count drops from 10 pages to 5 while page 9 is current. The page is not pulled back, so
    // slots 7 to 11 all lie beyond the end and are blank; going back remains possible, going
    // forward does not.
    bar.setItemCount(500);
    EXPECT_EQ(model.nowPage(), 9);
    EXPECT_EQ(pageTexts(bar).join("|"), " | | | | ");
    EXPECT_EQ(navigation(bar), (QList<bool>{true, true, false, false}));
    QSignalSpy changed(&bar, &TarvPagingBar::sigPageChanged);
    // The first reset goes from page 9 to 1, the second starts on page 1 already; both must
    // notify.
    bar.reset();
    bar.reset();
    EXPECT_EQ(changed.count(), 2) << "reset emits even on page 1";
    EXPECT_EQ(model.nowPage(), 1);
}

TEST_F(Widgets, PagingBarWithRowLimitZeroShowsOneEmptyPage) {
    TarvPagingModel model(0);
    TarvPagingBar bar(&model);
    bar.setItemCount(250);
    // With a row limit of 0 the 250 items do not add pages, so only the middle slot has a number,
    // and neither forward control may leave page 1.
    EXPECT_EQ(pageTexts(bar).join("|"), " | |1| | ");
    bar.lastPageButton()->click();
    bar.nextFiveButton()->click();
    EXPECT_EQ(model.nowPage(), 1);
}

TEST_F(Widgets, PagingBarLookTooltipsAndRefresh) {
    TarvPagingModel model(100);
    TarvPagingBar bar(&model);
    EXPECT_EQ(bar.firstPageButton()->toolTip(), "First page");
    EXPECT_EQ(bar.prevFiveButton()->toolTip(), "Previous 5 pages");
    EXPECT_EQ(bar.nextFiveButton()->toolTip(), "Next 5 pages");
    EXPECT_EQ(bar.lastPageButton()->toolTip(), "Last page");
    EXPECT_EQ(bar.refreshButton()->accessibleName(), "pagebar_refresh");
    // Slot 2 has the selected look because it stands for the current page; the slots around it use
    // the plain one.
    EXPECT_EQ(bar.pageButton(2)->styleSheet(), getStyleSheet("component.select_paging_button"));
    EXPECT_EQ(bar.pageButton(0)->styleSheet(), getStyleSheet("component.nonselect_paging_button"));
    // The border is looked up by object name, so renaming it in the bar breaks this test. The
    // assertion stops the test before a null pointer is dereferenced.
    auto* border = bar.findChild<QWidget*>("PAGINGBARBORDER");
    ASSERT_NE(border, nullptr);
    EXPECT_EQ(border->maximumHeight(), scaled(32));
    QSignalSpy refresh(&bar, &TarvPagingBar::sigRefresh);
    // Watching both signals shows that a refresh is reported on its own and is not also announced
    // as a page change.
    QSignalSpy changed(&bar, &TarvPagingBar::sigPageChanged);
    bar.refreshButton()->click();
    EXPECT_EQ(refresh.count(), 1);
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(Widgets, PagingFooterLabels) {
    TarvPagingModel model(100);
    TarvPagingBar bar(&model);
    bar.setRefreshButtonHidden(true);
    bar.setFooterInfo({"12 items", 0});
    ASSERT_EQ(bar.footerLabels().size(), 1);
    QLabel* first = bar.footerLabels()[0];
    EXPECT_EQ(first->styleSheet(), getStyleSheet("component.paging_bar_rightmost_label"));
    bar.setRefreshButtonHidden(false);
    // Taken while one footer label exists, this count covers every QLabel below the bar. It is the
    // baseline for showing that updating the footer adds nothing and that shrinking it later
    // removes the extras.
    const int children = bar.findChildren<QLabel*>().size();
    bar.setFooterInfo({"13 items", 80});
    EXPECT_EQ(bar.footerLabels()[0], first) << "the label is reused";
    EXPECT_EQ(first->text(), "13 items");
    EXPECT_EQ(first->maximumWidth(), scaled(80));
    EXPECT_EQ(first->styleSheet(), getStyleSheet("component.paging_bar_rightmost_label"));
    EXPECT_EQ(bar.findChildren<QLabel*>().size(), children) << "no further separator";
    // The markup and the ampersand are there to show that the label takes them literally.
    bar.setFooterText("<b>NAS & Co</b>");
    EXPECT_EQ(first->maximumWidth(), scaled(80)) << "width 0 keeps the earlier one";
    EXPECT_EQ(first->textFormat(), Qt::PlainText) << "footer text from outside is never rich text";

    bar.setFooterInfos({{"a", 0}, {"b", 0}, {"c", 0}});
    ASSERT_EQ(bar.footerLabels().size(), 3);
    // Only the last label gets the rightmost style; those before it use the ordinary one.
    EXPECT_EQ(bar.footerLabels()[1]->styleSheet(), getStyleSheet("component.paging_bar_label"));
    bar.setFooterInfos({{"only", 0}});
    EXPECT_EQ(bar.footerLabels().size(), 1);
    // footerLabels() shrinks at once, but the surplus label objects may stay children until the
    // event loop has run, so the count is polled instead of read once.
    ASSERT_TRUE(waitFor([&] { return bar.findChildren<QLabel*>().size() == children; }));
}

// ---- Buttons ----

TEST_F(Widgets, TextButtonTypes) {
    // The position in this array is the button type, so the order matters: type 1 is the cancel
    // style and type 5 the red one.
    const char* const sections[] = {"component.apply_button",         "component.cancel_button",
                                    "component.select_paging_button", "component.nonselect_paging_button",
                                    "component.default_button",       "component.red_button"};
    // Types 6 and 7 lie past the array on purpose: an unknown type leaves the style sheet empty,
    // and the condition below keeps them from indexing the array.
    for (int type = 0; type <= 7; ++type) {
        TarvButton button("Next", type);
        EXPECT_TRUE(button.isFlat());
        EXPECT_EQ(button.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
        EXPECT_EQ(button.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
        EXPECT_EQ(button.parentWidget(), nullptr);
        EXPECT_EQ(button.styleSheet(), type <= 5 ? getStyleSheet(sections[type]) : QString()) << type;
    }
    TarvCheckBox box("Remember");
    EXPECT_EQ(box.styleSheet(), getStyleSheet("component.checkbox"));
}

TEST_F(Widgets, IconButtonStates) {
    const QPixmap normalPixmap = getGlobalImage("bt_pagebar_next", ImageManager::normal);
    const QColor normal = ink(normalPixmap.toImage());
    const QColor hover = ink(getGlobalImage("bt_pagebar_next", ImageManager::hover).toImage());
    const QColor click = ink(getGlobalImage("bt_pagebar_next", ImageManager::click).toImage());
    const QColor disabled = ink(getGlobalImage("bt_pagebar_next", ImageManager::disable).toImage());
    ASSERT_TRUE(normal.isValid());
    // If another state looked like the normal one, shown() could not tell them apart and the later
    // checks would prove nothing.
    ASSERT_NE(normal, hover);
    ASSERT_NE(normal, click);
    ASSERT_NE(normal, disabled);
    QWidget window;
    auto* button = new TarvIconButton(QString("bt_pagebar_next"));
    // The window takes ownership, so the button is never deleted by hand.
    button->setParent(&window);
    const double dpr = DPIinfo::getInstance().getDPR();
    // Icon sizes are in logical pixels while the pixmap is measured in device pixels: a 48 pixel
    // wide picture at a ratio of 2 gives an icon 24 wide.
    EXPECT_EQ(button->iconSize(), QSize(qRound(normalPixmap.width() / dpr), qRound(normalPixmap.height() / dpr)));
    EXPECT_EQ(button->popupMode(), QToolButton::InstantPopup);
    EXPECT_EQ(button->styleSheet(), getStyleSheet("component.icon_button"));
    // Keep the pointer off the button until the test moves it there.
    window.resize(200, 200);
    button->move(80, 80);
    QCursor::setPos(1500, 1100);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QList<QColor> states{normal, hover, click, disabled};
    // Renders the button's current icon and maps its ink to the closest of the four state colours,
    // so a small shift in colour from rendering does not fail the comparison.
    auto shown = [&] { return states[nearest(ink(button->icon().pixmap(button->iconSize(), dpr).toImage()), states)]; };
    EXPECT_EQ(shown(), normal);

    // Enter and leave events are sent straight to the button, which keeps the result independent
    // of where the real pointer is.
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QApplication::sendEvent(button, &enter);
    EXPECT_EQ(shown(), hover);
    QTest::mousePress(button, Qt::LeftButton);
    EXPECT_EQ(shown(), click);
    QTest::mouseRelease(button, Qt::LeftButton);
    EXPECT_EQ(shown(), normal) << "after a click the normal picture even under the pointer";
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(button, &leave);
    EXPECT_EQ(shown(), normal);

    button->setEnabled(false);
    EXPECT_EQ(shown(), disabled);
    QApplication::sendEvent(button, &enter);
    EXPECT_EQ(shown(), disabled) << "a disabled button ignores the pointer";
    // The enter event that arrived while the button was disabled leaves no trace: enabling brings
    // back the normal picture, not the hover one.
    button->setEnabled(true);
    EXPECT_EQ(shown(), normal);
}

TEST_F(Widgets, IconButtonFallbacksAndPixmap) {
    QPixmap red(20, 20);
    red.fill(Qt::red);
    TarvIconButton fromPixmap(red);
    fromPixmap.show();
    fromPixmap.setEnabled(false);
    // pixmap() asks for the icon's normal mode, so this checks that disabling did not replace the
    // icon itself; any greying Qt does while painting is not covered.
    EXPECT_EQ(fromPixmap.icon().pixmap(red.size()).toImage().pixelColor(3, 3), QColor(Qt::red));
    // An image with only its normal state shows that picture on hover.
    TarvIconButton onlyNormal(QString("icn_info"));
    onlyNormal.show();
    const QColor normal = ink(onlyNormal.icon().pixmap(onlyNormal.iconSize()).toImage());
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(&onlyNormal, &enter);
    EXPECT_EQ(ink(onlyNormal.icon().pixmap(onlyNormal.iconSize()).toImage()), normal);
}

// ---- Labels ----

TEST_F(Widgets, TarvLabelKeepsItsTextHeight) {
    TarvLabel plain("text");
    EXPECT_EQ(plain.styleSheet(), getStyleSheet("component.label"));
    plain.resize(20, 20);
    plain.show();
    EXPECT_EQ(plain.minimumHeight(), 0) << "no word wrap: no constraint";

    TarvLabel wrapping("one two three four five six seven eight nine ten eleven twelve");
    wrapping.setWordWrap(true);
    wrapping.setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    wrapping.show();
    wrapping.resize(scaled(60), 10);
    // The resize of a shown top-level widget may take effect only after events are processed, so
    // the test waits for the width before reading heights that depend on it.
    ASSERT_TRUE(waitFor([&] { return wrapping.width() == scaled(60); }));
    const int narrow = wrapping.minimumHeight();
    // A wrapping label raises its minimum height to what the text needs at the current width, so
    // the requested height of 10 cannot cut lines off.
    EXPECT_EQ(narrow, wrapping.heightForWidth(scaled(60)));
    wrapping.resize(scaled(2000), narrow);
    ASSERT_TRUE(waitFor([&] { return wrapping.width() == scaled(2000); }));
    // The minimum must be worked out anew on each width change; if it could only grow, the label
    // would keep the tall value from the narrow layout.
    EXPECT_LT(wrapping.minimumHeight(), narrow) << "widened, it may get shorter again";
}

TEST_F(Widgets, MessageLabelHeightFollowsItsWidth) {
    MessageLabel label("a long message that wraps over several lines when the label is narrow");
    label.setWordWrap(true);
    label.show();
    label.resize(scaled(80), 5);
    ASSERT_TRUE(waitFor([&] { return label.width() == scaled(80); }));
    // The requested height of 5 is overruled by the height the wrapped text needs, and equal
    // minimum and maximum then pin the label to it.
    EXPECT_EQ(label.height(), label.heightForWidth(scaled(80)));
    EXPECT_EQ(label.maximumHeight(), label.minimumHeight());
}

TEST_F(Widgets, ClickableAndLinkLabels) {
    ClickableLabel clickable("caption", nullptr);
    QSignalSpy clicked(&clickable, &ClickableLabel::clicked);
    // A press and release of any of these three buttons counts as a click, not just the left one.
    for (Qt::MouseButton b : {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton}) {
        QTest::mousePress(&clickable, b);
        QTest::mouseRelease(&clickable, b);
    }
    EXPECT_EQ(clicked.count(), 3);

    LinkLabel link("help");
    link.setHyperLink("https://help.invalid/page");
    EXPECT_EQ(link.getHyperLink(), "https://help.invalid/page");
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&link, &enter);
    // The override cursor applies to the whole application, so the link has to remove it on leave
    // or the hand would stay over every other widget.
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::PointingHandCursor);
    EXPECT_TRUE(link.font().underline());
    QApplication::sendEvent(&link, &leave);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_FALSE(link.font().underline());

    // Turning the underline off must not affect the cursor: the two hover effects are checked
    // separately.
    link.setHoverUnderline(false);
    QApplication::sendEvent(&link, &enter);
    EXPECT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_FALSE(link.font().underline());
    // Clears the override set by the enter event above; otherwise the null check for the disabled
    // link would see that leftover cursor.
    QApplication::sendEvent(&link, &leave);

    // A disabled link shows neither effect, even with the hover underline switched back on.
    link.setEnabled(false);
    link.setHoverUnderline(true);
    QApplication::sendEvent(&link, &enter);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_FALSE(link.font().underline());
}

// ---- Footbar ----

TEST_F(Widgets, FootbarPlacesLeftAndRight) {
    TarvFootbar bar;
    bar.setMargins(1, 1, 1, 1);
    auto* back = new TarvButton("Back", 1);
    auto* next = new TarvButton("Next", 0);
    auto* done = new TarvButton("Done", 0);
    bar.pushLeftWidget(back);
    bar.pushRightWidget(next);
    bar.pushRightWidget(done);
    // init() lays out the widgets pushed so far and sets its own margins, so custom margins have
    // to be set after it, as the end of this test does.
    bar.init();
    auto* late = new QLabel("late");
    bar.pushRightWidget(late);
    EXPECT_EQ(bar.layout()->contentsMargins(), QMargins(scaled(20), scaled(8), scaled(20), scaled(8)))
        << "init overrides earlier margins";
    EXPECT_EQ(bar.layout()->spacing(), scaled(10));
    bar.resize(scaled(600), scaled(48));
    bar.show();
    ASSERT_TRUE(waitFor([&] { return done->geometry().right() > 0; }));
    EXPECT_EQ(back->geometry().left(), scaled(20));
    // QRect::right() is left + width - 1, hence the extra 1: at scale 1 a bar 600 wide with a
    // margin of 20 ends its last button at 579. Right widgets keep their push order, so done is
    // the outermost.
    EXPECT_EQ(done->geometry().right(), bar.width() - scaled(20) - 1);
    EXPECT_EQ(done->geometry().left() - next->geometry().right() - 1, scaled(10));
    EXPECT_EQ(late->parentWidget(), nullptr) << "pushed after init: not placed";
    // The label never got a parent, so nothing else would delete it.
    delete late;
    bar.setMargins(4, 2, 4, 2);
    EXPECT_EQ(bar.layout()->contentsMargins(), QMargins(scaled(4), scaled(2), scaled(4), scaled(2)));
}

// ---- Focus lists and text ----

TEST(FocusLists, WalkAndFilters) {
    QWidget root;
    auto* tab = new QLineEdit(&root);
    tab->setFocusPolicy(Qt::TabFocus);
    auto* click = new QLineEdit(&root);
    click->setFocusPolicy(Qt::ClickFocus);
    // The group takes no focus itself but holds a child that does, which shows that the walk goes
    // on below a widget it leaves out.
    auto* group = new QWidget(&root);
    group->setFocusPolicy(Qt::NoFocus);
    auto* wheel = new QLineEdit(group);
    wheel->setFocusPolicy(Qt::WheelFocus);
    auto* hidden = new QLineEdit(&root);
    // An explicitly hidden child stays hidden when its parent is shown, so it is missing from
    // every list below.
    hidden->hide();
    EXPECT_TRUE(accessibleList(&root, QList<QWidget*>{}).isEmpty()) << "a hidden root lists nothing";
    root.show();
    root.setFocusPolicy(Qt::StrongFocus);
    // A parent comes before its children and siblings follow creation order. The list argument
    // names widgets to leave out; leaving out the root in the next check still lists its children.
    EXPECT_EQ(accessibleList(&root, QList<QWidget*>{}), (QList<QWidget*>{&root, tab, click, wheel}));
    EXPECT_EQ(accessibleList(&root, QList<QWidget*>{&root}), (QList<QWidget*>{tab, click, wheel}));
    // A widget must have all bits of the requested policy. WheelFocus includes StrongFocus, so
    // wheel passes, while TabFocus and ClickFocus each cover only part of it.
    EXPECT_EQ(accessibleList(&root, AccessibleFilter({}, Qt::StrongFocus)), (QList<QWidget*>{&root, wheel}));
    // The default filter asks for no focus policy, so group now appears too; visibility still
    // applies.
    EXPECT_EQ(accessibleList(&root, AccessibleFilter()), (QList<QWidget*>{&root, tab, click, group, wheel}));
    EXPECT_EQ(accessibleList(nullptr, AccessibleFilter()), QList<QWidget*>{});
    adjustFocusPolicy(Qt::NoFocus, {tab, click});
    EXPECT_EQ(tab->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(click->focusPolicy(), Qt::NoFocus);
}

TEST(ToolTipText, EscapedLinesInAPreParagraph) {
    EXPECT_EQ(getHtmlEscapedStringForToolTip(""), "<p style='white-space:pre'></p>");
    // Escaping has to come before newlines turn into <br>, or the break tags would be escaped as
    // well. The pre style preserves the two leading spaces of the second line.
    EXPECT_EQ(getHtmlEscapedStringForToolTip("a <b> & \"c\"\n  second"),
              "<p style='white-space:pre'>a &lt;b&gt; &amp; &quot;c&quot;<br>  second</p>");
    // This variant adds no surrounding paragraph, and single quotes pass through unchanged.
    EXPECT_EQ(escapeForRichText("<a href='x'>NAS</a>\nline"), "&lt;a href='x'&gt;NAS&lt;/a&gt;<br>line");
}
