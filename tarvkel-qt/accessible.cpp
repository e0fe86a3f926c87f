/*
 * Collects the focusable widgets of a window by a recursive walk, sets focus policies in bulk, and
 * escapes plain text for rich-text display. Both list functions share the walk and differ only in
 * the test they pass to it.
 */
#include "accessible.h"

namespace {

template <typename Keep>
void collect(QWidget* root, const Keep& keep, QList<QWidget*>& out) {
    // A hidden widget ends the walk for its whole subtree, and a root that has not been shown yet
    // gives an empty list.
    if (root == nullptr || !root->isVisible()) return;
    if (keep(root)) out.append(root);
    for (QObject* child : root->children()) {
        if (child->isWidgetType()) collect(static_cast<QWidget*>(child), keep, out);
    }
}

}  // namespace

QList<QWidget*> accessibleList(QWidget* root, QList<QWidget*> excluded) {
    QList<QWidget*> out;
    collect(
        root, [&](QWidget* w) { return w->focusPolicy() != Qt::NoFocus && !excluded.contains(w); }, out);
    return out;
}

QList<QWidget*> accessibleList(QWidget* root, AccessibleFilter filter) {
    QList<QWidget*> out;
    collect(
        root,
        [&](QWidget* w) {
            // Policies compare as numbers: TabFocus is 1, ClickFocus 2, StrongFocus 11. A level of
            // TabFocus therefore also admits click-only widgets, and NoFocus admits every visible
            // one.
            return int(w->focusPolicy()) >= int(filter.focusLevel()) && !filter.filterWidgets().contains(w);
        },
        out);
    return out;
}

void adjustFocusPolicy(Qt::FocusPolicy policy, QList<QWidget*> widgets) {
    for (QWidget* w : widgets)
        w->setFocusPolicy(policy);
}

QString getHtmlEscapedStringForToolTip(const QString& text) {
    // Escaping has to come first; done after the replacement it would turn each <br> into visible
    // text.
    QString escaped = text.toHtmlEscaped();
    escaped.replace(QLatin1Char('\n'), QLatin1String("<br>"));
    return QStringLiteral("<p style='white-space:pre'>") + escaped + QStringLiteral("</p>");
}

QString escapeForRichText(const QString& text) {
    QString escaped = text.toHtmlEscaped();
    escaped.replace(QLatin1Char('\n'), QLatin1String("<br>"));
    return escaped;
}
