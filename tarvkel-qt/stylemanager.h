// Process-wide table of named style-sheet sections, read from the host's
// style-sheet files at start-up.
#pragma once

#include <QMap>
#include <QString>
#include <vector>

#include "tarvkel_global.h"

class TARVKEL_EXPORT StyleManager {
public:
    static StyleManager& getInstance();

    // Precondition: ImageManager::initialize has run (for the image folders).
    void initialize(const std::vector<QString>& files);
    // Scaled by the DPI factor unless raw; empty with "Cannot find stylesheet" when absent.
    QString getStyleSheet(const QString& name, bool raw = false);
    bool contains(const QString& name) const { return m_sheets.contains(name); }

    // Comment removal used by initialize: "/* */" on one line and "//" to the
    // line end, except inside url(...) or quotes.
    static QString stripComments(const QString& text);

    StyleManager(const StyleManager&) = delete;
    StyleManager& operator=(const StyleManager&) = delete;

private:
    StyleManager() = default;
    QMap<QString, QString> m_sheets;
};

TARVKEL_EXPORT QString getStyleSheet(const char* name, bool raw = false);
TARVKEL_EXPORT QString getStyleSheet(const QString& name, bool raw = false);
