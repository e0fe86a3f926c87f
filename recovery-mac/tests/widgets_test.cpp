// The wizard's small widgets, the input dialog, the busy mask and the
// two-step code prompt, offscreen; the modal ones are driven by timers that
// fire inside their own event loops.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QEnterEvent>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <functional>
#include <memory>

#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/ui/ui-common.h"
#include "recovery-mac/widgets/small-widgets.h"
#include "recovery-mac/widgets/user-input-dialog.h"
#include "recovery-mac/widgets/wizard-utility.h"
#include "recovery-mac/wizard/wizard-page.h"
#include "tarvkel-qt/componentstrings.h"
#include "tarvkel-qt/dpiinfo.h"
#include "tarvkel-qt/imagemanager.h"
#include "tarvkel-qt/stylemanager.h"
#include "tarvkel-qt/tarvinputsheet.h"
#include "tarvkel-qt/uipathmanager.h"

// Runs wizard dialogs, masks, labels and pages on Qt's offscreen platform and checks what a user
// would see. A shared fixture creates one application and points the resource, style and string
// singletons at test data. Calls that block in their own event loop, such as the dialog's exec(),
// getOtp() and showMask(), need the ending action queued first: the timer then fires inside that
// loop, acts and lets the call return. The other widgets are driven by events sent directly to
// them, so no real mouse or keyboard takes part. Expected sizes pass through the DPI factor, so
// they hold on differently scaled screens.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

// Lengths of the Parts are for a 72-dpi screen, scaled by the DPI factor.
int px(double length) { return DPIinfo::getInstance().scaled(length); }

// Base for the plain tests and for the parameterized code prompt tests. GoogleTest runs the suite
// setup once for each of those two suites, so the setup has to stand being repeated in one
// process.
class WizardWidgets : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // QApplication keeps a reference to argc and uses argv for its whole life, so both are
        // static rather than locals of the setup.
        static int argc = 1;
        static char name[] = "wizard-widgets-test";
        static char* argv[] = {name, nullptr};
        // The platform plugin is chosen in the QApplication constructor, so this must be set
        // before the application is created.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QLoggingCategory::setFilterRules(QStringLiteral("debug.message=false"));
        // The static initializer runs on the first setup only; a second suite reuses the same
        // application, since Qt allows just one at a time. It is never deleted.
        static QApplication* app = new QApplication(argc, argv);
        (void)app;
        // Static, so the directory outlives the setup call and both suites see the same path; it
        // is removed when the process ends.
        static QTemporaryDir userData;
        UIPathManager::getInstance().setPath(QStringLiteral("resource_path"), QStringLiteral(WIZARD_WIDGET_RESOURCES));
        UIPathManager::getInstance().setPath(QStringLiteral("user_data_path"), userData.path());
        ImageManager::getInstance().initialize(ImageManager::InitOnDemand);
        StyleManager::getInstance().initialize(
            {QStringLiteral(WIZARD_WIDGET_RESOURCES "/recovery.stylesheet"),
             QStringLiteral(WIZARD_WIDGET_RESOURCES "/component.business.stylesheet")});
        ComponentStrings::getInstance().installStrings({{"ok", "OK"}, {"cancel", "Cancel"}});
        StrTable::InitStrTable();
    }
    // Runs fn once the event loop turns (inside whatever loop is running then).
    static void later(std::function<void()> fn, int ms = 0) { QTimer::singleShot(ms, qApp, std::move(fn)); }
};

// A body whose validity the test decides.
class Body : public UserInputWidget {
public:
    // Read at each validation, so a test can set it at any point before OK is pressed.
    bool valid = true;
    // Counts the refusals the dialog reported back to the body.
    int failures = 0;
    bool internalValidate() override { return valid; }
    void performValidateFail() override { ++failures; }
};

// The listener ends the dialog from within the signal itself, so the click, the signal and quit()
// all happen in a single turn of the loop that exec() runs.
TEST_F(WizardWidgets, InputDialogOkWithAListenerThatQuits) {
    auto* body = new Body;
    UserInputDialog dialog(body);
    int oks = 0;
    QObject::connect(&dialog, &UserInputDialog::sigOkClicked, &dialog, [&] {
        ++oks;
        dialog.quit();
    });
    later([&] { dialog.okButton()->click(); });
    const int result = dialog.exec();
    EXPECT_EQ(result, QDialog::Rejected);  // a confirmed input is told by the signal only
    EXPECT_EQ(oks, 1);
    // Needed to tell this ending from a cancel, because exec() gives Rejected for both.
    EXPECT_TRUE(dialog.quitRequested());
    EXPECT_FALSE(dialog.maskSheet()->isVisible());
    EXPECT_EQ(dialog.size(), QSize(px(500), px(200)));
}

// Here the listener does not quit at once but queues a second timer. Between the two turns the
// dialog has confirmed its input and is waiting for its owner, which is the moment the mask must
// cover it.
TEST_F(WizardWidgets, InputDialogOkLeavesTheProcessingMaskUntilTheOwnerQuits) {
    auto* body = new Body;
    UserInputDialog dialog(body);
    bool maskedWhileWaiting = false;
    QObject::connect(&dialog, &UserInputDialog::sigOkClicked, &dialog, [&] {
        later([&] {
            // Both states are sampled before quit(), because the dialog is no longer visible once
            // exec() has returned.
            maskedWhileWaiting = dialog.maskSheet()->isVisible() && dialog.isVisible();
            dialog.quit();
        });
    });
    later([&] { emit body->sigEnterPressed(); });  // Return in the body is OK
    dialog.exec();
    EXPECT_TRUE(maskedWhileWaiting);
    EXPECT_TRUE(dialog.maskSheet()->blockWindowButton());
    EXPECT_FALSE(dialog.isVisible());
}

// An invalid body turns OK into a call of performValidateFail() with no sigOkClicked, and the loop
// keeps running. Escape is then what lets exec() return, and it reports through sigCancelClicked.
TEST_F(WizardWidgets, InputDialogFailedValidationStaysOpenThenEscapeCancels) {
    auto* body = new Body;
    body->valid = false;
    UserInputDialog dialog(body);
    int oks = 0, cancels = 0;
    QObject::connect(&dialog, &UserInputDialog::sigOkClicked, &dialog, [&] { ++oks; });
    QObject::connect(&dialog, &UserInputDialog::sigCancelClicked, &dialog, [&] { ++cancels; });
    bool openAfterOk = false;
    later([&] {
        dialog.okButton()->click();
        // Recorded inside the loop, as the later Escape closes the dialog and would hide the
        // result.
        openAfterOk = dialog.isVisible() && !dialog.maskSheet()->isVisible();
        QKeyEvent other(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
        QApplication::sendEvent(body, &other);  // no effect
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        // The key goes to the body and not to the dialog, so this covers Escape pressed while the
        // input part receives the keys.
        QApplication::sendEvent(body, &escape);
    });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_TRUE(openAfterOk);
    EXPECT_EQ(body->failures, 1);
    EXPECT_EQ(oks, 0);
    EXPECT_EQ(cancels, 1);
}

// Starts from the default text, then checks that an empty description hides the label and that a
// later non-empty one does not bring it back.
TEST_F(WizardWidgets, InputDialogDescriptionHidesWhenEmpty) {
    UserInputDialog dialog(new FullDiskAccessWarnWidget);
    EXPECT_EQ(dialog.descriptionLabel()->text(), StrTable::LoadStr(StrTable::desc_input_admin));
    dialog.setDescription(QString());
    // isHidden() tells an explicit hide apart from a dialog that was never shown; isVisible()
    // would be false here in either case.
    EXPECT_TRUE(dialog.descriptionLabel()->isHidden());
    dialog.setDescription(QStringLiteral("again"));
    EXPECT_TRUE(dialog.descriptionLabel()->isHidden());
    EXPECT_TRUE(dialog.getInputWidget()->validate());
}

// Finds the open code prompt. With a window, the sheet is searched among its descendants; with
// null it has no such parent, so the application's top-level widgets are scanned. Returns null if
// there is none.
TarvInputSheet* findInputSheet(QWidget* window) {
    if (window != nullptr) return window->findChild<TarvInputSheet*>();
    for (QWidget* w : QApplication::topLevelWidgets()) {
        // Sheets that exist but are hidden are passed over, so one left from an earlier case is
        // not taken for the current prompt.
        if (auto* sheet = qobject_cast<TarvInputSheet*>(w); sheet != nullptr && sheet->isVisible()) return sheet;
    }
    return nullptr;
}

// One row of the prompt table: the first two flags choose the situation, and the last two fields
// are the expected return value and the expected content of the code string after the call.
struct OtpCase {
    const char* name;
    bool withParent;
    bool confirm;
    int result;
    const char* code;
};

class WizardOtpPrompt : public WizardWidgets, public ::testing::WithParamInterface<OtpCase> {};

// getOtp() blocks until the sheet is answered, so the typing and the click are queued beforehand
// and run in its loop, when the sheet already exists.
TEST_P(WizardOtpPrompt, ConfirmOrCancelInsideItsLoop) {
    const OtpCase& c = GetParam();
    std::unique_ptr<QWidget> window;
    if (c.withParent) {
        window = std::make_unique<QWidget>();
        window->resize(800, 600);
        window->show();
    }
    // A marker value: after a cancel it must still be there, which shows that getOtp() writes its
    // output only on confirmation.
    QString code = QStringLiteral("unchanged");
    bool prompted = false;
    later([&] {
        TarvInputSheet* sheet = findInputSheet(window.get());
        ASSERT_NE(sheet, nullptr);
        prompted = sheet->isVisible();
        sheet->getLineEdit()->setText(QStringLiteral("482913"));
        // The sheet's cancel button has the Discard role. The code is typed in both cases, so a
        // cancel is tested with text present.
        sheet->button(c.confirm ? QMessageBox::Ok : QMessageBox::Discard)->click();
    });
    EXPECT_EQ(WizardUtility::getInstance()->getOtp(window.get(), code), c.result);
    EXPECT_TRUE(prompted);
    EXPECT_EQ(code, QString::fromLatin1(c.code));
}

// Crosses parent or no parent with confirm or cancel. Confirming gives 0 and "482913"; cancelling
// gives -1 and leaves "unchanged". The name function turns the first field into the test's suffix,
// so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, WizardOtpPrompt,
                         ::testing::Values(OtpCase{"ConfirmOverWindow", true, true, 0, "482913"},
                                           OtpCase{"CancelOverWindow", true, false, -1, "unchanged"},
                                           OtpCase{"ConfirmWithoutParent", false, true, 0, "482913"},
                                           OtpCase{"CancelWithoutParent", false, false, -1, "unchanged"}),
                         [](const ::testing::TestParamInfo<OtpCase>& info) { return std::string(info.param.name); });

// Covers an answer that arrives before the wait begins. The queued hideMask() cannot run until an
// event loop turns, and the first loop to turn is the one in showMask(), which must then end
// instead of waiting forever.
TEST_F(WizardWidgets, BusyMaskEndsOnAnAnswerQueuedBeforeItsLoop) {
    QWidget window;
    window.resize(800, 600);
    window.show();
    WizardUtility utility(&window);
    ASSERT_NE(utility.maskSheet(), nullptr);
    // The answer is already queued when the page starts waiting.
    QMetaObject::invokeMethod(
        qApp, [&] { utility.hideMask(); }, Qt::QueuedConnection);
    bool shownWhileWaiting = false;
    later([&] { shownWhileWaiting = utility.maskSheet()->isVisible(); });  // queued before the hide? no: after
    utility.showMask(TarvMessageSheet::Processing, StrTable::LoadStr(StrTable::msg_connecting));
    EXPECT_FALSE(utility.maskSheet()->isVisible());
    (void)shownWhileWaiting;
    // A second wait, ended from inside it.
    later(
        [&] {
            // The 10 ms delay lets the second wait get under way, so the mask is seen on screen
            // before it is taken down. Only this reading is checked.
            shownWhileWaiting = utility.maskSheet()->isVisible();
            utility.hideMask();
        },
        10);
    utility.showMask(TarvMessageSheet::Processing, StrTable::LoadStr(StrTable::msg_retriving_device_task_list));
    EXPECT_TRUE(shownWhileWaiting);
}

// Without a wizard window there is no sheet to show, so showMask() must not enter a loop that
// nothing would end, and hideMask() must cope with the missing sheet.
TEST_F(WizardWidgets, BusyMaskWithoutAWizardDoesNotBlock) {
    WizardUtility utility;
    EXPECT_EQ(utility.maskSheet(), nullptr);
    utility.showMask(TarvMessageSheet::Processing, QStringLiteral("x"));  // returns at once
    utility.hideMask();
    SUCCEED();
}

// The confirm button follows the box in both directions: disabled at first, enabled by a tick,
// disabled again when the label's click clears it.
TEST_F(WizardWidgets, CheckBoxSheetConfirmsOnlyWhileTicked) {
    QWidget window;
    window.resize(800, 600);
    CheckBoxSheet sheet(TarvMessageSheet::Question, StrTable::LoadStr(StrTable::msg_warning_recovery_mac),
                        StrTable::LoadStr(StrTable::msg_confirm_recovery_mac), &window);
    ASSERT_NE(sheet.confirmButton(), nullptr);
    EXPECT_FALSE(sheet.confirmButton()->isEnabled());
    sheet.checkBox()->click();
    EXPECT_TRUE(sheet.confirmButton()->isEnabled());
    // A click on the text toggles the box too.
    auto* label = sheet.findChild<ClickableWordWrapLabel*>();
    ASSERT_NE(label, nullptr);
    emit label->clicked();
    EXPECT_FALSE(sheet.checkBox()->isChecked());
    EXPECT_FALSE(sheet.confirmButton()->isEnabled());
    // The row sits above the buttons.
    auto* box = qobject_cast<QVBoxLayout*>(sheet.layout());
    ASSERT_NE(box, nullptr);
    // -1 means not found. Since the row must be at 0 or above and before the buttons, a button box
    // that was not found fails the last check as well.
    int buttonsAt = -1, rowAt = -1;
    for (int i = 0; i < box->count(); ++i) {
        if (qobject_cast<QDialogButtonBox*>(box->itemAt(i)->widget())) buttonsAt = i;
        // The checkbox lies in a nested layout, not directly in the sheet's own, so each child
        // layout is asked whether it holds the box.
        if (QLayout* l = box->itemAt(i)->layout(); l != nullptr && l->indexOf(sheet.checkBox()) >= 0) rowAt = i;
    }
    EXPECT_GE(rowAt, 0);
    EXPECT_LT(rowAt, buttonsAt);
}

// A Processing sheet has no confirm button, so the constructor has nothing to disable and must
// work with a null one.
TEST_F(WizardWidgets, CheckBoxSheetWithoutButtonsDisablesNothing) {
    QWidget window;
    CheckBoxSheet sheet(TarvMessageSheet::Processing, QStringLiteral("wait"), QStringLiteral("check"), &window);
    EXPECT_EQ(sheet.confirmButton(), nullptr);
}

// The override cursor is a stack shared by the whole application. Each enter that pushes a cursor
// needs a leave that pops it, and a disabled label must do neither; a cursor left from the enabled
// round would show up in the disabled one.
TEST_F(WizardWidgets, LinkLabelHoverOnlyWhenEnabled) {
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        wizard::LinkLabel label(QStringLiteral("Terms of Service"));
        label.setEnabled(enabled);
        QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
        QApplication::sendEvent(&label, &enter);
        EXPECT_EQ(label.font().underline(), enabled);
        EXPECT_EQ(QApplication::overrideCursor() != nullptr, enabled);
        if (enabled) {
            EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::PointingHandCursor);
        }
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&label, &leave);
        EXPECT_FALSE(label.font().underline());
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    }
    wizard::LinkLabel label(QStringLiteral("x"));
    int clicks = 0;
    QObject::connect(&label, &wizard::LinkLabel::clicked, [&] { ++clicks; });
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    // A press alone counts as the click; no release is sent.
    QApplication::sendEvent(&label, &press);
    EXPECT_EQ(clicks, 1);
}

// No lines give 0, and 300 wide letters stop at the cap even with a short line beside them. Markup
// is not measured: "<b>ab</b>" is as wide as plain "ab".
TEST_F(WizardWidgets, TooltipWidthIsTheWidestLineCappedAt400) {
    TooltipLabel empty(QList<QString>{});
    EXPECT_EQ(empty.lineWidth(), 0);
    TooltipLabel wide(QList<QString>{QString(300, QLatin1Char('w')), QStringLiteral("<b>short</b>")});
    EXPECT_EQ(wide.lineWidth(), 400);
    TooltipLabel narrow(QList<QString>{QStringLiteral("<b>ab</b>")});
    EXPECT_EQ(narrow.lineWidth(), TooltipLabel::plainTextWidth(QStringLiteral("ab")));
}

TEST_F(WizardWidgets, TooltipOpensLeftAndAboveNearTheScreenEdges) {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QWidget window(nullptr, Qt::FramelessWindowHint);
    // Frameless and exactly as large as the screen, so a label's place in the window is also its
    // place relative to the screen edges.
    window.setGeometry(screen);
    auto* nearCorner =
        new TooltipLabel(QList<QString>{QStringLiteral("line one"), QStringLiteral("line two")}, &window);
    // Ten pixels from the right and bottom edges, which leaves no room for a tip on either side.
    nearCorner->setGeometry(screen.width() - 10, screen.height() - 10, 5, 5);
    auto* inMiddle = new TooltipLabel(QList<QString>{QStringLiteral("line one")}, &window);
    inMiddle->setGeometry(100, 100, 5, 5);
    window.show();
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));

    QApplication::sendEvent(inMiddle, &enter);
    const QPoint m = inMiddle->mapToGlobal(QPoint(0, 0));
    EXPECT_TRUE(inMiddle->tipWindow()->isVisible());
    // With room to spare, the tip starts at the label's left edge, 36 below its top. At a DPI
    // factor of 1, a label at (100, 100) puts the tip at (100, 136).
    EXPECT_EQ(inMiddle->tipWindow()->pos(), QPoint(px(m.x()), px(m.y() + 36)));

    QApplication::sendEvent(nearCorner, &enter);
    const QPoint c = nearCorner->mapToGlobal(QPoint(0, 0));
    const QSize tip = nearCorner->tipWindow()->size();
    // Near the corner the tip's own size is subtracted instead. At a factor of 1, a 60 by 30 tip
    // for a label at (790, 790) would open at (730, 760).
    EXPECT_EQ(nearCorner->tipWindow()->pos(), QPoint(px(c.x() - tip.width()), px(c.y() - tip.height())));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(nearCorner, &leave);
    EXPECT_FALSE(nearCorner->tipWindow()->isVisible());
}

// The size hint depends on the current width, so each resize must come before the hint is read:
// the hint keeps the width and adapts the height to the wrapped lines.
TEST_F(WizardWidgets, WordWrapLabelGrowsAsItNarrows) {
    ClickableWordWrapLabel label(
        QStringLiteral("A sentence long enough to wrap onto several lines when the label is narrow."));
    label.resize(600, 20);
    const int wide = label.sizeHint().height();
    label.resize(120, 20);
    const int narrow = label.sizeHint().height();
    EXPECT_EQ(label.sizeHint().width(), 120);
    EXPECT_GT(narrow, wide);
}

// Return must leave the window open, then Escape closes it. The labels are looked up by object
// name, so renaming those objects breaks the lookups.
TEST_F(WizardWidgets, AboutWindowClosesOnEscapeOnly) {
    AboutWindow about;
    about.show();
    QKeyEvent other(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(&about, &other);
    EXPECT_TRUE(about.isVisible());
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&about, &escape);
    EXPECT_FALSE(about.isVisible());
    auto* version = about.findChild<QLabel*>(QStringLiteral("about_version"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->text(), QStringLiteral("Version: 3.2.3-5557"));
    auto* terms = about.findChild<wizard::LinkLabel*>(QStringLiteral("about_terms"));
    ASSERT_NE(terms, nullptr);
    EXPECT_EQ(terms->toolTip(), QString::fromUtf8(AboutWindow::kTermsLink));
    EXPECT_EQ(about.windowTitle(), StrTable::LoadStr(StrTable::app_name));
    EXPECT_EQ(about.windowModality(), Qt::ApplicationModal);
}

TEST_F(WizardWidgets, OfflineHelpWindowIsWindowModalAndFixed) {
    OfflineHelpWindow help;
    EXPECT_EQ(help.windowModality(), Qt::WindowModal);
    // This constraint ties the window to its layout's size hint, so the user cannot resize it.
    EXPECT_EQ(help.layout()->sizeConstraint(), QLayout::SetFixedSize);
    EXPECT_NE(help.findChild<QLabel*>(), nullptr);
}

TEST_F(WizardWidgets, DisplayLabelRow) {
    DisplayLabel row;
    row.setDescription(QStringLiteral("Task name"));
    row.setValue(QStringLiteral("Studio"));
    row.setMinHeight(40);
    row.setSpacing(12);
    EXPECT_EQ(row.description()->text(), QStringLiteral("Task name"));
    EXPECT_EQ(row.value()->text(), QStringLiteral("Studio"));
    // The setters take 72-dpi lengths while Qt reports real pixels, so the expected values are
    // scaled and the arguments above are not.
    EXPECT_EQ(row.value()->minimumHeight(), px(40));
    EXPECT_EQ(row.layout()->spacing(), px(12));
    EXPECT_TRUE(row.value()->wordWrap());
}

// A page that overrides only its id never blocks a step of the frame.
class PlainPage : public WizardPage {
public:
    int currId() override { return 7; }
};

// The base class gives -1 as its id and answers true to both initializing and validating, so a
// page need only override the steps where it has something to check.
TEST_F(WizardWidgets, PageBaseNeverBlocks) {
    WizardPage base;
    PlainPage page;
    EXPECT_EQ(base.currId(), -1);
    EXPECT_EQ(page.currId(), 7);
    EXPECT_TRUE(page.initializePage());
    EXPECT_TRUE(page.validatePage());
    page.cleanUpPage();
    // Called through the base pointer to prove that the override is reached virtually, as it is
    // for code that knows pages only as WizardPage.
    WizardPage* asBase = &page;
    EXPECT_EQ(asBase->currId(), 7);
}

TEST_F(WizardWidgets, ScaledPixmapKeepsTheAspectRatio) {
    QPixmap source(100, 50);
    source.fill(Qt::red);
    const DPIinfo& dpi = DPIinfo::getInstance();
    // The side is multiplied by both the DPI factor and the device pixel ratio. With both at 1,
    // the 100 by 50 source fitted into 20 becomes 20 by 10, and into 40 by 40 it becomes 40 by 20.
    const int side = static_cast<int>(20 * dpi.getDPI() * dpi.getDPR());
    EXPECT_EQ(scaledPixmap(source, 20).size(), QSize(side, side / 2));
    const int box = static_cast<int>(40 * dpi.getDPI() * dpi.getDPR());
    EXPECT_EQ(scaledPixmap(source, 40, 40).size(), QSize(box, box / 2));
}

// A cut picture fades out at the bottom of its view while more lies below.
TEST_F(WizardWidgets, ScrollFadeShowsWhileMoreLiesBelow) {
    QScrollArea area;
    area.setFixedSize(200, 100);
    auto* tall = new QWidget;
    // Four times the height of the area, so there is something to scroll. The scroll area takes
    // ownership of the widget.
    tall->setFixedSize(180, 400);
    area.setWidget(tall);
    auto* fade = new ScrollFade(&area);
    area.show();
    // Lets the show and layout events through, so that the scroll range is settled before the fade
    // is examined.
    QCoreApplication::processEvents();
    EXPECT_TRUE(fade->isVisible());
    EXPECT_EQ(fade->geometry().bottom(), area.viewport()->geometry().bottom());
    // At the very end nothing lies below, so the fade goes; scrolling back to the top must bring
    // it back.
    area.verticalScrollBar()->setValue(area.verticalScrollBar()->maximum());
    EXPECT_FALSE(fade->isVisible());
    area.verticalScrollBar()->setValue(0);
    EXPECT_TRUE(fade->isVisible());
    tall->setFixedSize(180, 50);  // everything fits: nothing to hint at
    QCoreApplication::processEvents();
    EXPECT_FALSE(fade->isVisible());
}

}  // namespace
