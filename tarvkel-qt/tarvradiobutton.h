// A radio button in the library's look.
#pragma once

#include <QRadioButton>

#include "tarvkel_global.h"

class TARVKEL_EXPORT TarvRadioButton : public QRadioButton {
    Q_OBJECT
public:
    explicit TarvRadioButton(const QString& text = QString(), QWidget* parent = nullptr);
};
