// Paging of long lists: the arithmetic (model) and its bar of buttons.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QWidget>
#include <vector>

#include "tarvkel_global.h"

class QHBoxLayout;
class QLabel;
class QSignalMapper;
class TarvButton;
class TarvIconButton;

class TARVKEL_EXPORT TarvPagingModel : public QObject {
 public:
  explicit TarvPagingModel(int rowLimit, QObject* parent = nullptr);

  int rowLimit() const { return rowLimit_; }
  void setRowLimit(int rowLimit) { rowLimit_ = rowLimit; }
  int itemCount() const { return itemCount_; }
  void setItemCount(int count) { itemCount_ = count; }
  int nowPage() const { return nowPage_; }
  void setNowPage(int page) { nowPage_ = page; }

  // Pages needed for itemCount, at least 1; a row limit below 1 gives one page.
  int pageCount() const;
  // Index of the first item of the current page.
  int startItem() const;

 private:
  int rowLimit_;
  int itemCount_ = 0;
  int nowPage_ = 1;
};

struct TARVKEL_EXPORT PagingFooterInfo {
  QString text;
  int width = 0;  // unscaled fixed width; 0 keeps the natural width
};

class TARVKEL_EXPORT TarvPagingBar : public QWidget {
  Q_OBJECT
 public:
  // The model is not owned and must outlive the bar.
  TarvPagingBar(TarvPagingModel* model, QWidget* parent = nullptr);
  ~TarvPagingBar() override;

  void setItemCount(int count);
  void setPage(int page);
  void reset();
  // Footer texts are shown as plain text.
  void setFooterText(const QString& text);
  void setFooterInfo(const PagingFooterInfo& info);
  void setFooterInfos(const std::vector<PagingFooterInfo>& infos);
  void setRefreshButtonHidden(bool hidden);

  TarvPagingModel* model() const { return model_; }
  TarvIconButton* firstPageButton() const { return first_; }
  TarvIconButton* prevFiveButton() const { return prev5_; }
  TarvIconButton* nextFiveButton() const { return next5_; }
  TarvIconButton* lastPageButton() const { return last_; }
  TarvIconButton* refreshButton() const { return refresh_; }
  TarvButton* pageButton(int index) const { return pages_[index]; }
  const QList<QLabel*>& footerLabels() const { return labels_; }

 signals:
  void sigPageChanged();
  void sigRefresh();

 protected:
  virtual void initializeUI();

 private slots:
  void pageClick(int page);
  void next_5_page();
  void prev_5_page();
  void first_page();
  void last_page();

 private:
  void connectSignals();

  TarvPagingModel* model_;
  TarvIconButton* first_;
  TarvIconButton* prev5_;
  TarvIconButton* next5_;
  TarvIconButton* last_;
  TarvButton* pages_[5] = {};
  TarvIconButton* refresh_ = nullptr;
  QList<QLabel*> labels_;
  QList<QLabel*> separators_;
  QSignalMapper* mapper_;
  QHBoxLayout* rowLayout_ = nullptr;
  QHBoxLayout* footerLayout_ = nullptr;
};
