#include "tarvinputsheet.h"

#include <QDialogButtonBox>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "componentstrings.h"
#include "dpiinfo.h"
#include "stylemanager.h"
#include "tarvlabel.h"
#include "private/closebuttonhold.h"

namespace {
int scaled(int v) { return DPIinfo::getInstance().scaled(v); }
}  // namespace

class TarvInputSheetPrivate : public QObject {
 public:
  explicit TarvInputSheetPrivate(TarvInputSheet* owner)
      : QObject(owner),
        owner(owner),
        promptLabel(new MessageLabel(owner)),
        lineEdit(new QLineEdit(owner)),
        buttonBox(new QDialogButtonBox(owner)) {}

  void initialize();
  void setupLayout();
  int getPreferredWidth() const;

  TarvInputSheet* owner;
  MessageLabel* promptLabel;
  QLineEdit* lineEdit;
  QDialogButtonBox* buttonBox;
  QEventLoop* eventLoop = nullptr;
  void* platformSlot = nullptr;
  QPointer<QWidget> filteredWindow;
  QPointer<QWidget> closeButtonWindow;  // the window whose close button this sheet holds
};

void TarvInputSheetPrivate::initialize() {
  const ComponentStrings& strings = ComponentStrings::getInstance();
  buttonBox->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Discard);
  // Captions only, as on the message sheet; the platform's stock icons do not fit the look.
  for (QAbstractButton* b : buttonBox->buttons()) b->setIcon(QIcon());
  QPushButton* ok = buttonBox->button(QDialogButtonBox::Ok);
  ok->setText(strings.getString(QStringLiteral("ok")));
  ok->setDefault(true);
  ok->setStyleSheet(getStyleSheet("component.apply_button"));
  QPushButton* discard = buttonBox->button(QDialogButtonBox::Discard);
  discard->setText(strings.getString(QStringLiteral("cancel")));
  discard->setStyleSheet(getStyleSheet("component.cancel_button"));
  owner->setStyleSheet(getStyleSheet("component.message_sheet_other"));
  QObject::connect(buttonBox, &QDialogButtonBox::clicked, owner, &TarvInputSheet::buttonClick,
                   Qt::UniqueConnection);
  setupLayout();
}

int TarvInputSheetPrivate::getPreferredWidth() const {
  QWidget* parent = owner->parentWidget();
  const double w = parent ? parent->width() / DPIinfo::getInstance().getDPI() : 0.0;
  return w < 520 ? static_cast<int>(w - 40) : 480;
}

void TarvInputSheetPrivate::setupLayout() {
  delete owner->layout();
  auto* main = new QVBoxLayout(owner);
  main->setContentsMargins(scaled(10), scaled(10), scaled(10), scaled(10));
  main->setSpacing(0);
  lineEdit->setFixedHeight(scaled(28));
  lineEdit->setStyleSheet(getStyleSheet("component.lineedit"));
  main->addWidget(promptLabel);
  main->addSpacing(scaled(8));
  main->addWidget(lineEdit);
  if (!buttonBox->buttons().isEmpty()) {
    main->addSpacing(scaled(24));
    main->addWidget(buttonBox);
  }
  owner->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Maximum);
  owner->setFixedWidth(scaled(getPreferredWidth()));
  owner->updateGeometry();
  owner->adjustSize();
}

TarvInputSheet::TarvInputSheet(QWidget* parent) : TarvSheet(parent), d_(new TarvInputSheetPrivate(this)) {
  d_->initialize();
  blockWindowButton_ = true;
}

TarvInputSheet::TarvInputSheet(const QString& text, QWidget* parent)
    : TarvSheet(parent), d_(new TarvInputSheetPrivate(this)) {
  d_->initialize();
  setText(text);
  blockWindowButton_ = true;
}

TarvInputSheet::~TarvInputSheet() {
  if (d_->closeButtonWindow) tarvkel::releaseCloseButton(this, d_->closeButtonWindow, &d_->platformSlot);
  if (d_->eventLoop != nullptr) d_->eventLoop->exit(0);
  if (d_->filteredWindow) d_->filteredWindow->removeEventFilter(this);
}

void TarvInputSheet::setText(const QString& text) {
  d_->promptLabel->setText(DPIinfo::getInstance().getScaledStyleSheet(
      QStringLiteral("<p style='line-height: 20px;'>%1</p>").arg(text)));
  d_->promptLabel->setWordWrap(true);
  d_->promptLabel->setAlignment(Qt::AlignTop);
  d_->promptLabel->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Maximum);
  d_->setupLayout();
}

QLineEdit* TarvInputSheet::getLineEdit() { return d_->lineEdit; }

QString TarvInputSheet::getContent() const { return d_->lineEdit->text(); }

QAbstractButton* TarvInputSheet::button(QMessageBox::StandardButton which) const {
  return d_->buttonBox->button(QDialogButtonBox::StandardButton(int(which)));
}

void TarvInputSheet::setDefaultButton(QPushButton* button) {
  if (button != nullptr) button->setDefault(true);
}

void TarvInputSheet::setBlockWindowButton(bool block) { blockWindowButton_ = block; }

bool TarvInputSheet::isRunning() const { return d_->eventLoop != nullptr; }

void TarvInputSheet::showSheet() {
  show();
  if (d_->filteredWindow) d_->filteredWindow->removeEventFilter(this);
  d_->filteredWindow = window();
  window()->installEventFilter(this);
  d_->lineEdit->setFocus(Qt::OtherFocusReason);
}

int TarvInputSheet::exec() {
  show();
  if (blockWindowButton_ && !d_->closeButtonWindow) {
    d_->closeButtonWindow = window();
    tarvkel::holdCloseButton(this, window(), &d_->platformSlot);
  }
  if (d_->filteredWindow) d_->filteredWindow->removeEventFilter(this);
  d_->filteredWindow = window();
  window()->installEventFilter(this);
  setFocus(Qt::TabFocusReason);
  d_->lineEdit->setFocus(Qt::OtherFocusReason);
  // The loop lives on this stack, so the sheet may be destroyed while it runs.
  QEventLoop loop;
  QEventLoop* outer = d_->eventLoop;
  d_->eventLoop = &loop;
  QPointer<TarvInputSheet> self(this);
  const int ret = loop.exec();
  if (self) d_->eventLoop = outer;
  return ret;
}

void TarvInputSheet::done(int ret) {
  if (d_->closeButtonWindow) {
    tarvkel::releaseCloseButton(this, d_->closeButtonWindow, &d_->platformSlot);
    d_->closeButtonWindow = nullptr;
  }
  if (d_->eventLoop != nullptr) d_->eventLoop->exit(ret);
  if (d_->filteredWindow) d_->filteredWindow->removeEventFilter(this);
  d_->filteredWindow = nullptr;
  hide();
  emit finished(ret);
}

void TarvInputSheet::quit() { done(0); }

void TarvInputSheet::buttonClick(QAbstractButton* which) { done(d_->buttonBox->standardButton(which)); }

bool TarvInputSheet::eventFilter(QObject* watched, QEvent* event) {
  if (blockWindowButton_ && event->type() == QEvent::Close) {
    event->ignore();
    return true;
  }
  if (event->type() != QEvent::KeyPress || watched != window()) return false;
  switch (static_cast<QKeyEvent*>(event)->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      if (QPushButton* ok = d_->buttonBox->button(QDialogButtonBox::Ok)) ok->click();
      break;
    case Qt::Key_Escape:
      if (QPushButton* discard = d_->buttonBox->button(QDialogButtonBox::Discard)) discard->click();
      break;
    default:
      break;
  }
  return true;
}
