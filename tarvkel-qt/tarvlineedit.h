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
    void setValidator(bool (*validator)(const QString&)) { m_validator = validator; }
    // True without a validator.
    bool validate();
    // Sets the line edit's "error" property so a style sheet can select it.
    void setError(bool error);

    QLabel* getPreLabel() { return m_preLabel; }
    QLabel* getPostLabel() { return m_postLabel; }
    QLineEdit* getLineEdit() { return m_lineEdit; }
    QString getEditText() const;

private:
    QHBoxLayout* m_layout = nullptr;
    QLabel* m_preLabel = nullptr;
    QLabel* m_postLabel = nullptr;
    QLineEdit* m_lineEdit = nullptr;
    bool (*m_validator)(const QString&) = nullptr;
};
