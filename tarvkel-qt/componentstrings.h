// Process-wide table of the library's own captions, installed translated by the host.
#pragma once

#include <QMap>
#include <QString>

#include "tarvkel_global.h"

class TARVKEL_EXPORT ComponentStrings {
public:
    static ComponentStrings& getInstance();

    // Replaces the whole table.
    void installStrings(const QMap<QString, QString>& strings);
    // The key itself, with the warning "Cannot find key in ComponentStrings", when absent.
    QString getString(const QString& key) const;
    // For texts a host need not install (accessible names): the fallback, silently, when absent.
    QString getString(const QString& key, const QString& fallback) const;
    // The whole table, so that a test can put it back as it found it.
    const QMap<QString, QString>& strings() const { return m_strings; }

    ComponentStrings(const ComponentStrings&) = delete;
    ComponentStrings& operator=(const ComponentStrings&) = delete;

private:
    ComponentStrings() = default;
    QMap<QString, QString> m_strings;
};
