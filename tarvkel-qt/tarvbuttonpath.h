// A breadcrumb bar for a folder path, with a menu of the components scrolled out of view.
#pragma once

#include <QList>
#include <QTableWidget>

#include "tarvkel_global.h"

class QPushButton;
class QSignalMapper;
class QToolButton;

class TARVKEL_EXPORT TarvButtonPath : public QTableWidget {
    Q_OBJECT
public:
    explicit TarvButtonPath(QWidget* parent = nullptr);

    void refresh(QString path);
    // The path up to the widget at `index` (components and arrows), without a leading "/".
    QString getPath(int index) const;
    void updateColumnSize();
    void setChangeFolderBtn(int totalWidth);

    QToolButton* folderButton() const { return m_folderButton; }
    const QList<QPushButton*>& pathWidgets() const { return m_pathWidgets; }

signals:
    void sigUpdatePath(QString path);

public slots:
    void slotUpdatePath(QString path);
    void slotPathBarClicked(int btn_id);

private:
    QList<QPushButton*> m_pathWidgets;
    QToolButton* m_folderButton = nullptr;
    int m_visibleWidth = 0;
    QSignalMapper* m_componentMapper = nullptr;
    QSignalMapper* m_menuMapper = nullptr;
};
