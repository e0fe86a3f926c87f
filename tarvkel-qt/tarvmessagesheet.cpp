/*
 * Runs a message sheet over its window, from the choice of icon and buttons to the result. Each
 * constructor goes through construct(), where initialize() turns the type into icon, buttons and
 * styles and setupLayout() arranges them; setters that change the content run one of these two
 * again, so the layout is rebuilt rather than patched. exec() holds the window's close button,
 * filters the window and runs a local loop, while showSheet() goes without the loop. A button
 * click or quit() ends in done(), which undoes these holds, hides the sheet and emits finished().
 */
#include "tarvmessagesheet.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMovie>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTextDocumentFragment>
#include <QVBoxLayout>
#include <cmath>

#include "accessible.h"
#include "componentstrings.h"
#include "dpiinfo.h"
#include "imagemanager.h"
#include "stylemanager.h"
#include "tarvlabel.h"
#include "private/closebuttonhold.h"

int DialogButtonBoxStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                                    QStyleHintReturn* returnData) const {
    // Answers just the hint that sets the order of the buttons in a button box; the rest of the
    // look stays with the proxied style.
    if (hint == QStyle::SH_DialogButtonLayout) return m_layout;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

namespace {
// A rich text as a screen reader reads it.
QString plainText(const QString& text) { return QTextDocumentFragment::fromHtml(text).toPlainText().simplified(); }

int scaled(int v) { return DPIinfo::getInstance().scaled(v); }
QString caption(const char* key) { return ComponentStrings::getInstance().getString(QString::fromLatin1(key)); }

// What the icon of a sheet type says to a screen reader.
QString iconName(TarvMessageSheet::MessageType type) {
    const ComponentStrings& strings = ComponentStrings::getInstance();
    switch (type) {
        case TarvMessageSheet::Information:
        case TarvMessageSheet::Upgrade:
            return strings.getString(QStringLiteral("accessible_information"), QStringLiteral("Information"));
        case TarvMessageSheet::Warning:
        case TarvMessageSheet::WarningQuestion:
            return strings.getString(QStringLiteral("accessible_warning"), QStringLiteral("Warning"));
        case TarvMessageSheet::Question:
        case TarvMessageSheet::QuestionWithReset:
            return strings.getString(QStringLiteral("accessible_question"), QStringLiteral("Question"));
        // Processing and ProcessingAnimation land here.
        default:
            return strings.getString(QStringLiteral("accessible_busy"), QStringLiteral("Busy"));
    }
}
}  // namespace

class TarvMessageSheetPrivate : public QObject {
public:
    explicit TarvMessageSheetPrivate(TarvMessageSheet* owner)
        : QObject(owner),
          owner(owner),
          iconLabel(new QLabel(owner)),
          buttonBox(new QDialogButtonBox(owner)),
          confirmRow(new QWidget(owner)),
          buttonStyle(new DialogButtonBoxStyle) {
        // QWidget::setStyle() takes no ownership, so the style needs this parent to be deleted
        // with the sheet.
        buttonStyle->setParent(this);
        // Both stay hidden until setupLayout() has decided whether they have a place; otherwise
        // they would appear with the sheet, outside its layout.
        confirmRow->hide();
        buttonBox->hide();
    }

    void initialize(const MsgBoxCustomBtnText& texts = MsgBoxCustomBtnText());
    void initCheckBox();
    void setupLayout();
    int getPreferredWidth() const;
    void changeApplyButtonStatus(int state);
    // The icon label and the button box are reached through these alone.
    void setIconPixmap(const QPixmap& pixmap) { iconLabel->setPixmap(pixmap); }
    // Clears a movie as well as a pixmap.
    void clearIconPixmap() { iconLabel->clear(); }
    void setStandardButtons(QDialogButtonBox::StandardButtons buttons) { buttonBox->setStandardButtons(buttons); }
    // Null when the sheet has no such button.
    QPushButton* button(QMessageBox::StandardButton which) const {
        // QMessageBox and QDialogButtonBox give their standard buttons the same values, so the
        // cast changes the type and not the button.
        return buttonBox->button(QDialogButtonBox::StandardButton(int(which)));
    }
    MessageLabel* makeLabel(const QString& styleSheet, const char* defaultSection);

    TarvMessageSheet* owner;
    // Null while the sheet has no such text; setupLayout() leaves a null label out.
    MessageLabel* textLabel = nullptr;
    MessageLabel* informativeLabel = nullptr;
    QLabel* iconLabel;
    TarvMessageSheet::MessageType type = TarvMessageSheet::Processing;
    QDialogButtonBox* buttonBox;
    // Handed by address to holdCloseButton() and releaseCloseButton(), so both must get the same
    // slot; nothing here reads it.
    void* platformSlot = nullptr;
    bool showIcon = true;
    QCheckBox* confirmCheckBox = nullptr;
    ClickableLabel* confirmLabel = nullptr;
    QWidget* confirmRow;
    bool doubleConfirm = false;
    // The four gaps are kept unscaled and scaled in setupLayout(), so they survive a rebuild of
    // the layout.
    int textSpacing = 10;
    int iconSpacing = 20;
    int checkBoxSpacing = 10;
    int buttonBoxSpacing = 20;
    bool scrollMode = false;
    QScrollArea* scrollArea = nullptr;
    QWidget* scrollContent = nullptr;
    QList<QWidget*> focusList;
    QWidget* firstFocus = nullptr;
    QWidget* lastFocus = nullptr;
    DialogButtonBoxStyle* buttonStyle;
    QPointer<QWidget> filteredWindow;     // the window the sheet filters while it runs
    QPointer<QWidget> closeButtonWindow;  // the window whose close button this sheet holds
};

// Can run many times on one sheet, so its steps must bear repeating. The type and showIcon have to
// be set before the call, since the icon, the buttons and the style sheets are chosen from them.
void TarvMessageSheetPrivate::initialize(const MsgBoxCustomBtnText& texts) {
    using T = TarvMessageSheet;
    QDialogButtonBox::StandardButtons buttons = QDialogButtonBox::NoButton;
    const char* icon = nullptr;
    switch (type) {
        case T::Processing:
            icon = "app_img";
            break;
        case T::Information:
            icon = "icon_information";
            buttons = QDialogButtonBox::Ok;
            break;
        case T::Warning:
            icon = "icon_warning";
            buttons = QDialogButtonBox::Ok;
            break;
        case T::Question:
            icon = "icon_question";
            buttons = QDialogButtonBox::Apply | QDialogButtonBox::Discard;
            break;
        case T::QuestionWithReset:
            icon = "icon_question";
            buttons = QDialogButtonBox::Apply | QDialogButtonBox::Discard | QDialogButtonBox::Reset;
            break;
        case T::Upgrade:
            icon = "icon_information";
            buttons = QDialogButtonBox::Apply | QDialogButtonBox::Discard;
            break;
        case T::WarningQuestion:
            icon = "icon_warning";
            buttons = QDialogButtonBox::Apply | QDialogButtonBox::Discard;
            break;
        // ProcessingAnimation comes here with a null icon, so no pixmap takes the place of a movie
        // set on the icon label.
        default:
            break;
    }
    if (icon != nullptr) setIconPixmap(getGlobalImage(icon, ImageManager::normal));
    if (!showIcon) clearIconPixmap();
    iconLabel->setAccessibleName(iconName(type));

    // Deletes the old standard buttons and makes new ones, so captions, styles, the default mark
    // and the event filter are applied again below. A pointer got from button() earlier is dead
    // after this.
    setStandardButtons(buttons);
    for (QAbstractButton* b : buttonBox->buttons())
        b->setIcon(QIcon());

    auto styleButton = [](QPushButton* b, const QString& text, const char* section) {
        if (b == nullptr) return;
        b->setText(text);
        b->setStyleSheet(getStyleSheet(section));
        b->setFixedHeight(scaled(32));
        b->setMinimumWidth(scaled(100));
    };
    // A custom text comes first; without one an Upgrade sheet says "wizard_client_upgrade" and the
    // other types say "ok".
    auto accept = [&] {
        return !texts.acceptText.isEmpty() ? texts.acceptText
               : type == T::Upgrade        ? caption("wizard_client_upgrade")
                                           : caption("ok");
    };
    // No type has both buttons, so at most one of them becomes the default.
    for (auto which : {QMessageBox::Ok, QMessageBox::Apply}) {
        if (QPushButton* b = button(which)) {
            styleButton(b, accept(), "component.apply_button");
            b->setDefault(true);
        }
    }
    // A caption is looked up only for a button the sheet has: a missing
    // string logs a warning, and "reset" is missing from most hosts.
    if (QPushButton* discard = button(QMessageBox::Discard)) {
        styleButton(discard, texts.rejectText.isEmpty() ? caption("cancel") : texts.rejectText,
                    "component.cancel_button");
    }
    if (QPushButton* reset = button(QMessageBox::Reset)) {
        styleButton(reset, texts.resetText.isEmpty() ? caption("reset") : texts.resetText, "component.reset_button");
    }

    owner->setStyleSheet(getStyleSheet((type == T::Processing || type == T::ProcessingAnimation)
                                           ? "component.message_sheet_processing"
                                           : "component.message_sheet_other"));
    // The button box outlives the buttons and this line runs on each initialize(). Without
    // UniqueConnection a second run would make one click call buttonClick() twice.
    QObject::connect(buttonBox, &QDialogButtonBox::clicked, owner, &TarvMessageSheet::buttonClick,
                     Qt::UniqueConnection);
    buttonBox->setStyle(buttonStyle);

    // Needs the new Apply button, which it disables, and must come before setupLayout(), which
    // places the row it makes.
    if (doubleConfirm) initCheckBox();
    setupLayout();

    if (textLabel != nullptr) {
        // On the first run, from construct(), there are no labels yet; makeLabel() installs the
        // filter on those made later. Installing the same filter again does not make it run twice.
        textLabel->installEventFilter(owner);
        textLabel->setStyleSheet(getStyleSheet("component.message_sheet_text"));
    }
    if (informativeLabel != nullptr) {
        informativeLabel->installEventFilter(owner);
        informativeLabel->setStyleSheet(getStyleSheet("component.message_sheet_informative_text"));
    }
    for (QAbstractButton* b : buttonBox->buttons())
        b->installEventFilter(owner);
}

// Makes the user tick a box before Apply works: the button starts disabled and follows the box
// through changeApplyButtonStatus(). It must be called after each setStandardButtons(), because a
// new button starts enabled.
void TarvMessageSheetPrivate::initCheckBox() {
    if (QPushButton* apply = button(QMessageBox::Apply)) apply->setEnabled(false);
    // A rebuild reuses the pair it made before.
    if (confirmCheckBox != nullptr) {
        confirmCheckBox->setChecked(false);
        confirmRow->show();
        return;
    }
    confirmCheckBox = new QCheckBox(QString(), confirmRow);
    confirmCheckBox->setChecked(false);
    confirmCheckBox->setStyleSheet(getStyleSheet("component.checkbox_warning"));
    confirmCheckBox->setFixedSize(scaled(24), scaled(24));
    QObject::connect(confirmCheckBox, &QCheckBox::stateChanged, owner, &TarvMessageSheet::slotChangeApplyButtonStatus);

    confirmLabel = new ClickableLabel(QString(), confirmRow);
    confirmLabel->setStyleSheet(getStyleSheet("component.label_checkbox_warning"));
    confirmLabel->setWordWrap(true);
    confirmLabel->setMinimumWidth(scaled(400));
    confirmLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    // A click on the text acts as a click on the box, so it takes the same path through
    // stateChanged to the Apply button.
    QObject::connect(confirmLabel, &ClickableLabel::clicked, confirmCheckBox, &QCheckBox::click);

    auto* row = new QHBoxLayout(confirmRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* boxColumn = new QVBoxLayout;
    boxColumn->setContentsMargins(0, 0, 0, 0);
    boxColumn->setSpacing(0);
    boxColumn->addWidget(confirmCheckBox);
    // The stretch keeps the box at the top, beside the first line, when the text wraps over
    // several.
    boxColumn->addStretch(1);
    row->addLayout(boxColumn);
    row->addSpacing(scaled(8));
    row->addWidget(confirmLabel);
    confirmRow->show();
}

int TarvMessageSheetPrivate::getPreferredWidth() const {
    QWidget* parent = owner->parentWidget();
    // Back to unscaled units, because setupLayout() scales the result. A parent 1000 pixels wide
    // at a factor of 2 counts as 500, which gives 460; at a factor of 1 the limit of 540 applies.
    const double w = parent ? parent->width() / DPIinfo::getInstance().getDPI() : 0.0;
    return static_cast<int>(std::min(540.0, w - 40.0));
}

// Arranges whatever the sheet holds at the moment, from nothing. It sets the margins and the width
// each time, so values from setLayoutMargins() and setWidth() last until the next call.
void TarvMessageSheetPrivate::setupLayout() {
    // A widget takes no second layout while it has one. Deleting the layout leaves the widgets in
    // it alive, so they can be placed again.
    delete owner->layout();
    auto* main = new QVBoxLayout(owner);
    main->setContentsMargins(scaled(20), scaled(20), scaled(20), scaled(10));
    main->setSpacing(0);
    auto* textColumn = new QVBoxLayout;
    textColumn->setContentsMargins(0, 0, 0, 0);
    textColumn->setSpacing(0);
    auto* contentRow = new QHBoxLayout;
    contentRow->setContentsMargins(0, 0, 0, 0);
    contentRow->setSpacing(0);

    // A label showing a movie has no pixmap of its own, so both are asked.
    const bool hasIcon = !iconLabel->pixmap().isNull() || iconLabel->movie() != nullptr;
    iconLabel->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
    iconLabel->setVisible(hasIcon);
    if (textLabel != nullptr) textColumn->addWidget(textLabel);
    if (informativeLabel != nullptr) {
        textColumn->addSpacing(scaled(textSpacing));
        textColumn->addWidget(informativeLabel);
    }
    if (hasIcon) {
        contentRow->addWidget(iconLabel, 0, Qt::AlignTop);
        contentRow->addSpacing(scaled(iconSpacing));
    }
    contentRow->addLayout(textColumn);
    if (scrollMode) {
        // In scroll mode the content row belongs to scrollContent and not to the main layout, so
        // the deletion at the top did not reach it.
        delete scrollContent->layout();
        scrollContent->setLayout(contentRow);
        main->addWidget(scrollArea);
    } else {
        main->addLayout(contentRow);
    }
    confirmRow->setVisible(doubleConfirm);
    if (doubleConfirm) {
        main->addSpacing(scaled(checkBoxSpacing));
        main->addWidget(confirmRow);
    }
    const bool hasButtons = !buttonBox->buttons().isEmpty();
    buttonBox->setVisible(hasButtons);
    if (hasButtons) {
        main->addSpacing(scaled(buttonBoxSpacing));
        main->addWidget(buttonBox);
    }
    owner->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Maximum);
    // The width is fixed before adjustSize(), because the height of wrapped text depends on it.
    owner->setFixedWidth(scaled(getPreferredWidth()));
    owner->updateGeometry();
    owner->adjustSize();
}

void TarvMessageSheetPrivate::changeApplyButtonStatus(int state) {
    // Does nothing on a sheet without an Apply button.
    if (QPushButton* apply = button(QMessageBox::Apply)) apply->setEnabled(state == Qt::Checked);
}

// Makes a label with what both message texts share; the caller sets the alignment, the interaction
// flags and the text. Strong focus lets the keyboard reach the message itself, and links open
// outside the application.
MessageLabel* TarvMessageSheetPrivate::makeLabel(const QString& styleSheet, const char* defaultSection) {
    auto* label = new MessageLabel(owner);
    label->setStyleSheet(styleSheet.isEmpty() ? getStyleSheet(defaultSection) : styleSheet);
    label->setWordWrap(true);
    label->setFocusPolicy(Qt::StrongFocus);
    label->setOpenExternalLinks(true);
    label->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Maximum);
    label->installEventFilter(owner);
    return label;
}

TarvMessageSheet::TarvMessageSheet(MessageType type, QWidget* parent, bool showIcon) : TarvSheet(parent) {
    construct(type, showIcon, MsgBoxCustomBtnText());
}

TarvMessageSheet::TarvMessageSheet(MessageType type, const QString& text, QWidget* parent, bool showIcon)
    : TarvSheet(parent) {
    construct(type, showIcon, MsgBoxCustomBtnText());
    setText(text, QString());
}

TarvMessageSheet::TarvMessageSheet(MessageType type, const QString& text, const QString& informativeText,
                                   QWidget* parent, bool showIcon)
    : TarvSheet(parent) {
    construct(type, showIcon, MsgBoxCustomBtnText());
    setText(text, QString());
    setInformativeText(informativeText, QString());
}

TarvMessageSheet::TarvMessageSheet(MessageType type, const QString& text, const MsgBoxCustomBtnText& texts,
                                   QWidget* parent, bool showIcon)
    : TarvSheet(parent) {
    construct(type, showIcon, texts);
    setText(text, QString());
}

TarvMessageSheet::TarvMessageSheet(const QString& text, const QString& moviePath, QWidget* parent) : TarvSheet(parent) {
    construct(ProcessingAnimation, true, MsgBoxCustomBtnText());
    // The movie is a child of the sheet, so it lives as long as the sheet shows it.
    auto* movie = new QMovie(moviePath, QByteArray(), this);
    // 32 unscaled units, rounded to whole pixels: a factor of 1.5 gives 48.
    const int side = static_cast<int>(std::lround(32 * DPIinfo::getInstance().getDPI()));
    movie->setScaledSize(QSize(side, side));
    // Must come before setText(), whose setupLayout() gives the icon a place when it finds the
    // movie.
    m_d->iconLabel->setMovie(movie);
    setText(text, QString());
}

// Has to be the first call in each constructor, since the setters use m_d without a check.
void TarvMessageSheet::construct(MessageType type, bool showIcon, const MsgBoxCustomBtnText& texts) {
    m_d = new TarvMessageSheetPrivate(this);
    m_d->type = type;
    m_d->showIcon = showIcon;
    m_d->initialize(texts);
    m_blockWindowButton = true;
}

TarvMessageSheet::~TarvMessageSheet() {
    // Destroyed while running (its owner deleted it): give the window its
    // close button back; the base ends the local loop.
    if (m_d->closeButtonWindow) tarvkel::releaseCloseButton(this, m_d->closeButtonWindow, &m_d->platformSlot);
    if (m_d->filteredWindow) m_d->filteredWindow->removeEventFilter(this);
}

TarvMessageSheet::MessageType TarvMessageSheet::messageType() const { return m_d->type; }

// Returns 0 at once when windowShown() is false. quit() also ends with 0, so a caller can't tell
// the two apart by the result.
int TarvMessageSheet::exec() {
    if (!windowShown()) return 0;
    show();
    // The hold is taken once and given back once in done(); the check keeps a second exec() from
    // taking it again.
    if (m_blockWindowButton && !m_d->closeButtonWindow) {
        m_d->closeButtonWindow = window();
        tarvkel::holdCloseButton(this, window(), &m_d->platformSlot);
    }
    // The sheet may have moved to another window since the last run, so the old one is let go
    // before the filter goes on the new one.
    if (m_d->filteredWindow) m_d->filteredWindow->removeEventFilter(this);
    m_d->filteredWindow = window();
    window()->installEventFilter(this);
    holdKeyboard();
    // The focus starts inside the sheet, never under the veil.
    if (m_d->textLabel != nullptr) {
        // The message takes the focus even from a button inside the sheet. Without a text, the
        // focus moves just when it is missing or outside the sheet.
        m_d->textLabel->setFocus(Qt::TabFocusReason);
    } else if (QApplication::focusWidget() == nullptr || !isAncestorOf(QApplication::focusWidget())) {
        focusInside(nullptr, true);
    }
    if (m_d->type == ProcessingAnimation && m_d->iconLabel->movie() != nullptr && m_d->iconLabel->movie()->isValid()) {
        m_d->iconLabel->movie()->start();
    }
    return runLoop();
}

// Runs no loop, so the result comes through finished(). It does not hold the close button or start
// a movie, but with the filter on the window eventFilter() still refuses Close while
// m_blockWindowButton is set.
void TarvMessageSheet::showSheet() {
    show();
    if (m_d->filteredWindow) m_d->filteredWindow->removeEventFilter(this);
    m_d->filteredWindow = window();
    window()->installEventFilter(this);
    holdKeyboard();
}

// The common end of a sheet, with ret as its result. Clearing both window pointers lets the sheet
// run again and keeps the destructor from releasing them a second time.
void TarvMessageSheet::done(int ret) {
    if (m_d->closeButtonWindow) {
        tarvkel::releaseCloseButton(this, m_d->closeButtonWindow, &m_d->platformSlot);
        m_d->closeButtonWindow = nullptr;
    }
    endLoop(ret);
    if (m_d->filteredWindow) m_d->filteredWindow->removeEventFilter(this);
    m_d->filteredWindow = nullptr;
    releaseKeyboard();
    hide();
    // Emitted last, so a connected slot finds the sheet hidden, the window unfiltered and the
    // keyboard released.
    emit finished(ret);
}

void TarvMessageSheet::quit() { done(0); }

// The result is the value of the standard button, so it can be compared with QMessageBox::Ok and
// the like.
void TarvMessageSheet::buttonClick(QAbstractButton* which) { done(m_d->buttonBox->standardButton(which)); }

void TarvMessageSheet::slotChangeApplyButtonStatus(int state) { m_d->changeApplyButtonStatus(state); }

void TarvMessageSheet::setText(const QString& text, const QString& styleSheet) {
    if (m_d->textLabel != nullptr) {
        m_d->textLabel->hide();
        // Deletion waits for the event loop, since the label may still be handling an event. Until
        // then it is a child of the sheet, hence the hide() before it.
        m_d->textLabel->deleteLater();
        m_d->textLabel = nullptr;
    }
    if (!text.isEmpty()) {
        MessageLabel* label = m_d->makeLabel(styleSheet, "component.message_sheet_text");
        label->setAlignment(Qt::AlignTop);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse |
                                       Qt::LinksAccessibleByKeyboard);
        label->setText(text);
        m_d->textLabel = label;
    }
    // Markup is dropped and white space folded for the screen reader: "<b>Save</b>  now" is read
    // as "Save now". An empty text clears the name.
    setAccessibleName(plainText(text));
    m_d->setupLayout();
}

void TarvMessageSheet::setInformativeText(const QString& text, const QString& styleSheet) {
    if (text.isEmpty()) {
        if (m_d->informativeLabel != nullptr) {
            m_d->informativeLabel->hide();
            m_d->informativeLabel->deleteLater();
            m_d->informativeLabel = nullptr;
        }
    } else {
        // An existing label is kept and gets the new text, so styleSheet counts just when the
        // label is made: for the first text, or the first after an empty one.
        if (m_d->informativeLabel == nullptr) {
            MessageLabel* label = m_d->makeLabel(styleSheet, "component.message_sheet_informative_text");
            label->setTextInteractionFlags(Qt::TextInteractionFlags(
                style()->styleHint(QStyle::SH_MessageBox_TextInteractionFlags, nullptr, this)));
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            m_d->informativeLabel = label;
        }
        m_d->informativeLabel->setText(text);
    }
    m_d->setupLayout();
}

// Lasts until the next initialize(), which puts back the image of a type that has one. A null
// pixmap takes the icon and its gap out of the layout.
void TarvMessageSheet::setIcon(const QPixmap& pixmap) {
    m_d->setIconPixmap(pixmap);
    m_d->setupLayout();
}

void TarvMessageSheet::setIconVisible(bool visible) {
    m_d->showIcon = visible;
    m_d->initialize();
}

void TarvMessageSheet::setMessageType(MessageType type) {
    m_d->type = type;
    m_d->initialize();
}

void TarvMessageSheet::setDoubleConfirmCheckBox(bool enabled, const QString& text) {
    m_d->doubleConfirm = enabled;
    m_d->initialize();
    // Comes after initialize(), which makes the label on first use. If the box was never enabled
    // there is no label, and the text is dropped.
    if (m_d->confirmLabel != nullptr) m_d->confirmLabel->setText(text);
}

// The pointer holds until the type, the icon's visibility or the confirm box is next set, as each
// of these makes new buttons.
QAbstractButton* TarvMessageSheet::button(QMessageBox::StandardButton which) const { return m_d->button(which); }

void TarvMessageSheet::setDefaultButton(QPushButton* button) {
    if (button != nullptr) button->setDefault(true);
}

// Close events follow the new value at once; the hold on the window's own button is decided when
// exec() starts.
void TarvMessageSheet::setBlockWindowButton(bool block) { m_blockWindowButton = block; }

void TarvMessageSheet::setLayoutMargins(int left, int top, int right, int bottom) {
    if (QLayout* l = layout()) {
        // 10 is taken off each side and smaller values count as 10, so 30 becomes 20 and 4 becomes
        // 0 before scaling.
        l->setContentsMargins(scaled(std::max(left, 10) - 10), scaled(std::max(top, 10) - 10),
                              scaled(std::max(right, 10) - 10), scaled(std::max(bottom, 10) - 10));
    }
}

// 24 is added before scaling: 400 becomes 424. Call it after the texts are set, because
// setupLayout() fixes the width anew; a height from setHeight() stays.
void TarvMessageSheet::setWidth(int width) { setFixedWidth(scaled(width + 24)); }

void TarvMessageSheet::setHeight(int height) { setFixedHeight(scaled(height + 24)); }

void TarvMessageSheet::setSpacing(int textSpacing, int iconSpacing, int checkBoxSpacing, int buttonBoxSpacing) {
    m_d->textSpacing = textSpacing;
    m_d->iconSpacing = iconSpacing;
    m_d->checkBoxSpacing = checkBoxSpacing;
    m_d->buttonBoxSpacing = buttonBoxSpacing;
    m_d->setupLayout();
}

void TarvMessageSheet::setButtonBoxSpacing(int spacing) {
    // The gap between the buttons, not the one above them, which setSpacing() sets.
    if (QLayout* l = m_d->buttonBox->layout()) l->setSpacing(scaled(spacing));
}

// Puts the icon and the texts in a scroll area; the confirm row and the buttons stay below it. A
// later call reuses the area with a new size.
void TarvMessageSheet::setScrollArea(int width, int height) {
    if (m_d->scrollArea == nullptr) {
        m_d->scrollArea = new QScrollArea(this);
        m_d->scrollArea->setWidgetResizable(true);
        m_d->scrollArea->setStyleSheet(getStyleSheet("component.scrollarea") + getStyleSheet("component.scrollbar"));
        m_d->scrollContent = new QWidget(m_d->scrollArea);
        m_d->scrollArea->setWidget(m_d->scrollContent);
    }
    m_d->scrollMode = true;
    m_d->scrollArea->setFixedSize(scaled(width), scaled(height));
    // 24 narrower than the area: a width of 300 leaves 276 for the content, both then scaled.
    m_d->scrollContent->setFixedWidth(scaled(width - 24));
    m_d->setupLayout();
}

bool TarvMessageSheet::eventFilter(QObject* watched, QEvent* event) {
    // Keys go by the rules of the keyboard the sheet holds while it shows.
    Q_UNUSED(watched);
    // Returning true stops the event before the window sees it, and ignore() tells the sender of
    // the close that it was refused.
    if (m_blockWindowButton && event->type() == QEvent::Close) {
        event->ignore();
        return true;
    }
    return false;
}

// Ok for the notice types, Apply for the questions, null for a processing sheet, which has
// neither.
QAbstractButton* TarvMessageSheet::keyDefaultButton() const {
    if (QPushButton* ok = m_d->button(QMessageBox::Ok)) return ok;
    return m_d->button(QMessageBox::Apply);
}

// Null on a sheet whose one button is Ok.
QAbstractButton* TarvMessageSheet::keyRejectButton() const { return m_d->button(QMessageBox::Discard); }

void TarvMessageSheet::showEvent(QShowEvent* event) {
    m_d->buttonBox->setFocusPolicy(Qt::NoFocus);
    if (QPushButton* ok = m_d->button(QMessageBox::Ok)) ok->setFocusPolicy(Qt::StrongFocus);
    if (QPushButton* discard = m_d->button(QMessageBox::Discard)) discard->setFocusPolicy(Qt::StrongFocus);
    // Taken at each show, after the focus policies above, because both mark methods below skip
    // widgets without a focus policy.
    m_d->focusList = accessibleList(this, AccessibleFilter({this}, Qt::NoFocus));
    markFirstFocusWidget();
    markLastFocusWidget();
    TarvSheet::showEvent(event);
}

void TarvMessageSheet::markFirstFocusWidget() {
    m_d->firstFocus = nullptr;
    for (QWidget* w : m_d->focusList) {
        if (w->focusPolicy() != Qt::NoFocus) {
            m_d->firstFocus = w;
            return;
        }
    }
}

void TarvMessageSheet::markLastFocusWidget() {
    m_d->lastFocus = nullptr;
    // Walks from the back; with one focusable widget, it is both first and last.
    for (auto it = m_d->focusList.crbegin(); it != m_d->focusList.crend(); ++it) {
        if ((*it)->focusPolicy() != Qt::NoFocus) {
            m_d->lastFocus = *it;
            return;
        }
    }
}

void TarvMessageSheet::restrictedFocus(QObject* watched, QKeyEvent* event) {
    auto* from = qobject_cast<QWidget*>(watched);
    if (from == nullptr) return;
    // The walk never leaves the sheet: the window's own chain runs under the veil.
    focusInside(from, event->key() == Qt::Key_Tab && !(event->modifiers() & Qt::ShiftModifier));
}
