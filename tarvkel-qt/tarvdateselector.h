// A drop-down date field whose popup is a restyled month calendar.
#pragma once

#include <QAbstractItemView>
#include <QComboBox>
#include <QDate>
#include <QStringList>

#include "tarvkel_global.h"

class QAction;
class QCalendarWidget;
class QTableWidget;
class QToolButton;
class TarvButton;

// An item view because QComboBox::setView accepts nothing else; its item-view overrides give empty
// answers, and what the user sees are child widgets laid out inside it.
class TARVKEL_EXPORT TarvCalanderView : public QAbstractItemView {
    Q_OBJECT
public:
    explicit TarvCalanderView(QWidget* parent = nullptr);

    void setCurrentPage(int year, int month);
    void setMinimumDate(const QDate& date);
    void setMaximumDate(const QDate& date);

    // The widgets returned here belong to the view and live no longer than it does; callers must
    // not delete them.
    QCalendarWidget* calendar() const { return m_calendar; }
    QTableWidget* weekdayTable() const { return m_weekdays; }
    // Full names with January at index 0, so month m is entry m - 1.
    const QStringList& monthNames() const { return m_monthNames; }

    // Inert: the view shows no model of its own.
    QRect visualRect(const QModelIndex&) const override { return QRect(); }
    void scrollTo(const QModelIndex&, ScrollHint) override {}
    QModelIndex indexAt(const QPoint&) const override { return QModelIndex(); }

signals:
    // Sent for a day picked in the calendar, and for Today when it lies within the limits.
    void sigDateSelect(const QDate& date);

public slots:
    void selectToday();

private slots:
    void pageChanged(int year, int month);
    void slotMonthTriggered(QAction* action);

protected:
    // Acts only on Tab and Backtab presses of the widgets it is installed on; other events pass
    // through.
    bool eventFilter(QObject* object, QEvent* event) override;
    QModelIndex moveCursor(CursorAction, Qt::KeyboardModifiers) override { return QModelIndex(); }
    int horizontalOffset() const override { return 0; }
    int verticalOffset() const override { return 0; }
    bool isIndexHidden(const QModelIndex&) const override { return true; }
    void setSelection(const QRect&, QItemSelectionModel::SelectionFlags) override {}
    QRegion visualRegionForSelection(const QItemSelection&) const override { return QRegion(); }

private:
    void setUpNavigationBar();
    void setUpMonthMenu();
    void setUpWeekdayHeader();
    QList<QWidget*> tabChain() const;
    bool todayAllowed() const;
    void showMonth(int month);

    QTableWidget* m_weekdays = nullptr;
    QStringList m_monthNames;
    QCalendarWidget* m_calendar = nullptr;
    TarvButton* m_today = nullptr;
};

// Keeps one item in its list, whose data is the chosen QDate or a null one, so the combo itself is
// the only store of the date.
class TARVKEL_EXPORT TarvDateSelector : public QComboBox {
    Q_OBJECT
public:
    explicit TarvDateSelector(QString placeholder = QStringLiteral("choose date"), QWidget* parent = nullptr);

    void clearDate();
    TarvCalanderView* getCalendarView() const { return m_view; }
    // The chosen date; invalid while the placeholder shows.
    QDate date() const { return itemData(0).toDate(); }

public slots:
    void dateSelect(const QDate& date);

private:
    // Set in the constructor and used unchecked from then on.
    TarvCalanderView* m_view = nullptr;
    // Shown again when the date is cleared or an invalid one is selected.
    QString m_placeholder;
};
