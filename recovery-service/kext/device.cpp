/*
 * Keeps one virtual disk's image file and an ordered list of disk caches, and answers reads,
 * writes and updates from that list. A device is set up cacheless, or with a folder whose image is
 * opened first and whose caches are then built new or resumed. m_caches holds the lookup order
 * while the four typed pointers own the same objects, so both have to change together. A read
 * stops at the first cache that answers; writes and updates go down the list until one fails.
 * deinitialize closes the image and flushes the indexes, and has to run before the object is
 * destroyed.
 */
#include "recovery-service/kext/device.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>

#include "core/lib/log/logger.h"
#include "lib/paths.h"
#include "lib/utility/utility.h"
#include "recovery-service/kext/cache/cache-file.h"
#include "recovery-service/kext/cache/interval-cache.h"
#include "recovery-service/kext/cache/lru-cache.h"
#include "recovery-service/kext/cache/small-write-cache.h"

namespace {
const char* const kComponent = "default_component";
constexpr uint64_t kTemplateBytes = 4096;
// 10 MiB (10,485,760 bytes), the range a newly built interval cache covers from offset 0. The
// template's 4096 bytes fall inside it, and initializeCache writes them there.
constexpr uint64_t kIntervalLength = 0xA00000;
// This 1 GiB floor takes over for disks under 200 GiB: 100 GiB / 200 would be 512 MiB, while 400
// GiB / 200 gives 2 GiB and wins.
constexpr uint64_t kMinSmallWriteUsage = 0x40000000;
constexpr uint64_t kLruUsage = 0x40000000;

// One two-hundredth of the disk, at least 1 GiB (64-bit integer arithmetic).
uint64_t smallWriteLimit(uint64_t size) { return std::max(kMinSmallWriteUsage, size / 200); }

// lstat looks at the name itself, so a symbolic link counts as present even when its target is
// gone.
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Slot files of a refused LRU index would be checked against the image though nothing lists them.
void removeSlotFiles(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    while (const struct dirent* entry = readdir(dir)) {
        unsigned long long offset = 0, length = 0;
        int used = 0;
        // %n is not counted in sscanf's result, so 2 means both numbers were read, and used marks
        // where they ended. "4096_512" gives used = 8 with the NUL there and is deleted;
        // "4096_512.tmp" has '.' there and stays.
        if (sscanf(entry->d_name, "%llu_%llu%n", &offset, &length, &used) == 2 && entry->d_name[used] == '\0')
            unlink((folder + "/" + entry->d_name).c_str());
    }
    closedir(dir);
}
}  // namespace

const char* const KextDevice::kTemplateMD5 = "65452e8f1b786eacda4063fdfe132e67";

const std::vector<std::pair<uint64_t, uint64_t>> MAC_14_128G_INTERVALS = {{0, 0xA00000}};
const std::vector<std::pair<uint64_t, uint64_t>> MAC_14_256G_INTERVALS = {{0, 0xA00000}};
const std::vector<std::pair<uint64_t, uint64_t>> MAC_14_512G_INTERVALS = {{0, 0xA00000}};
const std::vector<std::pair<uint64_t, uint64_t>> MAC_14_1024G_INTERVALS = {{0, 0xA00000}};
const std::vector<std::pair<uint64_t, uint64_t>> MAC_14_2048G_INTERVALS = {{0, 0xA00000}};
const std::vector<std::pair<uint64_t, uint64_t>> MAC_14_4096G_INTERVALS = {{0, 0xA00000}};
const std::vector<std::pair<uint64_t, uint64_t>> MAC_14_8192G_INTERVALS = {{0, 0xA00000}};
const std::vector<std::pair<uint64_t, uint64_t>> MAC_14_32768G_INTERVALS = {{0, 0xA00000}};

KextDevice::KextDevice() : m_media_name(mediaNameAt(time(nullptr))) {}

KextDevice::~KextDevice() {
    assert(m_file == nullptr);
    // Caches of a device whose set-up failed half-way are not leaked.
    deleteCaches();
}

// 09:05:07 gives "090507", seven bytes with the NUL, inside the 16-byte buffer. Two devices
// created in the same second start with the same name.
std::string KextDevice::mediaNameAt(time_t when) {
    struct tm local {};
    localtime_r(&when, &local);
    char name[16] = {0};
    strftime(name, sizeof(name), "%H%M%S", &local);
    return name;
}

int KextDevice::initialize(uint64_t size) {
    m_cacheless = true;
    m_size = size;
    return 0;
}

int KextDevice::initialize(const std::string& folder, uint64_t size) {
    m_size = size;
    m_folder = folder;
    m_cacheless = false;
    if (devcache::makePrivateFolder(folder) != 0) {
        TARV_LOG(ERROR, kComponent, "create folder '%s' failed", folder.c_str());
        return -1;
    }
    if (openOrResumeImage() != 0) {
        TARV_LOG(ERROR, kComponent, "open image file failed");
        return -1;
    }
    return 0;
}

// Takes the path from m_folder and the length of a new file from m_size, so callers set both
// first. An existing image keeps its bytes and length. On failure m_file is null.
int KextDevice::openOrResumeImage() {
    const std::string path = inFolder("image");
    if (!exists(path)) {
        m_file = devcache::openPrivate(path, "wb+");
        // One zero byte at the last offset stretches the file to full length without writing the
        // rest: size 1,048,576 puts it at offset 1,048,575. Size 0 is left out because m_size - 1
        // would wrap to the largest 64-bit value.
        if (m_file != nullptr && m_size > 0) {
            const char zero = 0;
            if (fseeko(m_file, static_cast<off_t>(m_size - 1), SEEK_SET) != 0 || fwrite(&zero, 1, 1, m_file) != 1 ||
                fflush(m_file) != 0) {
                TARV_LOG(ERROR, kComponent, "open file '%s' failed, %d", path.c_str(), errno);
                fclose(m_file);
                m_file = nullptr;
                return -1;
            }
        }
    } else {
        m_file = devcache::openPrivate(path, "rb+");
    }
    if (m_file == nullptr) {
        TARV_LOG(ERROR, kComponent, "open file '%s' failed, %d", path.c_str(), errno);
        return -1;
    }
    return 0;
}

// The folder is not created here, unlike in initialize. When resumeCache fails the image stays
// open, and deinitialize has to close it.
int KextDevice::initializeCbt(const std::string& folder, uint64_t size) {
    m_size = size;
    m_folder = folder;
    m_cacheless = false;
    if (openOrResumeImage() != 0) {
        TARV_LOG(ERROR, kComponent, "open image file for resume failed");
        return -1;
    }
    return resumeCache();
}

// Needs the folder form of initialize first, since the cache paths come from m_folder. The
// template is checked and read in full before the existing caches are touched, so a refused
// template leaves them as they were.
int KextDevice::initializeCache(uint64_t size, const std::string& osVersion,
                                const std::vector<std::pair<uint64_t, uint64_t>>& intervals) {
    (void)osVersion;
    if (m_cacheless) return -1;
    const std::string templatePath = Paths::getInstance().getDaemonFolderPath() + "/gpt_header";
    const std::string digest = HashFileMD5(templatePath);
    if (digest != kTemplateMD5) {
        TARV_LOG(ERROR, kComponent, "template file md5 not correct '%s'", digest.c_str());
        return -1;
    }
    FILE* templateFile = devcache::openPrivate(templatePath, "rb");
    if (templateFile == nullptr) {
        TARV_LOG(ERROR, kComponent, "cannot open template file while init cache");
        return -1;
    }
    char header[kTemplateBytes] = {0};
    const size_t n = fread(header, 1, sizeof(header), templateFile);
    fclose(templateFile);
    if (n != sizeof(header)) {
        TARV_LOG(ERROR, kComponent, "cannot open template file while init cache");
        return -1;
    }
    m_caches.clear();

    delete m_interval_cache;
    m_interval_cache = new IntervalCache(inFolder("interval_index"), inFolder("interval_data"));
    m_interval_cache->setIntervals({{0, kIntervalLength}});
    if (m_interval_cache->initDataFile() != 0 || m_interval_cache->write(0, 0, kTemplateBytes, header) != 0) {
        TARV_LOG(ERROR, kComponent, "init interval cache failed, check template file?");
        return -1;
    }

    const std::string lruFolder = inFolder("lru_data_folder");
    if (devcache::makePrivateFolder(lruFolder) != 0) {
        TARV_LOG(ERROR, kComponent, "create folder '%s' failed, errno %d", lruFolder.c_str(), errno);
        return -1;
    }
    for (const auto& [offset, length] : intervals)
        TARV_LOG(INFO, kComponent, "=====get interval offset:%llu, length:%llu",
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));

    // Listed ahead of the small-write cache, so it is asked first on reads. If set-up fails before
    // this point, m_interval_cache still owns the object and deleteCaches frees it.
    m_caches.push_back(m_interval_cache);
    delete m_small_write_cache;
    m_small_write_cache = new SmallWriteCache(inFolder("small_write_index"), inFolder("small_write_data"));
    m_small_write_cache->setDiskSize(size);
    m_small_write_cache->setMaxUsage(smallWriteLimit(size));
    if (m_small_write_cache->initDataFile() != 0) return -1;
    m_caches.push_back(m_small_write_cache);
    return 0;
}

// Rebuilds the list in the order interval, dynamic interval, small write, LRU, which is also the
// order readContent asks them in. A cache is skipped when its index or its data path is missing. A
// refused file is not a failure in itself; -1 comes when a replacement data file cannot be set up.
int KextDevice::resumeCache() {
    m_caches.clear();
    // A cache whose files are refused starts empty: its old contents cannot be trusted.
    if (exists(inFolder("interval_index")) && exists(inFolder("interval_data"))) {
        delete m_interval_cache;
        m_interval_cache = new IntervalCache(inFolder("interval_index"), inFolder("interval_data"));
        // The data file is not tried when the index is refused. In either refused case the cache
        // stays in the list, with an empty set of ranges and a newly initialized data file.
        if (m_interval_cache->openIndexFile() != 0) {
            TARV_LOG(ERROR, kComponent, "openIndexFile inteval cache failed");
            m_interval_cache->setIntervals({});
            if (m_interval_cache->initDataFile() != 0) return -1;
        } else if (m_interval_cache->openDataFile() != 0) {
            TARV_LOG(ERROR, kComponent, "openDataFile inteval cache failed");
            m_interval_cache->setIntervals({});
            if (m_interval_cache->initDataFile() != 0) return -1;
        }
        m_caches.push_back(m_interval_cache);
    }
    if (exists(inFolder("dynamic_interval_index")) && exists(inFolder("dynamic_interval_data"))) {
        delete m_dynamic_interval_cache;
        m_dynamic_interval_cache =
            new IntervalCache(inFolder("dynamic_interval_index"), inFolder("dynamic_interval_data"));
        if (m_dynamic_interval_cache->openIndexFile() != 0) {
            TARV_LOG(ERROR, kComponent, "openIndexFile dynamic inteval cache failed");
            m_dynamic_interval_cache->setIntervals({});
            if (m_dynamic_interval_cache->initDataFile() != 0) return -1;
        } else if (m_dynamic_interval_cache->openDataFile() != 0) {
            TARV_LOG(ERROR, kComponent, "openDataFile dynamic inteval cache failed");
            m_dynamic_interval_cache->setIntervals({});
            if (m_dynamic_interval_cache->initDataFile() != 0) return -1;
        }
        m_caches.push_back(m_dynamic_interval_cache);
    }
    if (exists(inFolder("small_write_index")) && exists(inFolder("small_write_data"))) {
        delete m_small_write_cache;
        m_small_write_cache = new SmallWriteCache(inFolder("small_write_index"), inFolder("small_write_data"));
        const bool indexLoaded = m_small_write_cache->openIndexFile() == 0;
        if (!indexLoaded) TARV_LOG(ERROR, kComponent, "openIndexFile small cache failed");
        // openDataFile stands first in the condition, so it is called even when the index was
        // refused; either failure leads to the same rebuild.
        if (m_small_write_cache->openDataFile() != 0 || !indexLoaded) {
            if (indexLoaded) TARV_LOG(ERROR, kComponent, "openDataFile small cache failed");
            // Started empty over a fresh data file of the disk's size.
            m_small_write_cache = (delete m_small_write_cache,
                                   new SmallWriteCache(inFolder("small_write_index"), inFolder("small_write_data")));
            m_small_write_cache->setDiskSize(m_size);
            if (m_small_write_cache->initDataFile() != 0) return -1;
        }
        m_small_write_cache->setMaxUsage(smallWriteLimit(m_small_write_cache->getDiskSize()));
        m_caches.push_back(m_small_write_cache);
    }
    const std::string lruFolder = inFolder("lru_data_folder");
    struct stat st {};
    // S_ISDIR on an lstat result turns down a symbolic link, even one that points to a folder.
    if (exists(inFolder("lru_index")) && lstat(lruFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        delete m_lru_cache;
        m_lru_cache = new LRUCache(inFolder("lru_index"), lruFolder);
        if (m_lru_cache->openIndexFile() != 0) {
            TARV_LOG(ERROR, kComponent, "openIndexFile lru cache failed");
            removeSlotFiles(lruFolder);
            // Its slot files are gone, so nothing it may have loaded is kept.
            m_lru_cache = (delete m_lru_cache, new LRUCache(inFolder("lru_index"), lruFolder));
        }
        m_lru_cache->setMaxUsage(kLruUsage);
        m_caches.push_back(m_lru_cache);
    }
    return 0;
}

// The typed pointers own the caches and m_caches borrows them, so an object is deleted once.
// Nulling the pointers lets deinitialize and later the destructor both call this.
void KextDevice::deleteCaches() {
    delete m_interval_cache;
    delete m_small_write_cache;
    delete m_dynamic_interval_cache;
    delete m_lru_cache;
    m_interval_cache = nullptr;
    m_small_write_cache = nullptr;
    m_dynamic_interval_cache = nullptr;
    m_lru_cache = nullptr;
    m_caches.clear();
}

// A failed flush is remembered in rc while the remaining caches are still flushed and closed. The
// caches are deleted even then, so a second call finds nothing to flush and returns 0.
int KextDevice::deinitialize() {
    if (m_file != nullptr) {
        fclose(m_file);
        m_file = nullptr;
    }
    int rc = 0;
    if (m_interval_cache != nullptr) {
        if (m_interval_cache->flushIndexFile() != 0) rc = -1;
        m_interval_cache->closeDataFile();
    }
    if (m_small_write_cache != nullptr) {
        if (m_small_write_cache->flushIndexFile() != 0) rc = -1;
        m_small_write_cache->closeDataFile();
    }
    if (m_dynamic_interval_cache != nullptr) {
        if (m_dynamic_interval_cache->flushIndexFile() != 0) rc = -1;
        m_dynamic_interval_cache->closeDataFile();
    }
    if (m_lru_cache != nullptr && m_lru_cache->flushIndexFile() != 0) rc = -1;
    deleteCaches();
    return rc;
}

// Returns 1 on a hit, with got set by the cache, 0 when no cache answers and -1 on an error. If
// the interval cache returns 0 and the small-write cache 1, the caches after it are not asked.
int KextDevice::readContent(uint64_t offset, uint64_t length, uint64_t bufferSize, uint64_t& got, char* buffer) {
    got = 0;
    // The restore's devices are cacheless: nothing to answer from, nothing counted.
    if (m_cacheless) return -1;
    // Counted before the lookup, so misses are included. A request for 8192 bytes answered with
    // 4096 adds 8192 to total_length and 4096 to hit_length.
    m_stat.total_count++;
    m_stat.total_length += length;
    for (MacCache* cache : m_caches) {
        const int rc = cache->readRange(offset, length, bufferSize, got, buffer);
        if (rc < 0) {
            TARV_LOG(ERROR, kComponent, "cache read %llu %llu failed", static_cast<unsigned long long>(offset),
                     static_cast<unsigned long long>(length));
            m_stat.total_length += bufferSize;
            return -1;
        }
        if (rc > 0) {
            m_stat.hit_count++;
            m_stat.hit_length += got;
            return 1;
        }
    }
    return 0;
}

// Caches ahead of the failing one have already been given the data, and nothing is undone. An
// empty list returns 0.
int KextDevice::writeContent(uint64_t seq, uint64_t offset, uint64_t length, char* data) {
    if (m_cacheless) return -1;
    for (MacCache* cache : m_caches)
        if (cache->write(seq, offset, length, data) < 0) return -1;
    return 0;
}

int KextDevice::updateContent(uint64_t seq, uint64_t offset, uint64_t length, char* data) {
    if (m_cacheless) return -1;
    for (MacCache* cache : m_caches)
        if (cache->update(seq, offset, length, data) < 0) return -1;
    return 0;
}

void KextDevice::writeImage(uint64_t offset, uint64_t length, char* data) {
    if (m_file == nullptr) return;
    // Besides choosing the place, the seek is what C requires between a read and a write on the
    // same stream, and readImage shares this one.
    if (fseeko(m_file, static_cast<off_t>(offset), SEEK_SET) != 0) {
        TARV_LOG(ERROR, kComponent, "seek to %llu failed, %d", static_cast<unsigned long long>(offset), errno);
        return;
    }
    const size_t n = fwrite(data, 1, length, m_file);
    if (n != length)
        TARV_LOG(ERROR, kComponent, "fwrite return %zu, length is %llu, %d", n, static_cast<unsigned long long>(length),
                 errno);
    fflush(m_file);
}

void KextDevice::readImage(uint64_t offset, uint64_t length, char* buffer) {
    if (m_file == nullptr) return;
    if (fseeko(m_file, static_cast<off_t>(offset), SEEK_SET) != 0) {
        TARV_LOG(ERROR, kComponent, "seek to %llu failed, %d", static_cast<unsigned long long>(offset), errno);
        return;
    }
    const size_t n = fread(buffer, 1, length, m_file);
    // A short read, for example past the end of the image, is logged and leaves the rest of the
    // buffer as the caller passed it.
    if (n != length)
        TARV_LOG(ERROR, kComponent, "fread return %zu, length is %llu, %d", n, static_cast<unsigned long long>(length),
                 errno);
}

// The caches are given the image's path, not m_file, so closing the stream first hands over what
// it still buffers. The reopened stream serves later image calls. The first cache that reports an
// error ends the check.
int KextDevice::checkCache() {
    if (m_cacheless) return -1;
    if (m_file != nullptr) {
        fclose(m_file);
        m_file = nullptr;
    }
    if (openOrResumeImage() != 0) return -1;
    for (MacCache* cache : m_caches) {
        if (cache->check(inFolder("image")) < 0) {
            TARV_LOG(ERROR, kComponent, "check cache failed");
            return -1;
        }
    }
    return 0;
}

void KextDevice::cacheStatDump() const {
    std::string text = "Overall stat:" + m_stat.toString();
    for (MacCache* cache : m_caches)
        text += "*******************" + cache->toString() + "-" + cache->statToString();
    TARV_LOG(INFO, kComponent, "%s", text.c_str());
}

void KextDevice::deviceStatDump() const {
    const std::string text = "is_remove: " + std::to_string(m_removed) + "m_device_id: " + std::to_string(m_device_id) +
                             "m_folder: " + m_folder + "m_size: " + std::to_string(m_size);
    // The text goes in as an argument, so a percent sign in the folder name is not taken for a
    // format.
    TARV_LOG(INFO, kComponent, "%s", text.c_str());
}
