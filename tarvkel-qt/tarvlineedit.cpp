/*
 * Builds the row once and hands out its parts for the caller to fill. Margins and spacing arrive
 * unscaled and pass through DPIinfo; validate() leaves the error look to the caller.
 */
#include "tarvlineedit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>

#include "dpiinfo.h"
#include "stylemanager.h"

TarvLineEdit::TarvLineEdit(QWidget* parent) : QWidget(parent) {
    m_preLabel = new QLabel();
    m_preLabel->setStyleSheet(getStyleSheet("component.lineedit_label"));
    m_lineEdit = new QLineEdit();
    m_lineEdit->setStyleSheet(getStyleSheet("component.lineedit"));
    m_postLabel = new QLabel();
    m_postLabel->setStyleSheet(getStyleSheet("component.lineedit_label"));
    m_layout = new QHBoxLayout(this);
    m_layout->setAlignment(Qt::AlignLeft);
    m_layout->setSpacing(0);
    m_layout->setContentsMargins(0, 0, 0, 0);
    // The three widgets are made without a parent; adding them to this widget's layout makes them
    // its children, so they are deleted with it.
    m_layout->addWidget(m_preLabel);
    m_layout->addWidget(m_lineEdit);
    m_layout->addWidget(m_postLabel);
}

void TarvLineEdit::setMargins(int left, int top, int right, int bottom) {
    const DPIinfo& d = DPIinfo::getInstance();
    m_layout->setContentsMargins(d.scaled(left), d.scaled(top), d.scaled(right), d.scaled(bottom));
}

void TarvLineEdit::setSpacing(int spacing) { m_layout->setSpacing(DPIinfo::getInstance().scaled(spacing)); }

bool TarvLineEdit::validate() { return m_validator == nullptr || m_validator(m_lineEdit->text()); }

void TarvLineEdit::setError(bool error) {
    m_lineEdit->setProperty("error", error);
    // A style sheet's property selector is matched on polishing, so the new value needs this round
    // to show.
    m_lineEdit->style()->unpolish(m_lineEdit);
    m_lineEdit->style()->polish(m_lineEdit);
    m_lineEdit->update();
}

QString TarvLineEdit::getEditText() const { return m_lineEdit->text(); }
