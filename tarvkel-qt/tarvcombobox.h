// The library's drop-down list, and a time-of-day chooser built on it.
#pragma once

#include <QComboBox>
#include <string>

#include "tarvkel_global.h"

class TARVKEL_EXPORT TarvComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit TarvComboBox(QWidget* parent = nullptr);

    // Opens the popup 2 pixels below the box instead of over it.
    void showPopup() override;
};

class TARVKEL_EXPORT TarvTimeComboBox : public TarvComboBox {
    Q_OBJECT
public:
    explicit TarvTimeComboBox(QWidget* parent = nullptr);

    void setEditable(bool editable);
    void setItemVisible(bool visible);
    void setMaxVisibleItems(int count);
    void setCurrentText(const std::string& text);
    void setDefault(const std::string& text);
    void setCustomText(const QString& text) { m_customText = text; }
    // Completes the typed text to "HH:MM" and selects the matching item.
    void correctTime();
    void adjustMaxVisibleItems();

    int customIndex() const { return m_customIndex; }
    int defaultIndex() const { return m_defaultIndex; }
    bool isCustomItemHidden() const;

    static const char* const kTimePattern;

protected:
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    void showInCustomItem(const QString& time);
    void hideCustomItem();

    int m_customIndex = 0;
    int m_defaultIndex = 0;
    int m_maxVisibleItems = 0;
    QString m_customText;
};
