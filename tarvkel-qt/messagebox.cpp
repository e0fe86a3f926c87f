/*
 * Shows a modal message and blocks until it is answered. Without a parent, runBox builds a
 * QMessageBox on the stack; with one, a heap-allocated TarvMessageSheet goes to runSheet, which
 * puts a mask over the parent's window and runs the sheet there. The title is passed to the box
 * and not to the sheet. The confirm calls return the result of exec, while the info, warning and
 * upgrading calls drop it. Both routes run a nested event loop, so widgets, the parent among them,
 * can be destroyed before a call returns.
 */
#include "messagebox.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "componentstrings.h"
#include "stylemanager.h"

namespace {

// Black at alpha 20 of 255, about 8 percent opaque, so it dims the window without hiding it.
const QColor kVeil(0, 0, 0, 20);

QString caption(const char* key) { return ComponentStrings::getInstance().getString(QString::fromLatin1(key)); }

// The sheet lives on the heap: when the window goes away while it runs, the
// window frees it, and the caller must not free it a second time.
int runSheet(TarvMessageSheet* sheet, QWidget* parent) {
    // Turns null if the sheet is destroyed inside exec. Deleting a null pointer does nothing, so
    // the delete after exec fits both outcomes.
    QPointer<TarvMessageSheet> guard(sheet);
    TarvMask::createMask(sheet, parent->window(), kVeil);
    // Must be read before exec: afterwards the sheet may be gone, and asking it for its parent
    // would touch freed memory.
    QPointer<QWidget> mask = sheet->parentWidget();
    const int ret = sheet->exec();
    delete guard.data();
    // The veil and its window watcher go at once, not at the next turn of the loop.
    delete mask.data();
    return ret;
}

enum class BoxKind { Info, Warning, Upgrading, Confirm };

// The kind picks the icon and the style section, and texts is read for Confirm alone. The result
// is the value of the pressed standard button, so Confirm gives Apply or Cancel, and Escape counts
// as Cancel.
int runBox(BoxKind kind, const QString& title, const QString& text, const QString& informativeText,
           const MsgBoxCustomBtnText& texts, bool showIcon) {
    QMessageBox box;
    QMessageBox::Icon icon = QMessageBox::Information;
    const char* section = "component.info_message_box";
    switch (kind) {
        case BoxKind::Info:
            break;
        case BoxKind::Warning:
            icon = QMessageBox::Warning;
            section = "component.warning_message_box";
            break;
        case BoxKind::Upgrading:
            icon = QMessageBox::Warning;
            section = "component.upgrading_message_box";
            break;
        case BoxKind::Confirm:
            icon = QMessageBox::Question;
            section = "component.confirm_message_box";
            break;
    }
    if (showIcon) box.setIcon(icon);
    box.setWindowTitle(title);
    box.setText(text);
    if (!informativeText.isEmpty()) box.setInformativeText(informativeText);
    box.setStyleSheet(getStyleSheet(section));
    if (kind != BoxKind::Confirm) {
        box.setStandardButtons(QMessageBox::Ok);
        // Not null, because Ok was set just above. Replacing its text leaves it the standard
        // button, so exec still returns QMessageBox::Ok.
        QAbstractButton* ok = box.button(QMessageBox::Ok);
        ok->setText(caption("ok"));
        ok->setStyleSheet(getStyleSheet("component.apply_button"));
    } else {
        QAbstractButton* cancel = box.addButton(QMessageBox::Cancel);
        QAbstractButton* apply = box.addButton(QMessageBox::Apply);
        // An empty custom text falls back to the stock caption, separately for the two buttons: a
        // set acceptText with an empty rejectText shows the custom text beside the "cancel"
        // caption.
        apply->setText(texts.acceptText.isEmpty() ? caption("ok") : texts.acceptText);
        apply->setStyleSheet(getStyleSheet("component.apply_button"));
        cancel->setText(texts.rejectText.isEmpty() ? caption("cancel") : texts.rejectText);
        cancel->setStyleSheet(getStyleSheet("component.cancel_button"));
    }
    return box.exec();
}

}  // namespace

void showInfoMsg(const QString& title, const QString& text, QWidget* parent, bool showIcon) {
    if (parent == nullptr) {
        runBox(BoxKind::Info, title, text, QString(), MsgBoxCustomBtnText(), showIcon);
        return;
    }
    runSheet(new TarvMessageSheet(TarvMessageSheet::Information, text, parent, showIcon), parent);
}

void showWarningMsg(const QString& title, const QString& text, QWidget* parent, bool showIcon) {
    if (parent == nullptr) {
        runBox(BoxKind::Warning, title, text, QString(), MsgBoxCustomBtnText(), showIcon);
        return;
    }
    runSheet(new TarvMessageSheet(TarvMessageSheet::Warning, text, parent, showIcon), parent);
}

void showWarningMsg(const QString& title, const QString& text, const QString& informativeText, QWidget* parent,
                    bool showIcon) {
    if (parent == nullptr) {
        runBox(BoxKind::Warning, title, text, informativeText, MsgBoxCustomBtnText(), showIcon);
        return;
    }
    runSheet(new TarvMessageSheet(TarvMessageSheet::Warning, text, informativeText, parent, showIcon), parent);
}

// In the box this shares the Warning icon with showWarningMsg and differs in its style section.
void showUpgradingMsg(const QString& title, const QString& text, QWidget* parent, bool showIcon) {
    if (parent == nullptr) {
        runBox(BoxKind::Upgrading, title, text, QString(), MsgBoxCustomBtnText(), showIcon);
        return;
    }
    runSheet(new TarvMessageSheet(TarvMessageSheet::Upgrade, text, parent, showIcon), parent);
}

int showConfirmMsg(const QString& title, const QString& text, QWidget* parent, bool showIcon) {
    return showConfirmMsgCustomBtn(title, text, MsgBoxCustomBtnText(), parent, showIcon);
}

int showConfirmMsgCustomBtn(const QString& title, const QString& text, const MsgBoxCustomBtnText& texts,
                            QWidget* parent, bool showIcon) {
    if (parent == nullptr) return runBox(BoxKind::Confirm, title, text, QString(), texts, showIcon);
    return runSheet(new TarvMessageSheet(TarvMessageSheet::Question, text, texts, parent, showIcon), parent);
}
