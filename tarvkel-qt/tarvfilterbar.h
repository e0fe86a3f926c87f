// A search field with a search button (and optional menu) at its left end.
#pragma once

#include <QLineEdit>

#include "tarvkel_global.h"

class QMenu;
class TarvIconButton;

class TARVKEL_EXPORT TarvFilterBar : public QLineEdit {
    Q_OBJECT
public:
    explicit TarvFilterBar(QWidget* parent = nullptr);

    // The caller keeps the menu.
    void setMenu(QMenu* menu);
    TarvIconButton* searchButton() const { return m_searchButton; }

signals:
    void sigKeywordChanged(QString keyword);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private slots:
    void slotKeywordChange();

private:
    TarvIconButton* m_searchButton = nullptr;
};
