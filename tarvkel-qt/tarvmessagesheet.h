// The message sheet: icon, text, optional informative text and confirmation
// box, and the standard buttons of its type; run with exec or showSheet.
#pragma once

#include <QMessageBox>
#include <QProxyStyle>
#include <QString>

#include "tarvkel_global.h"
#include "tarvsheet.h"

class QAbstractButton;
class QPushButton;
class TarvMessageSheetPrivate;

// Button captions a caller can pass; an empty text keeps the default caption.
struct TARVKEL_EXPORT MsgBoxCustomBtnText {
    MsgBoxCustomBtnText() = default;
    MsgBoxCustomBtnText(const QString& accept, const QString& reject) : acceptText(accept), rejectText(reject) {}
    QString acceptText;  // Ok or Apply
    QString rejectText;  // Discard
    QString resetText;   // Reset
};

// One button order on every platform: by default the Windows order (Reset
// left, Discard, Apply right); the input sheet asks for the order that puts its
// Ok right of Discard as Apply stands on the message sheets.
class TARVKEL_EXPORT DialogButtonBoxStyle : public QProxyStyle {
public:
    explicit DialogButtonBoxStyle(int layout = 0) : QProxyStyle(nullptr), m_layout(layout) {}
    int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                  QStyleHintReturn* returnData = nullptr) const override;

private:
    int m_layout;
};

class TARVKEL_EXPORT TarvMessageSheet : public TarvSheet {
    Q_OBJECT
public:
    enum MessageType {
        Processing = 0,
        Information = 1,
        Warning = 2,
        Question = 3,
        QuestionWithReset = 4,
        Upgrade = 5,
        WarningQuestion = 6,
        ProcessingAnimation = 7,
    };

    // The parent must be a widget: the sheet's width follows it.
    TarvMessageSheet(MessageType type, QWidget* parent, bool showIcon = true);
    TarvMessageSheet(MessageType type, const QString& text, QWidget* parent, bool showIcon = true);
    TarvMessageSheet(MessageType type, const QString& text, const QString& informativeText, QWidget* parent,
                     bool showIcon = true);
    TarvMessageSheet(MessageType type, const QString& text, const MsgBoxCustomBtnText& texts, QWidget* parent,
                     bool showIcon = true);
    // ProcessingAnimation with the movie file at moviePath as its icon.
    TarvMessageSheet(const QString& text, const QString& moviePath, QWidget* parent);
    ~TarvMessageSheet() override;

    // Runs a local event loop until a button, a key or done/quit ends the
    // sheet; the standard button pressed, or 0 after quit.
    int exec();
    void showSheet() override;

    // Texts render as rich text and open external links: escape outside text
    // with escapeForRichText first.
    void setText(const QString& text, const QString& styleSheet = QString());
    void setInformativeText(const QString& text, const QString& styleSheet = QString());
    void setIcon(const QPixmap& pixmap);
    void setIconVisible(bool visible);
    void setMessageType(MessageType type);
    void setDoubleConfirmCheckBox(bool enabled, const QString& text);
    QAbstractButton* button(QMessageBox::StandardButton which) const;
    void setDefaultButton(QPushButton* button);
    void setBlockWindowButton(bool block);
    bool blockWindowButton() const { return m_blockWindowButton; }
    MessageType messageType() const;

    void setLayoutMargins(int left, int top, int right, int bottom);
    void setWidth(int width);
    void setHeight(int height);
    void setSpacing(int textSpacing, int iconSpacing, int checkBoxSpacing, int buttonBoxSpacing);
    void setButtonBoxSpacing(int spacing);
    void setScrollArea(int width, int height);

public slots:
    void done(int ret);
    void quit();
    void buttonClick(QAbstractButton* which);

private slots:
    void slotChangeApplyButtonStatus(int state);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void markFirstFocusWidget();
    void markLastFocusWidget();
    void restrictedFocus(QObject* watched, QKeyEvent* event);
    QAbstractButton* keyDefaultButton() const override;
    QAbstractButton* keyRejectButton() const override;

private:
    friend class TarvMessageSheetPrivate;
    void construct(MessageType type, bool showIcon, const MsgBoxCustomBtnText& texts);

    TarvMessageSheetPrivate* m_d;
    bool m_blockWindowButton = false;
};
