// Labels of the library: styled, message, clickable and link labels.
// A label left at Qt's automatic text format renders rich text: outside text
// shown in one goes through escapeForRichText (accessible.h) first.
#pragma once

#include <QLabel>

#include "tarvkel_global.h"

class TARVKEL_EXPORT TarvLabel : public QLabel {
    Q_OBJECT
public:
    explicit TarvLabel(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    explicit TarvLabel(const QString& text, QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());

protected:
    // A word-wrapping label with a Minimum vertical policy never gets shorter than its text.
    void resizeEvent(QResizeEvent* event) override;
};

// The text label of a message sheet: its height always follows its text.
class TARVKEL_EXPORT MessageLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void resizeEvent(QResizeEvent* event) override;
};

class TARVKEL_EXPORT ClickableLabel : public QLabel {
    Q_OBJECT
public:
    explicit ClickableLabel(const QString& text = QString(), QWidget* parent = nullptr);

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

class TARVKEL_EXPORT LinkLabel : public ClickableLabel {
    Q_OBJECT
public:
    explicit LinkLabel(const QString& text = QString(), QLabel* parent = nullptr);
    ~LinkLabel() override;

    void setHoverUnderline(bool underline) { m_hoverUnderline = underline; }
    void setHyperLink(const QString& link) { m_hyperLink = link; }
    QString getHyperLink() const { return m_hyperLink; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    // Disabled while hovered: the pointer cursor goes at once.
    void changeEvent(QEvent* event) override;

private:
    bool m_hoverUnderline = true;
    QString m_hyperLink;
    bool m_cursorPushed = false;
};
