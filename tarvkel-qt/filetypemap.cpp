/*
 * Turns a file extension into the name of an icon picture through one static map from extension to
 * type. The constructor fills the map on the first getInstance call, and mappingFile can add to or
 * overwrite the same map later. A lookup finds the type and appends the picture suffix.
 */
#include "filetypemap.h"

#include <QStringList>

std::map<QString, QString, FileTypeMap::CaseLessCompare> FileTypeMap::m_file_type_map;

FileTypeMap& FileTypeMap::getInstance() {
    static FileTypeMap instance;
    return instance;
}

// Runs once; a built-in extension that was mapped through the static mappingFile before this point
// gets its built-in type back.
FileTypeMap::FileTypeMap() {
    mappingFile("acc", "acc ade adp adn accdr accdb accdt mdb mda mdn mdt mdw mdf mde accde mam maq mar mat maf");
    mappingFile("ai", "ai");
    mappingFile("audio", "mp3 aac flac m4a m4b aif ogg pcm wav cda mid mp2 mka mpc ape ra ac3 dts wma");
    mappingFile("bkpi", "bkpi");
    mappingFile("doc", "doc docx wri rtf");
    mappingFile("exe", "exe");
    mappingFile("fla", "fla");
    mappingFile("htm", "htm html");
    mappingFile("idn", "idn");
    mappingFile(
        "image",
        "bmp ico tif tiff ufo raw arw srf sr2 dcr k25 kdc cr2 crw nef mrw ptx pef raf 3fr erf mef mos orf rw2 dng "
        "x3f jpg jpe jpeg png gif");
    mappingFile("iso", "iso bin img mds nrg daa");
    mappingFile("code",
                "js css actproj ad akp applescript as asax asc ascx asm asmx asp aspx asr c cc php jsx xml xhtml mhtml "
                "cpp cs cxx");
    mappingFile("pdf", "pdf");
    mappingFile("ppt", "ppt pptx pps ppsx");
    mappingFile("psd", "psd");
    mappingFile("swf", "swf flv f4v");
    mappingFile("ttf", "ttf ttc otf");
    mappingFile("txt", "txt");
    // Listed after the audio types, so "ac3", which both name, ends up as "video".
    mappingFile(
        "video",
        "avi 3gp 3g2 asf dat divx dvr-ms m2t m2ts m4v mkv mp4 mts mov qt tp trp ts vob wmv xvid ac3 amr rm rmvb "
        "ifo mpeg mpg mpe m1v m2v mpeg1 mpeg2 mpeg4 ogv webm");
    mappingFile("xls", "xls xla xlb xlc xld xlk xll xlm xlt xlv xlw xlsx xlsm xlsb xltm xlam");
    mappingFile("zip", "zip tar 7z bz2 gz zip tgz tbz rar");
}

void FileTypeMap::mappingFile(const QString& type, const QString& extensions) {
    for (const QString& ext : extensions.split(QLatin1Char(' '), Qt::KeepEmptyParts)) {
        // Assigns even when the key exists: the last call wins.
        m_file_type_map.insert_or_assign(ext, type);
    }
}

QString FileTypeMap::getFiletypeMapping(const QString& extension, bool removed) const {
    // Matches the whole extension without a dot: "JPG" gives "image.png", ".jpg" gives "xxx.png".
    const auto it = m_file_type_map.find(extension);
    const QString type = it == m_file_type_map.end() ? QStringLiteral("xxx") : it->second;
    return type + (removed ? QStringLiteral("_removed.png") : QStringLiteral(".png"));
}
