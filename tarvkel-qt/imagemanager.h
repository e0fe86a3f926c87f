// Process-wide registry of images by name and state, filled from "images.json".
#pragma once

#include <QMap>
#include <QPixmap>
#include <QString>

#include "tarvkel_global.h"

class TARVKEL_EXPORT ImageManager {
public:
    enum ImageType { normal = 0, hover = 1, click = 2, disable = 3 };
    enum InitializeType { InitAll = 0, InitOnDemand = 1 };

    struct ImageFile {
        QString fileNames[4];  // empty: that state's file failed to load
        QPixmap pixmaps[4];
        bool loaded = false;
    };

    static ImageManager& getInstance();

    void initialize(InitializeType type);
    // Null pixmap and a warning for an unknown name (or before initialize);
    // the normal picture with a warning when the state's file is missing.
    QPixmap getImage(const QString& name, ImageType type);

    // Empty with the warning "ImageManager is not initialized" before initialize.
    const QString& getImageFolder() const;
    const QString& getTempImageFolder() const;
    QString getImageFullPath(const QString& fileName) const;
    QString getTempImageFullPath(const QString& name) const;

    bool isInitialized() const { return m_initialized; }

    void readJson();
    void parseJson(const QString& name);
    void prepareImages();
    void lazyLoad(const QString& name);
    void prepareTempImage(const QString& name);

    ImageManager(const ImageManager&) = delete;
    ImageManager& operator=(const ImageManager&) = delete;

private:
    ImageManager() = default;
    void loadEntry(ImageFile& entry);

    InitializeType m_initType = InitOnDemand;
    QString m_imageFolder;
    QString m_tempImageFolder;
    QMap<QString, ImageFile> m_images;
    bool m_initialized = false;
};

TARVKEL_EXPORT QPixmap getGlobalImage(const char* name, ImageManager::ImageType type);
TARVKEL_EXPORT QPixmap getGlobalImage(const QString& name, ImageManager::ImageType type);
