// Buttons of the library: styled push button, image-only tool button, check box.
#pragma once

#include <QCheckBox>
#include <QIcon>
#include <QPushButton>
#include <QToolButton>

#include "tarvkel_global.h"

// Dress Qt's push button, tool button and check box in named style-sheet sections. The tool button
// also keeps one icon per state and swaps them from its mouse, show and enabled-change events.
// Sections are fetched in the constructors, so StyleManager must be initialized before these
// widgets are created.
class TARVKEL_EXPORT TarvButton : public QPushButton {
    Q_OBJECT
public:
    // The values index the section table in the constructor; change the two together.
    enum Type { Apply = 0, Cancel = 1, SelectPaging = 2, NonselectPaging = 3, Default = 4, Red = 5 };
    // Flat, fixed size, styled by type (0 "component.apply_button" ... 5 "component.red_button").
    TarvButton(const QString& text, int type);
};

class TARVKEL_EXPORT TarvIconButton : public QToolButton {
    Q_OBJECT
public:
    explicit TarvIconButton(const QString& imageName);
    explicit TarvIconButton(const QPixmap& pixmap);

    // The four states of imageName from the image registry.
    void setAllIcon(const QString& imageName);
    // The same picture in every state.
    void setDefaultIcon(const QPixmap& pixmap);
    // This and the next two setters store the icon without showing it; it appears at the next
    // matching event, at the size taken from the normal picture.
    void setPressIcon(const QPixmap& pixmap) { m_pressIcon = QIcon(pixmap); }
    void setHoverIcon(const QPixmap& pixmap) { m_hoverIcon = QIcon(pixmap); }
    void setDisableIcon(const QPixmap& pixmap) { m_disabledIcon = QIcon(pixmap); }
    void applyHoverStyle() { showIcon(m_hoverIcon); }
    void applyNormalStyle() { showIcon(m_normalIcon); }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void initialize();
    void setSizeFrom(const QPixmap& pixmap);
    void showIcon(const QIcon& icon);

    QIcon m_normalIcon;
    QIcon m_pressIcon;
    QIcon m_hoverIcon;
    QIcon m_disabledIcon;
    // Placeholder until setSizeFrom runs, which both constructors reach before the first showIcon.
    QSize m_iconSize = QSize(-1, -1);
};

class TARVKEL_EXPORT TarvCheckBox : public QCheckBox {
    Q_OBJECT
public:
    explicit TarvCheckBox(const QString& text = QString(), QWidget* parent = nullptr);
};
