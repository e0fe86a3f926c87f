// KextDevice: recovery-daemon's record of one virtual disk of the kernel
// extension: its kernel id, size, media name and whether it was removed.
// Devices of the restore are cacheless; the controller owns them and calls
// them under its mutex. A cache-backed device keeps an image file and its disk
// caches in a folder of its own and can be resumed from it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "recovery-service/cache/stat.h"

class MacCache;
class IntervalCache;
class LRUCache;
class SmallWriteCache;

// The single interval of every macOS 14 disk size (nothing reads them).
extern const std::vector<std::pair<uint64_t, uint64_t>> MAC_14_128G_INTERVALS;
extern const std::vector<std::pair<uint64_t, uint64_t>> MAC_14_256G_INTERVALS;
extern const std::vector<std::pair<uint64_t, uint64_t>> MAC_14_512G_INTERVALS;
extern const std::vector<std::pair<uint64_t, uint64_t>> MAC_14_1024G_INTERVALS;
extern const std::vector<std::pair<uint64_t, uint64_t>> MAC_14_2048G_INTERVALS;
extern const std::vector<std::pair<uint64_t, uint64_t>> MAC_14_4096G_INTERVALS;
extern const std::vector<std::pair<uint64_t, uint64_t>> MAC_14_8192G_INTERVALS;
extern const std::vector<std::pair<uint64_t, uint64_t>> MAC_14_32768G_INTERVALS;

class KextDevice {
public:
    // The media name is the local time now, "%H%M%S".
    KextDevice();
    // The image file must have been closed (deinitialize) first.
    ~KextDevice();
    KextDevice(const KextDevice&) = delete;
    KextDevice& operator=(const KextDevice&) = delete;

    // The media name for a local time: six digits "%H%M%S".
    static std::string mediaNameAt(time_t when);

    // The cacheless mode: no cache files, content calls refused. 0.
    int initialize(uint64_t size);

    // The MD5 digest of the one "gpt_header" template the daemon accepts.
    static const char* const kTemplateMD5;

    // Cache-backed mode: the folder (created private) and its "image" file. 0 / -1.
    int initialize(const std::string& folder, uint64_t size);
    // Resumes a cache-backed device from its folder: the image and every cache whose files exist.
    int initializeCbt(const std::string& folder, uint64_t size);
    // New caches from the template: the interval cache over the first 10 MiB and the small-write cache.
    int initializeCache(uint64_t size, const std::string& osVersion,
                        const std::vector<std::pair<uint64_t, uint64_t>>& intervals);
    int resumeCache();
    // Closes the image, flushes every index and deletes the caches. -1 when a flush failed.
    int deinitialize();
    void writeImage(uint64_t offset, uint64_t length, char* data);
    void readImage(uint64_t offset, uint64_t length, char* buffer);
    int checkCache();
    const std::vector<MacCache*>& caches() const { return m_caches; }
    IntervalCache* intervalCache() const { return m_interval_cache; }
    IntervalCache* dynamicIntervalCache() const { return m_dynamic_interval_cache; }
    LRUCache* lruCache() const { return m_lru_cache; }
    SmallWriteCache* smallWriteCache() const { return m_small_write_cache; }

    void setDeviceId(int id) { m_device_id = id; }
    int getDeviceId() const { return m_device_id; }
    void setRemove(bool removed) { m_removed = removed; }
    bool isRemove() const { return m_removed; }
    uint64_t getSize() const { return m_size; }
    const std::string& getMediaName() const { return m_media_name; }
    // A different name, chosen by the controller when this one is taken.
    void setMediaName(const std::string& name) { m_media_name = name; }
    bool isCacheless() const { return m_cacheless; }

    // Reads from the device's caches: -1 on a cacheless device (nothing counted).
    int readContent(uint64_t offset, uint64_t length, uint64_t bufferSize, uint64_t& got, char* buffer);
    int writeContent(uint64_t seq, uint64_t offset, uint64_t length, char* data);
    int updateContent(uint64_t seq, uint64_t offset, uint64_t length, char* data);

    const Stat& stat() const { return m_stat; }
    // INFO "Overall stat:" with the statistics, then each cache's summary and statistics.
    void cacheStatDump() const;
    void deviceStatDump() const;

private:
    bool m_removed = false;
    int m_device_id = -1;
    uint64_t m_size = 0;
    std::string m_media_name;
    bool m_cacheless = false;
    std::vector<MacCache*> m_caches;
    IntervalCache* m_interval_cache = nullptr;
    IntervalCache* m_dynamic_interval_cache = nullptr;
    LRUCache* m_lru_cache = nullptr;
    SmallWriteCache* m_small_write_cache = nullptr;
    Stat m_stat;
    std::string m_folder;
    FILE* m_file = nullptr;

    int openOrResumeImage();
    void deleteCaches();
    std::string inFolder(const char* name) const { return m_folder + "/" + name; }
};
