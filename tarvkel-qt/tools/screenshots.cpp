// Grabs every sheet type, the paging bar, the footbar, the buttons in their
// states and the other widgets into PNG files, for people to look at, and
// checks the looks a person would notice broken (an arrow missing, a caption
// cut, a shadow drawn half way).
//   tarvkel-screenshots <resource folder> <output folder> [pixel ratio]
// Expects a 72-dpi screen (DPI factor 1), as under
//   xvfb-run -s "-dpi 72" with QT_FONT_DPI=72, and QT_SCALE_FACTOR=2 for ratio 2.
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWindow>
#include <cstdio>
#include <functional>

#include "componentstrings.h"
#include "dpiinfo.h"
#include "imagemanager.h"
#include "stylemanager.h"
#include "tarvbutton.h"
#include "tarvfootbar.h"
#include "tarvinputsheet.h"
#include "tarvlabel.h"
#include "tarvmessagesheet.h"
#include "tarvpaging.h"
#include "uipathmanager.h"
#include "boxshadow.h"
#include "browserwindow.h"
#include "htmltextbrowser.h"
#include "tarvbuttonpath.h"
#include "tarvcombobox.h"
#include "tarvcountdownmessagebox.h"
#include "tarvdateselector.h"
#include "tarvfilterbar.h"
#include "tarvlineedit.h"
#include "tarvmenu.h"
#include "tarvradiobutton.h"
#include "tarvtablewidget.h"
#include "tarvtreewidget.h"
#include "tarvverticalscrollarea.h"
#include <QCalendarWidget>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>

namespace {

// These three are shared by all the shots: main() sets the folder and the ratio before the first
// one, and turns the failure count into the exit code at the end.
QString g_out;
int g_failures = 0;
double g_ratio = 1.0;

// Reports and counts a failed expectation but carries on, so that one run lists the faults of all
// shots.
void check(bool ok, const QString& shot, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "screenshot %s: %s\n", qPrintable(shot), what);
    ++g_failures;
}

// Pixels of the widget's own picture in a rectangle (logical coordinates)
// darker than the given red level.
int darkPixels(QWidget* widget, const QRect& area, int redBelow) {
    // grab() paints the widget with its children into a picture of its own, so other windows on
    // the screen cannot disturb the count.
    const QImage image = widget->grab().toImage();
    const double r = image.devicePixelRatio();
    int n = 0;
    // The area is scaled from logical to device pixels, and right() is the last column inside it,
    // hence the + 1. At ratio 2 an area with left 10 and right 19 covers device columns 20 to 39.
    // The second bound keeps pixel() inside the picture when the area reaches past it.
    for (int x = int(area.left() * r); x < int((area.right() + 1) * r) && x < image.width(); ++x) {
        for (int y = int(area.top() * r); y < int((area.bottom() + 1) * r) && y < image.height(); ++y)
            n += qRed(image.pixel(x, y)) < redBelow ? 1 : 0;
    }
    return n;
}

int px(int v) { return DPIinfo::getInstance().scaled(v); }

// Runs the event loop until the window system has exposed the window, for three seconds at most. A
// widget has no windowHandle() until its native window exists, so null counts as not yet ready.
// When the time runs out it returns all the same, and the checks of the caller decide.
void settle(QWidget* window) {
    QDeadlineTimer deadline(3000);
    while (!deadline.hasExpired() && (window->windowHandle() == nullptr || !window->windowHandle()->isExposed())) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Handling one batch of events can post new ones, as a layout request leads to resizes and
    // these to repaints, so a single pass might leave the window half laid out.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// Saves the window's picture; a picture of one colour means nothing was drawn.
void save(QWidget* window, const QString& name) {
    settle(window);
    const QImage image = window->grab().toImage();
    bool varied = false;
    // A null picture has no pixel to read; the test below then reports it.
    const QRgb first = image.isNull() ? 0 : image.pixel(0, 0);
    // Every third pixel in both directions is compared with the top left one, and both loops stop
    // at the first difference. That is enough to tell a drawn window from an empty one without
    // reading the whole picture.
    for (int y = 0; y < image.height() && !varied; y += 3) {
        for (int x = 0; x < image.width() && !varied; x += 3)
            varied = image.pixel(x, y) != first;
    }
    const QString path = g_out + "/" + name + ".png";
    // The picture is measured in device pixels and the window in logical ones: a window of 720 by
    // 480 must give 1440 by 960 at ratio 2. A mismatch is counted, but the picture is still
    // written so that it can be looked at.
    check(image.devicePixelRatio() == g_ratio && image.size() == window->size() * g_ratio, name,
          "not grabbed at the screen's pixel ratio");
    if (image.isNull() || !varied || !image.save(path, "PNG")) {
        std::fprintf(stderr, "screenshot %s: nothing drawn or not written\n", qPrintable(name));
        ++g_failures;
        return;
    }
    // Standard output lists just the pictures that were written; complaints go to standard error.
    std::printf("%s\n", qPrintable(path));
}

// A plain page under the sheet, so the veil has something to cover.
QWidget* page() {
    auto* window = new QWidget;
    window->setWindowTitle("recovery-wizard");
    window->resize(px(720), px(480));
    window->setObjectName("page");
    // The selector with the object name limits the white background to this one widget. A bare
    // declaration would pass down to the labels and to a sheet placed inside.
    window->setStyleSheet("QWidget#page { background: #ffffff; }");
    auto* layout = new QVBoxLayout(window);
    auto* title = new TarvLabel("Select the backup to restore");
    title->setStyleSheet(getStyleSheet("wizard_title_label"));
    layout->addWidget(title);
    auto* body = new TarvLabel("The wizard lists the devices of the NAS account. Choose one to see its versions.");
    body->setWordWrap(true);
    layout->addWidget(body);
    layout->addStretch();
    return window;
}

// The factory receives the page so that it can parent the sheet to it. The mask is created and the
// page shown before showSheet(), so the sheet opens over a page that is already there.
void sheetShot(const QString& name, const std::function<TarvSheet*(QWidget*)>& make) {
    QWidget* window = page();
    TarvSheet* sheet = make(window);
    TarvMask::createMask(sheet, window, QColor(0, 0, 0, 20));
    window->show();
    sheet->showSheet();
    save(window, name);
    // The shadow's strips run the whole side: as dark near the far corner as in the middle.
    const int m = sheet->shadowMargin();
    // The sheet is drawn a second time, alone on a transparent picture. There the alpha value of a
    // pixel in the margin is the shadow's own, while in the saved picture it is mixed with the
    // page and the veil.
    QImage image(sheet->size() * g_ratio, QImage::Format_ARGB32);
    image.setDevicePixelRatio(g_ratio);
    image.fill(Qt::transparent);
    sheet->render(&image);
    // Takes logical coordinates and reads the device pixel: at ratio 2 the point (10, 50) is read
    // at (20, 100).
    auto alpha = [&](int x, int y) { return qAlpha(image.pixel(int(x * g_ratio), int(y * g_ratio))); };
    const int h = sheet->height();
    const int w = sheet->width();
    // Compares the left shadow at half height with a point near its lower end. With a margin of 20
    // and a height of 200, column 18 is read at rows 100 and 178. The difference may be 4 of 255
    // levels, which leaves room for rounding. The test against 0 is needed because a shadow
    // missing altogether would be equally dark at both points.
    check(alpha(m - 2, h / 2) > 0 && qAbs(alpha(m - 2, h / 2) - alpha(m - 2, h - m - 2)) <= 4, name,
          "left shadow not drawn to its end");
    // The same for the bottom side: with a margin of 20 and a height of 200, row 181 is read at
    // half width and near the right end.
    check(alpha(w / 2, h - m + 1) > 0 && qAbs(alpha(w / 2, h - m + 1) - alpha(w - m - 2, h - m + 1)) <= 4, name,
          "bottom shadow not drawn to its end");
    delete window;
}

void sheets() {
    using T = TarvMessageSheet;
    sheetShot("sheet_0_processing", [](QWidget* w) { return new T(T::Processing, "Connecting to the NAS...", w); });
    sheetShot("sheet_1_information",
              [](QWidget* w) { return new T(T::Information, "The restore finished. Your Mac restarts now.", w); });
    sheetShot("sheet_2_warning", [](QWidget* w) {
        return new T(T::Warning, "The NAS cannot be reached.",
                     "Check that the NAS is on and that this Mac is on the same network, then try again.", w);
    });
    sheetShot("sheet_3_question",
              [](QWidget* w) { return new T(T::Question, "Stop the restore? The disk is left incomplete.", w); });
    sheetShot("sheet_4_question_with_reset", [](QWidget* w) {
        return new T(T::QuestionWithReset, "Keep the volume mapping you changed, or go back to the suggested one?", w);
    });
    sheetShot("sheet_5_upgrade",
              [](QWidget* w) { return new T(T::Upgrade, "A newer recovery-wizard is available on the NAS.", w); });
    sheetShot("sheet_6_warning_question_confirm", [](QWidget* w) {
        auto* s = new T(T::WarningQuestion, "Everything on \"Macintosh HD\" is erased before the restore.",
                        MsgBoxCustomBtnText("Erase and restore", ""), w);
        s->setDoubleConfirmCheckBox(true, "I understand that the data on the target disk is erased.");
        return s;
    });
    sheetShot("sheet_7_processing_animation", [](QWidget* w) { return new T("Preparing the disks...", QString(), w); });
    sheetShot("sheet_scroll", [](QWidget* w) {
        auto* s = new T(T::Information, w);
        s->setScrollArea(480, 120);
        QString text;
        for (int i = 1; i <= 12; ++i)
            text += QString("Volume %1 restored<br>").arg(i);
        s->setText(text);
        return s;
    });
    sheetShot("sheet_input", [](QWidget* w) {
        auto* s = new TarvInputSheet("Enter the 6-digit code from your authenticator app.", w);
        s->getLineEdit()->setText("123456");
        return s;
    });
    // The input sheet's buttons stand as the message sheets' do: the negative one left.
    QWidget* window = page();
    auto* input = new TarvInputSheet("code", window);
    TarvMask::createMask(input, window, QColor(0, 0, 0, 20));
    window->show();
    input->showSheet();
    // The buttons get their final positions from the layout, so their geometry can be compared
    // only after the events have been handled.
    settle(window);
    // x() counts from the left edge of the button's parent, so the comparison holds as long as
    // both buttons have the same parent.
    check(input->button(QMessageBox::Discard)->geometry().x() < input->button(QMessageBox::Ok)->geometry().x(),
          "sheet_input", "buttons not in the message sheets' order");
    delete window;
}

void pagingBars() {
    // Builds a fresh bar for each case, so no case inherits the page or count of the one before.
    // The cases are a middle page, the first page, the last page with the refresh button hidden,
    // and an empty list.
    auto shot = [](const QString& name, int items, int page, bool refreshHidden) {
        auto* window = new QWidget;
        window->resize(px(720), px(40));
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        // The model is a child of the window and the bar joins it through the layout, so deleting
        // the window frees both.
        auto* model = new TarvPagingModel(100, window);
        auto* bar = new TarvPagingBar(model);
        layout->addWidget(bar);
        bar->setRefreshButtonHidden(refreshHidden);
        bar->setItemCount(items);
        bar->setPage(page);
        bar->setFooterInfos({{QString("%1 tasks").arg(items), 0}, {"Updated 10:42", 0}});
        window->show();
        save(window, name);
        delete window;
    };
    shot("paging_bar_middle", 2000, 9, false);
    shot("paging_bar_first", 450, 1, false);
    shot("paging_bar_last", 2000, 20, true);
    shot("paging_bar_empty", 0, 1, false);
}

void buttons() {
    // The grid has the caption buttons in rows 0 (enabled) and 1 (disabled), the paging icons in
    // rows 2 to 5, the check boxes in row 6 and the link in row 7. The code further down finds the
    // icons again by these row numbers.
    auto* window = new QWidget;
    window->setStyleSheet("QWidget#board { background: #ffffff; }");
    window->setObjectName("board");
    auto* grid = new QGridLayout(window);
    grid->setSpacing(px(12));
    const char* names[] = {"Apply", "Cancel", "7", "8", "Default", "Delete"};
    // The type number serves as button type, as index into the captions and as grid column, so a
    // new type needs a caption at the same position.
    for (int type = 0; type <= 5; ++type) {
        auto* normal = new TarvButton(names[type], type);
        auto* disabled = new TarvButton(names[type], type);
        disabled->setEnabled(false);
        if (type == 2 || type == 3) {
            normal->setFixedSize(px(24), px(24));
            disabled->setFixedSize(px(24), px(24));
        }
        grid->addWidget(normal, 0, type);
        grid->addWidget(disabled, 1, type);
    }
    const char* icons[] = {"bt_pagebar_backend", "bt_pagebar_back", "bt_pagebar_next", "bt_pagebar_nextend",
                           "bt_pagebar_refresh"};
    for (int i = 0; i < 5; ++i) {
        // State s goes to row 2 + s: normal in row 2, hover in row 3, click in row 4, disabled in
        // row 5. Only the disabled one is set here; rows 3 and 4 look normal until the window is
        // shown.
        for (int state = 0; state < 4; ++state) {
            auto* b = new TarvIconButton(QString(icons[i]));
            b->setFixedSize(px(24), px(24));
            grid->addWidget(b, 2 + state, i);
            if (state == 3) b->setEnabled(false);
        }
    }
    auto* checked = new TarvCheckBox("Remember this NAS");
    checked->setChecked(true);
    grid->addWidget(checked, 6, 0, 1, 3);
    grid->addWidget(new TarvCheckBox("Use an encrypted connection"), 6, 3, 1, 3);
    auto* link = new LinkLabel("How to restore your entire Mac");
    link->setStyleSheet("QLabel { color: #1f6fd1; font-size: 13px; }");
    grid->addWidget(link, 7, 0, 1, 3);
    window->show();
    settle(window);
    // The hover look in row 3; the click look in row 4, pressed as a mouse would.
    for (int i = 0; i < 5; ++i)
        static_cast<TarvIconButton*>(grid->itemAtPosition(3, i)->widget())->applyHoverStyle();
    for (int i = 0; i < 5; ++i) {
        // The cast is unchecked and relies on the loop above, which puts nothing but
        // TarvIconButton in these cells. Moving the rows means changing the numbers here too.
        auto* b = static_cast<TarvIconButton*>(grid->itemAtPosition(4, i)->widget());
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), b->mapToGlobal(QPointF(2, 2)), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        // sendEvent() delivers the press before it returns and does not take ownership, so an
        // event on the stack will do. No release follows, so the button is still pressed when the
        // picture is taken.
        QApplication::sendEvent(b, &press);
    }
    save(window, "buttons_states");
    delete window;

    // The footbar has no parent and is thus a window of its own, which save() can wait for and
    // grab directly.
    auto* bar = new TarvFootbar;
    bar->setStyleSheet(getStyleSheet("footbar_widget"));
    bar->resize(px(720), px(48));
    bar->pushLeftWidget(new TarvButton("Help", 4));
    bar->pushRightWidget(new TarvButton("Back", 1));
    bar->pushRightWidget(new TarvButton("Next", 0));
    bar->init();
    bar->show();
    save(bar, "footbar");
    delete bar;
}

// Every image of images.json in its normal state, with its name.
void gallery(const QString& resources) {
    QFile index(resources + "/images.json");
    if (!index.open(QIODevice::ReadOnly)) {
        ++g_failures;
        return;
    }
    // The names come from the same resource folder as the images, so an image added to the list
    // appears in the gallery without a change here.
    const QJsonArray names = QJsonDocument::fromJson(index.readAll()).object().value("images").toArray();
    auto* window = new QWidget;
    window->setObjectName("gallery");
    window->setStyleSheet("QWidget#gallery { background: #ffffff; }");
    auto* grid = new QGridLayout(window);
    for (int i = 0; i < names.size(); ++i) {
        auto* cell = new QVBoxLayout;
        auto* picture = new QLabel;
        QPixmap p = getGlobalImage(names[i].toString(), ImageManager::normal);
        if (p.width() > px(96)) p = p.scaledToWidth(px(96) * p.devicePixelRatio(), Qt::SmoothTransformation);
        picture->setPixmap(p);
        picture->setAlignment(Qt::AlignCenter);
        auto* caption = new QLabel(names[i].toString());
        caption->setStyleSheet("QLabel { color: #5c6b80; font-size: 10px; }");
        caption->setAlignment(Qt::AlignCenter);
        // The picture takes the spare height of its cell, which keeps the caption at the bottom,
        // below drawings of different heights.
        cell->addWidget(picture, 1);
        cell->addWidget(caption);
        // Seven cells to a row: the image with index 16 lands in row 2, column 2.
        grid->addLayout(cell, i / 7, i % 7);
    }
    window->show();
    save(window, "images_gallery");
    delete window;
}

// The caller owns the window and must delete it. The named selector keeps the white from passing
// down to the widgets under test.
QWidget* board() {
    auto* window = new QWidget;
    window->setObjectName("board");
    window->setStyleSheet("QWidget#board { background: #ffffff; }");
    return window;
}

// The inputs: line edit (normal and error), filter bar, combo boxes, radio buttons, button path.
void inputs() {
    QWidget* window = board();
    window->resize(px(560), px(320));
    auto* layout = new QVBoxLayout(window);
    auto* size = new TarvLineEdit;
    size->getPreLabel()->setText("Reserve ");
    size->getLineEdit()->setText("20");
    size->getPostLabel()->setText(" GB");
    layout->addWidget(size);
    auto* wrong = new TarvLineEdit;
    wrong->getPreLabel()->setText("Device name ");
    wrong->getLineEdit()->setText("bad/name");
    // The error look is switched on by hand, to show it beside the normal field above.
    wrong->setError(true);
    layout->addWidget(wrong);
    auto* filter = new TarvFilterBar;
    filter->setPlaceholderText("Search");
    layout->addWidget(filter);
    auto* combo = new TarvComboBox;
    combo->addItems({"Macintosh HD", "Data"});
    layout->addWidget(combo);
    auto* time = new TarvTimeComboBox;
    time->addItems({"00:00", "06:00", "12:00"});
    // The box must be editable before its text is set. The time 09:05 is not among the items, and
    // a QComboBox that is not editable ignores a text it does not find in its list.
    time->setEditable(true);
    time->setCustomText("(custom)");
    time->setCurrentText("09:05");
    layout->addWidget(time);
    auto* row = new QHBoxLayout;
    auto* one = new TarvRadioButton("Entire Mac");
    one->setChecked(true);
    row->addWidget(one);
    row->addWidget(new TarvRadioButton("Selected volumes"));
    layout->addLayout(row);
    auto* path = new TarvButtonPath;
    layout->addWidget(path);
    window->show();
    settle(window);
    // The path is set after settle(), when the bar has its real width. The last folder holds an
    // ampersand because Qt reads a single one in a button text as a shortcut mark and would not
    // show it.
    path->refresh("/Volumes/Backup/Users/R&D");
    save(window, "inputs");
    // Looks for the arrow in a strip 18 pixels wide at the right end, 4 pixels clear of the top
    // and bottom so that the frame there is not counted. In a box of 200 by 30 that is columns 180
    // to 197 and rows 4 to 25. More than 4 dark pixels must be found, so a stray one does not pass
    // for an arrow.
    check(darkPixels(combo, QRect(combo->width() - px(20), px(4), px(18), combo->height() - px(8)), 150) > 4, "inputs",
          "combo box without its drop-down arrow");
    delete window;

    // A path wider than its bar: the folder button and the deepest components.
    QWidget* narrow = board();
    narrow->resize(px(260), px(40));
    auto* l = new QVBoxLayout(narrow);
    auto* bar = new TarvButtonPath;
    l->addWidget(bar);
    narrow->show();
    settle(narrow);
    // Again set only once the width is known, since here the length of the path against the 260
    // pixels of the window is what the shot is about.
    bar->refresh("/Volumes/Backup Drive/Documents/Projects/Archive/final");
    save(narrow, "button_path_overflow");
    delete narrow;
}

void tables() {
    QWidget* window = board();
    window->resize(px(560), px(360));
    auto* layout = new QHBoxLayout(window);
    TarvTableColumnsInfo info;
    info.addColumn("Name", 160, true, 0.6);
    info.addColumn("Size", 80, false, 0);
    info.addColumn("Modified", 100, true, 0.4);
    auto* table = new TarvTableWidget(info);
    const char* rows[][3] = {{"Macintosh HD", "500 GB", "2026-12-01"},
                             {"Data", "420 GB", "2026-12-02"},
                             {"Preboot", "1 GB", "2026-11-30"},
                             {"Recovery", "2 GB", "2026-11-30"}};
    for (int r = 0; r < 4; ++r) {
        // The row has to exist before its cells are filled, as QTableWidget does not accept an
        // item outside its rows. Here r equals the current row count, so each row is appended. The
        // table owns the items.
        table->getTable()->insertRow(r);
        for (int c = 0; c < 3; ++c)
            table->getTable()->setItem(r, c, new QTableWidgetItem(rows[r][c]));
    }
    table->getTable()->selectRow(1);
    layout->addWidget(table, 3);
    auto* tree = new TarvTreeWidget;
    tree->setHeaderHidden(true);
    tree->setBackgroundColor(QColor("#eef3fa"), QColor("#f5f7fa"));
    tree->setItemDelegate(new ItemDelegate());
    // The names are out of order, and one starts with a small letter, so the sorting below has
    // something to do.
    for (const char* n : {"Users", "home", "Applications", "Library"}) {
        auto* item = new FileSystemTreeWidgetItem();
        item->name = n;
        item->setText(0, n);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, QString(n) == "Library" ? Qt::Unchecked : Qt::Checked);
        tree->addTopLevelItem(item);
    }
    // This item gets neither a name nor a check state, unlike the others, to show how an entry
    // that cannot be chosen looks.
    auto* grey = new FileSystemTreeWidgetItem();
    grey->setText(0, "System (not selectable)");
    tree->addTopLevelItem(grey);
    tree->sortItems(0, Qt::AscendingOrder);
    // Comes after the sorting, because index 1 means the second row as displayed and not the
    // second one added.
    tree->setCurrentItem(tree->topLevelItem(1));
    layout->addWidget(tree, 2);
    window->show();
    save(window, "table_and_tree");
    QTableWidget* body = table->getTable();
    // Not one pixel in the bottom right square of 8 by 8 may have a red level below 230. In a
    // table of 300 by 200 that is columns 292 to 299 and rows 192 to 199. The limit is much higher
    // than for the combo box arrow, since a light grey corner would also be noticed on the white
    // table.
    check(darkPixels(body, QRect(body->width() - px(8), body->height() - px(8), px(8), px(8)), 230) == 0,
          "table_and_tree", "corner square beside the table's scroll bar");
    delete window;
}

void scrollAndShadow() {
    QWidget* window = board();
    window->resize(px(560), px(260));
    auto* layout = new QHBoxLayout(window);
    auto* area = new TarvVerticalScrollArea;
    auto* content = new QWidget;
    auto* lines = new QVBoxLayout(content);
    // Thirty lines are far more than a window 260 pixels high can hold, so the area has to scroll.
    for (int i = 1; i <= 30; ++i)
        lines->addWidget(new QLabel(QString("Restored volume %1").arg(i)));
    area->setWidget(content);
    layout->addWidget(area);
    auto* wrapper = new BoxShadowWrapper(nullptr, 0, false, {}, false);
    auto* card = new QLabel("A card with a box shadow");
    card->setAlignment(Qt::AlignCenter);
    card->setFixedSize(px(200), px(120));
    card->setStyleSheet("QLabel { background: #ffffff; border-radius: 6px; color: #303846; }");
    wrapper->setWidget(card);
    // The shadow lists are set after the card is in place and before the window is shown, so the
    // first paint already includes them.
    wrapper->setOutsideShadowList({{6.0, 0, 4, "#808080"}});
    wrapper->setInsideShadowList({{2.0, 3, 3, "#1f6fd1"}});
    layout->addWidget(wrapper);
    window->show();
    save(window, "scroll_area_and_box_shadow");
    delete window;
}

void calendar() {
    QWidget* window = board();
    window->resize(px(320), px(340));
    auto* layout = new QVBoxLayout(window);
    auto* selector = new TarvDateSelector;
    layout->addWidget(selector);
    auto* view = new TarvCalanderView;
    // As inside the selector, whose style sheet it inherits there.
    view->setStyleSheet(getStyleSheet("component.date_selector"));
    view->setFixedSize(px(280), px(260));
    // A fixed page and day keep this view from changing with the date of the run. 2024 is a leap
    // year, so 29 February is a valid QDate.
    view->setCurrentPage(2024, 2);
    view->calendar()->setSelectedDate(QDate(2024, 2, 29));
    layout->addWidget(view);
    window->show();
    save(window, "calendar_and_date_selector");
    // The button is found by its object name; if there is none, the check is skipped.
    if (auto* today = view->findChild<QPushButton*>("qt_calendar_today_button")) {
        // The size hint is the height the caption needs with its style. A button held at 20 pixels
        // whose hint is 24 would cut the text and fails here.
        check(today->sizeHint().height() <= today->height(), "calendar_and_date_selector", "Today caption cut");
    }
    delete window;
}

void boxesAndMenus() {
    auto* box = new TarvCountdownMessageBox(9);
    box->setText("Restart the Mac now to finish the restore?");
    // show() returns at once, whereas exec() would wait for an answer that nobody gives.
    box->show();
    save(box, "countdown_message_box");
    // Some Qt styles put icons on the standard buttons of a message box; this one must have none.
    check(box->button(QMessageBox::Discard)->icon().isNull(), "countdown_message_box", "icon on the cancel button");
    delete box;

    // A menu shown in a window, as it looks when it pops up.
    auto* menu = new TarvMenu;
    menu->setStyleSheet(getStyleSheet("component.menu"));
    menu->addAction("Open");
    menu->addAction("Rename");
    menu->addSeparator();
    menu->addAction("Delete");
    // popup() returns straight away, while exec() would block until an entry is chosen. The menu
    // is a window of its own, so save() can grab it.
    menu->popup(QPoint(100, 100));
    save(menu, "menu");
    delete menu;

    // A help window showing its offline page.
    QTemporaryDir offline;
    // The page is written to enu/restore.html below the temporary folder, the same root, language
    // and link that the context names further down; they must be changed together. The folder
    // vanishes at the end of the function, after the help window is deleted.
    QDir(offline.path()).mkpath("enu");
    QFile page(offline.path() + "/enu/restore.html");
    if (page.open(QIODevice::WriteOnly)) {
        page.write(
            "<html><body><h2>Restore your entire Mac</h2><p>Choose the backup, the version and the target "
            "disk, then select <b>Restore</b>.</p><ul><li>Keep the Mac on power.</li><li>Do not close the "
            "lid.</li></ul></body></html>");
        // Closing writes out what is still buffered, so the help window reads a complete page.
        page.close();
    }
    HelpContext context;
    context.lang = "enu";
    context.offlineRoot = offline.path();
    context.link = "restore.html";
    auto* help = new HelpWindow(context);
    help->resize(px(420), px(260));
    help->show();
    QDeadlineTimer deadline(3000);
    // Waits until the browser has text, for three seconds at most, because a picture taken right
    // after show() could catch it still empty.
    while (!deadline.hasExpired() && help->textBrowser()->toPlainText().isEmpty()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    save(help, "help_window_offline");
    delete help;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before any widget. It also removes Qt's own options from argc and argv, so the
    // count below sees only the arguments of this tool.
    QApplication app(argc, argv);
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s <resource folder> <output folder> [pixel ratio]\n", argv[0]);
        return 2;
    }
    g_out = QString::fromLocal8Bit(argv[2]);
    // This is the ratio the pictures are expected to have; it does not set it. The scaling itself
    // comes from the environment, so passing 2 without QT_SCALE_FACTOR=2 makes the shots fail
    // their size check.
    if (argc == 4) g_ratio = QString::fromLocal8Bit(argv[3]).toDouble();
    QDir().mkpath(g_out);
    // Many sizes go through px(), but others, such as the font sizes in the style sheets here, are
    // plain pixels. The two agree only at factor 1, so any other screen is refused before a
    // picture is taken.
    if (DPIinfo::getInstance().getDPI() != 1.0) {
        std::fprintf(stderr, "screen is not at 72 dpi (DPI factor %.2f)\n", DPIinfo::getInstance().getDPI());
        return 1;
    }
    // A temporary folder stands in for the user's data, so a run neither depends on earlier ones
    // nor leaves anything behind. It has to outlive all the shots, hence its place in main().
    QTemporaryDir userData;
    const QString resources = QString::fromLocal8Bit(argv[1]);
    // Paths, images, styles and strings are all installed before the first shot, because the
    // widgets and the helpers that build them ask for style sheets and images while they are being
    // made.
    UIPathManager::getInstance().setPath("resource_path", resources);
    UIPathManager::getInstance().setPath("user_data_path", userData.path());
    ImageManager::getInstance().initialize(ImageManager::InitOnDemand);
    StyleManager::getInstance().initialize(
        {resources + "/recovery.stylesheet", resources + "/component.business.stylesheet"});
    ComponentStrings::getInstance().installStrings({{"ok", "OK"},
                                                    {"cancel", "Cancel"},
                                                    {"reset", "Reset"},
                                                    {"wizard_client_upgrade", "Upgrade"},
                                                    {"first_page", "First page"},
                                                    {"last_page", "Last page"},
                                                    {"prev_5_pages", "Previous 5 pages"},
                                                    {"next_5_pages", "Next 5 pages"},
                                                    {"pagebar_refresh", "Refresh"},
                                                    {"today", "Today"},
                                                    {"sunday", "Sunday"},
                                                    {"monday", "Monday"},
                                                    {"tuesday", "Tuesday"},
                                                    {"wednesday", "Wednesday"},
                                                    {"thursday", "Thursday"},
                                                    {"friday", "Friday"},
                                                    {"saturday", "Saturday"},
                                                    {"month_jan", "January"},
                                                    {"month_feb", "February"},
                                                    {"month_mar", "March"},
                                                    {"month_apr", "April"},
                                                    {"month_may", "May"},
                                                    {"month_jun", "June"},
                                                    {"month_jul", "July"},
                                                    {"month_aug", "August"},
                                                    {"month_sep", "September"},
                                                    {"month_oct", "October"},
                                                    {"month_nov", "November"},
                                                    {"month_dec", "December"}});
    // Each of these builds and deletes its own windows and shares only the failure count, so they
    // can be reordered or left out one by one while looking into a single shot.
    sheets();
    pagingBars();
    buttons();
    gallery(resources);
    inputs();
    tables();
    scrollAndShadow();
    calendar();
    boxesAndMenus();
    return g_failures == 0 ? 0 : 1;
}
