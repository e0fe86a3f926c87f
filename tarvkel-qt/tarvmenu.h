// A pop-up menu that keeps itself inside the primary screen's available area.
#pragma once

#include <QMenu>

#include "tarvkel_global.h"

class TARVKEL_EXPORT TarvMenu : public QMenu {
    Q_OBJECT
public:
    explicit TarvMenu(QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;
};
