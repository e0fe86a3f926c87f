// The wizard's own small widgets: a clickable word-wrapping label, a
// confirmation sheet with a check box, a link-looking label, a label with a
// multi-line tip window, a label cut to its width, a fade that shows a scroll
// area goes on, and a description/value row. GUI thread only.
#pragma once

#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QEnterEvent>
#include <QLabel>
#include <QList>
#include <QPointer>
#include <QScrollBar>
#include <QString>
#include <QWidget>

#include "tarvkel-qt/tarvbutton.h"
#include "tarvkel-qt/tarvlabel.h"
#include "tarvkel-qt/tarvmessagesheet.h"

// A word-wrapping label that reports clicks and asks for the height its text
// needs at its current width.
class ClickableWordWrapLabel : public TarvLabel {
    Q_OBJECT
public:
    explicit ClickableWordWrapLabel(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

// A question sheet whose confirming (Apply) button works only while its check box is ticked.
class CheckBoxSheet : public TarvMessageSheet {
    Q_OBJECT
public:
    CheckBoxSheet(TarvMessageSheet::MessageType type, const QString& text, const QString& checkText, QWidget* parent);

    TarvCheckBox* checkBox() const { return m_checkBox; }
    QAbstractButton* confirmButton() const { return m_confirm; }

public slots:
    void slotCheckBoxClicked(bool ticked);

private:
    TarvCheckBox* m_checkBox = nullptr;
    QAbstractButton* m_confirm = nullptr;
};

namespace wizard {

// The wizard's link-looking label (apart from the widget library's class of
// the same name): pointing hand and underline while hovered when enabled.
class LinkLabel : public QLabel {
    Q_OBJECT
public:
    explicit LinkLabel(const QString& text, QLabel* parent = nullptr);

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
};

}  // namespace wizard

// A label that shows a framed, shadowed tip of several lines while the pointer is over it.
class TooltipLabel : public QLabel {
    Q_OBJECT
public:
    TooltipLabel(const QList<QString>& lines, QWidget* parent = nullptr, bool simple = false);
    ~TooltipLabel() override;

    // Width of the text's plain form in the application font.
    static int plainTextWidth(const QString& richText);
    QWidget* tipWindow() const { return m_tip; }
    // The widest line, capped at 400 (before scaling).
    int lineWidth() const { return m_width; }

protected:
    bool event(QEvent* event) override;

private:
    QPointer<QWidget> m_tip;
    int m_width = 0;
};

// A one-line plain text cut at the right, in the label's own font, to
// whatever width the layout gives it; the whole text is the tool tip once cut.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);

    void setFullText(const QString& text);
    QString fullText() const { return m_full; }
    bool isElided() const { return text() != m_full; }
    // Wants the whole text, makes do with "...".
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void elide();
    QString m_full;
};

// A white fade over the bottom of a scroll area's view while more lies below
// it: a cut picture then shows that it goes on.
class ScrollFade : public QWidget {
    Q_OBJECT
public:
    explicit ScrollFade(QAbstractScrollArea* area);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void follow();
    // The area's own parts, kept so that nothing calls the area while it is
    // being destroyed (its viewport still gets events then).
    QPointer<QWidget> m_viewport;
    QPointer<QScrollBar> m_bar;
};

// A description and a value in one row (the summary page's rows).
class DisplayLabel : public QWidget {
    Q_OBJECT
public:
    explicit DisplayLabel(QWidget* parent = nullptr);

    void setDescription(const QString& text) { m_description->setText(text); }
    void setValue(const QString& text) { m_value->setText(text); }
    void setSpacing(int n);
    void setMinHeight(int n);
    void setDescriptionStyle(const QString& styleSheet) { m_description->setStyleSheet(styleSheet); }
    QLabel* description() const { return m_description; }
    QLabel* value() const { return m_value; }

private:
    QLabel* m_description = nullptr;
    QLabel* m_value = nullptr;
};
