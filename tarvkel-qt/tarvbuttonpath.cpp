/*
 * Shows a path as a one-row table of flat buttons, with components in the even columns and arrows
 * in the odd ones. refresh rebuilds the row, updateColumnSize adds up the widths, and
 * setChangeFolderBtn offers the hidden leading components in a menu when the row is too wide. A
 * click on a component or a menu entry goes through a signal mapper to slotPathBarClicked, which
 * emits the path up to that column. The bar itself stays as it is until refresh or slotUpdatePath
 * is called.
 */
#include "tarvbuttonpath.h"

#include <QFontMetrics>
#include <algorithm>
#include <QHeaderView>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalMapper>
#include <QToolButton>

#include "componentstrings.h"
#include "dpiinfo.h"
#include "imagemanager.h"
#include "stylemanager.h"

namespace {
int scaled(double v) { return DPIinfo::getInstance().scaled(v); }
}  // namespace

TarvButtonPath::TarvButtonPath(QWidget* parent) : QTableWidget(parent) {
    setRowCount(1);
    horizontalHeader()->hide();
    // The arrow columns are narrower than the style's default minimum section.
    horizontalHeader()->setMinimumSectionSize(0);
    verticalHeader()->hide();
    setShowGrid(false);
    setSelectionMode(QAbstractItemView::NoSelection);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setFocusPolicy(Qt::NoFocus);
    setFixedHeight(scaled(28));

    m_folderButton = new QToolButton(this);
    auto* menu = new QMenu();
    menu->setStyleSheet(getStyleSheet("component.menu"));
    // The menu has no Qt parent; it goes with the button.
    connect(m_folderButton, &QObject::destroyed, menu, &QObject::deleteLater);
    m_folderButton->setMenu(menu);
    m_folderButton->setIcon(QIcon(getGlobalImage("folder", ImageManager::normal)));
    m_folderButton->setIconSize(QSize(20, 20));
    m_folderButton->setPopupMode(QToolButton::InstantPopup);
    m_folderButton->hide();
    m_folderButton->setStyleSheet(getStyleSheet("component.button_path_change_folder_btn"));
    m_folderButton->setFixedSize(scaled(26), scaled(26));
    m_folderButton->move(scaled(1), scaled(1));
    m_folderButton->setAccessibleName(
        ComponentStrings::getInstance().getString("accessible_path_folders", QStringLiteral("Folders")));

    m_componentMapper = new QSignalMapper(this);
    m_menuMapper = new QSignalMapper(this);
    // Both mappers send column numbers, so one slot serves the buttons and the menu entries.
    connect(m_componentMapper, &QSignalMapper::mappedInt, this, &TarvButtonPath::slotPathBarClicked);
    connect(m_menuMapper, &QSignalMapper::mappedInt, this, &TarvButtonPath::slotPathBarClicked);

    setStyleSheet(getStyleSheet("component.button_path"));
}

void TarvButtonPath::slotUpdatePath(QString path) { refresh(path); }

void TarvButtonPath::slotPathBarClicked(int btn_id) { emit sigUpdatePath(getPath(btn_id)); }

// For "a/b/c" the widgets are a, arrow, b, arrow, c, so index 2 gives "a/b" and index 1 gives
// "a/". A negative index gives an empty string, and one past the end gives the whole path.
QString TarvButtonPath::getPath(int index) const {
    QString out;
    if (index < 0) return out;
    for (int i = 0; i <= index && i < m_pathWidgets.size(); ++i) {
        if (i % 2 == 1) {
            out += QLatin1Char('/');
            continue;
        }
        QString text = m_pathWidgets[i]->text();
        // Undoes the doubling done in refresh, so a folder named "R&D" comes back unchanged.
        if (text.contains(QLatin1Char('&'))) text.replace(QStringLiteral("&&"), QStringLiteral("&"));
        out += text;
    }
    return out;
}

void TarvButtonPath::refresh(QString path) {
    // With per-pixel scrolling the page step is the width of the viewport in pixels, the limit
    // that updateColumnSize compares with.
    m_visibleWidth = horizontalScrollBar()->pageStep();
    m_folderButton->hide();
    // Deletes the old actions, which the menu owns; QSignalMapper drops the mapping of an object
    // that is destroyed.
    m_folderButton->menu()->clear();
    for (QPushButton* w : m_pathWidgets) {
        m_componentMapper->removeMappings(w);
        delete w;
    }
    m_pathWidgets.clear();
    clear();
    setColumnCount(0);

    // Empty parts are skipped, so "/a//b/" gives a and b, and an empty path leaves the bar without
    // columns.
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts, Qt::CaseSensitive);
    for (int i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            auto* arrow = new QPushButton();
            arrow->setFlat(true);
            arrow->setIcon(QIcon(getGlobalImage("bt_next", ImageManager::normal)));
            arrow->setStyleSheet(getStyleSheet("component.button_path_arrow"));
            arrow->setFixedSize(scaled(6), scaled(28));
            arrow->setIconSize(QSize(scaled(6), scaled(12)));
            arrow->setFocusPolicy(Qt::NoFocus);
            arrow->setAccessibleName(ComponentStrings::getInstance().getString("accessible_path_separator", "/"));
            m_pathWidgets.append(arrow);
            insertColumn(columnCount());
            setCellWidget(0, columnCount() - 1, arrow);
        }
        QString text = parts[i];
        // A single "&" in a button text marks a shortcut key; doubled, it is drawn as one "&".
        text.replace(QLatin1Char('&'), QStringLiteral("&&"));
        auto* button = new QPushButton(text);
        button->setFlat(true);
        button->setStyleSheet(getStyleSheet("component.button_path_name_button"));
        button->setFixedHeight(scaled(26));
        // Measured in the style's font, which is already scaled to the screen:
        // only the padding is scaled here.
        button->ensurePolished();
        const QFontMetrics metrics(button->font());
        // Measures the undoubled name, as that is what is drawn. The larger of the two widths is
        // taken because glyphs can reach beyond their advance.
        const int w = std::max(metrics.boundingRect(parts[i]).width(), metrics.horizontalAdvance(parts[i]));
        button->setFixedWidth(w + scaled(16));
        connect(button, &QPushButton::clicked, m_componentMapper, qOverload<>(&QSignalMapper::map));
        // Component i sits in column 2 * i, after i components and i arrows: the third one, i = 2,
        // maps to 4.
        m_componentMapper->setMapping(button, 2 * i);
        m_pathWidgets.append(button);
        insertColumn(columnCount());
        setCellWidget(0, columnCount() - 1, button);
        setColumnWidth(columnCount() - 1, button->width());
    }
    updateColumnSize();
}

// Component columns got their widths in refresh; here the arrow columns are set and the total is
// taken. A row that fits exactly needs no menu.
void TarvButtonPath::updateColumnSize() {
    int sum = 0;
    for (int c = 0; c < columnCount(); ++c) {
        if (c % 2 == 1) setColumnWidth(c, scaled(6));
        sum += columnWidth(c);
    }
    if (sum > m_visibleWidth) setChangeFolderBtn(sum);
}

// Lists leading components up to the first one that reaches past the overflow. With columns of
// 100, 6, 100, 6 and 100 in a view of 150, the overflow is 162: the first component ends at 100
// and is hidden, the second ends at 206, is partly hidden, and is the last one listed.
void TarvButtonPath::setChangeFolderBtn(int totalWidth) {
    m_folderButton->show();
    m_folderButton->raise();
    const int overflow = totalWidth - m_visibleWidth;
    QMenu* menu = m_folderButton->menu();
    int x = 0;
    for (int c = 0; c < columnCount(); ++c) {
        const int w = columnWidth(c);
        if (c % 2 == 0) {
            // The text keeps its doubled "&", since menus read "&" as a shortcut mark too.
            auto* action = new QAction(m_pathWidgets.value(c) != nullptr ? m_pathWidgets[c]->text() : QString(), menu);
            menu->addAction(action);
            connect(action, &QAction::triggered, m_menuMapper, qOverload<>(&QSignalMapper::map));
            m_menuMapper->setMapping(action, c);
            if (overflow < x + w) break;
        }
        x += w;
    }
    // Scrolls to the right end, so the deepest folder is in view and the leading ones are cut off.
    horizontalScrollBar()->setValue(horizontalScrollBar()->maximum());
}
