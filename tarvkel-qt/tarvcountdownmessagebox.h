// A message box whose OK button counts down the seconds and presses itself.
#pragma once

#include <QMessageBox>
#include <QTimer>

#include "tarvkel_global.h"

class TARVKEL_EXPORT TarvCountdownMessageBox : public QMessageBox {
    Q_OBJECT
public:
    TarvCountdownMessageBox(int seconds, QWidget* parent = nullptr);

    int count() const { return m_count; }
    bool isCounting() const { return m_timer.isActive(); }

public slots:
    void slotTick();

protected:
    void showEvent(QShowEvent* event) override;
    // The countdown ends with the box, however it is closed.
    void hideEvent(QHideEvent* event) override;

private:
    void updateOkText();

    // A child named "countdown": what holds the box can see it, and tests
    // fire it by hand instead of waiting out its seconds.
    QTimer m_timer{this};
    int m_count = 0;
};
