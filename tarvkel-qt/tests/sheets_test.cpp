// Sheets, masks, message boxes and the window's close button.
#include <gtest/gtest.h>

#include <objc/objc-standin.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include "dpiinfo.h"
#include "messagebox.h"
#include "stylemanager.h"
#include "tarvinputsheet.h"
#include "tarvlabel.h"
#include "tarvmessagesheet.h"
#include "tarvsheet.h"
#include "test_support.h"
#include "windowclosebutton.h"

using tarvkel_test::later;
using tarvkel_test::waitFor;

namespace {

// The codes are held as int because exec() returns an int and the case tables mix them with 0 and
// -1. The sheets answer no with Discard, while Cancel appears only in the plain message box used
// when there is no parent.
constexpr int kOk = QMessageBox::Ok;            // 0x00000400
constexpr int kDiscard = QMessageBox::Discard;  // 0x00800000
constexpr int kApply = QMessageBox::Apply;      // 0x02000000
constexpr int kReset = QMessageBox::Reset;      // 0x04000000
constexpr int kCancel = QMessageBox::Cancel;    // 0x00400000

// Expected sizes are written unscaled and pass through the shared DPIinfo instance, so the size
// checks do not depend on one particular scale factor.
int scaled(int v) { return DPIinfo::getInstance().scaled(v); }

// MessageLabel has no meta-object of its own, so it is found by its C++ type.
QList<MessageLabel*> messageLabels(QWidget* root) {
    // The search goes through all descendants, so it still finds a text label after setScrollArea
    // has moved it into the scroll area.
    QList<MessageLabel*> out;
    for (QLabel* l : root->findChildren<QLabel*>()) {
        if (auto* m = dynamic_cast<MessageLabel*>(l)) out.append(m);
    }
    return out;
}

// A window that counts the key presses that reach it.
class Window : public QWidget {
public:
    // Qt hands a key press that a child ignores on to its parent, so a press that leaks out of a
    // sheet ends up in this count. The handler does not call the base class, so the press goes no
    // further.
    int keys = 0;

protected:
    void keyPressEvent(QKeyEvent*) override { ++keys; }
};

// Fixture with one shown, active window per test. exec() blocks in its own event loop, so the
// tests first queue a lambda with later() and then call exec(). The lambda runs inside that loop,
// drives the sheet and ends it, and the checks on exec's result follow. A lambda that leaves the
// sheet running would leave exec() waiting.
class Sheets : public ::testing::Test {
protected:
    void SetUp() override {
        tarvkel_test::setUpLibrary(m_userData.path());
        objc_standin::reset();
        m_window = new Window;
        m_window->resize(scaled(600), scaled(400));
        m_window->show();
        // A fatal failure here makes gtest skip the test body. The wait also ensures that
        // windowHandle(), which the helpers below dereference, is there.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window));
        // Keys go to the focused widget, as a person's do: the window must be active.
        m_window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_window));
    }
    // Some tests delete the window themselves. The QPointer is then null, and deleting null does
    // nothing.
    void TearDown() override { delete m_window.data(); }

    // Builds a sheet over the fixture's window and lays a nearly clear black veil (alpha 20 of
    // 255) under it. Afterwards the sheet's parent is the veil and the veil's parent is the
    // window, so sheet->parentWidget() is no longer the window.
    TarvMessageSheet* masked(TarvMessageSheet::MessageType type, const QString& text = "Message text") {
        auto* sheet = new TarvMessageSheet(type, text, m_window.data());
        TarvMask::createMask(sheet, m_window, QColor(0, 0, 0, 20));
        return sheet;
    }
    // Index 0 is the close button and index 1 the minimise button. The state is looked up by the
    // native window id, so the window must have been shown first.
    bool closeButtonEnabled() const { return objc_standin::windowButtonEnabled(m_window->windowHandle()->winId(), 0); }
    // A close request from the window system (the title bar's close button).
    bool systemClose() {
        // The event goes to the QWindow, where a native close request arrives, and not to the
        // widget as QWidget::close() would do. sendEvent delivers it before returning, so
        // visibility tells at once whether the request was accepted. The window is hidden by this,
        // not deleted.
        QCloseEvent close;
        QCoreApplication::sendEvent(m_window->windowHandle(), &close);
        return !m_window->isVisible();
    }

    QTemporaryDir m_userData;
    // A QPointer, because several tests destroy the window while a sheet is running over it.
    QPointer<Window> m_window;
};

// One row per message type: the buttons it must have, with any other probed button required to be
// absent, and the style section it must use.
struct TypeCase {
    TarvMessageSheet::MessageType type;
    QList<int> buttons;
    const char* section;
};

}  // namespace

TEST_F(Sheets, EachTypeHasItsButtonsCaptionsAndStyle) {
    const TypeCase cases[] = {
        {TarvMessageSheet::Processing, {}, "component.message_sheet_processing"},
        {TarvMessageSheet::Information, {kOk}, "component.message_sheet_other"},
        {TarvMessageSheet::Warning, {kOk}, "component.message_sheet_other"},
        {TarvMessageSheet::Question, {kApply, kDiscard}, "component.message_sheet_other"},
        {TarvMessageSheet::QuestionWithReset, {kApply, kDiscard, kReset}, "component.message_sheet_other"},
        {TarvMessageSheet::Upgrade, {kApply, kDiscard}, "component.message_sheet_other"},
        {TarvMessageSheet::WarningQuestion, {kApply, kDiscard}, "component.message_sheet_other"},
        {TarvMessageSheet::ProcessingAnimation, {}, "component.message_sheet_processing"},
    };
    // A caption missing from the strings falls back to its key, which is why the reset button is
    // expected to read "reset" in lower case.
    const QMap<int, QString> captions{{kOk, "OK"}, {kApply, "OK"}, {kDiscard, "Cancel"}, {kReset, "reset"}};
    for (const TypeCase& c : cases) {
        TarvMessageSheet sheet(c.type, "text", m_window.data());
        // All four buttons are probed for each type, so a button too many fails as surely as a
        // missing one.
        for (int b : {kOk, kApply, kDiscard, kReset}) {
            QAbstractButton* button = sheet.button(QMessageBox::StandardButton(b));
            // Presence is compared as a bool with the table. An expected absence passes here and
            // is skipped on the next line, so the checks below never touch null.
            ASSERT_EQ(button != nullptr, c.buttons.contains(b)) << c.type << " button " << b;
            if (button == nullptr) continue;
            // Upgrade has a caption key of its own for Apply. It too falls back to the key text,
            // while its Discard button keeps the usual "Cancel".
            const QString expected =
                (c.type == TarvMessageSheet::Upgrade && b == kApply) ? "wizard_client_upgrade" : captions[b];
            EXPECT_EQ(button->text(), expected) << c.type;
            // A platform style may put icons on a QDialogButtonBox's standard buttons; the sheets
            // must show plain captions.
            EXPECT_TRUE(button->icon().isNull());
            // Equal minimum and maximum fix the height. The width has only a lower bound, so a
            // long caption can widen the button.
            EXPECT_EQ(button->minimumHeight(), scaled(32));
            EXPECT_EQ(button->maximumHeight(), scaled(32));
            EXPECT_EQ(button->minimumWidth(), scaled(100));
        }
        EXPECT_EQ(sheet.styleSheet(), getStyleSheet(c.section)) << c.type;
        // Blocking the window's close button is the default; the tests that run a sheet without
        // setting it rely on that.
        EXPECT_TRUE(sheet.blockWindowButton());
    }
}

TEST_F(Sheets, ButtonsStandInWindowsOrder) {
    TarvMessageSheet* sheet = masked(TarvMessageSheet::QuestionWithReset);
    // The positions are read while the sheet runs, because the layout places the buttons only once
    // the sheet is shown.
    later([&] {
        const int reset = sheet->button(QMessageBox::Reset)->geometry().x();
        const int discard = sheet->button(QMessageBox::Discard)->geometry().x();
        const int apply = sheet->button(QMessageBox::Apply)->geometry().x();
        EXPECT_LT(reset, discard);
        EXPECT_LT(discard, apply);
        sheet->quit();
    });
    // quit() ends exec() with 0, which is the value of no real button, so callers can tell it from
    // an answer.
    EXPECT_EQ(sheet->exec(), 0);
    // The input sheet's negative button stands left of its positive one, as on the message sheets.
    auto* input = new TarvInputSheet("code", m_window.data());
    // Without a window argument the mask goes over the parent the sheet already has.
    TarvMask::createMask(input, nullptr, QColor(0, 0, 0, 20));
    later([&] {
        EXPECT_LT(input->button(QMessageBox::Discard)->geometry().x(), input->button(QMessageBox::Ok)->geometry().x());
        input->quit();
    });
    EXPECT_EQ(input->exec(), 0);
    delete input;
}

struct KeyCase {
    TarvMessageSheet::MessageType type;
    Qt::Key key;
    int result;  // -1: the key is ignored and the sheet keeps running
};

// Runs one sheet per row and sends the key to whatever widget the sheet itself has focused.
// Return, Enter and Space give the positive answer. Escape gives Discard and is ignored where
// there is no such button, as on Information. Processing has no buttons, so the keys tried on it
// do nothing.
TEST_F(Sheets, KeysEndTheSheetByType) {
    const KeyCase cases[] = {
        {TarvMessageSheet::Question, Qt::Key_Return, kApply},
        {TarvMessageSheet::Question, Qt::Key_Enter, kApply},
        {TarvMessageSheet::Question, Qt::Key_Space, kApply},
        {TarvMessageSheet::Question, Qt::Key_Escape, kDiscard},
        {TarvMessageSheet::Information, Qt::Key_Return, kOk},
        {TarvMessageSheet::Information, Qt::Key_Space, kOk},
        {TarvMessageSheet::Information, Qt::Key_Escape, -1},
        {TarvMessageSheet::Warning, Qt::Key_Enter, kOk},
        {TarvMessageSheet::QuestionWithReset, Qt::Key_Return, kApply},
        {TarvMessageSheet::WarningQuestion, Qt::Key_Escape, kDiscard},
        {TarvMessageSheet::Processing, Qt::Key_Return, -1},
        {TarvMessageSheet::Processing, Qt::Key_Escape, -1},
        {TarvMessageSheet::Question, Qt::Key_A, -1},
    };
    for (const KeyCase& c : cases) {
        TarvMessageSheet* sheet = masked(c.type);
        // The spy must be connected before exec(), because finished is emitted before exec()
        // returns.
        QSignalSpy finished(sheet, &TarvSheet::finished);
        bool stillRunning = false;
        later([&] {
            QTest::keyClick(QApplication::focusWidget(), c.key);
            // Visibility is sampled between the key and the quit, which is the one moment that
            // separates a sheet ended by the key from one ended by the test.
            stillRunning = sheet->isVisible();
            // An ignored key leaves exec() waiting, so the test has to end the sheet itself.
            if (stillRunning) sheet->quit();
        });
        const int ret = sheet->exec();
        // For Escape on Information the table holds -1: the sheet is still visible, the test quits
        // it and exec() returns 0. For Escape on Question the key ends the sheet and exec()
        // returns 0x00800000.
        EXPECT_EQ(ret, c.result == -1 ? 0 : c.result) << c.type << " key " << c.key;
        EXPECT_EQ(stillRunning, c.result == -1) << c.type << " key " << c.key;
        // One run gives one signal, whether a key or quit() ended it.
        EXPECT_EQ(finished.count(), 1);
        EXPECT_EQ(m_window->keys, 0) << "keys under a running sheet never reach the window";
        delete sheet;
    }
}

TEST_F(Sheets, CloseButtonBlockedWhileRunningAndBackAfter) {
    TarvMessageSheet* sheet = masked(TarvMessageSheet::Question);
    // Creating and masking a sheet leaves the close button alone; the blocking begins with exec().
    EXPECT_TRUE(closeButtonEnabled());
    // The three flags start at the value that fails, so the test cannot pass if the lambda never
    // runs.
    bool enabledWhileRunning = true;
    bool closedWhileRunning = true;
    bool widgetCloseWhileRunning = true;
    later([&] {
        enabledWhileRunning = closeButtonEnabled();
        closedWhileRunning = systemClose();
        // QWidget::close() takes another way in than the window system's request, and it must be
        // refused as well.
        widgetCloseWhileRunning = m_window->close();
        sheet->button(QMessageBox::Apply)->click();
    });
    EXPECT_EQ(sheet->exec(), kApply);
    EXPECT_FALSE(enabledWhileRunning);
    EXPECT_FALSE(closedWhileRunning);
    EXPECT_FALSE(widgetCloseWhileRunning);
    EXPECT_TRUE(m_window->isVisible());
    EXPECT_TRUE(closeButtonEnabled());
    // The block must be lifted in full: the button being enabled again is not enough if close
    // events were still refused.
    EXPECT_TRUE(systemClose()) << "after the answer the window closes";
}

TEST_F(Sheets, WithoutBlockingTheCloseButtonIsLeftAlone) {
    TarvMessageSheet* sheet = masked(TarvMessageSheet::Information);
    sheet->setBlockWindowButton(false);
    later([&] { sheet->quit(); });
    sheet->exec();
    // Counting calls is stricter than reading the state, since a disable followed by an enable
    // would leave the button looking untouched.
    EXPECT_EQ(objc_standin::setEnabledCount(), 0);
}

TEST_F(Sheets, CloseButtonCallIgnoresWindowsNeverShown) {
    QWidget hidden;
    // Declared after its parent, so it is destroyed first and the parent does not try to delete a
    // stack object.
    QLabel child(&hidden);
    // The call takes any widget and acts on the window that contains it. This window has no native
    // counterpart yet, so nothing may be called; a null slot is accepted too.
    WNAPISetCloseButtonOfWindowEnable(&child, false, nullptr);
    EXPECT_EQ(objc_standin::setEnabledCount(), 0);
    hidden.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&hidden));
    void* slot = nullptr;
    // The same slot variable is handed to the disabling call and later to the enabling one.
    // Disabling leaves it null, as checked below.
    WNAPISetCloseButtonOfWindowEnable(&child, false, &slot);
    EXPECT_FALSE(objc_standin::windowButtonEnabled(hidden.windowHandle()->winId(), 0));
    EXPECT_TRUE(objc_standin::windowButtonEnabled(hidden.windowHandle()->winId(), 1)) << "minimise is not touched";
    EXPECT_EQ(slot, nullptr);
    // Without any sheet, the window system's close request is refused too.
    QCloseEvent refused;
    // The refusal belongs to this function and not to the sheets: disabling the button also makes
    // the window turn close events down, and enabling it makes the window accept them again.
    QCoreApplication::sendEvent(hidden.windowHandle(), &refused);
    EXPECT_TRUE(hidden.isVisible());
    WNAPISetCloseButtonOfWindowEnable(&child, true, &slot);
    EXPECT_TRUE(objc_standin::windowButtonEnabled(hidden.windowHandle()->winId(), 0));
    QCloseEvent accepted;
    QCoreApplication::sendEvent(hidden.windowHandle(), &accepted);
    EXPECT_FALSE(hidden.isVisible());
}

TEST_F(Sheets, MaskTintFollowsTheWindowAndItsSheet) {
    TarvMessageSheet* sheet = masked(TarvMessageSheet::Information);
    // createMask has put the veil between the sheet and the window, so the veil is now the sheet's
    // parent.
    auto* mask = qobject_cast<TarvMask*>(sheet->parentWidget());
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask->color(), QColor(0, 0, 0, 20));
    // The tint is kept in the palette's Window brush, which Qt paints for a child widget only when
    // autoFillBackground is set. Both are checked because either one alone would leave the veil
    // unseen.
    EXPECT_EQ(mask->palette().brush(QPalette::Active, QPalette::Window).color(), QColor(0, 0, 0, 20));
    EXPECT_TRUE(mask->autoFillBackground());
    EXPECT_FALSE(mask->isVisible()) << "created hidden";
    EXPECT_EQ(mask->size(), m_window->size());

    // Showing or hiding the sheet carries the veil with it; the test never shows or hides the veil
    // directly.
    sheet->showSheet();
    EXPECT_TRUE(mask->isVisible());
    m_window->resize(scaled(900), scaled(700));
    // A resize may take effect only after events have been handled, so the size and then the new
    // centre are polled for.
    ASSERT_TRUE(waitFor([&] { return mask->size() == m_window->size(); }));
    // An odd difference in size cannot be split evenly between two sides, so the centres may
    // differ by one pixel.
    ASSERT_TRUE(waitFor([&] { return qAbs(sheet->geometry().center().x() - mask->rect().center().x()) <= 1; }));
    EXPECT_LE(qAbs(sheet->geometry().center().y() - mask->rect().center().y()), 1);

    sheet->hide();
    EXPECT_FALSE(mask->isVisible());
    // Resized while the sheet is closed: the veil fits the window when it shows again.
    m_window->resize(scaled(640), scaled(420));
    // The new size must have settled before the sheet is shown, or the comparison below could be
    // made with the old one. The veil's size is checked only after showing, so it need not follow
    // the window while hidden.
    ASSERT_TRUE(waitFor([&] { return m_window->size() == QSize(scaled(640), scaled(420)); }));
    sheet->show();
    EXPECT_TRUE(mask->isVisible());
    EXPECT_EQ(mask->size(), m_window->size());

    // The veil goes with its sheet.
    QPointer<TarvMask> guard(mask);
    delete sheet;
    // The wait turns the event loop, so the veil may go at once or through a deferred delete.
    ASSERT_TRUE(waitFor([&] { return guard.isNull(); }));
}

// createMask returns the sheet it was given, not the veil, and null when it can do nothing. With
// no sheet, or with neither a window nor a parent, nothing is created and the widget keeps its
// state. With no window but a parent, the parent is covered.
TEST_F(Sheets, CreateMaskNullCases) {
    EXPECT_EQ(TarvMask::createMask(nullptr, m_window, Qt::black), nullptr);
    QLabel orphan("no parent");
    EXPECT_EQ(TarvMask::createMask(&orphan, nullptr, Qt::black), nullptr);
    EXPECT_EQ(orphan.parentWidget(), nullptr);
    auto* child = new TarvMessageSheet(TarvMessageSheet::Information, "x", m_window.data());
    EXPECT_EQ(TarvMask::createMask(child, nullptr, QColor(0, 0, 0, 20)), child);
    EXPECT_NE(qobject_cast<TarvMask*>(child->parentWidget()), nullptr);
    EXPECT_EQ(child->parentWidget()->parentWidget(), m_window.data());
}

TEST_F(Sheets, QuitFromTimerEndsWithZeroAndReleasesTheWindow) {
    TarvMessageSheet* sheet = masked(TarvMessageSheet::Processing, "Working");
    QSignalSpy finished(sheet, &TarvSheet::finished);
    later([&] { sheet->quit(); }, 30);
    EXPECT_EQ(sheet->exec(), 0);
    EXPECT_EQ(finished.count(), 1);
    // The finished signal carries the same number that exec() returns.
    EXPECT_EQ(finished.at(0).at(0).toInt(), 0);
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_FALSE(sheet->parentWidget()->isVisible()) << "the veil hides with the sheet";
    // The key is sent straight to the window. If the sheet still filtered the window's events
    // after its run, the count would stay at 0.
    QTest::keyClick(m_window.data(), Qt::Key_Return);
    EXPECT_EQ(m_window->keys, 1) << "the sheet no longer filters the window";
    // The busy sheet can run again.
    later([&] { sheet->quit(); });
    // The running state must be cleared at the end of each run, so that the same sheet can be
    // executed again and again.
    EXPECT_EQ(sheet->exec(), 0);
    later([&] { sheet->quit(); });
    EXPECT_EQ(sheet->exec(), 0);
}

// The inner sheet runs from within the outer one's event loop, so two exec() calls are on the
// stack and the inner one returns first. The close button may come back only when the last of them
// ends.
TEST_F(Sheets, NestedSheetsKeepTheCloseButtonUntilTheOuterEnds) {
    TarvMessageSheet* outer = masked(TarvMessageSheet::Question, "outer");
    int innerResult = -1;
    bool enabledBetween = true;
    later([&] {
        TarvMessageSheet* inner = masked(TarvMessageSheet::Question, "inner");
        // Queued before the inner exec(), so it runs in the inner loop, where both sheets are up
        // and only the inner one may take the key.
        later([&] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return); });
        innerResult = inner->exec();
        delete inner;
        // Sampled after the inner sheet has ended and before the outer one has. Enabling the
        // button at the end of any sheet would show here.
        enabledBetween = closeButtonEnabled();
        // This key is queued for the outer loop, which goes on once this lambda returns. It ends
        // the outer sheet with Discard, which also shows that the outer sheet gets the keys back.
        later([&] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape); });
    });
    EXPECT_EQ(outer->exec(), kDiscard);
    EXPECT_EQ(innerResult, kApply) << "the inner sheet takes the keys while it runs";
    EXPECT_FALSE(enabledBetween) << "the outer sheet still runs";
    EXPECT_TRUE(closeButtonEnabled());
}

TEST_F(Sheets, WindowDestroyedWhileRunningEndsTheLoop) {
    TarvMessageSheet* sheet = masked(TarvMessageSheet::Question);
    QPointer<TarvMessageSheet> guard(sheet);
    // Deleting the window destroys its children, so the running sheet has to be detached first;
    // exec() would otherwise return into a freed object.
    later([&] { delete m_window.data(); });
    EXPECT_EQ(sheet->exec(), 0);
    ASSERT_FALSE(guard.isNull()) << "a running sheet belongs to whoever runs it";
    EXPECT_EQ(sheet->parentWidget(), nullptr);
    EXPECT_FALSE(sheet->isRunning());
    // Once detached, the sheet has no parent to free it, so the test deletes it.
    delete sheet;
}

// The wizard keeps sheets on its stack: the window going while one runs must
// not free it a second time.
TEST_F(Sheets, StackSheetOutlivesItsWindow) {
    // Round 0 runs a message sheet and round 1 an input sheet, since each has an exec() of its own
    // to come back from.
    for (int kind = 0; kind < 2; ++kind) {
        auto* window = new QWidget;
        window->resize(scaled(600), scaled(400));
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        // exec() also returns 0 when it refuses to run. The count checked at the end of the round
        // proves that the window really went while the sheet was waiting.
        QSignalSpy destroyed(window, &QObject::destroyed);
        later([&] { delete window; });
        if (kind == 0) {
            TarvMessageSheet sheet(TarvMessageSheet::Question, "Erase the disk?", window);
            TarvMask::createMask(&sheet, window, QColor(0, 0, 0, 20));
            EXPECT_EQ(sheet.exec(), 0);
            EXPECT_EQ(sheet.parentWidget(), nullptr);
            EXPECT_FALSE(sheet.isVisible());
        } else {
            TarvInputSheet sheet("code", window);
            TarvMask::createMask(&sheet, window, QColor(0, 0, 0, 20));
            EXPECT_EQ(sheet.exec(), 0);
            EXPECT_EQ(sheet.parentWidget(), nullptr);
        }
        EXPECT_EQ(destroyed.count(), 1) << kind;
    }
}

TEST_F(Sheets, MaskingTwiceKeepsOneVeilAndTheSheetClickable) {
    TarvMessageSheet* sheet = masked(TarvMessageSheet::Question);
    TarvMask::createMask(sheet, m_window, QColor(0, 0, 0, 20));
    // By now the sheet's parent is the veil itself. Taking that parent as the window to cover
    // would put a veil inside a veil.
    TarvMask::createMask(sheet, nullptr, QColor(0, 0, 0, 20));
    EXPECT_EQ(m_window->findChildren<TarvMask*>().size(), 1);
    QWidget* underPointer = nullptr;
    later([&] {
        QAbstractButton* apply = sheet->button(QMessageBox::Apply);
        // The button's centre is expressed in window coordinates, because childAt() below searches
        // from the window down, as a real pointer would. A second, empty veil on top would be
        // found instead of the button.
        const QPoint at = apply->mapTo(m_window.data(), apply->rect().center());
        underPointer = m_window->childAt(at);
        if (underPointer == nullptr) {
            sheet->quit();
            return;
        }
        // The click goes to whatever was found there, with the point mapped back into that
        // widget's coordinates. If that is not the button, the sheet stays open and is ended
        // below, so the test fails and does not hang.
        QTest::mouseClick(underPointer, Qt::LeftButton, {}, underPointer->mapFrom(m_window.data(), at));
        if (sheet->isVisible()) sheet->quit();
    });
    EXPECT_EQ(sheet->exec(), kApply);
    EXPECT_EQ(underPointer, sheet->button(QMessageBox::Apply)) << "no empty veil lies over the sheet";

    // Masked over another window: the sheet moves and the old veil goes.
    QWidget other;
    other.resize(scaled(700), scaled(500));
    // Naming a different window moves the sheet under a new veil there. The old veil must be gone
    // on return, since the next line checks without turning the event loop.
    TarvMask::createMask(sheet, &other, QColor(0, 0, 0, 20));
    EXPECT_TRUE(m_window->findChildren<TarvMask*>().isEmpty());
    ASSERT_NE(qobject_cast<TarvMask*>(sheet->parentWidget()), nullptr);
    EXPECT_EQ(sheet->parentWidget()->parentWidget(), &other);
    delete sheet;
}

TEST_F(Sheets, ExecOverAHiddenWindowIsRefused) {
    m_window->hide();
    for (int kind = 0; kind < 2; ++kind) {
        // A fresh catcher per round, so the second sheet must give the warning itself and cannot
        // pass on the first one's.
        tarvkel_test::WarningCatcher warnings;
        TarvSheet* sheet = nullptr;
        if (kind == 0) {
            sheet = masked(TarvMessageSheet::Question);
        } else {
            sheet = new TarvInputSheet("code", m_window.data());
            TarvMask::createMask(sheet, nullptr, QColor(0, 0, 0, 20));
        }
        // Fires only if exec waits; a refused exec returns before the loop turns.
        bool waited = false;
        // A local timer: when exec() refuses, the timer is destroyed at the end of the round
        // without having fired, so its lambda never meets the deleted sheet.
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [&] {
            waited = true;
            // The name is looked up in the object's own meta-object, so the call works through the
            // base pointer for both kinds of sheet.
            QMetaObject::invokeMethod(sheet, "quit");
        });
        guard.start(0);
        const int ret =
            kind == 0 ? static_cast<TarvMessageSheet*>(sheet)->exec() : static_cast<TarvInputSheet*>(sheet)->exec();
        EXPECT_EQ(ret, 0) << kind;
        EXPECT_FALSE(waited) << kind;
        EXPECT_FALSE(sheet->isVisible());
        EXPECT_TRUE(warnings.contains("A sheet cannot wait over a hidden window"));
        delete sheet;
    }
}

TEST_F(Sheets, MessageFunctionWindowDestroyedWhileRunning) {
    // The function makes and runs its sheet internally, so it has to cope by itself with its
    // parent vanishing during the call.
    later([&] { delete m_window.data(); });
    EXPECT_EQ(showConfirmMsg("title", "text", m_window.data(), true), 0);
}

TEST_F(Sheets, DoubleConfirmationGuardsApply) {
    TarvMessageSheet* sheet = masked(TarvMessageSheet::WarningQuestion);
    sheet->setDoubleConfirmCheckBox(true, "I understand that the disk is erased");
    QAbstractButton* apply = sheet->button(QMessageBox::Apply);
    ASSERT_NE(apply, nullptr);
    auto* box = sheet->findChild<QCheckBox*>();
    // The caption is a widget separate from the check box, so a click on it must be passed on to
    // the box.
    auto* caption = sheet->findChild<ClickableLabel*>();
    ASSERT_NE(box, nullptr);
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->text(), "I understand that the disk is erased");
    later([&] {
        // Apply begins disabled and follows the box: off, on, off, then on again through the
        // caption. The last step needs it on, since click() on a disabled button does nothing and
        // exec() would not end.
        EXPECT_FALSE(apply->isEnabled());
        box->click();
        EXPECT_TRUE(apply->isEnabled());
        box->click();
        EXPECT_FALSE(apply->isEnabled());
        QTest::mouseClick(caption, Qt::LeftButton);
        EXPECT_TRUE(box->isChecked());
        EXPECT_TRUE(apply->isEnabled());
        apply->click();
    });
    EXPECT_EQ(sheet->exec(), kApply);
}

TEST_F(Sheets, CustomCaptionsAndTextChanges) {
    // The first custom text goes to the positive button and the second to the negative one.
    TarvMessageSheet custom(TarvMessageSheet::Question, "Erase?", MsgBoxCustomBtnText("Erase", "Keep"),
                            m_window.data());
    EXPECT_EQ(custom.button(QMessageBox::Apply)->text(), "Erase");
    EXPECT_EQ(custom.button(QMessageBox::Discard)->text(), "Keep");
    // Setting the type builds the buttons anew even when the type stays the same, and the captions
    // come from the strings again. Code that needs its own captions must not call this after
    // giving them.
    custom.setMessageType(TarvMessageSheet::Question);
    EXPECT_EQ(custom.button(QMessageBox::Apply)->text(), "OK") << "custom texts do not survive a rebuild";

    TarvMessageSheet sheet(TarvMessageSheet::Information, "first line", "more detail", m_window.data());
    sheet.show();
    const int withText = sheet.sizeHint().height();
    sheet.setText(QString());
    // No event loop runs here, so widgets released with deleteLater would still exist. This
    // carries out their deletion before the labels are counted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_LT(sheet.sizeHint().height(), withText);
    EXPECT_EQ(messageLabels(&sheet).size(), 1) << "only the informative label remains";
}

TEST_F(Sheets, IconCanBeHidden) {
    TarvMessageSheet sheet(TarvMessageSheet::Information, "text", m_window.data(), false);
    sheet.show();
    QLabel* icon = nullptr;
    for (QLabel* l : sheet.findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
        // The texts are QLabels too, so the icon is told apart as the direct child that is not a
        // MessageLabel.
        if (dynamic_cast<MessageLabel*>(l) == nullptr) icon = l;
    }
    ASSERT_NE(icon, nullptr);
    EXPECT_FALSE(icon->isVisible());
    sheet.setIconVisible(true);
    EXPECT_TRUE(icon->isVisible());
    // The picture must be set when the icon is switched on, since the sheet was built with the
    // icon hidden.
    EXPECT_FALSE(icon->pixmap().isNull());
}

// The label beside the texts that shows the sheet's icon.
QLabel* iconLabel(TarvMessageSheet* sheet) {
    for (QLabel* l : sheet->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (dynamic_cast<MessageLabel*>(l) == nullptr) return l;
    }
    return nullptr;
}

TEST_F(Sheets, SetIconReplacesTheTypesImageOrMovie) {
    QPixmap own(scaled(16), scaled(16));
    own.fill(Qt::red);
    TarvMessageSheet hidden(TarvMessageSheet::Information, "text", m_window.data(), false);
    // The movie file does not exist, yet the label still gets a movie object, so replacing it can
    // be tested without an animation file.
    TarvMessageSheet animated("busy", "no-such-movie.gif", m_window.data());
    for (TarvMessageSheet* sheet : {&hidden, &animated}) {
        sheet->show();
        sheet->setIcon(own);
        QLabel* icon = iconLabel(sheet);
        ASSERT_NE(icon, nullptr);
        // Equal cache keys mean that the label holds this very pixmap and not a rescaled or
        // recoloured one.
        EXPECT_EQ(icon->pixmap().cacheKey(), own.cacheKey());
        // A QLabel shows either a pixmap or a movie, so setting the picture has to drop the movie.
        EXPECT_EQ(icon->movie(), nullptr);
        EXPECT_TRUE(icon->isVisible()) << "a sheet with a picture shows it";
    }
}

TEST_F(Sheets, HidingTheIconClearsItsMovieToo) {
    TarvMessageSheet sheet("busy", "no-such-movie.gif", m_window.data());
    sheet.show();
    QLabel* icon = iconLabel(&sheet);
    ASSERT_NE(icon, nullptr);
    ASSERT_NE(icon->movie(), nullptr);
    sheet.setIconVisible(false);
    // Hiding must also empty the label; a movie left in place would still be the label's content
    // while nobody sees it.
    EXPECT_EQ(icon->movie(), nullptr);
    EXPECT_TRUE(icon->pixmap().isNull());
    EXPECT_FALSE(icon->isVisible());
}

TEST_F(Sheets, ARebuildReplacesTheButtons) {
    TarvMessageSheet sheet(TarvMessageSheet::QuestionWithReset, "text", m_window.data());
    // The box found here is used again after each change of type: a rebuild swaps the buttons
    // inside the same box, so this pointer stays valid. Pointers to its buttons should be fetched
    // again.
    auto* box = sheet.findChild<QDialogButtonBox*>();
    ASSERT_NE(box, nullptr);
    // Apply, Discard and Reset. The later checks compare whole sets, so a button left over from
    // the earlier type would fail them.
    EXPECT_EQ(box->buttons().size(), 3);
    sheet.setMessageType(TarvMessageSheet::Warning);
    EXPECT_EQ(box->standardButtons(), QDialogButtonBox::Ok);
    sheet.setMessageType(TarvMessageSheet::Processing);
    EXPECT_EQ(box->standardButtons(), QDialogButtonBox::NoButton);

    TarvInputSheet input("code", m_window.data());
    auto* inputBox = input.findChild<QDialogButtonBox*>();
    ASSERT_NE(inputBox, nullptr);
    EXPECT_EQ(inputBox->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Discard);
}

TEST_F(Sheets, ButtonAnswersWithTheBoxsOwnButtonOrNull) {
    TarvMessageSheet sheet(TarvMessageSheet::Question, "text", m_window.data());
    TarvInputSheet input("code", m_window.data());
    struct Case {
        TarvSheet* sheet;
        QMessageBox::StandardButton which;
        bool present;
    };
    const Case cases[] = {
        {&sheet, QMessageBox::Apply, true},     {&sheet, QMessageBox::Discard, true},
        {&sheet, QMessageBox::Ok, false},       {&sheet, QMessageBox::Reset, false},
        {&sheet, QMessageBox::NoButton, false}, {&input, QMessageBox::Ok, true},
        {&input, QMessageBox::Discard, true},   {&input, QMessageBox::Apply, false},
        {&input, QMessageBox::NoButton, false},
    };
    for (const Case& c : cases) {
        auto* box = c.sheet->findChild<QDialogButtonBox*>();
        ASSERT_NE(box, nullptr);
        QAbstractButton* found = c.sheet == &sheet ? sheet.button(c.which) : input.button(c.which);
        // Qt gives the standard buttons the same values in QMessageBox and QDialogButtonBox, so
        // converting through int keeps the button.
        EXPECT_EQ(found, box->button(QDialogButtonBox::StandardButton(int(c.which)))) << c.which;
        EXPECT_EQ(found != nullptr, c.present) << c.which;
    }
}

TEST_F(Sheets, WidthFollowsTheParent) {
    // The width is the smaller of 540 and the parent's width less 40. A parent of 600 leaves 560,
    // so 540 holds; a parent of 500 leaves 460, which is used. Input sheets follow the same rule
    // with a limit of 480, so the three parents give 480, 480 and 460.
    const std::pair<int, int> cases[] = {{1000, 540}, {600, 540}, {500, 460}};
    for (const auto& [parentWidth, sheetWidth] : cases) {
        QWidget parent;
        parent.resize(scaled(parentWidth), scaled(300));
        TarvMessageSheet sheet(TarvMessageSheet::Information, "text", &parent);
        EXPECT_EQ(sheet.width(), scaled(sheetWidth)) << parentWidth;
        TarvInputSheet input("code", &parent);
        EXPECT_EQ(input.width(), scaled(std::min(480, parentWidth - 40))) << parentWidth;
    }
}

// Outside stands for a button of the window that lies under the veil; the other values name
// widgets of the sheet.
enum class Focus { TextLabel, Apply, Discard, Reset, Ok, LineEdit, Outside };
enum class Kind { Question, QuestionWithReset, Input };

struct FocusKeyCase {
    Kind kind;
    Focus focus;  // the widget that has the focus when the key is pressed
    Qt::Key key;
    int result;  // -1: the sheet keeps running
};

// A key pressed on the focused widget: it acts on a focused button, the
// default action from anywhere else, and never reaches what lies under the veil.
TEST_F(Sheets, KeysActOnTheFocusedWidgetAndStayInTheSheet) {
    // Escape means Discard even when Apply or Ok has the focus. Return and Enter press a focused
    // button and otherwise take the default. Space does the same except in the line edit, where it
    // is typed. Tab moves the focus and never ends the sheet.
    const FocusKeyCase cases[] = {
        {Kind::Question, Focus::Discard, Qt::Key_Return, kDiscard},
        {Kind::Question, Focus::Discard, Qt::Key_Enter, kDiscard},
        {Kind::Question, Focus::Discard, Qt::Key_Space, kDiscard},
        {Kind::Question, Focus::Discard, Qt::Key_Escape, kDiscard},
        {Kind::Question, Focus::Apply, Qt::Key_Return, kApply},
        {Kind::Question, Focus::Apply, Qt::Key_Space, kApply},
        {Kind::Question, Focus::Apply, Qt::Key_Escape, kDiscard},
        {Kind::Question, Focus::TextLabel, Qt::Key_Return, kApply},
        {Kind::Question, Focus::TextLabel, Qt::Key_Space, kApply},
        {Kind::Question, Focus::TextLabel, Qt::Key_Escape, kDiscard},
        {Kind::QuestionWithReset, Focus::Reset, Qt::Key_Return, kReset},
        {Kind::QuestionWithReset, Focus::Discard, Qt::Key_Enter, kDiscard},
        {Kind::Question, Focus::Discard, Qt::Key_Tab, -1},
        {Kind::Question, Focus::Discard, Qt::Key_Backtab, -1},
        {Kind::Question, Focus::Apply, Qt::Key_Tab, -1},
        {Kind::Question, Focus::Apply, Qt::Key_Backtab, -1},
        {Kind::Question, Focus::TextLabel, Qt::Key_Backtab, -1},
        {Kind::Question, Focus::Discard, Qt::Key_A, -1},
        // Focus put under the veil by the program: the keys still belong to the sheet.
        {Kind::Question, Focus::Outside, Qt::Key_Return, kApply},
        {Kind::Question, Focus::Outside, Qt::Key_Space, kApply},
        {Kind::Question, Focus::Outside, Qt::Key_Escape, kDiscard},
        {Kind::Question, Focus::Outside, Qt::Key_Tab, -1},
        {Kind::Question, Focus::Outside, Qt::Key_Backtab, -1},
        {Kind::Question, Focus::Outside, Qt::Key_A, -1},
        {Kind::Input, Focus::LineEdit, Qt::Key_Return, kOk},
        {Kind::Input, Focus::LineEdit, Qt::Key_Escape, kDiscard},
        {Kind::Input, Focus::LineEdit, Qt::Key_Space, -1},
        {Kind::Input, Focus::LineEdit, Qt::Key_Tab, -1},
        {Kind::Input, Focus::Discard, Qt::Key_Return, kDiscard},
        {Kind::Input, Focus::Discard, Qt::Key_Space, kDiscard},
        {Kind::Input, Focus::Discard, Qt::Key_Tab, -1},
        {Kind::Input, Focus::Ok, Qt::Key_Escape, kDiscard},
        {Kind::Input, Focus::Ok, Qt::Key_Backtab, -1},
        {Kind::Input, Focus::Outside, Qt::Key_Return, kOk},
        {Kind::Input, Focus::Outside, Qt::Key_Tab, -1},
    };
    // A real button serves as the trap: a Space that leaked through the veil would click it and
    // show in outsideClicks.
    auto* outside = new QPushButton("under the veil", m_window.data());
    outside->show();
    int outsideClicks = 0;
    QObject::connect(outside, &QPushButton::clicked, [&] { ++outsideClicks; });
    for (const FocusKeyCase& c : cases) {
        // The distance from the start of the array is the row's index, which names the failing
        // row. This works only because the loop takes the rows by reference.
        const std::string label = "case " + std::to_string(&c - cases);
        TarvSheet* sheet = nullptr;
        // exec() and button() are called on the concrete types, so a typed pointer is kept beside
        // the base pointer. Exactly one of the two is set in each row.
        TarvMessageSheet* message = nullptr;
        TarvInputSheet* input = nullptr;
        if (c.kind == Kind::Input) {
            sheet = input = new TarvInputSheet("code", m_window.data());
        } else {
            sheet = message = new TarvMessageSheet(
                c.kind == Kind::Question ? TarvMessageSheet::Question : TarvMessageSheet::QuestionWithReset,
                "Erase the disk?", m_window.data());
        }
        TarvMask::createMask(sheet, nullptr, QColor(0, 0, 0, 20));
        auto button = [&](QMessageBox::StandardButton b) {
            return message != nullptr ? message->button(b) : input->button(b);
        };
        bool running = false;
        QWidget* owner = nullptr;
        later([&] {
            QWidget* target = nullptr;
            switch (c.focus) {
                case Focus::TextLabel:
                    // value(0) gives null for an empty list, which the check after the switch
                    // reports.
                    target = messageLabels(sheet).value(0);
                    break;
                case Focus::Apply:
                    target = button(QMessageBox::Apply);
                    break;
                case Focus::Discard:
                    target = button(QMessageBox::Discard);
                    break;
                case Focus::Reset:
                    target = button(QMessageBox::Reset);
                    break;
                case Focus::Ok:
                    target = button(QMessageBox::Ok);
                    break;
                case Focus::LineEdit:
                    target = input->getLineEdit();
                    break;
                case Focus::Outside:
                    target = outside;
                    break;
            }
            ASSERT_NE(target, nullptr) << label;
            target->setFocus(Qt::OtherFocusReason);
            // Confirms that the focus really moved, otherwise the key would be tried on a
            // different widget from the one the row names.
            ASSERT_EQ(QApplication::focusWidget(), target) << label;
            QTest::keyClick(QApplication::focusWidget(), c.key);
            running = sheet->isVisible();
            // The focus is read before the sheet is ended, because hiding the sheet moves the
            // focus away.
            owner = QApplication::focusWidget();
            if (running) QMetaObject::invokeMethod(sheet, "quit");
        });
        const int ret = message != nullptr ? message->exec() : input->exec();
        EXPECT_EQ(ret, c.result == -1 ? 0 : c.result) << label;
        EXPECT_EQ(running, c.result == -1) << label;
        const bool tab = c.key == Qt::Key_Tab || c.key == Qt::Key_Backtab;
        // Tab must bring the focus into the sheet even when it started outside. An ordinary key
        // need not move it, so the row with Outside and the A key is left out of this check.
        if (c.result == -1 && (tab || c.focus != Focus::Outside)) {
            EXPECT_TRUE(owner != nullptr && sheet->isAncestorOf(owner)) << label << ": the focus stays in the sheet";
        }
        if (c.kind == Kind::Input && c.focus == Focus::LineEdit && c.key == Qt::Key_Space) {
            EXPECT_EQ(input->getContent(), " ") << "the line edit takes the space";
        }
        // The counts are never reset between rows, so one leaked key fails its own row and the
        // rows after it.
        EXPECT_EQ(m_window->keys, 0) << label;
        EXPECT_EQ(outsideClicks, 0) << label;
        delete sheet;
    }
}

// However often Tab is pressed, the focus goes round the sheet's own widgets,
// and Space then presses one of them, never a widget under the veil.
TEST_F(Sheets, TabGoesRoundTheRunningSheet) {
    auto* outside = new QPushButton("under the veil", m_window.data());
    outside->show();
    // A second trap, for typing: a Space that reached this field would leave a character in it.
    auto* field = new QLineEdit(m_window.data());
    field->show();
    int outsideClicks = 0;
    QObject::connect(outside, &QPushButton::clicked, [&] { ++outsideClicks; });
    for (Qt::Key key : {Qt::Key_Tab, Qt::Key_Backtab}) {
        for (int kind = 0; kind < 2; ++kind) {
            TarvSheet* sheet = nullptr;
            if (kind == 0) {
                sheet = masked(TarvMessageSheet::Question);
            } else {
                sheet = new TarvInputSheet("code", m_window.data());
                TarvMask::createMask(sheet, nullptr, QColor(0, 0, 0, 20));
            }
            QList<QWidget*> visited;
            int outsideFocus = 0;
            later([&] {
                // Seven presses are well over the three widgets asked for below, which gives the
                // focus room to pass the last one and wrap round.
                for (int i = 0; i < 7; ++i) {
                    QTest::keyClick(QApplication::focusWidget(), key);
                    QWidget* focus = QApplication::focusWidget();
                    if (focus == nullptr || !sheet->isAncestorOf(focus)) ++outsideFocus;
                    if (focus != nullptr && !visited.contains(focus)) visited.append(focus);
                }
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
                // If the focus has stopped on the line edit, Space is typed there and the sheet
                // goes on running, so it has to be ended here.
                if (sheet->isVisible()) QMetaObject::invokeMethod(sheet, "quit");
            });
            if (kind == 0) {
                static_cast<TarvMessageSheet*>(sheet)->exec();
            } else {
                static_cast<TarvInputSheet*>(sheet)->exec();
            }
            EXPECT_EQ(outsideFocus, 0) << kind;
            EXPECT_GE(visited.size(), 3) << kind << ": Tab visits the sheet's widgets";
            EXPECT_EQ(outsideClicks, 0) << kind;
            EXPECT_TRUE(field->text().isEmpty());
            delete sheet;
        }
    }
}

// ---- Input sheet ----

TEST_F(Sheets, InputSheetReturnsTheButtonAndKeepsTheText) {
    struct Case {
        Qt::Key key;
        int result;
    };
    const Case cases[] = {{Qt::Key_Return, kOk}, {Qt::Key_Enter, kOk}, {Qt::Key_Escape, kDiscard}};
    for (const Case& c : cases) {
        auto* sheet = new TarvInputSheet("Enter the <b>code</b> of 6px digits", m_window.data());
        TarvMask::createMask(sheet, nullptr, QColor(0, 0, 0, 20));
        bool enabledWhileRunning = true;
        later([&] {
            enabledWhileRunning = closeButtonEnabled();
            EXPECT_FALSE(systemClose());
            // The test sets no focus itself, so this also shows that the line edit has it as soon
            // as the sheet runs.
            QTest::keyClicks(QApplication::focusWidget(), "123456");
            QTest::keyClick(QApplication::focusWidget(), c.key);
        });
        EXPECT_EQ(sheet->exec(), c.result);
        // The text can be read after exec() and is kept even when Escape was pressed. The caller
        // must go by the returned button to know whether to use it.
        EXPECT_EQ(sheet->getContent(), "123456");
        EXPECT_FALSE(enabledWhileRunning);
        EXPECT_TRUE(closeButtonEnabled());
        delete sheet;
    }
    auto* sheet = new TarvInputSheet("code", m_window.data());
    TarvMask::createMask(sheet, nullptr, QColor(0, 0, 0, 20));
    EXPECT_EQ(sheet->button(QMessageBox::Ok)->text(), "OK");
    EXPECT_EQ(sheet->button(QMessageBox::Discard)->text(), "Cancel");
    later([&] { sheet->quit(); }, 20);
    EXPECT_EQ(sheet->exec(), 0);
}

TEST_F(Sheets, InputPromptSizesAreScaled) {
    TarvInputSheet sheet("<span style='font-size: 10px'>code</span>", m_window.data());
    const QList<MessageLabel*> labels = messageLabels(&sheet);
    // Guards against an empty list, on which first() must not be called.
    MessageLabel* prompt = labels.isEmpty() ? nullptr : labels.first();
    ASSERT_NE(prompt, nullptr);
    // Pixel sizes in the prompt's markup go through the scale factor as well: at a factor of 2
    // these two would read 40px and 20px.
    EXPECT_TRUE(prompt->text().contains(QString("line-height: %1px").arg(scaled(20)))) << prompt->text().toStdString();
    EXPECT_TRUE(prompt->text().contains(QString("font-size: %1px").arg(scaled(10))));
}

// ---- Message box functions ----

TEST_F(Sheets, ConfirmWithParentUsesASheet) {
    later([&] {
        // The function creates its sheet internally, so it can be reached only by searching the
        // window while the call is running.
        auto* sheet = m_window->findChild<TarvMessageSheet*>();
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->button(QMessageBox::Apply)->text(), "Erase");
        EXPECT_EQ(m_window->windowTitle(), QString()) << "the title is shown nowhere";
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    });
    EXPECT_EQ(showConfirmMsgCustomBtn("Title", "Erase the disk?", MsgBoxCustomBtnText("Erase", ""), m_window.data()),
              kApply);
    // The event loop has not turned since the call returned, so the function must have deleted the
    // sheet and its veil itself, not left them to a deferred delete.
    EXPECT_EQ(m_window->findChild<TarvMessageSheet*>(), nullptr) << "the sheet is gone after the call";
    EXPECT_EQ(m_window->findChild<TarvMask*>(), nullptr) << "and so is its veil";

    later([&] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape); });
    EXPECT_EQ(showConfirmMsg("Title", "Erase?", m_window.data()), kDiscard);

    later([&] {
        auto* sheet = m_window->findChild<TarvMessageSheet*>();
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->messageType(), TarvMessageSheet::Upgrade);
        EXPECT_EQ(sheet->button(QMessageBox::Apply)->text(), "wizard_client_upgrade");
        EXPECT_NE(sheet->button(QMessageBox::Discard), nullptr);
        sheet->quit();
    });
    showUpgradingMsg("Title", "Upgrade", m_window.data());

    later([&] {
        auto* sheet = m_window->findChild<TarvMessageSheet*>();
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->messageType(), TarvMessageSheet::Warning);
        // The warning and its detail are two separate labels; an informative text adds a label and
        // is not joined to the main one.
        EXPECT_EQ(messageLabels(sheet).size(), 2);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    });
    showWarningMsg("Title", "Warning", "Detail", m_window.data());
}

TEST_F(Sheets, ConfirmWithoutParentUsesAMessageBox) {
    struct Case {
        int click;
        int result;
    };
    // Without a parent the negative button is Cancel, not the Discard of the sheets. A caller that
    // compares with Discard alone would miss a refusal here.
    for (const Case c : {Case{kApply, kApply}, Case{kCancel, kCancel}}) {
        later([&] {
            // The lambda may run before the box is up, so it waits for the box to become the
            // active modal widget and only then uses it.
            ASSERT_TRUE(
                waitFor([] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; }));
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            EXPECT_EQ(box->windowTitle(), "The title");
            EXPECT_EQ(box->button(QMessageBox::Apply)->text(), "OK");
            EXPECT_EQ(box->button(QMessageBox::Cancel)->text(), "Cancel");
            EXPECT_EQ(box->styleSheet(), getStyleSheet("component.confirm_message_box"));
            box->button(QMessageBox::StandardButton(c.click))->click();
        });
        EXPECT_EQ(showConfirmMsg("The title", "Sure?", nullptr), c.result);
    }
    later([&] {
        ASSERT_TRUE(waitFor([] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; }));
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // The last argument of showInfoMsg, false below, leaves the box without an icon.
        EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
        EXPECT_EQ(box->button(QMessageBox::Ok)->text(), "OK");
        box->button(QMessageBox::Ok)->click();
    });
    showInfoMsg("Info", "Done", nullptr, false);
}

TEST_F(Sheets, GeometrySettersAndShadowMargin) {
    TarvMessageSheet sheet(TarvMessageSheet::Question, "text", m_window.data());
    // Polishing with a style sheet can reset the frame's margins; showing puts the shadow margin back.
    sheet.show();
    EXPECT_EQ(sheet.contentsMargins(), QMargins(scaled(22), scaled(22), scaled(22), scaled(22)));
    EXPECT_EQ(sheet.layout()->contentsMargins(), QMargins(scaled(20), scaled(20), scaled(20), scaled(10)));
    sheet.setLayoutMargins(30, 5, 10, 40);
    // Each margin is reduced by 10, stopped at zero and scaled: 30 gives 20, 5 would give -5 and
    // becomes 0, 10 gives 0, and 40 gives 30.
    EXPECT_EQ(sheet.layout()->contentsMargins(), QMargins(scaled(20), 0, 0, scaled(30)));
    sheet.setWidth(400);
    // The sheet's outer size is 24 more than the number asked for, so 400 gives 424 and, for the
    // height, 100 gives 124.
    EXPECT_EQ(sheet.maximumWidth(), scaled(424));
    sheet.setHeight(100);
    EXPECT_EQ(sheet.maximumHeight(), scaled(124));
    // This lays the sheet out again, which drops the width of 424 and the margins set above.
    // setWidth and setLayoutMargins therefore have to come after setSpacing to last.
    sheet.setSpacing(10, 20, 10, 20);
    EXPECT_EQ(sheet.maximumWidth(), scaled(540)) << "a new layout pass sets the width again";
    EXPECT_EQ(sheet.layout()->contentsMargins(), QMargins(scaled(20), scaled(20), scaled(20), scaled(10)));

    sheet.setScrollArea(300, 80);
    auto* area = sheet.findChild<QScrollArea*>();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->maximumSize(), QSize(scaled(300), scaled(80)));
    EXPECT_EQ(area->styleSheet(), getStyleSheet("component.scrollarea") + getStyleSheet("component.scrollbar"));
    ASSERT_NE(area->widget(), nullptr);
    EXPECT_TRUE(area->widget()->isAncestorOf(messageLabels(&sheet).value(0))) << "the text sits in the scroll area";

    auto* discard = qobject_cast<QPushButton*>(sheet.button(QMessageBox::Discard));
    sheet.setDefaultButton(discard);
    // Null is ignored and does not clear the default, so Discard stays the default button.
    sheet.setDefaultButton(nullptr);
    EXPECT_TRUE(discard->isDefault());
}

TEST_F(Sheets, SheetFramesASingleWidget) {
    TarvInputSheet sheet(m_window.data());
    auto* extra = new QLabel("framed");
    sheet.setWidget(extra);
    // The label was created without a parent; setWidget makes the sheet its parent and so its
    // owner.
    EXPECT_EQ(extra->parentWidget(), &sheet);
    EXPECT_EQ(sheet.layout()->count(), 1);
}

// The drawn shadow fills each strip of the margin along its whole length, at
// pixel ratio 1 and 2, and the inside is white.
TEST_F(Sheets, ShadowFillsEveryStripAtEachPixelRatio) {
    TarvMessageSheet* shown = masked(TarvMessageSheet::Information, "text");
    shown->showSheet();
    // The height settles only after the layout has run. Measuring earlier would put the sample
    // points in the wrong places.
    ASSERT_TRUE(waitFor([&] { return shown->isVisible() && shown->height() == shown->sizeHint().height(); }))
        << shown->size().width() << "x" << shown->size().height() << " hint " << shown->sizeHint().width() << "x"
        << shown->sizeHint().height();
    TarvMessageSheet& sheet = *shown;
    const int m = sheet.shadowMargin();
    const int w = sheet.width();
    const int h = sheet.height();
    // Ensures that the strips and the white inside are large enough for the sample points to fall
    // clear of one another.
    ASSERT_GT(w, 4 * m);
    ASSERT_GT(h, 4 * m);
    struct Strip {
        const char* name;
        std::function<QPoint(double)> at;  // a point one pixel inside the strip's inner side
    };
    // f runs from 0 to 1 along the strip, between the corners. With m 12, w 540 and h 200, the
    // left strip at 0.5 is sampled at x 10, y 12 + 88 = 100, and the right one at x 529.
    const Strip strips[] = {
        {"left", [&](double f) { return QPoint(m - 2, m + int(f * (h - 2 * m))); }},
        {"right", [&](double f) { return QPoint(w - m + 1, m + int(f * (h - 2 * m))); }},
        {"top", [&](double f) { return QPoint(m + int(f * (w - 2 * m)), m - 2); }},
        {"bottom", [&](double f) { return QPoint(m + int(f * (w - 2 * m)), h - m + 1); }},
    };
    for (qreal ratio : {1.0, 2.0}) {
        QImage image(QSize(w, h) * ratio, QImage::Format_ARGB32);
        image.setDevicePixelRatio(ratio);
        // Starting from transparent, the alpha of a pixel comes from what the sheet has drawn and
        // nothing else.
        image.fill(Qt::transparent);
        sheet.render(&image);
        if (qEnvironmentVariableIsSet("TARVKEL_SAVE_SHADOW")) image.save(QString("/tmp/shadow-%1.png").arg(ratio));
        // Points are in logical units while QImage::pixel() takes device pixels, so at ratio 2 the
        // point (10, 100) is read at (20, 200).
        auto pixel = [&](QPoint p) { return image.pixel(int(p.x() * ratio), int(p.y() * ratio)); };
        for (const Strip& s : strips) {
            const int middle = qAlpha(pixel(s.at(0.5)));
            EXPECT_GT(middle, 0) << s.name << " at ratio " << ratio;
            // The middle is the reference. Samples close to both ends catch a strip that stops
            // short or is drawn at the wrong length; a difference of 4 in 255 is allowed.
            for (double f : {0.05, 0.3, 0.7, 0.95}) {
                EXPECT_NEAR(qAlpha(pixel(s.at(f))), middle, 4) << s.name << " at " << f << ", ratio " << ratio;
            }
        }
        EXPECT_EQ(pixel(QPoint(m + 1, m + 1)), qRgba(255, 255, 255, 255)) << ratio;
        // The last inside pixel is at w - m - 1, so this point lies one pixel in from the lower
        // right corner, as m + 1 does at the upper left.
        EXPECT_EQ(pixel(QPoint(w - m - 2, h - m - 2)), qRgba(255, 255, 255, 255)) << ratio;
        EXPECT_EQ(qAlpha(pixel(QPoint(0, h / 2))), 0) << "the outer edge fades out, ratio " << ratio;
    }
}

// A caption is looked up only for a button the sheet has: no false warnings.
TEST_F(Sheets, NoWarningForCaptionsOfAbsentButtons) {
    for (auto type : {TarvMessageSheet::Processing, TarvMessageSheet::Information, TarvMessageSheet::Question,
                      TarvMessageSheet::Upgrade, TarvMessageSheet::QuestionWithReset}) {
        // The catcher must exist before the sheet, because the captions are looked up in the
        // constructor.
        tarvkel_test::WarningCatcher warnings;
        TarvMessageSheet sheet(type, "text", m_window.data());
        // The one warning expected for the type that has the button also shows that the catcher
        // sees this message, which gives the zeros for the other types their meaning.
        EXPECT_EQ(warnings.count("Cannot find key in ComponentStrings reset"),
                  type == TarvMessageSheet::QuestionWithReset ? 1 : 0)
            << type;
        EXPECT_EQ(warnings.count("Cannot find key in ComponentStrings wizard_client_upgrade"),
                  type == TarvMessageSheet::Upgrade ? 1 : 0)
            << type;
    }
}

// The stand-in forgets a window's buttons when the window goes: a later
// window with the same native id starts with its close button enabled.
TEST_F(Sheets, CloseButtonStateGoesWithItsWindow) {
    // Counts are compared with this starting value, so views already tracked do not matter.
    const int before = objc_standin::trackedViews();
    for (int round = 0; round < 3; ++round) {
        auto* window = new QWidget;
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        void* slot = nullptr;
        WNAPISetCloseButtonOfWindowEnable(window, false, &slot);
        // The id is read while the window lives, since it is still needed after the delete.
        const uintptr_t view = window->windowHandle()->winId();
        EXPECT_FALSE(objc_standin::windowButtonEnabled(view, 0));
        EXPECT_EQ(objc_standin::trackedViews(), before + 1);
        delete window;
        EXPECT_EQ(objc_standin::trackedViews(), before) << "round " << round;
        // An id that is no longer tracked counts as enabled.
        EXPECT_TRUE(objc_standin::windowButtonEnabled(view, 0));
    }
}

// A sheet is announced as a dialog named by its text, and its icon has a name.
TEST_F(Sheets, SheetsAreAnnouncedAsDialogs) {
    TarvMessageSheet message(TarvMessageSheet::Warning, "The disk is <b>full</b>.", m_window.data());
    TarvInputSheet input("Enter the <i>code</i>", m_window.data());
    // The casts give both list elements the same base type, without which the loop's type could
    // not be deduced.
    for (TarvSheet* sheet : {static_cast<TarvSheet*>(&message), static_cast<TarvSheet*>(&input)}) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(sheet);
        ASSERT_NE(face, nullptr);
        EXPECT_EQ(face->role(), QAccessible::Dialog);
    }
    // The accessible name is plain text: the markup is stripped, so a screen reader does not read
    // out the tags.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&message)->text(QAccessible::Name), "The disk is full.");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&input)->text(QAccessible::Name), "Enter the code");
    QLabel* icon = nullptr;
    for (QLabel* l : message.findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (dynamic_cast<MessageLabel*>(l) == nullptr) icon = l;
    }
    ASSERT_NE(icon, nullptr);
    // The icon is named after the message type, so its meaning also reaches users who cannot see
    // it.
    EXPECT_EQ(icon->accessibleName(), "Warning");
}
