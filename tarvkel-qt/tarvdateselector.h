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

class TARVKEL_EXPORT TarvCalanderView : public QAbstractItemView {
  Q_OBJECT
 public:
  explicit TarvCalanderView(QWidget* parent = nullptr);

  void setCurrentPage(int year, int month);
  void setMinimumDate(const QDate& date);
  void setMaximumDate(const QDate& date);

  QCalendarWidget* calendar() const { return calendar_; }
  QTableWidget* weekdayTable() const { return weekdays_; }
  const QStringList& monthNames() const { return monthNames_; }

  // Inert: the view shows no model of its own.
  QRect visualRect(const QModelIndex&) const override { return QRect(); }
  void scrollTo(const QModelIndex&, ScrollHint) override {}
  QModelIndex indexAt(const QPoint&) const override { return QModelIndex(); }

 signals:
  void sigDateSelect(const QDate& date);

 public slots:
  void selectToday();

 private slots:
  void pageChanged(int year, int month);
  void slotMonthTriggered(QAction* action);

 protected:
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
  void showMonth(int month);

  QTableWidget* weekdays_ = nullptr;
  QStringList monthNames_;
  QCalendarWidget* calendar_ = nullptr;
  TarvButton* today_ = nullptr;
};

class TARVKEL_EXPORT TarvDateSelector : public QComboBox {
  Q_OBJECT
 public:
  explicit TarvDateSelector(QString placeholder = QStringLiteral("choose date"), QWidget* parent = nullptr);

  void clearDate();
  TarvCalanderView* getCalendarView() const { return view_; }
  // The chosen date; invalid while the placeholder shows.
  QDate date() const { return itemData(0).toDate(); }

 public slots:
  void dateSelect(const QDate& date);

 private:
  TarvCalanderView* view_ = nullptr;
  QString placeholder_;
};
