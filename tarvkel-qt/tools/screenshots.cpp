// Grabs every sheet type, the paging bar, the footbar and the buttons in
// their states into PNG files, for people to look at.
//   tarvkel-screenshots <resource folder> <output folder>
// Expects a 72-dpi screen (DPI factor 1), as under
//   xvfb-run -s "-dpi 72" with QT_FONT_DPI=72.
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWindow>
#include <cstdio>
#include <functional>

#include "componentstrings.h"
#include "dpiinfo.h"
#include "imagemanager.h"
#include "stylemanager.h"
#include "tarvbutton.h"
#include "tarvfootbar.h"
#include "tarvinputsheet.h"
#include "tarvlabel.h"
#include "tarvmessagesheet.h"
#include "tarvpaging.h"
#include "uipathmanager.h"

namespace {

QString g_out;
int g_failures = 0;

int px(int v) { return DPIinfo::getInstance().scaled(v); }

void settle(QWidget* window) {
  QDeadlineTimer deadline(3000);
  while (!deadline.hasExpired() && (window->windowHandle() == nullptr || !window->windowHandle()->isExposed())) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Saves the window's picture; a picture of one colour means nothing was drawn.
void save(QWidget* window, const QString& name) {
  settle(window);
  const QImage image = window->grab().toImage();
  bool varied = false;
  const QRgb first = image.isNull() ? 0 : image.pixel(0, 0);
  for (int y = 0; y < image.height() && !varied; y += 3) {
    for (int x = 0; x < image.width() && !varied; x += 3) varied = image.pixel(x, y) != first;
  }
  const QString path = g_out + "/" + name + ".png";
  if (image.isNull() || !varied || !image.save(path, "PNG")) {
    std::fprintf(stderr, "screenshot %s: nothing drawn or not written\n", qPrintable(name));
    ++g_failures;
    return;
  }
  std::printf("%s\n", qPrintable(path));
}

// A plain page under the sheet, so the veil has something to cover.
QWidget* page() {
  auto* window = new QWidget;
  window->setWindowTitle("recovery-wizard");
  window->resize(px(720), px(480));
  window->setObjectName("page");
  window->setStyleSheet("QWidget#page { background: #ffffff; }");
  auto* layout = new QVBoxLayout(window);
  auto* title = new TarvLabel("Select the backup to restore");
  title->setStyleSheet(getStyleSheet("wizard_title_label"));
  layout->addWidget(title);
  auto* body = new TarvLabel("The wizard lists the devices of the NAS account. Choose one to see its versions.");
  body->setWordWrap(true);
  layout->addWidget(body);
  layout->addStretch();
  return window;
}

void sheetShot(const QString& name, const std::function<TarvSheet*(QWidget*)>& make) {
  QWidget* window = page();
  TarvSheet* sheet = make(window);
  TarvMask::createMask(sheet, window, QColor(0, 0, 0, 20));
  window->show();
  sheet->showSheet();
  save(window, name);
  delete window;
}

void sheets() {
  using T = TarvMessageSheet;
  sheetShot("sheet_0_processing", [](QWidget* w) { return new T(T::Processing, "Connecting to the NAS...", w); });
  sheetShot("sheet_1_information",
            [](QWidget* w) { return new T(T::Information, "The restore finished. Your Mac restarts now.", w); });
  sheetShot("sheet_2_warning", [](QWidget* w) {
    return new T(T::Warning, "The NAS cannot be reached.",
                 "Check that the NAS is on and that this Mac is on the same network, then try again.", w);
  });
  sheetShot("sheet_3_question",
            [](QWidget* w) { return new T(T::Question, "Stop the restore? The disk is left incomplete.", w); });
  sheetShot("sheet_4_question_with_reset", [](QWidget* w) {
    return new T(T::QuestionWithReset, "Keep the volume mapping you changed, or go back to the suggested one?", w);
  });
  sheetShot("sheet_5_upgrade",
            [](QWidget* w) { return new T(T::Upgrade, "A newer recovery-wizard is available on the NAS.", w); });
  sheetShot("sheet_6_warning_question_confirm", [](QWidget* w) {
    auto* s = new T(T::WarningQuestion, "Everything on \"Macintosh HD\" is erased before the restore.",
                    MsgBoxCustomBtnText("Erase and restore", ""), w);
    s->setDoubleConfirmCheckBox(true, "I understand that the data on the target disk is erased.");
    return s;
  });
  sheetShot("sheet_7_processing_animation",
            [](QWidget* w) { return new T("Preparing the disks...", QString(), w); });
  sheetShot("sheet_scroll", [](QWidget* w) {
    auto* s = new T(T::Information, w);
    s->setScrollArea(480, 120);
    QString text;
    for (int i = 1; i <= 12; ++i) text += QString("Volume %1 restored<br>").arg(i);
    s->setText(text);
    return s;
  });
  sheetShot("sheet_input", [](QWidget* w) {
    auto* s = new TarvInputSheet("Enter the 6-digit code from your authenticator app.", w);
    s->getLineEdit()->setText("123456");
    return s;
  });
}

void pagingBars() {
  auto shot = [](const QString& name, int items, int page, bool refreshHidden) {
    auto* window = new QWidget;
    window->resize(px(720), px(40));
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* model = new TarvPagingModel(100, window);
    auto* bar = new TarvPagingBar(model);
    layout->addWidget(bar);
    bar->setRefreshButtonHidden(refreshHidden);
    bar->setItemCount(items);
    bar->setPage(page);
    bar->setFooterInfos({{QString("%1 tasks").arg(items), 0}, {"Updated 10:42", 0}});
    window->show();
    save(window, name);
    delete window;
  };
  shot("paging_bar_middle", 2000, 9, false);
  shot("paging_bar_first", 450, 1, false);
  shot("paging_bar_last", 2000, 20, true);
  shot("paging_bar_empty", 0, 1, false);
}

void buttons() {
  auto* window = new QWidget;
  window->setStyleSheet("QWidget#board { background: #ffffff; }");
  window->setObjectName("board");
  auto* grid = new QGridLayout(window);
  grid->setSpacing(px(12));
  const char* names[] = {"Apply", "Cancel", "7", "8", "Default", "Delete"};
  for (int type = 0; type <= 5; ++type) {
    auto* normal = new TarvButton(names[type], type);
    auto* disabled = new TarvButton(names[type], type);
    disabled->setEnabled(false);
    if (type == 2 || type == 3) {
      normal->setFixedSize(px(24), px(24));
      disabled->setFixedSize(px(24), px(24));
    }
    grid->addWidget(normal, 0, type);
    grid->addWidget(disabled, 1, type);
  }
  const char* icons[] = {"bt_pagebar_backend", "bt_pagebar_back", "bt_pagebar_next", "bt_pagebar_nextend",
                         "bt_pagebar_refresh"};
  for (int i = 0; i < 5; ++i) {
    for (int state = 0; state < 4; ++state) {
      auto* b = new TarvIconButton(QString(icons[i]));
      b->setFixedSize(px(24), px(24));
      grid->addWidget(b, 2 + state, i);
      if (state == 3) b->setEnabled(false);
    }
  }
  auto* checked = new TarvCheckBox("Remember this NAS");
  checked->setChecked(true);
  grid->addWidget(checked, 6, 0, 1, 3);
  grid->addWidget(new TarvCheckBox("Use an encrypted connection"), 6, 3, 1, 3);
  auto* link = new LinkLabel("How to restore your entire Mac");
  link->setStyleSheet("QLabel { color: #1f6fd1; font-size: 13px; }");
  grid->addWidget(link, 7, 0, 1, 3);
  window->show();
  settle(window);
  // The hover look in row 3; the click look in row 4, pressed as a mouse would.
  for (int i = 0; i < 5; ++i) static_cast<TarvIconButton*>(grid->itemAtPosition(3, i)->widget())->applyHoverStyle();
  for (int i = 0; i < 5; ++i) {
    auto* b = static_cast<TarvIconButton*>(grid->itemAtPosition(4, i)->widget());
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), b->mapToGlobal(QPointF(2, 2)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(b, &press);
  }
  save(window, "buttons_states");
  delete window;

  auto* bar = new TarvFootbar;
  bar->setStyleSheet(getStyleSheet("footbar_widget"));
  bar->resize(px(720), px(48));
  bar->pushLeftWidget(new TarvButton("Help", 4));
  bar->pushRightWidget(new TarvButton("Back", 1));
  bar->pushRightWidget(new TarvButton("Next", 0));
  bar->init();
  bar->show();
  save(bar, "footbar");
  delete bar;
}

// Every image of images.json in its normal state, with its name.
void gallery(const QString& resources) {
  QFile index(resources + "/images.json");
  if (!index.open(QIODevice::ReadOnly)) {
    ++g_failures;
    return;
  }
  const QJsonArray names = QJsonDocument::fromJson(index.readAll()).object().value("images").toArray();
  auto* window = new QWidget;
  window->setObjectName("gallery");
  window->setStyleSheet("QWidget#gallery { background: #ffffff; }");
  auto* grid = new QGridLayout(window);
  for (int i = 0; i < names.size(); ++i) {
    auto* cell = new QVBoxLayout;
    auto* picture = new QLabel;
    QPixmap p = getGlobalImage(names[i].toString(), ImageManager::normal);
    if (p.width() > px(96)) p = p.scaledToWidth(px(96) * p.devicePixelRatio(), Qt::SmoothTransformation);
    picture->setPixmap(p);
    picture->setAlignment(Qt::AlignCenter);
    auto* caption = new QLabel(names[i].toString());
    caption->setStyleSheet("QLabel { color: #5c6b80; font-size: 10px; }");
    caption->setAlignment(Qt::AlignCenter);
    cell->addWidget(picture, 1);
    cell->addWidget(caption);
    grid->addLayout(cell, i / 7, i % 7);
  }
  window->show();
  save(window, "images_gallery");
  delete window;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <resource folder> <output folder>\n", argv[0]);
    return 2;
  }
  g_out = QString::fromLocal8Bit(argv[2]);
  QDir().mkpath(g_out);
  if (DPIinfo::getInstance().getDPI() != 1.0) {
    std::fprintf(stderr, "screen is not at 72 dpi (DPI factor %.2f)\n", DPIinfo::getInstance().getDPI());
    return 1;
  }
  QTemporaryDir userData;
  const QString resources = QString::fromLocal8Bit(argv[1]);
  UIPathManager::getInstance().setPath("resource_path", resources);
  UIPathManager::getInstance().setPath("user_data_path", userData.path());
  ImageManager::getInstance().initialize(ImageManager::InitOnDemand);
  StyleManager::getInstance().initialize({resources + "/recovery.stylesheet", resources + "/component.business.stylesheet"});
  ComponentStrings::getInstance().installStrings({{"ok", "OK"},
                                                  {"cancel", "Cancel"},
                                                  {"reset", "Reset"},
                                                  {"wizard_client_upgrade", "Upgrade"},
                                                  {"first_page", "First page"},
                                                  {"last_page", "Last page"},
                                                  {"prev_5_pages", "Previous 5 pages"},
                                                  {"next_5_pages", "Next 5 pages"},
                                                  {"pagebar_refresh", "Refresh"}});
  sheets();
  pagingBars();
  buttons();
  gallery(resources);
  return g_failures == 0 ? 0 : 1;
}
