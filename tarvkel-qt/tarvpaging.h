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

    int rowLimit() const { return m_rowLimit; }
    void setRowLimit(int rowLimit) { m_rowLimit = rowLimit; }
    int itemCount() const { return m_itemCount; }
    void setItemCount(int count) { m_itemCount = count; }
    int nowPage() const { return m_nowPage; }
    void setNowPage(int page) { m_nowPage = page; }

    // Pages needed for itemCount, at least 1; a row limit below 1 gives one page.
    int pageCount() const;
    // Index of the first item of the current page.
    int startItem() const;

private:
    int m_rowLimit;
    int m_itemCount = 0;
    int m_nowPage = 1;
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

    TarvPagingModel* model() const { return m_model; }
    TarvIconButton* firstPageButton() const { return m_first; }
    TarvIconButton* prevFiveButton() const { return m_prev5; }
    TarvIconButton* nextFiveButton() const { return m_next5; }
    TarvIconButton* lastPageButton() const { return m_last; }
    TarvIconButton* refreshButton() const { return m_refresh; }
    TarvButton* pageButton(int index) const { return m_pages[index]; }
    const QList<QLabel*>& footerLabels() const { return m_labels; }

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

    TarvPagingModel* m_model;
    TarvIconButton* m_first;
    TarvIconButton* m_prev5;
    TarvIconButton* m_next5;
    TarvIconButton* m_last;
    TarvButton* m_pages[5] = {};
    TarvIconButton* m_refresh = nullptr;
    QList<QLabel*> m_labels;
    QList<QLabel*> m_separators;
    QSignalMapper* m_mapper;
    QHBoxLayout* m_rowLayout = nullptr;
    QHBoxLayout* m_footerLayout = nullptr;
};
