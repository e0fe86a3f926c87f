// The input sheet: a prompt, one line edit, Ok and Discard.
#pragma once

#include <QMessageBox>

#include "tarvkel_global.h"
#include "tarvsheet.h"

class QAbstractButton;
class QLineEdit;
class QPushButton;
class TarvInputSheetPrivate;

class TARVKEL_EXPORT TarvInputSheet : public TarvSheet {
    Q_OBJECT
public:
    explicit TarvInputSheet(QWidget* parent);
    TarvInputSheet(const QString& text, QWidget* parent);
    ~TarvInputSheet() override;

    // The prompt renders as rich text: escape outside text with escapeForRichText.
    void setText(const QString& text);
    QLineEdit* getLineEdit();
    QString getContent() const;
    QAbstractButton* button(QMessageBox::StandardButton which) const;
    void setDefaultButton(QPushButton* button);
    void setBlockWindowButton(bool block);

    void showSheet() override;
    // Ok (0x00000400), Discard (0x00800000), or 0 after quit.
    int exec();

public slots:
    void done(int ret);
    void quit();
    void buttonClick(QAbstractButton* which);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    QAbstractButton* keyDefaultButton() const override;
    QAbstractButton* keyRejectButton() const override;

private:
    friend class TarvInputSheetPrivate;
    TarvInputSheetPrivate* m_d;
    bool m_blockWindowButton = false;
};
