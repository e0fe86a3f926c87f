/*
 * Registers picture names from a JSON index and serves each in four states as pixmaps scaled for
 * the screen. initialize resolves the folders, reads the index, and with InitAll loads the
 * pictures at once; otherwise getImage loads an entry on its first request. Names in the index's
 * second list are instead written as scaled PNG files to a temporary folder under the user data
 * path.
 */
#include "imagemanager.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

#include "dpiinfo.h"
#include "uipathmanager.h"

namespace {

// Indexed by ImageType, so the order must match the enum: hover is 1 and gives "name_hover".
const char* const kStateSuffix[4] = {"", "_hover", "_click", "_disable"};

// Halves away from zero, after each multiplication as the index files expect.
int roundHalfAway(double v) { return static_cast<int>(std::lround(v)); }

// Rounds after each step, not once at the end: a 50 px side at 96 dpi and ratio 2 goes 12.5 to 13,
// 17.33 to 17, then 34, where one final rounding would give 33.
QSize shownSize(const QSize& fileSize, bool withDpr) {
    const DPIinfo& dpi = DPIinfo::getInstance();
    int w = roundHalfAway(fileSize.width() * 0.25);
    int h = roundHalfAway(fileSize.height() * 0.25);
    w = roundHalfAway(w * dpi.getDPI());
    h = roundHalfAway(h * dpi.getDPI());
    if (withDpr) {
        w = roundHalfAway(w * dpi.getDPR());
        h = roundHalfAway(h * dpi.getDPR());
    }
    return QSize(w, h);
}

const QString& notInitialized() {
    TARV_WARN() << "ImageManager is not initialized";
    static const QString empty;
    return empty;
}

}  // namespace

ImageManager& ImageManager::getInstance() {
    static ImageManager instance;
    return instance;
}

void ImageManager::initialize(InitializeType type) {
    m_initType = type;
    UIPathManager& paths = UIPathManager::getInstance();
    m_imageFolder = paths.getPath(QStringLiteral("resource_path")) + QStringLiteral("/images");
    m_tempImageFolder = paths.getPath(QStringLiteral("user_data_path")) + QStringLiteral("/tmp_images");
    QDir().mkpath(m_tempImageFolder);
    m_initialized = true;
    // Needs both folders set above, since readJson already writes the temporary images. A second
    // initialize replaces listed entries with unloaded ones.
    readJson();
    if (type == InitAll) prepareImages();
}

void ImageManager::readJson() {
    QFile file(UIPathManager::getInstance().getPath(QStringLiteral("resource_path")) + QStringLiteral("/images.json"));
    QByteArray bytes;
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        bytes = file.readAll();
        file.close();
    }
    // A missing or malformed file gives an empty object, so both loops run zero times and nothing
    // is registered.
    const QJsonObject root = QJsonDocument::fromJson(bytes).object();
    for (const QJsonValue& v : root.value(QStringLiteral("images")).toArray())
        parseJson(v.toString());
    for (const QJsonValue& v : root.value(QStringLiteral("tmp_images")).toArray()) {
        prepareTempImage(v.toString().remove(QLatin1Char(' ')));
    }
}

void ImageManager::parseJson(const QString& name) {
    ImageFile entry;
    for (int i = 0; i < 4; ++i)
        entry.fileNames[i] = name + QLatin1String(kStateSuffix[i]);
    m_images.insert(name, entry);
}

void ImageManager::loadEntry(ImageFile& entry) {
    for (int i = 0; i < 4; ++i) {
        QPixmap pixmap(getImageFullPath(entry.fileNames[i]));
        if (pixmap.isNull()) {
            // The cleared name marks this state as missing, which getImage tests to fall back to
            // the normal picture.
            entry.fileNames[i].clear();
            continue;
        }
        QPixmap scaled = pixmap.scaled(shownSize(pixmap.size(), true), Qt::KeepAspectRatio, Qt::SmoothTransformation);
        // The pixels already include the ratio; setting it makes a 34 px pixmap at ratio 2 draw 17
        // units wide.
        scaled.setDevicePixelRatio(DPIinfo::getInstance().getDPR());
        entry.pixmaps[i] = scaled;
        entry.loaded = true;
    }
}

void ImageManager::prepareImages() {
    for (auto it = m_images.begin(); it != m_images.end(); ++it)
        loadEntry(it.value());
}

void ImageManager::lazyLoad(const QString& name) {
    auto it = m_images.find(name);
    if (it != m_images.end() && !it->loaded) loadEntry(it.value());
}

QPixmap ImageManager::getImage(const QString& name, ImageType type) {
    // Asked before initialize: a warning and no picture, never an abort.
    if (!m_initialized) {
        TARV_WARN() << "ImageManager is not initialized";
        return QPixmap();
    }
    if (!m_images.contains(name)) {
        TARV_WARN() << "Cannot load pixmap" << name;
        return QPixmap();
    }
    if (m_initType == InitOnDemand) lazyLoad(name);
    // An out-of-range type is treated as normal, which keeps the index within the four-element
    // arrays.
    const int index = (type >= normal && type <= disable) ? int(type) : int(normal);
    // operator[] would insert an entry for an unknown name; the contains check above rules that
    // out.
    const ImageFile& entry = m_images[name];
    if (!entry.fileNames[index].isEmpty()) return entry.pixmaps[index];
    TARV_WARN() << "Cannot load pixmap" << name << "with type" << index << "[use default icon]";
    return entry.pixmaps[normal];
}

const QString& ImageManager::getImageFolder() const { return m_initialized ? m_imageFolder : notInitialized(); }

const QString& ImageManager::getTempImageFolder() const { return m_initialized ? m_tempImageFolder : notInitialized(); }

QString ImageManager::getImageFullPath(const QString& fileName) const {
    return m_imageFolder + QLatin1Char('/') + fileName + QStringLiteral(".png");
}

QString ImageManager::getTempImageFullPath(const QString& name) const {
    return m_tempImageFolder + QStringLiteral("/tmp_") + name + QStringLiteral(".png");
}

void ImageManager::prepareTempImage(const QString& name) {
    QPixmap pixmap(getImageFullPath(name));
    QPixmap scaled;
    if (!pixmap.isNull()) {
        // Scaled without the device ratio, so the 50 px side from shownSize's example is saved as
        // 17 px.
        scaled = pixmap.scaled(shownSize(pixmap.size(), false), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    QFile out(getTempImageFullPath(name));
    // Opened even without a source picture: a missing source leaves a zero-byte file in place of
    // an earlier one.
    if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        if (!scaled.isNull()) scaled.save(&out, "PNG");
        out.close();
    }
}

QPixmap getGlobalImage(const char* name, ImageManager::ImageType type) {
    return ImageManager::getInstance().getImage(name ? QString::fromUtf8(name) : QString(), type);
}

QPixmap getGlobalImage(const QString& name, ImageManager::ImageType type) {
    return ImageManager::getInstance().getImage(name, type);
}
