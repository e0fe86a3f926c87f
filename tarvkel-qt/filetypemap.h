// Icon file names for files, chosen by extension.
#pragma once

#include <QString>
#include <map>

#include "tarvkel_global.h"

class TARVKEL_EXPORT FileTypeMap {
public:
    // Keys compare as QString does ignoring case: "JPG" and "jpg" are one key.
    struct CaseLessCompare {
        bool operator()(const QString& a, const QString& b) const {
            return QString::compare(a, b, Qt::CaseInsensitive) < 0;
        }
    };

    static FileTypeMap& getInstance();
    // Maps every space-separated piece of `extensions` (empty pieces kept) to `type`.
    static void mappingFile(const QString& type, const QString& extensions);
    // "<type>.png", "<type>_removed.png"; "xxx" for an unknown extension.
    QString getFiletypeMapping(const QString& extension, bool removed) const;

    FileTypeMap(const FileTypeMap&) = delete;
    FileTypeMap& operator=(const FileTypeMap&) = delete;

private:
    FileTypeMap();
    static std::map<QString, QString, CaseLessCompare> m_file_type_map;
};
