// A white vertical scroll area that shades its bottom while there is more below.
#pragma once

#include <QScrollArea>

#include "tarvkel_global.h"

class TARVKEL_EXPORT TarvVerticalScrollArea : public QScrollArea {
    Q_OBJECT
public:
    explicit TarvVerticalScrollArea(QWidget* parent = nullptr);

    // Up to 1.0 a fraction of the height, above it pixels; used from the next scroll change.
    void setShadowSize(double size) { m_shadowSize = size; }
    double shadowSize() const { return m_shadowSize; }

    // True while the bottom shows the shade (more content below).
    bool isShaded() const;

protected:
    bool eventFilter(QObject* object, QEvent* event) override;

private slots:
    void slotScrollValueChanged(int value);

private:
    double m_shadowSize = 1.0;
    // Painted over the content, whose own background would hide a shade
    // drawn beneath it; it moves nothing and takes no clicks.
    QWidget* m_shade;
};
