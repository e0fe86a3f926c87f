/*
 * Runs a fixed-size dialog around a body widget that the caller supplies; Return and Escape in the
 * body take the same path as the OK and Cancel buttons. OK asks the body whether its input is
 * acceptable, announces the click and then covers the dialog with a processing sheet, which
 * quitMask() or quit() ends. The veil around that sheet is made on first use, and m_quit tells
 * slotOk() that a listener has already ended the dialog.
 */
#include "recovery-mac/widgets/user-input-dialog.h"

#include <QBoxLayout>
#include <QColor>
#include <QPalette>

#include "recovery-mac/strings/str-table.h"
#include "tarvkel-qt/dpiinfo.h"
#include "tarvkel-qt/stylemanager.h"
#include "tarvkel-qt/tarvsheet.h"

namespace {
int px(double length) { return DPIinfo::getInstance().scaled(length); }
const QColor kMaskColor(0, 0, 0, 20);

void whiteBackground(QWidget* w) {
    QPalette pal = w->palette();
    // Set for all colour groups, so the background stays white when the window is inactive or
    // disabled.
    pal.setBrush(QPalette::All, w->backgroundRole(), QBrush(QColor(QStringLiteral("white"))));
    w->setPalette(pal);
}
}  // namespace

bool UserInputWidget::validate() {
    if (internalValidate()) return true;
    performValidateFail();
    return false;
}

// The base handler is not called, so the event stays accepted and goes no further. QDialog would
// otherwise see Escape itself and reject without sigCancelClicked.
void UserInputWidget::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            emit sigEnterPressed();
            break;
        case Qt::Key_Escape:
            emit sigEscPressed();
            break;
        default:
            break;
    }
}

UserInputDialog::UserInputDialog(UserInputWidget* input, QWidget* parent) : QDialog(parent), m_input(input) {
    m_description = new QLabel(StrTable::LoadStr(StrTable::desc_input_admin), this);
    m_description->setWordWrap(true);
    m_ok = new TarvButton(StrTable::LoadStr(StrTable::btn_ok), TarvButton::Apply);
    m_cancel = new TarvButton(StrTable::LoadStr(StrTable::btn_cancel), TarvButton::Cancel);

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch();
    buttons->addWidget(m_ok, 2);
    buttons->addSpacing(px(8));
    buttons->addWidget(m_cancel, 2);

    auto* main = new QVBoxLayout(this);
    main->setSpacing(0);
    main->addWidget(m_description);
    main->addSpacing(px(8));
    // Adding the body to the layout makes it a child of the dialog, which then deletes it; the
    // caller must not.
    main->addWidget(m_input);
    main->addStretch();
    main->addLayout(buttons);

    connect(m_ok, &QPushButton::clicked, this, &UserInputDialog::slotOk);
    connect(m_cancel, &QPushButton::clicked, this, &UserInputDialog::slotCancel);
    connect(m_input, &UserInputWidget::sigEnterPressed, this, &UserInputDialog::slotOk);
    connect(m_input, &UserInputWidget::sigEscPressed, this, &UserInputDialog::slotCancel);

    whiteBackground(this);
    setFixedSize(px(500), px(200));

    m_mask =
        new TarvMessageSheet(TarvMessageSheet::Processing, StrTable::LoadStr(StrTable::desc_processing), this, true);
    m_mask->hide();
}

void UserInputDialog::setDescription(const QString& text) {
    m_description->setText(text);
    if (text.isEmpty()) m_description->hide();
}

void UserInputDialog::wrapMask() {
    if (m_masked) return;  // one veil for the dialog's one sheet
    TarvMask::createMask(m_mask, this, kMaskColor);
    m_masked = true;
}

int UserInputDialog::createMask() {
    wrapMask();
    return m_mask->exec();
}

void UserInputDialog::quitMask() { m_mask->quit(); }

void UserInputDialog::quit() {
    m_mask->quit();
    m_quit = true;
    close();
}

void UserInputDialog::slotOk() {
    if (!m_input->internalValidate()) {
        m_input->performValidateFail();
        return;
    }
    wrapMask();
    emit sigOkClicked();
    // A directly connected listener may do all its work inside the signal and call quit() there.
    // Showing the sheet after that would start it on a dialog that is already closed.
    if (m_quit) return;
    m_mask->setBlockWindowButton(true);
    m_mask->showSheet();
}

void UserInputDialog::slotCancel() {
    // The dialog is hidden and its result set to Rejected before the signal goes out, so listeners
    // find it already dismissed.
    reject();
    emit sigCancelClicked();
}

FullDiskAccessWarnWidget::FullDiskAccessWarnWidget(QWidget* parent) : UserInputWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    auto* reason = new QLabel(StrTable::LoadStr(StrTable::mac_fda_enable), this);
    auto* detail = new QLabel(StrTable::LoadStr(StrTable::mac_summary_fda_enable_detail), this);
    for (QLabel* label : {reason, detail}) {
        label->setStyleSheet(getStyleSheet("normal_text"));
        label->setWordWrap(true);
        layout->addWidget(label);
    }
    whiteBackground(this);
}
