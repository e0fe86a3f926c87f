/*
 * Asks for one line of text on a sheet with Ok and Discard. TarvInputSheetPrivate builds the look
 * and layout, while TarvInputSheet runs the cycle of showing and closing. showSheet() and exec()
 * both show the sheet, watch its window through an event filter and hold the keyboard; only exec()
 * also holds the window's close button and waits in a loop. A button click and quit() both end in
 * done(), which undoes these steps and emits finished.
 */
#include "tarvinputsheet.h"

#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextDocumentFragment>
#include <QVBoxLayout>

#include "componentstrings.h"
#include "dpiinfo.h"
#include "stylemanager.h"
#include "tarvlabel.h"
#include "tarvmessagesheet.h"
#include "private/closebuttonhold.h"

namespace {
int scaled(int v) { return DPIinfo::getInstance().scaled(v); }
}  // namespace

// A child of the sheet, so it is deleted only after the body of the sheet's destructor, which
// still uses m_d.
class TarvInputSheetPrivate : public QObject {
public:
    explicit TarvInputSheetPrivate(TarvInputSheet* owner)
        : QObject(owner),
          owner(owner),
          promptLabel(new MessageLabel(owner)),
          lineEdit(new QLineEdit(owner)),
          buttonBox(new QDialogButtonBox(owner)),
          buttonStyle(new DialogButtonBoxStyle(QDialogButtonBox::MacLayout)) {
        // QWidget::setStyle does not take ownership, so the style needs this parent to be freed.
        buttonStyle->setParent(this);
    }

    void initialize();
    void setupLayout();
    int getPreferredWidth() const;
    // The button box is reached through these alone.
    void setStandardButtons(QDialogButtonBox::StandardButtons buttons) { buttonBox->setStandardButtons(buttons); }
    // Null when the sheet has no such button.
    QPushButton* button(QMessageBox::StandardButton which) const {
        // Both enums give a button the same value, so the cast through int keeps its meaning: Ok
        // is 0x00000400 in each.
        return buttonBox->button(QDialogButtonBox::StandardButton(int(which)));
    }

    TarvInputSheet* owner;
    MessageLabel* promptLabel;
    QLineEdit* lineEdit;
    QDialogButtonBox* buttonBox;
    DialogButtonBoxStyle* buttonStyle;
    void* platformSlot = nullptr;
    // Turns null when the window is destroyed, so the filter is not removed from a dead window.
    QPointer<QWidget> filteredWindow;
    QPointer<QWidget> closeButtonWindow;  // the window whose close button this sheet holds
};

void TarvInputSheetPrivate::initialize() {
    const ComponentStrings& strings = ComponentStrings::getInstance();
    // Must come first: until the buttons are made button() returns null, and the lines below use
    // ok and discard unchecked.
    setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Discard);
    // Captions only, as on the message sheet; the platform's stock icons do not fit the look.
    for (QAbstractButton* b : buttonBox->buttons())
        b->setIcon(QIcon());
    QPushButton* ok = button(QMessageBox::Ok);
    ok->setText(strings.getString(QStringLiteral("ok")));
    ok->setDefault(true);
    ok->setStyleSheet(getStyleSheet("component.apply_button"));
    QPushButton* discard = button(QMessageBox::Discard);
    discard->setText(strings.getString(QStringLiteral("cancel")));
    discard->setStyleSheet(getStyleSheet("component.cancel_button"));
    // The buttons stand and look as on the message sheets: Discard left of Ok.
    for (QPushButton* b : {ok, discard}) {
        b->setFixedHeight(scaled(32));
        b->setMinimumWidth(scaled(100));
    }
    buttonBox->setStyle(buttonStyle);
    owner->setStyleSheet(getStyleSheet("component.message_sheet_other"));
    QObject::connect(buttonBox, &QDialogButtonBox::clicked, owner, &TarvInputSheet::buttonClick, Qt::UniqueConnection);
    setupLayout();
}

// Works in unscaled units: 40 less than a parent narrower than 520, else 480. A width of 400 gives
// 360; a parent 780 wide with getDPI() at 1.5 counts as 520 and gives 480.
int TarvInputSheetPrivate::getPreferredWidth() const {
    QWidget* parent = owner->parentWidget();
    const double w = parent ? parent->width() / DPIinfo::getInstance().getDPI() : 0.0;
    return w < 520 ? static_cast<int>(w - 40) : 480;
}

void TarvInputSheetPrivate::setupLayout() {
    // A widget takes no second layout, so the old one goes first on each run. The prompt, line
    // edit and button box survive it, being children of the owner.
    delete owner->layout();
    auto* main = new QVBoxLayout(owner);
    main->setContentsMargins(scaled(10), scaled(10), scaled(10), scaled(10));
    main->setSpacing(0);
    lineEdit->setFixedHeight(scaled(28));
    lineEdit->setStyleSheet(getStyleSheet("component.lineedit"));
    main->addWidget(promptLabel);
    main->addSpacing(scaled(8));
    main->addWidget(lineEdit);
    if (!buttonBox->buttons().isEmpty()) {
        main->addSpacing(scaled(24));
        main->addWidget(buttonBox);
    }
    owner->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Maximum);
    owner->setFixedWidth(scaled(getPreferredWidth()));
    owner->updateGeometry();
    owner->adjustSize();
}

TarvInputSheet::TarvInputSheet(QWidget* parent) : TarvSheet(parent), m_d(new TarvInputSheetPrivate(this)) {
    m_d->initialize();
    m_blockWindowButton = true;
}

TarvInputSheet::TarvInputSheet(const QString& text, QWidget* parent)
    : TarvSheet(parent), m_d(new TarvInputSheetPrivate(this)) {
    m_d->initialize();
    setText(text);
    m_blockWindowButton = true;
}

// Covers a sheet destroyed while it still shows, when done() has not yet cleared the two window
// pointers.
TarvInputSheet::~TarvInputSheet() {
    if (m_d->closeButtonWindow) tarvkel::releaseCloseButton(this, m_d->closeButtonWindow, &m_d->platformSlot);
    if (m_d->filteredWindow) m_d->filteredWindow->removeEventFilter(this);
}

void TarvInputSheet::setText(const QString& text) {
    // The accessible name is the prompt with its tags dropped and each run of white space cut to
    // one space.
    setAccessibleName(QTextDocumentFragment::fromHtml(text).toPlainText().simplified());
    m_d->promptLabel->setText(
        DPIinfo::getInstance().getScaledStyleSheet(QStringLiteral("<p style='line-height: 20px;'>%1</p>").arg(text)));
    m_d->promptLabel->setWordWrap(true);
    m_d->promptLabel->setAlignment(Qt::AlignTop);
    m_d->promptLabel->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Maximum);
    // New text can need another height, so the layout and size are worked out again.
    m_d->setupLayout();
}

QLineEdit* TarvInputSheet::getLineEdit() { return m_d->lineEdit; }

QString TarvInputSheet::getContent() const { return m_d->lineEdit->text(); }

QAbstractButton* TarvInputSheet::button(QMessageBox::StandardButton which) const { return m_d->button(which); }

void TarvInputSheet::setDefaultButton(QPushButton* button) {
    if (button != nullptr) button->setDefault(true);
}

void TarvInputSheet::setBlockWindowButton(bool block) { m_blockWindowButton = block; }

void TarvInputSheet::showSheet() {
    show();
    // The sheet may stand in another window than at the last showing, so the old filter goes
    // first.
    if (m_d->filteredWindow) m_d->filteredWindow->removeEventFilter(this);
    m_d->filteredWindow = window();
    window()->installEventFilter(this);
    holdKeyboard();
    m_d->lineEdit->setFocus(Qt::OtherFocusReason);
}

int TarvInputSheet::exec() {
    if (!windowShown()) return 0;
    show();
    // Takes hold only once: running exec() again before done() must not overwrite the slot that
    // the release needs.
    if (m_blockWindowButton && !m_d->closeButtonWindow) {
        m_d->closeButtonWindow = window();
        tarvkel::holdCloseButton(this, window(), &m_d->platformSlot);
    }
    if (m_d->filteredWindow) m_d->filteredWindow->removeEventFilter(this);
    m_d->filteredWindow = window();
    window()->installEventFilter(this);
    holdKeyboard();
    setFocus(Qt::TabFocusReason);
    m_d->lineEdit->setFocus(Qt::OtherFocusReason);
    return runLoop();
}

void TarvInputSheet::done(int ret) {
    if (m_d->closeButtonWindow) {
        tarvkel::releaseCloseButton(this, m_d->closeButtonWindow, &m_d->platformSlot);
        m_d->closeButtonWindow = nullptr;
    }
    endLoop(ret);
    if (m_d->filteredWindow) m_d->filteredWindow->removeEventFilter(this);
    m_d->filteredWindow = nullptr;
    releaseKeyboard();
    hide();
    // Comes last, so receivers find the sheet hidden and the keyboard released.
    emit finished(ret);
}

void TarvInputSheet::quit() { done(0); }

// The button's own value becomes the result, Ok as 0x00000400; a button that is not a standard one
// gives 0, the same as quit().
void TarvInputSheet::buttonClick(QAbstractButton* which) { done(m_d->buttonBox->standardButton(which)); }

bool TarvInputSheet::eventFilter(QObject* watched, QEvent* event) {
    // Keys go by the rules of the keyboard the sheet holds while it shows.
    Q_UNUSED(watched);
    if (m_blockWindowButton && event->type() == QEvent::Close) {
        // Both steps are needed: returning true keeps the event from the window, and ignore()
        // refuses the close, since a close event starts out accepted.
        event->ignore();
        return true;
    }
    return false;
}

QAbstractButton* TarvInputSheet::keyDefaultButton() const { return m_d->button(QMessageBox::Ok); }

QAbstractButton* TarvInputSheet::keyRejectButton() const { return m_d->button(QMessageBox::Discard); }
