// Focus lists for keyboard navigation and tool-tip text.
#pragma once

#include <QList>
#include <QString>
#include <QWidget>

#include "tarvkel_global.h"

class TARVKEL_EXPORT AccessibleFilter {
public:
    AccessibleFilter() = default;
    AccessibleFilter(const QList<QWidget*>& widgets, Qt::FocusPolicy level)
        : m_filterWidgets(widgets), m_focusLevel(level) {}

    QList<QWidget*>& filterWidgets() { return m_filterWidgets; }
    const QList<QWidget*>& filterWidgets() const { return m_filterWidgets; }
    void setFilterWidgets(const QList<QWidget*>& widgets) { m_filterWidgets = widgets; }
    Qt::FocusPolicy focusLevel() const { return m_focusLevel; }
    void setFocusLevel(Qt::FocusPolicy level) { m_focusLevel = level; }

private:
    QList<QWidget*> m_filterWidgets;
    Qt::FocusPolicy m_focusLevel = Qt::NoFocus;
};

// Visible widgets of the tree under root, depth first, whose focus policy is
// not NoFocus, leaving out the excluded ones (their children are still visited).
TARVKEL_EXPORT QList<QWidget*> accessibleList(QWidget* root, QList<QWidget*> excluded);
// The same walk, keeping widgets whose focus policy is at least the filter's level.
TARVKEL_EXPORT QList<QWidget*> accessibleList(QWidget* root, AccessibleFilter filter);
TARVKEL_EXPORT void adjustFocusPolicy(Qt::FocusPolicy policy, QList<QWidget*> widgets);
// Escaped text, line breaks as <br>, inside <p style='white-space:pre'>.
TARVKEL_EXPORT QString getHtmlEscapedStringForToolTip(const QString& text);
// Outside text (a device name, a certificate subject, names from the NAS)
// made safe for a label that renders rich text: escaped, line breaks as <br>.
TARVKEL_EXPORT QString escapeForRichText(const QString& text);
