/*
 * Looks captions up by key in one shared table that starts empty, so until installStrings runs a
 * lookup returns the key with a warning, or silently the caller's fallback.
 */
#include "componentstrings.h"

ComponentStrings& ComponentStrings::getInstance() {
    static ComponentStrings instance;
    return instance;
}

void ComponentStrings::installStrings(const QMap<QString, QString>& strings) { m_strings = strings; }

QString ComponentStrings::getString(const QString& key) const {
    auto it = m_strings.constFind(key);
    if (it == m_strings.constEnd()) {
        TARV_WARN() << "Cannot find key in ComponentStrings" << key;
        return key;
    }
    return it.value();
}

QString ComponentStrings::getString(const QString& key, const QString& fallback) const {
    return m_strings.value(key, fallback);
}
