#include "tarvverticalscrollarea.h"

#include <QEvent>
#include <QScrollBar>

#include "stylemanager.h"

namespace {
const char kPlain[] = "QScrollArea {border: 0; background-color: white}";
}  // namespace

TarvVerticalScrollArea::TarvVerticalScrollArea(QWidget* parent) : QScrollArea(parent) {
    setWidgetResizable(true);
    setStyleSheet(kPlain);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    horizontalScrollBar()->setEnabled(false);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    verticalScrollBar()->setStyleSheet(getStyleSheet("component.scrollbar"));
    verticalScrollBar()->installEventFilter(this);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &TarvVerticalScrollArea::slotScrollValueChanged);
}

bool TarvVerticalScrollArea::eventFilter(QObject* object, QEvent* event) {
    if (object == verticalScrollBar()) {
        if (event->type() == QEvent::Show) emit verticalScrollBar()->valueChanged(-1);
        if (event->type() == QEvent::Hide) emit verticalScrollBar()->valueChanged(0);
    }
    return QScrollArea::eventFilter(object, event);
}

void TarvVerticalScrollArea::slotScrollValueChanged(int value) {
    double s = m_shadowSize;
    if (s > 1.0) s = s / height();
    if (value == verticalScrollBar()->maximum()) {
        setStyleSheet(kPlain);
        return;
    }
    setStyleSheet(QStringLiteral("QScrollArea {border: 0; background-color: "
                                 "qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:%1 #FFFFFF, stop:1 #E0E0E0);}")
                      .arg(QString::asprintf("%f", 1.0 - s)));
}
