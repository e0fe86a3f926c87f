// Sheets, masks, message boxes and the window's close button.
#include <gtest/gtest.h>

#include <objc/objc-standin.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QCloseEvent>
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

constexpr int kOk = QMessageBox::Ok;            // 0x00000400
constexpr int kDiscard = QMessageBox::Discard;  // 0x00800000
constexpr int kApply = QMessageBox::Apply;      // 0x02000000
constexpr int kReset = QMessageBox::Reset;      // 0x04000000
constexpr int kCancel = QMessageBox::Cancel;    // 0x00400000

int scaled(int v) { return DPIinfo::getInstance().scaled(v); }

// MessageLabel has no meta-object of its own, so it is found by its C++ type.
QList<MessageLabel*> messageLabels(QWidget* root) {
    QList<MessageLabel*> out;
    for (QLabel* l : root->findChildren<QLabel*>()) {
        if (auto* m = dynamic_cast<MessageLabel*>(l)) out.append(m);
    }
    return out;
}

// A window that counts the key presses that reach it.
class Window : public QWidget {
public:
    int keys = 0;

protected:
    void keyPressEvent(QKeyEvent*) override { ++keys; }
};

class Sheets : public ::testing::Test {
protected:
    void SetUp() override {
        tarvkel_test::setUpLibrary(m_userData.path());
        objc_standin::reset();
        m_window = new Window;
        m_window->resize(scaled(600), scaled(400));
        m_window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window));
    }
    void TearDown() override { delete m_window.data(); }

    TarvMessageSheet* masked(TarvMessageSheet::MessageType type, const QString& text = "Message text") {
        auto* sheet = new TarvMessageSheet(type, text, m_window.data());
        TarvMask::createMask(sheet, m_window, QColor(0, 0, 0, 20));
        return sheet;
    }
    bool closeButtonEnabled() const { return objc_standin::windowButtonEnabled(m_window->windowHandle()->winId(), 0); }
    // A close request from the window system (the title bar's close button).
    bool systemClose() {
        QCloseEvent close;
        QCoreApplication::sendEvent(m_window->windowHandle(), &close);
        return !m_window->isVisible();
    }

    QTemporaryDir m_userData;
    QPointer<Window> m_window;
};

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
    const QMap<int, QString> captions{{kOk, "OK"}, {kApply, "OK"}, {kDiscard, "Cancel"}, {kReset, "reset"}};
    for (const TypeCase& c : cases) {
        TarvMessageSheet sheet(c.type, "text", m_window.data());
        for (int b : {kOk, kApply, kDiscard, kReset}) {
            QAbstractButton* button = sheet.button(QMessageBox::StandardButton(b));
            ASSERT_EQ(button != nullptr, c.buttons.contains(b)) << c.type << " button " << b;
            if (button == nullptr) continue;
            const QString expected =
                (c.type == TarvMessageSheet::Upgrade && b == kApply) ? "wizard_client_upgrade" : captions[b];
            EXPECT_EQ(button->text(), expected) << c.type;
            EXPECT_TRUE(button->icon().isNull());
            EXPECT_EQ(button->minimumHeight(), scaled(32));
            EXPECT_EQ(button->maximumHeight(), scaled(32));
            EXPECT_EQ(button->minimumWidth(), scaled(100));
        }
        EXPECT_EQ(sheet.styleSheet(), getStyleSheet(c.section)) << c.type;
        EXPECT_TRUE(sheet.blockWindowButton());
    }
}

TEST_F(Sheets, ButtonsStandInWindowsOrder) {
    TarvMessageSheet* sheet = masked(TarvMessageSheet::QuestionWithReset);
    later([&] {
        const int reset = sheet->button(QMessageBox::Reset)->geometry().x();
        const int discard = sheet->button(QMessageBox::Discard)->geometry().x();
        const int apply = sheet->button(QMessageBox::Apply)->geometry().x();
        EXPECT_LT(reset, discard);
        EXPECT_LT(discard, apply);
        sheet->quit();
    });
    EXPECT_EQ(sheet->exec(), 0);
}

struct KeyCase {
    TarvMessageSheet::MessageType type;
    Qt::Key key;
    int result;  // -1: the key is ignored and the sheet keeps running
};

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
        QSignalSpy finished(sheet, &TarvSheet::finished);
        bool stillRunning = false;
        later([&] {
            QTest::keyClick(m_window.data(), c.key);
            stillRunning = sheet->isVisible();
            if (stillRunning) sheet->quit();
        });
        const int ret = sheet->exec();
        EXPECT_EQ(ret, c.result == -1 ? 0 : c.result) << c.type << " key " << c.key;
        EXPECT_EQ(stillRunning, c.result == -1) << c.type << " key " << c.key;
        EXPECT_EQ(finished.count(), 1);
        EXPECT_EQ(m_window->keys, 0) << "keys under a running sheet never reach the window";
        delete sheet;
    }
}

TEST_F(Sheets, CloseButtonBlockedWhileRunningAndBackAfter) {
    TarvMessageSheet* sheet = masked(TarvMessageSheet::Question);
    EXPECT_TRUE(closeButtonEnabled());
    bool enabledWhileRunning = true;
    bool closedWhileRunning = true;
    bool widgetCloseWhileRunning = true;
    later([&] {
        enabledWhileRunning = closeButtonEnabled();
        closedWhileRunning = systemClose();
        widgetCloseWhileRunning = m_window->close();
        sheet->button(QMessageBox::Apply)->click();
    });
    EXPECT_EQ(sheet->exec(), kApply);
    EXPECT_FALSE(enabledWhileRunning);
    EXPECT_FALSE(closedWhileRunning);
    EXPECT_FALSE(widgetCloseWhileRunning);
    EXPECT_TRUE(m_window->isVisible());
    EXPECT_TRUE(closeButtonEnabled());
    EXPECT_TRUE(systemClose()) << "after the answer the window closes";
}

TEST_F(Sheets, WithoutBlockingTheCloseButtonIsLeftAlone) {
    TarvMessageSheet* sheet = masked(TarvMessageSheet::Information);
    sheet->setBlockWindowButton(false);
    later([&] { sheet->quit(); });
    sheet->exec();
    EXPECT_EQ(objc_standin::setEnabledCount(), 0);
}

TEST_F(Sheets, CloseButtonCallIgnoresWindowsNeverShown) {
    QWidget hidden;
    QLabel child(&hidden);
    WNAPISetCloseButtonOfWindowEnable(&child, false, nullptr);
    EXPECT_EQ(objc_standin::setEnabledCount(), 0);
    hidden.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&hidden));
    void* slot = nullptr;
    WNAPISetCloseButtonOfWindowEnable(&child, false, &slot);
    EXPECT_FALSE(objc_standin::windowButtonEnabled(hidden.windowHandle()->winId(), 0));
    EXPECT_TRUE(objc_standin::windowButtonEnabled(hidden.windowHandle()->winId(), 1)) << "minimise is not touched";
    EXPECT_EQ(slot, nullptr);
    // Without any sheet, the window system's close request is refused too.
    QCloseEvent refused;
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
    auto* mask = qobject_cast<TarvMask*>(sheet->parentWidget());
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask->color(), QColor(0, 0, 0, 20));
    EXPECT_EQ(mask->palette().brush(QPalette::Active, QPalette::Window).color(), QColor(0, 0, 0, 20));
    EXPECT_TRUE(mask->autoFillBackground());
    EXPECT_FALSE(mask->isVisible()) << "created hidden";
    EXPECT_EQ(mask->size(), m_window->size());

    sheet->showSheet();
    EXPECT_TRUE(mask->isVisible());
    m_window->resize(scaled(900), scaled(700));
    ASSERT_TRUE(waitFor([&] { return mask->size() == m_window->size(); }));
    ASSERT_TRUE(waitFor([&] { return qAbs(sheet->geometry().center().x() - mask->rect().center().x()) <= 1; }));
    EXPECT_LE(qAbs(sheet->geometry().center().y() - mask->rect().center().y()), 1);

    sheet->hide();
    EXPECT_FALSE(mask->isVisible());
    // Resized while the sheet is closed: the veil fits the window when it shows again.
    m_window->resize(scaled(640), scaled(420));
    ASSERT_TRUE(waitFor([&] { return m_window->size() == QSize(scaled(640), scaled(420)); }));
    sheet->show();
    EXPECT_TRUE(mask->isVisible());
    EXPECT_EQ(mask->size(), m_window->size());

    // The veil goes with its sheet.
    QPointer<TarvMask> guard(mask);
    delete sheet;
    ASSERT_TRUE(waitFor([&] { return guard.isNull(); }));
}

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
    EXPECT_EQ(finished.at(0).at(0).toInt(), 0);
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_FALSE(sheet->parentWidget()->isVisible()) << "the veil hides with the sheet";
    QTest::keyClick(m_window.data(), Qt::Key_Return);
    EXPECT_EQ(m_window->keys, 1) << "the sheet no longer filters the window";
    // The busy sheet can run again.
    later([&] { sheet->quit(); });
    EXPECT_EQ(sheet->exec(), 0);
    later([&] { sheet->quit(); });
    EXPECT_EQ(sheet->exec(), 0);
}

TEST_F(Sheets, NestedSheetsKeepTheCloseButtonUntilTheOuterEnds) {
    TarvMessageSheet* outer = masked(TarvMessageSheet::Question, "outer");
    int innerResult = -1;
    bool enabledBetween = true;
    later([&] {
        TarvMessageSheet* inner = masked(TarvMessageSheet::Question, "inner");
        later([&] { QTest::keyClick(m_window.data(), Qt::Key_Return); });
        innerResult = inner->exec();
        delete inner;
        enabledBetween = closeButtonEnabled();
        later([&] { QTest::keyClick(m_window.data(), Qt::Key_Escape); });
    });
    EXPECT_EQ(outer->exec(), kDiscard);
    EXPECT_EQ(innerResult, kApply) << "the inner sheet takes the keys while it runs";
    EXPECT_FALSE(enabledBetween) << "the outer sheet still runs";
    EXPECT_TRUE(closeButtonEnabled());
}

TEST_F(Sheets, WindowDestroyedWhileRunningEndsTheLoop) {
    TarvMessageSheet* sheet = masked(TarvMessageSheet::Question);
    QPointer<TarvMessageSheet> guard(sheet);
    later([&] { delete m_window.data(); });
    EXPECT_EQ(sheet->exec(), 0);
    EXPECT_TRUE(guard.isNull()) << "the sheet went with its window";
}

TEST_F(Sheets, MessageFunctionWindowDestroyedWhileRunning) {
    later([&] { delete m_window.data(); });
    EXPECT_EQ(showConfirmMsg("title", "text", m_window.data(), true), 0);
}

TEST_F(Sheets, DoubleConfirmationGuardsApply) {
    TarvMessageSheet* sheet = masked(TarvMessageSheet::WarningQuestion);
    sheet->setDoubleConfirmCheckBox(true, "I understand that the disk is erased");
    QAbstractButton* apply = sheet->button(QMessageBox::Apply);
    ASSERT_NE(apply, nullptr);
    auto* box = sheet->findChild<QCheckBox*>();
    auto* caption = sheet->findChild<ClickableLabel*>();
    ASSERT_NE(box, nullptr);
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->text(), "I understand that the disk is erased");
    later([&] {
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
    TarvMessageSheet custom(TarvMessageSheet::Question, "Erase?", MsgBoxCustomBtnText("Erase", "Keep"),
                            m_window.data());
    EXPECT_EQ(custom.button(QMessageBox::Apply)->text(), "Erase");
    EXPECT_EQ(custom.button(QMessageBox::Discard)->text(), "Keep");
    custom.setMessageType(TarvMessageSheet::Question);
    EXPECT_EQ(custom.button(QMessageBox::Apply)->text(), "OK") << "custom texts do not survive a rebuild";

    TarvMessageSheet sheet(TarvMessageSheet::Information, "first line", "more detail", m_window.data());
    sheet.show();
    const int withText = sheet.sizeHint().height();
    sheet.setText(QString());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_LT(sheet.sizeHint().height(), withText);
    EXPECT_EQ(messageLabels(&sheet).size(), 1) << "only the informative label remains";
}

TEST_F(Sheets, IconCanBeHidden) {
    TarvMessageSheet sheet(TarvMessageSheet::Information, "text", m_window.data(), false);
    sheet.show();
    QLabel* icon = nullptr;
    for (QLabel* l : sheet.findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (dynamic_cast<MessageLabel*>(l) == nullptr) icon = l;
    }
    ASSERT_NE(icon, nullptr);
    EXPECT_FALSE(icon->isVisible());
    sheet.setIconVisible(true);
    EXPECT_TRUE(icon->isVisible());
    EXPECT_FALSE(icon->pixmap().isNull());
}

TEST_F(Sheets, WidthFollowsTheParent) {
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

TEST_F(Sheets, TabStaysInsideTheSheet) {
    TarvMessageSheet* sheet = masked(TarvMessageSheet::Question);
    auto* outside = new QLineEdit(m_window.data());
    outside->show();
    later([&] {
        QTest::keyClick(m_window.data(), Qt::Key_Tab);
        QWidget* focus = QApplication::focusWidget();
        EXPECT_TRUE(focus != nullptr && sheet->isAncestorOf(focus)) << "Tab lands in the sheet";
        QTest::keyClick(m_window.data(), Qt::Key_Backtab);
        focus = QApplication::focusWidget();
        EXPECT_TRUE(focus != nullptr && sheet->isAncestorOf(focus)) << "Backtab lands in the sheet";
        sheet->quit();
    });
    sheet->exec();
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
            QTest::keyClicks(sheet->getLineEdit(), "123456");
            QTest::keyClick(m_window.data(), c.key);
        });
        EXPECT_EQ(sheet->exec(), c.result);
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
    MessageLabel* prompt = labels.isEmpty() ? nullptr : labels.first();
    ASSERT_NE(prompt, nullptr);
    EXPECT_TRUE(prompt->text().contains(QString("line-height: %1px").arg(scaled(20)))) << prompt->text().toStdString();
    EXPECT_TRUE(prompt->text().contains(QString("font-size: %1px").arg(scaled(10))));
}

// ---- Message box functions ----

TEST_F(Sheets, ConfirmWithParentUsesASheet) {
    later([&] {
        auto* sheet = m_window->findChild<TarvMessageSheet*>();
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->button(QMessageBox::Apply)->text(), "Erase");
        EXPECT_EQ(m_window->windowTitle(), QString()) << "the title is shown nowhere";
        QTest::keyClick(m_window.data(), Qt::Key_Return);
    });
    EXPECT_EQ(showConfirmMsgCustomBtn("Title", "Erase the disk?", MsgBoxCustomBtnText("Erase", ""), m_window.data()),
              kApply);
    EXPECT_EQ(m_window->findChild<TarvMessageSheet*>(), nullptr) << "the sheet is gone after the call";
    EXPECT_EQ(m_window->findChild<TarvMask*>(), nullptr) << "and so is its veil";

    later([&] { QTest::keyClick(m_window.data(), Qt::Key_Escape); });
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
        EXPECT_EQ(messageLabels(sheet).size(), 2);
        QTest::keyClick(m_window.data(), Qt::Key_Space);
    });
    showWarningMsg("Title", "Warning", "Detail", m_window.data());
}

TEST_F(Sheets, ConfirmWithoutParentUsesAMessageBox) {
    struct Case {
        int click;
        int result;
    };
    for (const Case c : {Case{kApply, kApply}, Case{kCancel, kCancel}}) {
        later([&] {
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
    EXPECT_EQ(sheet.layout()->contentsMargins(), QMargins(scaled(20), 0, 0, scaled(30)));
    sheet.setWidth(400);
    EXPECT_EQ(sheet.maximumWidth(), scaled(424));
    sheet.setHeight(100);
    EXPECT_EQ(sheet.maximumHeight(), scaled(124));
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
    sheet.setDefaultButton(nullptr);
    EXPECT_TRUE(discard->isDefault());
}

TEST_F(Sheets, SheetFramesASingleWidget) {
    TarvInputSheet sheet(m_window.data());
    auto* extra = new QLabel("framed");
    sheet.setWidget(extra);
    EXPECT_EQ(extra->parentWidget(), &sheet);
    EXPECT_EQ(sheet.layout()->count(), 1);
}
