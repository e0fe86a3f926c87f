#include "uipathmanager.h"

UIPathManager& UIPathManager::getInstance() {
  static UIPathManager instance;
  return instance;
}

void UIPathManager::setPath(const QString& key, const QString& path) {
  auto it = paths_.find(key);
  if (it != paths_.end()) {
    TARV_WARN() << "Existing path is" << it.value() << "with key" << key << "but overwrite it now";
  }
  paths_.insert(key, path);
}

QString UIPathManager::getPath(const QString& key) {
  auto it = paths_.constFind(key);
  if (it == paths_.constEnd()) {
    TARV_WARN() << "Cannot find path by key" << key;
    return QString();
  }
  return it.value();
}
