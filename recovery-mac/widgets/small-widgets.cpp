/*
 * Widgets that work out what they show from something that changes around them: a cut text from
 * the width it gets, a fade from a scroll bar's position, a button from a check box, a tip window
 * from the pointer. The changes come in as Qt events or signals, and a handler recomputes the
 * result from the present state. The classes stand alone, except that the check box sheet uses the
 * clickable label for its text. Lengths given to px() are scaled for the screen; the few that skip
 * it are raw pixels.
 */
#include "recovery-mac/widgets/small-widgets.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QTextDocument>

#include <algorithm>

#include "tarvkel-qt/dpiinfo.h"
#include "tarvkel-qt/stylemanager.h"

namespace {
int px(double length) { return DPIinfo::getInstance().scaled(length); }
constexpr int kTipMaxWidth = 400;
constexpr int kTipOffset = 36;
}  // namespace

// ---- ClickableWordWrapLabel

ClickableWordWrapLabel::ClickableWordWrapLabel(const QString& text, QWidget* parent) : TarvLabel(text, parent) {
    setWordWrap(true);
}

// The hint keeps the present width and asks only for height, so it changes once a layout has
// widened the label: a text of three lines at 200 pixels may need just two at 300.
QSize ClickableWordWrapLabel::sizeHint() const { return QSize(width(), heightForWidth(width())); }

void ClickableWordWrapLabel::mousePressEvent(QMouseEvent* event) {
    // Sent on the press, not the release, and for whichever button was pressed. The base handler
    // still runs on this object afterwards, so a slot must not delete the label directly.
    emit clicked();
    QLabel::mousePressEvent(event);
}

// ---- ElidedLabel

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    // Markup has to stay literal here: the text is measured and cut as plain characters, and a cut
    // could fall inside a tag.
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setFullText(text);
}

// m_full keeps the whole text, while QLabel's own text is just the cut form. The text is cut for
// the present width first; updateGeometry() then announces the new hint, and if the layout answers
// with another width, resizeEvent() cuts again.
void ElidedLabel::setFullText(const QString& text) {
    m_full = text;
    elide();
    updateGeometry();
}

QSize ElidedLabel::sizeHint() const {
    ensurePolished();
    // The frame and margins around the text, plus one pixel: the advance is
    // rounded, and elidedText measures the fraction that rounding dropped.
    const int chrome = width() - contentsRect().width() + 2 * margin();
    // Measures m_full rather than the shown text, or a label once cut would never ask for its
    // space back. With a text 80.4 pixels wide, reported as 80, and a chrome of 4, the hint is 85;
    // elide() then has 81 to fill and cuts nothing.
    return QSize(fontMetrics().horizontalAdvance(m_full) + chrome + 1, QLabel::sizeHint().height());
}

QSize ElidedLabel::minimumSizeHint() const {
    ensurePolished();
    // QLabel's own minimum is based on its present text, which would keep a layout from making the
    // label narrower than what it shows now.
    return QSize(fontMetrics().horizontalAdvance(QStringLiteral("...")), QLabel::minimumSizeHint().height());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // A style sheet can change the font the text is measured in.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        elide();
        updateGeometry();
    }
}

void ElidedLabel::elide() {
    ensurePolished();
    // Negative when the label is narrower than its frame and margins, hence the max() with 0
    // below.
    const int room = contentsRect().width() - 2 * margin();
    const QString shown = fontMetrics().elidedText(m_full, Qt::ElideRight, std::max(room, 0));
    // Setting a text asks for a new layout, which can resize the label and lead back here, so an
    // unchanged cut is not set again.
    if (shown != text()) QLabel::setText(shown);
    setToolTip(shown == m_full ? QString() : m_full);
}

// ---- ScrollFade

ScrollFade::ScrollFade(QAbstractScrollArea* area)
    : QWidget(area), m_viewport(area->viewport()), m_bar(area->verticalScrollBar()) {
    setObjectName(QStringLiteral("SCROLL_FADE"));
    // The fade lies on top of the content, so clicks in that strip have to go through to the view
    // below.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(m_bar, &QScrollBar::valueChanged, this, &ScrollFade::follow);
    // Content that grows or shrinks changes the range without moving the value, so valueChanged
    // alone would leave the fade outdated.
    connect(m_bar, &QScrollBar::rangeChanged, this, &ScrollFade::follow);
    m_viewport->installEventFilter(this);
    follow();
}

void ScrollFade::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QLinearGradient fade(0, 0, 0, height());
    fade.setColorAt(0, QColor(255, 255, 255, 0));
    fade.setColorAt(1, QColor(255, 255, 255, 235));
    painter.fillRect(rect(), fade);
}

bool ScrollFade::eventFilter(QObject* watched, QEvent* event) {
    // The event is only observed: the base result is returned, so the viewport still handles its
    // own resize or move.
    if (watched == m_viewport && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) follow();
    return QWidget::eventFilter(watched, event);
}

void ScrollFade::follow() {
    if (m_viewport == nullptr || m_bar == nullptr) return;
    // Viewport and fade are both children of the area, so this rectangle can be used without
    // mapping it.
    const QRect view = m_viewport->geometry();
    const int h = std::min(px(28), view.height());
    // QRect::bottom() is the last row inside the rectangle, hence the + 1. For a view at top 0
    // with height 200 and h = 28, bottom() is 199 and the fade starts at 172, covering rows 172 to
    // 199.
    setGeometry(view.left(), view.bottom() - h + 1, view.width(), h);
    // Content that fits has a maximum equal to its value, so the fade is hidden then as well as at
    // the end of the scroll.
    setVisible(m_bar->value() < m_bar->maximum());
    raise();
}

// ---- CheckBoxSheet

CheckBoxSheet::CheckBoxSheet(TarvMessageSheet::MessageType type, const QString& text, const QString& checkText,
                             QWidget* parent)
    : TarvMessageSheet(type, text, parent, true) {
    // The box carries no text because a check box does not wrap; the label beside it shows the
    // text and forwards its clicks.
    m_checkBox = new TarvCheckBox(QString(), this);
    // clicked() comes from the user or from click(), not from setChecked(), so a tick set that way
    // leaves the confirming button as it was.
    connect(m_checkBox, &QCheckBox::clicked, this, &CheckBoxSheet::slotCheckBoxClicked);
    auto* label = new ClickableWordWrapLabel(checkText, this);
    label->setWordWrap(true);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    connect(label, &ClickableWordWrapLabel::clicked, m_checkBox, &QCheckBox::click);

    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(px(8));
    // Both centred on the row's height; the text takes the width the box leaves
    // (centring it horizontally would shrink the wrapped text to a narrow column).
    row->addWidget(m_checkBox, 0, Qt::AlignVCenter);
    row->addWidget(label, 1, Qt::AlignVCenter);

    auto* box = qobject_cast<QVBoxLayout*>(layout());
    if (box == nullptr) {
        delete row;  // no place for it: nothing shown, nothing disabled
        m_checkBox->hide();
        label->hide();
        return;
    }
    for (int k = 0; k < box->count(); ++k) {
        // Spacers and nested layouts have no widget, so the cast gives null for them and they are
        // skipped.
        auto* buttons = qobject_cast<QDialogButtonBox*>(box->itemAt(k)->widget());
        if (buttons == nullptr) continue;
        if (QAbstractButton* apply = buttons->button(QDialogButtonBox::Apply)) {
            apply->setEnabled(false);
            m_confirm = apply;
        }
        // The spacing goes in first and pushes the button box to k + 1, so the row inserted at k
        // lands above it. With text, gap and buttons, k is 2: the order becomes text, new spacing,
        // row, gap, buttons.
        box->insertSpacing(std::max(0, k - 1), 10);  // raw
        box->insertLayout(k, row);
        return;
    }
    // No button box was found, so the row never got an owner and is deleted here. Deleting a
    // layout leaves its widgets alive as children of the sheet, hence the hiding. m_confirm stays
    // null and the slot does nothing.
    delete row;
    m_checkBox->hide();
    label->hide();
}

void CheckBoxSheet::slotCheckBoxClicked(bool ticked) {
    if (m_confirm != nullptr) m_confirm->setEnabled(ticked);
}

// ---- wizard::LinkLabel

namespace wizard {

LinkLabel::LinkLabel(const QString& text, QLabel* parent) : QLabel(text, parent) {}

void LinkLabel::mousePressEvent(QMouseEvent*) { emit clicked(); }

void LinkLabel::enterEvent(QEnterEvent* event) {
    if (isEnabled()) {
        // Override cursors form one stack for the whole application. leaveEvent() pops this entry
        // under the same isEnabled() test, so the label has to keep its enabled state while it is
        // hovered.
        QApplication::setOverrideCursor(Qt::PointingHandCursor);
        QFont f = font();
        f.setUnderline(true);
        setFont(f);
    }
    QWidget::enterEvent(event);
}

void LinkLabel::leaveEvent(QEvent* event) {
    if (isEnabled()) {
        QApplication::restoreOverrideCursor();
        QFont f = font();
        f.setUnderline(false);
        setFont(f);
    }
    QWidget::leaveEvent(event);
}

}  // namespace wizard

// ---- TooltipLabel

TooltipLabel::TooltipLabel(const QList<QString>& lines, QWidget* parent, bool simple) : QLabel(parent) {
    // Without a parent the tip is a window of its own and can reach beyond the wizard's edges; in
    // return, no parent deletes it, so the destructor does.
    m_tip = new QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowStaysOnTopHint);
    m_tip->setAttribute(Qt::WA_TranslucentBackground);
    auto* frame = new QFrame(m_tip);
    frame->setObjectName(QStringLiteral("TOOLTIP"));
    frame->setStyleSheet(getStyleSheet(simple ? "tooltip_frame_simple" : "tooltip_frame"));
    auto* shadow = new QGraphicsDropShadowEffect(frame);
    shadow->setBlurRadius(4);
    shadow->setColor(QColor(0, 0, 0, 51));
    shadow->setOffset(2, 2);
    frame->setGraphicsEffect(shadow);

    const QString line =
        DPIinfo::getInstance().getScaledStyleSheet(QStringLiteral("<div style=\"line-height: 20px;\">%1</div>"));
    auto* layout = new QVBoxLayout(frame);
    layout->setAlignment(Qt::AlignTop);
    layout->setSpacing(0);
    layout->setContentsMargins(px(24), px(12), px(24), px(12));

    // A first pass finds the widest line, a second gives that width to every label. Lines of 180
    // and 520 give 520, capped to 400, and the longer one wraps. m_width stays unscaled; px() is
    // applied where it is used.
    for (const QString& text : lines)
        m_width = std::max(m_width, plainTextWidth(text));
    m_width = std::min(m_width, kTipMaxWidth);
    for (const QString& text : lines) {
        auto* label = new QLabel(line.arg(text), frame);
        label->setStyleSheet(getStyleSheet("text_12px_505A64"));
        label->setAlignment(Qt::AlignVCenter);
        label->setWordWrap(true);
        label->setFixedWidth(px(m_width));
        layout->addWidget(label);
    }
    const QSize hint = frame->sizeHint();
    const int extra = simple ? 0 : 6;  // room for the shadow
    m_tip->setFixedSize(px(hint.width() + extra), px(hint.height() + extra));
    frame->resize(m_tip->size());
}

TooltipLabel::~TooltipLabel() {
    if (m_tip) {
        m_tip->hide();
        m_tip->deleteLater();
    }
}

int TooltipLabel::plainTextWidth(const QString& richText) {
    QTextDocument doc;
    // Parsing the text as HTML drops the tags, so "<b>Hi</b>" is measured as "Hi".
    doc.setHtml(richText);
    return QFontMetrics(QApplication::font()).horizontalAdvance(doc.toPlainText());
}

bool TooltipLabel::event(QEvent* event) {
    if (event->type() == QEvent::Leave) {
        if (m_tip) m_tip->hide();
        return true;
    }
    if (event->type() == QEvent::Enter) {
        if (!m_tip) return true;
        const QPoint p = mapToGlobal(QPoint(0, 0));
        const QScreen* screen = QGuiApplication::primaryScreen();
        const int W = screen ? screen->geometry().width() : 0;
        const int H = screen ? screen->geometry().height() : 0;
        const int w = m_tip->width();
        const int h = m_tip->height();
        // The tip starts at the label's left edge unless it would reach the screen's right edge.
        // With W = 1440, a tip 300 wide at 1300 would end at 1600, so x becomes 1000. The next
        // line does the same vertically: kTipOffset down from the label's top, or above the label
        // when the screen's bottom is too near.
        const int x = p.x() + w >= W ? p.x() - w : p.x();
        const int y = p.y() + h + kTipOffset >= H ? p.y() - h : p.y() + kTipOffset;
        m_tip->move(px(x), px(y));
        m_tip->show();
        return true;
    }
    return QWidget::event(event);
}

// ---- DisplayLabel

DisplayLabel::DisplayLabel(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    m_description = new QLabel(this);
    m_description->setMinimumHeight(px(30));
    m_description->setStyleSheet(getStyleSheet("lineedit_label_bold"));
    m_value = new QLabel(this);
    m_value->setMinimumHeight(px(30));
    m_value->setStyleSheet(getStyleSheet("component.lineedit_label"));
    m_value->setWordWrap(true);
    row->addWidget(m_description);
    // The stretch gives the value the spare width, where it wraps, while the description keeps to
    // its own.
    row->addWidget(m_value, 1);
}

void DisplayLabel::setSpacing(int n) {
    if (layout() != nullptr) layout()->setSpacing(px(n));
}

void DisplayLabel::setMinHeight(int n) {
    m_description->setMinimumHeight(px(n));
    m_value->setMinimumHeight(px(n));
}
