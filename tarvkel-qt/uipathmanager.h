// Process-wide table of named folders that the host fills at start-up.
#pragma once

#include <QMap>
#include <QString>

#include "tarvkel_global.h"

class TARVKEL_EXPORT UIPathManager {
public:
    static UIPathManager& getInstance();

    // Replaces an existing entry after the warning "Existing path is ... with key ... but overwrite it now".
    void setPath(const QString& key, const QString& path);
    // Empty string and the warning "Cannot find path by key" for an unknown key.
    QString getPath(const QString& key);

    UIPathManager(const UIPathManager&) = delete;
    UIPathManager& operator=(const UIPathManager&) = delete;

private:
    UIPathManager() = default;
    QMap<QString, QString> m_paths;
};
