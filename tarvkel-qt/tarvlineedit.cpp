#include "tarvlineedit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>

#include "dpiinfo.h"
#include "stylemanager.h"

TarvLineEdit::TarvLineEdit(QWidget* parent) : QWidget(parent) {
  preLabel_ = new QLabel();
  preLabel_->setStyleSheet(getStyleSheet("component.lineedit_label"));
  lineEdit_ = new QLineEdit();
  lineEdit_->setStyleSheet(getStyleSheet("component.lineedit"));
  postLabel_ = new QLabel();
  postLabel_->setStyleSheet(getStyleSheet("component.lineedit_label"));
  layout_ = new QHBoxLayout(this);
  layout_->setAlignment(Qt::AlignLeft);
  layout_->setSpacing(0);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->addWidget(preLabel_);
  layout_->addWidget(lineEdit_);
  layout_->addWidget(postLabel_);
}

void TarvLineEdit::setMargins(int left, int top, int right, int bottom) {
  const DPIinfo& d = DPIinfo::getInstance();
  layout_->setContentsMargins(d.scaled(left), d.scaled(top), d.scaled(right), d.scaled(bottom));
}

void TarvLineEdit::setSpacing(int spacing) { layout_->setSpacing(DPIinfo::getInstance().scaled(spacing)); }

bool TarvLineEdit::validate() { return validator_ == nullptr || validator_(lineEdit_->text()); }

void TarvLineEdit::setError(bool error) {
  lineEdit_->setProperty("error", error);
  lineEdit_->style()->unpolish(lineEdit_);
  lineEdit_->style()->polish(lineEdit_);
  lineEdit_->update();
}

QString TarvLineEdit::getEditText() const { return lineEdit_->text(); }
