#include "componentstrings.h"

ComponentStrings& ComponentStrings::getInstance() {
  static ComponentStrings instance;
  return instance;
}

void ComponentStrings::installStrings(const QMap<QString, QString>& strings) { strings_ = strings; }

QString ComponentStrings::getString(const QString& key) const {
  auto it = strings_.constFind(key);
  if (it == strings_.constEnd()) {
    TARV_WARN() << "Cannot find key in ComponentStrings" << key;
    return key;
  }
  return it.value();
}
