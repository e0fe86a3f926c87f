#include "tarvbuttonpath.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalMapper>
#include <QToolButton>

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

  folderButton_ = new QToolButton(this);
  auto* menu = new QMenu();
  menu->setStyleSheet(getStyleSheet("component.menu"));
  // The menu has no Qt parent; it goes with the button.
  connect(folderButton_, &QObject::destroyed, menu, &QObject::deleteLater);
  folderButton_->setMenu(menu);
  folderButton_->setIcon(QIcon(getGlobalImage("folder", ImageManager::normal)));
  folderButton_->setIconSize(QSize(20, 20));
  folderButton_->setPopupMode(QToolButton::InstantPopup);
  folderButton_->hide();
  folderButton_->setStyleSheet(getStyleSheet("component.button_path_change_folder_btn"));
  folderButton_->setFixedSize(scaled(26), scaled(26));
  folderButton_->move(scaled(1), scaled(1));

  componentMapper_ = new QSignalMapper(this);
  menuMapper_ = new QSignalMapper(this);
  connect(componentMapper_, &QSignalMapper::mappedInt, this, &TarvButtonPath::slotPathBarClicked);
  connect(menuMapper_, &QSignalMapper::mappedInt, this, &TarvButtonPath::slotPathBarClicked);

  setStyleSheet(getStyleSheet("component.button_path"));
}

void TarvButtonPath::slotUpdatePath(QString path) { refresh(path); }

void TarvButtonPath::slotPathBarClicked(int btn_id) { emit sigUpdatePath(getPath(btn_id)); }

QString TarvButtonPath::getPath(int index) const {
  QString out;
  if (index < 0) return out;
  for (int i = 0; i <= index && i < pathWidgets_.size(); ++i) {
    if (i % 2 == 1) {
      out += QLatin1Char('/');
      continue;
    }
    QString text = pathWidgets_[i]->text();
    if (text.contains(QLatin1Char('&'))) text.replace(QStringLiteral("&&"), QStringLiteral("&"));
    out += text;
  }
  return out;
}

void TarvButtonPath::refresh(QString path) {
  visibleWidth_ = horizontalScrollBar()->pageStep();
  folderButton_->hide();
  folderButton_->menu()->clear();
  for (QPushButton* w : pathWidgets_) {
    componentMapper_->removeMappings(w);
    delete w;
  }
  pathWidgets_.clear();
  clear();
  setColumnCount(0);

  const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts, Qt::CaseSensitive);
  for (int i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      auto* arrow = new QPushButton();
      arrow->setFlat(true);
      arrow->setIcon(QIcon(getGlobalImage("bt_next", ImageManager::normal)));
      arrow->setStyleSheet(getStyleSheet("component.button_path_arrow"));
      arrow->setFixedSize(scaled(6), scaled(28));
      pathWidgets_.append(arrow);
      insertColumn(columnCount());
      setCellWidget(0, columnCount() - 1, arrow);
    }
    QString text = parts[i];
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    auto* button = new QPushButton(text);
    button->setFlat(true);
    button->setStyleSheet(getStyleSheet("component.button_path_name_button"));
    button->setFixedHeight(scaled(26));
    const int w = QFontMetrics(button->font()).boundingRect(parts[i]).width();
    button->setFixedWidth(scaled(w + 16));
    connect(button, &QPushButton::clicked, componentMapper_, qOverload<>(&QSignalMapper::map));
    componentMapper_->setMapping(button, 2 * i);
    pathWidgets_.append(button);
    insertColumn(columnCount());
    setCellWidget(0, columnCount() - 1, button);
    setColumnWidth(columnCount() - 1, button->width());
  }
  updateColumnSize();
}

void TarvButtonPath::updateColumnSize() {
  int sum = 0;
  for (int c = 0; c < columnCount(); ++c) {
    if (c % 2 == 1) setColumnWidth(c, scaled(6));
    sum += columnWidth(c);
  }
  if (sum > visibleWidth_) setChangeFolderBtn(sum);
}

void TarvButtonPath::setChangeFolderBtn(int totalWidth) {
  folderButton_->show();
  folderButton_->raise();
  const int overflow = totalWidth - visibleWidth_;
  QMenu* menu = folderButton_->menu();
  int x = 0;
  for (int c = 0; c < columnCount(); ++c) {
    const int w = columnWidth(c);
    if (c % 2 == 0) {
      auto* action = new QAction(pathWidgets_.value(c) != nullptr ? pathWidgets_[c]->text() : QString(), menu);
      menu->addAction(action);
      connect(action, &QAction::triggered, menuMapper_, qOverload<>(&QSignalMapper::map));
      menuMapper_->setMapping(action, c);
      if (overflow < x + w) break;
    }
    x += w;
  }
  horizontalScrollBar()->setValue(horizontalScrollBar()->maximum());
}
