// File types, box shadow, line edit, mouse filters, button path, table, tree,
// scroll area, radio button, menu and countdown box.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyledItemDelegate>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <memory>

#include "boxshadow.h"
#include "componentstrings.h"
#include "dpiinfo.h"
#include "filetypemap.h"
#include "mouseeventfilter.h"
#include "tarvbutton.h"
#include "tarvbuttonpath.h"
#include "tarvcountdownmessagebox.h"
#include "tarvfilterbar.h"
#include "tarvlabel.h"
#include "tarvlineedit.h"
#include "tarvmenu.h"
#include "tarvpaging.h"
#include "tarvradiobutton.h"
#include "tarvtablewidget.h"
#include "tarvtreewidget.h"
#include "tarvverticalscrollarea.h"
#include "test_support.h"

using tarvkel_test::waitFor;

namespace {

// Runs a design size through the library's own DPI conversion, so expectations written with it
// hold at whatever factor the test run uses, including its rounding to int.
int scaled(double v) { return DPIinfo::getInstance().scaled(v); }

// googletest builds a new fixture for each test, so m_userData is a new temporary folder every
// time and is removed when the test ends. The member exists before SetUp runs, which is why its
// path can be handed to setUpLibrary there. The FileTypeMapTest cases do without this fixture and
// its set-up.
class Widgets2 : public ::testing::Test {
protected:
    void SetUp() override { tarvkel_test::setUpLibrary(m_userData.path()); }
    QTemporaryDir m_userData;
};

// ---- file types ----

TEST(FileTypeMapTest, Table) {
    // One lookup: the extension as the caller has it, whether the file counts as removed, and the
    // icon file name expected.
    struct Case {
        const char* ext;
        bool removed;
        const char* icon;
    };
    // The rows pin these rules: case is ignored (JPG, jpg and Jpg all reach image), a removed file
    // gets "_removed" before ".png", and an unknown or empty extension falls back to xxx. The
    // extension is expected without its dot: "pdf" finds pdf.png, while ".pdf" is unknown and
    // gives xxx.png.
    const Case cases[] = {
        {"JPG", false, "image.png"},      {"jpg", false, "image.png"}, {"Jpg", true, "image_removed.png"},
        {"ac3", false, "video.png"},      {"mp3", false, "audio.png"}, {"dvr-ms", false, "video.png"},
        {"accdb", false, "acc.png"},      {"docx", false, "doc.png"},  {"HTML", false, "htm.png"},
        {"cxx", false, "code.png"},       {"xlam", false, "xls.png"},  {"tbz", false, "zip.png"},
        {"ttc", true, "ttf_removed.png"}, {"nope", false, "xxx.png"},  {"", false, "xxx.png"},
        {"", true, "xxx_removed.png"},    {".pdf", false, "xxx.png"},  {"pdf", false, "pdf.png"},
        {"bkpi", false, "bkpi.png"},      {"f4v", false, "swf.png"},
    };
    const FileTypeMap& map = FileTypeMap::getInstance();
    for (const Case& c : cases) {
        EXPECT_EQ(map.getFiletypeMapping(c.ext, c.removed), c.icon) << c.ext;
    }
}

// Changes the process-wide table: it follows the table case, and CTest runs each case in its own process.
TEST(FileTypeMapTest, DoubleSpaceMapsTheEmptyExtension) {
    FileTypeMap& map = FileTypeMap::getInstance();
    // Split at single spaces, "p1  p2" yields "p1", an empty part and "p2". The empty part becomes
    // a key of its own, so files without an extension stop falling back to xxx.png and get
    // probe.png.
    FileTypeMap::mappingFile("probe", "p1  p2");
    EXPECT_EQ(map.getFiletypeMapping("", false), "probe.png");
    // Registered in lower case and looked up in upper case; the TXT entry below goes the opposite
    // way, so both storing and finding must ignore case.
    EXPECT_EQ(map.getFiletypeMapping("P2", false), "probe.png");
    FileTypeMap::mappingFile("txt", "TXT");  // one key whatever the case
    EXPECT_EQ(map.getFiletypeMapping("txt", false), "txt.png");
}

// ---- box shadow ----

TEST_F(Widgets2, BoxShadowIndentationAndBounds) {
    // The first argument is the border, the second picks the smooth rendering. A border of 2
    // without shadows adds no indentation and leaves the bounding rectangle as it is.
    BoxShadow none(2, false);
    EXPECT_EQ(none.necessary_indentation(), std::make_pair(0, 0));
    EXPECT_EQ(none.boundingRectFor(QRectF(1, 2, 30, 40)), QRectF(1, 2, 30, 40));

    BoxShadow one(0, false);
    one.setOutsideShadowList({{4.6, -3, 5, "#000000"}});
    // The numbers fit twice the blur plus the absolute offset, cut to a whole number: 3 + 9.2 =
    // 12.2 gives 12 across, and 5 + 9.2 = 14.2 gives 14 down. A negative offset needs as much room
    // as a positive one.
    EXPECT_EQ(one.necessary_indentation(), std::make_pair(12, 14));
    // The room is added on both sides of each axis: 10 + 2 * 12 = 34 wide and 10 + 2 * 14 = 38
    // high, starting at -12, -14.
    EXPECT_EQ(one.boundingRectFor(QRectF(0, 0, 10, 10)), QRectF(-12, -14, 34, 38));
    one.setOutsideShadowList({{1.0, 0, 0, "#000000"}, {0.2, -7, 1, "#000000"}});
    // With several shadows the larger need is taken for each axis separately. The first asks for 2
    // and 2, the second for 7 (7.4) and 1 (1.4), so the result is 7 across from one and 2 down
    // from the other.
    EXPECT_EQ(one.necessary_indentation(), std::make_pair(7, 2));

    BoxShadow negative(-5, false);
    // The constructor keeps a negative border as given, whereas setBorder raises it to 0. The two
    // entry points differ, and this pins both.
    EXPECT_EQ(negative.border(), -5);
    negative.setBorder(-5);
    EXPECT_EQ(negative.border(), 0);
}

// The square covers pixels 10 to 29 on both axes. The sample points in the shadow tests are chosen
// from these bounds, so moving or resizing it means choosing them again.
QPixmap squareSource() {
    // A 40x40 source with a transparent margin of 10 around an opaque 20x20 square.
    QPixmap pm(40, 40);
    // A new QPixmap starts with undefined content, so without this fill the margin would not be
    // reliably clear.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.fillRect(10, 10, 20, 20, QColor("#3366cc"));
    return pm;
}

// Opacity of one pixel from 0 (clear) to 255 (opaque). The whole pixmap is converted to an image
// on every call, so it suits single samples; the full scan below converts once instead.
int alphaAt(const QPixmap& pm, int x, int y) { return pm.toImage().pixelColor(x, y).alpha(); }

// Runs the same checks against both renderers, the mask one and the smooth one, since they are
// separate methods that must agree on where a shadow may appear. SCOPED_TRACE names the renderer
// in a failure.
TEST_F(Widgets2, BoxShadowPixmaps) {
    for (bool smooth : {false, true}) {
        SCOPED_TRACE(smooth ? "smooth" : "mask");
        BoxShadow effect(0, smooth);
        effect.setSourcePixmap(squareSource());
        // Without shadows the outside pixmap is fully transparent.
        const QImage empty = (smooth ? effect.smoothOutsideShadow() : effect.outsideShadow()).toImage();
        // ASSERT rather than EXPECT, so that a wrong pixmap reports its first bad pixel and not
        // every one of them.
        for (int y = 0; y < empty.height(); ++y)
            for (int x = 0; x < empty.width(); ++x)
                ASSERT_EQ(empty.pixelColor(x, y).alpha(), 0);

        // An offset of 4, 4 moves the square's shadow to pixels 14 to 33. Point 32, 32 is inside
        // that but outside the square (10 to 29), so it must be shaded; 20, 20 is under the square
        // and must be cut out; 2, 2 is 12 pixels before the shadow starts, beyond the reach of a
        // blur of 2.
        effect.setOutsideShadowList({{2.0, 4, 4, "#ff0000"}});
        const QPixmap out = smooth ? effect.smoothOutsideShadow() : effect.outsideShadow();
        EXPECT_GT(alphaAt(out, 32, 32), 0) << "shadow below right of the square";
        EXPECT_EQ(alphaAt(out, 20, 20), 0) << "nothing over the widget itself";
        EXPECT_EQ(alphaAt(out, 2, 2), 0) << "nothing on the far side";

        // An inner shadow pushed by 6, 6 leaves a band of about 6 pixels along the top and left
        // edges, so 12, 12 lies in it. Point 35, 35 is past the square's last pixel, 29, and an
        // inner shadow may not reach there.
        effect.setInsideShadowList({{1.0, 6, 6, "#000000"}});
        const QPixmap in = smooth ? effect.smoothInsideShadow() : effect.insideShadow();
        EXPECT_GT(alphaAt(in, 12, 12), 0) << "inner shadow along the top-left edge";
        EXPECT_EQ(alphaAt(in, 35, 35), 0) << "nothing outside the widget";
    }
}

// Tests the static steps by themselves: recolouring, cutting and blurring, so that a failure can
// be told from one in how the renderers combine them.
TEST_F(Widgets2, BoxShadowHelpers) {
    QPixmap src = squareSource();
    // Recolouring replaces the colour and keeps the opacity: the square turns green and the clear
    // margin stays clear.
    const QPixmap coloured = BoxShadow::coloredPixmap(QColor("#00ff00"), src);
    EXPECT_EQ(coloured.toImage().pixelColor(15, 15), QColor("#00ff00"));
    EXPECT_EQ(alphaAt(coloured, 2, 2), 0);
    // The cutter is the same square moved by 5, 5, so it covers 15 to 34. Point 12, 12 lies before
    // it and keeps full opacity; 20, 20 lies under it and is erased.
    const QPixmap cut = BoxShadow::cutShadow(coloured, src, 5, 5);
    EXPECT_EQ(alphaAt(cut, 12, 12), 255) << "left uncut where the shifted cutter is clear";
    EXPECT_EQ(alphaAt(cut, 20, 20), 0) << "erased under the cutter";
    const QPixmap blurred = BoxShadow::blurPixmap(src, 4.0);
    // The size must not grow with the blur, so a source needs a clear margin for the blur to
    // spread into. Here 8, 20 is two pixels left of the square's edge.
    EXPECT_EQ(blurred.size(), src.size());
    EXPECT_GT(alphaAt(blurred, 8, 20), 0) << "the blur spreads beyond the edge";
}

// Margins are either fixed by the caller or follow the outside shadows. Every case sets the same
// shadow afterwards where it matters, to see whether the margins move.
TEST_F(Widgets2, BoxShadowWrapperMargins) {
    auto margins = [](const BoxShadowWrapper& w) {
        const QMargins m = w.layout()->contentsMargins();
        return std::vector<int>{m.left(), m.top(), m.right(), m.bottom()};
    };
    // Two values mean horizontal then vertical, so {4, 8} becomes 4, 8, 4, 8. Margins given this
    // way are fixed: the shadow set next would need 12 and 14 but changes nothing.
    BoxShadowWrapper two(nullptr, 0, false, {4, 8});
    EXPECT_EQ(margins(two), (std::vector<int>{4, 8, 4, 8}));
    two.setOutsideShadowList({{4.6, -3, 5, "#000000"}});
    EXPECT_EQ(margins(two), (std::vector<int>{4, 8, 4, 8}));

    // Four values are taken in the order of QMargins: left, top, right, bottom.
    BoxShadowWrapper four(nullptr, 0, false, {1, 2, 3, 4});
    EXPECT_EQ(margins(four), (std::vector<int>{1, 2, 3, 4}));

    // Without margins in the constructor the wrapper starts at 0 and then grows to the effect's
    // necessary indentation, the same 12 and 14 worked out in the bounds test.
    BoxShadowWrapper free;
    EXPECT_EQ(margins(free), (std::vector<int>{0, 0, 0, 0}));
    free.setOutsideShadowList({{4.6, -3, 5, "#000000"}});
    EXPECT_EQ(margins(free), (std::vector<int>{12, 14, 12, 14}));

    // Default layout margins come from the style and differ between platforms, so they are read
    // from a plain layout here and not written as numbers.
    QWidget probe;  // reference for a widget layout's default margins
    const QMargins def = (new QVBoxLayout(&probe))->contentsMargins();
    // Fixed but without values: the layout keeps the style's default margins, and shadows still do
    // not change them.
    BoxShadowWrapper fixedNone(nullptr, 0, true);
    fixedNone.setOutsideShadowList({{4.6, -3, 5, "#000000"}});
    EXPECT_EQ(fixedNone.layout()->contentsMargins(), def);
    // A list of three fits neither form. Its values are ignored, yet the margins count as fixed,
    // so the defaults stay even after a shadow is set.
    BoxShadowWrapper three(nullptr, 0, false, {1, 2, 3});
    EXPECT_TRUE(three.marginsFixed());
    three.setOutsideShadowList({{4.6, -3, 5, "#000000"}});
    EXPECT_EQ(three.layout()->contentsMargins(), def);

    // The effect follows the widget; painting the wrapped widget runs it.
    auto* label = new QLabel("shadowed");
    free.setWidget(label);
    EXPECT_EQ(label->graphicsEffect(), free.effect());
    free.resize(200, 80);
    // grab paints the widget without showing it, which sends the label through its graphics
    // effect. The check is that this path yields a pixmap; the shadow's look is covered by the
    // pixmap test.
    const QPixmap shot = free.grab();
    EXPECT_FALSE(shot.isNull());
}

// ---- line edit ----

bool onlyDigits(const QString& s) {
    // The test for empty is needed because all_of is true for an empty range; without it, empty
    // text would pass as digits.
    return !s.isEmpty() && std::all_of(s.begin(), s.end(), [](QChar c) { return c.isDigit(); });
}

// Covers the composite field: the predicate behind validate, the error mark, scaled spacing and
// the placing of the two labels around the edit.
TEST_F(Widgets2, LineEdit) {
    TarvLineEdit edit;
    // Without a validator any text is valid, the empty one included.
    EXPECT_TRUE(edit.validate());
    edit.getLineEdit()->setText("abc");
    EXPECT_TRUE(edit.validate());
    // validate runs the predicate on the text as it is at the call. Setting a validator does not
    // judge the text by itself, and correcting the text is enough to make the next call succeed.
    edit.setValidator(onlyDigits);
    EXPECT_FALSE(edit.validate());
    edit.getLineEdit()->setText("123");
    EXPECT_TRUE(edit.validate());
    EXPECT_EQ(edit.getEditText(), "123");
    // Passing nullptr takes the validator away. The empty text proves it, as onlyDigits would have
    // refused it.
    edit.setValidator(nullptr);
    edit.getLineEdit()->setText("");
    EXPECT_TRUE(edit.validate());

    // The error mark is a dynamic property on the inner QLineEdit, the kind of state a style sheet
    // can select on, so its name is part of the contract with the style.
    edit.setError(true);
    EXPECT_TRUE(edit.getLineEdit()->property("error").toBool());
    edit.setError(false);
    EXPECT_FALSE(edit.getLineEdit()->property("error").toBool());

    edit.setMargins(1, 2, 3, 4);
    EXPECT_EQ(edit.layout()->contentsMargins(), QMargins(scaled(1), scaled(2), scaled(3), scaled(4)));
    edit.setSpacing(5);
    EXPECT_EQ(edit.layout()->spacing(), scaled(5));

    // Packed at the left of a wider widget.
    edit.setMargins(0, 0, 0, 0);
    // With margins and spacing at 0 the three parts must touch, which turns the position checks
    // below into plain sums.
    edit.setSpacing(0);
    edit.getPreLabel()->setText("Size");
    edit.getPostLabel()->setText("MB");
    edit.resize(1000, 40);
    edit.show();
    // The layout places the children once the widget is shown and its events are handled; before
    // that their geometry says nothing.
    QApplication::processEvents();
    EXPECT_EQ(edit.getPreLabel()->x(), 0);
    // QRect::right() is the last pixel inside, left + width - 1, hence the + 1. A label at 0 that
    // is 30 wide has right() 29, and the edit starts at 30.
    EXPECT_EQ(edit.getLineEdit()->x(), edit.getPreLabel()->geometry().right() + 1);
    EXPECT_EQ(edit.getPostLabel()->x(), edit.getLineEdit()->geometry().right() + 1);
}

// ---- mouse filters ----

class EventLog : public QWidget {
public:
    // Types of the events that got as far as the widget. Event filters run before event(), so what
    // a filter swallows never enters this list.
    QList<QEvent::Type> seen;
    bool event(QEvent* e) override {
        seen << e->type();
        return QWidget::event(e);
    }
};

// Two identical logging widgets get the same input through different filters, so the lists differ
// just by what each filter takes out.
TEST_F(Widgets2, MouseFilters) {
    MouseButtonFilter buttons;
    MouseReleaseFilter releases;
    EventLog a;
    EventLog b;
    a.installEventFilter(&buttons);
    b.installEventFilter(&releases);
    for (EventLog* w : {&a, &b}) {
        QTest::mousePress(w, Qt::LeftButton);
        QTest::mouseRelease(w, Qt::LeftButton);
        QTest::mouseDClick(w, Qt::LeftButton);
        QTest::keyClick(w, Qt::Key_A);
        // One notch of an ordinary wheel is an angle delta of 120. It is sent directly, so whether
        // it arrives depends on the filter and not on focus or pointer position.
        QWheelEvent wheel(QPointF(1, 1), QPointF(1, 1), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(w, &wheel);
    }
    // This filter swallows press, release and double click but lets keys and the wheel through, so
    // a covered widget can still be scrolled and typed into.
    EXPECT_FALSE(a.seen.contains(QEvent::MouseButtonPress));
    EXPECT_FALSE(a.seen.contains(QEvent::MouseButtonRelease));
    EXPECT_FALSE(a.seen.contains(QEvent::MouseButtonDblClick));
    EXPECT_TRUE(a.seen.contains(QEvent::KeyPress));
    EXPECT_TRUE(a.seen.contains(QEvent::Wheel));
    // The release filter is narrower: presses and double clicks pass, and just the releases are
    // dropped.
    EXPECT_TRUE(b.seen.contains(QEvent::MouseButtonPress));
    EXPECT_TRUE(b.seen.contains(QEvent::MouseButtonDblClick));
    EXPECT_FALSE(b.seen.contains(QEvent::MouseButtonRelease));
    EXPECT_TRUE(b.seen.contains(QEvent::KeyPress));
}

// ---- button path ----

TEST_F(Widgets2, ButtonPathComponentsAndClicks) {
    // Names and arrows share one row: n components take 2n - 1 columns, names at the even indexes
    // and arrows at the odd ones. Three names give 5 columns here.
    TarvButtonPath bar;
    bar.resize(600, 28);
    bar.show();
    QApplication::processEvents();
    // Attached before refresh, so the count of 3 after three clicks also shows that filling the
    // bar emits nothing.
    QSignalSpy spy(&bar, &TarvButtonPath::sigUpdatePath);
    bar.refresh("/a/R&D/c");
    ASSERT_EQ(bar.pathWidgets().size(), 5);
    EXPECT_EQ(bar.columnCount(), 5);
    EXPECT_EQ(bar.pathWidgets()[0]->text(), "a");
    // A single & in button text marks a shortcut letter and is not drawn, so the bar doubles it
    // for display. The emitted path further down carries the plain "R&D".
    EXPECT_EQ(bar.pathWidgets()[2]->text(), "R&&D");
    EXPECT_EQ(bar.pathWidgets()[4]->text(), "c");
    EXPECT_TRUE(bar.pathWidgets()[1]->text().isEmpty());
    EXPECT_EQ(bar.columnWidth(1), scaled(6));
    EXPECT_FALSE(bar.folderButton()->isVisible());

    // The clicks jump about on purpose: the path sent depends on the clicked component alone, and
    // a click does not shorten the bar. The path is joined with slashes and has no leading one.
    bar.pathWidgets()[2]->click();
    bar.pathWidgets()[0]->click();
    bar.pathWidgets()[4]->click();
    ASSERT_EQ(spy.count(), 3);
    EXPECT_EQ(spy[0][0].toString(), "a/R&D");
    EXPECT_EQ(spy[1][0].toString(), "a");
    EXPECT_EQ(spy[2][0].toString(), "a/R&D/c");
    // An index below the first component gives an empty path instead of reading outside the list.
    EXPECT_EQ(bar.getPath(-1), "");

    // A path of nothing but slashes has no components, so the bar must end up with no columns and
    // drop the buttons of the earlier path.
    for (const char* empty : {"", "/", "///"}) {
        bar.refresh(empty);
        EXPECT_EQ(bar.columnCount(), 0) << empty;
        EXPECT_TRUE(bar.pathWidgets().isEmpty());
        EXPECT_FALSE(bar.folderButton()->isVisible());
    }
    // Empty parts from doubled or trailing slashes are dropped, leaving x and y: two names and one
    // arrow, 3 columns.
    bar.refresh("//x//y/");
    EXPECT_EQ(bar.columnCount(), 3);
}

// A component is as wide as its text in the font the style gives it, plus the
// padding, scaled once: "Documents" must not show as "ocument".
TEST_F(Widgets2, ButtonPathComponentsFitTheirText) {
    TarvButtonPath bar;
    bar.resize(scaled(900), scaled(28));
    bar.show();
    QApplication::processEvents();
    // Long, wide and one-letter names, so that a fixed width or a minimum width would miss the
    // bounds for at least one of them.
    const QStringList names{"Documents", "Applications", "WWWWWWWWWW", "i"};
    bar.refresh("/" + names.join('/'));
    ASSERT_EQ(bar.pathWidgets().size(), 2 * names.size() - 1);
    for (int i = 0; i < names.size(); ++i) {
        QPushButton* button = bar.pathWidgets()[2 * i];
        // The style's font reaches the button when it is polished. Measured earlier, the text
        // could be sized in another font than the one it is drawn in.
        button->ensurePolished();
        const int text = QFontMetrics(button->font()).horizontalAdvance(names[i]);
        // The style's padding is 4 px on each side.
        EXPECT_GE(button->width(), text + scaled(8)) << names[i].toStdString();
        // The upper bound catches a width multiplied by the factor twice. At factor 2 a text of
        // 100 px may give 116 to 134; scaled again it would be 232. At factor 1 this mistake would
        // not show.
        EXPECT_LE(button->width(), text + scaled(16) + 2) << names[i].toStdString() << ": scaled once";
    }
    // The arrows' style is written for the widgets they are.
    QPushButton* arrow = bar.pathWidgets()[1];
    // The first word of the arrow's style sheet is its selector. If it names a class the button
    // does not inherit, Qt applies the rule to nothing and reports no error, so it is compared
    // with the real class here.
    const QString selector = arrow->styleSheet().section(' ', 0, 0).trimmed();
    EXPECT_TRUE(arrow->inherits(selector.toLatin1().constData())) << selector.toStdString();
    EXPECT_FALSE(arrow->accessibleName().isEmpty());
    EXPECT_FALSE(bar.folderButton()->accessibleName().isEmpty());
}

// When the path is wider than the bar, the view goes to its right end and the folder button lists
// what was pushed out on the left. The test works out that list from the column widths and
// compares it with the menu.
TEST_F(Widgets2, ButtonPathOverflowMenu) {
    TarvButtonPath bar;
    bar.resize(scaled(220), 28);
    bar.show();
    QApplication::processEvents();
    QSignalSpy spy(&bar, &TarvButtonPath::sigUpdatePath);
    const QString path = "/Volumes/Backup Drive/Documents/Projects/Twenty Twenty Six/final";
    bar.refresh(path);
    int total = 0;
    for (int c = 0; c < bar.columnCount(); ++c)
        total += bar.columnWidth(c);
    // The page step of the horizontal scroll bar is the width of the visible part. The assertion
    // after it makes sure the path really overflows, without which the rest would prove nothing.
    const int visible = bar.horizontalScrollBar()->pageStep();
    ASSERT_GT(total, visible);
    EXPECT_TRUE(bar.folderButton()->isVisible());
    // Scrolled fully right, so the last component, the folder one is in, stays in view.
    EXPECT_EQ(bar.horizontalScrollBar()->value(), bar.horizontalScrollBar()->maximum());

    // The menu lists the hidden components from the left up to the first partly visible one.
    const int overflow = total - visible;
    QStringList expected;
    int x = 0;
    // x is the left edge of column c. Names are added until one ends beyond the hidden part. With
    // widths 50, 6 and 80 and 100 px hidden, the first name ends at 50 and is wholly hidden; the
    // second runs from 56 to 136, is partly seen, is listed too and ends the loop. Arrows add to x
    // but are not listed.
    for (int c = 0; c < bar.columnCount(); ++c) {
        if (c % 2 == 0) {
            expected << bar.pathWidgets()[c]->text();
            if (overflow < x + bar.columnWidth(c)) break;
        }
        x += bar.columnWidth(c);
    }
    QStringList listed;
    for (QAction* a : bar.folderButton()->menu()->actions())
        listed << a->text();
    EXPECT_EQ(listed, expected);
    // At least two entries are needed to trigger index 1 below, and fewer than the six components
    // shows that the menu is not simply the whole path.
    EXPECT_GE(listed.size(), 2);
    EXPECT_LT(listed.size(), 6);
    // A menu entry must send the same path as a click on its component, so the second entry gives
    // the first two names joined.
    bar.folderButton()->menu()->actions()[1]->trigger();
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy[0][0].toString(), "Volumes/Backup Drive");

    // A path that fits hides the button and also empties its menu, so no entry for the old path is
    // left behind.
    bar.refresh("/short");
    EXPECT_FALSE(bar.folderButton()->isVisible());
    EXPECT_TRUE(bar.folderButton()->menu()->actions().isEmpty());
}

// ---- table ----

TEST_F(Widgets2, TableColumnRatiosOnResize) {
    // addColumn takes the title, declared width, whether it may be resized, and its share of the
    // spare width, and returns the column's index.
    TarvTableColumnsInfo info;
    EXPECT_EQ(info.addColumn("Name", 100, false, 0), 0);
    EXPECT_EQ(info.addColumn("Size", 80, true, 0.5), 1);
    EXPECT_EQ(info.addColumn("Date", 60, true, 0.5), 2);
    TarvTableWidget table(info);
    const double dpi = DPIinfo::getInstance().getDPI();
    struct Case {
        int width;
        int a;
        int b;
    };
    // The fixed first column, subtracted before the rest is shared out. Case widths are built on
    // it so that the remainder is a round number.
    const int fixed = static_cast<int>(100 * dpi);
    // Each stretching column gets its ratio of the remainder but no less than its declared width.
    // 400 left gives 200 each; 100 left would give 50 each, so at factor 1 they stay at 80 and 60;
    // 1000 left gives 500. The narrow case sits in the middle to show that columns grow again
    // after being held at their minimum.
    const Case cases[] = {
        {fixed + 400, 200, 200},
        {fixed + 100, std::max(50, scaled(80)), std::max(50, scaled(60))},
        {fixed + 1000, 500, 500},
    };
    for (const Case& c : cases) {
        // Calling the slot directly tests the rule with exact widths, free of frames and scroll
        // bars. The height plays no part.
        table.slotTableResized(QSize(c.width, 300));
        EXPECT_EQ(table.getHeader()->sectionSize(1), c.a) << c.width;
        EXPECT_EQ(table.getHeader()->sectionSize(2), c.b) << c.width;
        EXPECT_EQ(table.getTable()->columnWidth(1), c.a) << "the body follows the header";
        EXPECT_EQ(table.getTable()->columnWidth(2), c.b);
        EXPECT_EQ(table.getHeader()->sectionSize(0), scaled(100));
    }
    // The header has one section more than the table has columns: an untitled one of 12 scaled
    // pixels at its end.
    EXPECT_EQ(table.getHeader()->sectionSize(3), scaled(12));
    EXPECT_EQ(table.getHeader()->model()->headerData(0, Qt::Horizontal).toString(), "Name");
    EXPECT_EQ(table.getHeader()->model()->headerData(3, Qt::Horizontal).toString(), "");
    // A column declared not resizable is locked in the header; the others can be dragged by the
    // user.
    EXPECT_EQ(table.getHeader()->sectionResizeMode(0), QHeaderView::Fixed);
    EXPECT_EQ(table.getHeader()->sectionResizeMode(1), QHeaderView::Interactive);

    // A real resize reaches the same rule through the body's signal.
    table.resize(fixed + 400 + 0, 300);
    table.show();
    QApplication::processEvents();
    const int w = table.getTable()->width();
    // The tolerance of 8 allows for the frame between the body's width and the width the rule was
    // given. The two columns must still be exactly equal, as both have ratio 0.5.
    EXPECT_NEAR(table.getHeader()->sectionSize(1), std::max(scaled(80), static_cast<int>(0.5 * (w - fixed))), 8);
    EXPECT_EQ(table.getHeader()->sectionSize(1), table.getHeader()->sectionSize(2));
}

// Columns wider than the table: the body scrolls sideways with no stray
// corner square beside its horizontal bar while the vertical one is not needed.
TEST_F(Widgets2, TableScrollingSidewaysLeavesNoCorner) {
    // The declared widths add up to 340 in a table of 300, so they cannot shrink to fit and the
    // body has to scroll sideways. Three rows leave the height ample.
    TarvTableColumnsInfo info;
    info.addColumn("Name", 160, true, 0.6);
    info.addColumn("Size", 80, false, 0);
    info.addColumn("Modified", 100, true, 0.4);
    TarvTableWidget table(info);
    for (int r = 0; r < 3; ++r) {
        table.getTable()->insertRow(r);
        table.getTable()->setItem(r, 0, new QTableWidgetItem("row"));
    }
    table.resize(scaled(300), scaled(300));
    table.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&table));
    // The scroll bar appears after the layout has settled, which can be later than the window's
    // exposure.
    ASSERT_TRUE(waitFor([&] { return table.getTable()->horizontalScrollBar()->isVisible(); }));
    EXPECT_FALSE(table.getTable()->verticalScrollBar()->isVisible());
    // No square is drawn in the bottom right corner: no pixel there is darker than the groove.
    const QImage image = table.getTable()->grab().toImage();
    // The grabbed image is in device pixels while widget sizes are logical, so the corner's 8
    // scaled pixels are multiplied by this ratio before they index the image.
    const double r = image.devicePixelRatio();
    int drawn = 0;
    for (int x = image.width() - int(scaled(8) * r); x < image.width(); ++x) {
        for (int y = image.height() - int(scaled(8) * r); y < image.height(); ++y)
            drawn += qRed(image.pixel(x, y)) < 230 ? 1 : 0;
    }
    EXPECT_EQ(drawn, 0) << "a corner square shows";
    // A bar as wide as the viewport shows that no room is set aside for a vertical bar beside it.
    EXPECT_EQ(table.getTable()->horizontalScrollBar()->width(), table.getTable()->viewport()->width());
}

TEST_F(Widgets2, TableRatioZeroAndNoColumns) {
    // Column A may be resized by hand but has ratio 0, so it takes no share of the spare width; B
    // takes all of it.
    TarvTableColumnsInfo info;
    info.addColumn("A", 100, true, 0);
    info.addColumn("B", 50, true, 1.0);
    TarvTableWidget table(info);
    table.getHeader()->resizeSection(0, scaled(300));  // the user drags A wider
    table.slotTableResized(QSize(scaled(400), 100));
    EXPECT_EQ(table.getHeader()->sectionSize(0), scaled(300)) << "never stretched";
    // A is 300 wide after the drag, yet it is subtracted with its declared 100. At factor 1, B
    // gets 400 - 100 = 300, not the 100 that is left beside the dragged column.
    EXPECT_EQ(table.getHeader()->sectionSize(1), static_cast<int>(scaled(400) - 100 * DPIinfo::getInstance().getDPI()))
        << "counted with its declared width";

    // A table without columns still has the untitled end section, and a resize must cope with
    // having nothing to share out.
    TarvTableWidget empty{TarvTableColumnsInfo()};
    EXPECT_EQ(empty.getHeader()->count(), 1);
    EXPECT_EQ(empty.getHeader()->sectionSize(0), scaled(12));
    EXPECT_EQ(empty.getTable()->columnCount(), 0);
    empty.slotTableResized(QSize(500, 100));
    EXPECT_EQ(empty.getHeader()->sectionSize(0), scaled(12));
}

TEST_F(Widgets2, TableScrollsHeaderAndShowsScrollBarOnOverflow) {
    // Six columns of 150 need 900 in a table of 300, which gives the horizontal bar far more range
    // than the 120 used below.
    TarvTableColumnsInfo info;
    for (int i = 0; i < 6; ++i)
        info.addColumn(QString("C%1").arg(i), 150, false, 0);
    TarvTableWidget table(info);
    table.resize(300, 200);
    table.show();
    QApplication::processEvents();
    EXPECT_FALSE(table.getTable()->verticalScrollBar()->isVisible());
    QTableWidget* body = table.getTable();
    for (int r = 0; r < 40; ++r) {
        // The row has to exist before setItem, which otherwise has no cell to fill. The table
        // takes ownership of the item.
        body->insertRow(r);
        body->setItem(r, 0, new QTableWidgetItem(QString::number(r)));
    }
    ASSERT_TRUE(waitFor([&] { return body->verticalScrollBar()->isVisible(); }));
    // Header and body are separate scroll areas. The body's bar drives the header's, and without
    // that link titles would drift from their columns.
    body->horizontalScrollBar()->setValue(120);
    EXPECT_EQ(table.headerScrollArea()->horizontalScrollBar()->value(), 120);
    EXPECT_EQ(body->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(body->selectionBehavior(), QAbstractItemView::SelectRows);
}

// ---- tree ----

FileSystemTreeWidgetItem* fsItem(const QString& name) {
    // Sets both the name, which orders these items among themselves, and the text of column 0,
    // which is shown and used against other item classes. The caller owns the item until a tree
    // takes it.
    auto* item = new FileSystemTreeWidgetItem();
    item->name = name;
    item->setText(0, name);
    return item;
}

QStringList topTexts(const QTreeWidget& tree) {
    QStringList out;
    for (int i = 0; i < tree.topLevelItemCount(); ++i)
        out << tree.topLevelItem(i)->text(0);
    return out;
}

// Sorting algorithms rely on operator< being a strict weak order, and a break in it can lead to
// undefined behaviour. Putting "home" first is an easy way to break it, since "home" compared with
// "home" must still be false. Every pair and triple of a small set with duplicates is tried.
TEST_F(Widgets2, TreeItemOrderingIsStrictWeak) {
    std::vector<std::unique_ptr<FileSystemTreeWidgetItem>> items;
    for (const char* n : {"apps", "home", "zeta", "home", "apps", "Home", "a"})
        items.emplace_back(fsItem(n));
    // Irreflexive, asymmetric, and transitive with transitive equivalence.
    for (auto& a : items) {
        EXPECT_FALSE(*a < *a);
        for (auto& b : items) {
            if (*a < *b) {
                EXPECT_FALSE(*b < *a) << a->name.toStdString() << " " << b->name.toStdString();
            }
            for (auto& c : items) {
                if (*a < *b && *b < *c) {
                    EXPECT_TRUE(*a < *c);
                }
                // Neither less than the other means equivalent. If a matches b and b matches c,
                // then a must match c, or equal keys could end up apart in a sort.
                const bool ab = !(*a < *b) && !(*b < *a);
                const bool bc = !(*b < *c) && !(*c < *b);
                if (ab && bc) {
                    EXPECT_TRUE(!(*a < *c) && !(*c < *a));
                }
            }
        }
    }
    // "home" before everything, equal keys equivalent.
    EXPECT_TRUE(*items[1] < *items[0]);
    EXPECT_FALSE(*items[0] < *items[1]);
    EXPECT_FALSE(*items[1] < *items[3]);
    EXPECT_FALSE(*items[0] < *items[4]);

    // Another item class is compared by text, never cast.
    QTreeWidgetItem plain(QStringList{"b"});
    EXPECT_TRUE(*items[0] < plain);
    EXPECT_FALSE(*items[2] < plain);
}

TEST_F(Widgets2, TreeSortingWithMixedItemsAndEqualKeys) {
    TarvTreeWidget tree;
    tree.setColumnCount(1);
    for (const char* n : {"zeta", "docs", "home", "apps", "docs"})
        tree.addTopLevelItem(fsItem(n));
    tree.setSortingEnabled(true);
    tree.sortItems(0, Qt::AscendingOrder);
    EXPECT_EQ(topTexts(tree), (QStringList{"home", "apps", "docs", "docs", "zeta"}));
    // Plain items mixed in sort by their text and crash nothing.
    tree.addTopLevelItem(new QTreeWidgetItem(QStringList{"mid"}));
    tree.addTopLevelItem(new QTreeWidgetItem(QStringList{"000"}));
    tree.sortItems(0, Qt::AscendingOrder);
    const QStringList sorted = topTexts(tree);
    EXPECT_EQ(sorted.size(), 7);
    // Just the alphabetical order of the ordinary names is checked. Where "home" and "000" land
    // among mixed items is left open.
    EXPECT_LT(sorted.indexOf("apps"), sorted.indexOf("docs"));
    EXPECT_LT(sorted.indexOf("docs"), sorted.indexOf("mid"));
    EXPECT_LT(sorted.indexOf("mid"), sorted.indexOf("zeta"));
}

TEST_F(Widgets2, TreeSignalsAndDelegate) {
    // The signals carry event pointers, and QSignalSpy can record arguments of registered types.
    // The events are gone once delivered, so the tests read the counts and never the stored
    // pointers.
    qRegisterMetaType<QMouseEvent*>();
    qRegisterMetaType<QKeyEvent*>();
    TarvTreeWidget tree;
    tree.setColumnCount(1);
    auto* checkable = fsItem("checkable");
    checkable->setFlags(checkable->flags() | Qt::ItemIsUserCheckable);
    checkable->setCheckState(0, Qt::Checked);
    tree.addTopLevelItem(checkable);
    tree.addTopLevelItem(fsItem("plain"));
    auto* delegate = new ItemDelegate();
    // setItemDelegate does not take ownership, so the delegate is parented to the tree to be
    // deleted with it.
    delegate->setParent(&tree);
    tree.setItemDelegate(delegate);
    tree.setBackgroundColor(QColor("#eef3fa"), QColor("#f5f7fa"));
    tree.resize(300, 200);
    tree.show();
    QApplication::processEvents();

    QSignalSpy right(&tree, &TarvTreeWidget::sigMouseRightClickEvent);
    QSignalSpy keys(&tree, &TarvTreeWidget::sigKeyPressEvent);
    // visualItemRect is in viewport coordinates, so clicks are sent to the viewport. Keys go to
    // the tree itself.
    const QPoint second = tree.visualItemRect(tree.topLevelItem(1)).center();
    QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, tree.visualItemRect(tree.topLevelItem(0)).center());
    EXPECT_EQ(right.count(), 0);
    QTest::mouseClick(tree.viewport(), Qt::RightButton, {}, second);
    EXPECT_EQ(right.count(), 1);
    EXPECT_TRUE(tree.topLevelItem(1)->isSelected()) << "the base class still selects";
    QTest::keyClick(&tree, Qt::Key_Up);
    EXPECT_EQ(keys.count(), 1);

    // The check box the delegate drew last; the plain row is drawn greyed.
    // Only the checkable row is painted: a row without a box stores its empty rectangle.
    g_check_rect = QRect(1, 1, 1, 1);
    QPixmap canvas(tree.viewport()->size());
    tree.viewport()->render(&canvas, QPoint(), QRegion(tree.visualItemRect(checkable)));
    EXPECT_FALSE(g_check_rect.isNull());
    EXPECT_TRUE(tree.visualItemRect(checkable).contains(g_check_rect.center()));

    QStyleOptionViewItem option;
    EXPECT_EQ(delegate->sizeHint(option, tree.model()->index(0, 0)).height(), scaled(28));
}

// Records whether each row was painted enabled.
class StateProbe : public ItemDelegate {
public:
    // Keyed by the row's display text; mutable because paint is const.
    mutable QMap<QString, bool> enabled;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // Read before ItemDelegate::paint runs, so this is the state the tree handed over and not
        // something the delegate worked out while drawing.
        enabled[index.data().toString()] = option.state & QStyle::State_Enabled;
        ItemDelegate::paint(painter, option, index);
    }
};

// The rounded highlights are seen: the selected row in the selection colour,
// the row under the pointer (below the header) in the hover colour.
TEST_F(Widgets2, TreeHighlightsAreSeenWhereThePointerIs) {
    TarvTreeWidget tree;
    tree.setColumnCount(1);
    tree.setHeaderLabels({"Name"});
    for (const char* name : {"one", "two", "three", "four"}) {
        auto* item = fsItem(name);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        tree.addTopLevelItem(item);
    }
    // The two colours are 0xb0 apart in red and in blue, far more than the 0x18 allowed below, so
    // one can never pass for the other.
    const QColor selection(0xd0, 0x20, 0x20);
    const QColor hover(0x20, 0x20, 0xd0);
    tree.setBackgroundColor(selection, hover);
    tree.resize(scaled(300), scaled(200));
    tree.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    tree.topLevelItem(0)->setSelected(true);
    ASSERT_TRUE(tree.topLevelItem(0)->isSelected());
    // The pointer rests on the third row, in the middle of its height.
    const QRect third = tree.visualItemRect(tree.topLevelItem(2));
    // The point is mapped from the viewport, which starts below the header. A hover row worked out
    // from the tree's own origin would be off by the header's height, and the checks on rows 1 and
    // 3 would show it.
    QCursor::setPos(tree.viewport()->mapToGlobal(QPoint(third.center().x(), third.center().y())));
    const QImage image = tree.viewport()->grab().toImage();
    const double r = image.devicePixelRatio();
    // Sampled right of the text, inside the highlight's width.
    auto colourOfRow = [&](int row) {
        const QRect rect = tree.visualItemRect(tree.topLevelItem(row));
        // Rectangles are logical and the image is in device pixels, hence the multiplication. The
        // sample lies 12 scaled pixels in from the right edge, clear of the rounded corner.
        return image.pixelColor(int((rect.right() - scaled(12)) * r), int(rect.center().y() * r));
    };
    // A style may shade the highlight a little, never hide it.
    auto near = [](const QColor& a, const QColor& b) {
        return qAbs(a.red() - b.red()) <= 0x18 && qAbs(a.green() - b.green()) <= 0x18 &&
               qAbs(a.blue() - b.blue()) <= 0x18;
    };
    EXPECT_TRUE(near(colourOfRow(0), selection)) << colourOfRow(0).name().toStdString();
    EXPECT_TRUE(near(colourOfRow(2), hover)) << colourOfRow(2).name().toStdString();
    EXPECT_FALSE(near(colourOfRow(1), hover)) << "the row above the pointer is not highlighted";
    EXPECT_FALSE(near(colourOfRow(3), hover));
}

TEST_F(Widgets2, TreeGreysRowsWithoutCheckBox) {
    TarvTreeWidget tree;
    tree.setColumnCount(1);
    auto* checkable = fsItem("checkable");
    checkable->setFlags(checkable->flags() | Qt::ItemIsUserCheckable);
    auto* plain = fsItem("plain");
    // Tree items are user-checkable unless told otherwise.
    plain->setFlags(plain->flags() & ~Qt::ItemIsUserCheckable);
    tree.addTopLevelItems({checkable, plain});
    auto* probe = new StateProbe();
    probe->setParent(&tree);
    tree.setItemDelegate(probe);
    tree.resize(300, 200);
    tree.show();
    QApplication::processEvents();
    // Selects the greyed row, which shows that greying is a matter of drawing: the item itself
    // stays enabled and selectable.
    tree.setCurrentItem(plain);
    tree.grab();
    // The default of false makes a row that was never painted fail here. For the plain row false
    // is the wanted answer, so contains is asserted first to tell "painted greyed" from "not
    // painted".
    EXPECT_TRUE(probe->enabled.value("checkable", false));
    ASSERT_TRUE(probe->enabled.contains("plain"));
    EXPECT_FALSE(probe->enabled.value("plain")) << "drawn greyed";
    EXPECT_TRUE(plain->isSelected()) << "and still selectable";
}

TEST_F(Widgets2, DelegateRenameEditor) {
    qRegisterMetaType<QKeyEvent*>();
    // Pins the pattern's length, so an edit that adds or drops a character, such as a lost escape,
    // is noticed.
    EXPECT_EQ(QString::fromLatin1(ItemDelegate::kFileNamePattern).size(), 32);
    TarvTreeWidget tree;
    tree.setColumnCount(1);
    auto* item = fsItem("report.txt");
    // editItem opens no editor on an item without this flag.
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    tree.addTopLevelItem(item);
    auto* delegate = new ItemDelegate();
    delegate->setParent(&tree);
    tree.setItemDelegate(delegate);
    tree.show();
    QApplication::processEvents();
    QSignalSpy escape(delegate, &ItemDelegate::sigKeyPressed);
    tree.editItem(item, 0);
    // The editor is created during editItem as a descendant of the tree, so it can be looked up at
    // once.
    auto* editor = tree.findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->text(), "report.txt");
    const QValidator* v = editor->validator();
    ASSERT_NE(v, nullptr);
    struct Case {
        const char* text;
        bool accepted;
    };
    // Refused are a leading dot and a slash or colon anywhere, even at the end; dots later in the
    // name and one-letter names are fine. An Intermediate result counts as refused.
    for (const Case& c : {Case{".hidden", false}, Case{"a/b", false}, Case{"ab/", false}, Case{"a:b", false},
                          Case{"name.txt", true}, Case{"a.b.c", true}, Case{"x", true}}) {
        // validate takes the text and cursor position by reference and may change them, so both
        // are local copies.
        QString t = c.text;
        int pos = 0;
        EXPECT_EQ(v->validate(t, pos) == QValidator::Acceptable, c.accepted) << c.text;
    }
    QTest::keyClick(editor, Qt::Key_Escape);
    EXPECT_EQ(escape.count(), 1);
}

TEST_F(Widgets2, TreeUpdateScrollArea) {
    TarvTreeWidget tree;
    tree.setColumnCount(1);
    tree.header()->setSectionResizeMode(QHeaderView::Fixed);
    tree.header()->resizeSection(0, 3000);
    // Nested rows start 40 further right at each level. That step is smaller than the 100 zone
    // tested at the right edge, so some level is bound to start inside the zone.
    tree.setIndentation(scaled(40));
    QTreeWidgetItem* parent = fsItem("root");
    tree.addTopLevelItem(parent);
    QTreeWidgetItem* at = parent;
    QList<QTreeWidgetItem*> chain;
    for (int i = 0; i < 20; ++i) {
        auto* child = fsItem(QString("level%1").arg(i));
        at->addChild(child);
        chain << child;
        at = child;
    }
    tree.expandAll();
    tree.resize(scaled(400), 400);
    tree.show();
    QApplication::processEvents();
    const int viewWidth = tree.viewport()->width();
    // An item whose left edge is 150 short of the right edge stays; 50 short scrolls.
    QTreeWidgetItem* far = nullptr;
    QTreeWidgetItem* near = nullptr;
    // far is the first level with ample room to its right, near the first that starts in view but
    // less than 100 from the right edge. With a view 398 wide at factor 1 and rows at 80, 120 and
    // so on, far starts at 80 and near at 320.
    for (QTreeWidgetItem* item : chain) {
        const int x = tree.visualItemRect(item).left();
        if (far == nullptr && x >= 0 && x + scaled(100) <= viewWidth && viewWidth - x >= scaled(140)) far = item;
        if (near == nullptr && x + scaled(100) > viewWidth && x < viewWidth) near = item;
    }
    ASSERT_NE(far, nullptr);
    ASSERT_NE(near, nullptr);
    // Row positions are relative to the scrolled view, so the bar goes back to 0 to make them
    // usable as scroll values.
    tree.horizontalScrollBar()->setValue(0);
    tree.updateScrollArea(far);
    EXPECT_EQ(tree.horizontalScrollBar()->value(), 0);
    const int x = tree.visualItemRect(near).left();
    tree.updateScrollArea(near);
    // The row's left edge is brought to the middle of the view, as far as the range allows: 320 -
    // 199 = 121 in the example above.
    EXPECT_EQ(tree.horizontalScrollBar()->value(), std::min(tree.horizontalScrollBar()->maximum(), x - viewWidth / 2));
}

// ---- vertical scroll area ----

// The shade is seen over white content, and scrolling changes no style.
TEST_F(Widgets2, VerticalScrollAreaShade) {
    TarvVerticalScrollArea area;
    auto* content = new QWidget();
    // A scroll area makes its widget fill its own background, so this content is opaque white. A
    // shade drawn behind it would not be seen, which is what the grey levels test for.
    QPalette white = content->palette();
    white.setColor(QPalette::Window, Qt::white);
    content->setPalette(white);
    content->setMinimumHeight(100);
    area.setWidget(content);
    area.resize(scaled(200), scaled(300));
    area.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
    // Grey level of the viewport at a fraction of its height (255: white).
    auto greyAt = [&](double fraction) {
        const QImage image = area.grab().toImage();
        const double r = image.devicePixelRatio();
        const QRect v = area.viewport()->geometry();
        // Held to the last row of the viewport, so a fraction close to 1 never reads outside it. A
        // new image is grabbed on every call and shows the state of that moment.
        const int y = std::min(v.bottom(), v.top() + int(fraction * v.height()));
        return qRed(image.pixel(int((v.left() + 10) * r), int(y * r)));
    };
    EXPECT_EQ(greyAt(0.99), 255) << "content that fits: no shade";
    EXPECT_FALSE(area.isShaded());

    content->setMinimumHeight(scaled(2000));
    // The longer content reaches the scroll bar and the shade through queued layout events, so
    // both are waited for.
    ASSERT_TRUE(waitFor([&] { return area.verticalScrollBar()->isVisible() && area.isShaded(); }));
    EXPECT_LT(greyAt(0.99), 235) << "more below: the bottom is shaded over the content";
    EXPECT_GT(greyAt(0.02), 250) << "the default shade starts white at the top";

    int styleChanges = 0;
    struct Counter : QObject {
        int* n;
        explicit Counter(int* n) : n(n) {}
        bool eventFilter(QObject*, QEvent* e) override {
            // Counts and returns false, which lets every event go on to the area. A style change
            // on each scroll step would be costly, and 20 steps must cause none.
            if (e->type() == QEvent::StyleChange) ++*n;
            return false;
        }
    } counter(&styleChanges);
    area.installEventFilter(&counter);
    const QString style = area.styleSheet();
    for (int step = 1; step <= 20; ++step)
        area.verticalScrollBar()->setValue(step * 10);
    EXPECT_EQ(styleChanges, 0) << "a scroll step does not re-style the area";
    EXPECT_EQ(area.styleSheet(), style);

    // With nothing left below, the shade has to go; it tells the user that there is more to see.
    area.verticalScrollBar()->setValue(area.verticalScrollBar()->maximum());
    EXPECT_FALSE(area.isShaded());
    EXPECT_EQ(greyAt(0.99), 255) << "at the bottom: no shade";

    // A band of a tenth, as a fraction or in pixels.
    for (double size : {0.1, area.height() / 10.0}) {
        area.setShadowSize(size);
        area.verticalScrollBar()->setValue(1);
        EXPECT_GT(greyAt(0.5), 250) << size;
        EXPECT_LT(greyAt(0.99), 235) << size;
        // setValue does nothing when the value is unchanged. Moving to 2 makes the next round's
        // setValue(1) a real scroll.
        area.verticalScrollBar()->setValue(2);
    }
    // counter is declared after area and so is destroyed first; it is taken off before that.
    area.removeEventFilter(&counter);
}

// ---- radio button, menu, countdown box ----

TEST_F(Widgets2, RadioButtonAndMenuPlacement) {
    TarvRadioButton radio("One");
    EXPECT_EQ(radio.text(), "One");
    EXPECT_FALSE(radio.styleSheet().isEmpty());

    // The available area leaves out task bars and docks, which a menu must not cover either.
    const QRect a = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        QPoint at;
        bool fits;
    };
    // The menu would run over the right edge, the left edge and the bottom edge in turn and must
    // be moved inside. The last point has room, and there the menu must open exactly where asked.
    for (const Case& c : {Case{QPoint(a.right() - 10, 100), false}, Case{QPoint(-50, 100), false},
                          Case{QPoint(100, a.bottom() - 5), false}, Case{QPoint(100, 100), true}}) {
        TarvMenu menu;
        menu.addAction("First entry");
        menu.addAction("Second entry");
        menu.popup(c.at);
        ASSERT_TRUE(waitFor([&] { return menu.isVisible(); }));
        EXPECT_TRUE(a.contains(menu.geometry())) << c.at.x() << "," << c.at.y();
        if (c.fits) {
            EXPECT_EQ(menu.pos(), c.at) << "a menu that fits is not moved";
        }
        menu.hide();
    }
}

// A menu that opens on the second screen stays on that screen.
TEST_F(Widgets2, MenuStaysOnTheScreenItOpensOn) {
    const QList<QScreen*> screens = QGuiApplication::screens();
    ASSERT_GE(screens.size(), 2) << "the test screens put a second one to the right";
    const QRect second = screens[1]->availableGeometry();
    struct Case {
        QPoint at;
        bool fits;
    };
    // Points are taken relative to the second screen. The menu near its right edge has to move
    // left on that screen, not be judged by the primary screen's bounds.
    for (const Case& c : {Case{second.topLeft() + QPoint(100, 100), true},
                          Case{QPoint(second.right() - 10, second.top() + 100), false}}) {
        TarvMenu menu;
        menu.addAction("First entry");
        menu.addAction("Second entry");
        menu.popup(c.at);
        ASSERT_TRUE(waitFor([&] { return menu.isVisible(); }));
        EXPECT_TRUE(second.contains(menu.geometry())) << c.at.x();
        if (c.fits) {
            EXPECT_EQ(menu.pos(), c.at);
        }
        menu.hide();
    }
}

// The box's one-second timer. The tests below fire it by hand, as many times
// as seconds would pass, instead of waiting them out.
QTimer* countdownTimer(TarvCountdownMessageBox& box) { return box.findChild<QTimer*>(QStringLiteral("countdown")); }

// Fires the countdown until the box stops counting; how many seconds passed.
int runCountdown(TarvCountdownMessageBox& box) {
    int seconds = 0;
    // slotTick is called directly and no events are handled in between, so the real timer cannot
    // add a tick. The loop ends because the last tick stops the count; a box that is not counting
    // gives 0.
    while (box.isCounting()) {
        box.slotTick();
        ++seconds;
    }
    return seconds;
}

TEST_F(Widgets2, CountdownEndsOnItsOwn) {
    struct Case {
        int seconds;
        QString firstShown;
    };
    // Showing the box takes the first step of the count, so a box built with 2 reads OK(2) before
    // and OK(1) once shown. Two ticks follow: to OK(0), then the press of Ok. With 1 it shows
    // OK(0) and one tick presses. With 0 it answers Ok without starting the timer.
    for (const Case& c : {Case{1, "OK(0)"}, Case{2, "OK(1)"}, Case{0, "OK(0)"}}) {
        TarvCountdownMessageBox box(c.seconds);
        EXPECT_EQ(box.button(QMessageBox::Ok)->text(), QString("OK(%1)").arg(c.seconds));
        EXPECT_EQ(box.button(QMessageBox::Discard)->text(), "Cancel");
        EXPECT_EQ(box.defaultButton(), box.button(QMessageBox::Ok));
        ASSERT_NE(countdownTimer(box), nullptr);
        EXPECT_EQ(countdownTimer(box)->interval(), 1000) << "one tick a second";
        QString shown;
        bool timerRanAtShow = false;
        // Starts at -1, a value runCountdown cannot return, so a callback that never ran is not
        // mistaken for zero ticks.
        int passed = -1;
        // exec blocks, so the checks are queued first and run inside its event loop. They capture
        // locals by reference, which stay alive while exec waits.
        tarvkel_test::later([&] {
            shown = box.button(QMessageBox::Ok)->text();
            timerRanAtShow = box.isCounting();
            passed = runCountdown(box);
        });
        const int result = box.exec();
        EXPECT_EQ(result, QMessageBox::Ok) << c.seconds;
        EXPECT_EQ(box.clickedButton(), box.button(QMessageBox::Ok));
        if (c.seconds > 0) {
            EXPECT_EQ(shown, c.firstShown);
            EXPECT_TRUE(timerRanAtShow);
            EXPECT_EQ(passed, c.seconds) << "pressed once its seconds have passed, not before";
        } else {
            EXPECT_FALSE(timerRanAtShow) << "the timer never runs for 0";
        }
        EXPECT_FALSE(box.isCounting());
    }
}

TEST_F(Widgets2, CountdownTimeline) {
    TarvCountdownMessageBox box(3);
    QStringList seen;
    int passed = 0;
    tarvkel_test::later([&] {
        // The caption at the show and after each of the first two seconds.
        for (int second = 0; second < 3 && box.isCounting(); ++second) {
            seen << box.button(QMessageBox::Ok)->text();
            if (second < 2) {
                box.slotTick();
                ++passed;
            }
        }
        passed += runCountdown(box);
    });
    box.exec();
    EXPECT_EQ(seen, (QStringList{"OK(2)", "OK(1)", "OK(0)"}));
    EXPECT_EQ(passed, 3) << "pressed three seconds after showing";
    EXPECT_EQ(box.clickedButton(), box.button(QMessageBox::Ok));
}

TEST_F(Widgets2, CountdownCaptionsWithoutStrings) {
    // With no strings installed the captions fall back to the keys themselves, "ok" and "cancel",
    // and the count is still added to the first.
    ComponentStrings::getInstance().installStrings({});
    TarvCountdownMessageBox box(10);
    EXPECT_EQ(box.button(QMessageBox::Ok)->text(), "ok(10)");
    EXPECT_EQ(box.button(QMessageBox::Discard)->text(), "cancel");
    EXPECT_TRUE(box.button(QMessageBox::Discard)->icon().isNull()) << "no stock icon on the cancel button";
    EXPECT_TRUE(box.button(QMessageBox::Ok)->icon().isNull());
}

// Closing the box in any way a person can gives the negative answer at once;
// it never waits out the count to press Ok itself.
TEST_F(Widgets2, CountdownClosedEarlyAnswersNoAtOnce) {
    enum Way { ClickCancel, EscapeOnFocus, CloseCall, WindowSystemClose };
    // Each way ends up in the box by a different route: a button click, a key to the focused
    // widget, a call to close, and a close event at the window. All must report Discard, both as
    // the result and as the clicked button.
    for (Way way : {ClickCancel, EscapeOnFocus, CloseCall, WindowSystemClose}) {
        TarvCountdownMessageBox box(10);
        bool countingAtShow = false;
        int leftAtClose = -1;
        tarvkel_test::later([&] {
            // Waits until the box is the active modal window, as input sent earlier might not be
            // handled as a user's would. A failed ASSERT leaves just this callback; the box then
            // counts on and answers Ok, which the result check reports.
            ASSERT_TRUE(waitFor([&] { return box.isVisible() && QApplication::activeModalWidget() == &box; }));
            countingAtShow = box.isCounting();
            leftAtClose = box.count();
            switch (way) {
                case ClickCancel:
                    box.button(QMessageBox::Discard)->click();
                    break;
                case EscapeOnFocus:
                    // The key goes to whatever has the focus inside the box, as it would from a
                    // keyboard, and focus can arrive after the box is visible.
                    ASSERT_TRUE(waitFor([] { return QApplication::focusWidget() != nullptr; }));
                    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
                    break;
                case CloseCall:
                    box.close();
                    break;
                case WindowSystemClose: {
                    QCloseEvent close;
                    // Sent to the underlying window and not the widget, the way a click on the
                    // title bar's close button arrives.
                    QCoreApplication::sendEvent(box.windowHandle(), &close);
                    break;
                }
            }
        });
        const int result = box.exec();
        EXPECT_EQ(result, QMessageBox::Discard) << way;
        EXPECT_EQ(box.clickedButton(), box.button(QMessageBox::Discard)) << way;
        EXPECT_TRUE(countingAtShow) << way;
        EXPECT_FALSE(box.isCounting()) << way << ": nothing ticks after the box closed";
        // Compared with the count noted just before closing: a timer still running would have
        // lowered it.
        EXPECT_EQ(box.count(), leftAtClose) << way;
    }
}

// ---- link label ----

TEST_F(Widgets2, LinkLabelEntersTwiceLeavesOnce) {
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QEvent leave(QEvent::Leave);
    LinkLabel link("help");
    // Override cursors form a stack. If a second enter pushed again, one leave would remove one of
    // two and the hand would stay. The second round shows that leaving makes the label ready to
    // push again.
    for (int round = 0; round < 2; ++round) {
        QApplication::sendEvent(&link, &enter);
        QApplication::sendEvent(&link, &enter);
        ASSERT_NE(QApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::PointingHandCursor);
        QApplication::sendEvent(&link, &leave);
        EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "round " << round << ": the pointer is back";
    }
    // Clears whatever a failed check left on the stack, so later tests in the same process start
    // with the normal cursor.
    while (QApplication::overrideCursor() != nullptr)
        QApplication::restoreOverrideCursor();
}

TEST_F(Widgets2, LinkLabelRestoresCursorWhenDisabledOrDestroyed) {
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    {
        LinkLabel link("help");
        QApplication::sendEvent(&link, &enter);
        ASSERT_NE(QApplication::overrideCursor(), nullptr);
        // A disabled label no longer acts as a link, so the hand has to go at once and not wait
        // for the pointer to leave. The leave that follows must find nothing more to undo.
        link.setEnabled(false);
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&link, &leave);
        EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "no second pop";
    }
    {
        // Destroyed at the end of this block while still hovered, with no leave event. The
        // override cursor belongs to the application and would outlive the label if its
        // destruction did not restore it.
        LinkLabel link("help");
        QApplication::sendEvent(&link, &enter);
        ASSERT_NE(QApplication::overrideCursor(), nullptr);
    }
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

}  // namespace

// Icon-only buttons have names a screen reader can say.
TEST_F(Widgets2, IconOnlyButtonsHaveAccessibleNames) {
    TarvPagingModel model(100);
    TarvPagingBar paging(&model);
    TarvFilterBar filter;
    TarvButtonPath path;
    // An arrow exists only between two components, so the path needs at least two; "/a/b" puts it
    // at index 1.
    path.refresh("/a/b");
    const std::pair<const char*, QWidget*> buttons[] = {
        {"first page", paging.firstPageButton()},    {"previous pages", paging.prevFiveButton()},
        {"next pages", paging.nextFiveButton()},     {"last page", paging.lastPageButton()},
        {"refresh", paging.refreshButton()},         {"search", filter.searchButton()},
        {"path arrow", path.pathWidgets().value(1)}, {"folder menu", path.folderButton()},
    };
    for (const auto& [what, button] : buttons) {
        ASSERT_NE(button, nullptr) << what;
        // Asks the accessibility interface and not the property, as this is what a screen reader
        // gets. A button with neither text nor an accessible name returns an empty one.
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(button);
        ASSERT_NE(face, nullptr) << what;
        EXPECT_FALSE(face->text(QAccessible::Name).isEmpty()) << what;
    }
    EXPECT_EQ(paging.firstPageButton()->accessibleName(), "First page");
}
