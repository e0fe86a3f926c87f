// A label, a line edit and a label in one row, with validation and an error look.
#pragma once

#include <QWidget>

#include "tarvkel_global.h"

class QHBoxLayout;
class QLabel;
class QLineEdit;

class TARVKEL_EXPORT TarvLineEdit : public QWidget {
  Q_OBJECT
 public:
  explicit TarvLineEdit(QWidget* parent = nullptr);

  void setMargins(int left, int top, int right, int bottom);
  void setSpacing(int spacing);
  void setValidator(bool (*validator)(const QString&)) { validator_ = validator; }
  // True without a validator.
  bool validate();
  // Sets the line edit's "error" property so a style sheet can select it.
  void setError(bool error);

  QLabel* getPreLabel() { return preLabel_; }
  QLabel* getPostLabel() { return postLabel_; }
  QLineEdit* getLineEdit() { return lineEdit_; }
  QString getEditText() const;

 private:
  QHBoxLayout* layout_ = nullptr;
  QLabel* preLabel_ = nullptr;
  QLabel* postLabel_ = nullptr;
  QLineEdit* lineEdit_ = nullptr;
  bool (*validator_)(const QString&) = nullptr;
};
