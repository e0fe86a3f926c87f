/*
 * Keeps one map from key to folder path for the whole process, and warns when a key is replaced or
 * unknown.
 */
#include "uipathmanager.h"

UIPathManager& UIPathManager::getInstance() {
    static UIPathManager instance;
    return instance;
}

void UIPathManager::setPath(const QString& key, const QString& path) {
    auto it = m_paths.find(key);
    if (it != m_paths.end()) {
        TARV_WARN() << "Existing path is" << it.value() << "with key" << key << "but overwrite it now";
    }
    // QMap::insert() replaces the value of an existing key.
    m_paths.insert(key, path);
}

QString UIPathManager::getPath(const QString& key) {
    auto it = m_paths.constFind(key);
    if (it == m_paths.constEnd()) {
        TARV_WARN() << "Cannot find path by key" << key;
        return QString();
    }
    return it.value();
}
