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
    // The whole table, and putting one back whole without warnings, so that
    // a test can leave the table as it found it.
    const QMap<QString, QString>& paths() const { return m_paths; }
    void restorePaths(const QMap<QString, QString>& paths) { m_paths = paths; }

    UIPathManager(const UIPathManager&) = delete;
    UIPathManager& operator=(const UIPathManager&) = delete;

private:
    UIPathManager() = default;
    QMap<QString, QString> m_paths;
};
